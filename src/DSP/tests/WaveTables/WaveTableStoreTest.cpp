/*
 * Checks the prefilled wavetables against properties computed independently of the code that
 * builds them. The tests reach the tables through a helper that triggers the prefill or, in the
 * threading test, trigger it themselves, so none depends on another having run first. The spectral
 * test recomputes each cycle's harmonics with a plain DFT and compares them with the harmonic
 * limit of that table. All tests read the same static store and leave its contents unmodified once
 * built.
 */
#include "DSP/WaveTableStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

namespace
{
using namespace Vesk::DSP;

constexpr std::size_t N = WaveTable::kLength;
// Highest harmonic kept in each of a set's 16 tables. Limit times topFrequency is 0.6 throughout:
// table 0 reaches 0.6 / 1024, table 15 reaches 0.6 / 2 = 0.3.
constexpr int kLimits[16] = {1024, 683, 455, 303, 202, 135, 90, 60, 40, 27, 18, 12, 8, 5, 3, 2};

const std::vector<WaveTableSet>& tables()
{
    WaveTableStore::prefillTablesOnce();
    return WaveTableStore::s_wtbls;
}

// Magnitudes of bins 0..N/2 of one cycle, by a direct DFT in double.
std::vector<double> spectrum(const WaveTable& t)
{
    // Built on the first call and reused, since the spectral test alone transforms 80 tables. The
    // factors repeat every N steps, so bin * n is reduced modulo N instead of calling polar for
    // each term.
    static const auto twiddles = [] {
        std::vector<std::complex<double>> w(N);
        for (std::size_t k = 0; k < N; ++k)
            w[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / N);
        return w;
    }();
    // The samples are real, so bins above N/2 would only mirror those below.
    std::vector<double> m(N / 2 + 1);
    for (std::size_t bin = 0; bin <= N / 2; ++bin)
    {
        std::complex<double> acc = 0;
        for (std::size_t n = 0; n < N; ++n)
            acc += static_cast<double>(t.samples[n]) * twiddles[(bin * n) % N];
        m[bin] = std::abs(acc);
    }
    return m;
}

TEST(WaveTableStore, ElevenSetsOfSixteenTablesWithTheirHarmonicLimits)
{
    const auto& sets = tables();
    ASSERT_EQ(sets.size(), 11u);
    for (std::uint32_t s = 0; s < sets.size(); ++s)
    {
        // The other tests depend on this order: they index the sets by casting a BasicWave.
        EXPECT_EQ(sets[s].waveform, s);
        ASSERT_EQ(sets[s].tables.size(), 16u);
        for (std::size_t k = 0; k < 16; ++k)
        {
            EXPECT_FLOAT_EQ(sets[s].tables[k].topFrequency, 0.6f / static_cast<float>(kLimits[k]));
            // The extra sample at N repeats the first, closing the cycle.
            EXPECT_EQ(sets[s].tables[k].samples[N], sets[s].tables[k].samples[0]);
        }
    }
    EXPECT_EQ(waveTablesAsString[3], "SharkFin");
    EXPECT_EQ(waveTablesAsString.size(), 11u);
}

TEST(WaveTableStore, SineTablesHaveRmsOneHalfAndRunBackwardsInTime)
{
    const auto& sine = tables()[static_cast<std::size_t>(BasicWave::Sine)];
    double sum = 0;
    for (float v : sine.tables[0].samples)
        sum += static_cast<double>(v) * v;
    EXPECT_NEAR(std::sqrt(sum / (N + 1)), 0.5, 1e-6);
    // Two forward transforms reverse time: sin(2 pi t) becomes -sin(2 pi t).
    // (The RMS counts the guard sample, so the peak is a little above sqrt(1/2).)
    const double peak = 0.5 * std::sqrt(2.0 * (N + 1) / N);
    EXPECT_NEAR(sine.tables[0].samples[512], -peak, 1e-5);
    EXPECT_NEAR(sine.tables[0].samples[1536], peak, 1e-5);
    // A sine has only harmonic 1, below even the smallest limit of 2, so all 16 tables must match.
    for (const WaveTable& t : sine.tables)
        for (std::size_t n = 0; n <= N; ++n)
            ASSERT_NEAR(t.samples[n], sine.tables[0].samples[n], 1e-5);
}

// Independent DFT of every table of the harmonically rich shapes: no DC, no
// Nyquist, nothing above the table's limit.
TEST(WaveTableStore, NoDcNoNyquistAndNoHarmonicAboveTheLimit)
{
    const auto& sets = tables();
    for (BasicWave wave : {BasicWave::Saw, BasicWave::Square, BasicWave::SharkFin, BasicWave::RectifiedTriangle, BasicWave::White})
    {
        const auto& set = sets[static_cast<std::size_t>(wave)];
        for (std::size_t k = 0; k < 16; ++k)
        {
            SCOPED_TRACE(testing::Message() << waveTablesAsString[static_cast<std::size_t>(wave)] << " table " << k);
            const auto m = spectrum(set.tables[k]);
            const double peak = *std::max_element(m.begin(), m.end());
            // Relative to the strongest bin, because the white noise table is tiny in absolute
            // terms. A silent table fails too: 0 is not less than 0.
            const double floor = 2e-5 * peak;
            EXPECT_LT(m[0], floor);
            EXPECT_LT(m[N / 2], floor);
            double above = 0;
            // Table 0 would start at 1025, so its loop is empty; table 1 starts at 684.
            for (std::size_t bin = static_cast<std::size_t>(kLimits[k]) + 1; bin < N / 2; ++bin)
                above = std::max(above, m[bin]);
            EXPECT_LT(above, floor);
        }
    }
    // The noise tables are scaled to about 1e-5 (band-limiting can raise a peak a little).
    for (BasicWave wave : {BasicWave::NoiseFloor, BasicWave::White})
        for (const WaveTable& t : sets[static_cast<std::size_t>(wave)].tables)
            for (float v : t.samples)
                ASSERT_LE(std::fabs(v), 2e-5f);
}

TEST(WaveTableStore, ConcurrentFirstCallsBuildOnce)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock; the joins
    // come before the reads.
    std::vector<const WaveTableSet*> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            WaveTableStore::prefillTablesOnce();
            seen[i] = WaveTableStore::s_wtbls.data();
        });
    for (auto& t : threads)
        t.join();
    for (const WaveTableSet* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(WaveTableStore::s_wtbls.size(), 11u);
}
} // namespace
