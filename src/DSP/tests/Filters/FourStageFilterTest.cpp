/*
 * Tests a four-stage low-pass filter whose character is a weighted mix of its input and stage
 * outputs. Setters start ramps of the coefficient and resonance, and processBlock advances them,
 * so tests that need settled values first run silent blocks or set the smoothing time to zero.
 * Expected values come from a separate model of one stage, from linear interpolation along a ramp,
 * or from the filter's static functions. The longest test runs several filters through
 * processLanes and compares them bit for bit with twins processed one by one.
 */
#include "DSP/FourStageFilter.h"

#include "Morvel/Testing/AllocationTrap.h"
#include "DSP/Testing/Reference.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <complex>
#include <numbers>
#include <random>
#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
using namespace Vesk::DSP;
using Vesk::DSP::TestSupport::measure;

// A filter with every ramp settled, at the given cut-off and character.
std::unique_ptr<FourStageFilter> settledFilter(float fs, float cutoff, int character, float resonance = 0.0f)
{
    // The smoothing time is set to zero first, so that the cut-off and resonance set next take
    // effect at once instead of starting new ramps. The input is silent, so no signal is left in
    // the stages for the caller's measurement.
    auto f = std::make_unique<FourStageFilter>(fs);
    f->setSmoothingTime(0.0f);
    f->setCutoffFrequency(cutoff);
    f->setResonance(resonance);
    f->setFilterCharacter(character);
    float in[64] = {}, out[64];
    f->processBlock(in, out, 64); // blends the character in
    f->processBlock(in, out, 64); // ends the construction ramps
    return f;
}

double gainAt(FourStageFilter& f, double fs, double hz, std::complex<double>* h)
{
    *h = measure(
        [&](float x) {
            // The measurement supplies one sample at a time, so the filter runs in blocks of one.
            // The character must be blended in beforehand, or the blend would fall into the
            // measurement.
            float y;
            f.processBlock(&x, &y, 1);
            return y;
        },
        fs, hz, 0.01, 20000, 40);
    return std::abs(*h);
}

// Small-signal responses of all twelve characters, without resonance,
// against the weighted sum of powers of one one-pole stage
// H1(z) = (1 - a) / (1 - a z^-1), evaluated independently.
TEST(FourStageFilter, EveryCharacterMixesTheStageResponsesByItsWeights)
{
    constexpr double fs = 48000.0;
    for (int character = 0; character < FourStageFilter::kCharacterCount; ++character)
    {
        SCOPED_TRACE(character);
        auto f = settledFilter(static_cast<float>(fs), 700.0f, character);
        // The coefficient is read back from the filter, not derived from 700 Hz. The test thus
        // judges the mixing weights alone, and an error in the cut-off law shows up in the other
        // tests.
        const double a = f->stages().coefficient();
        const auto& w = FourStageFilter::m_coefficients[character];
        for (double hz : {60.0, 700.0, 2500.0, 9000.0})
        {
            const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / fs);
            // At 0 Hz z1 is 1 and the stage gain is (1 - a) / (1 - a) = 1, so the model's gain
            // there is the plain sum of the weights.
            const std::complex<double> h1 = (1.0 - a) / (1.0 - a * z1);
            const double w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4];
            // Horner's form of w0 + w1 h1 + w2 h1^2 + w3 h1^3 + w4 h1^4: weight k belongs to the
            // signal after k stages, weight 0 to the input.
            const std::complex<double> model = w0 + h1 * (w1 + h1 * (w2 + h1 * (w3 + h1 * w4)));
            std::complex<double> measured;
            gainAt(*f, fs, hz, &measured);
            // The complex values are subtracted before taking the magnitude, so a phase or sign
            // error fails as well as a wrong gain.
            EXPECT_NEAR(std::abs(measured - model), 0.0, 2e-3 * (1.0 + std::abs(model))) << hz << " Hz";
        }
    }
}

