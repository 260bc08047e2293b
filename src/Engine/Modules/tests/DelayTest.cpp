/*
 * Checks a stereo delay from its tempo table and parameter rows up to the sound of its processor.
 * The processor tests mostly follow one path: set parameters, build, let fades and filters settle,
 * then feed an impulse or send parameter changes and compare output, reported values or engine
 * state. Values given with set come before build; send delivers a change to the running processor
 * at a sample offset within the next block. Fed input starts at the fixture's current position,
 * which is why expected frames are counted from a position read just before feeding. Times are
 * turned into samples at 48 kHz, and host blocks are 128 frames unless a test builds with another
 * size.
 */
#include "ParameterTable.h"
#include "StereoEffectFixture.h"

#include "Engine/Modules/DelayModule.h"
#include "Engine/Processors/DelayProcessor.h"
#include "Engine/Processors/DelaySemantics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

using Delay = StereoEffectFixture<DelayModule>;

// The cast is unchecked; it holds because the fixture is instantiated for DelayModule, whose
// processor is a DelayProcessor.
DelayProcessor const& processorOf(Delay const& f) { return static_cast<DelayProcessor const&>(*f.processor); }
VeskDelay const& engineOf(Delay const& f) { return processorOf(f).engine(); }

/// Open loop filters, dry and wet at 1, no feedback: the delay as two plain lines.
void openLoop(Delay& f)
{
    // Mix 50 is the one setting where dry and wet are both at 1, and a low-pass of 20000 is its
    // off position. The feedbacks and the high-pass keep their defaults of 0 and 20.
    auto const& s = f.settings();
    f.set(*s.mix, DenormalisedValue<float>{50.0f});
    f.set(*s.lowPass, DenormalisedValue<float>{20000.0f});
}

/// Runs past the construction's time cross-fades and until the loop's
/// high-pass has opened: its smoothed coefficient starts at 0, where it passes
/// nothing, and nears its target over some 10^5 samples. The input is a
/// whisper just above the silence threshold, so the gate keeps the filters running.
void settle(Delay& f, std::size_t frames = 160000)
{
    std::vector<float> whisper(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // The alternating sign keeps the running sum near zero, so the whisper leaves almost
        // nothing behind in the high-pass.
        whisper[i] = i % 2 == 0 ? 2e-6f : -2e-6f;
    }
    f.feed(whisper);
    f.runTo(f.position + frames);
}

std::vector<float> impulseAt(std::size_t frame, float amplitude = 1.0f)
{
    // The signal ends at the impulse itself, so a caller sees its response against silence.
    std::vector<float> x(frame + 1, 0.0f);
    x[frame] = amplitude;
    return x;
}

/// Frames from a sound to its first repeat: the fixed block, then the loop
/// takes the sound one fixed block later into the line of delay D.
std::size_t repeatLag(Delay const& f, std::size_t channel)
{
    // With a fixed block of 16 samples and a time of 100 ms this gives 32 + 4785 = 4817 frames.
    return 2 * VeskDelay::blockLength + static_cast<std::size_t>(engineOf(f).line(channel).currentDelay());
}

/// The line's delay for a time in milliseconds: ceil(t fs) − 15 samples, t in
/// seconds as a float.
std::size_t lineDelay(float ms) { return static_cast<std::size_t>(std::ceil(ms / 1000.0f * 48000.0f)) - 15; }

/// True when `a` is the float nearest to p / q (ties either way).
bool nearestFloat(float a, long double p, long double q)
{
    // The value is nearest when neither neighbouring float lies closer to the quotient. The 10 and
    // -10 below only give nextafter a direction, so the value must lie between them; the largest
    // factor in the table is 4.
    long double const exact = p / q;
    long double const error = std::fabs(static_cast<long double>(a) - exact);
    return error <= std::fabs(static_cast<long double>(std::nextafter(a, 10.0f)) - exact) &&
           error <= std::fabs(static_cast<long double>(std::nextafter(a, -10.0f)) - exact);
}

} // namespace

