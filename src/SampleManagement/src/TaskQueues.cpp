/*
 * Runs a queue's tasks one after another and starts threads through a replaceable function.
 * submit() puts a queue into the ready set when scheduled_ was false; runAll() empties the queue
 * and then clears the flag.
 */
#include "SampleManagement/TaskQueues.h"

namespace Vesk::concurrency
{
namespace detail
{
namespace
{
std::thread defaultThreadStart(std::function<void()> body) { return std::thread(std::move(body)); }
std::atomic<ThreadStart> threadStart{&defaultThreadStart};
} // namespace

ThreadStart setThreadStart(ThreadStart start) noexcept
{
    return threadStart.exchange(start != nullptr ? start : &defaultThreadStart);
}

std::thread startThread(std::function<void()> body)
{
    try
    {
        return threadStart.load()(std::move(body));
    }
    catch (const std::system_error& error)
    {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}
} // namespace detail

void SerialQueue::submit(ReadySet<SerialQueue>& readySet, const std::shared_ptr<SerialQueue>& queue, Task task)
{
    {
        const std::lock_guard lock(queue->mutex_);
        queue->tasks_.push_back(std::move(task));
        // Already in the ready set or being run: a second push could let two threads run one
        // queue.
        if (queue->scheduled_)
            return;
        queue->scheduled_ = true;
    }
    readySet.push(queue);
}

void SerialQueue::runAll() noexcept
{
    std::unique_lock lock(mutex_);
    while (!tasks_.empty())
    {
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try
        {
            task.invoke();
        }
        catch (...)
        {
            // A failing load ends here; its task is still destroyed below.
        }
        // Destroyed without the lock, so the task's destructor may submit to this queue.
        task = Task();
        lock.lock();
    }
    // Cleared under the lock that saw tasks_ empty, so no submitted task is left behind.
    scheduled_ = false;
}
} // namespace Vesk::concurrency