TEST(FourStageFilter, AFreshFilterIsTheUninvertedOneStageLowPass)
{
    FourStageFilter f(48000.0f);
    // Two seconds of a constant give the construction ramps and the stage time to settle before
    // the last sample is read.
    std::vector<float> in(96000, 0.01f), out(96000);
    f.processBlock(in.data(), out.data(), in.size());
    EXPECT_NEAR(out.back(), 0.01f, 1e-5f); // DC gain +1, not -1
    EXPECT_EQ(f.stages().weights(), FourStageFilter::m_coefficients[0]);
}

TEST(FourStageFilter, RampsReachTheirTargetsAfterTheSmoothingTime)
{
    FourStageFilter f(48000.0f);
    f.setSmoothingTime(0.01f); // 480 samples
    float in[64] = {}, out[64];
    for (int i = 0; i < 1000; ++i)
        f.processBlock(in, out, 64); // the construction ramps end
    f.setCutoffFrequency(5000.0f);
    f.setCutoffFrequency(5000.0f); // the same value starts nothing
    // This is the coefficient of a one-pole stage, exp(-2 pi f / fs), at the pre-warped cut-off in
    // the classic style. A higher cut-off gives a smaller coefficient.
    const float target = static_cast<float>(std::exp(-2.0 * 3.141592653589793 * FourStageFilter::prewarp(5000.0f, false) / 48000.0));
    const float start = f.stages().coefficient();
    for (int i = 0; i < 7; ++i)
        f.processBlock(in, out, 64); // 448 samples
    EXPECT_TRUE(f.stages().rampsRunning());
    EXPECT_NE(f.stages().coefficient(), target);
    // The ramp is linear: after 448 of 480 samples it has covered 14/15, about 93%, of the way.
    EXPECT_NEAR(f.stages().coefficient(), start + (target - start) * 448.0f / 480.0f, 1e-4f);
    // This block brings the count to 512, so the ramp ends inside it. It must land on the target
    // exactly, without a rest from added-up increments.
    f.processBlock(in, out, 64);
    EXPECT_FALSE(f.stages().rampsRunning());
    EXPECT_EQ(f.stages().coefficient(), target);

    // Pre-warped cut-offs are limited to 10 Hz .. 22 kHz.
    f.setSmoothingTime(0.0f);
    f.setCutoffFrequency(2.0f);
    // The lower limit gives a coefficient of about 0.9987, the upper one below about 0.056.
    EXPECT_EQ(f.stages().coefficient(), static_cast<float>(std::exp(-2.0 * 3.141592653589793 * 10.0 / 48000.0)));
    f.setCutoffFrequency(30000.0f);
    EXPECT_EQ(f.stages().coefficient(), static_cast<float>(std::exp(-2.0 * 3.141592653589793 * 22000.0 / 48000.0)));
}

TEST(FourStageFilter, ResonanceFallsAboveAnEighthOfTheRateAndIsLimitedAtHighCutoffs)
{
    {
        FourStageFilter f(48000.0f);
        f.setResonance(1.0f);
        f.setCutoffFrequency(12000.0f);
        // An eighth of 48 kHz is 6 kHz. At twice that the full 3.9 is halved to 1.95, while 3 kHz
        // lies below the corner and keeps it.
        EXPECT_FLOAT_EQ(f.effectiveResonance(), 3.9f * 6000.0f / 12000.0f);
        f.setCutoffFrequency(3000.0f);
        EXPECT_FLOAT_EQ(f.effectiveResonance(), 3.9f);
    }
    struct Case
    {
        float cutoff;
        double expected;
    };
    // At 192 kHz the corner lies at 24 kHz, above both cut-offs, so the fall tested above plays no
    // part. The lower value at 20 kHz comes from the separate limit.
    for (const Case& c : {Case{20000.0f, 1.7222}, Case{12000.0f, 3.9}})
    {
        SCOPED_TRACE(c.cutoff);
        FourStageFilter f(192000.0f);
        f.setSmoothingTime(0.001f);
        f.setResonance(1.0f);
        f.setCutoffFrequency(c.cutoff);
        float in[64] = {}, out[64];
        // The cap on the number of blocks makes a ramp that fails to end show up as a failed
        // check, not as an endless loop.
        for (int i = 0; i < 10000 && f.stages().rampsRunning(); ++i)
            f.processBlock(in, out, 64);
        f.processBlock(in, out, 64);
        EXPECT_NEAR(f.stages().resonance(), c.expected, 1e-3);
    }
    // Without smoothing no ramp ends, so the limit never applies.
    FourStageFilter f(192000.0f);
    f.setSmoothingTime(0.0f);
    f.setResonance(1.0f);
    f.setCutoffFrequency(20000.0f);
    EXPECT_FLOAT_EQ(f.stages().resonance(), 3.9f);
}