// A row's position matters as much as its content: the index is what the factor lookup takes and
// what the two division parameters store.
TEST(DelaySemantics, ThirtyTwoRowsWithNearestFloatFactors)
{
    struct Row {
        char const* name;
        int p, q;
    };
    // Factors are fractions of a whole note. A triplet takes two thirds of the plain value, so
    // "1/4 triplet" is 1/6; a dotted one takes three halves, so "1/8 dotted" is 3/16; "3 bars 3/4"
    // is 9/4.
    Row const rows[] = {{"1/32", 1, 32},          {"1/16", 1, 16},          {"1/8", 1, 8},
                        {"1/4", 1, 4},            {"1/2", 1, 2},            {"1/32 triplet", 1, 48},
                        {"1/16 triplet", 1, 24},  {"1/8 triplet", 1, 12},   {"1/4 triplet", 1, 6},
                        {"1/2 triplet", 1, 3},    {"1/1 triplet", 2, 3},    {"1/32 dotted", 3, 64},
                        {"1/16 dotted", 3, 32},   {"1/8 dotted", 3, 16},    {"1/4 dotted", 3, 8},
                        {"1/2 dotted", 3, 4},     {"1/1 dotted", 3, 2},     {"1 bar 4/4", 1, 1},
                        {"2 bars 4/4", 2, 1},     {"3 bars 4/4", 3, 1},     {"4 bars 4/4", 4, 1},
                        {"1 bar 3/4", 3, 4},      {"2 bars 3/4", 3, 2},     {"3 bars 3/4", 9, 4},
                        {"4 bars 3/4", 3, 1},     {"1 bar 5/4", 5, 4},      {"2 bar 5/4", 5, 2},
                        {"1 bar 7/4", 7, 4},      {"2 bar 7/4", 7, 2},      {"1 bar 11/4", 11, 4},
                        {"1 bar 13/4", 13, 4},    {"1 bar 15/4", 15, 4}};
    auto const names = DelaySemantics::getMonikersForTempoSync();
    // Fatal, because the loop below indexes the expected rows by the number of names.
    ASSERT_EQ(names.size(), std::size(rows));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], rows[i].name) << i;
        EXPECT_TRUE(nearestFloat(DelaySemantics::getFactorForTempoSync(i), rows[i].p, rows[i].q)) << rows[i].name;
    }
    // A whole note lasts 240000 / BPM milliseconds: 2000 at 120 BPM, of which row 1 takes a
    // sixteenth, 125. Row 31 at 60 BPM gives 15/4 of 4000 = 15000, so this function does not apply
    // the 10000 ms limit of the time parameters.
    EXPECT_EQ(DelaySemantics::millisecondsAt(1, 120.0f), 125.0f);
    EXPECT_EQ(DelaySemantics::millisecondsAt(17, 120.0f), 2000.0f);
    EXPECT_EQ(DelaySemantics::millisecondsAt(31, 60.0f), 15000.0f);

    DelayModule module;
    // The module must offer the same names in the same order, or a chosen option would pick
    // another row's factor.
    EXPECT_EQ(module.settings()->leftDivision->options, names);
    EXPECT_EQ(module.settings()->rightDivision->options, names);
}

TEST(DelayModule, EveryParameterMatchesItsRow)
{
    using T = ParameterType;
    std::string const pc = "%";
    // Each row gives the identifier, name, type, minimum, maximum, default and unit, then the
    // value at mid travel where the scale is not straight, then the displayed texts. "TL", for
    // example, reaches 1250 ms at mid travel instead of 5000, which leaves more of the travel to
    // short times.
    std::vector<ParameterLawRow> const rows{
        {"MIX", "Mix", T::Continuous, 0, 100, 30, pc, {}, {"0.0", "50.0", "100.0"}},
        {"TL", "Time Left", T::Continuous, 0, 10000, 250, "ms", 1250.0f, {"0", "1250", "10000"}},
        {"TR", "Time Right", T::Continuous, 0, 10000, 250, "ms", 1250.0f, {"0", "1250", "10000"}},
        {"TSYN", "Tempo Sync", T::Boolean, 0, 1, 0, {}, {}, {"false", "", "true"}},
        {"TDL", "Tempo Division Left", T::Enumeration, 0, 31, 1, {}, {}, {"1/32", "1/16", "1 bar 15/4"}},
        {"TDR", "Tempo Division Right", T::Enumeration, 0, 31, 1, {}, {}, {"1/32", "1/16", "1 bar 15/4"}},
        {"STLT", "Link Delay Time", T::Boolean, 0, 1, 0, {}, {}, {"false", "", "true"}},
        {"FLL", "Feedback L->L", T::Continuous, 0, 100, 0, pc, {}, {"0", "50", "100"}},
        {"FRR", "Feedback R->R", T::Continuous, 0, 100, 0, pc, {}, {"0", "50", "100"}},
        {"STLF", "Link Feedback", T::Boolean, 0, 1, 0, {}, {}, {"false", "", "true"}},
        {"FLR", "Feedback L->R", T::Continuous, 0, 100, 0, pc, {}, {"0", "50", "100"}},
        {"FRL", "Feedback R->L", T::Continuous, 0, 100, 0, pc, {}, {"0", "50", "100"}},
        {"STLC", "Link Crossfeed", T::Boolean, 0, 1, 0, {}, {}, {"false", "", "true"}},
        {"MDPT", "Modulation Depth", T::Continuous, 0, 100, 0, pc, {}, {"0", "50", "100"}},
        // Mid travel lands a hair below 1 Hz, which shows three decimals.
        {"MSPD", "Modulation Speed", T::Continuous, 0.1f, 20, 0.2f, "Hz", 1.0f, {"0.100", "1.000", "20.0"}},
        {"LP", "Bass", T::Continuous, 20, 20000, 8000, "Hz", 1000.0f, {"20.00", "1000", "20000"}},
        {"HP", "Treble", T::Continuous, 20, 20000, 20, "Hz", 1000.0f, {"20.00", "1000", "20000"}},
        {"DF", "Diffuse", T::Continuous, 0, 100, 0, pc, {}, {"0", "50", "100"}},
    };
    DelayModule module;
    expectParameterLaws(module.getParameters(), rows);
    // The identifiers are compared with literals as well, so a constant cannot drift away from the
    // string in the table.
    EXPECT_EQ(delay::param_ids::leftTime, "TL");
    EXPECT_EQ(delay::param_ids::rightTime, "TR");
    EXPECT_EQ(delay::param_ids::tempoSync, "TSYN");
    EXPECT_EQ(delay::param_ids::stereoLinkCrossFeedback, "STLC");
    EXPECT_EQ(delay::param_ids::highPass, "HP");
    EXPECT_TRUE(module.getProperties().empty());
    EXPECT_TRUE(module.getObservables().empty());
}

