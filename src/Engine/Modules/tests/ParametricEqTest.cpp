/*
 * Runs generated signals through a ParametricEqProcessor block by block and compares the captured
 * output with reference filters evaluated here in double precision. Eq joins the fixture, the
 * parameters and the processor; Section and the three functions that fill it give the expected
 * coefficients, used either as a frequency response or, through DoubleCascade, sample by sample.
 * Starting values are set before build(), later changes go through send() and take effect during
 * run(). The last test drives the module itself through its slope properties and checks when it
 * replaces its processor.
 */
#include "StereoEffectFixture.h"
#include "PropertySink.h"

#include "Engine/Modules/ParametricEqModule.h"
#include "Engine/Processors/ParametricEqProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
using Vesk::DSP::Filter::Steepness;

namespace {

// Run lengths below are counted in these blocks: 12 blocks are 1536 frames, the length of one
// filter transition, and 375 blocks are 48000 frames, one second at Rate.
constexpr std::size_t BlockSize = 128;
constexpr double Rate = 48000.0;

DenormalisedValue<float> f(float v) { return DenormalisedValue<float>{v}; }

// A pure function of frame and channel: the generator is seeded anew on each call, so a test can
// recompute the input of any frame instead of storing it.
float noise(std::uint64_t frame, std::size_t c)
{
    // Each frame and channel gets its own seed: 1 and 2 for frame 0, 3 and 4 for frame 1. The + 1
    // avoids seed 0, which this generator treats as seed 1.
    std::minstd_rand r(static_cast<std::uint32_t>(frame * 2 + c + 1));
    return std::uniform_real_distribution<float>(-0.5f, 0.5f)(r);
}

/// A processor of the module's parameters with the given band types.
struct Eq {
    using Fixture = StereoEffectFixture<ParametricEqModule>;
    Fixture fx{BlockSize};

    ParametricEqParameters const& s() const { return fx.settings(); }
    ParametricEqProcessor::Equaliser const& eq() const
    {
        // Needs build() first, since the cast relies on the fixture holding the processor made
        // there.
        return static_cast<ParametricEqProcessor&>(*fx.processor).equaliser();
    }
    void build(bool lowShelving, Steepness low, bool highShelving, Steepness high,
               Fixture::Signal signal = [](std::uint64_t frame, std::size_t c) { return noise(frame, c); })
    {
        fx.build(std::make_shared<ParametricEqProcessor>(fx.module.settings(), ProcessingSettings{48000.0f, BlockSize},
                                                         lowShelving, low, highShelving, high));
        fx.signal = std::move(signal);
    }
    void send(BaseParameter const& p, std::uint64_t time, float v) { fx.send(p, time, f(v)); }
    void run(std::size_t blocks) { fx.run(blocks, BlockSize); }
};

/// One second-order section in double precision.
struct Section {
    // Normalised so that a0 is 1; a1 and a2 are subtracted in the recursion and added in the
    // denominator of the response.
    double b0, b1, b2, a1, a2;

    std::complex<double> response(double hz) const
    {
        // z1 is one sample of delay at this frequency. At 0 Hz it is 1 and the response becomes
        // (b0 + b1 + b2) / (1 + a1 + a2), which is 1 for the low-pass cut section and 0 for the
        // low cut.
        auto const z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / Rate);
        return (b0 + z1 * (b1 + z1 * b2)) / (1.0 + z1 * (a1 + z1 * a2));
    }
};

/// The cut filter's section: from single-precision coefficients (as the
/// processor computes them, K from tan(f / fs * pi)) or evaluated in double.
template <typename T>
Section cutSection(double hz, bool lowPass)
{
    T const q = T(0.70710677);
    // T decides the rounding. At 50 Hz K is only about 0.0033, which puts a1 near -1.991 and a2
    // near 0.991, where single-precision rounding shifts the response noticeably more than at
    // higher frequencies.
    T const K = std::tan(T(hz) / T(Rate) * T(std::numbers::pi));
    T const k2 = K * K;
    T const n = T(1) / (T(1) + K / q + k2);
    T const b0 = lowPass ? k2 * n : n;
    return {b0, lowPass ? 2 * b0 : -2 * b0, b0, T(2) * (k2 - T(1)) * n, (T(1) - K / q + k2) * n};
}

