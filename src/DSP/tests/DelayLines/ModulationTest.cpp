#include "DSP/Modulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{
using Vesk::DSP::Modulation;

double offsetOf(const Modulation& m)
{
    return m.integerOffset() + static_cast<double>(m.fractionalOffset());
}

std::vector<double> run(Modulation& m, int ticks)
{
    std::vector<double> offsets;
    for (int i = 0; i < ticks; ++i)
    {
        m.tick();
        offsets.push_back(offsetOf(m));
    }
    return offsets;
}

// Control rate 1000 Hz, rate 10 Hz: 50 ticks per half period; depth 5.
TEST(Modulation, SweepsATriangleFromItsStartOffsetUpByTheDepthAndBack)
{
    Modulation m(1000.0f, 0.0f, 0.0f);
    m.setRate(10.0f);
    m.setDepth(5.0f);
    EXPECT_FALSE(m.isActive());

    const auto offsets = run(m, 2 + 400);
    // Taken over at the first bottom: the second tick (the first is a top).
    EXPECT_TRUE(m.isActive());
    EXPECT_EQ(m.halfPeriod(), 50);

    // Tick 2 + k (k = 0..) has the offset 1 + depth * tri(k / 50) of an ideal triangle.
    for (int k = 0; k < 400; ++k)
    {
        const int phase = k % 100;
        const double ideal = 1.0 + 0.1 * (phase <= 49 ? phase + 1 : 99 - phase);
        EXPECT_NEAR(offsets[1 + k], ideal, 1e-4) << "tick " << 2 + k;
    }
    EXPECT_NEAR(*std::max_element(offsets.begin(), offsets.end()), 6.0, 1e-4);
}

TEST(Modulation, ARateChangeMidSweepWaitsForTheBottom)
{
    Modulation m(1000.0f, 0.0f, 0.0f);
    m.setRate(10.0f);
    m.setDepth(5.0f);
    run(m, 2 + 20); // well inside the first rising half

    m.setRate(5.0f); // 100 ticks per half period
    const auto offsets = run(m, 300);
    // The old sweep finishes: up to 6 at 50 ticks, back to 1 at 100.
    EXPECT_NEAR(offsets[28], 6.0, 1e-4);
    EXPECT_NEAR(offsets[78], 1.0, 1e-4);
    EXPECT_EQ(m.halfPeriod(), 100);
    // The new rate starts at the bottom: rising by 0.05 per tick from 1.
    EXPECT_NEAR(offsets[79], 1.05, 1e-4);
    EXPECT_NEAR(offsets[79 + 99], 6.0, 1e-4);
}

TEST(Modulation, AnUnchangedDepthRequestsNothingAndRateZeroFreezesTheOffset)
{
    Modulation m(48000.0f, 0.0f, 7.0f);
    m.setDepth(7.0f);
    EXPECT_FALSE(m.isUpdatePending());

    m.setRate(0.3f);
    run(m, 5000);
    const double before = offsetOf(m);
    EXPECT_GT(before, 1.0);

    m.setRate(0.0f);
    const auto offsets = run(m, 200000);
    EXPECT_FALSE(m.isUpdatePending());
    // Frozen at the bottom the change was taken over at.
    for (double o : std::vector<double>(offsets.end() - 1000, offsets.end()))
        EXPECT_EQ(o, offsets.back());
    EXPECT_NEAR(offsets.back(), 1.0, 1e-2);
}
} // namespace