TEST(DelayModule, KeepsItsProcessorForEqualSettingsAndSizesTheLinesFor10100Ms)
{
    DelayModule module;
    module.updateProcessorConfiguration({48000.0f, 128});
    auto const first = module.getProcessor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "DelayProcessor");
    EXPECT_EQ(first->numAudioInputPins(), 2u);
    EXPECT_EQ(first->numAudioOutputPins(), 2u);
    // One pin for each of the 18 parameter rows above.
    EXPECT_EQ(first->numParameterInputPins(), 18u);
    // Asking again with equal settings must hand back the same object, since a new processor would
    // start with new lines. A change of block size alone is enough to replace it.
    module.updateProcessorConfiguration({48000.0f, 128});
    EXPECT_EQ(module.getProcessor(), first);
    module.updateProcessorConfiguration({48000.0f, 256});
    EXPECT_NE(module.getProcessor(), first);
    auto const& engine = static_cast<DelayProcessor const&>(*module.getProcessor()).engine();
    // 10200 ms times 48 samples is 489600, which leaves 9600 samples beyond the longest settable
    // time of 10000 ms.
    EXPECT_EQ(engine.line(0).length(), 489600u) << "(10100 + 100) ms at 48 kHz";
    EXPECT_EQ(engine.line(1).length(), 489600u);
}

TEST(DelayProcessor, DryPathLagsSixteenSamplesAndARepeatSixteenMoreThanTheLine)
{
    Delay f;
    openLoop(f);
    // Unequal times let the test tell the two lines apart: swapped channels would put the repeats
    // in the wrong places.
    f.set(*f.settings().leftTime, DenormalisedValue<float>{100.0f});
    f.set(*f.settings().rightTime, DenormalisedValue<float>{37.5f});
    f.build();

    // Noise from the first frame: 16 zeros, then the input itself until the
    // first repeat can arrive.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x(2000);
    std::generate(x.begin(), x.end(), [&] { return noise(random); });
    f.feed(x);
    f.runTo(x.size() + 16);
    // The output starts one fixed block of 16 samples late, and those first samples must be exact
    // zeros.
    for (std::size_t i = 0; i < 16; ++i) {
        ASSERT_EQ(f.out[0][i], 0.0f) << i;
    }
    // The right line is the shorter, so its repeat is the earliest wet sound. The bound serves
    // both channels, and the loop subtracts 16 because it counts input frames while the output
    // lags by 16.
    std::size_t const firstWet = 2 * VeskDelay::blockLength + 1800 - 15; // 37.5 ms: delay 1785
    for (std::size_t i = 0; i < firstWet - 16; ++i) {
        // Exact equality is meant: at a dry gain of 1 the dry path may only shift the samples, not
        // recompute them.
        ASSERT_EQ(f.out[0][i + 16], x[i]) << i;
        ASSERT_EQ(f.out[1][i + 16], x[i]) << i;
    }

    // Once the lines have settled: an impulse repeats exactly the line's delay
    // plus two fixed blocks later, at the wet gain.
    settle(f);
    // The absolute frame of the impulse: the 5 matches the position inside the fed buffer, and the
    // two must change together.
    std::size_t const t0 = f.position + 5;
    f.feed(impulseAt(5));
    f.runTo(t0 + 6000);
    for (std::size_t c = 0; c < 2; ++c) {
        std::size_t const lag = repeatLag(f, c);
        EXPECT_EQ(lag, 32u + lineDelay(c == 0 ? 100.0f : 37.5f));
        // The dry copy has a much tighter tolerance than the repeat, which has passed the loop
        // filters and mixes with remains of the whisper.
        EXPECT_NEAR(f.out[c][t0 + 16], 1.0f, 1e-5f);
        EXPECT_NEAR(f.out[c][t0 + lag], 1.0f, 1e-3) << "channel " << c;
        // Begins just after the dry copy and skips only the expected repeat, so a second tap, a
        // cross-fade remnant or feedback above the tolerance fails at its own frame.
        for (std::size_t i = t0 + 17; i < t0 + 6000; ++i) {
            if (i != t0 + lag) {
                ASSERT_NEAR(f.out[c][i], 0.0f, 1e-3) << "channel " << c << " frame " << i - t0;
            }
        }
    }
}

// Each gain stays at 1 on its own half of the travel and falls in a straight line on the other:
// dry is min(1, 2 - mix / 50) and wet is min(1, mix / 50). Mix 25 thus gives 1 and 0.5, mix 75
// gives 0.5 and 1.
TEST(DelayProcessor, MixSetsDryAndWetGains)
{
    struct Case {
        float mix, dry, wet;
    };
    for (auto const& c : {Case{0, 1, 0}, Case{25, 1, 0.5f}, Case{50, 1, 1}, Case{75, 0.5f, 1}, Case{100, 0, 1}}) {
        Delay f;
        openLoop(f);
        // Must come after openLoop, which sets the mix to 50.
        f.set(*f.settings().mix, DenormalisedValue<float>{c.mix});
        f.set(*f.settings().leftTime, DenormalisedValue<float>{10.0f});
        f.build();
        settle(f);
        // Compared exactly, so after settling the gains must sit on their targets rather than
        // approach them.
        EXPECT_EQ(engineOf(f).dry().current, c.dry) << c.mix;
        EXPECT_EQ(engineOf(f).wet().current, c.wet) << c.mix;
        std::size_t const t0 = f.position;
        f.feed(impulseAt(0));
        f.runTo(t0 + 1024);
        EXPECT_NEAR(f.out[0][t0 + 16], c.dry, 1e-5) << c.mix;
        EXPECT_NEAR(f.out[0][t0 + repeatLag(f, 0)], c.wet, 1e-3) << c.mix;
    }
}

