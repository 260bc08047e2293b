// The distortion module's parameters and its processor: silence, the dry
// path, the level floor, the curve cross-fades, the tone stacks against the
// cookbook filters, the silence gate and a random soak.
#include "ParameterTable.h"
#include "StereoEffectFixture.h"

#include "Engine/Modules/DistortionModule.h"
#include "Engine/Processors/DistortionProcessor.h"
#include "Engine/Processors/VeskDistortionPresets.h"

#include "DSP/Testing/Reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
namespace Ref = Vesk::DSP::TestSupport;

namespace {

using Distortion = StereoEffectFixture<DistortionModule>;

// The comparison takes -0 as zero too, while a NaN makes it fail. An empty list counts as all
// zero, so callers must have run something first.
bool allZero(std::vector<float> const& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; });
}

/// The complex gain at `f` of `out` over `in`, by single-bin DFTs over whole
/// periods from sample `from` on.
std::complex<double> gainAt(std::vector<float> const& in, std::vector<float> const& out, double f, std::size_t from)
{
    // Cutting the window to whole periods keeps a constant offset and the mirror frequency out of
    // the bin. With 72000 samples, `from` at 48000 and 80 Hz, 24000 samples are left, which hold
    // 40 periods, so n is 24000. `from` must not exceed the input's length, as the subtraction is
    // unsigned.
    auto const periods = static_cast<std::size_t>(std::floor(static_cast<double>(in.size() - from) * f / 48000.0));
    auto const n = static_cast<std::size_t>(std::lround(static_cast<double>(periods) * 48000.0 / f));
    std::complex<double> x, y;
    for (std::size_t i = from; i < from + n; ++i) {
        // The phase counts from sample 0 and not from `from`. That is harmless because both sums
        // use the same phase, which cancels in the quotient.
        auto const w = std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(i) / 48000.0);
        x += static_cast<double>(in[i]) * w;
        y += static_cast<double>(out[i]) * w;
    }
    // The quotient keeps the phase as well as the size. The input must contain the frequency, or
    // the divisor is close to zero.
    return y / x;
}

} // namespace

TEST(DistortionModule, ParameterTable)
{
    DistortionModule module;
    auto const shapes = VeskDistortionPreset::getMonikers();
    expectParameterTable(
        module,
        {
            {"MIX", "Mix", ParameterType::Continuous, 0, 100, 100, "%", 50, {"0", "50", "100"}},
            {"GN", "Pre Boost", ParameterType::Continuous, -36, 36, 0, "dB", 0, {"-36.0", "+0.0", "+36.0"}},
            {distortion::param_ids::level, "Level", ParameterType::Continuous, -90, 18, 0, "dB", -36,
             {"-inf", "-36.0", "+18.0"}},
            {"TN", "Tone", ParameterType::Continuous, -100, 100, 0, "", 0, {"-100.0", "+0.0", "+100.0"}},
            {"DCB", "DC Bias", ParameterType::Continuous, 0, 100, 0, std::nullopt, 50, {"0.0", "50.0", "100.0"}},
            {"SHP", "Shape", ParameterType::Enumeration, 0, 30, 0, std::nullopt, 15,
             {"Classic Linear", "Octave Noise", "Broken Amp 5"}, shapes},
            {distortion::param_ids::eqStyle, "Tone Stack", ParameterType::Enumeration, 0, 1, 1, std::nullopt, 1,
             {"None", "Guitar", "Guitar"}, {"None", "Guitar"}},
        });
    // The table above uses these constants for its own rows, so a changed id would pass there;
    // comparing them with the literal text pins them.
    EXPECT_EQ(distortion::param_ids::level, "LVL");
    EXPECT_EQ(distortion::param_ids::eqStyle, "ST");
    EXPECT_EQ(module.settings()->levelFloor, -90.0f);
    // Only the floor itself reads "-inf"; a tenth of a dB above it the number is shown again.
    EXPECT_EQ(module.settings()->level->formatter.format(DenormalisedValue<float>{-89.9f}), "-89.9");
    EXPECT_EQ(shapes.front(), "Classic Linear");
    EXPECT_EQ(shapes.back(), "Broken Amp 5");
}

TEST(DistortionModule, BuildsItsProcessorByTheReplacementRule)
{
    DistortionModule module;
    expectStereoEffectProcessor(module, "DistortionProcessor");
}

