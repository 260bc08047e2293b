#include "EngineCoreFakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Vesk::Engine {
namespace {

using Testing::EngineHarness;

// The audio thread renders blocks (host automation of a mapped slot, UI
// parameter changes, UI MIDI) while the message thread maps and unmaps host
// parameters, sends parameter values, swaps whole grids and runs the timer.
TEST(EngineCoreThreads, TheAutomationPathRunsBesideEdits)
{
    EngineHarness h;
    h.change(EngineHarness::synthChain(true));
    h.core.onAssignHostParameterMessage("gain", "GAIN", 3);
    h.settle();
    h.hostAutomation = {{0, HostParameterEvent{3, 0.5f}}, {10, HostParameterEvent{4, 1.0f}}};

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

} // namespace
} // namespace Vesk::Engine