// The gain is a * a at the far end of the shelf and a at hz itself: 6 dB gives a = 1.41, so a low
// shelf reaches a factor of 2.0 at 0 Hz and has 3 dB at its corner.
Section shelfSection(double hz, double db, bool low)
{
    double const a = std::pow(10.0, db / 40.0), w = 2.0 * std::numbers::pi * hz / Rate, c = std::cos(w);
    double const s = 2.0 * std::sqrt(a) * std::sin(w) / (2.0 * 0.70710677);
    // One formula serves both shelves; the sign mirrors the cosine terms, moving the raised end
    // from 0 Hz to half the sample rate.
    double const sign = low ? 1.0 : -1.0;
    double const a0 = (a + 1) + sign * (a - 1) * c + s;
    return {a * ((a + 1) - sign * (a - 1) * c + s) / a0, sign * 2 * a * ((a - 1) - sign * (a + 1) * c) / a0,
            a * ((a + 1) - sign * (a - 1) * c - s) / a0, -sign * 2 * ((a - 1) + sign * (a + 1) * c) / a0,
            ((a + 1) + sign * (a - 1) * c - s) / a0};
}

Section peakSection(double hz, double db, double q)
{
    double const v = std::pow(10.0, std::fabs(db) / 20.0), K = std::tan(std::numbers::pi * hz / Rate), k2 = K * K;
    // A boost widens the numerator and a cut the denominator, so a cut is the exact inverse of the
    // equal boost. The gain at hz is num / den: 2.82 for 9 dB, 0.25 for -12 dB.
    double const num = db >= 0 ? v : 1.0, den = db >= 0 ? 1.0 : v;
    double const n = 1.0 / (1.0 + den * K / q + k2);
    return {(1.0 + num * K / q + k2) * n, 2.0 * (k2 - 1.0) * n, (1.0 - num * K / q + k2) * n, 2.0 * (k2 - 1.0) * n,
            (1.0 - den * K / q + k2) * n};
}

/// A stereo cascade of identical sections in double precision.
struct DoubleCascade {
    Section c;
    int sections;
    // Indexed by section, channel and delay element. There is room for four sections, the count of
    // the steepest cut used here.
    std::array<std::array<std::array<double, 2>, 2>, 4> state{};

    double process(std::size_t channel, double x)
    {
        for (int s = 0; s < sections; ++s) {
            auto& st = state[static_cast<std::size_t>(s)][channel];
            double const y = c.b0 * x + st[0];
            // st[0] takes the old st[1], so it must be updated first. The output y then feeds the
            // next section.
            st[0] = c.b1 * x - c.a1 * y + st[1];
            st[1] = c.b2 * x - c.a2 * y;
            x = y;
        }
        return x;
    }
};

} // namespace

TEST(ParametricEqProcessor, FlatSettingsPassTheInputAlsoDuringTheStartUpTransitions)
{
    Eq eq;
    // Both ends are shelves, because a cut band would remove part of the signal even with
    // untouched parameters.
    eq.build(true, Steepness::Cut12dB, true, Steepness::Cut12dB);
    eq.run(40);
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::uint64_t i = 0; i < eq.fx.out[c].size(); ++i) {
            ASSERT_NEAR(eq.fx.out[c][i], noise(i, c), 1e-6f) << i;
        }
    }
}

// A new processor starts its cut filters at 1000 Hz: 512 frames of warm-up,
// 1024 of cross-fade, then the 50 Hz bank alone.
TEST(ParametricEqProcessor, ANewCutFilterWarmsUpCrossFadesAndThenFiltersAlone)
{
    for (auto const steepness : {Steepness::Cut12dB, Steepness::Cut48dB}) {
        // 100 Hz, which the 1000 Hz bank stops and the 50 Hz bank passes, and some noise.
        auto signal = [](std::uint64_t i, std::size_t c) {
            return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 100.0 * static_cast<double>(i) / Rate)) +
                   0.1f * noise(i, c);
        };
        Eq eq;
        eq.build(false, steepness, true, Steepness::Cut12dB, signal);
        eq.run(16);
        // The enumerator's value is the number of cascaded sections: 1 for 12 dB, 4 for 48 dB.
        int const sections = static_cast<int>(steepness);
        // Both references run from frame 0, so the 50 Hz one has the same filter history as the
        // processor's bank when the fade begins. Single-precision coefficients are used to match
        // the processor.
        DoubleCascade from{cutSection<float>(1000.0, false), sections}, to{cutSection<float>(50.0, false), sections};
        for (std::uint64_t i = 0; i < 16 * BlockSize; ++i) {
            for (std::size_t c = 0; c < 2; ++c) {
                double const x = signal(i, c);
                double const a = from.process(c, x), b = to.process(c, x);
                // Frame 512 has weight 1/1024, frame 1023 one half and frame 1535 the full 1. The
                // test for i < 512 also keeps the unsigned i - 511 from wrapping to a huge value,
                // which min would turn into 1.
                double const fadeIn = i < 512 ? 0.0 : std::min(1.0, static_cast<double>(i - 511) / 1024.0);
                double const expected = (1.0 - fadeIn) * a + fadeIn * b;
                ASSERT_NEAR(eq.fx.out[c][i], expected, 1e-4) << "frame " << i << ", " << sections << " sections";
            }
        }
    }
}

