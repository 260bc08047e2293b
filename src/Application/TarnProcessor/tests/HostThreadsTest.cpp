// The host's state calls made from the host's own thread while the message
// thread runs the timer and UI operations and an audio thread renders: the
// core hands them to the message thread, so they give what the same calls
// give on one thread, with nothing for ThreadSanitizer to report. And the
// worker's text files beside a message thread that replaces the project.
//
// Its own executable: the first engine core of a process installs the module
// kinds for the whole process, here the registry's.

#include "Application/Testing/CoreHarness.h"

#include "Persistency/Testing/KeyFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace Vesk {
namespace {

using namespace Vesk::Testing;
using namespace std::chrono_literals;

/// A message thread of the test's own, as the plug-in shell's message
/// manager is: it runs the functions handed to it one at a time, and between
/// them a tick, over and over, until it is stopped.
class MessageThread {
public:
    MessageThread() = default;
    ~MessageThread() { stop(); }

    MessageThreadRunner runner()
    {
        return {[] { return onMessageThread; },
                [this](std::function<void()> work) { return runAndWait(std::move(work)); }};
    }
    void start(std::function<void()> tick)
    {
        m_tick = std::move(tick);
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    /// Waits until the thread has run `count` more ticks.
    void waitForTicks(int count)
    {
        std::unique_lock lock(m_mutex);
        auto const target = m_ticks + count;
        m_ticked.wait(lock, [&] { return m_ticks >= target; });
    }

private:
    std::exception_ptr runAndWait(std::function<void()> work)
    {
        std::promise<std::exception_ptr> done;
        auto result = done.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_tasks.emplace_back([&] {
                try {
                    work();
                    done.set_value(nullptr);
                } catch (...) {
                    done.set_value(std::current_exception());
                }
            });
        }
        m_wake.notify_all();
        return result.get();
    }
    void run()
    {
        onMessageThread = true;
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            while (!m_tasks.empty()) {
                auto task = std::move(m_tasks.front());
                m_tasks.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
            lock.unlock();
            m_tick();
            lock.lock();
            ++m_ticks;
            m_ticked.notify_all();
            m_wake.wait_for(lock, 1ms, [this] { return m_stopping || !m_tasks.empty(); });
        }
    }

