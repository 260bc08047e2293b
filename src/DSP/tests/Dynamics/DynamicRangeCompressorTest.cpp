/*
 * Tests the compressor from its static gain curve up to the complete stereo block processing. The
 * gain computer is checked alone, in decibels, while the other tests feed signals block by block
 * and look at the output or at the applied gain, make-up and silence count. Threshold and ratio
 * changes glide, and a new compressor starts with its look-ahead still fading out, so tests that
 * need a steady state run enough samples first. The last tests demand identical samples for
 * equivalent settings and for different block sizes.
 */
#include "DSP/DynamicRangeCompressor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace
{
using namespace Vesk::DSP;

constexpr float kFs = 48000.0f;

// The parameters glide with the calls to compute(), so a new threshold or ratio needs many calls
// to arrive. A level of -100 dB lies far below the knee and asks for no gain reduction meanwhile.
void settle(GainComputer& g)
{
    for (int i = 0; i < 10000; ++i)
        g.compute(-100.0f);
}

TEST(GainComputer, StaticCurveWithSoftKnee)
{
    GainComputer g(kFs, 15.95f);
    g.setThreshold(-30.0f);
    g.setRatio(4.0f);
    g.setKnee(6.0f);
    settle(g);
    struct Case
    {
        float level, gain;
    };
    // The slope is 1 - 1/4 = 0.75 and the knee reaches 3 dB to each side of -30. Inside it the
    // gain is -0.75 * (level + 33)^2 / 12: at -30 this gives -0.75 * 9 / 12 = -0.5625, and at -27
    // it gives -2.25, where it meets the straight line. At -20 the line gives -0.75 * 10 = -7.5.
    for (const Case& c : {Case{-30.0f, -0.5625f}, Case{-20.0f, -7.5f}, Case{-34.0f, 0.0f}, Case{-33.0f, 0.0f}, Case{-27.0f, -2.25f}})
        EXPECT_FLOAT_EQ(g.compute(c.level), c.gain) << c.level;

    // Hard knee: a straight line above the threshold.
    g.setKnee(0.0f);
    // A width of 0 is held as 1e-10, while the half knee is exactly 0, so the level at the
    // threshold itself gets no reduction. The knee takes effect at once, without settling.
    EXPECT_EQ(g.kneeWidth(), 1e-10f);
    EXPECT_EQ(g.halfKnee(), 0.0f);
    EXPECT_FLOAT_EQ(g.compute(-29.0f), -0.75f);
    EXPECT_EQ(g.compute(-30.0f), 0.0f);

    // Above the maximum ratio: 200:1. Ratios of 0 or below are ignored.
    g.setRatio(100.0f);
    EXPECT_EQ(g.inverseRatioTarget(), 0.005f);
    g.setRatio(0.0f);
    g.setRatio(-3.0f);
    EXPECT_EQ(g.inverseRatioTarget(), 0.005f);
    // Only the target has changed so far; the curve is right once the glide has reached it. Then
    // 20 dB above the threshold gives -20 * (1 - 0.005) = -19.9.
    settle(g);
    EXPECT_FLOAT_EQ(g.compute(-10.0f), -20.0f * 0.995f);
}

TEST(DynamicRangeCompressor, AutomaticMakeupGlidesToMinusThresholdTimesSlope)
{
    DynamicRangeCompressor c(kFs, 15.95f);
    c.setAutoMakeup(true); // threshold -30, ratio 2: +15 dB
    std::vector<float> l(64, 0.0001f), r(64, 0.0001f), ol(64), orr(64);
    // 300 blocks of 64 are 19200 samples, or 0.4 s, for the glides to end. The input is at -80 dB.
    for (int block = 0; block < 300; ++block)
        c.processStereoBlock(l.data(), r.data(), ol.data(), orr.data(), 64);
    // The make-up aims at the threshold's value when the ratio glide ended,
    // which the float ramp leaves a few 1e-4 dB short of -30.
    EXPECT_NEAR(c.getAutoMakeup(), 15.0f, 1e-3f);
    // Quiet input, below the knee: only the make-up applies.
    EXPECT_NEAR(c.appliedGain(), std::pow(10.0f, c.getAutoMakeup() / 20.0f), 1e-5f);
}

std::vector<float> sine(std::size_t n, float amplitude, float hz)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / kFs);
    return x;
}