TEST(ParametricEqProcessor, AChangeDuringATransitionWaitsForASecondOne)
{
    Eq eq;
    setParameterValue(*eq.s().peakGain[0], f(6.0f));
    eq.build(true, Steepness::Cut12dB, true, Steepness::Cut12dB);
    eq.run(30); // the start-up transitions end
    auto const& peak = eq.eq().peak(0);
    ASSERT_FALSE(peak.inTransition());
    eq.send(*eq.s().peakFrequency[0], 0, 1000.0f);
    // These two arrive 64 frames into the transition started by the first change. They are held as
    // one pending target, which q() already reports although the filter does not use it yet.
    eq.send(*eq.s().peakFrequency[0], 64, 2000.0f);
    eq.send(*eq.s().peakQ[0], 64, 2.0f);
    eq.run(1);
    EXPECT_TRUE(peak.inTransition());
    EXPECT_TRUE(peak.isPending());
    EXPECT_EQ(peak.q(), 4.0f) << "Q 1 at 2 gives filter Q 4";
    eq.run(11); // 1536 frames: the first transition ends and the second starts
    EXPECT_TRUE(peak.inTransition());
    EXPECT_FALSE(peak.isPending());
    eq.run(12);
    EXPECT_FALSE(peak.inTransition());
    // Exact equality is expected: the kernel is computed from the same single-precision inputs. It
    // holds the last requested values, 2000 Hz with Q 4, not the intermediate 1000 Hz.
    Vesk::DSP::Filter::BiquadPeakKernel expected;
    expected.compute(48000.0f, 6.0f, 2000.0f, 4.0f);
    auto const& active = peak.kernel(peak.activeSet());
    EXPECT_EQ(active.b0, expected.b0);
    EXPECT_EQ(active.b2, expected.b2);
    EXPECT_EQ(active.a2, expected.a2);
}

// The quiet part is 1e-7 rather than zero, so the test also shows that a tiny level counts as
// silence and that the output is then exactly 0.
TEST(ParametricEqProcessor, SilenceSuspendsTheFiltersAndChangesThenApplyAtOnce)
{
    Eq eq;
    eq.build(true, Steepness::Cut12dB, true, Steepness::Cut12dB,
             [](std::uint64_t frame, std::size_t c) { return frame < 256 ? noise(frame, c) : 1e-7f; });
    eq.run(80);
    EXPECT_TRUE(eq.eq().suspended());
    auto const& out = eq.fx.out;
    EXPECT_TRUE(std::all_of(out[0].end() - 128, out[0].end(), [](float x) { return x == 0.0f; }));

    eq.send(*eq.s().peakGain[1], 0, 12.0f);
    eq.send(*eq.s().postGain, 0, 6.0f);
    // Four blocks are 512 frames, less than a transition, so one started by the gain change would
    // still be running at the check below.
    eq.run(4);
    EXPECT_EQ(eq.eq().peak(1).gain(), 12.0f);
    EXPECT_FALSE(eq.eq().peak(1).inTransition()) << "applied without a transition";
    EXPECT_EQ(eq.eq().postGain(), 1.0f) << "the post gain ramp waits for sound";

    eq.fx.signal = [](std::uint64_t, std::size_t) { return 0.25f; };
    // The 512 frames are enough for the whole 480-frame gain ramp, so the target is reached
    // exactly.
    eq.run(4);
    EXPECT_FALSE(eq.eq().suspended());
    EXPECT_EQ(eq.eq().postGain(), std::pow(10.0f, 6.0f / 20.0f));
    EXPECT_NE(out[0].back(), 0.0f);
}

