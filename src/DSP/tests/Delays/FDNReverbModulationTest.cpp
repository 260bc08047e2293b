/*
 * Drives a 32-line feedback delay network at 48 kHz and checks its outputs, gains and filter state
 * against independent results: an explicit Sylvester matrix, closed-form decay and smoothing
 * formulas, and a second network given the same input. The run helper feeds a whole signal in
 * blocks of 64 and collects both outputs, leaving the network's delay memory and gliding state as
 * they stand at the end. Checks that need a clean start therefore build a new network, while the
 * damping test carries one network through successive settings.
 */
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
    // Each pass doubles the side, so 32 is reached from 1 in five passes. A size that is not a
    // power of two would come back as the next larger power.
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
        // The last block may be shorter: 13000 samples make 203 blocks of 64 and one of 8.
        const std::size_t n = std::min<std::size_t>(64, input.size() - at);
        network.processBlockSplitAndSum(input.data() + at, out.first.data() + at, out.second.data() + at, n);
    }
    return out;
}
} // namespace

TEST(FastWalshHadamard, EqualsTheSylvesterMatrix)
{
    // The transform is linear, so its images of the 32 unit vectors determine it: unit vector c
    // must turn into column c. The values are small integers that floats hold exactly, so no
    // tolerance is needed.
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

TEST(FastWalshHadamard, EveryWidthGivesTheScalarButterfliesBitForBit)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    auto check = [&](auto values) {
        // Factors from 2^-20 to 2^19 mix very different magnitudes in one array, so adding in
        // another order would round differently and fail the comparison.
        for (float& v : values)
            v = value(random) * std::ldexp(1.0f, int(random() % 40) - 20);
        // Both transforms work in place, so the scalar one needs its own copy, taken before either
        // runs.
        auto scalar = values;
        Vesk::DSP::detail::fastWalshHadamardScalar(scalar);
        Vesk::DSP::detail::fastWalshHadamard(values);
        // Comparing bit patterns also tells 0.0f from -0.0f, which == treats as equal.
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(values[i]), std::bit_cast<std::uint32_t>(scalar[i])) << values.size() << " " << i;
    };
    for (int round = 0; round < 200; ++round)
    {
        // These arrays only choose the width; check overwrites their zeros with random values.
        check(std::array<float, 4>{});
        check(std::array<float, 8>{});
        check(std::array<float, 32>{});
        check(std::array<float, 64>{});
    }
}

TEST(FDNReverbModulation, WithoutGainsItIsABankOfSeparateDelays)
{
    auto network = std::make_unique<Network>(48000.0f);
    std::vector<float> input(40000, 0.0f);
    EXPECT_EQ(run(*network, input).first, input); // silence in, silence out

    // The new network keeps its default delays and has no decay set. The 40000 samples leave room
    // for returns at 24000 and 36000, where any feedback would show.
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
        // Interpolation weights that add up to 1 spread an impulse without changing its sum, so
        // two lines give 2 over this window however each is split.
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
    // A length below the minimum is stored as given and only the delay is raised to 48. The gain
    // follows the stored 20, giving about 0.17627; 48 would give about 0.17556, far outside the
    // tolerance.
    network->setLineLength(5, 20, true);
    EXPECT_EQ(network->lineLength(5), 20u);
    EXPECT_EQ(network->lineDelay(5), 48u);
    EXPECT_NEAR(network->gain(5), 0.176776692 * std::pow(0.001, 20.0 / 48000.0), 1e-6);
    network->setLineLength(2, 200000, false);
    EXPECT_EQ(network->lineLength(2), 200000u);
    std::vector<float> silence(64, 0.0f), a(64), b(64);
    // The requested length shows at once, but this change was not immediate, so the delay is
    // checked after a processed block. It is held to 95999, one less than the network's 96000.
    network->processBlockSplitAndSum(silence.data(), a.data(), b.data(), 64);
    EXPECT_EQ(network->lineDelay(2), 95999u);
}