    static inline thread_local bool onMessageThread = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ticked;
    std::deque<std::function<void()>> m_tasks;
    long m_ticks = 0;
    bool m_stopping = false;
    std::function<void()> m_tick;
    std::thread m_thread;
};

/// The editor's and the UI's share of every tick; none of it changes what a
/// host save holds, so the results do not depend on how the calls interleave.
void uiTick(TarnProcessor& core)
{
    core.onTimer();
    core.onParameterMessage(tone, "Volume", 0.5); // the value the instrument holds
    core.onUpdateUiState(boost::json::object{{"width", 800}});
    core.onUpdatePerformUiProperties(boost::json::object{{"view", 1}});
    core.onArmMidiLearnMessage(tone, "Volume");
    core.onDisarmMidiLearnMessage();
    core.onPropertyMessages("rpc", {}, [](std::string const&) {});
    TarnProcessorAccess::createFullStateDump(core);
    drain(core);
}

/// An audio thread of the test's own: renders blocks until stopped.
class AudioThread {
public:
    explicit AudioThread(Harness& h)
        : m_thread([this, &h] {
              while (!m_stopping.load()) {
                  h.core.getCore().process(blockSize, Engine::Transport::PlayheadInfo{}, false);
                  h.core.afterBlockProcessing(false);
                  m_blocks.fetch_add(1);
                  std::this_thread::yield();
              }
          })
    {
    }
    ~AudioThread()
    {
        m_stopping = true;
        m_thread.join();
    }
    /// Waits until `count` more blocks have been rendered.
    void waitForBlocks(long count) const
    {
        auto const target = m_blocks.load() + count;
        while (m_blocks.load() < target) {
            std::this_thread::sleep_for(100us);
        }
    }

private:
    std::atomic<bool> m_stopping{false};
    std::atomic<long> m_blocks{0};
    std::thread m_thread;
};

/// The archive as readable text, for comparisons that show what differs,
/// without the meters' readings (they follow what the audio thread rendered).
std::string textOf(std::vector<Persistency::StateElement> archive)
{
    std::string text;
    for (auto& element : archive) {
        if (element.domain == "instances") {
            for (auto& instance : element.state.at("instances").as_array()) {
                instance.as_object().erase("observables");
            }
        }
        text += element.domain + " " + std::to_string(element.version) + " " + boost::json::serialize(element.state) +
                "\n";
    }
    return text;
}

class HostThreads : public PersistencyTesting::SuiteWithTestKeys {};

TEST_F(HostThreads, StateCallsFromTheHostsThreadGiveWhatTheyGiveOnOneThread)
{
    Harness source;
    prepareSavedInstrument(source);
    auto const valid = saveToHost(source.core);
    auto tooNewContent = readChunk(valid);
    tooNewContent.metadata->minRequiredAppVersion = "99.0.0";
    auto const tooNew = chunkOf(tooNewContent);
    Bytes const garbage{0x52, 0x49, 0x46, 0x46, 0x00, 0x13, 0x37};

    // Load, save, and load what was saved, through every state of the context.
    // An empty chunk stands for "load what the previous save gave".
    std::vector<Bytes> const loads{valid, garbage, {}, tooNew, {}, valid};
    auto const run = [&](TarnProcessor& core, std::function<void()> const& between) {
        std::vector<Bytes> saves;
        for (auto const& chunk : loads) {
            core.projectLoadFromHost(chunk.empty() ? saves.at(saves.size() - 2) : chunk);
            between();
            saves.push_back(saveToHost(core));
            between();
        }
        return saves;
    };

    Harness alone;
    alone.build();
    auto const expected = run(alone.core, [&] { uiTick(alone.core); });

    MessageThread messageThread;
    Harness threaded("VST3", messageThread.runner());
    threaded.build();
    std::vector<Bytes> saves;
    {
        AudioThread audio(threaded);
        messageThread.start([&] { uiTick(threaded.core); });
        // A load, and each tick's empty property batch, switches engines with
        // a fade. The audio thread renders and the message thread ticks
        // between the host's calls, so saves fall before, inside and after
        // such switches: none of them may store the switch's mute.
        saves = run(threaded.core, [&] {
            audio.waitForBlocks(4);
            messageThread.waitForTicks(2);
        });
        messageThread.stop();
    }

    ASSERT_EQ(saves.size(), expected.size());
    for (std::size_t i = 0; i < saves.size(); ++i) {
        bool const refused = loads[i] == garbage || loads[i] == tooNew;
        if (refused) {
            EXPECT_EQ(saves[i], loads[i]) << i << ": a refused chunk comes back byte for byte";
            EXPECT_EQ(expected[i], loads[i]) << i;
            continue;
        }
        auto const got = readChunk(saves[i]);
        auto const want = readChunk(expected[i]);
        EXPECT_EQ(textOf(got.archive), textOf(want.archive)) << i;
        EXPECT_EQ(got.visuals, want.visuals) << i;
        EXPECT_EQ(got.metadata, want.metadata) << i;
        EXPECT_EQ(got.patchContext, want.patchContext) << i;
        EXPECT_EQ(got.uiState, want.uiState) << i;
    }
    // Each core has folders of its own: the roots are compared below them.
    auto const relative = [](Harness& h) {
        auto context = h.core.projectContext().asInstrument();
        context.root = context.root->lexically_relative(h.core.instrumentsDir());
        return context;
    };
    EXPECT_EQ(relative(threaded), relative(alone));
    EXPECT_EQ(textOf(threaded.core.getInstrumentArchive()), textOf(alone.core.getInstrumentArchive()));
    EXPECT_EQ(threaded.core.uiState(), alone.core.uiState());
    EXPECT_EQ(threaded.core.projectContext().asInstrument().patch->name, "Soft");
}

TEST_F(HostThreads, TheWorkersTextFileSeesTheRootTheMessageThreadPublishes)
{
    Harness h;
    fs::create_directories(h.settings->root / "factory");
    prepareSavedInstrument(h);
    auto const id = *h.core.projectContext().asInstrument().id;
    auto const root = *h.core.projectContext().asInstrument().root;

    // The asynchronous worker writes text files while the message thread (this
    // one) replaces the project context again and again.
    std::atomic<bool> stopping{false};
    std::thread worker([&] {
        while (!stopping.load()) {
            h.core.writeFileToDisk("notes.txt", "project", "text");
        }
    });
    for (int i = 0; i < 20; ++i) {
        h.core.projectNew();
        h.core.projectLoad(id, std::nullopt);
    }
    stopping = true;
    worker.join();

    EXPECT_EQ(h.core.projectContext().asInstrument().root, root);
    EXPECT_TRUE(h.core.writeFileToDisk("notes.txt", "project", "text"));
    std::ifstream in((root / "notes.txt").string());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "text");
    h.core.projectNew();
    EXPECT_FALSE(h.core.writeFileToDisk("notes.txt", "project", "text")) << "a new project has no folder";
}

} // namespace
} // namespace Vesk