TEST(DelayProcessor, FeedbackRepeatsHoldAtUnitRadiusAndGrowToTheLoopBoundBeyond)
{
    // Straight feedback at 100 %: r = 1, the repeats neither decay nor grow.
    // The loop's 0.5 Hz high-pass (it cannot open further) takes the repeats'
    // running sum out little by little: n repeats lose about (1 − a) n (n + 1) / 2
    // with 1 − a = 6.5e-5, far from any gain below 1 (0.99 would leave 0.67 at 40).
    Delay flat;
    openLoop(flat);
    flat.set(*flat.settings().leftTime, DenormalisedValue<float>{5.0f});
    flat.set(*flat.settings().rightTime, DenormalisedValue<float>{5.0f});
    flat.set(*flat.settings().feedbackLeftToLeft, DenormalisedValue<float>{100.0f});
    flat.set(*flat.settings().feedbackRightToRight, DenormalisedValue<float>{100.0f});
    flat.set(*flat.settings().mix, DenormalisedValue<float>{100.0f});
    flat.build();
    settle(flat);
    std::size_t const t0 = flat.position;
    // The right impulse is half as high, so crosstalk between the lines or swapped channels would
    // change the heights.
    flat.feed(impulseAt(0), impulseAt(0, 0.5f));
    // The input passes its fixed block once, but each trip round the loop costs one more. At 5 ms
    // the line delay is 225, so the period is 241 and repeat n falls at 16 + 241 n; for n = 1 that
    // is 257, the same as repeatLag.
    std::size_t const period = repeatLag(flat, 0) - VeskDelay::blockLength;
    flat.runTo(t0 + VeskDelay::blockLength + 40 * period + 8);
    for (std::size_t n = 1; n <= 40; ++n) {
        std::size_t const at = t0 + VeskDelay::blockLength + n * period;
        // The tolerance follows the high-pass loss with a little room: about 1.7e-4 at the first
        // repeat and 0.0575 at the fortieth.
        double const drift = 7e-5 * double(n * (n + 1)) / 2.0 + 1e-4;
        ASSERT_NEAR(flat.out[0][at], 1.0f, drift) << "repeat " << n;
        ASSERT_NEAR(flat.out[1][at], 0.5f, 0.5 * drift) << "repeat " << n;
    }

    // All four at 100 %: r = 2, divided by 2^0.85, so the common mode grows by
    // 2^0.15 per repeat until the loop bound holds it.
    Delay full;
    openLoop(full);
    full.set(*full.settings().leftTime, DenormalisedValue<float>{5.0f});
    full.set(*full.settings().rightTime, DenormalisedValue<float>{5.0f});
    full.set(*full.settings().mix, DenormalisedValue<float>{100.0f});
    full.build();
    settle(full);
    full.runTo(full.position + 2048); // the whisper has left the lines before the loop closes
    for (auto* p : {full.settings().feedbackLeftToLeft, full.settings().feedbackRightToRight,
                    full.settings().feedbackLeftToRight, full.settings().feedbackRightToLeft}) {
        // The feedbacks are sent while running instead of being set before the build, because a
        // loop that grows would otherwise have amplified the whisper all through the settling.
        full.send(*p, 0, DenormalisedValue<float>{100.0f});
    }
    // Four blocks are 512 samples, just more than the ramps, so the gain read next is final.
    full.run(4); // the 480-sample gain ramps
    // Each gain is about 0.555. Both lines carry the same signal, so two such gains add up in each
    // line and give the growth of about 1.11 per repeat.
    EXPECT_NEAR(engineOf(full).effectiveGain(VeskDelay::LeftToLeft).current, 1.0f / std::pow(2.0f, 0.85f), 1e-6f);
    std::size_t const s0 = full.position;
    // A low start leaves room for many undisturbed repeats: 0.01 times 1.11 to the power n - 1
    // passes 8 at about n = 66, inside the limits checked after the loop.
    full.feed(impulseAt(0, 0.01f));
    full.runTo(s0 + 200 * period);
    double const growth = std::pow(2.0, 0.15);
    float previous = 0.01f;
    std::size_t n = 1;
    for (; n < 200; ++n) {
        // Read without taking the absolute value, so a repeat with flipped sign fails the ratio
        // check instead of passing.
        float const peak = full.out[0][s0 + VeskDelay::blockLength + n * period];
        if (peak > 8.0f) {
            break;
        }
        // The first repeat has no earlier one to be compared with.
        if (n > 1) {
            ASSERT_NEAR(peak / previous, growth, 2e-3) << "repeat " << n;
        }
        previous = peak;
    }
    EXPECT_GT(n, 40u);
    EXPECT_LT(n, 200u) << "the repeats grow";

    // A minute of noise into that loop stays finite and within the bound.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x(48000 * 60);
    std::generate(x.begin(), x.end(), [&] { return noise(random); });
    full.feed(x);
    std::size_t const end = full.position + x.size();
    float largest = 0.0f;
    while (full.position < end) {
        // 64 blocks of 128 frames are 8192 new frames per channel, the same stretch that the inner
        // loop reads back from the end.
        full.run(64);
        for (std::size_t c = 0; c < 2; ++c) {
            for (auto it = full.out[c].end() - 64 * 128; it != full.out[c].end(); ++it) {
                ASSERT_TRUE(std::isfinite(*it));
                largest = std::max(largest, std::fabs(*it));
            }
        }
        // Drops the checked output so that a minute of sound does not pile up. From here on an
        // index into out is no longer an absolute frame, which is why the loop above counts back
        // from the end.
        full.out = {};
    }
    // Without this lower limit the finiteness and bound checks would also pass for a loop that had
    // died away.
    EXPECT_GT(largest, 8.0f) << "the loop runs at its bound";
    EXPECT_LE(largest, 2.0f * delayloop::loopBound);
}

