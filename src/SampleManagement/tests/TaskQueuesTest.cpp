/*
 * Checks how serial queues, the ready set, the worker pool and the repeated work thread order and
 * finish their work. Submitting a task puts its queue in the ready set unless the queue is already
 * scheduled; a worker pops a queue and runs its tasks in order. After stop, workers still finish
 * the queues that wait, and pop then returns null. Gates, promises and condition variables force
 * each interleaving, so no test depends on sleeping. Results are read once the workers' scope has
 * ended, which is when their threads are done.
 */
#include "SampleManagement/TaskQueues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Vesk::concurrency
{
namespace
{
using SampleManagement::BasicWorkerPool;
using Queues = ReadySet<SerialQueue>;

// A gate that tasks wait at until the test opens it.
class Gate
{
public:
    void open()
    {
        {
            // Setting the flag under the mutex keeps a waiter from missing the wake-up between
            // testing the flag and going to sleep.
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        // The predicate lets a task through at once when the gate is already open, and the gate
        // does not close again.
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// What the tasks did, in order.
struct Journal
{
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // Both vectors grow under one lock, so order[i] and threads[i] belong to the same task.
    void note(int what)
    {
        const std::lock_guard lock(mutex);
        order.push_back(what);
        threads.push_back(std::this_thread::get_id());
    }
};

// The destructor body stops the queues first, then the members go in reverse order: the pool ends
// while the queues its threads use still exist. Swapping the two members would break that.
struct Workers
{
    explicit Workers(std::size_t count = 2) : pool(count, [this] { runWorker(queues); }) {}
    ~Workers() { queues.stop(); }
    Queues queues;
    BasicWorkerPool pool;
};

TEST(SerialQueue, TasksOfOneQueueRunInOrderOnOneWorker)
{
    Journal journal;
    {
        // The first task holds its worker until all three are queued, so the
        // queue never runs dry in between (a drained queue may go to any worker).
        Gate gate;
        // The journal and gate are declared before the workers and so outlive the threads that use
        // them.
        Workers workers;
        auto queue = std::make_shared<SerialQueue>();
        for (int k = 0; k < 3; ++k)
            SerialQueue::submit(workers.queues, queue, Task([&journal, &gate, k] {
                if (k == 0)
                    gate.wait();
                journal.note(k);
            }));
        gate.open();
    }
    EXPECT_EQ(journal.order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(journal.threads[0], journal.threads[1]);
    EXPECT_EQ(journal.threads[1], journal.threads[2]);
}

TEST(SerialQueue, TwoQueuesRunInParallel)
{
    // Each task waits until the other one has started: only two workers
    // running at once get both through.
    std::promise<void> firstStarted;
    std::promise<void> secondStarted;
    std::atomic<int> finished{0};
    {
        // This relies on the default of two workers: with one, the first task would wait for a
        // second that could not start, and the scope would never end.
        Workers workers;
        auto a = std::make_shared<SerialQueue>();
        auto b = std::make_shared<SerialQueue>();
        SerialQueue::submit(workers.queues, a, Task([&] {
                                firstStarted.set_value();
                                secondStarted.get_future().wait();
                                ++finished;
                            }));
        SerialQueue::submit(workers.queues, b, Task([&] {
                                secondStarted.set_value();
                                firstStarted.get_future().wait();
                                ++finished;
                            }));
    }
    EXPECT_EQ(finished.load(), 2);
}

TEST(SerialQueue, ATaskSubmittedWhileTheQueueRunsStaysOnItsWorker)
{
    Journal journal;
    Gate gate;
    std::promise<void> running;
    {
        Workers workers;
        auto queue = std::make_shared<SerialQueue>();
        SerialQueue::submit(workers.queues, queue, Task([&] {
                                running.set_value();
                                gate.wait();
                                journal.note(0);
                            }));
        // Once this returns, the first task is known to be running, so the next submission surely
        // meets a scheduled queue.
        running.get_future().wait();
        EXPECT_TRUE(queue->isScheduled());
        SerialQueue::submit(workers.queues, queue, Task([&] { journal.note(1); }));
        gate.open();
    }
    ASSERT_EQ(journal.order, (std::vector<int>{0, 1}));
    EXPECT_EQ(journal.threads[0], journal.threads[1]);
}

TEST(SerialQueue, ASubmissionToAScheduledQueueLeavesTheReadySetAlone)
{
    Queues queues; // no workers: the test plays the worker
    auto queue = std::make_shared<SerialQueue>();
    SerialQueue::submit(queues, queue, Task([] {}));
    ASSERT_EQ(queues.pop(), queue);
    SerialQueue::submit(queues, queue, Task([] {})); // held by "its worker"
    EXPECT_EQ(queue->queuedTasks(), 2u);
    // Stopping first makes the next pop return null on an empty set instead of waiting for a
    // queue.
    queues.stop();
    EXPECT_EQ(queues.pop(), nullptr) << "the queue entered the ready set twice";
    // One call runs both tasks, including the one submitted after the pop, and leaves the queue
    // free to be scheduled again.
    queue->runAll();
    EXPECT_FALSE(queue->isScheduled());
    EXPECT_EQ(queue->queuedTasks(), 0u);
}

TEST(SerialQueue, AThrowingTaskDoesNotStopItsQueue)
{
    Journal journal;
    {
        // With a single worker, the second task can only run if that same thread survives the
        // exception.
        Workers workers(1);
        auto queue = std::make_shared<SerialQueue>();
        SerialQueue::submit(workers.queues, queue, Task([] { throw std::runtime_error("load failed"); }));
        SerialQueue::submit(workers.queues, queue, Task([&] { journal.note(1); }));
    }
    EXPECT_EQ(journal.order, (std::vector<int>{1}));
}

TEST(SerialQueue, StopRunsEveryQueueStillWaiting)
{
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    // Each task holds its counter through a shared_ptr, so moving or copying the task does not
    // count; the destructor runs once, when the last holder goes.
    struct CountsDestruction
    {
        std::atomic<int>* destroyed;
        ~CountsDestruction() { ++*destroyed; }
    };
    Queues queues;
    std::vector<std::shared_ptr<SerialQueue>> waiting;
    for (int q = 0; q < 5; ++q)
    {
        waiting.push_back(std::make_shared<SerialQueue>());
        for (int t = 0; t < 3; ++t)
            SerialQueue::submit(queues, waiting.back(),
                                Task([&ran, guard = std::shared_ptr<CountsDestruction>(new CountsDestruction{&destroyed})] {
                                    ++ran;
                                }));
    }
    // The set is stopped before any worker exists, so the 5 queues of 3 tasks, 15 in all, are run
    // by workers that start late.
    queues.stop();
    {
        BasicWorkerPool pool(2, [&queues] { runWorker(queues); });
    }
    EXPECT_EQ(ran.load(), 15);
    EXPECT_EQ(destroyed.load(), 15);
}

// Counts the runs of a repeated work thread; each run holds until released.
struct JobState
{
    void run()
    {
        std::unique_lock lock(mutex);
        // The run is counted and announced before it blocks, so waitForRuns returns when a run has
        // started, not when it has ended.
        ++runs;
        changed.notify_all();
        changed.wait(lock, [this] { return !holdRuns; });
    }
    void waitForRuns(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return runs >= count; });
    }
    void release()
    {
        {
            const std::lock_guard lock(mutex);
            // The hold is not set again, so later runs pass straight through.
            holdRuns = false;
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    bool holdRuns = true;
};

// The job holds only a pointer, so the copy inside the thread reports to the test's own state.
struct CountingJob
{
    JobState* state = nullptr;
    void operator()() { state->run(); }
};

TEST(RepeatedWorkThread, SignalsCoalesceIntoOneRun)
{
    JobState state;
    auto thread = std::make_unique<RepeatedWorkThread<CountingJob>>(CountingJob{&state});
    thread->signal();
    state.waitForRuns(1);
    // The first run is still held here, so these ten signals all fall within it and must leave a
    // single run pending.
    for (int k = 0; k < 10; ++k)
        thread->signal();
    state.release();
    state.waitForRuns(2);
    thread->signal(); // idle again: one signal, one run
    state.waitForRuns(3);
    // Destroying the thread first means no run can change the count while it is read without the
    // lock.
    thread.reset();
    EXPECT_EQ(state.runs, 3);
}

TEST(RepeatedWorkThread, ASignalPendingAtDestructionRunsNothing)
{
    JobState state;
    auto thread = std::make_unique<RepeatedWorkThread<CountingJob>>(CountingJob{&state});
    // The unique_ptr is being reset on another thread below, so the test reaches the object
    // through this pointer instead.
    RepeatedWorkThread<CountingJob>* raw = thread.get();
    raw->signal();
    state.waitForRuns(1);
    raw->signal(); // pending while the first run holds
    // The destructor waits for the held run, so calling it on the test thread would block before
    // release could be reached.
    std::thread destroyer([&thread] { thread.reset(); });
    // The object lives until the first run ends, which the test controls.
    while (!raw->stopRequested())
        std::this_thread::yield();
    // Releasing only after the stop request is visible keeps the pending signal from starting a
    // second run.
    state.release();
    destroyer.join();
    EXPECT_EQ(state.runs, 1);
}

TEST(ThreadStart, AFailingStartIsReportedAsThreadConstructorFailed)
{
    // The unary plus turns the lambda into a plain function pointer.
    const auto failing = +[](std::function<void()>) -> std::thread {
        // This text lacks the words "thread constructor failed", so finding them below shows that
        // the starting code added them while keeping the error code.
        throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    };
    struct Case
    {
        const char* what;
        std::function<void()> start;
    };
    const std::vector<Case> cases = {
        {"worker pool", [] { BasicWorkerPool pool(2, [] {}); }},
        {"repeated work thread", [] { RepeatedWorkThread<CountingJob> thread(CountingJob{}); }},
    };
    const detail::ThreadStart previous = detail::setThreadStart(failing);
    for (const Case& c : cases)
    {
        try
        {
            c.start();
            ADD_FAILURE() << c.what << " started";
        }
        catch (const std::system_error& error)
        {
            EXPECT_NE(std::string(error.what()).find("thread constructor failed"), std::string::npos) << c.what;
            EXPECT_EQ(error.code().value(), EAGAIN) << c.what;
        }
    }
    // Putting the previous start function back lets later tests start real threads.
    detail::setThreadStart(previous);
}
} // namespace
} // namespace Vesk::concurrency
