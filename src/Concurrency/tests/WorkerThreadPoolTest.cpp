/*
 * Checks the pool against counts that the work functions keep: calls must match the wake-ups that
 * wake() reports, pending ones stay within the thread count, and shutdown waits for running work.
 * The work runs on the pool's threads while the test watches through atomics or a mutex, so
 * results are awaited with eventually() and not expected at once. Two pretend workgroups, one that
 * admits threads and one that refuses them, show what membership the work sees.
 */
#include "Concurrency/WorkerThreadPool.h"

#include "FakeWorkgroup.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Vesk::concurrency::Workgroup;
using Vesk::concurrency::WorkerThreadPool;
using Vesk::Engine::detail::RealtimeThreadInitialiserFactory;
using Vesk::Engine::detail::ThreadToken;
using namespace Vesk::concurrency::testing;
using LogCapture = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;

namespace {

// Waits (yielding) until `done` holds; gives up after a minute so that a
// broken pool fails instead of hanging.
template <typename Predicate>
bool eventually(Predicate done) {
    // The steady clock keeps the limit right even if the system time is set during the wait.
    auto const giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// No workgroup and an empty Workgroup{} are different inputs: the first leaves the token without a
// membership object, the second gives it one that is false.
RealtimeThreadInitialiserFactory factory(std::optional<Workgroup> workgroup = {}) {
    return {1'333'333, std::move(workgroup)};
}

TEST(WorkerThreadPool, EachWakeUpGivesExactlyOneWorkCall) {
    std::atomic<std::size_t> calls{0};
    std::atomic<bool> badIndex{false};
    WorkerThreadPool pool(3, [&](std::size_t index, ThreadToken&) {
        badIndex = badIndex || index >= 3;
        ++calls;
    }, factory());
    ASSERT_EQ(pool.threadCount(), 3u);

    std::size_t raised = 0;
    for (std::size_t round = 0; round < 300; ++round) {
        // Fewer may be raised than asked while signals are still pending, so the calls are
        // compared with the sum of the results and not of the requests. A request for 4 is also
        // more than the 3 threads allow at one time.
        raised += pool.wake(1 + round % 4);
        // Catching up only every tenth round lets new wake-ups overlap with work that still runs.
        if (round % 10 == 9) {
            ASSERT_TRUE(eventually([&] { return calls == raised; })) << calls << " of " << raised;
        }
    }
    ASSERT_TRUE(eventually([&] { return calls == raised; }));
    EXPECT_GE(raised, 30u); // at least one per group of ten: each group starts with nothing pending
    EXPECT_EQ(pool.pendingWakeUps(), 0);
    pool.shutdown();
    // Shutting down releases one permit per thread, so up to three extra calls would show here if
    // the workers took those for work.
    EXPECT_EQ(calls, raised) << "shutting down runs no extra work";
    EXPECT_FALSE(badIndex);
}

TEST(WorkerThreadPool, WakeUpsNeverExceedTheThreadCount) {
    // Declared before the pool, as is the counter, because the workers use both until the pool's
    // destructor has joined them.
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    WorkerThreadPool pool(2, [&](std::size_t, ThreadToken&) {
        ++inside;
        while (!release)
            std::this_thread::yield();
    }, factory());
    // Workers may take signals while the raises go on, so more than two can
    // be raised, but never more than asked.
    std::size_t raised = pool.wake(5);
    // Nothing is pending at the start and the limit is 2, so two are raised even if no worker has
    // taken a signal yet.
    EXPECT_GE(raised, 2u);
    EXPECT_LE(raised, 5u);
    ASSERT_TRUE(eventually([&] { return inside == 2; }));
    // Both are busy now: signals pile up to the thread count and no further.
    raised += pool.wake(3);
    EXPECT_EQ(pool.pendingWakeUps(), 2);
    EXPECT_EQ(pool.wake(1), 0u);
    release = true;
    ASSERT_TRUE(eventually([&] { return inside == static_cast<int>(raised); }));
    // The split between the two raises varies, but the sum doesn't: if wake(5) raised 2, wake(3)
    // adds 2, and if it raised 4, wake(3) adds none.
    EXPECT_EQ(raised, 4u) << "two taken, two pending";
}

TEST(WorkerThreadPool, ShutdownWaitsForWorkInFlightAndWakesSleepersOnce) {
    std::atomic<bool> entered{false}, finished{false}, release{false};
    std::atomic<int> calls{0};
    WorkerThreadPool pool(4, [&](std::size_t, ThreadToken&) {
        ++calls;
        entered = true;
        while (!release)
            std::this_thread::yield();
        finished = true;
    }, factory());
    ASSERT_EQ(pool.wake(1), 1u);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));

