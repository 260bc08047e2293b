#include "DSP/SegmentedEnvelope.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace
{
using namespace Vesk::DSP;
using Envelope = SegmentedEnvelope<5>;

// Step k (1-based) of a segment from v to t over n steps with curve c, in
// closed form and double precision: the straight line, the exponential
// approach t - (t - v) e^(-1.5^c ln(1000) k / n) blended by c, or for c < 0
// the power law (k / n)^(1 - 3c); the last step lands on t.
double referenceStep(double v, double t, std::uint64_t frames, double c, std::uint64_t k)
{
    const double n = static_cast<double>(frames == 0 ? 1 : frames);
    if (static_cast<double>(k) >= n)
        return t;
    const double x = static_cast<double>(k) / n;
    if (c < 0.0)
        return v + (t - v) * std::pow(x, 1.0 - 3.0 * c);
    const double exponential = std::abs(t - v) < 1e-9 ? t : t - (t - v) * std::exp(-std::pow(1.5, c) * std::log(1000.0) * x);
    return (v + (t - v) * x) * (1.0 - c) + exponential * c;
}

struct SegmentCase
{
    float from, to;
    std::uint64_t frames;
    float curve;
};

TEST(SingleEnvelopeSegment, EveryStepFollowsTheCurveFormulaAndTheLastLandsExactlyOnTheTarget)
{
    const SegmentCase cases[] = {
        {0.0f, 1.0f, 10, 0.0f},     // straight line: equal steps
        {0.3f, -0.7f, 40, 0.0f},
        {0.0f, 1.0f, 37, 1.0f},     // exponential approach
        {1.0f, 0.25f, 25, 0.5f},    // blend
        {0.0f, 1.0f, 32, -1.0f},    // power law, slow start (a phase step exact in float)
        {0.8f, 0.1f, 20, -0.4f},
        {0.2f, 0.9f, 0, 0.0f},      // 0 frames: one step to the target
        {0.2f, 0.9f, 0, -1.0f},
        {0.2f, 0.9f, 1, 1.0f},
        {0.5f, 0.5f, 12, 0.0f},     // target equals start: holds whatever the curve
        {0.5f, 0.5f, 12, 1.0f},
        {0.5f, 0.5f, 12, -1.0f},
        {0.5f, 0.5f + 5e-10f, 12, 0.7f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " over " << c.frames << " curve " << c.curve);
        SingleEnvelopeSegment segment;
        segment.setUp(c.from, c.to, c.frames, c.curve);
        const std::uint64_t steps = c.frames == 0 ? 1 : c.frames;
        EXPECT_EQ(segment.frames, steps);
        for (std::uint64_t k = 1; k <= steps; ++k)
            ASSERT_NEAR(segment.advance(), referenceStep(c.from, c.to, c.frames, c.curve, k), 1e-6) << "step " << k;
        EXPECT_EQ(segment.value, c.to);
        EXPECT_EQ(segment.count, steps);
    }
}

// Attack 4 steps to 1, hold 3, decay 5 to 0.5 with curve -0.5, sustain
// segment with its own target 0.4 so that the parking step is visible.
Envelope adsr(float rate)
{
    Envelope e;
    e.running.rate = rate;
    e.startLevel = 0.0f;
    e.segments = {{{4, 1.0f, 0.0f}, {3, 1.0f, 0.0f}, {5, 0.5f, -0.5f}, {0, 0.4f, 0.0f}, {0, 0.0f, 0.0f}}};
    e.sustainIndex = 3;
    return e;
}

TEST(SegmentedEnvelope, RunsAttackHoldDecayParksAtTheSustainIndexAndReleasesToItsEndLevel)
{
    Envelope e = adsr(1000.0f);
    EXPECT_TRUE(e.finished);
    EXPECT_EQ(e.step(), 0.0f); // a new envelope is finished at 0

    std::vector<double> expected;
    for (std::uint64_t k = 1; k <= 4; ++k)
        expected.push_back(referenceStep(0.0, 1.0, 4, 0.0, k));
    for (std::uint64_t k = 1; k <= 3; ++k)
        expected.push_back(1.0);
    for (std::uint64_t k = 1; k <= 5; ++k)
        expected.push_back(referenceStep(1.0, 0.5, 5, -0.5, k));

    Morvel::Testing::NoAllocationGuard guard;
    e.trigger();
    EXPECT_FALSE(e.finished);
    for (std::size_t k = 0; k < expected.size(); ++k)
        ASSERT_NEAR(e.step(), expected[k], 1e-6) << "step " << k + 1;
    EXPECT_EQ(e.index, 3u);
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ(e.step(), 0.4f); // parked on segment 3's target
    EXPECT_FALSE(e.finished);

    e.release({0.1f, 2.0f, 0.0f}); // 2 ms at 1000 steps per second: 2 steps
    EXPECT_EQ(e.index, 4u);
    EXPECT_NEAR(e.step(), 0.25f, 1e-7);
    EXPECT_FALSE(e.finished);
    EXPECT_EQ(e.step(), 0.1f);
    EXPECT_TRUE(e.finished);
    for (int k = 0; k < 10; ++k)
        ASSERT_EQ(e.step(), 0.1f); // a finished envelope keeps its last value
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}

TEST(SegmentedEnvelope, MuteFadesLinearlyToZeroInOneMillisecondFromAnySegment)
{
    struct Case
    {
        float rate;
        int stepsBeforeMute;
        std::uint64_t fadeSteps;
    };
    const Case cases[] = {{48000.0f, 2, 48}, {48000.0f, 20, 48}, {3000.0f, 6, 3}, {500.0f, 1, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " after " << c.stepsBeforeMute);
        Envelope e = adsr(c.rate);
        e.trigger();
        float level = 0.0f;
        for (int k = 0; k < c.stepsBeforeMute; ++k)
            level = e.step();
        e.mute();
        for (std::uint64_t k = 1; k <= c.fadeSteps; ++k)
        {
            ASSERT_FALSE(e.finished);
            ASSERT_NEAR(e.step(), referenceStep(level, 0.0, c.fadeSteps, 0.0, k), 1e-6) << k;
        }
        EXPECT_TRUE(e.finished);
        EXPECT_EQ(e.step(), 0.0f);
    }
}

TEST(SegmentedEnvelope, ReleaseIsRefusedWithoutASegmentAfterTheSustainIndexOrWhileLooping)
{
    struct Case
    {
        std::size_t sustain;
        bool loop;
    };
    for (const Case c : {Case{5, false}, Case{4, false}, Case{3, true}})
    {
        Envelope e = adsr(1000.0f);
        e.sustainIndex = c.sustain;
        e.loop = c.loop;
        e.trigger();
        e.step();
        e.release({0.9f, 50.0f, 0.0f});
        e.mute();
        EXPECT_EQ(e.index, 0u) << c.sustain;
        EXPECT_EQ(e.running.to, 1.0f) << c.sustain;
    }
}

TEST(SegmentedEnvelope, SynchronisedModeSplitsOneCycleInProportionToTheSegmentTimes)
{
    Envelope e = adsr(1000.0f);
    e.stepsPerMillisecond = 1.0f;
    e.synchronised = true;
    e.cycleRate = 2.0f; // 500 ms per cycle
    e.segments[0].timeMs = 10.0f;
    e.segments[1].timeMs = 30.0f;
    e.segments[2].timeMs = 10.0f;
    EXPECT_EQ(e.computeFrames(0), 100u);
    EXPECT_EQ(e.computeFrames(1), 300u);
    EXPECT_EQ(e.computeFrames(2), 100u);

    e.trigger();
    for (int k = 1; k <= 499; ++k)
    {
        e.step();
        ASSERT_EQ(e.index, k < 100 ? 0u : k < 400 ? 1u : 2u) << k;
    }
    EXPECT_EQ(e.index, 2u);
    EXPECT_EQ(e.step(), 0.5f); // end of the decay, then back to segment 0
    EXPECT_EQ(e.index, 0u);
    EXPECT_EQ(e.running.frames, 100u);
    EXPECT_FALSE(e.running.holding);
    EXPECT_NEAR(e.step(), 0.5 + 0.5 / 100.0, 1e-6);
}

TEST(SegmentedEnvelope, DegenerateSynchronisedCyclesGiveOneFrameAndCountsRoundHalvesAway)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float cycleRate;
        float time0;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {0.0f, 10.0f, 1}, {2.0f, 0.0f, 1}, {2.0f, inf, 1}, {2.0f, nan, 1}, {nan, 10.0f, 1}, {-2.0f, 10.0f, 1}, {4.0f, 10.0f, 250}, {400.0f, 10.0f, 3}, {800.0f, 10.0f, 1},
    };
    for (const auto& c : cases)
    {
        Envelope e;
        e.stepsPerMillisecond = 1.0f;
        e.sustainIndex = 1;
        e.synchronised = true;
        e.cycleRate = c.cycleRate;
        e.segments[0].timeMs = c.time0;
        EXPECT_EQ(e.computeFrames(0), c.frames) << c.cycleRate << " " << c.time0;
    }
}
} // namespace
