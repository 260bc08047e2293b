/*
 * Checks the envelope by multiplying it into a signal of ones, so that the rendered samples are
 * the gains themselves. A curve gets its first state from its parameters on construction, moves on
 * through its stages as blocks are rendered, and stays in sustain until startRelease is called.
 * Ramps are compared with a separately written formula, and stage boundaries are placed at known
 * frames, both within one block and across several. The tests read the curve's state directly
 * after rendering, so the order of render and release calls matters.
 */
#include "DSP/Sampler/AhdsrCurve.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using namespace Vesk::DSP;

constexpr float rate = 48000.0F;

// The envelope's gains: one channel of ones rendered in calls of `block` frames.
std::vector<float> gains(AhdsrCurve& curve, std::size_t frames, std::size_t block = 512)
{
    std::vector<float> out(frames, 1.0F);
    for (std::size_t at = 0; at < frames; at += block) {
        // The last call is shortened to the frames that remain, so block sizes that don't divide
        // the total still fill the buffer exactly.
        auto const n = std::min(block, frames - at);
        // A new guard for each call covers the render alone; the output vector was allocated
        // before it.
        Morvel::Testing::NoAllocationGuard guard;
        curve.applyVolumeBlock({Vesk::Audio::DynamicChannelsTag{1}, n, out.data() + at});
        EXPECT_EQ(guard.allocations(), 0U);
    }
    return out;
}

// An independent closed form of one ramp: the quarter sine as sin(πx/2).
double reference(double x, double start, double end, double c)
{
    // With start 0 and end 1 the result is 1 - g. At x = 0.5 that gives 0.5 for c = 0, sin(π/4) =
    // 0.7071 for c = 1 and 1 - 0.7071 = 0.2929 for c = -1, so positive curves rise early and
    // negative ones late.
    auto const s = [](double v) { return std::sin(std::numbers::pi * v / 2.0); };
    double const g = c == 0.0 ? 1.0 - x : c > 0.0 ? 1.0 - ((1.0 - c) * x + c * s(x)) : (1.0 + c) * (1.0 - x) - c * s(1.0 - x);
    return end + (start - end) * g;
}