TEST(DelayProcessor, LinkedTimesKeepTheirRatioWithinTheRange)
{
    Delay f;
    auto const& s = f.settings();
    // The link keeps the ratio found when it is on, here 2 to 1, and not the difference.
    f.set(*s.leftTime, DenormalisedValue<float>{1000.0f});
    f.set(*s.rightTime, DenormalisedValue<float>{500.0f});
    f.set(*s.linkTime, true);
    f.build();
    // 8448 samples cover the 8192-sample time fade and two blocks more. That is enough here,
    // because this test reads delays and reports and not the filtered sound.
    settle(f, 8192 + 256);

    // Four times the left time takes the right one to 4 times 500 = 2000, and both are reported
    // although only one was sent.
    f.send(*s.leftTime, 3, DenormalisedValue<float>{4000.0f});
    f.run();
    EXPECT_EQ(f.reported(*s.leftTime), std::vector<float>{4000.0f});
    EXPECT_EQ(f.reported(*s.rightTime), std::vector<float>{2000.0f});
    // 2000 ms are 96000 samples. newDelay is the target of the fade that has just begun, so it can
    // be checked without waiting for the fade to end.
    EXPECT_EQ(engineOf(f).line(1).newDelay(), 96000.0f - 15.0f);
    f.clearReports();

    // A right time of 6000 would need 12000 on the left. The left stops at 10000 and the right is
    // pulled back to 5000, so the ratio wins over the value that was sent.
    f.send(*s.rightTime, 0, DenormalisedValue<float>{6000.0f});
    f.run();
    EXPECT_EQ(f.reported(*s.leftTime), std::vector<float>{10000.0f});
    EXPECT_EQ(f.reported(*s.rightTime), std::vector<float>{5000.0f});
    f.clearReports();

    // Linking while synced is refused: "STLT" goes back to false.
    f.send(*s.linkTime, 0, false);
    // Sync is on one sample before the link is requested, and the link was switched off first, so
    // the final false can only come from the refusal.
    f.send(*s.tempoSync, 0, true);
    f.send(*s.linkTime, 1, true);
    f.run();
    EXPECT_FALSE(s.linkTime->controlValue.load());
}

