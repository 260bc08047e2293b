// The processor under the threads a host gives it: state saves and restores
// on a host thread while the message thread ticks the core and applies UI
// operations and an audio thread renders; processors constructed and
// destroyed on a host thread while the message thread runs; update timers
// and instances destroyed on a host thread while the message thread is in a
// tick or in a call to the host. Meant for ThreadSanitizer, which must report
// nothing.

#include "ProcessorFixture.h"

#include "Plugin/MessageThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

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
// still be in a tick. Destroying timers there returns at once, also the one
// whose callback runs: that callback may be what keeps the message thread
// from answering. It runs on to its end with what it captured, and no
// callback of either timer begins after.
TEST_F(ProcessorThreads, ATimerDestroyedOnAHostThreadInItsCallbackReturnsAtOnceAndTheCallbackEndsOnItsOwn)
{
    std::promise<void> entered, gone;
    auto goneLater = gone.get_future();
    int ownTicks = 0;
    bool goneDuringItsCallback = false;
    int capturedAfterwards = 0;
    std::atomic<int> otherTicks{0};
    // Both on one clock: in each tick `own` runs first.
    auto own = std::make_unique<Plugin::UpdateTimer>(1, [&, captured = std::vector<int>{1, 2, 3}] {
        if (++ownTicks > 1) {
            return;
        }
        entered.set_value();
        // The deadline only ends a test that would hang.
        goneDuringItsCallback = goneLater.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        capturedAfterwards = std::accumulate(captured.begin(), captured.end(), 0);
    });
    auto other = std::make_unique<Plugin::UpdateTimer>(1, [&] { otherTicks.fetch_add(1); });
    own->start();
    other->start();

    std::atomic<bool> finished{false};
    auto enteredNow = entered.get_future();
    std::thread host([&] {
        enteredNow.wait();
        other.reset();
        own.reset();
        gone.set_value();
        finished.store(true);
    });
    serveMessagesUntilJoined(host, finished);
    EXPECT_TRUE(goneDuringItsCallback);
    EXPECT_EQ(capturedAfterwards, 6);
    EXPECT_EQ(ownTicks, 1);
    EXPECT_EQ(otherTicks.load(), 0);
}

