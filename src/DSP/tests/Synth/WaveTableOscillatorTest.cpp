/*
 * Tests an oscillator that crossfades between two neighbouring waves out of three slots, reading
 * band-limited tables from a shared store. The expected samples come from a separate
 * double-precision read of the same tables, chosen through the oscillator's own band indices.
 * Setting a frequency changes the increment, but the tables follow only when chooseBands runs, so
 * the tests call it after setFrequency and before comparing output. Noise slots, the subtracted
 * pulse-width copy, phase wrapping and allocation are checked on top of that read.
 */
#include "DSP/WaveTableOscillator.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace Vesk::DSP;

constexpr float fs = 48000.0f;

// Runs the prefill before it touches the store, so a test that looks tables up here does not
// depend on an earlier test having filled them. The result refers to the store itself, which lets
// a later test compare addresses.
const WaveTableSet& storeSet(BasicWave wave)
{
    WaveTableStore::prefillTablesOnce();
    return WaveTableStore::s_wtbls[static_cast<std::size_t>(wave)];
}

// Straight-line interpolation of a landed table at a phase, in double.
double directRead(const WaveTable& table, double phase)
{
    // One cycle is 2048 samples, and the read also needs samples[i + 1]: a phase just below 1
    // gives i = 2047 and reads index 2048, one past the cycle. Phase 0.9 gives x = 1843.2, so i =
    // 1843 and t = 0.2. The phase must lie in [0, 1).
    const double x = phase * 2048.0;
    const auto i = static_cast<std::size_t>(x);
    const double t = x - static_cast<double>(i);
    return table.samples[i] + (static_cast<double>(table.samples[i + 1]) - table.samples[i]) * t;
}

WaveTableOscillator makeOscillator(BasicWave left, BasicWave center, BasicWave right)
{
    // The noise test seeds its reference twister with the same 5489; the two must change together.
    WaveTableOscillator osc(fs, 5489u);
    osc.setWaveset(0, left);
    osc.setWaveset(1, center);
    osc.setWaveset(2, right);
    return osc;
}

TEST(WaveTableOscillator, MorphSelectsThePairAndFractionAndTheReadCrossfadesTheLandedTables)
{
    struct Case
    {
        float morph;
        std::size_t pair;
        float fraction;
    };
    // Morph -1, 0 and 1 stand on slots 0, 1 and 2. At 1 and above the pair stays 1 with a fraction
    // just under 1, because pair 2 would need a fourth slot; 0.5 lies halfway between slots 1 and
    // 2.
    const Case cases[] = {{-1.0f, 0, 0.0f}, {-0.5f, 0, 0.5f}, {0.0f, 1, 0.0f}, {0.5f, 1, 0.5f},
                          {1.0f, 1, 0.999999f}, {3.0f, 1, 0.999999f}, {-7.0f, 0, 0.0f}};
    const std::array<BasicWave, 3> waves = {BasicWave::Saw, BasicWave::Triangle, BasicWave::Square};
    WaveTableOscillator osc = makeOscillator(waves[0], waves[1], waves[2]);
    osc.setFrequency(220.0f);
    osc.chooseBands();
    std::mt19937 phases(7);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.morph);
        osc.setMorphPosition(c.morph);
        EXPECT_EQ(osc.pairIndex(), c.pair);
        EXPECT_EQ(osc.morphFraction(), c.fraction);
        EXPECT_FALSE(osc.noiseOn());
        const WaveTable& lower = storeSet(waves[c.pair]).tables[osc.lowerBand()];
        const WaveTable& upper = storeSet(waves[c.pair + 1]).tables[osc.upperBand()];
        for (int k = 0; k < 200; ++k)
        {
            // The top 24 bits scaled by 2^-24 fit a float exactly, so the phase stays below 1;
            // scaling all 32 bits could round up to 1.
            const float phase = static_cast<float>(phases() >> 8) * 0x1p-24f;
            osc.setPhase(phase, 0.0f);
            const double expected = directRead(lower, phase) * (1.0 - c.fraction) + directRead(upper, phase) * c.fraction;
            ASSERT_NEAR(osc.getOutput(), expected, 1e-6) << phase;
        }
        osc.setPhase(0.0f, 0.0f);
        // At phase 0 the read falls on the first sample of both tables, so the crossfade can be
        // compared exactly instead of within a tolerance.
        EXPECT_EQ(osc.getOutput(), lower.samples[0] * (1.0f - c.fraction) + upper.samples[0] * c.fraction);
    }
}