// Unlike the times, linked feedbacks keep their difference: 30 for the straight pair and 20 for
// the crossfeed pair. A change that would push the partner out of 0 to 100 is dropped as a whole,
// leaving both values as they were.
TEST(DelayProcessor, LinkedPairsMoveTogetherOrRefuseTheChange)
{
    struct Case {
        char const* what;
        // Selects the pair under test: the crossfeeds when true, the straight feedbacks when
        // false.
        bool crossfeed;
        // Tells which member of the pair receives the change; the other one has to follow.
        bool changeFirst;
        float value;
        float first, second; ///< after the change
        // Empty lists stand for a refused change, which must not be reported for either parameter.
        std::vector<float> firstReports, secondReports;
    };
    // Feedback pair FLL 80 / FRR 50, crossfeed pair FLR 30 / FRL 10, both linked.
    std::vector<Case> const cases{
        {"FLL 20 would take FRR below 0", false, true, 20.0f, 80.0f, 50.0f, {}, {}},
        {"FRR 60 gives FLL 90", false, false, 60.0f, 90.0f, 60.0f, {90.0f}, {60.0f}},
        {"FLL 100 gives FRR 70", false, true, 100.0f, 100.0f, 70.0f, {100.0f}, {70.0f}},
        {"FRL 95 would take FLR above 100", true, false, 95.0f, 30.0f, 10.0f, {}, {}},
        {"FLR 50 gives FRL 30", true, true, 50.0f, 50.0f, 30.0f, {50.0f}, {30.0f}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Delay f;
        auto const& s = f.settings();
        f.set(*s.feedbackLeftToLeft, DenormalisedValue<float>{80.0f});
        f.set(*s.feedbackRightToRight, DenormalisedValue<float>{50.0f});
        f.set(*s.feedbackLeftToRight, DenormalisedValue<float>{30.0f});
        f.set(*s.feedbackRightToLeft, DenormalisedValue<float>{10.0f});
        f.set(*s.linkFeedback, true);
        f.set(*s.linkCrossfeed, true);
        f.build();
        // Lets the gain ramps of the start values finish, so the change is made from a steady
        // state.
        f.run(8);
        FloatParameter* first = c.crossfeed ? s.feedbackLeftToRight : s.feedbackLeftToLeft;
        FloatParameter* second = c.crossfeed ? s.feedbackRightToLeft : s.feedbackRightToRight;
        f.send(c.changeFirst ? *first : *second, 7, DenormalisedValue<float>{c.value});
        f.run(8); // the 480-sample gain ramps end
        EXPECT_EQ(first->controlValue.load(), c.first);
        EXPECT_EQ(second->controlValue.load(), c.second);
        EXPECT_EQ(f.reported(*first), c.firstReports);
        EXPECT_EQ(f.reported(*second), c.secondReports);

        // The matrix holds the pair's applied values: straight r = (a + b) / 2 + ...,
        // checked through the gains against the independent eigenvalues.
        float const ll = s.feedbackLeftToLeft->controlValue.load() / 100.0f;
        float const rr = s.feedbackRightToRight->controlValue.load() / 100.0f;
        float const lr = s.feedbackLeftToRight->controlValue.load() / 100.0f;
        float const rl = s.feedbackRightToLeft->controlValue.load() / 100.0f;
        // The spectral radius comes from the characteristic equation of the 2 by 2 matrix. For
        // "FLL 100 gives FRR 70" the trace is 1.7, the determinant 1 * 0.7 - 0.3 * 0.1 = 0.67 and
        // the discriminant 0.21, so r is about 1.079.
        double const t = double(ll) + rr, det = double(ll) * rr - double(lr) * rl;
        double const disc = t * t - 4.0 * det;
        // A negative discriminant means a complex pair, and both of its members have the magnitude
        // sqrt(det).
        double const r = disc >= 0 ? std::max(std::fabs((t + std::sqrt(disc)) / 2), std::fabs((t - std::sqrt(disc)) / 2))
                                   : std::sqrt(det);
        // Below 1 the gains stay as set. From 1 up to 1.8 dividing by r brings the radius to
        // exactly 1, so repeats hold. From 1.8 on the division by r to the power 0.85 leaves r to
        // the power 0.15, and the loop grows. The refused feedback case has r of about 0.88 and
        // keeps its gains.
        double const divisor = r >= 1.8 ? std::pow(r, 0.85) : (r >= 1.0 ? r : 1.0);
        EXPECT_NEAR(engineOf(f).effectiveGain(VeskDelay::LeftToLeft).current, ll / divisor, 1e-5);
        EXPECT_NEAR(engineOf(f).effectiveGain(VeskDelay::RightToRight).current, rr / divisor, 1e-5);
        EXPECT_NEAR(engineOf(f).effectiveGain(VeskDelay::LeftToRight).current, lr / divisor, 1e-5);
        EXPECT_NEAR(engineOf(f).effectiveGain(VeskDelay::RightToLeft).current, rl / divisor, 1e-5);
    }
}

TEST(DelayProcessor, TempoSyncWritesTheTimesAndKeepsTheTempoWithoutAPlayhead)
{
    Delay f;
    auto const& s = f.settings();
    f.set(*s.rightDivision, 2u); // "1/8"
    // Starts away from 250, which is both the default and the time that sync will write, so that
    // the write shows up as a report.
    f.set(*s.rightTime, DenormalisedValue<float>{300.0f});
    f.build();
    settle(f, 8192 + 256);
    f.playhead = Transport::PlayheadInfo{};
    f.playhead->bpm = 120.0;
    f.send(*s.tempoSync, 0, true);
    f.run();
    // At 120 BPM a whole note is 2000 ms: the left division is still at its default of 1/16,
    // giving 125, and the right one at 1/8 gives 250.
    EXPECT_EQ(f.reported(*s.leftTime), std::vector<float>{125.0f});
    EXPECT_EQ(f.reported(*s.rightTime), std::vector<float>{250.0f});
    EXPECT_EQ(engineOf(f).line(0).newDelay(), 6000.0f - 15.0f);
    f.clearReports();

    struct Step {
        char const* what;
        std::optional<double> bpm; ///< absent: no playhead
        unsigned leftDivision;
        float left, right;
    };
    // The steps share one fixture and depend on their order: the 90 BPM of the first is the tempo
    // that the next two must keep. A quarter at 90 BPM is 60000 / 90, about 666.7 ms, and a full
    // bar is four times that. At 60 BPM 15/4 would be 15000 ms and is cut to 10000.
    std::vector<Step> const steps{
        {"a new tempo", 90.0, 1, 1000.0f / 6.0f, 1000.0f / 3.0f},
        {"no playhead: the tempo stays", std::nullopt, 3, 1000.0f * 2.0f / 3.0f, 1000.0f / 3.0f},
        {"a tempo that is not a number: the tempo stays", std::nan(""), 17, 60000.0f / 90.0f * 4.0f, 1000.0f / 3.0f},
        {"1 bar 15/4 at 60 BPM is limited to 10000 ms", 60.0, 31, 10000.0f, 500.0f},
        {"a tempo of 0 gives 10000 ms", 0.0, 1, 10000.0f, 10000.0f},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.bpm) {
            f.playhead = Transport::PlayheadInfo{};
            f.playhead->bpm = *step.bpm;
        } else {
            // An empty playhead is a different case from one with an unusable tempo, and both have
            // to leave the last good tempo in force.
            f.playhead.reset();
        }
        f.send(*s.leftDivision, 5, step.leftDivision);
        f.run();
        EXPECT_NEAR(s.leftTime->controlValue.load(), step.left, 1e-3f);
        EXPECT_NEAR(s.rightTime->controlValue.load(), step.right, 1e-3f);
    }

    // While synced a time change re-applies the synced times; sync off keeps them.
    f.playhead->bpm = 120.0;
    // The tempo is written through the playhead left by the last step, so the list must not end
    // with a step that has none.
    f.send(*s.leftDivision, 0, 1u);
    f.run();
    // The 700 is overwritten by the synced 125 as long as sync is on; the same request further
    // down, with sync off, has to stick.
    f.send(*s.leftTime, 0, DenormalisedValue<float>{700.0f});
    f.run();
    EXPECT_EQ(s.leftTime->controlValue.load(), 125.0f);
    f.send(*s.tempoSync, 0, false);
    f.run();
    // At 100 BPM a sixteenth would be 150 ms, so a time that stays at 125 shows that the tempo is
    // no longer followed.
    f.playhead->bpm = 100.0;
    f.run();
    EXPECT_EQ(s.leftTime->controlValue.load(), 125.0f);
    f.send(*s.leftTime, 0, DenormalisedValue<float>{700.0f});
    f.run();
    EXPECT_EQ(s.leftTime->controlValue.load(), 700.0f);
}