TEST(AhdsrCurveTest, RampFramesTruncateAndSaturate)
{
    struct Row {
        float seconds;
        std::uint64_t frames;
    };
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // The second row is 100.5 frames long and must drop the half. NaN and negative times count as
    // no ramp, while times too long for a signed 32-bit count stop at its maximum instead of
    // overflowing in the conversion.
    std::vector<Row> const rows{
        {0.5F, 24000},
        {1.0F / 48000.0F * 100.5F, 100},
        {0.0F, 0},
        {-1.0F, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {1e30F, largest},
        {std::numeric_limits<float>::infinity(), largest},
    };
    for (auto const& row : rows)
        EXPECT_EQ(detail::rampFrames(rate, row.seconds), row.frames) << row.seconds;
}

TEST(AhdsrCurveTest, AttackRampsMatchTheClosedForm)
{
    for (float c : {0.0F, 1.0F, -1.0F, 0.3F, -0.6F}) {
        AhdsParameters p;
        p.attackTime = 0.5F;
        p.attackStartVolume = 0.2F;
        p.attackCurve = c;
        AhdsrCurve curve(rate, p);
        EXPECT_EQ(curve.state, EnvelopeState::attack);
        // The attack takes 24000 frames, so the last 100 frames show what follows it.
        auto const out = gains(curve, 24100);
        EXPECT_EQ(out[0], 0.2F) << c;
        // Curved ramps get a wider tolerance than the linear one, since they are only required to
        // approximate the sine.
        for (std::size_t j = 0; j < 24000; j += 250)
            EXPECT_NEAR(out[j], reference(j / 24000.0, 0.2, 1.0, c), c == 0.0F ? 2e-6 : 1.5e-4) << "curve " << c << " frame " << j;
        // Frame j has progress j / 24000, so the last attack frame is still below the end level
        // and frame 24000 is the first to reach it.
        EXPECT_LT(out[23999], 1.0F);
        for (std::size_t j = 24000; j < out.size(); ++j)
            ASSERT_EQ(out[j], 1.0F) << "curve " << c << " frame " << j;
        EXPECT_EQ(curve.state, EnvelopeState::sustain);
    }
    // The linear midpoint, and the curved ones on a ramp from 0 to 1.
    struct Row {
        float curve;
        float midpoint;
        float tolerance;
    };
    for (auto const& row : {Row{0.0F, 0.5F, 1e-6F}, Row{1.0F, 0.7072F, 1e-4F}, Row{-1.0F, 0.2928F, 1e-4F}}) {
        AhdsParameters p;
        p.attackTime = 0.5F;
        p.attackCurve = row.curve;
        AhdsrCurve curve(rate, p);
        // Frame 12000 of 24000 is the exact middle of the ramp, and 12001 frames must be rendered
        // to include it.
        EXPECT_NEAR(gains(curve, 12001)[12000], row.midpoint, row.tolerance) << row.curve;
    }
}

TEST(AhdsrCurveTest, StagesFollowEachOtherInsideAndAcrossBlocks)
{
    AhdsParameters p;
    p.attackTime = 100.0F / rate;
    p.holdTime = 50.0F / rate;
    p.decayTime = 200.0F / rate;
    p.decayCurve = 0.5F;
    p.sustainVolume = 0.25F;
    AhdsrCurve whole(rate, p);
    // One call holds all the boundaries: attack ends at frame 100, hold at 150 and decay at 350.
    auto const expected = gains(whole, 1000, 1000);
    for (std::size_t j = 0; j < 100; ++j)
        EXPECT_NEAR(expected[j], reference(j / 100.0, 0.0, 1.0, 0.0), 1e-6) << j;
    for (std::size_t j = 100; j < 150; ++j)
        EXPECT_EQ(expected[j], 1.0F) << j;
    for (std::size_t j = 150; j < 350; ++j)
        EXPECT_NEAR(expected[j], reference((j - 150) / 200.0, 1.0, 0.25, 0.5), 1.5e-4) << j;
    for (std::size_t j = 350; j < 1000; ++j) // the decay ends inside the block
        ASSERT_EQ(expected[j], 0.25F) << j;
    EXPECT_EQ(whole.state, EnvelopeState::sustain);

    // Size 1 puts every stage change on a call boundary, while 333 ends its first call 183 frames
    // into the decay, which must resume from there.
    for (std::size_t block : {1U, 7U, 64U, 333U}) {
        AhdsrCurve split(rate, p);
        auto const out = gains(split, 1000, block);
        for (std::size_t j = 0; j < out.size(); ++j)
            ASSERT_NEAR(out[j], expected[j], 1e-5) << "block " << block << " frame " << j;
        EXPECT_EQ(split.state, EnvelopeState::sustain);
    }
}

TEST(AhdsrCurveTest, ChoosesTheFirstState)
{
    struct Row {
        float attack, hold, decay;
        EnvelopeState state;
    };
    // A decay without a hold still starts in the hold state, which then has zero length. Only when
    // all three times are exactly 0 does the curve begin in sustain.
    std::vector<Row> const rows{
        {0.0F, 0.0F, 0.0F, EnvelopeState::sustain},
        {0.0F, 0.1F, 0.0F, EnvelopeState::hold},
        {0.0F, 0.0F, 0.1F, EnvelopeState::hold},
        {0.1F, 0.0F, 0.0F, EnvelopeState::attack},
        {-1.0F, 0.0F, 0.0F, EnvelopeState::attack}, // not exactly 0: passed in the first call
    };
    for (auto const& row : rows) {
        AhdsParameters p;
        p.attackTime = row.attack;
        p.holdTime = row.hold;
        p.decayTime = row.decay;
        p.sustainVolume = 0.5F;
        EXPECT_EQ(AhdsrCurve(rate, p).state, row.state) << row.attack << " " << row.hold << " " << row.decay;
    }
    // Passing the zero-length stages lands on the sustain level at once.
    AhdsParameters p;
    p.attackTime = -1.0F;
    p.sustainVolume = 0.5F;
    AhdsrCurve curve(rate, p);
    EXPECT_EQ(gains(curve, 4)[0], 0.5F);
    EXPECT_EQ(curve.state, EnvelopeState::sustain);
}

TEST(AhdsrCurveTest, ReleasesFromTheCurrentLevel)
{
    AhdsParameters p;
    p.attackTime = 1.0F;
    p.sustainVolume = 0.8F;
    AhdsrCurve curve(rate, p);
    // A quarter of the 48000-frame attack, which leaves the level at 0.25, well away from both 1
    // and the sustain volume of 0.8.
    gains(curve, 12000);
    // This is the level of the next frame to be rendered, so the release has to start on exactly
    // this value to avoid a step.
    float const now = curve.attack.level;
    EXPECT_NEAR(now, 0.25F, 1e-6F);
    startRelease(curve, 0.01F, 0.0F, 0.0F);
    EXPECT_EQ(curve.state, EnvelopeState::release);
    EXPECT_EQ(curve.release.framesLeft, 480U);
    // Calls of 100 frames make the 480-frame release end inside the fifth call, whose remaining
    // frames must be silent.
    auto const out = gains(curve, 600, 100);
    EXPECT_EQ(out[0], now);
    for (std::size_t j = 0; j < 480; ++j)
        EXPECT_NEAR(out[j], reference(j / 480.0, now, 0.0, 0.0), 1e-6) << j;
    for (std::size_t j = 480; j < 600; ++j)
        ASSERT_EQ(out[j], 0.0F) << j;
    EXPECT_TRUE(curve.finished());
    // A second release of a finished curve changes nothing.
    startRelease(curve, 1.0F, 1.0F, 0.0F);
    EXPECT_TRUE(curve.finished());

    // From sustain, the start level is the sustain volume; a release of time 0
    // silences the next block (scaled by the end level) and finishes.
    struct Row {
        float seconds, endLevel;
    };
    // All three times give zero frames, so the end level applies from the first frame of the call
    // without a ramp.
    for (auto const& row : {Row{0.0F, 0.0F}, Row{-1.0F, 0.5F}, Row{std::numeric_limits<float>::quiet_NaN(), 0.0F}}) {
        AhdsrCurve held(rate, AhdsParameters{});
        startRelease(held, row.seconds, row.endLevel, 0.5F);
        for (float gain : gains(held, 256))
            ASSERT_EQ(gain, row.endLevel);
        EXPECT_TRUE(held.finished());
    }
    // Nothing is rendered before this release, so the start level must come from the sustain state
    // itself.
    AhdsrCurve sustained(rate, AhdsParameters{.sustainVolume = 0.6F});
    startRelease(sustained, 0.5F, 0.1F, -1.0F);
    EXPECT_EQ(sustained.release.startLevel, 0.6F);
    EXPECT_EQ(sustained.release.framesLeft, 24000U);
}

TEST(AhdsrCurveTest, ScalesEveryChannelOfAFrameAlike)
{
    AhdsParameters p;
    // This is 48 frames, so the 100 compared frames cover both the curved ramp and the sustain
    // after it.
    p.attackTime = 0.001F;
    p.attackCurve = 0.7F;
    AhdsrCurve mono(rate, p);
    AhdsrCurve stereo(rate, p);
    auto const expected = gains(mono, 100);
    std::vector<float> frames(200, 1.0F);
    stereo.applyVolumeBlock({Vesk::Audio::DynamicChannelsTag{2}, 100, frames.data()});
    for (std::size_t j = 0; j < 100; ++j) {
        EXPECT_EQ(frames[2 * j], expected[j]);
        EXPECT_EQ(frames[2 * j + 1], expected[j]);
    }
}

} // namespace
