/*
 * Checks the noise and wave generators mainly against references computed inside the tests: the
 * standard library's engines, a filter's steady state and the expected pulse edges. Most noise
 * tests fill a buffer through processBlock and compare its samples, while the brown test also
 * reads the engine state left behind. Seeds are fixed wherever a sequence is compared, so a change
 * in the number or order of draws shows up as a mismatch. Allocation counts are taken around the
 * calls under test.
 */
#include "DSP/Generators.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{
using namespace Vesk::DSP;

TEST(MinimalStandardGenerator, MatchesTheStandardLibrarysGenerator)
{
    MinimalStandardGenerator ours(1);
    std::minstd_rand reference(1);
    for (int i = 1; i < 10000; ++i)
        ASSERT_EQ(ours.next(), reference()) << i;
    // The loop has made 9999 draws, so this call is the 10000th.
    EXPECT_EQ(ours.next(), 399268537u); // the C++ standard's required 10000th value
}

TEST(NoiseGenerator, WhiteAndNoiseFloorDrawUniformValuesFromTheMinimalStandardSequence)
{
    NoiseGenerator white(NoiseGenerator::White, 42, 5489, 5489);
    NoiseGenerator floor(NoiseGenerator::NoiseFloor, 42, 5489, 5489);
    std::vector<float> w(100000), f(100000);
    white.processBlock(w.data(), w.size());
    floor.processBlock(f.data(), f.size());
    std::minstd_rand reference(42);
    double mean = 0;
    for (std::size_t i = 0; i < w.size(); ++i)
    {
        // The engine yields 1 to 2147483646, so subtracting 1 makes the smallest draw map to
        // exactly -1.
        const double u = static_cast<double>(reference() - 1) / 2147483648.0;
        ASSERT_NEAR(w[i], -1.0 + 2.0 * u, 2.5e-7) << i;
        ASSERT_GE(w[i], -1.0f);
        ASSERT_LT(w[i], 1.0f);
        // The factor is a power of two and changes only the exponent, which is why exact equality
        // can be asked for.
        ASSERT_EQ(f[i], w[i] * 0x1p-14f) << i;
        mean += w[i];
    }
    EXPECT_NEAR(mean / static_cast<double>(w.size()), 0.0, 0.01);
}

TEST(NoiseGenerator, BrownWalksOnTheMersenneTwisterAndStaysInsideTheUnitRange)
{
    NoiseGenerator brown(NoiseGenerator::Brown, 1, 5489, 5489);
    std::vector<float> out(9999);
    brown.processBlock(out.data(), out.size());
    // Drawing from a copy leaves the generator's own sequence where it was for the second block.
    std::mt19937 engine = brown.brownEngine();
    EXPECT_EQ(engine(), 4123659995u); // one draw per sample from the default seed: the standard's 10000th value
    out.resize(1000000);
    brown.processBlock(out.data(), out.size());
    for (float v : out)
        ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
}

TEST(NoiseGenerator, PinkFilterFedAConstantOneConvergesToTheSumOfItsGains)
{
    NoiseGenerator pink(NoiseGenerator::Pink, 1, 1, 1);
    pink.setPinkRange({1.0f, 1.0f});
    // The slowest pole, 0.99886, has a time constant of about 877 samples, so after 60000 its
    // start-up transient is negligible.
    std::vector<float> out(60000);
    pink.processBlock(out.data(), out.size());
    // Each section b = p b + g w tends to g / (1 - p); b6 is the last input times 0.115926.
    const double poles[] = {0.99886, 0.99332, 0.969, 0.8665, 0.55, -0.7616};
    const double gains[] = {0.0555179, 0.0750759, 0.153852, 0.3104856, 0.5329522, -0.016898};
    double sum = 0.115926 + 0.5362;
    for (int k = 0; k < 6; ++k)
        sum += gains[k] / (1.0 - poles[k]);
    EXPECT_NEAR(out.back(), sum * 0.104488, 1e-3);
    EXPECT_NEAR(out.back(), 7.216, 2e-3);
}

TEST(WaveGenerator, SetsShapeEdgesAndTheSecondPhase)
{
    WaveGenerator g(7u);
    g.setPhase(0.2f);
    g.setWaveForm(WaveForm::Pulse70);
    EXPECT_EQ(g.shape(), 4);
    EXPECT_EQ(g.firstEdge(), 0.4f);
    EXPECT_EQ(g.secondEdge(), 0.7f);
    EXPECT_EQ(g.width(), 0.3f);
    // The second phase is the phase plus the width: 0.2 + 0.3 here, and 0.2 + 0.15 for Pulse85
    // below.
    EXPECT_NEAR(g.secondPhase(), 0.5f, 1e-6f);

    g.setWaveForm(WaveForm::Pulse85);
    EXPECT_NEAR(g.secondPhase(), 0.35f, 1e-6f);
    g.setWaveForm(WaveForm::Sine); // changes nothing else
    EXPECT_EQ(g.shape(), 5);
    EXPECT_EQ(g.waveForm(), WaveForm::Sine);

    // The random waveform draws from the generator's own sequence, without allocating or locking.
    MinimalStandardGenerator reference(7u);
    Morvel::Testing::NoAllocationGuard guard;
    g.setWaveForm(WaveForm::RandomDoublets);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(g.randomState(), reference.next());
    // Selecting the waveform that is already set still takes one new draw.
    g.setWaveForm(WaveForm::RandomDoublets);
    EXPECT_EQ(g.randomState(), reference.next());
}

TEST(NoiseGenerator, ProcessingNeverAllocates)
{
    NoiseGenerator n(NoiseGenerator::White);
    // Sized before the guard exists, so the buffer's own allocation is not counted.
    std::vector<float> out(512);
    Morvel::Testing::NoAllocationGuard guard;
    for (int c = 0; c < 5; ++c)
    {
        n.setNoiseClass(c);
        n.processBlock(out.data(), out.size());
    }
    EXPECT_EQ(guard.allocations(), 0u);
}
} // namespace
