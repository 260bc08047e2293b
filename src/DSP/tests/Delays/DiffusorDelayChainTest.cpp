/*
 * Checks a chain of diffusing all-pass stages from the bottom up: the prime generator behind the
 * stage lengths, then a single stage, then the whole chain. Expected values come from independent
 * references: trial division for primes, a double-precision difference equation for the all-pass,
 * and closed formulas for curves and filter coefficients. In the chain, a power curve places each
 * active stage between a minimum and a maximum length, and the results are raised to distinct
 * primes. Template argument true applies new lengths at once, while false leaves them to be
 * cross-faded during later processing, so those tests must run samples before they look at the
 * delays.
 */
#include "DSP/Delays/DiffusorDelayChain.h"
#include "DSP/Delays/ModulatingAllPassDelay.h"
#include "DSP/Delays/PrimeSet.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using Vesk::DSP::DiffusorDelayChain;
using Vesk::DSP::generateConsecutivePrimeSet;
using Vesk::DSP::ModulatingAllPassDelay;

namespace
{
bool bruteForcePrime(std::uint64_t n)
{
    if (n < 2)
        return false;
    // Divisors up to the square root are enough, since a larger factor always pairs with a smaller
    // one. For 2 and 3 the loop body never runs and they count as prime.
    for (std::uint64_t d = 2; d * d <= n; ++d)
        if (n % d == 0)
            return false;
    return true;
}

std::vector<std::uint64_t> primeSet(std::vector<std::uint64_t> input, std::uint64_t minimum = 101)
{
    std::vector<std::uint64_t> output(input.size());
    generateConsecutivePrimeSet(minimum, input.begin(), output.begin(), std::uint64_t(input.size()));
    return output;
}

// Covers the active stages only, so the result shrinks with the stage count and is empty at count
// 0. Tests that need the inactive stages read them through stage(i) instead.
std::vector<std::uint64_t> stageDelays(const auto& chain)
{
    std::vector<std::uint64_t> delays;
    for (std::size_t i = 0; i < chain.activeStageCount(); ++i)
        delays.push_back(chain.stage(i).currentDelay());
    return delays;
}
} // namespace

TEST(PrimeSet, WorkedExamplesAndErrors)
{
    // Equal inputs still give distinct primes: each entry must exceed the one before it, so three
    // times 100 becomes 101, 103, 107.
    EXPECT_EQ(primeSet({100, 100, 100}), (std::vector<std::uint64_t>{101, 103, 107}));
    // The input is unsorted and the output ascending, so output positions don't correspond to
    // input positions: 1000 comes first but yields the last entry, 1009.
    EXPECT_EQ(primeSet({1000, 100, 122, 378, 209, 639}), (std::vector<std::uint64_t>{101, 127, 211, 379, 641, 1009}));
    EXPECT_EQ(primeSet({0, 1, 2}, 0), (std::vector<std::uint64_t>{3, 5, 7})); // candidates are odd

    std::vector<std::uint64_t> none;
    try
    {
        generateConsecutivePrimeSet(std::uint64_t{101}, none.begin(), none.begin(), std::uint64_t{0});
        FAIL() << "count 0 must throw";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_EQ(std::string(e.what()), "prime set generator must produce at least one element");
    }
}

TEST(PrimeSet, EachEntryIsTheNextPrimeAboveItsLowerBound)
{
    // Against trial division: entry j is the smallest prime >= max(sorted input j,
    // entry j-1 + 1, minimum).
    std::mt19937_64 random(9);
    std::uniform_int_distribution<std::uint64_t> value(0, 200000);
    for (int round = 0; round < 200; ++round)
    {
        std::vector<std::uint64_t> input(20);
        for (auto& v : input)
            v = value(random);
        const auto output = primeSet(input);
        std::sort(input.begin(), input.end());
        // Zero leaves the first entry bounded only by its input and the minimum of 101.
        std::uint64_t bound = 0;
        for (std::size_t j = 0; j < input.size(); ++j)
        {
            // For sorted inputs 100, 100 the first search starts at 101 and finds 101; the bound
            // becomes 102, so the second starts there and finds 103. The minimum of 101 also keeps
            // the reference away from 2, which the generator skips because its candidates are odd.
            std::uint64_t expected = std::max({input[j], bound, std::uint64_t{101}});
            while (!bruteForcePrime(expected))
                ++expected;
            ASSERT_EQ(output[j], expected) << round << " " << j;
            bound = expected + 1;
        }
    }
}

