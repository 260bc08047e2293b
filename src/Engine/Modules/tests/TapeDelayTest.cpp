/*
 * Checks the tape delay from its parameter table down to the samples it puts out. Most tests set
 * parameters before the fixture builds the processor, or send them into a running block, then run
 * frames and look either at the recorded output or, through engineOf, at the engine's internal
 * targets. Expected values are worked out here from closed formulas, mostly at 48 kHz. The
 * fixture's position and output keep growing within a test, so checks are made relative to a
 * remembered start frame, and the output lags the input by a fixed 8 frames. Settling runs come
 * before exact checks because gains, head distances and speed all move by ramps.
 */
#include "ParameterTable.h"
#include "StereoEffectFixture.h"

#include "Engine/Modules/TapeDelayModule.h"
#include "Engine/Processors/DelaySemantics.h"
#include "Engine/Processors/TapeDelayProcessor.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

using Tape = StereoEffectFixture<TapeDelayModule>;

// The cast is unchecked: the fixture must have been built, and its processor must be the tape
// delay's.
TapeDelay::View engineOf(Tape const& f) { return static_cast<TapeDelayProcessor const&>(*f.processor).engine(); }

// The vector ends with the impulse itself, so impulseAt(0) holds a single sample.
std::vector<float> impulseAt(std::size_t frame, float amplitude = 1.0f)
{
    std::vector<float> x(frame + 1, 0.0f);
    x[frame] = amplitude;
    return x;
}

// Feedback coefficient of a one-pole filter with the given corner: 12000 Hz at 48 kHz gives
// exp(-pi / 2), about 0.208.
float pole(double hertz, double rate = 48000.0)
{
    return static_cast<float>(std::exp(-2.0 * std::numbers::pi * hertz / rate));
}

/// The frame of the largest magnitude in [from, to) of one channel.
std::size_t peakIn(std::vector<float> const& x, std::size_t from, std::size_t to)
{
    // The end is clamped to the recording but the start is not, so from must lie inside it. The
    // result counts from the start of the recording, and the earliest frame wins a tie.
    auto const begin = x.begin() + static_cast<std::ptrdiff_t>(from);
    auto const end = x.begin() + static_cast<std::ptrdiff_t>(std::min(to, x.size()));
    return from + static_cast<std::size_t>(
                      std::max_element(begin, end, [](float a, float b) { return std::fabs(a) < std::fabs(b); }) - begin);
}

double energyIn(std::vector<float> const& x, std::size_t from, std::size_t to)
{
    // Summed in double so that many small squares are not lost; a range past the end adds nothing.
    double sum = 0.0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        sum += double(x[i]) * x[i];
    }
    return sum;
}

long minorFaults()
{
    // Counts only the calling thread's page faults that needed no disk access, so the processing
    // must run on this same thread.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

} // namespace