TEST(FDNReverbModulation, KeepsItsEnergyWhenTheGainsEqualTheNormalisation)
{
    auto network = std::make_unique<Network>(48000.0f);
    // With no modulation the four modulated lines keep a steady delay, so energy stays within its
    // own 1000-sample round.
    for (std::size_t k = 0; k < 4; ++k)
        network->modulatedLine(k).setModulationDepth(0.0f);
    for (std::size_t k = 0; k < 32; ++k)
        network->setLineLength(k, 1000, true);
    // Beyond the 170000 ms limit the gains are 1 / sqrt(32). That scales the 32 x 32 Hadamard
    // matrix to an orthogonal one, which keeps the sum of squares.
    network->setDecayInMilliseconds(200000.0f);

    std::vector<float> a(1, 0.0f), b(1, 0.0f);
    double energy = 0.0;
    for (std::size_t n = 0; n < 60000; ++n)
    {
        const float x = n == 0 ? 1.0f : 0.0f;
        // Blocks of one sample let lineOutputs be read after every sample; a longer block would
        // hide the values in between.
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
            // The first round, ending at n = 999, comes before a full trip through the lines, so
            // it is dropped unchecked.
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
    // One-pole coefficient for a 4000 Hz cut-off at 48 kHz: exp(-0.5236), about 0.592.
    const float target = float(std::exp(-2.0 * 3.14159265358979323846 * 4000.0 / 48000.0));
    EXPECT_FLOAT_EQ(network->dampingTarget(), target);

    std::vector<float> silence(100, 0.0f), a(100), b(100);
    network->processBlockSplitAndSum(silence.data(), a.data(), b.data(), 1);
    // Each sample closes 0.003 of the remaining distance to the target. Starting from 0, the first
    // sample reaches about 0.00178.
    EXPECT_NEAR(network->dampingCoefficient(), target * 0.003, 1e-7);
    network->processBlockSplitAndSum(silence.data(), a.data(), b.data(), 99);
    // After 1 + 99 samples the distance left is 0.997^100 = 0.740 of the target, so the
    // coefficient is near 0.154. Splitting the samples over two calls must not matter.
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
    // Sample 12000 carries the plain lines. The damped network has already run 100 samples, so its
    // modulated lines may spread the impulse differently from the fresh network's.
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
    // The guard starts after the buffers and the network exist, so their own allocations are not
    // counted.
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

// The network works a block in chunks whose plain lines are read before they
// are written: however a run is split into calls, and whatever delay changes,
// fades, modulation and damping happen on the way, every output equals the
// sample-by-sample run's.
TEST(FDNReverbModulation, AnySplitIntoBlocksGivesTheSampleBySampleOutput)
{
    std::array<std::unique_ptr<Network>, 3> networks;
    for (auto& network : networks)
        network = std::make_unique<Network>(48000.0f);
    // The leading :: is needed because a test body is a member of a class derived from
    // testing::Test, whose own Run member would hide this type.
    std::array<::Run, 3> runs;
    std::mt19937 random(21);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::uniform_int_distribution<std::size_t> line(0, 31), segment(1, 3000), piece(1, 200);
    // The shortest and longest delays (and lengths clamped to them) beside ordinary ones.
    const std::array<std::uint64_t, 8> lengths{20, 48, 49, 95, 1021, 7919, 95999, 200000};
    std::uniform_int_distribution<std::size_t> pick(0, lengths.size() - 1);

    // Applies one change to all three networks. Random values must be drawn before the call, since
    // drawing inside it would give each network different settings.
    auto change = [&](auto&& apply) {
        for (auto& network : networks)
            apply(*network);
    };
    change([&](Network& n) {
        n.setDecayInMilliseconds(2500.0f);
        for (std::size_t k = 0; k < 32; ++k)
            n.setLineLength(k, 48 + 37 * k, true);
    });
    for (int round = 0; round < 60; ++round)
    {
        const std::size_t k = line(random);
        const std::uint64_t length = lengths[pick(random)];
        const bool immediate = round % 7 == 0;
        const float depth = float(round % 4) * 15.0f;
        // Every fifth round uses 20000, above the 19990 limit, to switch damping off; the others
        // lie between 2000 and 6000.
        const float damping = round % 5 == 0 ? 20000.0f : 2000.0f + 500.0f * float(round % 9);
        change([&](Network& n) {
            n.setLineLength(k, length, immediate);
            n.setLineLength((k + 5) % 32, lengths[(round + 3) % lengths.size()], false); // queued behind a fade
            n.modulatedLine(std::size_t(round) % 4).setModulationDepth(depth);
            n.modulatedLine(std::size_t(round + 1) % 4).setModulationRate(0.1f + 0.3f * float(round % 3));
            n.setDamping(damping);
        });

        std::vector<float> input(segment(random));
        for (float& x : input)
            x = round % 3 == 0 ? 0.0f : noise(random);
        for (std::size_t r = 0; r < runs.size(); ++r)
        {
            // Outputs are appended to the earlier rounds. The resizing comes before any pointer
            // into the vectors is taken, because it may move their storage.
            const std::size_t begin = runs[r].first.size();
            runs[r].first.resize(begin + input.size(), 0.0f);
            runs[r].second.resize(begin + input.size(), 0.0f);
            for (std::size_t at = 0; at < input.size();)
            {
                // Run 0 goes one sample at a time and is the reference, run 1 uses 64, and run 2
                // draws pieces of 1 to 200. The minimum keeps the last piece inside the segment.
                const std::size_t n = std::min(input.size() - at, r == 0 ? 1 : r == 1 ? 64 : piece(random));
                networks[r]->processBlockSplitAndSum(input.data() + at, runs[r].first.data() + begin + at,
                                                     runs[r].second.data() + begin + at, n);
                at += n;
            }
        }
    }
    for (std::size_t r = 1; r < runs.size(); ++r)
    {
        EXPECT_EQ(runs[r].first, runs[0].first) << r;
        EXPECT_EQ(runs[r].second, runs[0].second) << r;
        EXPECT_EQ(networks[r]->lineOutputs(), networks[0]->lineOutputs()) << r;
    }
    // Three silent runs would also be equal, so this makes sure that there was a signal to
    // compare.
    EXPECT_GT(*std::max_element(runs[0].first.begin(), runs[0].first.end()), 0.01f);
}
