#include "DSP/Delays/FDNReverbModulation.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

using Network = Vesk::DSP::FDNReverbModulation<96000, 32>;

namespace
{
// Sylvester's construction H(2n) = [[H, H], [H, -H]], as scipy.linalg.hadamard builds it.
std::vector<std::vector<int>> sylvester(std::size_t n)
{
    std::vector<std::vector<int>> h{{1}};
    while (h.size() < n)
    {
        const std::size_t m = h.size();
        std::vector<std::vector<int>> next(2 * m, std::vector<int>(2 * m));
        for (std::size_t r = 0; r < m; ++r)
            for (std::size_t c = 0; c < m; ++c)
            {
                next[r][c] = next[r][c + m] = next[r + m][c] = h[r][c];
                next[r + m][c + m] = -h[r][c];
            }
        h = std::move(next);
    }
    return h;
}

struct Run
{
    std::vector<float> first, second;
};

Run run(Network& network, const std::vector<float>& input)
{
    Run out{std::vector<float>(input.size(), 0.0f), std::vector<float>(input.size(), 0.0f)};
    for (std::size_t at = 0; at < input.size(); at += 64)
    {
        const std::size_t n = std::min<std::size_t>(64, input.size() - at);
        network.processBlockSplitAndSum(input.data() + at, out.first.data() + at, out.second.data() + at, n);
    }
    return out;
}
} // namespace

TEST(FastWalshHadamard, EqualsTheSylvesterMatrix)
{
    const auto h = sylvester(32);
    for (std::size_t c = 0; c < 32; ++c)
    {
        std::array<float, 32> unit{};
        unit[c] = 1.0f;
        Vesk::DSP::detail::fastWalshHadamard(unit);
        for (std::size_t r = 0; r < 32; ++r)
            ASSERT_EQ(unit[r], float(h[r][c])) << r << " " << c;
    }
}

TEST(FDNReverbModulation, WithoutGainsItIsABankOfSeparateDelays)
{
    auto network = std::make_unique<Network>(48000.0f);
    std::vector<float> input(40000, 0.0f);
    EXPECT_EQ(run(*network, input).first, input); // silence in, silence out

    network = std::make_unique<Network>(48000.0f);
    input[0] = 1.0f;
    const auto out = run(*network, input);
    // 14 plain lines on each output, exactly 12000 samples later.
    EXPECT_EQ(out.first[12000], 14.0f);
    EXPECT_EQ(out.second[12000], 14.0f);
    // The two modulated lines of each output come a little earlier (the LFO
    // offset starts at 1 sample), split between neighbouring samples.
    for (const auto* y : {&out.first, &out.second})
    {
        double early = 0.0;
        for (std::size_t n = 11990; n < 12000; ++n)
            early += (*y)[n];
        EXPECT_NEAR(early, 2.0, 1e-3);
        for (std::size_t n = 0; n < y->size(); ++n)
        {
            if (n < 11990 || n > 12000)
            {
                ASSERT_EQ((*y)[n], 0.0f) << n; // and never again
            }
        }
    }
}

TEST(FDNReverbModulation, DecayGainsAndLengthClamps)
{
    auto network = std::make_unique<Network>(48000.0f);
    for (std::size_t k = 0; k < 32; ++k)
        network->setLineLength(k, 2400 + 100 * k, true);
    network->setDecayInMilliseconds(1500.0f);
    for (std::size_t k = 0; k < 32; ++k)
    {
        const double expected = 0.176776692 * std::pow(0.001, ((2400.0 + 100.0 * k) / 48000.0) / 1.5);
        EXPECT_NEAR(network->gain(k), expected, 1e-6) << k;
    }
    network->setDecayInMilliseconds(170000.0f);
    EXPECT_LT(network->gain(0), 0.1767766f);
    network->setDecayInMilliseconds(170001.0f); // frozen: every gain is the normalisation
    for (std::size_t k = 0; k < 32; ++k)
        EXPECT_FLOAT_EQ(network->gain(k), 0.176776692f);

    network->setDecayInMilliseconds(1000.0f);
    network->setLineLength(5, 20, true);
    EXPECT_EQ(network->lineLength(5), 20u);
    EXPECT_EQ(network->lineDelay(5), 48u);
    EXPECT_NEAR(network->gain(5), 0.176776692 * std::pow(0.001, 20.0 / 48000.0), 1e-6);
    network->setLineLength(2, 200000, false);
    EXPECT_EQ(network->lineLength(2), 200000u);
    std::vector<float> silence(64, 0.0f), a(64), b(64);
    network->processBlockSplitAndSum(silence.data(), a.data(), b.data(), 64);
    EXPECT_EQ(network->lineDelay(2), 95999u);
}