TEST(FourStageFilter, ACharacterChangeBlendsOverExactlyOneBlockAndBadCharactersAreIgnored)
{
    auto f = settledFilter(48000.0f, 1000.0f, 0);
    const float coefficient = f->stages().coefficient();
    std::vector<float> in(64, 0.1f), out(64);
    EXPECT_TRUE(f->setFilterCharacter(9));
    f->processBlock(in.data(), out.data(), 64);
    // Exact equality shows that the blend ends on the table row itself after one block of 64.
    EXPECT_EQ(f->stages().weights(), FourStageFilter::m_coefficients[9]);
    EXPECT_EQ(f->stages().coefficient(), coefficient);

    // Valid characters are 0 to 11, so 12 is the first one past the end. A block is processed
    // after each refusal to show that no blend was started.
    for (int bad : {12, -1, 1000})
    {
        EXPECT_FALSE(f->setFilterCharacter(bad));
        EXPECT_EQ(f->filterCharacter(), 9);
        f->processBlock(in.data(), out.data(), 64);
        EXPECT_EQ(f->stages().weights(), FourStageFilter::m_coefficients[9]);
    }
    EXPECT_NO_THROW(FourStageFilter::checkFilterCharacter(11));
    try
    {
        // Unlike setFilterCharacter, which returns false, this check reports a bad character by
        // throwing. FAIL is reached just when the call returns normally.
        FourStageFilter::checkFilterCharacter(12);
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "Trying to set Filter character out of range");
    }

    // A silent block takes the new weights at once.
    f->setFilterCharacter(4);
    f->skipBlock(64);
    EXPECT_EQ(f->stages().weights(), FourStageFilter::m_coefficients[4]);
}

