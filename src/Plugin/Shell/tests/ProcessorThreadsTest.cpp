// The processor under the threads a host gives it: state saves and restores
// on a host thread while the message thread ticks the core and applies UI
// operations and an audio thread renders; processors constructed and
// destroyed on a host thread while the message thread runs; update timers
// destroyed on a host thread while the message thread is in a tick. Meant for
// ThreadSanitizer, which must report nothing.

#include "ProcessorFixture.h"

#include "Plugin/MessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace Vesk;
using namespace Vesk::Plugin::Testing;

class ProcessorThreads : public ProcessorSuite {};

/// Runs the message loop, with `step` between messages, until the worker
/// ends. A worker that has not ended within the bound ends the process: it
/// still uses the test's objects.
void serveMessagesUntilJoined(std::thread& worker, std::atomic<bool> const& finished,
                              std::function<void()> const& step = {})
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!finished.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fputs("the host thread did not end within 120 s\n", stderr);
            std::abort();
        }
        if (step) {
            step();
        }
        serveOneMessage();
    }
    worker.join();
}

TEST_F(ProcessorThreads, StateCallsOnAHostThreadWhileTheMessageAndAudioThreadsRun)
{
    auto processor = makeProcessor(juce::AudioProcessor::wrapperType_LV2);
    auto& core = processor->core();
    core.onChangeModuleGraph(Vesk::Testing::toneGraph(), {});
    core.onAssignHostParameterMessage(Vesk::Testing::tone, "Volume", 3);
    processor->prepareToPlay(44100.0, 256);

    std::atomic<bool> stopAudio{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        for (int block = 0; !stopAudio.load(); ++block) {
            midi.clear();
            if (block % 8 == 0) {
                midi.addEvent(juce::MidiMessage::noteOn(1, 60 + block % 12, 0.8f), 17);
            } else if (block % 8 == 4) {
                midi.addEvent(juce::MidiMessage::allNotesOff(1), 0);
            }
            buffer.clear();
            processor->processBlock(buffer, midi);
            blocks.fetch_add(1);
        }
    });

    // The host's thread saves and restores, while the audio thread renders.
    constexpr int rounds = 10;
    std::atomic<bool> finished{false};
    std::vector<std::vector<std::uint8_t>> saved;
    std::thread host([&] {
        for (int round = 0; round < rounds; ++round) {
            saved.push_back(saveState(*processor));
            restoreState(*processor, saved.back());
        }
        finished.store(true);
    });
    int edits = 0;
    serveMessagesUntilJoined(host, finished, [&] {
        // A UI operation between messages: the message thread edits the
        // instrument the host thread saves.
        core.onParameterMessage(Vesk::Testing::tone, "Volume", 0.25 + 0.5 * static_cast<double>(edits++ % 2));
    });
    // Let the audio thread render a little more after the last restore.
    auto const rendered = blocks.load();
    while (blocks.load() < rendered + 4) {
        std::this_thread::yield();
    }
    stopAudio.store(true);
    audio.join();

    ASSERT_EQ(saved.size(), static_cast<std::size_t>(rounds));
    for (auto const& chunk : saved) {
        EXPECT_FALSE(chunk.empty());
    }
    EXPECT_FALSE(processor->stateLoading());
    EXPECT_GT(edits, 0);
    // The chunks are whole: the last one restores the mapping, which the
    // level edits of the message thread never changed.
    auto again = makeProcessor();
    restoreState(*again, saved.back());
    EXPECT_EQ(again->core().getHostAutomationMap(), processor->core().getHostAutomationMap());
    EXPECT_EQ(again->getParameters()[3]->getName(100), processor->getParameters()[3]->getName(100));
}

TEST_F(ProcessorThreads, ConstructionAndDestructionOnAHostThreadWhileTheMessageThreadRuns)
{
    constexpr int instances = 4;
    std::atomic<bool> finished{false};
    std::atomic<int> made{0};
    std::vector<std::uint8_t> chunk;
    std::thread host([&] {
        for (int i = 0; i < instances; ++i) {
            // Each instance lives across some timer ticks on the message thread.
            auto processor = makeProcessor(juce::AudioProcessor::wrapperType_LV2);
            processor->prepareToPlay(48000.0, 128);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            if (chunk.empty()) {
                chunk = saveState(*processor);
            } else {
                restoreState(*processor, chunk);
            }
            made.fetch_add(1);
        }
        finished.store(true);
    });
    serveMessagesUntilJoined(host, finished);
    EXPECT_EQ(made.load(), instances);
    EXPECT_FALSE(chunk.empty());
}

// The VST3 wrapper destroys instances while it holds the framework's message
// lock (seen in a host's plug-in scanner). The message thread waits for that
// lock, so the holder stands in for it: the runner's work and the processor's
// teardown run on the holder at once instead of waiting for a message that
// cannot be served.
TEST_F(ProcessorThreads, UnderTheMessageLockAHostThreadRunsTheTeardownInPlace)
{
    auto processor = makeProcessor(juce::AudioProcessor::wrapperType_VST3);
    processor->prepareToPlay(48000.0, 128);
    std::atomic<bool> finished{false};
    bool standsIn = false;
    std::thread::id ranOn;
    std::thread host([&] {
        juce::MessageManagerLock const lock;
        standsIn = Plugin::isMessageThread();
        Plugin::onMessageThread([&] { ranOn = std::this_thread::get_id(); });
        processor.reset();
        finished.store(true);
    });
    auto const hostId = host.get_id();
    serveMessagesUntilJoined(host, finished);
    EXPECT_TRUE(standsIn);
    EXPECT_EQ(ranOn, hostId);
    EXPECT_EQ(processor, nullptr);
}

// A host whose message thread does not answer within the runner's patience
// runs an instance's teardown on its own thread, while the message thread may
// still be in a tick. Destroying a timer there waits until its callback in
// progress has returned, and not for a callback of another timer: that one may
// be what keeps the message thread from answering.
TEST_F(ProcessorThreads, ATimerDestroyedOnAHostThreadWaitsForItsOwnCallbackOnly)
{
    std::promise<void> entered, otherGone, ownGone;
    auto otherGoneLater = otherGone.get_future();
    auto ownGoneLater = ownGone.get_future();
    int ownTicks = 0;
    bool otherWaitedForThisCallback = false;
    bool ownGoneDuringItsCallback = false;
    std::atomic<int> otherTicks{0};
    // Both on one clock: in each tick `own` runs first.
    auto own = std::make_unique<Plugin::UpdateTimer>(1, [&] {
        if (++ownTicks > 1) {
            return;
        }
        entered.set_value();
        // The deadline only ends a test that would hang.
        otherWaitedForThisCallback = otherGoneLater.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
        // A teardown that did not wait would be done long before this.
        ownGoneDuringItsCallback = ownGoneLater.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    });
    auto other = std::make_unique<Plugin::UpdateTimer>(1, [&] { otherTicks.fetch_add(1); });
    own->start();
    other->start();

    std::atomic<bool> finished{false};
    auto enteredNow = entered.get_future();
    std::thread host([&] {
        enteredNow.wait();
        other.reset();
        otherGone.set_value();
        own.reset();
        ownGone.set_value();
        finished.store(true);
    });
    serveMessagesUntilJoined(host, finished);
    EXPECT_FALSE(otherWaitedForThisCallback);
    EXPECT_FALSE(ownGoneDuringItsCallback);
    EXPECT_EQ(ownTicks, 1);
    EXPECT_EQ(otherTicks.load(), 0);
}

} // namespace