TEST(TapeDelayModule, EveryParameterMatchesItsRow)
{
    using T = ParameterType;
    std::string const pc = "%", empty;
    // Each row gives id, name, type, minimum, maximum, default, unit, an optional middle value and
    // three texts. For the continuous rows the middle text is the halfway value, such as 50 for
    // the mix, unless the row names a middle value: tape speed shows 100 between 3.125 and 800.
    std::vector<ParameterLawRow> rows{
        {"MIX", "Mix", T::Continuous, 0, 100, 30, pc, {}, {"0", "50", "100"}},
        {"FDGN", "Gain Adjust", T::Continuous, -48, 48, 0, "dB", {}, {"-48.0", "+0.0", "+48.0"}},
        {"WETADJ", "Wet Adjust", T::Continuous, -48, 48, 0, "dB", {}, {"-48.0", "+0.0", "+48.0"}},
        {"TPSPD", "Tape speed", T::Continuous, 3.125f, 800, 100, pc, 100.0f, {"3.125", "100.0", "800.0"}},
        {"TSYN", "Tempo Sync", T::Boolean, 0, 1, 0, {}, {}, {"false", "", "true"}},
        {"DLYDIV", "Tempo Division", T::Enumeration, 0, 31, 3, {}, {}, {"1/32", "1/4", "1 bar 15/4"}},
        {"WOW", "WOW", T::Continuous, 0, 100, 0, pc, {}, {"0.0", "50.0", "100.0"}},
        {"WOWRT", "Wow rate", T::Continuous, 0.1f, 10, 1, "Hz", 1.0f, {"0.1000", "1.000", "10.00"}},
        {"WOWVAR", "Wow variance", T::Continuous, 0, 100, 0, empty, {}, {"0.0", "50.0", "100.0"}},
        {"WOWDRFT", "Wow drift", T::Continuous, 0, 100, 0, empty, {}, {"0.0", "50.0", "100.0"}},
        {"FLTTR", "Flutter", T::Continuous, 0, 100, 0, pc, {}, {"0.0", "50.0", "100.0"}},
        {"FLTTRRT", "Flutter Rate", T::Continuous, 1, 100, 10, "Hz", 10.0f, {"1.000", "10.00", "100.0"}},
        {"HYSTRSS", "Hysteresis", T::Continuous, 0, 100, 0, pc, {}, {"0.0", "50.0", "100.0"}},
        {"STRTN", "Saturation", T::Continuous, 0, 100, 0, pc, {}, {"0.0", "50.0", "100.0"}},
        {"NSFLR", "Noise floor", T::Continuous, 0, 100, 0, pc, {}, {"0.0", "50.0", "100.0"}},
        {"NSDSTRBTN", "Noise distribution", T::Continuous, 0, 100, 0, pc, {}, {"0.0", "50.0", "100.0"}},
        {"DLYTM1", "Head 1 delay time", T::Continuous, 20, 4000, 500, "ms", 500.0f, {"20.00", "500.0", "4000"}},
        {"DLYFC2", "Head 2 factor", T::Continuous, 1, 10, 2, "x", 2.0f, {"1.000", "2.000", "10.00"}},
        {"DLYFC3", "Head 3 factor", T::Continuous, 1, 10, 3, "x", 3.0f, {"1.000", "3.000", "10.00"}},
        {"DLYFC4", "Head 4 factor", T::Continuous, 1, 10, 4, "x", 4.0f, {"1.000", "4.000", "10.00"}},
    };
    // Default level of each head in order. Head 1 starts at the bottom of the range, so by default
    // only heads 2 to 4 are heard.
    float const levels[] = {-72, -6, -12, -18};
    for (int k = 1; k <= 4; ++k) {
        rows.push_back({"DLYLVL" + std::to_string(k), "Delay level " + std::to_string(k), T::Continuous, -72, 12,
                        levels[k - 1], "dB", {}, {"-inf", "-30.0", "+12.0"}});
    }
    for (int k = 1; k <= 4; ++k) {
        rows.push_back({"FDBCK" + std::to_string(k), "Feedback " + std::to_string(k), T::Continuous, 0, 100, 0, pc, {},
                        {"0.0", "50.0", "100.0"}});
    }
    for (int k = 1; k <= 4; ++k) {
        rows.push_back({"PAN" + std::to_string(k), "Pan " + std::to_string(k), T::Continuous, -1, 1, 0, {}, {},
                        {"-1.00", "+0.00", "+1.00"}});
    }
    rows.push_back({"TNIN", "Tone In", T::Continuous, -1, 1, 0, {}, {}, {"-1.00", "+0.00", "+1.00"}});
    rows.push_back({"TNOUT", "Tone Out", T::Continuous, -1, 1, 0, {}, {}, {"-1.00", "+0.00", "+1.00"}});

    TapeDelayModule module;
    expectParameterLaws(module.getParameters(), rows);
    auto const& s = *module.settings();
    // Only the very bottom of the range reads as -inf; a tenth of a decibel above it is a number
    // again.
    EXPECT_EQ(s.levels[0]->formatter.format(DenormalisedValue<float>{-71.9f}), "-71.9");
    EXPECT_EQ(s.tempoDivision->options, DelaySemantics::getMonikersForTempoSync());
    // Runs parallel to texts below, so an entry added to one list needs its partner at the same
    // place in the other. Note that delayTime2 to delayTime4 name the factor parameters, not
    // times.
    std::vector<std::string_view> const named{
        TapeDelayParamIds::tapeSpeed,  TapeDelayParamIds::tempoSync,  TapeDelayParamIds::wow,
        TapeDelayParamIds::wowVariance, TapeDelayParamIds::flutter,   TapeDelayParamIds::hysteresis,
        TapeDelayParamIds::saturation, TapeDelayParamIds::noiseFloor, TapeDelayParamIds::delayTime2,
        TapeDelayParamIds::delayTime3, TapeDelayParamIds::delayTime4, TapeDelayParamIds::feedback1,
        TapeDelayParamIds::feedback2,  TapeDelayParamIds::feedback3,  TapeDelayParamIds::feedback4};
    std::vector<std::string_view> const texts{"TPSPD",  "TSYN",   "WOW",    "WOWVAR", "FLTTR",
                                              "HYSTRSS", "STRTN", "NSFLR",  "DLYFC2", "DLYFC3",
                                              "DLYFC4", "FDBCK1", "FDBCK2", "FDBCK3", "FDBCK4"};
    EXPECT_EQ(named, texts);
}

TEST(TapeDelayModule, KeepsItsProcessorForEqualSettings)
{
    TapeDelayModule module;
    module.updateProcessorConfiguration({48000.0f, 128});
    auto const first = module.getProcessor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "TapeDelayProcessor");
    EXPECT_EQ(first->numAudioInputPins(), 2u);
    EXPECT_EQ(first->numAudioOutputPins(), 2u);
    EXPECT_EQ(first->numMidiInputPins(), 0u);
    // One pin for each row of the parameter table: 20 single rows, three groups of four per head,
    // and the two tone controls.
    EXPECT_EQ(first->numParameterInputPins(), 34u);
    // Applying an equal configuration must keep the same processor, since a new one would start
    // with an empty tape.
    module.updateProcessorConfiguration({48000.0f, 128});
    EXPECT_EQ(module.getProcessor(), first);
    // A different block size alone is enough to call for a new processor.
    module.updateProcessorConfiguration({48000.0f, 64});
    EXPECT_NE(module.getProcessor(), first);
}

TEST(TapeDelayProcessor, WithMixAtZeroTheOutputIsTheInputEightFramesLate)
{
    Tape f;
    f.set(*f.settings().mix, DenormalisedValue<float>{0.0f});
    f.build();
    f.runTo(9600); // past the 100 ms wet ramp
    // A fixed seed makes a failure repeatable.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> left(48000), right(48000);
    std::generate(left.begin(), left.end(), [&] { return noise(random); });
    std::generate(right.begin(), right.end(), [&] { return noise(random); });
    std::size_t const t0 = f.position;
    f.feed(left, right);
    // Blocks of every length up to the block size, most not a multiple of 8.
    for (std::size_t n = 1; f.position < t0 + left.size() + 8; n = n % 128 + 1) {
        f.run(1, n);
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Exact equality is possible because the dry path only delays: any leftover wet signal or
        // a gain not quite at one would change the bits.
        ASSERT_EQ(f.out[0][t0 + i + 8], left[i]) << i;
        ASSERT_EQ(f.out[1][t0 + i + 8], right[i]) << i;
    }
}

