#include "DSP/DelayLines.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
using namespace Vesk::DSP;

std::vector<float> noise(std::size_t n, unsigned seed = 1)
{
    std::minstd_rand gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x)
        v = dist(gen);
    return x;
}

float delayed(const std::vector<float>& x, std::size_t n, std::size_t d)
{
    return n >= d ? x[n - d] : 0.0f;
}

template <class Line>
std::vector<float> stepAll(Line& line, const std::vector<float>& x, std::size_t from, std::size_t to)
{
    std::vector<float> y(to - from);
    for (std::size_t n = from; n < to; ++n)
        y[n - from] = line.step(x[n]);
    return y;
}

// Checks y[n] (absolute sample numbers from `from`) against a linear fade from
// delay `oldDelay` to `newDelay` that starts at sample `start` and lasts `length`
// samples, with the line settled at the new delay afterwards.
void expectFade(const std::vector<float>& x, const std::vector<float>& y, std::size_t from, std::size_t start,
                std::size_t length, std::size_t oldDelay, std::size_t newDelay)
{
    for (std::size_t n = start; n < from + y.size(); ++n)
    {
        const float out = y[n - from];
        if (n < start + length)
        {
            const float g = static_cast<float>(n - start) / static_cast<float>(length);
            ASSERT_NEAR(out, (1.0f - g) * delayed(x, n, oldDelay) + g * delayed(x, n, newDelay), 1e-3f) << n;
        }
        else
        {
            ASSERT_EQ(out, delayed(x, n, newDelay)) << n;
        }
    }
}

TEST(PlainDelay, StartsAt12000SamplesAndFadesToANewDelayOverHalfTheOldOneAtMost8192)
{
    const auto x = noise(80000);
    {
        auto line = std::make_unique<PlainDelay<96000>>();
        const auto y = stepAll(*line, x, 0, 20000);
        for (std::size_t n = 0; n < y.size(); ++n)
            ASSERT_EQ(y[n], delayed(x, n, 12000)) << n;

        line->setDelay(6000, false);
        const auto faded = stepAll(*line, x, 20000, 40000);
        expectFade(x, faded, 20000, 20000, 6000, 12000, 6000);
    }
    {
        auto line = std::make_unique<PlainDelay<96000>>();
        line->setDelay(20000, true); // read at the stagger offset 0, write at 20000
        stepAll(*line, x, 0, 30000);
        line->setDelay(100, false);
        const auto faded = stepAll(*line, x, 30000, 50000);
        expectFade(x, faded, 30000, 30000, 8192, 20000, 100);
    }
}

TEST(PlainDelay, OnlyTheLastOfSeveralRequestsDuringAFadeSurvives)
{
    const auto x = noise(60000, 2);
    auto line = std::make_unique<PlainDelay<96000>>();
    stepAll(*line, x, 0, 13000);
    line->setDelay(8000, false);
    stepAll(*line, x, 13000, 13010); // fading 12000 -> 8000 over 6000 samples
    line->setDelay(3000, false);
    line->setDelay(5000, false);
    EXPECT_EQ(line->queuedDelay(), 5000u);
    const auto y = stepAll(*line, x, 13010, 40000);
    // The queued change starts on the sample after the first fade ends, from 8000.
    expectFade(x, y, 13010, 19000, 4000, 8000, 5000);
}

TEST(PlainDelay, AnImmediateChangeDuringAFadeWins)
{
    const auto x = noise(40000, 3);
    auto line = std::make_unique<PlainDelay<96000>>();
    stepAll(*line, x, 0, 13000);
    line->setDelay(2000, false);
    stepAll(*line, x, 13000, 13100);
    line->setDelay(700, true);
    const auto y = stepAll(*line, x, 13100, 30000);
    // Nothing fades back to 2000 later: the line stays at 700 samples.
    for (std::size_t n = 13100 + 700; n < 30000; ++n)
        ASSERT_EQ(y[n - 13100], x[n - 700]) << n;
}

// With a ramp as input, linear interpolation is exact, so the output shows the
// read position: n - (delay - offset). A small capacity makes the reads cross
// the end of the ring often, through the mirrored cells.
TEST(ModulatingPlainDelay, ReadsAheadOfTheDelayByTheLfoOffsetAcrossTheRingEnd)
{
    constexpr std::size_t kCapacity = 12007;
    auto line = std::make_unique<ModulatingPlainDelay<kCapacity>>();
    Modulation reference(1000.0f, 0.0f, 100.0f);
    line->modulation() = reference;
    line->setDelay(300, true);
    line->setModulationRate(7.0f);
    line->setModulationDepth(40.0f);
    reference.setRate(7.0f);
    reference.setDepth(40.0f);

    for (std::size_t n = 0; n < 40000; ++n)
    {
        const float out = line->step(static_cast<float>(n));
        reference.tick();
        if (n < 400)
            continue;
        const double offset = reference.isActive() ? std::max(reference.integerOffset(), 0) + double(reference.fractionalOffset()) : 0.0;
        ASSERT_NEAR(out, static_cast<double>(n) - 300.0 + offset, 0.02) << n;
    }
    EXPECT_TRUE(reference.isActive());
}

