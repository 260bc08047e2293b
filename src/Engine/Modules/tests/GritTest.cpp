// The grit module's parameters and its processor: the dry/wet law, the
// cross-faded changes, silence, the silence gate, the shelves against the
// cookbook filters and a random soak.
#include "ParameterTable.h"
#include "StereoEffectFixture.h"

#include "Engine/Modules/GritModule.h"
#include "Engine/Processors/GritProcessor.h"

#include "DSP/Testing/Reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
namespace Ref = Vesk::DSP::TestSupport;

namespace {

using GritEffect = StereoEffectFixture<GritModule>;

constexpr std::size_t constructionFade = 6001;

Vesk::Engine::Grit const& engineOf(GritEffect const& fx)
{
    return static_cast<GritProcessor const&>(*fx.processor).engine();
}

/// A processor built with `drive` and `type` (every other parameter at its
/// default: flat shelves, so the engines keep no state), run over `in`.
std::vector<float> settled(std::vector<float> const& in, float drive, unsigned type)
{
    GritEffect fx;
    fx.set(*fx.settings().drive, DenormalisedValue<float>{drive});
    fx.set(*fx.settings().type, type);
    fx.build();
    fx.run(in);
    return fx.out[0];
}

bool equalFrom(std::vector<float> const& a, std::vector<float> const& b, std::size_t from, std::size_t to)
{
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

} // namespace

TEST(GritModule, ParameterTable)
{
    GritModule module;
    expectParameterTable(
        module,
        {
            {GritParamIds::drive, "Drive", ParameterType::Continuous, 0, 100, 0, "", 50, {"0.0", "50.0", "100.0"}},
            {GritParamIds::makeup, "Make Up", ParameterType::Continuous, 0, 24, 0, "dB", 12, {"0.0", "12.0", "24.0"}},
            {GritParamIds::bias, "DC Bias", ParameterType::Continuous, 0, 100, 0, "", 50, {"0.0", "50.0", "100.0"}},
            {"TONE", "Tone", ParameterType::Continuous, -100, 100, 0, "", 0, {"-100.0", "+0.0", "+100.0"}},
            {"CFLO", "Cutoff Low", ParameterType::Continuous, 20, 2000, 260, "Hz", 250, {"20.0", "250.0", "2000.0"}},
            {"CFHI", "Cutoff High", ParameterType::Continuous, 200, 20000, 1100, "Hz", 2500,
             {"200.0", "2500.0", "20000.0"}},
            {GritParamIds::type, "Type", ParameterType::Enumeration, 0, 6, 0, std::nullopt, 3,
             {"Tape", "Hard", "Rectifier"},
             {"Tape", "Transistor", "Tube", "Hard", "Asymmetric", "Crush", "Rectifier"}},
        });
    EXPECT_EQ(GritParamIds::drive, "DRV");
    EXPECT_EQ(GritParamIds::makeup, "MKUP");
    EXPECT_EQ(GritParamIds::bias, "DCBIAS");
    EXPECT_EQ(GritParamIds::type, "TYPE");
    EXPECT_EQ(module.moduleId(), "AudioEffect/GritDistortion");
    EXPECT_EQ(module.moduleName(), "Grit");
}

TEST(GritModule, BuildsItsProcessorByTheReplacementRule)
{
    GritModule module;
    expectStereoEffectProcessor(module, "GritProcessor");
}

TEST(Grit, DriveSetsTheShareOfTheProcessedSignal)
{
    // "Crush" turns every sample that reaches it below 0.05 into 0, so the
    // processed part of a quiet input is silence and the output is the dry
    // part alone: all of it at Drive 0, half at 10, none at 20.
    struct Case {
        float drive;
        unsigned type;
        float amplitude;
        float dryShare;
    };
    for (auto const c : {Case{0, 0, 1.0f, 1.0f}, Case{10, 5, 0.3f, 0.5f}, Case{20, 5, 0.15f, 0.0f}}) {
        auto const in = noise(12000, 7, c.amplitude);
        auto const out = settled(in, c.drive, c.type);
        for (std::size_t i = constructionFade; i < in.size(); ++i) {
            ASSERT_EQ(out[i], c.dryShare * in[i]) << "drive " << c.drive << " at " << i;
        }
    }
}

TEST(Grit, AChangeDuringACrossFadeIsHeardThroughTheNextOneAndOnlyItsLastValueCounts)
{
    constexpr std::size_t t0 = 6144; // past the construction fade, at a block start
    auto const in = noise(t0 + 16000, 8, 0.8f);
    auto const driven = settled(in, 60, 0);     // Drive 60, Tape
    auto const drivenHard = settled(in, 60, 3); // Drive 60, Hard

    GritEffect fx;
    fx.build();
    fx.run(slice(in, 0, t0));
    fx.send(*fx.settings().drive, 0, DenormalisedValue<float>{60.0f});
    fx.run(slice(in, t0, t0 + 1024));
    EXPECT_TRUE(engineOf(fx).crossfading());
    fx.send(*fx.settings().type, 0, 2u); // Tube, replaced before it is heard
    fx.run(slice(in, t0 + 1024, t0 + 2048));
    fx.send(*fx.settings().type, 0, 3u); // Hard
    fx.run(slice(in, t0 + 2048, in.size()));
    auto const& y = fx.out[0];

    // The first fade ends after 6001 frames, inside a block; the rest of that
    // block is the drive change alone, and the type change fades in from the
    // next block on.
    std::size_t const firstEnd = t0 + constructionFade;
    std::size_t const secondStart = (firstEnd + 127) / 128 * 128;
    EXPECT_TRUE(equalFrom(y, driven, firstEnd, secondStart));
    EXPECT_FALSE(equalFrom(y, driven, secondStart, secondStart + 64));
    for (std::size_t k = 0; k < constructionFade; k += 53) {
        double const g = static_cast<double>(k) / 6001.0;
        std::size_t const i = secondStart + k;
        ASSERT_NEAR(y[i], (1.0 - g) * driven[i] + g * drivenHard[i], 1e-5) << k;
    }
    EXPECT_TRUE(equalFrom(y, drivenHard, secondStart + constructionFade, y.size()));
    EXPECT_EQ(engineOf(fx).engine(engineOf(fx).activeEngine()).curve(), 4u);
    EXPECT_EQ(engineOf(fx).engine(1 - engineOf(fx).activeEngine()).curve(), 4u) << "both engines hold the settings";
}

TEST(Grit, TwoChangesAtOneTimeShareOneCrossFade)
{
    constexpr std::size_t t0 = 6144;
    auto const in = noise(t0 + 8192, 9, 0.8f);
    auto const drivenHard = settled(in, 60, 3);
    GritEffect fx;
    fx.build();
    fx.run(slice(in, 0, t0));
    fx.send(*fx.settings().drive, 40, DenormalisedValue<float>{60.0f});
    fx.send(*fx.settings().type, 40, 3u);
    fx.run(slice(in, t0, in.size()));
    EXPECT_TRUE(equalFrom(fx.out[0], drivenHard, t0 + 40 + constructionFade, in.size()));
    EXPECT_FALSE(engineOf(fx).fading());
}

TEST(Grit, ZerosInGiveZerosOutForEveryTypeBiasAndTone)
{
    std::vector<float> const silence(256, 0.0f);
    for (unsigned type = 0; type < 7; ++type) {
        for (float bias : {0.0f, 45.0f, 100.0f}) {
            for (float tone : {-100.0f, 0.0f, 100.0f}) {
                GritEffect fx(64);
                fx.set(*fx.settings().type, type);
                fx.set(*fx.settings().drive, DenormalisedValue<float>{100.0f});
                fx.set(*fx.settings().makeUp, DenormalisedValue<float>{24.0f});
                fx.set(*fx.settings().dcBias, DenormalisedValue<float>{bias});
                fx.set(*fx.settings().tone, DenormalisedValue<float>{tone});
                fx.build();
                fx.run(silence);
                fx.send(*fx.settings().dcBias, 10, DenormalisedValue<float>{100.0f - bias});
                fx.run(silence);
                ASSERT_TRUE(std::all_of(fx.out[0].begin(), fx.out[0].end(), [](float v) { return v == 0.0f; }) &&
                            std::all_of(fx.out[1].begin(), fx.out[1].end(), [](float v) { return v == 0.0f; }))
                    << type << " " << bias << " " << tone;
            }
        }
    }
}

TEST(Grit, StopsComputingAfter500SilentFramesAndResumesAtTheFirstSound)
{
    // A cross-fade advances only while the engines are computed, so it shows
    // when they are.
    GritEffect fx(100);
    fx.build();
    fx.run(noise(7000, 10, 0.5f));
    EXPECT_FALSE(engineOf(fx).fading());
    std::vector<float> const silence(100, 0.0f);
    fx.send(*fx.settings().drive, 0, DenormalisedValue<float>{50.0f});
    for (int b = 0; b < 4; ++b) {
        fx.run(silence); // 400 frames of the fade
    }
    for (int b = 0; b < 100; ++b) {
        fx.run(silence); // the 500th silent frame stops the computation
    }
    EXPECT_TRUE(engineOf(fx).fading()) << "10000 frames on, the fade has not moved";
    EXPECT_TRUE(std::all_of(fx.out[0].end() - 10000, fx.out[0].end(), [](float v) { return v == 0.0f; }));

    std::vector<float> first(100, 0.0f);
    first[99] = 0.25f;
    fx.run(first);
    EXPECT_NE(fx.out[0].back(), 0.0f) << "the first sound is computed";
    auto const sound = noise(5400, 11, 0.5f);
    fx.run(sound); // 5500 of the 5601 remaining frames
    EXPECT_TRUE(engineOf(fx).fading());
    fx.run(slice(sound, 0, 200));
    EXPECT_FALSE(engineOf(fx).fading());
}

TEST(Grit, ShelvesFollowTheCookbookAtDcAndNyquist)
{
    // The engine stores its coefficients as floats: the reference is the
    // cookbook's prototype through the bilinear transform, rounded alike.
    constexpr double fs = 48000.0;
    auto decibels = [](std::complex<double> h) { return 20.0 * std::log10(std::abs(h)); };
    auto rounded = [](Ref::Coefficients c) -> Ref::Coefficients {
        auto r = [](double v) { return static_cast<double>(static_cast<float>(v)); };
        return {r(c.b0), r(c.b1), r(c.b2), r(c.a1), r(c.a2)};
    };
    auto coefficients = [](GritImpl::StereoShelf const& shelf, std::size_t channel) -> Ref::Coefficients {
        auto const& b = shelf.channels[channel];
        return {b.b0(), b.b1(), b.b2(), b.a1(), b.a2()};
    };
    struct Case {
        float tone, low, high;
    };
    for (auto const c : {Case{100, 260, 1100}, Case{-100, 260, 1100}, Case{37, 20, 20000}, Case{-62, 2000, 200},
                         Case{0, 500, 5000}}) {
        GritImpl engine(48000.0f, 16);
        engine.setTone(c.tone);
        engine.setCutoffLow(c.low);
        engine.setCutoffHigh(c.high);
        double const x = (c.tone * 0.005 + 0.5) * 16.0 - 8.0;
        std::array<double, 4> const gains{-x, 2.5 * x, 0.75 * x, -2.0 * x}; // low in, high in, low out, high out
        auto const shelves = engine.shelves();
        for (std::size_t s = 0; s < 4; ++s) {
            bool const low = s % 2 == 0;
            auto const reference = Ref::cookbook(low ? Ref::Prototype::LowShelf : Ref::Prototype::HighShelf, fs,
                                                 low ? c.low : c.high, 0.70710677, gains[s]);
            for (double f : {0.0, fs / 2}) {
                for (std::size_t channel = 0; channel < 2; ++channel) {
                    EXPECT_NEAR(decibels(Ref::response(coefficients(*shelves[s], channel), fs, f)),
                                decibels(Ref::response(rounded(reference), fs, f)), 1e-3)
                        << "tone " << c.tone << " shelf " << s << " at " << f << " Hz";
                }
            }
            // A shelf reaches its full gain at DC (low) or Nyquist (high) and none at the other end.
            EXPECT_NEAR(decibels(Ref::response(reference, fs, low ? 0.0 : fs / 2)), gains[s], 1e-6);
            EXPECT_NEAR(decibels(Ref::response(reference, fs, low ? fs / 2 : 0.0)), 0.0, 1e-6);
        }
        if (c.tone == 100) {
            // In: 8 dB less low end, 20 dB more high end; out: 6 dB more low, 16 dB less high.
            EXPECT_NEAR(decibels(Ref::response(coefficients(*shelves[0], 0), fs, 0.0)), -8.0, 1e-3);
            EXPECT_NEAR(decibels(Ref::response(coefficients(*shelves[1], 0), fs, fs / 2)), 20.0, 1e-3);
            EXPECT_NEAR(decibels(Ref::response(coefficients(*shelves[2], 0), fs, 0.0)), 6.0, 1e-3);
            EXPECT_NEAR(decibels(Ref::response(coefficients(*shelves[3], 0), fs, fs / 2)), -16.0, 1e-3);
        }
    }
}

TEST(Grit, ANonFiniteInputSampleLeavesNoTraceOnceItHasPassed)
{
    auto const clean = noise(48000, 12, 0.5f);
    auto spoiled = clean;
    spoiled[8000] = std::numeric_limits<float>::quiet_NaN();
    spoiled[9000] = -std::numeric_limits<float>::infinity();
    auto run = [](std::vector<float> const& in) {
        GritEffect fx;
        fx.set(*fx.settings().drive, DenormalisedValue<float>{70.0f});
        fx.set(*fx.settings().tone, DenormalisedValue<float>{60.0f});
        fx.build();
        fx.run(in);
        return fx.out[0];
    };
    auto const a = run(clean);
    auto const b = run(spoiled);
    for (std::size_t i = 24000; i < clean.size(); ++i) {
        ASSERT_NEAR(b[i], a[i], 1e-4) << i;
    }
}

TEST(Grit, RandomSoakStaysFiniteAndAllocatesNothing)
{
    for (unsigned seed : {4u, 5u, 6u}) {
        GritEffect fx(96);
        fx.build();
        soak(fx, seed, 1500, true);
        soak(fx, seed + 100, 1500, false);
    }
}