TEST(TapeDelayProcessor, EachHeadEchoesAtItsDistanceAndLevel)
{
    // The default settings with head 1 at 0 dB: echoes at 500, 1000, 1500 and
    // 2000 ms at 0, -6, -12 and -18 dB, once the half-second glides of the
    // construction and the head mix's smoothing have settled.
    Tape f;
    f.set(*f.settings().mix, DenormalisedValue<float>{100.0f});
    f.set(*f.settings().levels[0], DenormalisedValue<float>{0.0f});
    f.build();
    f.runTo(96000);
    // If a head were still moving, the echo distances below would be off, so the settled state is
    // checked before the impulse goes in.
    for (std::size_t h = 0; h < 4; ++h) {
        EXPECT_FALSE(engineOf(f).machine().head(h).gliding) << h;
        EXPECT_NEAR(engineOf(f).machine().head(h).distance(), 24000.0 * double(h + 1), 1.0) << h;
    }
    std::size_t const t0 = f.position;
    // The right channel gets the opposite sign, which lets the echoes show whether the channels
    // stay apart.
    f.feed(impulseAt(0), impulseAt(0, -1.0f));
    // The last echo falls 96008 frames after t0, and its search window reaches 1000 frames
    // further.
    f.runTo(t0 + 4 * 24000 + 2000);
    std::vector<double> energy;
    for (std::size_t h = 0; h < 4; ++h) {
        std::size_t const expected = t0 + 8 + 24000 * (h + 1);
        for (std::size_t c = 0; c < 2; ++c) {
            std::size_t const peak = peakIn(f.out[c], expected - 1000, expected + 1000);
            EXPECT_NEAR(double(peak), double(expected), 2.0) << "head " << h + 1 << " channel " << c;
        }
        // The product is negative only if the two channels' echoes have opposite signs, as the
        // inputs had.
        EXPECT_LT(f.out[1][expected] * f.out[0][expected], 0.0f) << "each channel has its own tape";
        energy.push_back(energyIn(f.out[0], expected - 1000, expected + 1000));
    }
    // Energy over the whole window is compared, not peak height, because an interpolated echo can
    // spread over several frames. A level of -6 dB scales the energy by about 0.251, which is
    // again -6 dB here.
    for (std::size_t h = 1; h < 4; ++h) {
        EXPECT_NEAR(10.0 * std::log10(energy[h] / energy[0]), -6.0 * double(h), 0.05) << "head " << h + 1;
    }
}

