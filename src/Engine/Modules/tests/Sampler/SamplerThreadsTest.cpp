// The Multi Sampler in a real engine core while both threads work: the
// message thread commits mappings, changes the voice count and starts and
// stops auditions; the audio thread plays notes; the registry's own threads
// load and stream. Also under ThreadSanitizer.

#include "SamplerChainFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace Vesk::Engine {
namespace {

using namespace Testing;

TEST(SamplerThreads, MessageThreadChangesWhileTheAudioThreadStreams)
{
    SamplerChainRig rig;
    auto& chain = rig.chain;
    std::string const sampler(SamplerChainRig::sampler);
    chain.build({{SamplerChainRig::sampler, ScriptableSamplerModule::kindId}});
    chain.core.onPropertyMessage(sampler, "SampleMappings", PropertyValue{JSONString{samplerMapping}});

    std::atomic<bool> done{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        std::uint32_t key = 57;
        // Relaxed order is enough for a plain stop flag. The join further down is what orders the
        // audio thread's work before the final checks.
        for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
            if (i % 4 == 0) {
                chain.hostMidi.push_back({0, note(9, key)});
                // The keys run from 57 to 81 and wrap, so the note-off names the key started four
                // blocks earlier: key 60 starts while 59 ends, and 57 starts while 81 ends.
                chain.hostMidi.push_back({128, note(8, key == 57 ? 81 : key - 1)});
                key = key == 81 ? 57 : key + 1;
            }
            chain.core.process(chain.block, Transport::PlayheadInfo{}, false);
            rig.handle->afterProcess(false);
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });

    // Cuts the text just before the zone "high" and closes the array and object by hand. The
    // search must succeed: on npos, substr would keep the whole text and the added tail would make
    // it invalid JSON.
    std::string const shorter = samplerMapping.substr(0, samplerMapping.find(R"(,{"id":"high")")) +
                                R"(],"velocitycrossfades":[]})";
    for (int i = 0; i < 24; ++i) {
        chain.core.onPropertyMessage(sampler, "SampleMappings", PropertyValue{JSONString{i % 2 ? samplerMapping : shorter}});
        // The last pass fixes the end state: for i = 23, 23 % 2 = 1 commits the full mapping and
        // 23 % 3 = 2 sets 32 voices.
        chain.core.onPropertyMessage(sampler, "MaxVoices", PropertyValue{i % 3 == 0 ? 4 : 32});
        std::string const session = "s" + std::to_string(i);
        chain.core.onZonePreviewStart(sampler, i % 2 ? "low" : "short", session, false);
        for (int k = 0; k < 3; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            chain.core.onTimer();
        }
        // Two passes out of three go on to the next start without a stop.
        if (i % 3 == 0)
            chain.core.onZonePreviewStop(sampler, session);
    }
    // Without this wait, a slowly scheduled audio thread could let the test end with hardly a
    // block processed.
    while (blocks.load() < 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    // The errors and the module are read only after the join, when the audio thread no longer
    // touches the chain.
    audio.join();
    chain.core.onTimer();

    EXPECT_TRUE(chain.errors->records.empty());
    auto const* module = dynamic_cast<ScriptableSamplerModule const*>(chain.core.getModuleInstance(sampler));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->maxVoices(), 32);
    EXPECT_EQ(module->zones().size(), 3u);
}

} // namespace
} // namespace Vesk::Engine