TEST(WaveTableOscillator, InterpolationLandsOnItsEndsAndKeepsZeroCrossingsExact)
{
    struct Case
    {
        float p, q, t, expected;
    };
    const Case cases[] = {
        {0.3f, 0.7f, 1.0f, 0.7f}, {0.3f, 0.7f, 0.0f, 0.3f}, {-0.3f, -0.9f, 1.0f, -0.9f},
        {-1.0f, 1.0f, 0.5f, 0.0f}, {0.5f, -0.5f, 0.5f, 0.0f}, {0.0f, 0.8f, 0.25f, 0.2f},
        // across zero, p + t (q - p) would miss q at t = 1
        {-0.206465065f, 0.871078134f, 1.0f, 0.871078134f}, {0.756234884f, -0.540845573f, 1.0f, -0.540845573f},
    };
    // The comparison is exact: t = 1 must return q bit for bit, and opposite values must cancel to
    // 0 at the midpoint.
    for (const auto& c : cases)
        EXPECT_EQ(WaveTableOscillator::interpolate(c.p, c.q, c.t), c.expected) << c.p << " " << c.q << " " << c.t;
}

TEST(WaveTableOscillator, BandIsTheFirstTableWhoseTopFrequencyExceedsTwiceTheFrequencyOverTheRate)
{
    WaveTableOscillator osc = makeOscillator(BasicWave::Saw, BasicWave::Square, BasicWave::Sine);
    const auto& tables = storeSet(BasicWave::Saw).tables;
    std::vector<float> frequencies = {8.0f, 27.5f, 110.0f, 440.0f, 1000.0f, 3520.0f, 8000.0f, 12543.0f, 20000.0f, 30000.0f};
    for (const auto& table : tables) // just below and just above every band edge
        for (const float factor : {0.999f, 1.001f})
            frequencies.push_back(table.topFrequency * fs / 2.0f * factor);
    for (const float f : frequencies)
    {
        osc.setFrequency(f);
        EXPECT_EQ(osc.increment(), f / fs);
        EXPECT_EQ(osc.period(), fs / f);
        osc.chooseBands();
        // For example, 440 Hz at 48 kHz gives 880 / 48000 = 0.0183.
        const float limit = 2.0f * f / fs;
        const std::size_t band = osc.lowerBand();
        EXPECT_EQ(osc.upperBand(), band) << f; // every landed set shares the ladder
        // The last table is also the fallback when no top frequency exceeds the limit, so this
        // check is skipped for it in that case. 30000 Hz, for instance, has a limit of 1.25.
        if (band + 1 < tables.size() || tables[band].topFrequency > limit)
        {
            EXPECT_GT(tables[band].topFrequency, limit) << f;
        }
        // Together with the check above, this proves that the band is the first match and not just
        // some match.
        for (std::size_t b = 0; b < band; ++b)
            EXPECT_LE(tables[b].topFrequency, limit) << f << " band " << b;
    }
    osc.setFrequency(440.0f);
    osc.chooseBands();
    const std::size_t kept = osc.lowerBand();
    osc.setFrequency(8000.0f); // bands stay until the next choice
    EXPECT_EQ(osc.lowerBand(), kept);
}