TEST(ModulatingAllPassDelay, IsTheSchroederAllPassWithoutLoopFilters)
{
    // Reference: y[n] = g x[n] + x[n - D] - g y[n - D], i.e. (g + z^-D) / (1 + g z^-D).
    ModulatingAllPassDelay<3200> stage(48000.0f);
    // 20001 Hz switches the damper off. With the other filter and the modulation idle as well,
    // which the assertions below confirm, the stage reduces to the plain difference equation.
    stage.setDamperFrequency(20001.0f);
    stage.setDelay(101, true);
    stage.setGain(0.6f);
    ASSERT_FALSE(stage.damperEnabled());
    ASSERT_FALSE(stage.allPassEnabled());
    ASSERT_FALSE(stage.modulation().isActive());

    std::mt19937 random(4);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<double> x(3000), y(3000);
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        x[n] = sample(random);
        // Before sample 101 the delay line holds silence, so both delayed terms are zero.
        const double xd = n >= 101 ? x[n - 101] : 0.0;
        const double yd = n >= 101 ? y[n - 101] : 0.0;
        // A unit impulse would give 0.6 at n = 0, then 1 - 0.6 * 0.6 = 0.64 at n = 101, then -0.6
        // * 0.64 = -0.384 at n = 202.
        y[n] = 0.6 * x[n] + xd - 0.6 * yd;
        ASSERT_NEAR(stage.step(float(x[n])), y[n], 1e-5) << n;
    }
}

TEST(ModulatingAllPassDelay, ABlockGivesWhatItsSamplesGiveOneByOne)
{
    // With both loop filters, modulation, gain ramps and faded delay changes.
    std::array<std::unique_ptr<ModulatingAllPassDelay<3200>>, 2> stages;
    // Both stages need identical settings in identical order, because their outputs are compared
    // for exact equality later.
    for (auto& stage : stages)
    {
        stage = std::make_unique<ModulatingAllPassDelay<3200>>(48000.0f);
        stage->setDamperFrequency(3000.0f);
        stage->setAllPassFrequency(800.0f);
        stage->setModulationDepth(20.0f);
        stage->setModulationRate(3.0f);
        stage->setDelay(401, true);
        stage->rampGainTo(0.7f);
    }
    std::mt19937 random(9);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::uniform_int_distribution<std::size_t> length(1, 700);
    for (int round = 0; round < 40; ++round)
    {
        for (auto& stage : stages)
        {
            // Requests step through 13 delays from 101 to 1265 samples. Blocks can be as short as
            // one sample, so requests also come in quick succession.
            stage->setDelay(101 + 97 * std::size_t(round % 13), false);
            // Every fifth round the target alternates between -0.5 and 0.8, so the gain also ramps
            // through zero.
            if (round % 5 == 0)
                stage->rampGainTo(round % 10 == 0 ? -0.5f : 0.8f);
        }
        // Random lengths put the block borders at varying points of the ramps, fades and
        // modulation, so state carried wrongly from one block to the next would show up.
        std::vector<float> block(length(random));
        for (float& x : block)
            x = sample(random);
        // The copy is taken first because processBlock overwrites its input.
        std::vector<float> oneByOne = block;
        for (float& x : oneByOne)
            x = stages[0]->step(x);
        stages[1]->processBlock(block.data(), block.size());
        ASSERT_EQ(block, oneByOne) << round;
    }
}