TEST(TapeDelayProcessor, HeadDistancesAreLimitedAndRetargetedWithHalfSecondGlides)
{
    Tape f;
    f.build();
    f.run(400); // settled
    auto const& s = f.settings();
    // Asks the engine for the head on each call and returns a reference, so every check sees the
    // state after the latest block.
    auto const head = [&](std::size_t h) -> auto const& { return engineOf(f).machine().head(h); };

    struct Case {
        char const* what;
        FloatParameter* parameter;
        float value;
        std::size_t head;
        double target;
    };
    // The order matters because each case builds on the ones before. After the second case head 1
    // stands at 192000 frames; factor 10 would put head 4 at 1920000, which is limited to 1918999,
    // and factor 1.5 puts head 2 at 288000.
    std::vector<Case> const cases{
        {"20 ms is 960 frames, limited to 1000", s.delayTime1, 20.0f, 0, 1000.0},
        {"head 4 at factor 10 of 4000 ms is limited", s.delayTime1, 4000.0f, 0, 192000.0},
        {"", s.headFactors[2], 10.0f, 3, 1918999.0},
        {"head 2 at factor 1.5", s.headFactors[0], 1.5f, 1, 288000.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        f.send(*c.parameter, 0, DenormalisedValue<float>{c.value});
        f.run();
        EXPECT_NEAR(head(c.head).targetDistance, c.target, 0.05);
        EXPECT_TRUE(head(c.head).gliding);
    }
    // A glide takes 24000 frames, so 25000 more let the last of them end.
    f.runTo(f.position + 25000);
    EXPECT_FALSE(head(0).gliding);
    EXPECT_NEAR(head(0).distance(), 192000.0, 1.0);

    // Less than half a frame: ignored. More: a glide of exactly half a second.
    double const settled = head(0).targetDistance;
    f.send(*s.delayTime1, 0, DenormalisedValue<float>{4000.0f - 0.01f}); // 0.48 frames
    f.run();
    EXPECT_EQ(head(0).targetDistance, settled);
    EXPECT_FALSE(head(0).gliding);
    f.send(*s.delayTime1, 0, DenormalisedValue<float>{3000.0f});
    // Only 8 frames are run, so that the countdown can be read right after its start.
    f.run(1, 8);
    EXPECT_TRUE(head(0).gliding);
    EXPECT_EQ(head(0).glideFramesRemaining, 24000 - 8);
    // Stops 8 frames before the end of the glide: 8 + 23984 of the 24000 frames are done, so the
    // head must still be moving, and the next 8 frames must finish it.
    f.runTo(f.position + 24000 - 16);
    EXPECT_TRUE(head(0).gliding);
    f.run(1, 8);
    EXPECT_FALSE(head(0).gliding);
    EXPECT_NEAR(head(0).distance(), 144000.0, 0.01);
}

TEST(TapeDelayProcessor, HalfTapeSpeedDoublesTheEchoTime)
{
    Tape f;
    f.set(*f.settings().mix, DenormalisedValue<float>{100.0f});
    f.set(*f.settings().levels[0], DenormalisedValue<float>{0.0f});
    // Silences the other heads, so the peak found later can only be the echo of head 1.
    for (std::size_t h = 1; h < 4; ++h) {
        f.set(*f.settings().levels[h], DenormalisedValue<float>{-72.0f});
    }
    f.build();
    f.run();
    auto const& machine = engineOf(f).machine();
    f.send(*f.settings().tapeSpeed, 0, DenormalisedValue<float>{50.0f});
    f.run(1, 8);
    // One octave at 3 octaves per second takes a third of a second, 16000 frames, of which 8 have
    // run.
    EXPECT_EQ(machine.ratioRampRemaining(), 16000u - 8u) << "one octave down at 3 octaves per second";
    f.runTo(f.position + 72000); // the ramp and the glides are over, the tape runs at half speed
    // The ramp must end exactly on its target, hence the comparison without a tolerance.
    EXPECT_EQ(machine.currentRatio(), 0.5f);

    std::size_t const t0 = f.position;
    f.feed(impulseAt(0));
    f.runTo(t0 + 48000 + 2000);
    // The converter's look-ahead grows as the speed falls (its kernel is
    // stretched by 1 / r): up to ten frames more at half speed.
    EXPECT_NEAR(double(peakIn(f.out[0], t0 + 30000, t0 + 50000)), double(t0 + 8 + 48000), 12.0);

    f.send(*f.settings().tapeSpeed, 0, DenormalisedValue<float>{100.0f});
    f.run(1, 8);
    // Speeding up is twice as quick as slowing down: a sixth of a second, 8000 frames.
    EXPECT_EQ(machine.ratioRampRemaining(), 8000u - 8u) << "one octave up at 6 octaves per second";
}

TEST(TapeDelayProcessor, EveryParameterDrivesItsEngineValue)
{
    Tape f;
    f.build();
    f.run();
    auto const& s = f.settings();
    double const rate = 48000.0;
    using Check = std::function<void(TapeDelay::View const&)>;
    // Makes a check whose tolerance is relative for large values and absolute below 1: 48000 may
    // be off by 0.048, while 0.5 may be off by a millionth.
    auto near = [](double expected) {
        return [expected](double actual) { EXPECT_NEAR(actual, expected, 1e-6 * std::max(1.0, std::fabs(expected))); };
    };
    struct Row {
        BaseParameter* parameter;
        ParameterValue_T value;
        Check check;
    };
    // Makes a check for one tone control's pair of filter poles: the input tone uses slots 0 and
    // 1, the output tone slots 2 and 3. A second corner at or above half the rate must give 0, an
    // open filter.
    auto tone = [&](double highHz, double lowHz, std::size_t first) {
        return [=](TapeDelay::View const& v) {
            EXPECT_NEAR(v.toneCoefficients()[first], pole(highHz), 2e-6);
            EXPECT_NEAR(v.toneCoefficients()[first + 1], lowHz >= rate / 2 ? 0.0f : pole(lowHz), 2e-6);
        };
    };
    // Ingredients of a peaking equaliser at 1300 Hz with a 5 dB boost: k is the prewarped
    // frequency, a the boost as a factor, and d the denominator that scales each coefficient.
    double const k = std::tan(std::numbers::pi * 1300.0 / rate), a = std::pow(10.0, 5.0 / 20.0);
    double const d = 1.0 + 10.0 * k + k * k;
    // Rows run in order on one running processor, so a row may rely on earlier ones. In the mix
    // rows both signals are at full level at 50; below that only the wet part shrinks (20 gives
    // 0.4) and above it only the dry part (75 gives 0.5). Tone settings between the stops use the
    // geometric mean of the corners: -0.5 on the input tone gives 31.6 Hz and 2449 Hz.
    std::vector<Row> rows{
        {s.mix, DenormalisedValue<float>{75.0f},
         [&](auto const& v) { near(0.5)(v.dry().end), near(1.0)(v.wet().end); }},
        {s.mix, DenormalisedValue<float>{50.0f}, [&](auto const& v) { near(1.0)(v.dry().end), near(1.0)(v.wet().end); }},
        {s.mix, DenormalisedValue<float>{100.0f}, [&](auto const& v) { near(0.0)(v.dry().end), near(1.0)(v.wet().end); }},
        {s.mix, DenormalisedValue<float>{20.0f}, [&](auto const& v) { near(1.0)(v.dry().end), near(0.4)(v.wet().end); }},
        {s.gainAdjust, DenormalisedValue<float>{6.0f}, [&](auto const& v) { near(std::pow(10.0, 0.3))(v.inputGain().end); }},
        {s.wetAdjust, DenormalisedValue<float>{-12.0f},
         [&](auto const& v) { near(std::pow(10.0, -0.6))(v.wetAdjust().end); }},
        {s.tapeSpeed, DenormalisedValue<float>{200.0f}, [&](auto const& v) { near(2.0)(v.machine().targetRatio()); }},
        {s.wow, DenormalisedValue<float>{50.0f}, [&](auto const& v) { near(0.125)(v.wowDepth()); }},
        {s.wowRate, DenormalisedValue<float>{3.0f},
         [&](auto const& v) { near(3.0)(v.machine().speedFollower(1).base), near(6.0)(v.machine().speedFollower(1).target); }},
        {s.wowVariance, DenormalisedValue<float>{40.0f}, [&](auto const& v) { near(0.4)(v.wowVariance().end); }},
        {s.wowDrift, DenormalisedValue<float>{30.0f}, [&](auto const& v) { near(0.3)(v.wowDrift()); }},
        {s.flutter, DenormalisedValue<float>{50.0f}, [&](auto const& v) { near(0.005)(v.flutterDepth().end); }},
        {s.flutterRate, DenormalisedValue<float>{20.0f},
         [&](auto const& v) { near(20.0)(v.machine().speedFollower(0).base), near(40.0)(v.machine().speedFollower(0).target); }},
        {s.hysteresis, DenormalisedValue<float>{50.0f},
         [&](auto const& v) {
             // The wet share rises steeply with the control: half way up it is already about 0.88.
             // The two filter targets are stored as poles, not as frequencies.
             near(std::pow(0.5, 0.18))(v.hysteresisWet());
             near(pole(9000.0))(v.hysteresisTargets()[0]);
             near(pole(15000.0))(v.hysteresisTargets()[1]);
         }},
        {s.saturation, DenormalisedValue<float>{50.0f}, [&](auto const& v) { near(6.0)(v.saturation().end); }},
        {s.noiseFloor, DenormalisedValue<float>{50.0f}, [&](auto const& v) { near(0.5)(v.machine().noiseLevel()); }},
        {s.noiseDistribution, DenormalisedValue<float>{100.0f},
         [&](auto const& v) {
             // Order of the coefficients: three for the input side, then the last feedback one.
             // The middle feedback coefficient equals c[1] in a peaking filter, so it needs no
             // place of its own.
             auto const c = v.noiseColour();
             near((1.0 + 10.0 * a * k + k * k) / d)(c[0]);
             near(2.0 * (k * k - 1.0) / d)(c[1]);
             near((1.0 - 10.0 * a * k + k * k) / d)(c[2]);
             near((1.0 - 10.0 * k + k * k) / d)(c[3]);
         }},
        {s.delayTime1, DenormalisedValue<float>{1000.0f},
         [&](auto const& v) {
             // With the default factors 2, 3 and 4, moving head 1 to one second moves the others
             // to 2, 3 and 4 seconds. Later rows count on this 48000.
             near(48000.0)(v.headOneDistance());
             for (std::size_t h = 0; h < 4; ++h) {
                 near(48000.0 * double(h + 1))(v.machine().head(h).targetDistance);
             }
         }},
        {s.toneIn, DenormalisedValue<float>{-1.0f}, tone(20.0, 500.0, 0)},
        {s.toneIn, DenormalisedValue<float>{1.0f}, tone(1500.0, 18000.0, 0)},
        {s.toneIn, DenormalisedValue<float>{-0.5f}, tone(std::sqrt(20.0 * 50.0), std::sqrt(500.0 * 12000.0), 0)},
        {s.toneIn, DenormalisedValue<float>{0.0f}, tone(50.0, 12000.0, 0)},
        {s.toneOut, DenormalisedValue<float>{-1.0f}, tone(20.0, 500.0, 2)},
        {s.toneOut, DenormalisedValue<float>{1.0f}, tone(2000.0, 22000.0, 2)},
        {s.toneOut, DenormalisedValue<float>{0.5f}, tone(std::sqrt(40.0 * 2000.0), std::sqrt(18000.0 * 22000.0), 2)},
        {s.toneOut, DenormalisedValue<float>{0.0f}, tone(40.0, 18000.0, 2)},
        {s.tempoDivision, 7u, [&](auto const& v) { near(48000.0)(v.headOneDistance()); }}, // not synced: nothing
    };
    for (std::size_t h = 0; h < 4; ++h) {
        if (h > 0) {
            // Captures h by value because the check runs after this loop has ended. Factor 5.5 on
            // 48000 frames gives 264000.
            rows.push_back({s.headFactors[h - 1], DenormalisedValue<float>{5.5f}, [&, h](auto const& v) {
                                near(5.5)(v.factors()[h]);
                                near(48000.0 * 5.5)(v.machine().head(h).targetDistance);
                            }});
        }
        for (float db : {-6.0f, -72.0f, -71.9f, 12.0f}) {
            // The bottom of the range is true silence, whereas -71.9 dB is still a gain of about
            // 0.00025.
            double const gain = db <= -72.0f ? 0.0 : std::pow(10.0, double(db) / 20.0);
            rows.push_back({s.levels[h], DenormalisedValue<float>{db},
                            [=](auto const& v) { EXPECT_FLOAT_EQ(v.level().target[h], float(gain)) << db; }});
        }
        rows.push_back({s.feedbacks[h], DenormalisedValue<float>{35.0f},
                        [=](auto const& v) { EXPECT_FLOAT_EQ(v.feedback().target[h], 0.35f); }});
        // The pan law is linear, left = (1 - pan) / 2, and the two sides add up to 1. These
        // positions are exact in binary, so the results can be compared for equality.
        for (auto [pan, left] : {std::pair{-1.0f, 1.0f}, {0.0f, 0.5f}, {0.5f, 0.25f}, {1.0f, 0.0f}}) {
            rows.push_back({s.pans[h], DenormalisedValue<float>{pan}, [=](auto const& v) {
                                EXPECT_EQ(v.left().target[h], left) << pan;
                                EXPECT_EQ(v.right().target[h], 1.0f - left) << pan;
                            }});
        }
    }
    std::vector<BaseParameter const*> covered;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.parameter->id);
        // The change arrives at frame 3, not on a multiple of 8, so it also covers changes that
        // fall inside a group of frames.
        f.send(*row.parameter, 3, row.value);
        f.run();
        // The rows read targets and ramp ends rather than current values, so one run after the
        // change is enough and no ramp has to finish.
        row.check(engineOf(f));
        covered.push_back(row.parameter);
    }
    // Makes the table complete by force: a parameter added to the settings without a row above
    // fails here.
    for (auto const& p : s.parameters) {
        if (p.get() != s.tempoSync) { // the tempo-sync test's subject
            EXPECT_NE(std::find(covered.begin(), covered.end(), p.get()), covered.end()) << p->id;
        }
    }
}

