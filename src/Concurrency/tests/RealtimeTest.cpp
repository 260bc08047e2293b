#include "Concurrency/Realtime.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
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
    EXPECT_EQ(g_Applied.size(), 2u);
    EXPECT_EQ(log.text(), "WARN: Can't set thread priority\n");
}

} // namespace
