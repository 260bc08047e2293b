#pragma once

#include "Frontend/ViewProcessHost.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace Vesk::Frontend::Testing
{
// The test's own thread stands in for the message thread: hand-overs queue up
// here and run while a test waits.
class MessageThread
{
public:
    PostToOwner poster()
    {
        return [this](std::function<void()> task) {
            {
                const std::lock_guard lock(mutex_);
                tasks_.push_back(std::move(task));
            }
            ready_.notify_one();
        };
    }

    // Runs hand-overs until done() holds; false when the bound passes first.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done())
        {
            std::unique_lock lock(mutex_);
            if (!ready_.wait_until(lock, deadline, [&] { return !tasks_.empty(); }))
                return false;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

} // namespace Vesk::Frontend::Testing