TEST(TapeDelayProcessor, TempoSyncWritesHeadOneAndHoldsAManualTimeUntilTheNextTempo)
{
    Tape f;
    auto const& s = f.settings();
    // Starts away from 500 ms so that the synced time is a real change and has to be reported.
    f.set(*s.delayTime1, DenormalisedValue<float>{300.0f});
    f.build();
    // The playhead is optional and must hold a value before its tempo can be written.
    f.playhead = Transport::PlayheadInfo{};
    f.playhead->bpm = 120.0;
    f.send(*s.tempoSync, 0, true);
    f.run();
    // A quarter note at 120 BPM is 60000 / 120 = 500 ms. Comparing the whole list also demands
    // that it is reported exactly once.
    EXPECT_EQ(f.reported(*s.delayTime1), std::vector<float>{500.0f}) << "120 BPM, 1/4";
    EXPECT_NEAR(engineOf(f).headOneDistance(), 24000.0f, 0.01f);
    f.clearReports();

    // A time set while synced holds while the tempo stays (also when it
    // differs only where a float cannot tell, or is missing or not a number).
    f.send(*s.delayTime1, 0, DenormalisedValue<float>{700.0f});
    f.run();
    // The second tempo becomes exactly 120 when rounded to a float, so it must not count as a
    // change.
    for (std::optional<double> bpm : {std::optional<double>(120.0), std::optional<double>(120.000000001),
                                      std::optional<double>(), std::optional<double>(std::nan(""))}) {
        if (bpm) {
            f.playhead = Transport::PlayheadInfo{};
            f.playhead->bpm = *bpm;
        } else {
            f.playhead.reset();
        }
        f.run();
        EXPECT_EQ(s.delayTime1->controlValue.load(), 700.0f);
        // 700 ms at 48 frames per millisecond is 33600 frames.
        EXPECT_NEAR(engineOf(f).headOneDistance(), 33600.0f, 0.01f);
    }
    // A division change re-applies the synced time with the stored tempo.
    f.send(*s.tempoDivision, 0, 2u);
    f.run();
    // The latest playhead tempo was not a number, so 250 ms can only come from the stored 120 BPM.
    EXPECT_EQ(s.delayTime1->controlValue.load(), 250.0f) << "1/8 at 120 BPM";

    struct Step {
        double bpm;
        unsigned division;
        float ms;
    };
    // At 30 BPM a bar of 15/4 would last 30000 ms and at 0 BPM a quarter has no finite length, so
    // both end at the 4000 ms limit. Four quarters at 90 BPM are 2666.7 ms, and a 48th of a whole
    // note at 100 BPM is 50 ms.
    for (auto const& step : {Step{30.0, 31, 4000.0f}, Step{0.0, 3, 4000.0f}, Step{90.0, 17, 60000.0f / 90.0f * 4.0f},
                             Step{100.0, 5, 60000.0f / 100.0f * 4.0f / 48.0f}}) {
        // Writing through the playhead works because the loop above ended with a case that left it
        // set.
        f.playhead->bpm = step.bpm;
        f.send(*s.tempoDivision, 0, step.division);
        f.run();
        EXPECT_NEAR(s.delayTime1->controlValue.load(), step.ms, 1e-3f) << step.bpm;
        EXPECT_NEAR(engineOf(f).headOneDistance(), step.ms * 48.0f, 0.05f) << step.bpm;
    }
    // The processor keeps the tempo of the last step, which is what a later division change would
    // use.
    EXPECT_EQ(static_cast<TapeDelayProcessor const&>(*f.processor).tempo(), 100.0f);

    // Sync off: the tempo no longer moves the head.
    f.send(*s.tempoSync, 0, false);
    f.run();
    f.playhead->bpm = 60.0;
    f.send(*s.tempoDivision, 0, 3u);
    f.run();
    // With sync still on, a quarter at 60 BPM would be 1000 ms; the time must stay at the 50 ms of
    // the last synced step.
    EXPECT_NEAR(s.delayTime1->controlValue.load(), 50.0f, 1e-3f);
}

