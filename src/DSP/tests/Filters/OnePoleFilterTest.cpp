/*
 * Tests one-pole low-pass, high-pass and all-pass filters, with and without a clamped state, and
 * variants whose coefficient glides towards a target. Two local helpers give the expected
 * coefficients in double precision. Responses are then measured by stepping sine input through the
 * filters, while the behaviour at half the sample rate, under clamping and after a reset is
 * checked sample by sample. The smoothed filter is judged by its target where the final value
 * matters and by its effective coefficient where the glide does.
 */
#include "DSP/OnePoleFilter.h"

#include "Morvel/Testing/AllocationTrap.h"
#include "DSP/Testing/Reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace
{
using namespace Vesk::DSP;
using Vesk::DSP::TestSupport::measure;
using C = FilterOnePoleCharacteristic;

// Also serves the high-pass tests, as both types use the same law. For 8 kHz at 48 kHz it gives
// exp(-pi / 3), about 0.351.
double lowPassCoefficient(double f, double fs)
{
    return std::exp(-2.0 * std::numbers::pi * f / fs);
}
// For 1 kHz at 48 kHz t is about 0.0655 and the result about -0.877. It crosses zero at a quarter
// of the rate, where t is 1.
double allPassCoefficient(double f, double fs)
{
    const double t = std::tan(std::numbers::pi * f / fs);
    return (t - 1.0) / (t + 1.0);
}

TEST(OnePoleFilter, DefaultCoefficientsFollowTheDefaultCutoffsAndVanishAboveHalfTheRate)
{
    struct Case
    {
        float fs;
        double lp, hp, ap;
    };
    // A zero marks a default cut-off at or above half the rate: 8 kHz for the low-pass at 16 kHz
    // and 2 kHz, and 1 kHz for the all-pass at 2 kHz.
    for (const Case& c : {Case{48000.0f, lowPassCoefficient(8000, 48000), lowPassCoefficient(50, 48000), allPassCoefficient(1000, 48000)},
                          Case{96000.0f, lowPassCoefficient(8000, 96000), lowPassCoefficient(50, 96000), allPassCoefficient(1000, 96000)},
                          Case{16000.0f, 0.0, lowPassCoefficient(50, 16000), allPassCoefficient(1000, 16000)},
                          Case{2000.0f, 0.0, lowPassCoefficient(50, 2000), 0.0}})
    {
        SCOPED_TRACE(c.fs);
        using LowPass = OnePoleFilter<C::LowPass, false>;
        using HighPass = OnePoleFilter<C::HighPass, true>;
        using AllPass = OnePoleFilter<C::AllPass, false>;
        using SmoothLowPass = OnePoleFilterSmoothed<C::LowPass, false>;
        using SmoothHighPass = OnePoleFilterSmoothed<C::HighPass, false>;
        EXPECT_NEAR(LowPass(c.fs).coefficient(), c.lp, 2e-7);
        EXPECT_NEAR(HighPass(c.fs).coefficient(), c.hp, 2e-7);
        EXPECT_NEAR(AllPass(c.fs).coefficient(), c.ap, 2e-7);
        // The smoothed filters are asked for their target, because the coefficient in effect
        // starts at 0 and needs many samples to get there.
        EXPECT_NEAR(SmoothLowPass(c.fs).target(), c.lp, 6e-8);
        EXPECT_NEAR(SmoothHighPass(c.fs).target(), c.hp, 6e-8);
    }
}

// The measured complex gain at the cut-off: -3 dB for low- and high-pass,
// unit magnitude and a quarter-period lag for the all-pass.
TEST(OnePoleFilter, MeasuredResponseAtTheCutoffMatchesTheFirstOrderSections)
{
    constexpr float fs = 48000.0f;
    constexpr float fc = 200.0f;
    OnePoleFilter<C::LowPass, false> lp(fs);
    OnePoleFilter<C::HighPass, false> hp(fs);
    OnePoleFilter<C::AllPass, false> ap(fs);
    lp.setCutoff(fc);
    hp.setCutoff(fc);
    ap.setCutoff(fc);
    const auto hl = measure([&](float x) { return lp.step(x); }, fs, fc);
    const auto hh = measure([&](float x) { return hp.step(x); }, fs, fc);
    const auto ha = measure([&](float x) { return ap.step(x); }, fs, fc);
    // The exponential coefficient approximates the analog section, the better the lower the
    // cut-off lies against the rate, so 0.01 is allowed. The all-pass coefficient comes from the
    // tangent, which is exact at the cut-off, and gets a tighter bound.
    EXPECT_NEAR(std::abs(hl), std::sqrt(0.5), 0.01);
    EXPECT_NEAR(std::abs(hh), std::sqrt(0.5), 0.01);
    EXPECT_NEAR(std::abs(ha), 1.0, 1e-4);
    EXPECT_NEAR(std::arg(ha), -std::numbers::pi / 2, 1e-3);
    // At 3 kHz the all-pass is still flat.
    ap.reset();
    EXPECT_NEAR(std::abs(measure([&](float x) { return ap.step(x); }, fs, 3000.0)), 1.0, 1e-4);
}

TEST(OnePoleFilter, CutoffAtHalfTheRatePassesBlocksOrDelays)
{
    OnePoleFilter<C::LowPass, false> lp(48000.0f);
    OnePoleFilter<C::HighPass, false> hp(48000.0f);
    OnePoleFilter<C::AllPass, false> ap(48000.0f);
    lp.setCutoff(24000.0f);
    hp.setCutoff(30000.0f);
    ap.setCutoff(24000.0f);
    const float x[] = {0.3f, -0.7f, 0.1f};
    float previous = 0.0f;
    for (float v : x)
    {
        EXPECT_EQ(lp.step(v), v);
        EXPECT_EQ(hp.step(v), 0.0f);
        // With coefficient 0 the all-pass is a delay of one sample: 0.3, -0.7, 0.1 comes out as 0,
        // 0.3, -0.7.
        EXPECT_EQ(ap.step(v), previous);
        previous = v;
    }
}

TEST(OnePoleFilter, ClampedStateSettlesAtOneForAConstantTwo)
{
    OnePoleFilter<C::LowPass, true> lp(48000.0f);
    OnePoleFilter<C::HighPass, true> hp(48000.0f);
    OnePoleFilterSmoothed<C::LowPass, true> smoothed(48000.0f);
    float l = 0, h = 0, s = 0;
    for (int i = 0; i < 48000; ++i)
    {
        l = lp.step(2.0f);
        h = hp.step(2.0f);
        s = smoothed.step(2.0f);
    }
    EXPECT_EQ(l, 1.0f);
    // The high-pass also ends at 1, for another reason: its output is the input less the clamped
    // state, 2 - 1. Without the clamp it would fall towards 0.
    EXPECT_EQ(h, 1.0f);
    EXPECT_EQ(s, 1.0f);
    OnePoleFilter<C::LowPass, false> unclamped(48000.0f);
    for (int i = 0; i < 48000; ++i)
        l = unclamped.step(2.0f);
    EXPECT_NEAR(l, 2.0f, 1e-5f);
}

TEST(OnePoleFilter, ResetClearsOnlyTheState)
{
    OnePoleFilter<C::LowPass, false> lp(48000.0f);
    lp.setCutoff(1000.0f);
    for (int i = 0; i < 100; ++i)
        lp.step(1.0f);
    const float c = lp.coefficient();
    lp.reset();
    EXPECT_EQ(lp.coefficient(), c);
    // From a cleared state the first output is the new input's share alone. With c about 0.877
    // that is about 0.061; a state left from the hundred ones would add to it.
    EXPECT_EQ(lp.step(0.5f), (1.0f - c) * 0.5f);
}

TEST(OnePoleFilterSmoothed, StartsUnfilteredAndGlidesWithTimeConstantTenThousandSamples)
{
    OnePoleFilterSmoothed<C::LowPass, false> lp(48000.0f);
    const float c = lp.target();
    EXPECT_EQ(lp.step(0.25f), 0.25f); // effective coefficient 0 on the first sample
    // Together with the first step this makes 10001 samples, so the exponent in the formula below
    // is 10000.
    for (int i = 1; i < 10001; ++i)
        lp.step(0.0f);
    // After n samples the effective coefficient is c (1 - 0.9999^(n - 1)).
    EXPECT_NEAR(lp.effectiveCoefficient(), c * (1.0 - std::pow(0.9999, 10000)), 1e-4);

    // Below 0.5 Hz the cut-off is raised to 0.5 Hz.
    OnePoleFilterSmoothed<C::HighPass, false> hp(48000.0f);
    hp.setCutoff(0.1f);
    EXPECT_FLOAT_EQ(hp.target(), static_cast<float>(lowPassCoefficient(0.5, 48000)));
    hp.setCutoff(24000.0f);
    EXPECT_EQ(hp.target(), 0.0f);
}
TEST(OnePoleFilter, ProcessingNeverAllocates)
{
    OnePoleFilter<C::LowPass, true> lp(48000.0f);
    OnePoleFilter<C::HighPass, false> hp(48000.0f);
    OnePoleFilter<C::AllPass, false> ap(48000.0f);
    OnePoleFilterSmoothed<C::LowPass, false> smoothed(48000.0f);
    std::vector<float> block(64, 0.25f);
    Morvel::Testing::NoAllocationGuard guard;
    for (int b = 0; b < 100; ++b)
    {
        // A new cut-off on each pass, from 100 to 5050 Hz, puts the coefficient updates under the
        // guard along with the processing.
        const float hz = 100.0f + 50.0f * static_cast<float>(b);
        lp.setCutoff(hz);
        hp.setCutoff(hz);
        ap.setCutoff(hz);
        smoothed.setCutoff(hz);
        // The filters work in place on one shared block, so each takes the output of the one
        // before, and the next pass goes on from there.
        lp.processBlock(block.data(), block.size());
        hp.processBlock(block.data(), block.size());
        ap.processBlock(block.data(), block.size());
        smoothed.processBlock(block.data(), block.size());
    }
    EXPECT_EQ(guard.allocations(), 0u);
}
} // namespace