TEST(ParametricEqProcessor, PostGainRisesLinearlyFor480Frames)
{
    Eq eq;
    eq.build(true, Steepness::Cut12dB, true, Steepness::Cut12dB, [](std::uint64_t, std::size_t) { return 0.5f; });
    eq.run(30);
    std::size_t const start = eq.fx.out[0].size();
    eq.send(*eq.s().postGain, 0, 6.0f);
    eq.run(5);
    // Taken after the last run, because growing the output may move its storage; start was noted
    // before the change, so index 0 is the first frame of the ramp.
    auto const* out = eq.fx.out[1].data() + start;
    float const target = std::pow(10.0f, 6.0f / 20.0f);
    // Index 239 is the 240th frame, half of the ramp: the gain is about 1.498 on the way to 1.995.
    // Index 478 is one step short and 479 is the first at the target.
    EXPECT_NEAR(out[239] / 0.5f, 1.0f + (target - 1.0f) * 240.0f / 480.0f, 5e-5f);
    EXPECT_LT(out[478], 0.5f * target);
    EXPECT_FLOAT_EQ(out[479], 0.5f * target);
    EXPECT_FLOAT_EQ(out[600], 0.5f * target);
}

// Steady-state magnitudes of every band type against the double-precision
// evaluation of the coefficient formulas.
TEST(ParametricEqProcessor, EveryBandTypeHasTheMagnitudeOfItsFormulas)
{
    struct Case {
        char const* name;
        bool lowShelving;
        Steepness low;
        bool highShelving;
        Steepness high;
        // Runs before build(), so the processor is constructed with these parameter values already
        // in place.
        std::function<void(ParametricEqParameters const&)> set;
        std::function<double(double)> magnitude;
        std::array<double, 3> frequencies;
    };
    // Identical sections in series multiply, hence the power. At the corner one cut section gives
    // 0.707 or -3 dB, four give 0.25 or -12 dB.
    auto cascade = [](Section s, int n) { return [s, n](double hz) { return std::pow(std::abs(s.response(hz)), n); }; };
    auto lowAt = [](float hz) { return [hz](ParametricEqParameters const& s) { setParameterValue(*s.frequencyLow, f(hz)); }; };
    auto highAt = [](float hz) { return [hz](ParametricEqParameters const& s) { setParameterValue(*s.frequencyHigh, f(hz)); }; };
    // The peak rows leave the frequencies alone, so 1500 and 370 Hz are the defaults of bands 2
    // and 0. A Q parameter of 2 is filter Q 4, and the untouched Q of band 0 corresponds to 1.
    Case const cases[] = {
        {"low cut 12", false, Steepness::Cut12dB, true, Steepness::Cut12dB, lowAt(200.0f), cascade(cutSection<double>(200, false), 1), {100, 200, 1000}},
        {"low cut 24", false, Steepness::Cut24dB, true, Steepness::Cut12dB, lowAt(200.0f), cascade(cutSection<double>(200, false), 2), {100, 200, 1000}},
        {"low cut 48", false, Steepness::Cut48dB, true, Steepness::Cut12dB, lowAt(200.0f), cascade(cutSection<double>(200, false), 4), {100, 200, 1000}},
        {"high cut 12", true, Steepness::Cut12dB, false, Steepness::Cut12dB, highAt(5000.0f), cascade(cutSection<double>(5000, true), 1), {2000, 5000, 12000}},
        {"high cut 48", true, Steepness::Cut12dB, false, Steepness::Cut48dB, highAt(5000.0f), cascade(cutSection<double>(5000, true), 4), {2000, 5000, 9000}},
        {"low shelf", true, Steepness::Cut12dB, true, Steepness::Cut12dB,
         [](auto const& s) { setParameterValue(*s.frequencyLow, f(300.0f)); setParameterValue(*s.gainLow, f(6.0f)); },
         cascade(shelfSection(300, 6, true), 1), {60, 300, 3000}},
        {"high shelf", true, Steepness::Cut12dB, true, Steepness::Cut12dB,
         [](auto const& s) { setParameterValue(*s.frequencyHigh, f(6000.0f)); setParameterValue(*s.gainHigh, f(-8.0f)); },
         cascade(shelfSection(6000, -8, false), 1), {1000, 6000, 15000}},
        {"peak", true, Steepness::Cut12dB, true, Steepness::Cut12dB,
         [](auto const& s) { setParameterValue(*s.peakGain[2], f(9.0f)); setParameterValue(*s.peakQ[2], f(2.0f)); },
         cascade(peakSection(1500, 9, 4), 1), {700, 1500, 1600}},
        {"peak cut", true, Steepness::Cut12dB, true, Steepness::Cut12dB,
         [](auto const& s) { setParameterValue(*s.peakGain[0], f(-12.0f)); },
         cascade(peakSection(370, -12, 1), 1), {200, 370, 900}},
    };
    for (auto const& c : cases) {
        for (double hz : c.frequencies) {
            Eq eq;
            c.set(eq.s());
            eq.build(c.lowShelving, c.low, c.highShelving, c.high, [hz](std::uint64_t i, std::size_t) {
                return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / Rate));
            });
            eq.run(375); // 1 s: the transitions end and the filters settle
            std::size_t const start = eq.fx.out[0].size();
            eq.run(375);
            // Correlates the output with a complex tone at the test frequency. The window is one
            // second and the frequencies are whole numbers of hertz, so it holds whole cycles. An
            // unchanged sine of amplitude 0.5 sums to 12000, and 2 * 12000 / 48000 / 0.5 gives a
            // magnitude of 1.
            std::complex<double> sum;
            for (std::size_t i = start; i < eq.fx.out[0].size(); ++i) {
                sum += static_cast<double>(eq.fx.out[0][i]) *
                       std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / Rate);
            }
            double const measured = 2.0 * std::abs(sum) / static_cast<double>(eq.fx.out[0].size() - start) / 0.5;
            EXPECT_NEAR(20.0 * std::log10(measured), 20.0 * std::log10(c.magnitude(hz)), 0.01) << c.name << " at " << hz << " Hz";
        }
    }
}