TEST(DelayProcessor, BassAboveItsTopSwitchesTheLowPassOffAndTrebleAtItsFloorLeavesHalfAHertz)
{
    struct Case {
        float lowPass, highPass;
        float lowCoefficient, highCoefficient;
    };
    // The coefficient of a one-pole filter, exp(-2 pi f / fs). It is close to 1 for low corners,
    // about 0.877 at 1000 Hz, and falls to about 0.351 at 8000 Hz.
    auto const pole = [](double hertz) { return static_cast<float>(std::exp(-2.0 * std::numbers::pi * hertz / 48000.0)); };
    // The cases sit on both sides of each switching point: 19999.5 already counts as off and 19999
    // does not, while 20 selects the 0.5 Hz corner and 20.002 is taken as it is.
    for (auto const& c : {Case{20000.0f, 20.0f, 0.0f, pole(0.5)}, Case{19999.5f, 20.0f, 0.0f, pole(0.5)},
                          Case{19999.0f, 20.002f, pole(19999.0), pole(20.002)},
                          Case{8000.0f, 1000.0f, pole(8000.0), pole(1000.0)}}) {
        Delay f;
        // The mix is set directly instead of through openLoop, as the filters are what varies
        // here.
        f.set(*f.settings().mix, DenormalisedValue<float>{50.0f});
        f.set(*f.settings().lowPass, DenormalisedValue<float>{c.lowPass});
        f.set(*f.settings().highPass, DenormalisedValue<float>{c.highPass});
        f.set(*f.settings().leftTime, DenormalisedValue<float>{10.0f});
        f.build();
        settle(f);
        std::size_t const t0 = f.position;
        f.feed(impulseAt(0));
        f.runTo(t0 + 2048);
        // The repeat is the impulse response of the high-pass after the low-pass:
        // its first sample (1 − a_low)(1 − (1 − a_high) ...) to first order.
        float const first = f.out[0][t0 + repeatLag(f, 0)];
        // For 8000 and 1000 the first sample is (1 - 0.351) * 0.877, about 0.569. With the
        // low-pass off its factor is 1 and only the high-pass coefficient remains.
        float const expected = (1.0f - c.lowCoefficient) * c.highCoefficient;
        EXPECT_NEAR(first, expected, 2e-4f) << c.lowPass << " / " << c.highPass;
        // A low-pass that is off must not spread the impulse into the next frame. What is left
        // there is the high-pass tail of about 6.5e-5, which the tolerance just admits.
        if (c.lowCoefficient == 0.0f) {
            EXPECT_NEAR(f.out[0][t0 + repeatLag(f, 0) + 1], 0.0f, 1e-4f) << "no low-pass smear";
        }
    }
}

TEST(DelayProcessor, ATimeChangeDuringAFadeWaitsForItsEnd)
{
    Delay f;
    f.build();
    // The fade from the build has to be over, or the first request below would itself have to
    // wait.
    settle(f, 8192 + 256);
    auto const& line = engineOf(f).line(0);
    f.send(*f.settings().leftTime, 0, DenormalisedValue<float>{100.0f});
    f.run();
    EXPECT_EQ(line.newDelay(), 4800.0f - 15.0f);
    // The request came at offset 0, so the fade has already used the whole block of 128.
    EXPECT_EQ(line.fadeRemaining(), 8192u - 128u);
    // Both requests arrive during the same fade. The second replaces the first, so 200 ms is never
    // faded to.
    f.send(*f.settings().leftTime, 10, DenormalisedValue<float>{200.0f});
    f.send(*f.settings().leftTime, 20, DenormalisedValue<float>{300.0f});
    f.run();
    EXPECT_EQ(line.newDelay(), 4800.0f - 15.0f) << "the first fade goes on";
    EXPECT_EQ(line.pendingTime(), 0.3f) << "only the latest request waits";
    // 300 ms are 14400 samples, plus one second. If the waiting time were left out, the gate could
    // close before its repeat arrived.
    EXPECT_EQ(engineOf(f).tail(), 14400u + 48000u) << "the pending time counts for the tail";
    // Two blocks, 256 samples, of the fade have run. The extra 16 let the next fixed block start,
    // which is where the waiting time is taken up.
    f.runTo(f.position + 8192 - 256 + 16); // the first fade has ended inside the fixed blocks
    EXPECT_EQ(line.currentDelay(), 4800.0f - 15.0f);
    // The expected value repeats the float arithmetic on purpose: 0.3f is slightly above 0.3 and
    // the product rounds to just over 14400, so the ceiling is 14401 and the delay 14386.
    EXPECT_EQ(line.newDelay(), std::ceil(0.3f * 48000.0f) - 15.0f);
    // More than 8064 samples remaining means that the second fade began within the last block,
    // without any new request.
    EXPECT_GT(line.fadeRemaining(), 8192u - 128u);
    // Zero marks that no request is waiting.
    EXPECT_EQ(line.pendingTime(), 0.0f);
}

