// Block processing around a real engine core (with the engine suites' fake
// module kinds): MIDI and polled host automation reach the engine, and its
// output reaches the host at 44.1 kHz, without allocation in any block.

#include "Plugin/Testing/BlockTestSupport.h"
#include "Engine/Testing/EngineCoreFakes.h"
#include "Engine/Testing/LogCapture.h"

#include "Plugin/HostAutomationSource.h"
#include "Plugin/ResampleProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

namespace {

using namespace Vesk::Engine;
using Vesk::Plugin::HostParameterPoll;
using Vesk::Plugin::Testing::HostAudio;
using Vesk::Plugin::Testing::HostMidi;

/// The shell's block input and output around a real engine core.
struct CoreBehindTheShell {
    EngineBlockIo io;
    std::shared_ptr<Testing::RecordingChanges> changes = std::make_shared<Testing::RecordingChanges>();
    std::shared_ptr<Testing::RecordingErrors> errors = std::make_shared<Testing::RecordingErrors>();
    std::shared_ptr<Testing::FakeHost> host = std::make_shared<Testing::FakeHost>();
    Vesk::SampleManagement::Testing::RecordingSampleRegistry registry;
    EngineCore core{[this](MidiEventBuffer& b) { io.readMidiInput(b); },
                    [this](HostParameterEventBuffer& b) { io.readHostParameterEvents(b); },
                    [this](float const* s, std::size_t n, std::size_t c) { io.writeAudioOutput(s, n, c); },
                    changes,
                    errors,
                    host,
                    EngineCore::Identity{"shell-under-test", false},
                    registry,
                    &Testing::createFakeModule,
                    &Testing::migrateFakeModule,
                    [](std::string_view uri) { return boost::filesystem::path(uri); }};
};

TEST(EngineBlock, MidiAndHostAutomationThroughARealEngine)
{
    CoreBehindTheShell shell;
    auto& io = shell.io;
    auto& core = shell.core;
    auto& errors = shell.errors;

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

/// Sixteen notes held on channel 1, then a host's panic in one host block:
/// a note-off for every key of 2 or 16 channels, in channel order, as the
/// host hands it to the shell. The shell's ring keeps channel 1's note-offs
/// of keys the engine has down over those of keys not down, and every held
/// note ends in the panic's block; the log counts what the ring dropped.
TEST(EngineBlock, AHostsPanicThroughTheShellEndsEveryHeldNoteInItsBlock)
{
    for (int const frames : {64, 256, 1024, 2048}) {
        for (int const channels : {2, 16}) {
            SCOPED_TRACE(std::to_string(channels * 128) + " note-offs at " + std::to_string(frames) + " frames");
            CoreBehindTheShell shell;
            auto& io = shell.io;
            auto& core = shell.core;
            io.midi.setKeysBefore(&core.hostMidiKeys());
            ResampleProcessor converter;
            auto const largest = prepareBlockProcessing(converter, io, 48000, frames);
            ASSERT_EQ(largest, std::size_t(frames));
            core.reset(48000.0f, *largest);
            core.onChangeModuleGraph(Testing::EngineHarness::synthChain(false), {});

            HostAudio audio(2, std::size_t(frames));
            audio.frames = frames;
            HostMidi midi(2048);
            auto block = [&] {
                Morvel::Testing::NoAllocationGuard guard;
                converter.process([&](std::size_t m) { core.process(m, Transport::PlayheadInfo{}, false); }, audio,
                                  midi, io, nullptr);
                EXPECT_EQ(guard.allocations(), 0u);
                midi.clear();
            };
            for (int k = 0; k < 3; ++k) {
                block();
                core.onTimer();
            }
            for (int key = 48; key < 64; ++key) {
                midi.add({0x90, std::uint8_t(key), 100}, 0);
            }
            block();
            ASSERT_FLOAT_EQ(audio.samples[0][std::size_t(frames) - 1], 0.5f);

            int const count = channels * 128;
            for (int i = 0; i < count; ++i) {
                midi.add({std::uint8_t(0x80 | i / 128), std::uint8_t(i % 128), 0}, i * frames / count);
            }
            Vesk::Engine::Testing::LogCapture log;
            block();
            EXPECT_EQ(audio.samples[0][std::size_t(frames) - 1], 0.0f) << "every held note ended";
            block();
            EXPECT_EQ(audio.samples[0][0], 0.0f) << "and stays ended";
            core.onTimer();
            EXPECT_EQ(log.text(), "WARN: Dropped " + std::to_string(count - 128) +
                                      " host MIDI events: a block held more than the engine's 128\n");
        }
    }
}

} // namespace
