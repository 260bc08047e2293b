#include "Engine/Testing/EngineCoreFakes.h"

#include "Engine/Testing/FakeWorkgroup.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace Vesk::Engine {
namespace {

using Testing::EngineHarness;

/// More host MIDI than a block's buffer takes: held for later blocks after
/// a fade block, dropped and counted otherwise.
std::vector<Event<UniversalMidiPacket>> hostControllers()
{
    return std::vector<Event<UniversalMidiPacket>>(130, {1, MIDI::ump::fromMidi1ChannelVoice(0xB0, 20, 1, 0)});
}

// The audio thread renders blocks (host automation of a mapped slot and more
// of it than a block takes, host MIDI, UI parameter changes, UI MIDI) while
// the message thread maps and unmaps host parameters, sends parameter values
// (more than the GUI ring holds), swaps whole grids and runs the timer.
TEST(EngineCoreThreads, TheAutomationPathRunsBesideEdits)
{
    EngineHarness h;
    h.change(EngineHarness::synthChain(true));
    h.core.onAssignHostParameterMessage("gain", "GAIN", 3);
    h.settle();
    h.hostAutomation = {{0, HostParameterEvent{3, 0.5f}}, {10, HostParameterEvent{4, 1.0f}}};
    h.hostAutomation.resize(520, {20, HostParameterEvent{100, 0.5f}});
    h.hostMidi = hostControllers();

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        Transport::PlayheadInfo const playhead{};
        while (!stop.load()) {
            h.core.process(64, playhead, false);
            blocks.fetch_add(1);
        }
    });

    for (int i = 0; i < 60; ++i) {
        h.core.onParameterMessage("synth", "LEVEL", (i % 10) / 10.0); // through the GUI ring
        if (i % 10 == 5) {
            for (int step = 0; step < 200; ++step) {
                h.core.onParameterMessage("synth", "MODE", static_cast<long long>(step % 4));
            }
        }
        h.core.onParameterMessage("gain", "GAIN", 0.25);              // through the host
        h.core.onMidiMessage(MIDI::Message{0x90, static_cast<std::uint8_t>(60 + i % 12), 100});
        if (i % 2 == 0) {
            h.core.onAssignHostParameterMessage("synth", "STEPS", 4);
        } else {
            h.core.onRemoveHostParameterMessage("synth", "STEPS");
        }
        if (i % 15 == 0) {
            h.change(EngineHarness::synthChain(i % 30 != 0));
            h.core.onAssignHostParameterMessage("gain", "GAIN", 3);
        }
        h.core.onTimer();
        int const seen = blocks.load();
        while (blocks.load() < seen + 2) {
            std::this_thread::yield();
        }
    }
    stop.store(true);
    audio.join();
    h.core.onTimer();
    EXPECT_TRUE(h.errors->records.empty());
    EXPECT_GT(blocks.load(), 100);
}

// MIDI input -> two synths -> audio output: the fan-out wakes the worker.
Commands::GridChange twoSynths()
{
    using Type = Commands::GridChange::Vertex::Type;
    Commands::GridChange change;
    change.vertices = {gridVertex(Type::Io, Testing::midiInputId, "Io/MidiIn"),
                       gridVertex(Type::NewInstance, "a", "Fake/Synth"),
                       gridVertex(Type::NewInstance, "b", "Fake/Synth"),
                       gridVertex(Type::Io, Testing::audioOutputId, "Io/AudioOut")};
    change.edges.midi = {{Testing::midiInputId, "a", "MO1", "MI1"}, {Testing::midiInputId, "b", "MO1", "MI1"}};
    change.edges.audio = {{"a", Testing::audioOutputId, "AO1", "AI1"}, {"b", Testing::audioOutputId, "AO1", "AI3"}};
    return change;
}

// A host that reports its workgroup before every block, changing it now and
// then, while the message thread rebuilds the plan again and again: the
// message thread copies the published workgroup for every plan it builds
// (ThreadSanitizer watches the hand-over), and in the end the worker of the
// playing plan is a member of the newest workgroup and of no other.
TEST(EngineCoreThreads, TheWorkgroupHandOverRunsBesideRebuilds)
{
    std::array<std::shared_ptr<Testing::FakeWorkgroupState>, 3> groups;
    for (auto& g : groups) {
        g = std::make_shared<Testing::FakeWorkgroupState>();
    }
    EngineHarness h;
    h.core.setWorkgroup(Testing::fakeWorkgroup(groups[0]));
    h.change(twoSynths());
    h.settle();
    h.hostMidi = hostControllers();

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        Transport::PlayheadInfo const playhead{};
        for (std::size_t n = 0; !stop.load(); ++n) {
            h.core.setWorkgroup(Testing::fakeWorkgroup(groups[(n / 3) % 2]));
            h.core.process(64, playhead, false);
            blocks.fetch_add(1);
        }
    });
    for (int i = 0; i < 300; ++i) {
        h.core.updateGraph(i % 4 == 0); // some switches fade
        h.core.onTimer();
        int const seen = blocks.load();
        while (blocks.load() < seen + 1) {
            std::this_thread::yield();
        }
    }
    stop.store(true);
    audio.join();

    // The host moves to a third workgroup; the next plan is built with it.
    h.core.setWorkgroup(Testing::fakeWorkgroup(groups[2]));
    h.core.updateGraph(false);
    for (int i = 0; i < 2000 && (groups[2]->members.load() != 1 || groups[0]->members.load() != 0 ||
                                 groups[1]->members.load() != 0);
         ++i) {
        h.core.setWorkgroup(Testing::fakeWorkgroup(groups[2]));
        h.block();
        h.core.onTimer(); // retires the replaced engines and their workers
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(groups[2]->members.load(), 1);
    EXPECT_EQ(groups[0]->members.load(), 0);
    EXPECT_EQ(groups[1]->members.load(), 0);
    EXPECT_TRUE(h.errors->records.empty());
}

} // namespace
} // namespace Vesk::Engine