// Unlike equal processing settings, which keep the processor, setting a slope property to the
// value it already has replaces it.
TEST(ParametricEqModule, ASlopeChangeAlwaysBuildsANewProcessor)
{
    ParametricEqModule module;
    PropertySink sink;
    EXPECT_EQ(module.getProcessor(), nullptr);
    ASSERT_TRUE(sink.change(module, "LowTypeDbOctave", 0u)); // the option already chosen, before any configuration
    auto const first = module.getProcessor();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(sink.change(module, "LowTypeDbOctave", 0u));
    EXPECT_NE(module.getProcessor(), first);
    ASSERT_TRUE(sink.change(module, "LowTypeDbOctave", 3u));
    ASSERT_TRUE(sink.change(module, "HighTypeDbOctave", 2u));
    using Records = std::vector<std::pair<std::string, unsigned int>>;
    // The sink sees each change, including the repeated option.
    EXPECT_EQ(sink.records, (Records{{"LowTypeDbOctave", 0}, {"LowTypeDbOctave", 0}, {"LowTypeDbOctave", 3}, {"HighTypeDbOctave", 2}}));

    auto const& processor = static_cast<ParametricEqProcessor&>(*module.getProcessor());
    // Option 3 selects the shelf at the low end, and it survives the later change of the high end.
    // Option 2 at the high end is the cut with four sections.
    EXPECT_TRUE(processor.equaliser().lowShelving());
    EXPECT_FALSE(processor.equaliser().highShelving());
    EXPECT_EQ(processor.equaliser().highCut().kernel(0).sections, 4u);
    EXPECT_EQ(processor.processingSettings(), (ProcessingSettings{48000.0f, 128}));
    // Twice the block size of 128, starting on a 64-byte boundary.
    EXPECT_EQ(processor.scratch().size(), 256u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(processor.scratch().data()) % 64, 0u);

    // The engine's next translation keeps it at 128 frames and replaces it,
    // with the same bands, at 256.
    auto const built = module.getProcessor();
    module.updateProcessorConfiguration({48000.0f, 128});
    EXPECT_EQ(module.getProcessor(), built);
    module.updateProcessorConfiguration({48000.0f, 256});
    ASSERT_NE(module.getProcessor(), built);
    auto const& replacement = static_cast<ParametricEqProcessor&>(*module.getProcessor()).equaliser();
    EXPECT_TRUE(replacement.lowShelving());
    EXPECT_EQ(replacement.highCut().kernel(0).sections, 4u);
}