// A quiet signal (gain exactly 1) shows the look-ahead lines: 479 samples of
// silence, then an 8192-sample fade from the 479-sample delay to none.
TEST(DynamicRangeCompressor, StartsWithA479SampleDelayAndFadesItOut)
{
    auto c = std::make_unique<DynamicRangeCompressor>(kFs, 15.95f);
    const auto x = sine(12000, 0.001f, 997.0f);
    std::vector<float> yl(x.size()), yr(x.size());
    // 12000 is not a multiple of 64, so the last call gets only 32 samples.
    for (std::size_t n = 0; n < x.size(); n += 64)
        c->processStereoBlock(x.data() + n, x.data() + n, yl.data() + n, yr.data() + n, std::min<std::size_t>(64, x.size() - n));
    for (std::size_t n = 0; n < 479; ++n)
        ASSERT_EQ(yl[n], 0.0f) << n;
    EXPECT_EQ(yl[479], x[0]);
    for (std::size_t n = 480; n < 479 + 8192; ++n)
    {
        // The weight of the undelayed signal grows by 1/8192 per sample: at n = 4575 it is 0.5, an
        // equal mix of x[4096] and x[4575].
        const float g = static_cast<float>(n - 479) / 8192.0f;
        ASSERT_NEAR(yl[n], (1.0f - g) * x[n - 479] + g * x[n], 1e-7f) << n;
    }
    // Once the fade is over the output must be the input bit for bit, so no trace of the delayed
    // line may remain.
    for (std::size_t n = 479 + 8192; n < x.size(); ++n)
        ASSERT_EQ(yl[n], x[n]) << n;
    EXPECT_EQ(yl, yr);
}

TEST(DynamicRangeCompressor, GatePolaritiesOpenAndCloseWithTheLevel)
{
    struct Case
    {
        int knee;
        float loudGain, quietGain;
    };
    // Knee 4 passes loud input and mutes quiet input; knee 5 does the opposite.
    for (const Case& k : {Case{4, 1.0f, 0.0f}, Case{5, 0.0f, 1.0f}})
    {
        SCOPED_TRACE(k.knee);
        auto c = std::make_unique<DynamicRangeCompressor>(kFs, 15.95f);
        c->setKneeBySet(k.knee);
        EXPECT_TRUE(c->gateMode());
        std::vector<float> out(64), out2(64);
        // Only whole blocks are run. Both signals below divide evenly, into 375 and 750 blocks, so
        // nothing is dropped. The state carries over from one call of run to the next, which lets
        // the gate close on the quiet part.
        auto run = [&](const std::vector<float>& x) {
            for (std::size_t n = 0; n + 64 <= x.size(); n += 64)
                c->processStereoBlock(x.data() + n, x.data() + n, out.data(), out2.data(), 64);
        };
        run(sine(24000, 0.5f, 440.0f));
        EXPECT_NEAR(c->appliedGain(), k.loudGain, 1e-4f);
        run(sine(48000, 0.0005f, 440.0f)); // -66 dB, below the -30 dB threshold after the release
        EXPECT_NEAR(c->appliedGain(), k.quietGain, 1e-4f);
    }
    // The gate can also be chosen by type, and going back to Compressor must leave gate mode.
    DynamicRangeCompressor c(kFs, 15.95f);
    c.setType(DynamicRangeCompressor::ReverseGate);
    EXPECT_EQ(c.gatePolarity(), 1u);
    c.setType(DynamicRangeCompressor::Compressor);
    EXPECT_FALSE(c.gateMode());
    // Knee values outside 0..5 are ignored.
    c.setKneeBySet(DynamicRangeCompressor::Knee12dB);
    // -1 and 6 lie just outside the valid range on either side. The 12 dB knee set before must
    // survive all three calls.
    for (int bad : {-1, 6, 1000})
        c.setKneeBySet(bad);
    EXPECT_EQ(c.gainComputer().kneeWidth(), 12.0f);
    EXPECT_FALSE(c.gateMode());
}

TEST(DynamicRangeCompressor, BypassesAfterOneSecondOfSilenceAndResumesOnTheFirstSound)
{
    auto c = std::make_unique<DynamicRangeCompressor>(kFs, 15.95f);
    std::vector<float> zeros(64, 0.0f), ol(64, 1.0f), orr(64, 1.0f);
    // 750 * 64 = 48000, so the count reaches one second with the last sample of the last block.
    for (int block = 0; block < 750; ++block) // exactly 48000 samples
        c->processStereoBlock(zeros.data(), zeros.data(), ol.data(), orr.data(), 64);
    EXPECT_EQ(c->silentInputCount(), 48000u);
    EXPECT_TRUE(c->isOutputSilent());
    const float level = c->sideChainLevel();
    c->processStereoBlock(zeros.data(), zeros.data(), ol.data(), orr.data(), 64);
    EXPECT_EQ(c->sideChainLevel(), level); // skipped: the side chain did not run
    EXPECT_EQ(ol, zeros);

    std::vector<float> click(64, 0.0f);
    click[10] = 0.5f;
    c->processStereoBlock(click.data(), click.data(), ol.data(), orr.data(), 64);
    // The count is back at 0 although 53 zeros follow the click, so one sound in a block resets it
    // for the whole block.
    EXPECT_EQ(c->silentInputCount(), 0u);
    EXPECT_NE(ol[10], 0.0f); // look-ahead faded to 0 long ago
    EXPECT_FALSE(c->isOutputSilent());
}