TEST(FDNReverbModulation, KeepsItsEnergyWhenTheGainsEqualTheNormalisation)
{
    auto network = std::make_unique<Network>(48000.0f);
    for (std::size_t k = 0; k < 4; ++k)
        network->modulatedLine(k).setModulationDepth(0.0f);
    for (std::size_t k = 0; k < 32; ++k)
        network->setLineLength(k, 1000, true);
    network->setDecayInMilliseconds(200000.0f);

    std::vector<float> a(1, 0.0f), b(1, 0.0f);
    double energy = 0.0;
    for (std::size_t n = 0; n < 60000; ++n)
    {
        const float x = n == 0 ? 1.0f : 0.0f;
        network->processBlockSplitAndSum(&x, a.data(), b.data(), 1);
        for (float y : network->lineOutputs())
            energy += double(y) * y;
        if ((n + 1) % 1000 == 0 && n > 1000)
        {
            // Every 1000-sample round carries the impulse's 32 units once more.
            EXPECT_NEAR(energy, 32.0, 1e-3) << n;
            energy = 0.0;
        }
        else if ((n + 1) % 1000 == 0)
        {
            energy = 0.0;
        }
    }
}

TEST(FDNReverbModulation, DampingSwitchesAtItsLimitAndGlides)
{
    auto network = std::make_unique<Network>(48000.0f);
    network->setDamping(19991.0f);
    EXPECT_FALSE(network->dampingEnabled());
    network->setDamping(19990.0f);
    EXPECT_TRUE(network->dampingEnabled());
    network->setDamping(4000.0f);
    const float target = float(std::exp(-2.0 * 3.14159265358979323846 * 4000.0 / 48000.0));
    EXPECT_FLOAT_EQ(network->dampingTarget(), target);

    std::vector<float> silence(100, 0.0f), a(100), b(100);
    network->processBlockSplitAndSum(silence.data(), a.data(), b.data(), 1);
    EXPECT_NEAR(network->dampingCoefficient(), target * 0.003, 1e-7);
    network->processBlockSplitAndSum(silence.data(), a.data(), b.data(), 99);
    EXPECT_NEAR(network->dampingCoefficient(), target * (1.0 - std::pow(0.997, 100.0)), 1e-5);

    // Disabled again: the lines pass unfiltered from the next sample on, and
    // the target keeps its value.
    network->setDamping(20000.0f);
    EXPECT_FLOAT_EQ(network->dampingTarget(), target);
    auto reference = std::make_unique<Network>(48000.0f);
    std::vector<float> impulse(13000, 0.0f);
    impulse[0] = 1.0f;
    const auto damped = run(*network, impulse);
    const auto plain = run(*reference, impulse);
    EXPECT_EQ(damped.first[12000], plain.first[12000]);
}

TEST(FDNReverbModulation, ProcessingDoesNotAllocate)
{
    auto network = std::make_unique<Network>(48000.0f);
    std::mt19937 random(8);
    std::uniform_int_distribution<std::uint64_t> length(500, 9000);
    for (std::size_t k = 0; k < 32; ++k)
        network->setLineLength(k, length(random), true);
    network->setDecayInMilliseconds(3000.0f);
    network->setDamping(6000.0f);
    std::vector<float> input(64), a(64), b(64);
    Morvel::Testing::NoAllocationGuard guard;
    for (int block = 0; block < 1000; ++block)
    {
        for (std::size_t i = 0; i < 64; ++i)
            input[i] = block < 10 ? float(i % 7) * 0.1f : 0.0f;
        if (block % 200 == 0)
        {
            network->setLineLength(std::size_t(block / 200), length(random), false);
            network->modulatedLine(1).setModulationDepth(20.0f);
            network->modulatedLine(1).setModulationRate(0.7f);
        }
        network->processBlockSplitAndSum(input.data(), a.data(), b.data(), 64);
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
    for (float v : a)
        EXPECT_TRUE(std::isfinite(v));
}