TEST(ModulatingAllPassDelay, CapacityScalesWithTheSampleRate)
{
    struct Case
    {
        float rate;
        std::uint64_t capacity;
    };
    // The template capacity applies at 48 kHz and scales in proportion: 3200 * 44100 / 48000 =
    // 2940.
    for (const Case& c : {Case{48000.0f, 3200}, Case{96000.0f, 6400}, Case{44100.0f, 2940}})
    {
        ModulatingAllPassDelay<3200> stage(c.rate);
        EXPECT_EQ(stage.capacity(), c.capacity);
        // Requests outside the range are clamped rather than refused: 100000 ends at the capacity
        // and 3 at the shortest delay, 51.
        stage.setDelay(100000, true);
        EXPECT_EQ(stage.currentDelay(), c.capacity);
        stage.setDelay(3, true);
        EXPECT_EQ(stage.currentDelay(), 51u);
    }
    // At 100 Hz the scaled capacity would be under 7 samples, less than the shortest delay of 51.
    EXPECT_THROW(ModulatingAllPassDelay<3200>(100.0f), std::invalid_argument);
}

TEST(ModulatingAllPassDelay, DelayOfTheWholeCapacityStaysInsideTheLine)
{
    ModulatingAllPassDelay<3200> stage(48000.0f);
    stage.setDamperFrequency(20001.0f);
    stage.setGain(0.0f);
    stage.setDelay(3200, true);
    // With g = 0 the stage is a plain delay of the current delay.
    for (int n = 0; n < 3200; ++n)
        ASSERT_EQ(stage.step(n == 0 ? 1.0f : 0.0f), 0.0f) << n;
    // This is step n = 3200, where the impulse from n = 0 returns unscaled, exactly one full
    // capacity later.
    EXPECT_EQ(stage.step(0.0f), 1.0f);
}

TEST(DiffusorDelayChain, ConstructionSetsPrimeDelaysOnThePowerCurve)
{
    const auto chain = std::make_unique<DiffusorDelayChain<3200, 6>>(48000.0f, 64);
    // The six lengths run from 100 to 1000: stage 1 gets 100 + 900 * 0.024785 = 122.3, and the
    // next prime is 127. The curve is (i / 5) to the power 2.2974, which is 2 to the power 1.2.
    EXPECT_EQ(stageDelays(*chain), (std::vector<std::uint64_t>{101, 127, 211, 379, 641, 1009}));
    const std::vector<float> curve6{0.0f, 0.024784975f, 0.12183551f, 0.30926117f, 0.59890682f, 1.0f};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(chain->curve()[i], curve6[i], 2e-7f) << i;
    // The delay effect's chains start at full gain; the others ramp.
    EXPECT_EQ(chain->stage(0).gain(), 0.5f);

    const auto reverb = std::make_unique<DiffusorDelayChain<5000, 20>>(48000.0f, 64);
    const auto& c = reverb->curve();
    const std::vector<float> head{0.0f, 0.0011539725f, 0.0056725824f, 0.014398999f};
    const std::vector<float> tail{0.67380923f, 0.77450633f, 0.88319099f, 1.0f};
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_NEAR(c[i], head[i], 2e-7f) << i;
        EXPECT_NEAR(c[16 + i], tail[i], 2e-7f) << i;
    }
    for (std::size_t i = 0; i < 20; ++i)
    {
        EXPECT_TRUE(bruteForcePrime(reverb->stage(i).currentDelay()));
        // Each stage sweeps 4 % slower than the one before: 0.53 Hz, then 0.5088 Hz, down to about
        // 0.244 Hz at stage 19.
        EXPECT_FLOAT_EQ(reverb->stage(i).modulation().rate(), 0.53f * std::pow(0.96f, float(i)));
        EXPECT_EQ(reverb->stage(i).modulation().depth(), 5.0f);
    }
    EXPECT_EQ(reverb->stage(0).gain(), 0.0f);
    EXPECT_EQ(reverb->stage(0).gainTarget(), 0.5f);
}

