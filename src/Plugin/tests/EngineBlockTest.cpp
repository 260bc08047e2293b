// Block processing around a real engine core (with the engine suites' fake
// module kinds): MIDI and polled host automation reach the engine, and its
// output reaches the host at 44.1 kHz, without allocation in any block.

#include "Plugin/Testing/BlockTestSupport.h"
#include "Engine/Testing/EngineCoreFakes.h"

#include "Plugin/HostAutomationSource.h"
#include "Plugin/ResampleProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

namespace {

using namespace Vesk::Engine;
using Vesk::Plugin::HostParameterPoll;
using Vesk::Plugin::Testing::HostAudio;
using Vesk::Plugin::Testing::HostMidi;

TEST(EngineBlock, MidiAndHostAutomationThroughARealEngine)
{
    EngineBlockIo io;
    auto changes = std::make_shared<Testing::RecordingChanges>();
    auto errors = std::make_shared<Testing::RecordingErrors>();
    auto host = std::make_shared<Testing::FakeHost>();
    Vesk::SampleManagement::Testing::RecordingSampleRegistry registry;
    EngineCore core([&io](MidiEventBuffer& b) { io.readMidiInput(b); },
                    [&io](HostParameterEventBuffer& b) { io.readHostParameterEvents(b); },
                    [&io](float const* s, std::size_t n, std::size_t c) { io.writeAudioOutput(s, n, c); }, changes, errors,
                    host, EngineCore::Identity{"shell-under-test", false}, registry, &Testing::createFakeModule,
                    &Testing::migrateFakeModule, [](std::string_view uri) { return boost::filesystem::path(uri); });

    ResampleProcessor converter;
    auto const largest = prepareBlockProcessing(converter, io, 44100, 512);
    ASSERT_EQ(largest, 558u);
    core.reset(48000.0f, *largest);
    core.onChangeModuleGraph(Testing::EngineHarness::synthChain(false), {});
    core.onAssignHostParameterMessage("synth", "LEVEL", 5);
    ASSERT_TRUE(errors->records.empty());

    HostAudio audio(2, 512);
    HostMidi midi(4);
    HostParameterPoll poll;
    auto block = [&](int frames) {
        audio.frames = frames;
        Morvel::Testing::NoAllocationGuard guard;
        converter.process([&](std::size_t m) { core.process(m, Transport::PlayheadInfo{}, false); }, audio, midi, io,
                          &poll);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
        midi.clear();
    };
    for (int k = 0; k < 3; ++k) {
        block(512);
        core.onTimer();
    }
    EXPECT_EQ(audio.samples[0][511], 0.0f); // no note yet

    midi.add({0x90, 60, 100}, 0);
    for (int k = 0; k < 4; ++k) {
        block(512);
    }
    float const before = audio.samples[0][511];
    EXPECT_GT(before, 0.0f); // the synth's level while the note sounds
    EXPECT_NEAR(audio.samples[1][511], before, 1e-4f);

    poll.store(5, 1.0f);
    for (int k = 0; k < 4; ++k) {
        block(512);
        core.onTimer();
    }
    EXPECT_GT(audio.samples[0][511], before + 0.01f); // the mapped slot moved the level
    EXPECT_EQ(converter.shortfallFrames(), 0u);
}

} // namespace
