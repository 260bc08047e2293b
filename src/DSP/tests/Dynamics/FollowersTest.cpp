/*
 * Tests three level followers on known signals: a one-pole envelope, a peak envelope with separate
 * attack and release, and a windowed mean square. The first two are stepped sample by sample and
 * compared with their exponential curves. The third keeps squares as integers in a ring, so its
 * running sum can be compared exactly with one added up afresh, also after the window changes
 * size.
 */
#include "DSP/Followers.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <random>
#include <vector>

namespace
{
using namespace Vesk::DSP;

TEST(EnvelopeFollower, ReachesHalfOfAStepIn693SamplesAndFollowsAtOnceWithZeroTime)
{
    EnvelopeFollower f(48000.0f);
    int n = 0;
    while (f.step(1.0f) < 0.5f)
        ++n;
    // n counts the steps that stayed below 0.5; the step that ended the loop is not in it, hence
    // the 1.
    EXPECT_EQ(n + 1, 693); // 1 - 0.999^693 is the first value above 0.5

    f.setAttackInMsecs(0.0f, 0.1f);
    f.setReleaseInMsecs(0.0f, 0.1f);
    for (float x : {0.25f, -0.75f, 0.1f})
        EXPECT_EQ(f.step(x), std::fabs(x));
}

TEST(PeakEnvelopeFollower, ClosesTheDistanceToMinus12DecibelsInTheGivenTime)
{
    PeakEnvelopeFollower<12> f(48000.0f);
    f.setAttackInMsecs(10.0f);
    f.setReleaseInMsecs(100.0f);
    float e = 0;
    for (int i = 0; i < 480; ++i)
        e = f.step(-1.0f);
    // -12 dB is 10^(-12/20) = 0.25118864, the share of the distance still open after 10 ms, or 480
    // samples. The release then starts from 0.7488 and keeps the same share of it, about 0.188.
    EXPECT_NEAR(1.0f - e, 0.25118864f, 1e-4f);
    for (int i = 0; i < 4800; ++i)
        e = f.step(0.0f);
    EXPECT_NEAR(e, (1.0f - 0.25118864f) * 0.25118864f, 1e-4f);
}

// Against a brute-force mean square over the last w samples, with the window
// growing and shrinking while the ring wraps.
TEST(RmsFollower, EqualsTheMeanSquareOfTheLastWindowSamples)
{
    constexpr std::size_t capacity = 1000;
    RmsFollower rms(capacity);
    std::deque<float> history;
    std::minstd_rand gen(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // The range goes past both limits on purpose: 0 must act as 1, and sizes above 1000 as 1000.
    std::uniform_int_distribution<std::size_t> window(0, capacity + 200);
    std::uniform_int_distribution<std::size_t> run(1, 700);
    std::size_t w = capacity;
    for (int round = 0; round < 60; ++round)
    {
        std::vector<float> values(run(gen));
        for (auto& v : values)
        {
            v = value(gen);
            history.push_back(v);
        }
        rms.feed(values.data(), values.size());
        if (round % 3 == 2)
        {
            const std::size_t requested = window(gen);
            rms.setWindowSize(requested);
            w = std::clamp<std::size_t>(requested, 1, capacity);
        }
        double sum = 0;
        std::uint64_t exact = 0;
        // Before the window has filled, the missing samples count as zeros, yet the mean is still
        // divided by w.
        for (std::size_t k = 0; k < w && k < history.size(); ++k)
        {
            const float x = history[history.size() - 1 - k];
            sum += static_cast<double>(x) * x;
            // Squares are scaled by 2^24 and cut to an integer, so 0.5 becomes 4194304. Adding and
            // removing integers leaves no rounding drift, which is why the sum can be compared
            // exactly.
            exact += static_cast<std::uint64_t>(x * x * 16777216.0f);
        }
        ASSERT_EQ(rms.windowSize(), w);
        ASSERT_EQ(rms.sum(), exact) << "round " << round;
        ASSERT_NEAR(rms.getMs(), sum / static_cast<double>(w), 1e-5) << "round " << round;
    }
}

TEST(RmsFollower, GrowingTheWindowTakesOlderSamplesInAtOnce)
{
    RmsFollower rms(48000);
    rms.setWindowSize(480);
    std::vector<float> half(1000, 0.5f);
    rms.feed(half.data(), half.size());
    // The ring still holds samples that had left the 480-sample window, so all 960 are 0.5 at
    // once. Starting the added part at zero would give about 0.354.
    rms.setWindowSize(960);
    EXPECT_EQ(rms.getRms(), 0.5f);

    const float one = -1.0f;
    rms.feed(&one, 1);
    // Elements count from 0, so this is the 1001st sample: 1 squared, times 2^24.
    EXPECT_EQ(rms.element(1000), 16777216u);

    RmsFollower silent(100);
    std::vector<float> zeros(250, 0.0f);
    silent.feed(zeros.data(), zeros.size());
    EXPECT_EQ(silent.getRms(), 0.0f);
    silent.setWindowSize(0);
    EXPECT_EQ(silent.windowSize(), 1u);
}

// A NaN sample counts as silence and huge ones saturate at a magnitude of
// 256, so neither leaves an undefined conversion or a wrapped sum behind.
TEST(RmsFollower, NonFiniteAndHugeSamplesNeitherPoisonNorWrapTheSum)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    RmsFollower rms(4);
    const float withNaN[] = {0.5f, nan, 0.5f, 0.5f};
    rms.feed(withNaN, 4);
    // Three squares of 0.25 over four samples: 0.75 / 4 = 0.1875.
    EXPECT_EQ(rms.getMs(), 0.1875f);
    const float loud[] = {1e30f, -inf, inf, -1e20f};
    rms.feed(loud, 4);
    EXPECT_EQ(rms.getMs(), 65536.0f);
    const float half[] = {0.5f, 0.5f, 0.5f, 0.5f};
    rms.feed(half, 4);
    // The saturated squares leave the window with the same values they entered with, so the sum
    // comes back exactly.
    EXPECT_EQ(rms.getRms(), 0.5f);
}

TEST(Followers, StepsNeverAllocate)
{
    RmsFollower rms(48000);
    PeakEnvelopeFollower<12> peak(48000.0f);
    std::vector<float> x(4096, 0.3f), y(4096);
    EnvelopeFollower env(48000.0f);
    // The followers and buffers exist before the guard, so only the calls after it are counted,
    // the change of window size among them.
    Morvel::Testing::NoAllocationGuard guard;
    rms.feed(x.data(), x.size());
    rms.setWindowSize(12345);
    rms.addValues(x.data(), 64);
    env.blockAnalyze(x.data(), y.data(), x.size());
    peak.step(0.5f);
    EXPECT_EQ(guard.allocations(), 0u);
}
} // namespace
