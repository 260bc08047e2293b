#include "DSP/Delays/DigitalDelay.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

using Vesk::DSP::DigitalDelay;

namespace
{
// Index of the first sample whose magnitude exceeds half the peak.
std::size_t responseAt(DigitalDelay& line, std::size_t samples)
{
    for (std::size_t n = 0; n < samples; ++n)
        if (std::fabs(line.step(n == 0 ? 1.0f : 0.0f)) > 0.5f)
            return n;
    return samples;
}
} // namespace

TEST(DigitalDelay, LengthsAndNewDelays)
{
    DigitalDelay line(10100, 48000.0f);
    EXPECT_EQ(line.length(), 489600u);
    EXPECT_EQ(line.currentDelay(), 12000.0f);
    EXPECT_EQ(line.modulationDepth(), 0.0f);

    struct Case
    {
        float seconds;
        float delay;
    };
    for (const Case& c : {Case{0.5f, 23985.0f}, Case{0.0f, 4.0f}, Case{-1.0f, 4.0f}, Case{0.0003f, 4.0f}, Case{0.25f, 11985.0f}, Case{20.0f, 488600.0f}})
    {
        DigitalDelay fresh(10100, 48000.0f);
        fresh.setDelayTime(c.seconds);
        EXPECT_EQ(fresh.newDelay(), c.delay) << c.seconds;
        EXPECT_EQ(fresh.fadeRemaining(), 8192u);
    }
    EXPECT_THROW(DigitalDelay(10100, 0.0f), std::invalid_argument);
    EXPECT_THROW(DigitalDelay(0, 1000.0f), std::invalid_argument);
}

TEST(DigitalDelay, AFreshLineDelaysByAQuarterSecond)
{
    DigitalDelay line(1000, 48000.0f);
    EXPECT_EQ(responseAt(line, 20000), 12000u);
}

TEST(DigitalDelay, RequestsDuringAFadeCollapseIntoOneFurtherFade)
{
    DigitalDelay line(2000, 48000.0f);
    for (int n = 0; n < 30000; ++n) // fill with a constant
        line.step(1.0f);
    line.setDelayTime(0.5f);
    for (float seconds : {0.1f, 0.2f, 0.25f})
    {
        for (int n = 0; n < 1000; ++n)
            EXPECT_NEAR(line.step(1.0f), 1.0f, 1e-4f);
        line.setDelayTime(seconds);
    }
    EXPECT_FLOAT_EQ(line.pendingTime(), 0.25f);
    for (std::uint64_t n = line.fadeRemaining(); n > 0; --n) // the gains of the cross-fade sum to 1
        EXPECT_NEAR(line.step(1.0f), 1.0f, 1e-4f);
    // The first fade ended and the pending time started the next one at once.
    EXPECT_EQ(line.currentDelay(), 23985.0f);
    EXPECT_EQ(line.newDelay(), 11985.0f);
    EXPECT_EQ(line.fadeRemaining(), 8192u);
    EXPECT_EQ(line.pendingTime(), 0.0f);
    for (int n = 0; n < 8192; ++n)
        line.step(0.0f);
    EXPECT_EQ(line.fadeRemaining(), 0u);
    EXPECT_EQ(line.currentDelay(), 11985.0f);
    for (int n = 0; n < 12000; ++n)
        line.step(0.0f);
    EXPECT_EQ(responseAt(line, 20000), 11985u);

    // A tiny time requested during a fade is raised to 2 ms.
    line.setDelayTime(1.0f);
    line.setDelayTime(0.0f);
    EXPECT_FLOAT_EQ(line.pendingTime(), 0.002f);
}

TEST(DigitalDelay, ModulationDepthFollowsRateAndAmount)
{
    struct Case
    {
        float rate, amount, depth;
    };
    // depth = min(0.1 * fs, amount / rate * 1000), 0 at rate 0
    for (const Case& c : {Case{0.0f, 1.0f, 0.0f}, Case{2.0f, 1.0f, 500.0f}, Case{0.5f, 0.4f, 800.0f}, Case{0.1f, 10.0f, 4800.0f}})
    {
        DigitalDelay line(1000, 48000.0f);
        line.setModulationAmount(c.amount);
        line.setModulationRate(c.rate);
        EXPECT_FLOAT_EQ(line.modulationDepth(), c.depth);
        DigitalDelay reversed(1000, 48000.0f);
        reversed.setModulationRate(c.rate);
        reversed.setModulationAmount(c.amount);
        EXPECT_FLOAT_EQ(reversed.modulationDepth(), c.depth);
    }
}

TEST(DigitalDelay, OffsetGlidesAfterAnAbruptAmountChange)
{
    DigitalDelay line(1000, 48000.0f);
    line.setModulationRate(1.0f);
    for (int n = 0; n < 1000; ++n)
        line.step(0.0f);
    line.setModulationAmount(1.0f); // depth 1000 samples
    float previous = line.modulationOffset();
    float largestStep = 0.0f;
    for (int n = 0; n < 4000; ++n)
    {
        line.step(0.0f);
        largestStep = std::max(largestStep, std::fabs(line.modulationOffset() - previous));
        previous = line.modulationOffset();
    }
    // A one-pole glide with pole 0.9965: at most 0.35 % of the 1000-sample jump per sample.
    EXPECT_LT(largestStep, 3.6f);
    EXPECT_GT(largestStep, 3.0f);
    // After about 4000 samples (0.08 s), the smoothed offset tracks the 1 Hz sine closely.
    EXPECT_GT(std::fabs(line.modulationOffset()), 700.0f);
}

TEST(DigitalDelay, ModulatedReadsStayInsideTheRing)
{
    // The longest delay leaves 1000 samples of margin, less than the largest
    // swing (0.1 s): the read is held at the oldest sample the ring still has.
    DigitalDelay line(100, 48000.0f);
    line.setModulationRate(2.0f);
    line.setModulationAmount(100.0f);
    line.setDelayTime(10.0f);
    ASSERT_EQ(line.newDelay(), float(line.length() - 1000));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (int n = 0; n < 100000; ++n)
        ASSERT_TRUE(std::isfinite(line.step(sample(random))));
}

TEST(DigitalDelay, ProcessingDoesNotAllocate)
{
    DigitalDelay line(10100, 48000.0f);
    Morvel::Testing::NoAllocationGuard guard;
    for (int n = 0; n < 50000; ++n)
    {
        if (n % 10000 == 0)
        {
            line.setDelayTime(0.1f * float(n / 10000));
            line.setModulationRate(0.5f + float(n / 10000));
            line.setModulationAmount(0.2f);
        }
        line.step(float(n % 100) * 0.01f);
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}