    // The work must be let go from another thread, since this one is blocked in shutdown() until
    // the busy worker ends.
    std::thread releaser([&] {
        // The pause makes it likely that shutdown() is already waiting by then; the checks below
        // hold in either order.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    pool.shutdown(); // three sleepers and one busy worker
    EXPECT_TRUE(finished) << "shutdown returned before the work call ended";
    EXPECT_EQ(calls, 1) << "the sleepers were woken to stop, not to work";
    EXPECT_EQ(pool.threadCount(), 0u);
    releaser.join();

    pool.shutdown(); // again: nothing left
    // After a shutdown the thread count is 0, and that is the limit in wake().
    EXPECT_EQ(pool.wake(1), 0u);
}

TEST(WorkerThreadPool, ZeroThreadsShutDownAtOnce) {
    WorkerThreadPool pool(0, [](std::size_t, ThreadToken&) { FAIL() << "no thread to call me"; }, factory());
    EXPECT_EQ(pool.wake(3), 0u);
    pool.shutdown();
    EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(WorkerThreadPool, WorkersJoinTheWorkgroupAndFlushDenormals) {
    FakeWorkgroup os;
    Workgroup const group = Workgroup::wrap<FakeWorkgroup, FakeToken>(os);
    std::mutex mutex;
    std::vector<bool> joined, sameGroup;
    std::vector<float> denormalResults;
    {
        WorkerThreadPool pool(3, [&](std::size_t, ThreadToken& token) {
            // The volatile operands keep the multiplication at run time, on the worker, where the
            // thread's own floating-point mode applies to it.
            volatile float tiny = 1e-39f, two = 2.0f; // a denormal, read as zero with DAZ
            float const product = tiny * two;
            std::lock_guard lock(mutex);
            // One worker may take more than one signal, so the three entries stand for three calls
            // and not surely for three workers.
            joined.push_back(token.token.has_value() && static_cast<bool>(*token.token));
            sameGroup.push_back(token.workgroup.has_value() && *token.workgroup == group);
            denormalResults.push_back(product);
        }, factory(group));
        // Workers join as they start, without a wake-up, so all three can be awaited before any
        // work is asked for.
        ASSERT_TRUE(eventually([&] { return os.state->members == 3; }));
        EXPECT_EQ(pool.wake(3), 3u);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return joined.size() == 3;
        }));
    }
    // The pool's destructor has joined its threads by now, which is why the vectors can be read
    // below without the mutex.
    EXPECT_EQ(os.state->members, 0) << "every worker left on exit";
    EXPECT_EQ(os.state->joins, 3);
    EXPECT_EQ(joined, std::vector<bool>(3, true));
    EXPECT_EQ(sameGroup, std::vector<bool>(3, true));
    EXPECT_EQ(denormalResults, std::vector<float>(3, 0.0f));
    // The product, about 2e-39, is still below the smallest normal float (about 1.2e-38), so only
    // a thread that flushes denormals would get zero.
    volatile float tiny = 1e-39f, two = 2.0f;
    EXPECT_NE(tiny * two, 0.0f) << "the test thread keeps gradual underflow";
}