// Sends index 99 at frame 7 and follows the corrected value through three places: the parameter's
// audio value, the shape the engine is heading for, and the one notification sent back. All must
// say 30, the last of the 31 curves.
TEST(Distortion, AShapeIndexPastTheTableBecomesTheLastCurve)
{
    Distortion fx;
    fx.build();
    fx.send(*fx.settings().shape, 7, 99u);
    fx.run(noise(128, 13));
    EXPECT_EQ(fx.settings().shape->audioValue.load(), 30u);
    auto const& engine = static_cast<DistortionProcessor const&>(*fx.processor).engine();
    EXPECT_EQ(engine.channel(0).nextShape(), 30u);
    auto const notifications = fx.block->takeNotifications();
    // The count is checked first because the next line takes the address of element 0. get_if then
    // gives null for a notification of another kind, which the second assertion catches before
    // `changed` is read.
    ASSERT_EQ(notifications.size(), 1u);
    auto const* changed = boost::variant2::get_if<RealtimeParameterChanged<unsigned>>(&notifications[0]);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->value, 30u);
}

// Covers 31 curves, three biases and two tone stacks, 186 cases in all, with the boost at its
// maximum. A biased curve can have a constant output for a zero input, and that constant must not
// reach the output, at rest or while bias and curve are moving.
TEST(Distortion, ZerosInGiveZerosOutForEveryCurveBiasAndToneStack)
{
    for (unsigned curve = 0; curve < 31; ++curve) {
        for (float bias : {0.0f, 37.0f, 100.0f}) {
            for (unsigned stack : {0u, 1u}) {
                Distortion fx(64);
                fx.set(*fx.settings().shape, curve);
                fx.set(*fx.settings().dcBias, DenormalisedValue<float>{bias});
                fx.set(*fx.settings().toneStack, stack);
                fx.set(*fx.settings().preBoost, DenormalisedValue<float>{36.0f});
                fx.set(*fx.settings().tone, DenormalisedValue<float>{-100.0f});
                fx.build();
                // Both runs together are 512 frames, or 1024 channel-samples, far below the 48000
                // that put the engine to sleep. The zeros therefore come from the working signal
                // path and not from the silence gate.
                std::vector<float> const silence(256, 0.0f);
                fx.run(silence);
                // A bias ramp and a curve fade under way.
                fx.send(*fx.settings().dcBias, 3, DenormalisedValue<float>{100.0f - bias});
                // Adding 9 modulo 31 gives a different curve for each start, so a fade does begin;
                // curve 25, for example, goes to curve 3.
                fx.send(*fx.settings().shape, 17, (curve + 9) % 31);
                fx.run(silence);
                ASSERT_TRUE(allZero(fx.out[0]) && allZero(fx.out[1])) << curve << " " << bias << " " << stack;
            }
        }
    }
}

TEST(Distortion, MixZeroPassesTheInputExactlyOnceTheRampsArePast)
{
    Distortion fx;
    fx.set(*fx.settings().mix, DenormalisedValue<float>{0.0f});
    fx.set(*fx.settings().shape, 4u);
    fx.set(*fx.settings().preBoost, DenormalisedValue<float>{20.0f});
    fx.build();
    auto const in = noise(9600, 1);
    fx.run(in);
    EXPECT_NE(fx.out[0][100], in[100]) << "the wet part fades out over 0.05 s";
    // The ramp of 0.05 s is 2400 samples at 48 kHz. From there on the comparison is exact, so the
    // wet part has to add nothing at all and the dry gain must be exactly 1.
    EXPECT_TRUE(std::equal(in.begin() + 2400, in.end(), fx.out[0].begin() + 2400));
    EXPECT_TRUE(std::equal(in.begin() + 2400, in.end(), fx.out[1].begin() + 2400));
}

TEST(Distortion, LevelAtItsFloorMutesTheProcessedPartOnly)
{
    // Renders one level with a new processor and drops the first 2400 samples, where the
    // construction ramps are still running.
    auto run = [](float level) {
        Distortion fx;
        fx.set(*fx.settings().mix, DenormalisedValue<float>{50.0f});
        fx.set(*fx.settings().level, DenormalisedValue<float>{level});
        fx.build();
        fx.run(noise(4800, 2));
        return slice(fx.out[0], 2400, 4800);
    };
    // The same length and seed give the same noise as inside `run`, so the two slices line up
    // sample by sample.
    auto const in = slice(noise(4800, 2), 2400, 4800);
    auto const muted = run(-90.0f);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // At Mix 50 the dry half must remain untouched: an input of 0.2 leaves as 0.1, with
        // nothing of the processed part added.
        ASSERT_EQ(muted[i], 0.5f * in[i]) << i;
    }
    // A level of -89.9 dB is a gain of about 3.2e-5, small but not zero, so at least one sample
    // has to differ from the muted run.
    auto const quiet = run(-89.9f);
    EXPECT_NE(quiet, muted) << "above the floor the processed part is heard";
}