TEST(ModulatingPlainDelay, KeepsTheDepthThreeSamplesBelowTheDelayAndFadesLikeThePlainLine)
{
    {
        auto line = std::make_unique<ModulatingPlainDelay<96000>>();
        line->modulation().setControlRate(48000.0f);
        line->setDelay(50, true);
        line->setModulationDepth(100.0f);
        EXPECT_EQ(line->modulation().depth(), 47.0f);
        EXPECT_EQ(line->modulation().requestedDepth(), 100.0f);
        line->setDelay(9000, false);
        line->step(0.0f); // the fade to 9000 starts and re-applies the requested depth
        EXPECT_EQ(line->modulation().depth(), 100.0f);
    }
    {
        // Without modulation a change fades exactly like PlainDelay.
        auto line = std::make_unique<ModulatingPlainDelay<96000>>();
        auto plain = std::make_unique<PlainDelay<96000>>();
        const auto x = noise(30000, 4);
        for (std::size_t n = 0; n < x.size(); ++n)
        {
            if (n == 15000)
            {
                line->setDelay(9000, false);
                plain->setDelay(9000, false);
            }
            ASSERT_EQ(line->step(x[n]), plain->step(x[n])) << n;
        }
    }
}

TEST(CrossfadeDelay, WarmsTheIdleLineUpForTheLongerDelayThenFades)
{
    const auto x = noise(30000, 5);
    auto line = std::make_unique<CrossfadeDelay<12000, 2048>>();
    line->setDelayInSamples(500, false);
    const auto y = stepAll(*line, x, 0, 30000);
    for (std::size_t n = 0; n < 12000; ++n)
        ASSERT_EQ(y[n], delayed(x, n, 11999)) << n;
    // The first faded sample already has fade-in 1/2048; the 2048th is the new line alone.
    for (std::size_t n = 12000; n < 12000 + 2047; ++n)
    {
        const float g = static_cast<float>(n - 11999) / 2048.0f;
        ASSERT_NEAR(y[n], (1.0f - g) * x[n - 11999] + g * x[n - 500], 1e-4f) << n;
    }
    for (std::size_t n = 12000 + 2047; n < y.size(); ++n)
        ASSERT_EQ(y[n], x[n - 500]) << n;
}

TEST(CrossfadeDelay, ReplaysAChangeRequestedDuringAFadeAndClampsToTheLineLength)
{
    const auto x = noise(40000, 6);
    CrossfadeDelay<480, 64> line;
    line.setDelayInSamples(100, false); // warm-up 480, fade 64
    stepAll(line, x, 0, 500);
    line.setDelayInSamples(5000, false); // held: behaves as 479
    EXPECT_TRUE(line.isChanging());
    const auto y = stepAll(line, x, 500, 3000);
    // First fade ends at 480 + 63; the replayed change warms up max(479, 100) + 1
    // samples and fades over 64 more.
    const std::size_t secondWarmUpEnd = 480 + 63 + 480;
    for (std::size_t n = 600; n < secondWarmUpEnd; ++n)
        ASSERT_EQ(y[n - 500], x[n - 100]) << n;
    // Same shape as a PlainDelay fade that starts on the last warm-up sample.
    expectFade(x, y, 500, secondWarmUpEnd, 64, 100, 479);

    line.setDelayInSamples(7, true);
    const auto z = stepAll(line, x, 3000, 3100);
    for (std::size_t n = 3000; n < 3100; ++n)
        ASSERT_EQ(z[n - 3000], x[n - 7]) << n;
}

TEST(DelayLines, StepNeverAllocates)
{
    auto x = noise(20000, 7);
    auto plain = std::make_unique<PlainDelay<96000>>();
    auto modulating = std::make_unique<ModulatingPlainDelay<96000>>();
    auto crossfade = std::make_unique<CrossfadeDelay<12000, 2048>>();
    modulating->modulation().setControlRate(48000.0f);
    modulating->setModulationRate(0.5f);
    modulating->setModulationDepth(30.0f);

    Morvel::Testing::NoAllocationGuard guard;
    float sum = 0.0f;
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        if (n == 100)
        {
            plain->setDelay(4000, false);
            modulating->setDelay(4000, false);
            crossfade->setDelayInSamples(300, false);
        }
        sum += plain->step(x[n]) + modulating->step(x[n]) + crossfade->step(x[n]);
    }
    crossfade->processBlock(x.data(), 64);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_TRUE(std::isfinite(sum));
}
} // namespace
