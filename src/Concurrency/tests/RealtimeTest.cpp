/*
 * Checks the arithmetic of the time-constraint policy, the handling of a refused period or policy,
 * and the tracking of a host thread's scheduling. The setAsRealtime tests swap the process-wide
 * setter for one that records policies in g_Applied and answers with g_Accept, so they change no
 * real scheduling. The tracking test runs two real threads in a fixed order of turns and looks at
 * what HostThreadScheduling reports after each block.
 */
#include "Concurrency/Realtime.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace Vesk::concurrency;
using detail::TimeConstraintPolicy;
using LogCapture = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;
using namespace std::chrono_literals;

namespace {

TEST(RealtimePolicy, ArithmeticInClockUnits) {
    struct Case {
        std::chrono::nanoseconds period;
        detail::Timebase timebase;
        TimeConstraintPolicy expected;
    };
    // The second number comes from the first after rounding: 0.75 * 1'333'333 = 999'999.75 gives
    // 1'000'000. For 10 s the first is capped at 4'294'967'295, and three quarters of that,
    // 3'221'225'471.25, rounds down.
    for (auto const& [period, timebase, expected] : {
             // 64 frames at 48 kHz on a nanosecond clock.
             Case{1'333'333ns, {1, 1}, {1'333'333, 1'000'000, 1'333'333, true}},
             // A 24 MHz clock (125/3 ns per unit): 31999.99 units round to 32000.
             Case{1'333'333ns, {125, 3}, {32'000, 24'000, 32'000, true}},
             Case{2ns, {1, 1}, {2, 2, 2, true}}, // 1.5 rounds away from zero
             Case{1ns, {1, 1}, {1, 1, 1, true}},
             Case{10s, {1, 1}, {4'294'967'295u, 3'221'225'471u, 4'294'967'295u, true}}, // kept within 32 bits
         }) {
        EXPECT_EQ(detail::timeConstraintPolicy(period, timebase), expected) << period.count() << " ns";
    }
}

std::vector<TimeConstraintPolicy> g_Applied;
bool g_Accept = true;
bool recordPolicy(TimeConstraintPolicy const& policy) noexcept {
    g_Applied.push_back(policy);
    return g_Accept;
}

class SetAsRealtime : public ::testing::Test {
protected:
    void SetUp() override {
        g_Applied.clear();
        g_Accept = true;
        m_Previous = detail::exchangeRealtimePolicySetter(&recordPolicy);
    }
    // The setter outlives the test, so the earlier one must go back for whatever runs next.
    void TearDown() override { detail::exchangeRealtimePolicySetter(m_Previous); }

    LogCapture log;

private:
    detail::RealtimePolicySetter m_Previous = nullptr;
};

TEST_F(SetAsRealtime, RefusesNonPositivePeriods) {
    this_thread::setAsRealtime(0ns);
    this_thread::setAsRealtime(-5ms);
    EXPECT_TRUE(g_Applied.empty());
    EXPECT_EQ(log.count("WARN: Refusing to set a non-positive real-time period"), 2u) << log.text();
}

TEST_F(SetAsRealtime, AppliesThePolicyAndWarnsWhenRefused) {
    this_thread::setAsRealtime(1'333'333ns);
    ASSERT_EQ(g_Applied.size(), 1u);
    EXPECT_EQ(g_Applied[0], (TimeConstraintPolicy{1'333'333, 1'000'000, 1'333'333, true}));
    EXPECT_EQ(log.text(), "");

    g_Accept = false;
    this_thread::setAsRealtime(1ms);
    // The refused policy is in the list too, as the recorder stores it before it answers.
    EXPECT_EQ(g_Applied.size(), 2u);
    EXPECT_EQ(log.text(), "WARN: Can't set thread priority\n");
}

// Two host threads of different scheduling (SCHED_BATCH needs no privilege)
// that each run a block when their turn comes, in the order of `turns`.
std::vector<std::optional<ThreadScheduling>> noteInTurns(HostThreadScheduling& noted, std::vector<int> const& turns) {
    std::vector<std::optional<ThreadScheduling>> seen;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    auto host = [&](int self, int policy) {
        sched_param param{};
        // The zeroed param gives priority 0, the only one that SCHED_BATCH and SCHED_OTHER accept.
        EXPECT_EQ(pthread_setschedparam(pthread_self(), policy, &param), 0);
        std::unique_lock lock(mutex);
        for (;;) {
            // The end is tested first, because turns[next] would be out of range once next equals
            // turns.size().
            changed.wait(lock, [&] { return next == turns.size() || turns[next] == self; });
            if (next == turns.size())
                return;
            // The mutex is held here, so the two threads never run noteCallingThread at the same
            // time and seen[k] belongs to turns[k].
            noted.noteCallingThread();
            seen.push_back(noted.current());
            ++next;
            changed.notify_all();
        }
    };
    std::thread batch(host, 0, SCHED_BATCH);
    std::thread other(host, 1, SCHED_OTHER);
    batch.join();
    other.join();
    return seen;
}

// The first block is read at once; a host that hands the instance to another
// thread is followed within the thread-change interval, while a host whose
// threads take turns in every block is not asked at every turn.
TEST(HostThreadScheduling, FollowsTheDrivingThreadWithoutReadingAtEveryChange) {
    ThreadScheduling const batch{SCHED_BATCH, 0};
    ThreadScheduling const other{SCHED_OTHER, 0};
    HostThreadScheduling noted;
    EXPECT_FALSE(noted.current());

    std::vector<int> turns(40, 0);
    turns.insert(turns.end(), 40, 1);
    auto seen = noteInTurns(noted, turns);
    EXPECT_EQ(seen.front(), batch);
    EXPECT_EQ(seen[39], batch);
    // The counter may already stand above zero when the thread changes, so threadChangeInterval
    // blocks of the new thread are the longest wait. Counted from index 40, the last of them has
    // this index.
    EXPECT_EQ(seen[40 + HostThreadScheduling::threadChangeInterval - 1], other);
    EXPECT_EQ(seen.back(), other);

    std::vector<int> alternating;
    for (std::uint32_t block = 0; block < 4 * HostThreadScheduling::rereadInterval; ++block)
        alternating.push_back(static_cast<int>(block % 2));
    // The same instance goes on from the first run, with its counter and last thread kept.
    seen = noteInTurns(noted, alternating);
    std::size_t changes = 0;
    for (std::size_t k = 1; k < seen.size(); ++k)
        changes += seen[k] != seen[k - 1] ? 1 : 0;
    EXPECT_GT(changes, 0u);
    // Only a read by a thread other than the last reader can change the result, and it needs
    // threadChangeInterval blocks since the last read. The extra 1 allows for a first change that
    // comes sooner, because the counter carries over.
    EXPECT_LE(changes, seen.size() / HostThreadScheduling::threadChangeInterval + 1);
    EXPECT_LT(changes, seen.size() / 4) << "read at nearly every change of thread";
}

} // namespace
