/*
 * Runs the service with its real worker thread while the test thread plays the owner. Gates hold a
 * factory at a known point, so the order of events does not depend on timing, and pollUntil stands
 * in for the message loop that calls onTimer. State written by factories is atomic or read only
 * after their completions; state written by completions is plain, since they run on the test
 * thread.
 */
#include "Application/AsyncRpcService.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace
{
using Vesk::Application::AsyncRpcService;
using namespace std::chrono_literals;

// A gate a factory waits at until the test opens it.
class Gate
{
public:
    void open()
    {
        std::lock_guard lock(mutex);
        opened = true;
        condition.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        // The predicate covers an open() that came before the wait, as well as spurious wakeups.
        // The gate never closes again, so later waits pass at once.
        condition.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool opened = false;
};

// Polls until the condition holds (the worker is another thread).
template <class Condition>
bool pollUntil(AsyncRpcService& service, Condition condition)
{
    // Gives up after 2000 rounds, at least two seconds of sleeping, so a lost completion fails the
    // test instead of hanging it.
    for (int i = 0; i < 2000; ++i)
    {
        // Polled before the condition is asked, so a step that is already posted counts in the
        // same round.
        service.onTimer();
        if (condition())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(AsyncRpcService, AnIdRunsOnceAtATimeAndIsFreeAfterItsCompletion)
{
    Gate gate; // outlives the service, whose worker waits at it
    AsyncRpcService service;
    std::atomic<int> factories{0};
    int completions = 0;
    auto work = [&](const AsyncRpcService::CancelPredicate&) -> AsyncRpcService::Completion {
        ++factories;
        gate.wait();
        return [&] { ++completions; };
    };
    EXPECT_TRUE(service.launchAsync("a", work));
    // The first job cannot get past the closed gate, so its id is surely still taken here.
    EXPECT_FALSE(service.launchAsync("a", work));
    gate.open();
    ASSERT_TRUE(pollUntil(service, [&] { return completions == 1; }));
    // Still one: the refused launch dropped its factory without calling it.
    EXPECT_EQ(factories.load(), 1);
    // The completion and the release of the id happen in one polled step, so the id is already
    // free when the counter is seen at 1.
    EXPECT_FALSE(service.cancelOperation("a")) << "no longer running";
    EXPECT_TRUE(service.launchAsync("a", work));
    ASSERT_TRUE(pollUntil(service, [&] { return completions == 2; }));
}

TEST(AsyncRpcService, OperationsNeverOverlapAndRunInLaunchOrder)
{
    AsyncRpcService service;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order; // written only on the worker, read after the completions
    int completions = 0;
    for (int i = 0; i < 5; ++i)
        service.launchAsync(std::to_string(i), [&, i](const auto&) -> AsyncRpcService::Completion {
            // fetch_add returns the earlier value, so anything but 0 means another job is between
            // its add and its sub. The sleep widens that window.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            std::this_thread::sleep_for(2ms);
            order.push_back(i);
            running.fetch_sub(1);
            return [&] { ++completions; };
        });
    ASSERT_TRUE(pollUntil(service, [&] { return completions == 5; }));
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncRpcService, CancellingDuringTheWorkDropsItsCompletion)
{
    // The first gate tells the test that the work has begun, the second keeps it from returning
    // before the cancel is set.
    Gate started, gate;
    AsyncRpcService service;
    std::atomic<bool> sawCancel{false};
    bool completed = false;
    service.launchAsync("a", [&](const AsyncRpcService::CancelPredicate& cancelled) -> AsyncRpcService::Completion {
        started.open();
        gate.wait();
        // Asked after the gate opens, hence after both cancels, so the predicate must show the
        // token's new value.
        sawCancel = cancelled();
        return [&] { completed = true; };
    });
    started.wait();
    EXPECT_TRUE(service.cancelOperation("a"));
    EXPECT_TRUE(service.cancelOperation("a")) << "still running: cancelling again changes nothing";
    gate.open();
    // The id is free once the completion step has run, without the completion.
    ASSERT_TRUE(pollUntil(service, [&] { return service.launchAsync("a", [](const auto&) { return AsyncRpcService::Completion{}; }); }));
    EXPECT_TRUE(sawCancel.load());
    EXPECT_FALSE(completed);
    EXPECT_FALSE(service.cancelOperation("never launched"));
}

TEST(AsyncRpcService, CancellingAfterTheWorkReturnedStillCompletes)
{
    // Declared before the service, so they are destroyed after its destructor has joined the
    // worker that uses them.
    Gate next, release;
    AsyncRpcService service;
    bool completed = false;
    service.launchAsync("a", [&](const auto&) -> AsyncRpcService::Completion { return [&] { completed = true; }; });
    // The single worker starts the next job only when the first one has read
    // its token and posted its completion.
    service.launchAsync("b", [&](const auto&) -> AsyncRpcService::Completion {
        next.open();
        release.wait();
        return {};
    });
    next.wait();
    // The id is still known because nothing has polled yet, so this returns true although the
    // outcome of "a" was settled when its work returned.
    EXPECT_TRUE(service.cancelOperation("a"));
    ASSERT_TRUE(pollUntil(service, [&] { return completed; }));
    // Job "b" has to be let go before the service is destroyed, since the destructor waits for it.
    release.open();
}

TEST(AsyncRpcService, FailuresAreLoggedAndFreeTheIdWithoutACompletion)
{
    Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
    AsyncRpcService service;
    service.launchAsync("throws", [](const auto&) -> AsyncRpcService::Completion { throw std::runtime_error("boom"); });
    service.launchAsync("completion throws",
                        [](const auto&) -> AsyncRpcService::Completion { return [] { throw std::runtime_error("late"); }; });
    // A successful relaunch proves that an id was freed. If only the first succeeds, the next
    // round must wait for "throws" to become free again, so both have to be accepted in one round.
    ASSERT_TRUE(pollUntil(service, [&] {
        return service.launchAsync("throws", [](const auto&) { return AsyncRpcService::Completion{}; }) &&
               service.launchAsync("completion throws", [](const auto&) { return AsyncRpcService::Completion{}; });
    }));
    const auto text = log.text();
    // This failure is logged on the worker, the next one on the polling thread.
    EXPECT_NE(text.find("asynchronous operation 'throws' failed: boom"), std::string::npos) << text;
    EXPECT_NE(text.find("completion of asynchronous operation 'completion throws' failed: late"), std::string::npos) << text;
}

TEST(AsyncRpcService, DestructionWaitsForQueuedWorkAndRunsFinishedCompletions)
{
    // All of this lives outside the inner scope because the jobs and completions still use it
    // while the service is being destroyed.
    std::atomic<int> factories{0};
    std::atomic<bool> sawCancel{false};
    int completions = 0;
    Gate running;
    {
        AsyncRpcService service;
        service.launchAsync("done", [&](const auto&) -> AsyncRpcService::Completion {
            ++factories;
            return [&] { ++completions; };
        });
        service.launchAsync("running", [&](const AsyncRpcService::CancelPredicate& cancelled) -> AsyncRpcService::Completion {
            ++factories;
            running.open();
            // Ends only through the token, which nobody but the destructor sets here; a join
            // before the cancel would never return.
            while (!cancelled())
                std::this_thread::sleep_for(1ms);
            return [&] { ++completions; };
        });
        service.launchAsync("queued", [&](const AsyncRpcService::CancelPredicate& cancelled) -> AsyncRpcService::Completion {
            ++factories;
            sawCancel = cancelled();
            return [&] { ++completions; };
        });
        running.wait(); // "done" has finished and posted its completion
    }
    // All three ran, "queued" included: the join drains the pool's queue instead of discarding it.
    EXPECT_EQ(factories.load(), 3);
    EXPECT_TRUE(sawCancel.load()) << "a job queued at destruction still runs, already cancelled";
    EXPECT_EQ(completions, 1) << "only the work that finished before destruction completes";
}
} // namespace