TEST(WorkerThreadPool, WithoutAWorkgroupTheTokenStaysUnjoined) {
    std::atomic<int> unjoined{0};
    WorkerThreadPool pool(1, [&](std::size_t, ThreadToken& token) {
        if (!token.token && !token.workgroup)
            ++unjoined;
    }, factory());
    pool.wake(1);
    ASSERT_TRUE(eventually([&] { return unjoined == 1; }));

    // The platform's never-valid workgroup: joined in name only.
    std::atomic<int> emptyMembership{0};
    // Here the factory is given a workgroup, though an empty one, so the work finds a membership
    // object that converts to false.
    WorkerThreadPool platformPool(1, [&](std::size_t, ThreadToken& token) {
        if (token.token && !*token.token)
            ++emptyMembership;
    }, factory(Workgroup{}));
    platformPool.wake(1);
    ASSERT_TRUE(eventually([&] { return emptyMembership == 1; }));
}

// A valid workgroup whose operating system refuses every thread.
struct RefusingWorkgroup {
    // Held by pointer, so that copies of the workgroup add to one count and the const join() can
    // still change it.
    std::shared_ptr<std::atomic<int>> attempts = std::make_shared<std::atomic<int>>(0);

    void join(FakeToken&) const {
        // Counted before the throw, so that a refused try shows up as well.
        ++*attempts;
        throw std::runtime_error("the host refused the thread");
    }
    void reset() { attempts.reset(); }
    int getMaxParallelThreadCount() const { return 4; }
    explicit operator bool() const { return attempts != nullptr; }
    bool operator==(RefusingWorkgroup const& other) const { return attempts == other.attempts; }
};

TEST(WorkerThreadPool, AWorkerRefusedByTheWorkgroupWarnsAndKeepsWorking) {
    // Real-time scheduling is granted, so the refusals are the only records.
    struct GrantRealtime {
        Vesk::concurrency::detail::RealtimePolicySetter previous = Vesk::concurrency::detail::exchangeRealtimePolicySetter(
            [](Vesk::concurrency::detail::TimeConstraintPolicy const&) noexcept { return true; });
        // Runs after the pool in the inner block is gone, and also when a failed ASSERT leaves the
        // test early.
        ~GrantRealtime() { Vesk::concurrency::detail::exchangeRealtimePolicySetter(previous); }
    } const grant;
    // Made before the pool, so that warnings from threads that are just starting are caught.
    LogCapture log;

    RefusingWorkgroup os;
    Workgroup const group = Workgroup::wrap<RefusingWorkgroup, FakeToken>(os);
    std::atomic<std::size_t> calls{0};
    std::atomic<int> outsideTheGroup{0};
    std::size_t raised = 0;
    {
        WorkerThreadPool pool(2, [&](std::size_t, ThreadToken& token) {
            // A refused worker still gets the workgroup itself in its token; only the membership
            // is absent.
            if (!token.token && token.workgroup && *token.workgroup == group)
                ++outsideTheGroup;
            ++calls;
        }, factory(group));
        // Both tries are awaited before any work, so a later count above 2 would mean that a
        // worker tried again.
        ASSERT_TRUE(eventually([&] { return *os.attempts == 2; }));
        for (std::size_t round = 0; round < 50; ++round) {
            // The wait in each round leaves nothing pending for the next, so every round raises at
            // least one and 50 rounds give at least 50.
            raised += pool.wake(1 + round % 2);
            ASSERT_TRUE(eventually([&] { return calls == raised; })) << calls << " of " << raised;
        }
        EXPECT_GE(raised, 50u);
        pool.shutdown();
        EXPECT_EQ(pool.threadCount(), 0u);
        EXPECT_EQ(calls, raised) << "shutting down runs no extra work";
    }

    EXPECT_EQ(*os.attempts, 2) << "each worker tries once";
    EXPECT_EQ(outsideTheGroup, static_cast<int>(raised)) << "every call ran with an empty membership";
    // Both workers write the same line, so the text doesn't depend on which of them was refused
    // first.
    EXPECT_EQ(log.text(), "WARN: Can't join the audio workgroup: the host refused the thread\n"
                          "WARN: Can't join the audio workgroup: the host refused the thread\n");
}

} // namespace