// The style laws' worked values: pre-warped cut-offs and where each law reaches
// the 22 kHz limit.
TEST(FourStageFilter, ClassicAndModernWarpTheCutoffByTheirOwnLaws)
{
    struct Case
    {
        float hz;
        bool modern;
        double warped;
    };
    // Classic lowers these cut-offs, modern raises them. The last two cases lie on either side of
    // a break in the modern law: 1 Hz more at the input gives 7 Hz less at the output.
    const Case cases[] = {
        {1000.0f, false, 943.4},  {1000.0f, true, 1005.2},  {10000.0f, false, 6805.2},
        {10000.0f, true, 18484.4}, {2800.0f, true, 2864.5}, {2801.0f, true, 2857.5},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(FourStageFilter::prewarp(c.hz, c.modern), c.warped, 0.06) << c.hz << (c.modern ? " modern" : " classic");

    const float limit = static_cast<float>(std::exp(-2.0 * std::numbers::pi * 22000.0 / 48000.0));
    for (bool modern : {false, true})
    {
        // Modern reaches the limit at a much lower cut-off than classic. Testing 5 Hz to either
        // side, such as 11150 and 11160 Hz, pins the place where the coefficient stops changing.
        const float from = modern ? 11155.0f : 20807.0f;
        EXPECT_NE(FourStageFilter::coefficientFor(from - 5.0f, modern, 48000.0f), limit) << modern;
        EXPECT_EQ(FourStageFilter::coefficientFor(from + 5.0f, modern, 48000.0f), limit) << modern;
        EXPECT_EQ(FourStageFilter::coefficientFor(21000.0f, modern, 48000.0f), limit) << modern;
    }
}

TEST(FourStageFilter, TheStyleSwitchRampsThePresentCutoffToItsNewCoefficient)
{
    FourStageFilter f(48000.0f);
    f.setSmoothingTime(0.01f); // 480 samples
    f.setCutoffFrequency(1000.0f);
    float in[480] = {}, out[480];
    for (int i = 0; i < 120; ++i)
        f.processBlock(in, out, 480); // the construction ramps end
    const float classic = FourStageFilter::coefficientFor(1000.0f, false, 48000.0f);
    const float modern = FourStageFilter::coefficientFor(1000.0f, true, 48000.0f);
    // The midpoint checked below is valid only if the ramp starts exactly here, so a mismatch
    // stops the test.
    ASSERT_EQ(f.stages().coefficient(), classic);

    f.setModern(true);
    EXPECT_TRUE(f.isModern());
    f.processBlock(in, out, 240);
    // Half of the 480 samples have passed, so the coefficient is the mean of both styles: from
    // about 0.884 towards 0.877, it stands near 0.880.
    EXPECT_NEAR(f.stages().coefficient(), 0.5f * (classic + modern), 1e-5f); // the two differ by 7e-3
    f.processBlock(in, out, 240);
    EXPECT_EQ(f.stages().coefficient(), modern);

    // The same style again restarts the ramp, which ends where it was.
    f.setModern(true);
    EXPECT_TRUE(f.stages().rampsRunning());
    f.processBlock(in, out, 480);
    EXPECT_FALSE(f.stages().rampsRunning());
    EXPECT_EQ(f.stages().coefficient(), modern);

    // Later cut-off changes keep the style; without smoothing the switch jumps.
    f.setSmoothingTime(0.0f);
    f.setCutoffFrequency(5000.0f);
    EXPECT_EQ(f.stages().coefficient(), FourStageFilter::coefficientFor(5000.0f, true, 48000.0f));
    f.setModern(false);
    EXPECT_EQ(f.stages().coefficient(), FourStageFilter::coefficientFor(5000.0f, false, 48000.0f));
}

// Filters run side by side, one per vector lane, give bit for bit what each
// gives alone, whatever state its ramps are in: settled, running past the
// block, ending inside it (resonance only, coefficient only, both), no
// smoothing, the resonance limit at high cut-offs, either style; with one to
// eleven filters (four-lane turns, eight-lane turns where the processor has
// AVX, and a remainder).
TEST(FourStageFilter, FiltersSideBySideMatchEachFilterAlone)
{
    constexpr std::size_t lanes = 11;
    // At 48 kHz 0.0003 s is about 14 samples, so that ramp can end inside a block of 16. A time of
    // 1 s outlasts the roughly 4600 samples of a run, and 0 makes changes jump.
    const float smoothing[lanes] = {0.001f, 0.0005f, 0.0f, 1.0f, 0.002f, 0.0003f, 0.001f, 0.0f, 0.0007f, 0.001f, 0.004f};
    for (std::size_t used = 1; used <= lanes; ++used)
    {
        std::vector<FourStageFilter> side(used, FourStageFilter(48000.0f)), alone(used, FourStageFilter(48000.0f));
        for (std::size_t j = 0; j < used; ++j)
            for (auto* f : {&side[j], &alone[j]})
            {
                f->setSmoothingTime(smoothing[j]);
                // Neighbouring lanes get different characters (3, 5, 7 and so on) and boosts, so a
                // value taken from the wrong lane changes the output.
                f->setFilterCharacter(static_cast<int>((3 + 2 * j) % 12));
                f->setResonanceBoost(1.0f + static_cast<float>(j));
                f->processBlock(std::array<float, 16>{}.data(), std::array<float, 16>{}.data(), 16); // the blend
            }
        std::mt19937 random(3);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        // Sized for eleven lanes with 16 samples in each of 400 rounds. Shorter blocks and fewer
        // lanes use less, so the read position stays inside.
        std::vector<float> input(16 * lanes * 400);
        for (float& x : input)
            x = uniform(random);
        std::size_t at = 0;
        const std::size_t counts[] = {16, 5, 16, 11, 1, 16, 16};
        for (std::size_t round = 0; round < 400; ++round)
        {
            for (std::size_t j = 0; j < used; ++j)
                for (auto* f : {&side[j], &alone[j]})
                {
                    // Lanes change at different intervals, lane 0 every 2 rounds and lane 10 every
                    // 12. Every third round picks a high cut-off, from 14 kHz up to nearly 30 kHz,
                    // to reach the limits; the others stay below 5 kHz.
                    if (round % (j + 2) == 0)
                        f->setCutoffFrequency(round % 3 == 0 ? 14000.0f + 40.0f * static_cast<float>(round) : 300.0f + 11.0f * static_cast<float>(round));
                    if (round % 5 == j % 5)
                        f->setResonance(0.1f * static_cast<float>((round + j) % 20));
                    if (round % 7 == j % 7)
                        f->setModern(!f->isModern());
                }
            const std::size_t count = counts[round % std::size(counts)];
            std::vector<std::array<float, 16>> a(used), b(used);
            // Entries from used onwards stay null; processLanes is told the number of lanes in
            // use.
            std::array<Filter1Pole4StageSmooth*, lanes> filters{};
            std::array<float*, lanes> blocks{};
            for (std::size_t j = 0; j < used; ++j)
            {
                for (std::size_t i = 0; i < count; ++i)
                    a[j][i] = b[j][i] = 4.0f * input[at++];
                filters[j] = &side[j].stages();
                blocks[j] = a[j].data();
                // The twin gets the same samples and also works in place, so a and b hold the two
                // outputs after the next call.
                alone[j].processBlock(b[j].data(), b[j].data(), count);
            }
            Filter1Pole4StageSmooth::processLanes(filters.data(), blocks.data(), used, count);
            for (std::size_t j = 0; j < used; ++j)
            {
                // Comparing bit patterns is stricter than comparing floats, which would accept -0
                // for +0.
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[j][i]), std::bit_cast<std::uint32_t>(b[j][i]))
                        << used << " lanes, lane " << j << ", round " << round << ", sample " << i;
                // The ramp state is compared too, since a lane could drift there before its output
                // shows it.
                ASSERT_EQ(side[j].stages().rampsRunning(), alone[j].stages().rampsRunning());
                ASSERT_EQ(side[j].stages().coefficient(), alone[j].stages().coefficient());
                ASSERT_EQ(side[j].stages().resonance(), alone[j].stages().resonance());
                ASSERT_EQ(side[j].stages().outputGain(), alone[j].stages().outputGain());
            }
        }
    }
}

TEST(FourStageFilter, ProcessingNeverAllocates)
{
    FourStageFilter f(48000.0f);
    std::vector<float> in(64, 0.3f), out(64);
    Morvel::Testing::NoAllocationGuard guard;
    for (int block = 0; block < 200; ++block)
    {
        // The settings change before each block, so starting ramps, blending characters and
        // switching style all fall under the guard, as does the skipped block after the processed
        // one.
        f.setCutoffFrequency(200.0f + 50.0f * block);
        f.setResonance(block % 2 ? 0.9f : 0.2f);
        f.setResonanceBoost(2.0f);
        f.setFilterCharacter(block % 12);
        f.setModern(block % 3 == 0);
        f.processBlock(in.data(), out.data(), 64);
        f.skipBlock(64);
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_TRUE(std::isfinite(out[63]));
}
} // namespace