TEST(TapeDelayEngine, ACutoffAtOrAboveHalfTheRateLeavesItsFilterOpen)
{
    struct Case {
        float rate;
        float toneIn, toneOut;
        std::array<double, 4> hertz; ///< tone in high, low, tone out high, low; 0: no filter
    };
    // The engine takes its interpolation kernel from outside as shared, read-only data, so one
    // kernel serves both cases.
    auto const kernel = std::make_shared<Vesk::DSP::SincFilter const>(Vesk::DSP::sinc4);
    // Half of 40000 is 20000, so only the 22000 Hz corner of the output tone is out of reach. Half
    // of 32000 is 16000, which opens both filters whose corner is 18000 Hz.
    for (auto const& c : {Case{40000.0f, 1.0f, 1.0f, {1500.0, 18000.0, 2000.0, 0.0}},
                          Case{32000.0f, 1.0f, 0.0f, {1500.0, 0.0, 40.0, 0.0}}}) {
        TapeDelay engine(c.rate, kernel, TapeDelay::Seeds{1, 2, 3});
        engine.setToneIn(c.toneIn);
        engine.setToneOut(c.toneOut);
        // Read straight after the setters, without processing a frame: tone changes set the
        // coefficients at once.
        auto const coefficients = engine.view().toneCoefficients();
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(coefficients[k], c.hertz[k] == 0.0 ? 0.0f : pole(c.hertz[k], c.rate), 2e-6) << c.rate << " " << k;
        }
    }
}

