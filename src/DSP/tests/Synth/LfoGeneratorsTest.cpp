/*
 * Checks a control-rate modulation generator by stepping it next to independent double-precision
 * models of its waveforms, random draws, brown-noise filter and output smoother. The generator
 * advances its phase first and then evaluates the shape, so the models start at step 1. Random
 * shapes are compared value by value with a twister of the same seed, which means that an extra or
 * missing draw breaks the comparisons after it.
 */
#include "DSP/LfoGenerators.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>

namespace
{
using namespace Vesk::DSP;

constexpr double twoPi = 2.0 * std::numbers::pi;

// Maps one 32-bit engine value to [-1, 1): 0 gives -1 and 2^31 gives 0. Each call consumes exactly
// one value, which keeps a reference engine in step with the generator.
double draw(std::mt19937& engine) { return -1.0 + static_cast<double>(engine()) * 0x1p-32 * 2.0; }

// 64 control steps per second at 1 Hz: the phase moves by an exact 1/64.
LfoGenerators unsmoothed(std::int32_t shape)
{
    // The reference twisters below repeat these seeds: 11 for Noise and the sample-and-hold
    // shapes, 22 for brown noise.
    LfoGenerators lfo(64.0f, 11u, 22u);
    lfo.setShape(shape);
    lfo.setRate(1.0f);
    // A smoothing amount of 0 makes output() equal rawOutput(), so step() can be compared directly
    // with the formulas.
    lfo.setSmoother(64.0f, 0.0f);
    return lfo;
}

TEST(LfoGenerators, PeriodicShapesFollowTheirFormulasOverOneCycle)
{
    struct Case
    {
        std::int32_t shape;
        std::function<double(double)> formula;
    };
    const Case cases[] = {
        {LfoGenerators::Sine, [](double p) { return std::sin(twoPi * p); }},
        {LfoGenerators::Triangle, [](double p) { return p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p; }},
        {LfoGenerators::Saw, [](double p) { return 2.0 * p - 1.0; }},
        {LfoGenerators::Square, [](double p) { return p < 0.5 ? 1.0 : -1.0; }},
    };
    for (const auto& c : cases)
    {
        LfoGenerators lfo = unsmoothed(c.shape);
        for (int k = 1; k <= 64; ++k)
        {
            // Step 64 wraps to phase 0 instead of reaching 1, so the saw is expected at -1 there,
            // not at 1.
            const double phase = static_cast<double>(k % 64) / 64.0;
            ASSERT_NEAR(lfo.step(), c.formula(phase), 2e-6) << "shape " << c.shape << " step " << k;
            ASSERT_EQ(lfo.rawOutput(), lfo.output());
        }
    }
    LfoGenerators square = unsmoothed(LfoGenerators::Square);
    for (int k = 0; k < 32; ++k)
        square.step();
    EXPECT_EQ(square.phase(), 0.5f);
    EXPECT_EQ(square.rawOutput(), -1.0f);
}

TEST(LfoGenerators, RandomShapesDrawFromTheirTwistersAtTheirClocks)
{
    LfoGenerators noise = unsmoothed(LfoGenerators::Noise); // a new value every step, one skipped per 16
    std::mt19937 reference1(11u);
    for (int k = 1; k <= 64; ++k)
    {
        // The skipped value comes before the draw: step 16 discards the 16th value and returns the
        // 17th, and 64 steps consume 68 values.
        if (k % 16 == 0)
            reference1.discard(1);
        ASSERT_NEAR(noise.step(), draw(reference1), 1e-7) << k;
    }

    for (const auto shape : {LfoGenerators::SampleHoldNoise, LfoGenerators::SampleHoldFlipFlop})
    {
        LfoGenerators hold = unsmoothed(shape); // two values per cycle
        std::mt19937 reference(11u);
        double held = 0.0;
        for (int k = 1; k <= 128; ++k)
        {
            // New values arrive at half cycle and at the wrap, steps 32 and 64; until step 32 the
            // output is still the initial 0.
            if (k % 32 == 0)
                held = draw(reference);
            ASSERT_NEAR(hold.step(), held, 1e-7) << k;
            ASSERT_EQ(hold.counter(), (k / 32) % 2) << k;
        }
    }

    LfoGenerators brown = unsmoothed(LfoGenerators::BrownNoise);
    std::mt19937 reference2(22u);
    // Two one-pole low-passes with corners at the rate times and divided by sqrt(200), here 14.14
    // Hz and 0.0707 Hz, giving e1 of about 0.25 and e2 of about 0.993.
    const double e1 = std::exp(-twoPi * std::sqrt(200.0) / 64.0);
    const double e2 = std::exp(-twoPi / (std::sqrt(200.0) * 64.0));
    const double gain = 0.25 * std::sqrt((1.0 + e1) / (1.0 - e1));
    double s1 = 0.0, s2 = 0.0;
    for (int k = 1; k <= 200; ++k)
    {
        const double x = draw(reference2);
        s1 = x + (s1 - x) * e1;
        // The difference takes the new s1 but the s2 of the previous step, so s2 may be updated
        // only afterwards.
        const double expected = (s1 - s2) * gain;
        s2 = s1 + (s2 - s1) * e2;
        ASSERT_NEAR(brown.step(), expected, 1e-5) << k;
    }
}

TEST(LfoGenerators, RateZeroStopsTheGeneratorWhichHoldsItsRawOutputWhileTheSmootherGlides)
{
    LfoGenerators lfo(3000.0f, 1u, 2u);
    lfo.setShape(LfoGenerators::Saw);
    lfo.setRate(50.0f);
    for (int k = 0; k < 20; ++k)
        lfo.step();
    const float raw = lfo.rawOutput();
    const float phase = lfo.phase();
    // Twenty steps of 50 / 3000 bring the saw to phase 1/3 and about -1/3. A raw value of 0 would
    // hide the difference between holding it and resetting it.
    ASSERT_NE(raw, 0.0f);

    lfo.setRate(0.0f);
    EXPECT_FALSE(lfo.running());
    EXPECT_EQ(lfo.rawOutput(), raw);
    double smoothed = lfo.output();
    const double c = lfo.smoothingCoefficient();
    for (int k = 0; k < 50; ++k)
    {
        // With the raw output frozen, each step multiplies the remaining distance to it by c.
        smoothed = raw + (smoothed - raw) * c;
        ASSERT_NEAR(lfo.step(), smoothed, 1e-6) << k;
    }
    EXPECT_EQ(lfo.phase(), phase);
    EXPECT_EQ(lfo.rawOutput(), raw);

    lfo.setRate(2.0f); // a running rate restarts from a raw output of 0
    EXPECT_TRUE(lfo.running());
    EXPECT_EQ(lfo.rawOutput(), 0.0f);
}

TEST(LfoGenerators, SpeedRuleSetsIncrementBrownNoiseAndSmootherCoefficients)
{
    struct Case
    {
        float controlRate, rate;
        double smootherCutoff; // Hz, by the formula on the clamped rate
    };
    // The cutoff is r (10/3 log10(10 r) + 5) with r held between 0.01 and 750 at this control
    // rate: 0.001 and 0 both give 0.01 x 1.667 Hz, and 5000 is read as 750. The increment is not
    // clamped in this way, as 5000 / 3000 is expected below.
    const Case cases[] = {
        {3000.0f, 1.0f, 25.0 / 3.0}, // 8.333 Hz
        {3000.0f, 0.001f, 0.01 * (10.0 / 3.0 * std::log10(0.1) + 5.0)},
        {3000.0f, 0.0f, 0.01 * (10.0 / 3.0 * std::log10(0.1) + 5.0)},
        {3000.0f, 37.5f, 37.5 * (10.0 / 3.0 * std::log10(375.0) + 5.0)},
        {3000.0f, 5000.0f, 750.0 * (10.0 / 3.0 * std::log10(7500.0) + 5.0)},
        {1500.0f, 4.0f, 4.0 * (10.0 / 3.0 * std::log10(40.0) + 5.0)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.controlRate << " " << c.rate);
        LfoGenerators lfo(c.controlRate, 3u, 4u);
        const double rootQ = std::sqrt(200.0);
        EXPECT_NEAR(lfo.brownCoefficient1(), std::exp(-twoPi * rootQ / c.controlRate), 1e-6); // built for speed 1
        lfo.setRate(c.rate);
        EXPECT_NEAR(lfo.increment(), c.rate / c.controlRate, 1e-9);
        EXPECT_EQ(lfo.running(), c.rate > 0.0f);
        EXPECT_NEAR(lfo.smoothingCoefficient(), std::exp(-twoPi * c.smootherCutoff / c.controlRate), 1e-6);
        if (c.rate > 0.0f)
        {
            const double e1 = std::exp(-twoPi * c.rate * rootQ / c.controlRate);
            EXPECT_NEAR(lfo.brownCoefficient1(), e1, 1e-6);
            EXPECT_NEAR(lfo.brownCoefficient2(), std::exp(-twoPi * c.rate / (rootQ * c.controlRate)), 1e-6);
            // Close to 1, the gain divides by a tiny 1 - e1 (about 3e-5 at rate 0.001), where
            // float rounding of the coefficient would swamp the tolerance.
            if (e1 < 0.999)
            {
                EXPECT_NEAR(lfo.brownGain(), 0.25 * std::sqrt((1.0 + e1) / (1.0 - e1)), 1e-4);
            }
        }
    }
    LfoGenerators lfo(3000.0f, 3u, 4u);
    lfo.setRate(1.0f);
    // Inverts c = e^(-2 pi f / 3000) to read the cutoff back in Hz.
    EXPECT_NEAR(-std::log(lfo.smoothingCoefficient()) * 3000.0 / twoPi, 8.333, 1e-3);
}

TEST(LfoGenerators, SteppingEveryShapeAllocatesNothing)
{
    LfoGenerators lfo(3000.0f, 5u, 6u);
    Morvel::Testing::NoAllocationGuard guard;
    for (std::int32_t shape = 0; shape < 8; ++shape)
    {
        lfo.setShape(shape);
        lfo.setRate(0.5f + static_cast<float>(shape) * 100.0f);
        for (int k = 0; k < 100; ++k)
            ASSERT_TRUE(std::isfinite(lfo.step()));
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}
} // namespace
