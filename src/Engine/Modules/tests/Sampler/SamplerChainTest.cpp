// The Multi Sampler inside a real engine core with the real sample
// registry: MIDI input -> Multi Sampler -> audio output, its mapping set by
// the UI's property message over files that libsndfile writes into a user
// root, every load and stream request served between blocks.

#include "SamplerChainFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

using namespace Testing;

/// Peak level from the RMS of a stretch of sine.
double level(std::vector<float> const& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += double(v) * v;
    return std::sqrt(2.0 * sum / static_cast<double>(x.size()));
}

double dB(double ratio)
{
    return 20.0 * std::log10(ratio);
}

struct SamplerChain : ::testing::Test, SamplerChainRig {
    /// `blocks` blocks, none allocating, each followed by the registry
    /// serving what it asked (offline, so before the next block).
    void play(int blocks, bool timer = false)
    {
        for (int i = 0; i < blocks; ++i) {
            {
                Morvel::Testing::NoAllocationGuard guard;
                chain.core.process(chain.block, Transport::PlayheadInfo{}, false);
                EXPECT_EQ(guard.allocations(), 0u);
                EXPECT_EQ(guard.deallocations(), 0u);
            }
            handle->afterProcess(true);
            if (timer)
                chain.core.onTimer();
        }
    }

    std::size_t deadlinesMissed() const
    {
        std::size_t count = 0;
        for (auto const& record : chain.changes->records)
            if (auto const* m = record.getIf<GenericMessage>(); m != nullptr && m->message == "DFD deadline missed")
                ++count;
        return count;
    }
};

TEST_F(SamplerChain, NotesPlayTheMappedSamplesInTuneAndAnAuditionRunsToItsEnd)
{
    chain.build({{sampler, ScriptableSamplerModule::kindId}});
    chain.core.onPropertyMessage(std::string(sampler), "SampleMappings", PropertyValue{JSONString{samplerMapping}});
    ASSERT_TRUE(chain.errors->records.empty());
    chain.set(sampler, "mainVolume", -3.0F);
    play(1, true); // the preloads arrive

    struct Row {
        std::uint32_t key;
        double frequency;
        double gainDb;
    };
    for (auto const& row : {Row{69, 440.0, -9.0}, Row{57, 220.0, -9.0}, Row{81, 440.0 * std::pow(2.0, 50.0 / 1200.0), -3.0}}) {
        SCOPED_TRACE(row.key);
        chain.hostMidi.push_back({0, note(9, row.key)});
        play(150); // 0.8 s: into the loop of the low notes
        auto const left = chain.last(9600, 0);
        auto const right = chain.last(9600, 1);
        EXPECT_EQ(left, right);
        double const cents = 1200.0 * std::log2(Testing::crossingFrequency(left) / row.frequency);
        EXPECT_NEAR(cents, 0.0, 0.1);
        EXPECT_NEAR(dB(level(left) / kAmplitude), row.gainDb, 0.1);

        chain.hostMidi.push_back({0, note(8, row.key)});
        play(2); // the release takes 0.01 s = 480 frames of these 512
        auto const release = chain.last(512, 0);
        EXPECT_NE(release[470], 0.0F) << "a fade, not a cut";
        EXPECT_TRUE(std::all_of(release.begin() + 480, release.end(), [](float v) { return v == 0.0F; }));
    }
    chain.core.onTimer();
    EXPECT_EQ(deadlinesMissed(), 0u);

    chain.changes->records.clear();
    chain.core.onZonePreviewStart(std::string(sampler), "short", "s1", false);
    play(120, true); // 0.64 s: past the 0.5 s file
    std::vector<std::string> states;
    std::vector<double> positions;
    for (auto const& record : chain.changes->records) {
        if (auto const* s = record.getIf<ZonePreviewStatusChanged>())
            states.push_back(s->state + "/" + s->reason);
        else if (auto const* p = record.getIf<ZonePreviewPositionChanged>())
            positions.push_back(p->position);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"playing/requested", "stopped/naturalEnd"}));
    ASSERT_GE(positions.size(), 2u);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_LT(positions.front(), positions.back());
    // The audition's middle, on the preview bus mixed into the output.
    std::vector<float> const audition(chain.recording[0].begin() + static_cast<std::ptrdiff_t>(chain.recorded[0] - 120 * 256 + 4800),
                                      chain.recording[0].begin() + static_cast<std::ptrdiff_t>(chain.recorded[0] - 120 * 256 + 4800 + 9600));
    EXPECT_NEAR(1200.0 * std::log2(Testing::crossingFrequency(audition) / 440.0), 0.0, 0.1);
    EXPECT_EQ(deadlinesMissed(), 0u);
}

} // namespace
} // namespace Vesk::Engine