TEST(DiffusorDelayChain, NegativeShapeMirrorsTheCurve)
{
    const auto chain = std::make_unique<DiffusorDelayChain<3200, 6>>(48000.0f, 64);
    chain->resetDiffusorImpl<true>(6, 0.5f, -0.6f, 100.0f, 1000.0f);
    // The negative shape gives 1 - (1 - x)^p in place of x^p. Stage 1 moves from 0.0248 to 1 -
    // 0.8^2.2974 = 0.401, so the stages crowd towards the maximum length instead of the minimum.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(chain->curve()[i], 1.0f - std::pow(1.0f - float(i) / 5.0f, 2.2973967f), 1e-6f) << i;

    // Fewer stages: only those get new lengths; a single stage sits at the minimum.
    chain->resetDiffusorImpl<true>(1, 0.5f, 0.6f, 300.0f, 1000.0f);
    EXPECT_EQ(chain->activeStageCount(), 1u);
    EXPECT_EQ(chain->curve()[0], 0.0f);
    // Curve value 0 gives the minimum of 300, and the next prime is 307.
    EXPECT_EQ(chain->stage(0).currentDelay(), 307u);
}

TEST(DiffusorDelayChain, OwnerPlacedStagePositions)
{
    const auto chain = std::make_unique<DiffusorDelayChain<3200, 6>>(48000.0f, 16);
    const std::vector<float> positions{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    chain->setStagePositions(positions);
    chain->setMinimumLength(100.0f);
    chain->setMaximumLength(1100.0f);
    chain->scaleDiffusor<true>();
    // Positions map linearly onto 100 to 1100: 0.2 gives 300, raised to 307, and 0.6 gives 700,
    // raised to 701.
    EXPECT_EQ(stageDelays(*chain), (std::vector<std::uint64_t>{101, 307, 503, 701, 907, 1103}));
    // This setter raises 0 to 1, whereas resetDiffusorImpl accepts 0 and bypasses the chain.
    chain->setActiveStageCount(0); // at least one stage stays active
    EXPECT_EQ(chain->activeStageCount(), 1u);
}

TEST(DiffusorDelayChain, FeedbackZeroBypassesTheChain)
{
    const auto chain = std::make_unique<DiffusorDelayChain<2000, 8>>(48000.0f, 64);
    chain->setFeedback(0.0f);
    chain->calcFeedbacks();
    std::mt19937 random(1);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> in(256), out(256);
    for (int block = 0; block < 20; ++block)
    {
        for (float& v : in)
            v = sample(random);
        chain->processBlock(in.data(), out.data(), in.size());
        // Exact equality from the first block shows a real bypass: stages run with zero gain would
        // still delay the signal.
        ASSERT_EQ(out, in);
    }
}

TEST(DiffusorDelayChain, ResetToNoStagesBypassesTheChainAndKeepsTheLengths)
{
    const auto chain = std::make_unique<DiffusorDelayChain<5000, 20>>(48000.0f, 64);
    const auto before = stageDelays(*chain);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> in(256), out(256);
    for (const bool immediate : {true, false})
    {
        if (immediate)
            chain->resetDiffusorImpl<true>(0, 0.7f, 0.5f, 300.0f, 4000.0f);
        else
            chain->resetDiffusorImpl<false>(0, 0.6f, 0.4f, 200.0f, 3000.0f);
        EXPECT_EQ(chain->activeStageCount(), 0u);
        // stageDelays would return an empty list here, so all 20 stages are read one by one.
        for (std::size_t i = 0; i < 20; ++i)
            EXPECT_EQ(chain->stage(i).currentDelay(), before[i]) << i;
        for (int block = 0; block < 8; ++block)
        {
            for (float& v : in)
                v = sample(random);
            chain->processBlock(in.data(), out.data(), in.size());
            ASSERT_EQ(out, in);
        }
    }
    // Stages come back with the next count above 0.
    chain->resetDiffusorImpl<true>(3, 0.5f, 0.6f, 100.0f, 1000.0f);
    // The middle stage lies at 0.5^2.2974 = 0.2034, giving 100 + 900 * 0.2034 = 283.1. The
    // fraction is dropped, and 283 is already prime.
    EXPECT_EQ(stageDelays(*chain), (std::vector<std::uint64_t>{101, 283, 1009}));
}

TEST(DiffusorDelayChain, GainsRampOverATenthOfASecond)
{
    const auto chain = std::make_unique<DiffusorDelayChain<2000, 8>>(48000.0f, 64);
    std::vector<float> block(16, 0.0f);
    // 2400 samples are half of the 4800 that make up 0.1 s at 48 kHz, so the gain stands halfway
    // between 0 and 0.5.
    for (int n = 0; n < 2400; n += 16)
        chain->processBlock(block.data(), block.data(), 16);
    EXPECT_NEAR(chain->stage(3).gain(), 0.25f, 1e-4f);
    for (int n = 2400; n < 4800; n += 16)
        chain->processBlock(block.data(), block.data(), 16);
    EXPECT_EQ(chain->stage(3).gain(), 0.5f);
    // Unused stages follow too, so that they are ready when activated.
    chain->resetDiffusorImpl<true>(2, 2.0f, 0.6f, 100.0f, 1000.0f);
    // The requested feedback of 2.0 is limited to 0.99, below the gain of 1 at which the loop
    // would no longer decay. The immediate reset sets it without a ramp.
    EXPECT_EQ(chain->stage(7).gain(), 0.99f);
}

TEST(DiffusorDelayChain, CrossFadedLengthChangesRunOnTheControlGrid)
{
    const auto chain = std::make_unique<DiffusorDelayChain<3200, 6>>(48000.0f, 64);
    chain->resetDiffusorImpl<false>(6, 0.5f, 0.6f, 100.0f, 2000.0f);
    const std::vector<std::uint64_t> old{101, 127, 211, 379, 641, 1009};
    std::vector<std::uint64_t> fresh;
    // A pending delay of 0 means that no change is waiting. Stage 0 keeps 101 because the minimum
    // stays at 100, so its current delay is taken.
    for (std::size_t i = 0; i < 6; ++i)
        fresh.push_back(chain->stage(i).pendingDelay() ? chain->stage(i).pendingDelay() : chain->stage(i).currentDelay());
    EXPECT_EQ(fresh[0], 101u);
    EXPECT_EQ(fresh[5], 2003u);

    std::vector<float> block(16, 0.0f);
    // Length changes are picked up every 16 samples, so after 15 no fade has begun.
    chain->processBlock(block.data(), block.data(), 15);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(chain->stage(i).fadeRemaining(), 0u) << i;
    chain->processBlock(block.data(), block.data(), 1); // the 16th sample starts the fades
    for (std::size_t i = 1; i < 6; ++i)
    {
        EXPECT_EQ(chain->stage(i).currentDelay(), fresh[i]) << i;
        // A fade lasts half the old delay, at most 8192 samples, and the 16th sample has already
        // used one step. Stage 5 goes from 1009: 504 - 1 = 503 remain.
        EXPECT_EQ(chain->stage(i).fadeRemaining(), std::min<std::uint64_t>(old[i] / 2, 8192) - 1) << i;
    }
    EXPECT_EQ(chain->stage(0).fadeRemaining(), 0u);

    // A change during the fade is queued, a third replaces the queued one.
    chain->resetDiffusorImpl<false>(6, 0.5f, 0.6f, 100.0f, 3000.0f);
    chain->resetDiffusorImpl<false>(6, 0.5f, 0.6f, 100.0f, 2500.0f);
    EXPECT_EQ(chain->stage(5).queuedDelay(), 2503u);
    // 2000 samples cover the 503 left of the first fade and the roughly 1001 of the next one,
    // which starts from a delay of 2003.
    for (int n = 0; n < 2000; n += 16)
        chain->processBlock(block.data(), block.data(), 16);
    EXPECT_EQ(chain->stage(5).currentDelay(), 2503u);
}

TEST(DiffusorDelayChain, ModulationDepthOnEvenStagesOnly)
{
    const auto chain = std::make_unique<DiffusorDelayChain<25000, 20>>(48000.0f, 64);
    chain->setModulationDepth(0.05f);
    // An amount of 0.05 corresponds to a depth of 5 samples; odd stages stay unmodulated.
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(chain->stage(i).modulation().depth(), i % 2 == 0 ? 5.0f : 0.0f) << i;
    // The depth never lets the read pass the write position of a short stage.
    chain->setModulationDepth(10.0f);
    // The limit is the stage's own delay less 3 samples, so a delay of 101 would allow a depth of
    // 98.
    EXPECT_EQ(chain->stage(0).modulation().depth(), float(chain->stage(0).currentDelay() - 3));
}

TEST(DiffusorDelayChain, DamperAndAllPassFrequencies)
{
    const auto chain = std::make_unique<DiffusorDelayChain<5000, 20>>(32000.0f, 64);
    chain->setDamper(20001.0f);
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_FALSE(chain->stage(i).damperEnabled());
    chain->setDamper(18000.0f); // above half the rate: on, but no damping
    EXPECT_TRUE(chain->stage(0).damperEnabled());
    EXPECT_EQ(chain->stage(0).damperCoefficient(), 0.0f);
    chain->setDamper(4000.0f);
    // The damper coefficient is the one-pole value exp(-2 pi f / fs), here exp(-pi / 4), about
    // 0.456.
    EXPECT_FLOAT_EQ(chain->stage(19).damperCoefficient(), float(std::exp(-2.0 * std::numbers::pi * 4000.0 / 32000.0)));

    // Spread geometrically from start to end over the active stages.
    chain->resetDiffusorImpl<true>(3, 0.5f, 0.6f, 100.0f, 1000.0f);
    chain->setAllPassEndFrequency(8000.0f);
    chain->setAllPassStartFrequency(500.0f);
    // The ratio 8000 / 500 = 16 is split into two equal factors of 4, which puts the middle stage
    // at 2000 Hz.
    const float expected[3] = {500.0f, 2000.0f, 8000.0f};
    for (std::size_t i = 0; i < 3; ++i)
    {
        // At 8000 Hz, a quarter of the sample rate, t is 1 and the coefficient 0; at 500 Hz it is
        // about -0.906.
        const double t = std::tan(std::numbers::pi * expected[i] / 32000.0);
        EXPECT_TRUE(chain->stage(i).allPassEnabled());
        EXPECT_NEAR(chain->stage(i).allPassCoefficient(), (t - 1.0) / (t + 1.0), 1e-5) << i;
    }
    EXPECT_FALSE(chain->stage(3).allPassEnabled());

    // A single active stage takes the start frequency.
    chain->resetDiffusorImpl<true>(1, 0.5f, 0.6f, 100.0f, 1000.0f);
    chain->setAllPassStartFrequency(300.0f);
    const double t = std::tan(std::numbers::pi * 300.0 / 32000.0);
    EXPECT_NEAR(chain->stage(0).allPassCoefficient(), (t - 1.0) / (t + 1.0), 1e-5);
    chain->setAllPassStartFrequency(25000.0f);
    // Unlike the damper at 18000 Hz, which stays on with coefficient 0, the all-pass reports
    // itself as off here.
    EXPECT_FALSE(chain->stage(0).allPassEnabled());
    EXPECT_EQ(chain->stage(0).allPassCoefficient(), 0.0f);
}

TEST(DiffusorDelayChain, ProcessingDoesNotAllocate)
{
    const auto chain = std::make_unique<DiffusorDelayChain<25000, 20>>(48000.0f, 64);
    chain->setModulationDepth(0.1f);
    chain->setDamper(6000.0f);
    chain->setAllPassStartFrequency(200.0f);
    std::vector<float> block(64);
    // The guard comes after the chain and the block are built, so only processing and length
    // changes are counted.
    Morvel::Testing::NoAllocationGuard guard;
    for (int b = 0; b < 1500; ++b)
    {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = float((b * 64 + int(i)) % 97) * 0.01f - 0.5f;
        // Resets at blocks 0, 500 and 1000 raise the maximum length by 500 each time, so faded
        // length changes are also held to the no-allocation rule.
        if (b % 500 == 0)
            chain->resetDiffusorImpl<false>(20, 0.6f, 0.4f, 150.0f, 3000.0f + float(b));
        chain->processBlock(block.data(), block.data(), block.size());
        for (float v : block)
            ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}