TEST(WaveTableOscillator, WhiteSlotsMixNoiseByTheirCrossfadeWeight)
{
    struct Case
    {
        BasicWave left, center;
        float morph;
        bool on;
        float mix;
    };
    // Morph -0.75 gives pair 0 and fraction 0.25, so the lower slot weighs 0.75 and the upper
    // 0.25. Two White slots add up to 1 at any fraction.
    const Case cases[] = {
        {BasicWave::White, BasicWave::Sine, -0.75f, true, 0.75f}, // lower White, fraction 0.25
        {BasicWave::Sine, BasicWave::White, -0.75f, true, 0.25f},
        {BasicWave::White, BasicWave::White, -0.3f, true, 1.0f},
        {BasicWave::Saw, BasicWave::Sine, -0.75f, false, 0.0f},
    };
    for (const auto& c : cases)
    {
        WaveTableOscillator osc = makeOscillator(c.left, c.center, BasicWave::Sine);
        osc.setMorphPosition(c.morph);
        EXPECT_EQ(osc.noiseOn(), c.on);
        EXPECT_NEAR(osc.noiseMix(), c.mix, 1e-6);
    }

    // The rendered noise is the mix times the twister's value over [-2, 2).
    WaveTableOscillator osc = makeOscillator(BasicWave::White, BasicWave::Sine, BasicWave::Sine);
    osc.setMorphPosition(-0.75f);
    osc.setFrequency(100.0f);
    osc.chooseBands();
    std::mt19937 reference(5489u);
    std::array<float, 16> out{};
    osc.render(out.data(), out.size());
    // This twin is never rendered: getOutput supplies the table part without noise, and its phase
    // is moved by hand after each sample.
    WaveTableOscillator silent = makeOscillator(BasicWave::White, BasicWave::Sine, BasicWave::Sine);
    silent.setMorphPosition(-0.75f);
    silent.setFrequency(100.0f);
    silent.chooseBands();
    for (std::size_t k = 0; k < out.size(); ++k)
    {
        // Maps a 32-bit draw to [-2, 2), one draw per sample: 0 gives -2 and 2^31 gives 0.
        const double noise = -2.0 + static_cast<double>(reference()) * 0x1p-32 * 4.0;
        ASSERT_NEAR(out[k], silent.getOutput() + 0.75 * noise, 1e-6) << k;
        silent.setPhase(silent.phase() + silent.increment(), 0.0f);
    }
}

TEST(WaveTableOscillator, PulseWidthModeSubtractsNoneAQuarterOrAllOfTheOffsetCopy)
{
    struct Case
    {
        std::int32_t mode;
        double gain;
    };
    for (const Case c : {Case{WaveTableOscillator::PulseWidthOff, 0.0}, Case{WaveTableOscillator::PulseWidthSoft, 0.25},
                         Case{WaveTableOscillator::PulseWidthStrong, 1.0}})
    {
        SCOPED_TRACE(c.mode);
        WaveTableOscillator osc = makeOscillator(BasicWave::Saw, BasicWave::Sine, BasicWave::Sine);
        // Morph -1 has fraction 0, so the output depends on the Saw table alone and one directRead
        // per phase is enough.
        osc.setMorphPosition(-1.0f);
        osc.setFrequency(1234.5f);
        osc.chooseBands();
        osc.setPulseWidthMode(c.mode);
        // The increment is about 0.0257, so the main phase starting at 0.9 wraps after four
        // samples while the offset copy runs from 0.3 to about 0.71 without wrapping.
        osc.setPhase(0.9f, 0.3f);
        const WaveTable& table = storeSet(BasicWave::Saw).tables[osc.lowerBand()];
        std::array<float, 16> out{};
        osc.render(out.data(), out.size());
        double phase = 0.9, offset = 0.3;
        const double inc = osc.increment();
        for (std::size_t k = 0; k < out.size(); ++k)
        {
            ASSERT_NEAR(out[k], directRead(table, phase) - c.gain * directRead(table, offset), 2e-5) << k;
            phase = std::fmod(phase + inc, 1.0);
            offset = std::fmod(offset + inc, 1.0);
        }
        // With the mode off, the offset phase is not advanced and keeps its 0.3.
        EXPECT_NEAR(osc.offsetPhase(), c.mode == 0 ? 0.3 : offset, 1e-5);
    }
}