namespace {

/// A curve's sound with the filters after it out of the way ("None" stack,
/// Tone +100): the output is 0.16 times the curve's output, so cross-fades
/// between curves are blends of the single curves' outputs.
struct CurveRun {
    // The settings go in before build(), so the processor starts on the wanted curve and no fade
    // from another curve is mixed into the run.
    explicit CurveRun(unsigned shape)
    {
        fx.set(*fx.settings().shape, shape);
        fx.set(*fx.settings().toneStack, 0u);
        fx.set(*fx.settings().tone, DenormalisedValue<float>{100.0f});
        fx.set(*fx.settings().preBoost, DenormalisedValue<float>{12.0f});
        fx.build();
    }
    // Declared below the constructor, yet initialised before its body runs, so the body can
    // already use it.
    Distortion fx{128};
};

// This is 32 blocks of 128 samples and lies past the 2400-sample ramps, so a change sent at frame
// 0 of the next block lands exactly here.
constexpr std::size_t fadeStart = 4096; // past the construction ramps, at a block start
constexpr std::size_t fade = 16384;

} // namespace

TEST(Distortion, ACurveChangeCrossFadesOver16384Samples)
{
    // The latest fade starts half way through the first, at 12288, and ends at 28672. The 40960
    // samples leave a long stretch after it for the exact comparisons.
    auto const in = noise(fadeStart + 2 * fade + 4096, 3, 0.5f);
    // Renders one curve alone over the whole input. These runs are the references from which the
    // expected blends are put together.
    auto single = [&](unsigned shape) {
        CurveRun run(shape);
        run.fx.run(in);
        return run.fx.out[0];
    };
    auto const hard = single(4);
    auto const fuzz = single(5);
    auto const buzz = single(17);

    // Hard -> Fuzz.
    {
        CurveRun run(4);
        run.fx.run(slice(in, 0, fadeStart));
        run.fx.send(*run.fx.settings().shape, 0, 5u);
        run.fx.run(slice(in, fadeStart, in.size()));
        auto const& y = run.fx.out[0];
        // Up to the change the output must match the single-curve run bit for bit.
        EXPECT_TRUE(std::equal(y.begin(), y.begin() + fadeStart, hard.begin()));
        // Checks every 97th sample of the fade against a linear blend. At k = 8148 the weight g is
        // about 0.497, so both curves count almost equally.
        for (std::size_t k = 0; k < fade; k += 97) {
            double const g = static_cast<double>(k) / fade;
            std::size_t const i = fadeStart + k;
            ASSERT_NEAR(y[i], (1.0 - g) * hard[i] + g * fuzz[i], 1e-6) << k;
        }
        // Walks back to a sample where the two curves are at least 0.01 apart. One sample before
        // the end the old curve still weighs 1/16384, which on such a difference is about 6e-7,
        // enough to change a float. It shows that the fade does not finish early.
        std::size_t last = fadeStart + fade - 1; // the fade's last sample where the curves differ
        while (std::fabs(hard[last] - fuzz[last]) < 1e-2f) {
            --last;
        }
        EXPECT_GT(last, fadeStart + fade - 200);
        EXPECT_NE(y[last], fuzz[last]);
        EXPECT_TRUE(std::equal(y.begin() + fadeStart + fade, y.end(), fuzz.begin() + fadeStart + fade));
        auto const& channel = static_cast<DistortionProcessor const&>(*run.fx.processor).engine().channel(0);
        EXPECT_TRUE(channel.shapeSettled());
        EXPECT_EQ(channel.currentShape(), 5u);
    }

    // Hard -> Fuzz, then Buzz half way: the fade restarts from Hard, Fuzz is dropped.
    {
        CurveRun run(4);
        run.fx.run(slice(in, 0, fadeStart));
        run.fx.send(*run.fx.settings().shape, 0, 5u);
        run.fx.run(slice(in, fadeStart, fadeStart + fade / 2));
        run.fx.send(*run.fx.settings().shape, 0, 17u);
        run.fx.run(slice(in, fadeStart + fade / 2, in.size()));
        auto const& y = run.fx.out[0];
        std::size_t const restart = fadeStart + fade / 2;
        for (std::size_t k = 0; k < fade; k += 101) {
            double const g = static_cast<double>(k) / fade;
            // At k = 0 the expected value is Hard alone, although the fade just before had reached
            // an almost even blend of Hard and Fuzz. The new fade thus starts from the settled
            // curve and not from the mixture being heard.
            ASSERT_NEAR(y[restart + k], (1.0 - g) * hard[restart + k] + g * buzz[restart + k], 1e-6) << k;
        }
        EXPECT_TRUE(std::equal(y.begin() + restart + fade, y.end(), buzz.begin() + restart + fade));
    }

    // Hard -> Fuzz, then back to Hard half way: from then on only Hard is heard.
    {
        CurveRun run(4);
        run.fx.run(slice(in, 0, fadeStart));
        run.fx.send(*run.fx.settings().shape, 0, 5u);
        run.fx.run(slice(in, fadeStart, fadeStart + fade / 2));
        run.fx.send(*run.fx.settings().shape, 0, 4u);
        run.fx.run(slice(in, fadeStart + fade / 2, in.size()));
        auto const& y = run.fx.out[0];
        std::size_t const back = fadeStart + fade / 2;
        for (std::size_t i = back; i < back + fade; ++i) {
            // A blend of Hard with itself is still Hard, so no trace of the dropped Fuzz may show;
            // within the fade's length the match is to 1e-6, and after it the comparison is exact.
            // The state is read from channel 1 here, where the first case reads channel 0.
            ASSERT_NEAR(y[i], hard[i], 1e-6) << i;
        }
        EXPECT_TRUE(std::equal(y.begin() + back + fade, y.end(), hard.begin() + back + fade));
        auto const& channel = static_cast<DistortionProcessor const&>(*run.fx.processor).engine().channel(1);
        EXPECT_EQ(channel.currentShape(), 4u);
    }
}