/// A lock of the host's own, held by the thread that destroys instances, that
/// the host's answer to an announcement of changed parameter info waits for
/// (as a VST3 host's restartComponent may).
class HostLock {
public:
    void hold()
    {
        std::scoped_lock const guard(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            std::scoped_lock const guard(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    /// In an answer: false when the test's deadline passed before the lock
    /// was obtained (the deadline only ends a test that would hang).
    bool obtain()
    {
        std::unique_lock guard(m_mutex);
        ++m_waiters;
        m_changed.notify_all();
        return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return !m_held; });
    }
    void untilAnAnswerWaits()
    {
        std::unique_lock guard(m_mutex);
        m_changed.wait(guard, [&] { return m_waiters > 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_waiters = 0;
};

/// The host as one instance sees it: once armed, its answer to the
/// instance's next announcement of changed parameter info waits for the lock.
struct LockingListener final : juce::AudioProcessorListener {
    explicit LockingListener(HostLock& l)
        : lock(l)
    {
    }
    void audioProcessorChanged(juce::AudioProcessor*, ChangeDetails const& details) override
    {
        if (!details.parameterInfoChanged || details.programChanged || !armed.exchange(false)) {
            return;
        }
        gotTheLock.store(lock.obtain());
        answered.store(true);
    }
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}

    HostLock& lock;
    std::atomic<bool> armed{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> gotTheLock{false};
};

// A host thread holding its lock destroys one instance, or two in turn, while
// an announcement waits in the host for that lock: the destroyed instance's
// own, or another instance's (the message thread serves every instance of the
// process). It comes from a tick (a host parameter renamed there, as the
// editor's operations are) or from the message that a restore under VST3
// posts; with two other instances, one's announcement waits and the other's
// is due after it. A teardown waits neither for the announcement nor for the
// message thread, which cannot answer before the teardown returns; the
// announcements then get the lock and end without touching a destroyed
// instance.
TEST_F(ProcessorThreads, InstancesDestroyedUnderAHostLockThatAnAnnouncementWaitsForReturnAtOnce)
{
    auto const chunk = [] {
        auto source = makeProcessor();
        source->core().onChangeModuleGraph(Vesk::Testing::toneGraph(), {});
        source->core().onAssignHostParameterMessage(Vesk::Testing::tone, "Volume", 3);
        return saveState(*source);
    }();
    using Announce = std::function<void(SamplerAudioProcessor&, LockingListener&)>;
    Announce const fromATick = [](SamplerAudioProcessor& processor, LockingListener& host) {
        auto* core = &processor.core();
        core->registerEditorTimerCallback([core, &host, renamed = false]() mutable {
            if (!std::exchange(renamed, true)) {
                host.armed.store(true);
                core->onRenameHostParameterMessage(3, "Pitch");
            }
        });
    };
    Announce const postedByARestore = [&chunk](SamplerAudioProcessor& processor, LockingListener& host) {
        restoreState(processor, chunk);
        host.armed.store(true);
    };
    struct Case {
        char const* name;
        bool own; // the announcing instance is the first one destroyed
        std::vector<Announce> announcements;
    };
    Case const cases[] = {
        {"its own, from a tick", true, {fromATick}},
        {"its own, posted by a restore", true, {postedByARestore}},
        {"another instance's, from a tick", false, {fromATick}},
        {"another instance's, posted by a restore", false, {postedByARestore}},
        {"two other instances'", false, {postedByARestore, fromATick}},
    };
    for (auto const& c : cases) {
        for (auto const destroyed : {std::size_t{1}, std::size_t{2}}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << destroyed << " destroyed");
            HostLock lock;
            std::vector<std::unique_ptr<LockingListener>> listeners;
            std::vector<std::unique_ptr<SamplerAudioProcessor>> doomed, others;
            while (doomed.size() < destroyed) {
                doomed.push_back(makeProcessor(juce::AudioProcessor::wrapperType_VST3));
            }
            for (std::size_t i = 0; !c.own && i < c.announcements.size(); ++i) {
                others.push_back(makeProcessor(juce::AudioProcessor::wrapperType_VST3));
            }
            auto& announcing = c.own ? doomed : others;

            std::promise<void> holding;
            auto holdingNow = holding.get_future();
            std::atomic<bool> finished{false};
            std::vector<std::chrono::steady_clock::duration> took;
            std::thread hostThread([&] {
                lock.hold();
                holding.set_value();
                lock.untilAnAnswerWaits();
                for (auto& processor : doomed) {
                    auto const start = std::chrono::steady_clock::now();
                    processor.reset();
                    took.push_back(std::chrono::steady_clock::now() - start);
                }
                lock.release();
                finished.store(true);
            });
            holdingNow.wait();
            for (std::size_t i = 0; i < c.announcements.size(); ++i) {
                listeners.push_back(std::make_unique<LockingListener>(lock));
                announcing[i]->addListener(listeners.back().get());
                c.announcements[i](*announcing[i], *listeners.back());
            }
            serveMessagesUntilJoined(hostThread, finished);
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            auto const allAnswered = [&] {
                return std::all_of(listeners.begin(), listeners.end(),
                                   [](auto const& listener) { return listener->answered.load(); });
            };
            while (!allAnswered() && std::chrono::steady_clock::now() < deadline) {
                serveOneMessage();
            }

            ASSERT_EQ(took.size(), destroyed);
            for (auto const& teardown : took) {
                EXPECT_LT(teardown, std::chrono::seconds(2));
            }
            for (auto const& listener : listeners) {
                EXPECT_TRUE(listener->gotTheLock.load());
            }
            for (auto& processor : others) {
                processor.reset();
            }
        }
    }
}

} // namespace