TEST(TapeDelayProcessor, TheSilenceBypassFreezesTheTapeAfterTwentySeconds)
{
    // At 8 kHz, so that 20 s stay short. Only head 4 sounds, 25 s behind the
    // record head: its echo of an impulse comes after the bypass has frozen
    // the tape and the next sound has woken it, the frozen time not counted.
    TapeDelayModule module;
    auto const& s = *module.settings();
    setParameterValue(*s.mix, DenormalisedValue<float>{100.0f});
    // 2500 ms times the factor 10 set next puts head 4 at 25 s, 200000 frames at this rate. That
    // is longer than the 20 s of silence needed for the bypass, so the echo is still on the tape
    // when it stops.
    setParameterValue(*s.delayTime1, DenormalisedValue<float>{2500.0f});
    setParameterValue(*s.headFactors[2], DenormalisedValue<float>{10.0f});
    setParameterValue(*s.levels[3], DenormalisedValue<float>{0.0f});
    setParameterValue(*s.levels[1], DenormalisedValue<float>{-72.0f});
    setParameterValue(*s.levels[2], DenormalisedValue<float>{-72.0f});
    module.updateProcessorConfiguration({8000.0f, 128});
    auto processor = module.getProcessor();
    BlockFixture block(*processor, 128);
    auto const& engine = static_cast<TapeDelayProcessor const&>(*processor).engine();
    auto const& machine = engine.machine();
    std::vector<float> out;
    std::size_t processed = 0; ///< frames the tape ran
    // Runs whole blocks, rounding frames up to a multiple of 128, with an optional impulse in both
    // channels. The default position is the largest possible number, which no block ever reaches,
    // so it means silence.
    auto run = [&](std::size_t frames, std::size_t impulseAt = ~std::size_t{0}) {
        for (std::size_t done = 0; done < frames; done += 128) {
            for (std::size_t c = 0; c < 2; ++c) {
                std::fill(block.audioIn[c].begin(), block.audioIn[c].end(), 0.0f);
                if (impulseAt >= done && impulseAt < done + 128) {
                    block.audioIn[c][impulseAt - done] = 1.0f;
                }
            }
            // The record position moves only while the tape runs, so comparing it around the block
            // tells whether the block was bypassed.
            auto const before = machine.recordPosition();
            block.run(*processor, 128);
            processed += machine.recordPosition() != before ? 128 : 0;
            out.insert(out.end(), block.audioOut[0].begin(), block.audioOut[0].begin() + 128);
            block.notifications.clear();
        }
    };
    // Silence is counted in samples over both channels: 20 s * 8000 frames * 2.
    EXPECT_EQ(engine.silenceThreshold(), 320000u);
    run(8000 * 2); // the glides of the construction settle
    // Index in the collected output of the impulse that goes in at frame 5 of the next run.
    std::size_t const t0 = out.size() + 5;
    std::size_t const processedBefore = processed;
    run(8000 * 24, 5);
    EXPECT_TRUE(engine.outputSilent());
    EXPECT_GE(engine.silentSamples(), engine.silenceThreshold());
    std::size_t const tapeRan = processed - processedBefore;
    // The tape's run is counted in whole blocks, hence the margin of two blocks.
    EXPECT_NEAR(double(tapeRan), 8000.0 * 20.0, 256.0) << "the tape stopped 20 s after the last sound";
    // A bypassed block must give exact zeros. The last 3 s lie inside the roughly 4 s for which
    // the tape stood still.
    EXPECT_TRUE(std::all_of(out.end() - 8000 * 3, out.end(), [](float x) { return x == 0.0f; }));

    // Sound wakes it; the impulse's echo comes 25 s of running tape after it.
    std::size_t const wake = out.size() + 7;
    run(128, 7);
    EXPECT_LT(engine.silentSamples(), engine.silenceThreshold());
    // About 160000 of the 200000 frames to head 4 have already run, so the echo is some 40000
    // frames away and 6 s, 48000 frames, are enough to catch it. The echo of the waking impulse
    // itself would come much later.
    run(8000 * 6);
    // The last term is the time the tape stood still, which delays the echo by as much. With
    // 160000 frames run and wake - t0 = 192002 it is 32002, so the echo is due near frame 248015.
    std::size_t const expected = t0 + 8 + 200000 + (wake - t0 - tapeRan);
    std::size_t const peak = peakIn(out, expected - 4000, expected + 4000);
    EXPECT_NEAR(double(peak), double(expected), 130.0);
    // A peak position is also returned for pure silence, so the height shows that an echo is
    // really there.
    EXPECT_GT(std::fabs(out[peak]), 0.05f);

    // A noise floor keeps the output from falling silent: no bypass.
    TapeDelayModule noisy;
    setParameterValue(*noisy.settings()->noiseFloor, DenormalisedValue<float>{10.0f});
    setParameterValue(*noisy.settings()->mix, DenormalisedValue<float>{100.0f});
    noisy.updateProcessorConfiguration({8000.0f, 128});
    auto hissing = noisy.getProcessor();
    BlockFixture hissBlock(*hissing, 128);
    auto const& hissEngine = static_cast<TapeDelayProcessor const&>(*hissing).engine();
    // 22 s is longer than the 20 s after which a silent output would have stopped the tape.
    for (std::size_t b = 0; b < 8000 * 22 / 128; ++b) {
        hissBlock.run(*hissing, 128);
        hissBlock.notifications.clear();
    }
    EXPECT_FALSE(hissEngine.outputSilent());
    EXPECT_TRUE(std::any_of(hissBlock.audioOut[0].begin(), hissBlock.audioOut[0].begin() + 128,
                            [](float x) { return !delayloop::silent(x); }));
}

