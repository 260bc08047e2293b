/*
 * Recomputes the delay line lengths of the reverb's two networks independently and compares them
 * with what the engine chose. rawLengths() gives the unrounded design of one network,
 * increasingPrimes() turns such a list into distinct primes, and lengthsOf() reads the engine's
 * result in line order. Whether the two networks share one list or have one each depends on how
 * close their sizes are. The relative size has to be set before a program is loaded, because the
 * expected lengths include it.
 */
#include "Engine/Processors/ReverbProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

using namespace Vesk::Engine;
using Engine = ReverbProcessor::Engine;
using Vesk::Reverb::c_progSet;

namespace {

bool isPrime(std::uint64_t n)
{
    if (n < 2) {
        return false;
    }
    // Trial division up to the square root is enough, since a larger factor would need a smaller
    // partner.
    for (std::uint64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

// Returns n itself when it is already prime, so 101 stays 101.
std::uint64_t nextPrime(std::uint64_t n)
{
    while (!isPrime(n)) {
        ++n;
    }
    return n;
}

/// Sorted raw lengths made strictly increasing primes of at least 101.
std::vector<std::uint64_t> increasingPrimes(std::vector<std::uint64_t> raw)
{
    std::sort(raw.begin(), raw.end());
    // Each result raises the lower bound for the next one, which separates duplicates: 90, 90, 104
    // become 101, 103, 107.
    std::uint64_t next = 101;
    for (auto& v : raw) {
        v = nextPrime(std::max(v, next));
        next = v + 1;
    }
    return raw;
}

/// The raw lengths of a network of size s: nearest(fs·R·s·(1 + (S − 1)·g[k]) / 330),
/// with the curve g written out from the program's line curve.
std::vector<std::uint64_t> rawLengths(Vesk::Reverb::ProgramRecord const& p, float size, float relative)
{
    double const a = p.lineCurve;
    std::vector<std::uint64_t> raw;
    for (int k = 0; k < 32; ++k) {
        double const g = a >= 0 ? std::pow(k / 31.0, std::exp2(2 * a)) : 1 - std::pow((31 - k) / 31.0, std::exp2(-2 * a));
        double const length = 48000.0 * relative * size * (1 + (p.sizeSpread - 1) * g) / 330.0;
        // Adding just under a half before truncation rounds to nearest with exact halves going
        // down: 100.5 gives 100, 100.6 gives 101.
        raw.push_back(static_cast<std::uint64_t>(length + 0.49999997));
    }
    return raw;
}

std::vector<std::uint64_t> lengthsOf(Engine::Network const& network)
{
    std::vector<std::uint64_t> lengths;
    for (std::size_t k = 0; k < 32; ++k) {
        lengths.push_back(network.lineLength(k));
    }
    return lengths;
}

} // namespace

TEST(ReverbSizing, EveryProgramAtEverySizeGetsPrimeLinesInRange)
{
    // One engine serves all programs and sizes, so lengths left over from an earlier load would
    // show up as well.
    auto const engine = std::make_unique<Engine>(48000.0f, 64);
    for (unsigned index = 0; index < c_progSet.size(); ++index) {
        auto const& program = c_progSet[index];
        for (float relative : {0.1f, 1.0f, 4.0f}) {
            SCOPED_TRACE(std::string(program.name) + " at " + std::to_string(relative));
            engine->adjustRelativeSizeImpl(relative);
            engine->loadProgramRecord<true>(program); // the lengths at once, so the delays can be read
            auto const low = lengthsOf(engine->network(0));
            auto const high = lengthsOf(engine->network(1));
            for (std::size_t band = 0; band < 2; ++band) {
                auto const& network = engine->network(band);
                for (std::size_t k = 0; k < 32; ++k) {
                    auto const length = network.lineLength(k);
                    EXPECT_TRUE(isPrime(length) && length >= 101) << length;
                    EXPECT_GE(network.lineDelay(k), 48u);
                    EXPECT_LE(network.lineDelay(k), 95999u);
                    // The delay follows the prime length but is capped at 95999, while
                    // lineLength() may go beyond that. The lower bound of 48 cannot take effect,
                    // as lengths start at 101.
                    EXPECT_EQ(network.lineDelay(k), std::clamp<std::uint64_t>(length, 48, 95999));
                }
            }
            if (std::fabs(program.lowBandSize - program.highBandSize) < 0.1f) {
                // One sorted list of 64, dealt out alternately.
                auto raw = rawLengths(program, program.lowBandSize, relative);
                auto const rawHigh = rawLengths(program, program.highBandSize, relative);
                raw.insert(raw.end(), rawHigh.begin(), rawHigh.end());
                auto const all = increasingPrimes(raw);
                for (std::size_t j = 0; j < 32; ++j) {
                    // Low takes positions 0, 2 to 62 and high takes 1, 3 to 63, so no prime occurs
                    // in both networks.
                    EXPECT_EQ(low[j], all[2 * j]) << j;
                    EXPECT_EQ(high[j], all[2 * j + 1]) << j;
                }
            } else {
                // With separate lists each network starts again from 101, so the two may have
                // primes in common.
                EXPECT_EQ(low, increasingPrimes(rawLengths(program, program.lowBandSize, relative)));
                EXPECT_EQ(high, increasingPrimes(rawLengths(program, program.highBandSize, relative)));
                // The modulated lines 0 to 3 are the four shortest of each network.
                EXPECT_TRUE(std::is_sorted(low.begin(), low.end()));
                EXPECT_TRUE(std::is_sorted(high.begin(), high.end()));
            }
        }
    }
    // Makes sure that at least one program goes through the shared branch above.
    EXPECT_LT(std::fabs(c_progSet[2].lowBandSize - c_progSet[2].highBandSize), 0.1f) << "Plate shares its list";
}

TEST(ReverbSizing, ASpreadOfOneGivesEveryLineOfANetworkOneLength)
{
    auto const engine = std::make_unique<Engine>(48000.0f, 64);
    // Taken by value, so changing the spread leaves the program table untouched.
    for (auto program : c_progSet) {
        SCOPED_TRACE(program.name);
        program.sizeSpread = 1.0f;
        engine->loadProgramRecord<true>(program);
        for (std::size_t band = 0; band < 2; ++band) {
            float const size = band == 0 ? program.lowBandSize : program.highBandSize;
            // With a spread of 1 the curve drops out and all 32 raw lengths are equal. The engine
            // is then expected to repeat one prime instead of climbing to distinct ones, and to do
            // so per network even where the sizes are close. No relative size appears here because
            // the engine's is left at its initial value.
            auto const expected = nextPrime(std::max<std::uint64_t>(
                101, static_cast<std::uint64_t>(48000.0 * size / 330.0 + 0.49999997)));
            auto const lengths = lengthsOf(engine->network(band));
            EXPECT_EQ(lengths, std::vector<std::uint64_t>(32, expected));
        }
    }
}