TEST(Distortion, ToneStacksFollowTheCookbookFilters)
{
    // "Classic Linear" with a small signal is the identity, so the chain is
    // linear: input peak, tone stack, band blend, and the output factor 0.04.
    constexpr double fs = 48000.0;
    // Takes the gain before q, while the reference function wants q before the gain, hence the
    // swap.
    auto peak = [&](double f, double g, double q) { return Ref::symmetricPeak(fs, f, q, g); };
    auto lowPass = [&](double f) { return Ref::cookbook(Ref::Prototype::LowPass, fs, f, 0.70710677, 0.0); };
    auto highPass = [&](double f) { return Ref::cookbook(Ref::Prototype::HighPass, fs, f, 0.70710677, 0.0); };
    auto at = [&](Ref::Coefficients const& c, double f) { return Ref::response(c, fs, f); };

    struct Case {
        unsigned stack;
        float tone;
    };
    // Tone +100 tries each stack without the band, and Tone -100 adds the band at full strength to
    // the guitar stack.
    for (auto const c : {Case{1, 100.0f}, Case{0, 100.0f}, Case{1, -100.0f}}) {
        for (double f : {50.0, 80.0, 500.0, 1200.0, 1500.0, 3000.0, 7000.0, 12000.0}) {
            Distortion fx(256);
            fx.set(*fx.settings().toneStack, c.stack);
            fx.set(*fx.settings().tone, DenormalisedValue<float>{c.tone});
            fx.build();
            // The amplitude of 0.02 keeps the signal far inside the straight part of the curve. Of
            // the 1.5 s, the first second is left for ramps and filters to settle, and the last
            // half second holds a whole number of periods of each tested frequency.
            auto const in = sine(72000, f, 0.02);
            fx.run(in);
            auto const got = gainAt(in, fx.out[0], f, 48000);

            std::complex<double> expected = 0.04;
            if (c.stack == 1) {
                expected *= at(peak(1200, 10, 0.1), f) * at(peak(80, 10, 0.25), f) * at(peak(1500, 5, 0.70710677), f) *
                            at(peak(3000, 12, 0.15), f) * at(lowPass(7000), f);
            } else {
                expected *= at(peak(500, 10, 0.001), f) * 4.0;
            }
            // Maps Tone to the share of the band: +100 gives 0, 0 gives 0.5 and -100 gives 1.
            double const share = 1.0 - (c.tone * 0.005 + 0.5);
            // The band, a low-pass at 1200 Hz after a high-pass at 50 Hz, is added to the direct
            // signal and does not replace it, so even at full share the 1 remains.
            expected *= 1.0 + share * at(lowPass(1200), f) * at(highPass(50), f);
            // The error is the distance between complex values relative to the expected size, so a
            // wrong phase fails just as a wrong level does.
            EXPECT_LT(std::abs(got - expected) / std::abs(expected), 2e-3)
                << "stack " << c.stack << " tone " << c.tone << " at " << f << " Hz: " << got << " vs " << expected;
        }
    }
}