TEST(TapeDelayProcessor, TheHissIsPinkAtMinusSixtyDecibels)
{
    Tape f;
    f.build();
    // The hiss lies ready as a track of interleaved stereo samples, so it can be examined without
    // rendering audio.
    auto const track = engineOf(f).machine().noiseTrack();
    // Left channel: an averaged Hann-windowed periodogram by direct DFT at
    // octave-spaced frequencies, each the mean of the bins within a third of
    // an octave around it.
    constexpr std::size_t n = 2048;
    constexpr std::size_t segments = 24;
    std::vector<double> window(n);
    for (std::size_t i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
    }
    std::vector<double> centres{187.5, 375.0, 750.0, 1500.0, 3000.0, 6000.0};
    std::vector<double> density;
    for (double centre : centres) {
        // Edges a sixth of an octave below and above the centre, rounded inwards to whole bins of
        // 23.4 Hz. At 187.5 Hz only bin 8 remains; at 375 Hz there are bins 15 to 17.
        auto const low = static_cast<std::size_t>(std::ceil(centre / std::pow(2.0, 1.0 / 6.0) * n / 48000.0));
        auto const high = static_cast<std::size_t>(std::floor(centre * std::pow(2.0, 1.0 / 6.0) * n / 48000.0));
        double sum = 0.0;
        for (std::size_t seg = 0; seg < segments; ++seg) {
            for (std::size_t bin = low; bin <= high; ++bin) {
                std::complex<double> acc;
                for (std::size_t i = 0; i < n; ++i) {
                    // Taking bin * i modulo n leaves the angle unchanged in effect but keeps it
                    // within one turn, so no precision is lost on large products.
                    double const phase = -2.0 * std::numbers::pi * double(bin * i % n) / double(n);
                    // The factor 2 steps over the right channel's samples.
                    acc += track[2 * (seg * n + i)] * window[i] * std::polar(1.0, phase);
                }
                sum += std::norm(acc);
            }
        }
        // Mean power per bin in decibels. It leaves out the window's gain, which shifts every band
        // by the same amount and so has no influence on the slope.
        density.push_back(10.0 * std::log10(sum / double(segments * (high - low + 1))));
    }
    // Least-squares slope of the density over octaves.
    double mx = 0.0, my = 0.0;
    // The centres are an octave apart, so the index serves as the position in octaves.
    for (std::size_t i = 0; i < density.size(); ++i) {
        mx += double(i);
        my += density[i];
    }
    mx /= double(density.size());
    my /= double(density.size());
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < density.size(); ++i) {
        sxy += (double(i) - mx) * (density[i] - my);
        sxx += (double(i) - mx) * (double(i) - mx);
    }
    // Pink noise has power proportional to 1 / f, which halves with each octave: a fall of 3 dB.
    EXPECT_NEAR(sxy / sxx, -3.0, 0.6) << "dB per octave";

    double power = 0.0;
    // 480000 interleaved values are 240000 frames, 5 s of both channels together. The expected -60
    // dB corresponds to an RMS value of 0.001.
    for (std::size_t i = 0; i < 480000; ++i) {
        power += double(track[i]) * track[i];
    }
    double const level = 10.0 * std::log10(power / 480000.0);
    EXPECT_NEAR(level, -60.0, 6.0) << "RMS in dBFS";
}

TEST(TapeDelayProcessor, InjectedSeedsGiveBitIdenticalRuns)
{
    TapeDelayModule module;
    auto const& s = *module.settings();
    // Turns up the hiss and the wow and flutter controls so that the random sources reach the
    // output; at their default of 0 a changed seed could go unnoticed.
    for (auto* p : {s.wow, s.wowVariance, s.wowDrift, s.flutter, s.noiseFloor, s.hysteresis, s.saturation}) {
        setParameterValue(*p, DenormalisedValue<float>{60.0f});
    }
    auto render = [&](TapeDelay::Seeds seeds) {
        // Built directly instead of through the module because the seeds are a constructor
        // argument. Each call starts with a fresh tape and the same input noise, so only the seeds
        // can make two results differ.
        TapeDelayProcessor processor(module.settings(), {48000.0f, 128}, seeds);
        BlockFixture block(processor, 128);
        std::vector<float> out;
        std::mt19937 random(9);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (std::size_t b = 0; b < 600; ++b) {
            for (std::size_t c = 0; c < 2; ++c) {
                for (auto& x : block.audioIn[c]) {
                    x = noise(random);
                }
            }
            block.run(processor, 128);
            block.notifications.clear();
            for (std::size_t c = 0; c < 2; ++c) {
                out.insert(out.end(), block.audioOut[c].begin(), block.audioOut[c].end());
            }
        }
        return out;
    };
    auto const first = render({1, 2, 3});
    // Compares for exact equality, so even a difference in the last bit of one sample fails.
    EXPECT_EQ(render({1, 2, 3}), first);
    EXPECT_NE(render({1, 2, 4}), first) << "another hiss";
    EXPECT_NE(render({5, 2, 3}), first) << "another wow noise";
}

TEST(TapeDelayProcessor, ProcessingAcrossTheWholeTapeTakesNoFirstTouchFaults)
{
    // At 8 times the speed the recording sweeps the tape in 240000 frames, and
    // head 4 near a whole tape behind reads the hiss track across it too.
    Tape f;
    f.set(*f.settings().tapeSpeed, DenormalisedValue<float>{800.0f});
    f.set(*f.settings().delayTime1, DenormalisedValue<float>{4000.0f});
    f.set(*f.settings().headFactors[2], DenormalisedValue<float>{10.0f});
    f.set(*f.settings().noiseFloor, DenormalisedValue<float>{50.0f});
    f.build();
    std::vector<float> x(48000);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::generate(x.begin(), x.end(), [&] { return noise(random); });
    // Runs once before the count so that the cost of the first block is not part of it.
    f.run(1);
    // The input is filled once and left in place, so the measured loop spends nothing on
    // generating samples.
    for (auto& channel : f.block->audioIn) {
        std::copy_n(x.begin(), 128, channel.begin());
    }
    long const before = minorFaults();
    // The ramp covers three octaves at 6 octaves per second, 24000 frames, and the sweep takes
    // 240000 more; the loop's 299904 frames hold both.
    for (std::size_t b = 0; b < 300000 / 128; ++b) { // the speed ramp takes the first 24000
        f.process(128);
    }
    long const faults = minorFaults() - before;
    // Touching the memory for the first time here would cost about 7500 faults, one for each page
    // of 4096 bytes. The allowance of 32 leaves room for faults that have nothing to do with the
    // tape.
    EXPECT_LE(faults, 32) << "over " << 2 * 2 * 1920006 * 4 / 4096 << " pages of tape and hiss";
    // Guards against a pass in which the tape never moved and so touched no pages.
    EXPECT_NE(engineOf(f).machine().recordPosition(), 0u);
}

TEST(TapeDelayProcessor, RandomSoakStaysFiniteAndNeverAllocates)
{
    Tape f;
    f.build(64);
    // The soak starts on a processor that has already been through its first blocks.
    f.run(4);
    soakWithTempos(f, 3000, 1000, 4321);
}