TEST(WaveTableOscillator, PulseWidthRampMovesOverTenMillisecondsOfControlStepsAndSetsTheOffsetPhase)
{
    WaveTableOscillator osc = makeOscillator(BasicWave::Saw, BasicWave::Sine, BasicWave::Sine);
    osc.setPulseWidthMode(WaveTableOscillator::PulseWidthSoft);
    osc.setPhase(0.75f, 0.75f);
    osc.setPulseWidthTarget(0.5f);
    // 480 is 0.01 x 48000, counted in calls of stepPulseWidthRamp; each call moves the offset by
    // 0.5 / 480.
    EXPECT_EQ(osc.pulseWidthRampSteps(), 480u);
    osc.stepPulseWidthRamp();
    EXPECT_NEAR(osc.pulseWidthOffset(), 0.5 / 480.0, 1e-7);
    EXPECT_NEAR(osc.offsetPhase(), 0.75 + 0.5 / 480.0, 1e-6);
    for (int k = 1; k < 480; ++k)
        osc.stepPulseWidthRamp();
    // Equality is exact, so the last step has to land on the target; 480 summed float increments
    // could miss it slightly.
    EXPECT_EQ(osc.pulseWidthOffset(), 0.5f);
    EXPECT_EQ(osc.pulseWidthRampSteps(), 0u);
    EXPECT_NEAR(osc.offsetPhase(), 0.25, 1e-6); // 0.75 + 0.5 wrapped
}

TEST(WaveTableOscillator, WaveChangesAndRenderingAllocateNothing)
{
    WaveTableOscillator osc = makeOscillator(BasicWave::Sine, BasicWave::Sine, BasicWave::Sine);
    osc.setFrequency(20000.0f);
    osc.chooseBands();
    std::array<float, 16> out{};
    Morvel::Testing::NoAllocationGuard guard;
    // The waves go round the three slots, so slot 1 ends with the last w that leaves remainder 1,
    // which the address check below expects to be RectifiedTriangle.
    for (std::uint32_t w = 0; w < WaveTableStore::kWaveforms; ++w)
    {
        osc.setWaveset(w % 3, static_cast<BasicWave>(w));
        osc.setMorphPosition(-1.0f + 0.2f * static_cast<float>(w));
        osc.setPulseWidthMode(static_cast<std::int32_t>(w % 3));
        osc.render(out.data(), out.size());
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
    EXPECT_EQ(&osc.waveset(1), &storeSet(BasicWave::RectifiedTriangle)); // a pointer into the store, not a copy
    for (float v : out)
        EXPECT_TRUE(std::isfinite(v));
}

TEST(WaveTableOscillator, APhaseBeyondOneCycleWrapsIntoTheTable)
{
    const std::pair<float, float> cases[] = {{0.5f, 0.5f}, {1.0f, 0.0f}, {1.25f, 0.25f}, {3.5f, 0.5f}, {-0.25f, 0.75f}};
    for (const auto& [in, out] : cases)
        EXPECT_FLOAT_EQ(WaveTableOscillator::wrap(in), out) << in;
    WaveTableOscillator osc = makeOscillator(BasicWave::Saw, BasicWave::Sine, BasicWave::Sine);
    // At 3.3 cycles per sample, subtracting 1 once per sample would let the phase grow without
    // bound; the whole cycles have to be removed.
    osc.setFrequency(3.3f * fs); // an increment above one cycle per sample
    std::array<float, 16> out{};
    osc.render(out.data(), out.size());
    EXPECT_GE(osc.phase(), 0.0f);
    EXPECT_LT(osc.phase(), 1.0f);
}
} // namespace