TEST(Distortion, TurnsDormantAfter48000SilentChannelSamplesAndWakesAtTheFirstSound)
{
    Distortion fx(128);
    fx.build();
    auto const& engine = static_cast<DistortionProcessor const&>(*fx.processor).engine();
    std::vector<float> const block(128, 0.0f);
    // Stereo silence counts two channel-samples a frame: 187 blocks hold 47872.
    for (int b = 0; b < 187; ++b) {
        fx.run(block);
    }
    EXPECT_FALSE(engine.dormant());
    // The 188th block brings the count to 48128, past the limit of 48000.
    fx.run(block);
    EXPECT_TRUE(engine.dormant());
    EXPECT_TRUE(allZero(fx.out[0]) && allZero(fx.out[1]));

    // While dormant a change is taken at once: Mix 0 gives the input exactly
    // from the first sound on.
    fx.send(*fx.settings().mix, 5, DenormalisedValue<float>{0.0f});
    fx.run(block);
    auto const in = noise(512, 4);
    // The recording grows with each run, so its size before a run is the index at which that run's
    // output will begin.
    std::size_t const from = fx.out[0].size();
    fx.run(in);
    EXPECT_FALSE(engine.dormant());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), fx.out[0].begin() + static_cast<std::ptrdiff_t>(from)));

    // Awake, the same change ramps over 0.05 s.
    fx.send(*fx.settings().mix, 0, DenormalisedValue<float>{100.0f});
    std::size_t const awake = fx.out[0].size();
    fx.run(noise(128, 5));
    // The ramp takes 2400 samples, so the first one has hardly moved from Mix 0. The same seed
    // gives the same first input sample to compare with.
    EXPECT_NEAR(fx.out[0][awake], noise(128, 5)[0], 1e-3) << "the first sample is still nearly dry";

    // A loud input after a long silence is computed from its first sample.
    for (int b = 0; b < 400; ++b) {
        fx.run(block);
    }
    EXPECT_TRUE(engine.dormant());
    std::vector<float> click(128, 0.0f);
    // The click sits in the middle of the block, after 64 zeros. The output must be non-zero at
    // the very same index, so waking may neither skip this block nor delay the sound.
    click[64] = 0.5f;
    std::size_t const clickAt = fx.out[0].size() + 64;
    fx.run(click);
    EXPECT_FALSE(engine.dormant());
    EXPECT_NE(fx.out[0][clickAt], 0.0f);
}

TEST(Distortion, RandomSoakStaysFiniteAndAllocatesNothing)
{
    // For each seed the second soak carries on with the same processor and its leftover state, and
    // the offset of 100 keeps its seed apart from the three used first.
    for (unsigned seed : {1u, 2u, 3u}) {
        Distortion fx(96);
        fx.build();
        soak(fx, seed, 1500, true);
        soak(fx, seed + 100, 1500, false);
    }
}

// Runs two processors with the same settings on the same noise, one of them fed a NaN and an
// infinity. In a recursive filter such a value would feed back into later samples without end, so
// agreement later on shows that the state has recovered.
TEST(Distortion, ANonFiniteInputSampleLeavesNoTraceOnceItHasPassed)
{
    auto const clean = noise(48000, 6, 0.5f);
    auto spoiled = clean;
    spoiled[1000] = std::numeric_limits<float>::quiet_NaN();
    spoiled[2000] = std::numeric_limits<float>::infinity();
    Distortion a, b;
    a.build();
    b.build();
    a.run(clean);
    b.run(spoiled);
    // The NaN does come out at its own position, so the bad sample is passed on and not hidden.
    EXPECT_TRUE(std::isnan(b.out[0][1000]));
    // The comparison starts 22000 samples after the infinity, which leaves the filters time to
    // converge. A NaN that was still circulating would fail ASSERT_NEAR too, as its difference is
    // not within a tolerance.
    for (std::size_t i = 24000; i < clean.size(); ++i) {
        ASSERT_NEAR(b.out[0][i], a.out[0][i], 1e-4) << i;
    }
}
