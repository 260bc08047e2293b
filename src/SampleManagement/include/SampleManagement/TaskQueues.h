#pragma once

// The registry's background work: serial queues of tasks that run one at a
// time and in order, the ready set from which worker threads take the queues
// that have work, a fixed pool of workers, and the repeated work thread that
// runs one job again each time it is signalled. Threads run with the
// platform's default attributes.

#include "Concurrency/Semaphore.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vesk::concurrency
{
namespace detail
{
// How threads are started; tests replace it to make starting fail.
using ThreadStart = std::thread (*)(std::function<void()> body);
ThreadStart setThreadStart(ThreadStart start) noexcept;
// Starts a thread through the installed start; a failure is a system error
// "thread constructor failed" with the original code.
std::thread startThread(std::function<void()> body);
} // namespace detail

// A move-only unit of work. Destroying a task destroys its callable, whether
// it ran or not.
class Task
{
public:
    Task() noexcept = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    explicit Task(F&& callable) : concept_(std::make_unique<Model_<std::decay_t<F>>>(std::forward<F>(callable)))
    {
    }
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;

    explicit operator bool() const noexcept { return concept_ != nullptr; }
    void invoke() { concept_->invoke(); }

private:
    struct Concept_
    {
        virtual ~Concept_() = default;
        virtual void invoke() = 0;
    };
    template <class F>
    struct Model_ final : Concept_
    {
        explicit Model_(F f) : callable(std::move(f)) {}
        void invoke() override { callable(); }
        F callable;
    };
    std::unique_ptr<Concept_> concept_;
};

template <class Queue>
class ReadySet;

// Tasks that run in submission order, never two at once. Scheduled from the
// moment it is handed to the ready set until a worker finds it empty.
class SerialQueue
{
public:
    // Appends the task; an idle queue is handed to the ready set (after its
    // own mutex is released).
    static void submit(ReadySet<SerialQueue>& readySet, const std::shared_ptr<SerialQueue>& queue, Task task);

    // The worker's part: runs every task, including those submitted while it
    // runs; an exception of a task is swallowed.
    void runAll() noexcept;

    std::size_t queuedTasks() const
    {
        const std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    bool isScheduled() const
    {
        const std::lock_guard lock(mutex_);
        return scheduled_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
    bool scheduled_ = false;
};

// The queues that wait for a worker, oldest first.
template <class Queue>
class ReadySet
{
public:
    void push(std::shared_ptr<Queue> queue)
    {
        {
            const std::lock_guard lock(mutex_);
            queues_.push_back(std::move(queue));
        }
        wake_.notify_one();
    }

    // Blocks while the set is empty and running; empty once stopped and empty.
    std::shared_ptr<Queue> pop()
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queues_.empty() || stopped_; });
        if (queues_.empty())
            return {};
        std::shared_ptr<Queue> queue = std::move(queues_.front());
        queues_.pop_front();
        return queue;
    }

    void stop()
    {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Queue>> queues_;
    bool stopped_ = false;
};

// A worker's whole life: takes queues until the set is stopped and empty.
inline void runWorker(ReadySet<SerialQueue>& readySet)
{
    while (std::shared_ptr<SerialQueue> queue = readySet.pop())
        queue->runAll();
}

// One thread that runs `job()` once per signal; signals that arrive before
// the thread next looks coalesce into one run, and a signal still pending at
// destruction runs nothing. Signalling takes no lock: an atomic flag and, only
// when the flag was clear, one semaphore post.
template <class Job>
class RepeatedWorkThread
{
public:
    template <class... Args>
    explicit RepeatedWorkThread(Args&&... args)
        : job_(std::forward<Args>(args)...), thread_(detail::startThread([this] { run(); }))
    {
    }
    RepeatedWorkThread(const RepeatedWorkThread&) = delete;
    RepeatedWorkThread& operator=(const RepeatedWorkThread&) = delete;
    ~RepeatedWorkThread()
    {
        stopRequested_.store(true, std::memory_order_release);
        wake_.release();
        thread_.join();
    }

    void signal() noexcept
    {
        if (!workPending_.exchange(true, std::memory_order_acq_rel))
            wake_.release();
    }

    Job& job() noexcept { return job_; }
    bool stopRequested() const noexcept { return stopRequested_.load(std::memory_order_acquire); }

private:
    void run()
    {
        for (;;)
        {
            wake_.acquire();
            if (stopRequested_.load(std::memory_order_acquire))
                return;
            workPending_.store(false, std::memory_order_release);
            job_();
        }
    }

    Job job_;
    std::atomic<bool> workPending_{false};
    std::atomic<bool> stopRequested_{false};
    detail::Semaphore wake_;
    std::thread thread_;
};
} // namespace Vesk::concurrency

namespace Vesk::SampleManagement
{
// A fixed set of threads, each running its own copy of one callable. The
// destructor joins them in order.
class BasicWorkerPool
{
public:
    template <class F>
    BasicWorkerPool(std::size_t count, const F& callable)
    {
        threads_.reserve(count);
        try
        {
            for (std::size_t k = 0; k < count; ++k)
                threads_.push_back(concurrency::detail::startThread(std::function<void()>(callable)));
        }
        catch (...)
        {
            joinAll();
            throw;
        }
    }
    BasicWorkerPool(const BasicWorkerPool&) = delete;
    BasicWorkerPool& operator=(const BasicWorkerPool&) = delete;
    ~BasicWorkerPool() { joinAll(); }

    std::size_t size() const noexcept { return threads_.size(); }

private:
    void joinAll() noexcept
    {
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
    }
    std::vector<std::thread> threads_;
};
} // namespace Vesk::SampleManagement