TEST(DynamicRangeCompressor, ProcessingNeverAllocates)
{
    auto c = std::make_unique<DynamicRangeCompressor>(kFs, 15.95f);
    const auto x = sine(64, 0.8f, 300.0f);
    std::vector<float> ol(64), orr(64);
    Morvel::Testing::NoAllocationGuard guard;
    // The cycle lengths 7, 5, 6, 3, 11 and 2 repeat together only after 2310 blocks, so each of
    // the 400 blocks meets a different mix of settings. All six knees are used, both gates
    // included.
    for (int block = 0; block < 400; ++block)
    {
        c->setThreshold(-20.0f - static_cast<float>(block % 7));
        c->setRatio(1.0f + static_cast<float>(block % 5));
        c->setKneeBySet(block % 6);
        c->setDetection(block % 3);
        c->setAttack(5.0f + static_cast<float>(block % 3));
        c->setRelease(50.0f);
        c->setLookahead(static_cast<float>(block % 11));
        c->setSideChainLowCut(block % 2 == 0);
        c->setSideChainHighBoost(block % 3 == 0);
        c->setMakeupGain(1.5f);
        c->processStereoBlock(x.data(), x.data(), ol.data(), orr.data(), 64);
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_TRUE(std::isfinite(ol[63]));
}
} // namespace

namespace
{
// A NaN or infinite time from a parameter must act like the nearest valid one
// (0 ms, or the longest) and leave the output finite.
TEST(DynamicRangeCompressor, NonFiniteTimesActLikeZeroOrTheLongest)
{
    const auto x = sine(64, 0.8f, 300.0f);
    // Each run starts from a new compressor, so two results can differ only through the time given
    // to attack, release and look-ahead.
    const auto run = [&x](float time) {
        auto c = std::make_unique<DynamicRangeCompressor>(kFs, 15.95f);
        c->setAttack(time);
        c->setRelease(time);
        c->setLookahead(time);
        std::vector<float> ol(64), orr(64), all;
        for (int block = 0; block < 40; ++block)
        {
            c->processStereoBlock(x.data(), x.data(), ol.data(), orr.data(), 64);
            all.insert(all.end(), ol.begin(), ol.end());
        }
        return all;
    };
    const auto zero = run(0.0f);
    const auto nan = run(std::numeric_limits<float>::quiet_NaN());
    // Equality also rules out NaN in the output, because a NaN sample compares unequal even to
    // itself.
    EXPECT_EQ(nan, zero);
    const auto minusInfinity = run(-std::numeric_limits<float>::infinity());
    EXPECT_EQ(minusInfinity, zero);
    for (float v : run(std::numeric_limits<float>::infinity()))
        ASSERT_TRUE(std::isfinite(v));
}
} // namespace

// The engine keeps all its state across calls: the same signal in blocks of
// any size (shorter and longer than its internal stretches) gives the same
// samples, compressing, gating and with look-ahead.
TEST(DynamicRangeCompressor, OutputDoesNotDependOnTheBlockSizes)
{
    std::mt19937 random(9);
    std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
    std::vector<float> left(9000), right(9000);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        // Loud and quiet stretches of 1500 samples alternate. The quiet ones peak at 0.016, about
        // -36 dB, and so lie below the -20 dB threshold, which makes the gain move both ways.
        const float envelope = (i / 1500) % 2 == 0 ? 1.0f : 0.02f;
        left[i] = envelope * noise(random);
        right[i] = envelope * noise(random);
    }
    for (int knee : {DynamicRangeCompressor::Knee6dB, DynamicRangeCompressor::KneeGate})
    {
        auto run = [&](std::vector<std::size_t> const& sizes) {
            auto c = std::make_unique<DynamicRangeCompressor>(kFs, 15.95f);
            c->setKneeBySet(knee);
            c->setRatio(8.0f);
            c->setThreshold(-20.0f);
            c->setLookahead(2.0f);
            c->setAutoMakeup(true);
            c->setDetection(2);
            std::vector<float> ol(left.size()), orr(left.size());
            // The sizes are used in turn until the signal ends, and the last block is cut to what
            // is left. k advances even on a size of 0, so an empty block does not stall the loop,
            // but at least one size must be above 0.
            for (std::size_t n = 0, k = 0; n < left.size(); ++k)
            {
                const std::size_t m = std::min(sizes[k % sizes.size()], left.size() - n);
                c->processStereoBlock(left.data() + n, right.data() + n, ol.data() + n, orr.data() + n, m);
                n += m;
            }
            return std::make_pair(ol, orr);
        };
        // Single samples are the reference: there no block boundary can be in a special place. The
        // comparison is exact.
        const auto reference = run({1});
        EXPECT_EQ(run({64}), reference) << knee;
        // An empty block in the middle must leave the state as it is; the others are odd sizes
        // that shift the boundaries on each round of 369 samples.
        EXPECT_EQ(run({200, 0, 37, 129, 3}), reference) << knee;
    }
}