TEST(DelayProcessor, TheSilenceGateStopsAfterTheTailAndResumesAtTheFirstSound)
{
    Delay f;
    openLoop(f);
    f.build();
    settle(f);
    // Read after settling, so that it reflects the finished 250 ms line: 250 * 48 = 12000 samples.
    std::size_t const tail = engineOf(f).tail();
    EXPECT_EQ(tail, 12000u + 48000u) << "the longest current delay (a quarter second when the time was set) plus one second";

    // An impulse, then silence until the gate closes: it closes one tail after
    // the output's last sound (the high-pass's slow tail included).
    f.feed(impulseAt(0));
    // Zero means that the gate has not closed yet. The frame limit in the loop keeps a gate that
    // stays open from hanging the test.
    std::size_t gatedAt = 0;
    while (gatedAt == 0 && f.position < 20 * 48000) {
        f.run();
        if (engineOf(f).gated()) {
            gatedAt = f.position;
        }
    }
    ASSERT_NE(gatedAt, 0u);
    std::size_t lastSound = 0;
    // No output has been dropped in this test, so the index is also the absolute frame and can be
    // compared with gatedAt. A frame counts as sound when either channel is not silent.
    for (std::size_t i = 0; i < f.out[0].size(); ++i) {
        if (!delayloop::silent(f.out[0][i]) || !delayloop::silent(f.out[1][i])) {
            lastSound = i;
        }
    }
    // The lower limit allows for the 16 samples by which the output lags. The upper one allows for
    // two host blocks, because the gate is only polled after a whole block.
    EXPECT_GE(gatedAt + 16, lastSound + tail);
    EXPECT_LE(gatedAt, lastSound + tail + 2 * f.blockSize);
    f.run(100);
    EXPECT_TRUE(engineOf(f).gated());
    // While the gate is closed the output must be exact zeros, not just values below the
    // threshold.
    EXPECT_TRUE(std::all_of(f.out[0].end() - 100 * 128, f.out[0].end(), [](float x) { return x == 0.0f; }));

    // The first sound wakes it: its dry copy and its repeat come at their places.
    std::size_t const t1 = f.position + 3;
    // The sound starts three frames into the fed stretch, so a gate that woke late or restarted
    // its count at the wrong frame would shift the dry copy or the repeat.
    f.feed(impulseAt(3, 0.5f));
    f.runTo(t1 + repeatLag(f, 0) + 16);
    EXPECT_FALSE(engineOf(f).gated());
    EXPECT_NEAR(f.out[0][t1 + 16], 0.5f, 1e-5f);
    EXPECT_NEAR(f.out[0][t1 + repeatLag(f, 0)], 0.5f, 1e-3f);
}

TEST(DelayProcessor, RandomSoakStaysFiniteAndNeverAllocates)
{
    Delay f;
    // Builds with blocks of 64 instead of 128, so the soak also covers another host block size.
    f.build(64);
    // A few plain blocks run first, so the soak does not begin on the very first call after the
    // build.
    f.run(4);
    soakWithTempos(f, 3000, 1000, 1234);
}

// The vector check of a run agrees with the sample-by-sample test, whatever
// the length and wherever a sound, a value at the threshold or a non-number sits.
TEST(DelayLoop, SilentRunAgreesWithEverySampleBeingSilent)
{
    // Values at the threshold with both signs, just below it and clearly above it, and the three
    // non-finite ones, for which a vector comparison can easily differ from a scalar one.
    float const specials[] = {1e-6f,
                              -1e-6f,
                              9.9e-7f,
                              0.5f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    std::mt19937 random(21);
    // Stays below the threshold of 1e-6 in magnitude, so the inserted value alone decides the
    // outcome.
    std::uniform_real_distribution<float> quiet(-9e-7f, 9e-7f);
    // Lengths from 0 to 70 meet every remainder of vector widths such as 4, 8 or 16 several times,
    // so whole vectors and leftover samples are both exercised.
    for (std::size_t n = 0; n <= 70; ++n) {
        for (float special : specials) {
            std::vector<float> x(n);
            for (auto& v : x) {
                v = quiet(random);
            }
            EXPECT_TRUE(delayloop::silentRun(x.data(), n)) << n;
            // An empty run counts as silent. It has no place for a special value either, and the
            // modulo below would divide by zero.
            if (n == 0) {
                continue;
            }
            x[random() % n] = special;
            // The expectation comes from the single-sample test and not from a fixed table, so the
            // two functions are held to the same rule for NaN and for the exact threshold.
            bool const expected = std::all_of(x.begin(), x.end(), [](float v) { return delayloop::silent(v); });
            EXPECT_EQ(delayloop::silentRun(x.data(), n), expected) << n << " " << special;
        }
    }
}
