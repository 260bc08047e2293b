/*
 * Checks the pitched player by pulling frames from a simple sequential source and comparing the
 * result with a double-precision model. The player keeps a fractional phase that grows by the
 * speed for each output frame; whole steps bring in source frames and the remainder sets the
 * interpolation point. The pitch factor is the reciprocal of that speed, and a new factor is
 * approached over 480 frames. Since phase, glide and fetched frames carry over between calls, many
 * tests render the same material in different call sizes.
 */
#include "DSP/Sampler/StereoPitchedPlayer.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace Vesk::DSP;

// Interleaved frames of N channels, fetched in order; zeros past the end.
template <std::size_t N>
struct Source {
    std::vector<float> samples;
    // The read position survives between fetches, so comparing two runs needs a new source for
    // each, built from the same samples.
    std::size_t next = 0;
    std::size_t fetches = 0;
    void fetch(Vesk::Audio::InterleavedStaticBufferView<float, N> out) noexcept
    {
        // Counted per call and not per frame, which is what the bound on degenerate speeds relies
        // on.
        ++fetches;
        for (std::uint64_t i = 0; i < out.samples(); ++i)
            out.data[i] = next < samples.size() ? samples[next++] : 0.0F;
    }
};

std::vector<float> noise(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0F, 1.0F);
    std::vector<float> result(count);
    for (auto& s : result)
        s = sample(random);
    return result;
}

template <std::size_t N>
std::vector<float> render(StereoPitchedPlayer& player, Source<N>& source, std::size_t frames,
                          std::vector<std::size_t> const& calls)
{
    std::vector<float> out(frames * N);
    std::size_t at = 0;
    for (std::size_t i = 0; at < frames; ++i) {
        // The call sizes repeat in a cycle, and the last one is cut to the frames still wanted.
        auto const n = std::min(calls[i % calls.size()], frames - at);
        // The guard also spans the source's fetch, which runs inside render and must not allocate
        // either.
        Morvel::Testing::NoAllocationGuard guard;
        player.render<N>(out.data() + at * N, n, source);
        EXPECT_EQ(guard.allocations(), 0U);
        at += n;
    }
    return out;
}

// The reference: the same single-precision phase stepping, interpolated in
// double precision with the textbook Catmull-Rom form over the plain source.
// With `glideFrames` > 0 the speed glides to `target` first, stepping as
// the player does.
std::vector<double> reference(std::vector<float> const& source, float speed, float phase, std::size_t frames,
                              float target = 0.0F, std::size_t glideFrames = 0)
{
    // Indices before the start read as 0, which stands for the player's empty history; those past
    // the end match the source's zeros.
    auto const at = [&](long i) { return i >= 0 && i < static_cast<long>(source.size()) ? double(source[i]) : 0.0; };
    std::vector<double> out(frames);
    long newest = -1; // index of y[2]
    float const step = (target - speed) / 480.0F;
    for (std::size_t i = 0; i < frames; ++i) {
        // At speeds above 1 several source frames may pass for one output. From phase 0 at speed
        // 1, output 3 is the first with newest = 2, so y0 is then source frame 0: the delay of
        // three frames.
        while (phase >= 1.0F) {
            ++newest;
            phase -= 1.0F;
        }
        double const ym1 = at(newest - 3), y0 = at(newest - 2), y1 = at(newest - 1), y2 = at(newest);
        double const t = phase;
        out[i] = 0.5 * (2.0 * y0 + (-ym1 + y1) * t + (2.0 * ym1 - 5.0 * y0 + 4.0 * y1 - y2) * t * t +
                        (-ym1 + 3.0 * y0 - 3.0 * y1 + y2) * t * t * t);
        if (glideFrames != 0) {
            // The last step assigns the target, because 480 rounded additions need not add up to
            // it exactly. The speed changes before the phase advances, so the first frame already
            // moves by the new speed.
            speed = glideFrames == 1 ? target : speed + step;
            --glideFrames;
        }
        phase += speed;
    }
    return out;
}

TEST(StereoPitchedPlayerTest, SpeedOneIsTheSourceDelayedByThreeFrames)
{
    Source<2> source{noise(2000, 1)};
    StereoPitchedPlayer player(1.0F);
    auto const out = render(player, source, 1000, {512});
    // Six samples are the three silent stereo frames of the delay.
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(out[i], 0.0F);
    for (std::size_t i = 3; i < 1000; ++i) {
        ASSERT_EQ(out[2 * i], source.samples[2 * (i - 3)]) << i;
        ASSERT_EQ(out[2 * i + 1], source.samples[2 * (i - 3) + 1]) << i;
    }
}

TEST(StereoPitchedPlayerTest, MatchesTheReferenceAtEverySpeedAndPartition)
{
    std::vector<std::vector<std::size_t>> const partitions{{512}, {1}, {3}, {4}, {5}, {16}, {127}, {1, 3, 4, 5, 16, 127, 512}};
    for (float pitch : {2.0F, 1.0F / 0.9F, 1.0F, 1.0F / 1.37F, 1.0F / 3.7F}) {
        Source<1> plain{noise(8000, 2)};
        StereoPitchedPlayer first(pitch);
        // Speed and phase are read before the first render, which would move the phase on.
        auto const expected = reference(plain.samples, first.speed(), first.phase(), 1500);
        auto const whole = render(first, plain, 1500, {512});
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(whole[i], expected[i], 1e-6) << "pitch " << pitch << " frame " << i;
        for (auto const& calls : partitions) {
            Source<1> source{plain.samples};
            StereoPitchedPlayer player(pitch);
            // Unlike the comparison with the model, splitting the calls must not change even the
            // last bit.
            ASSERT_EQ(render(player, source, 1500, calls), whole) << "pitch " << pitch;
        }
    }
}

TEST(StereoPitchedPlayerTest, AMonoSourceEqualsAStereoSourceWithEqualChannels)
{
    auto const mono = noise(3000, 4);
    std::vector<float> stereo;
    for (float s : mono)
        stereo.insert(stereo.end(), {s, s});
    Source<1> left{mono};
    Source<2> both{stereo};
    StereoPitchedPlayer a(0.8F), b(0.8F);
    auto const one = render(a, left, 1000, {100});
    auto const two = render(b, both, 1000, {100});
    for (std::size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(two[2 * i], one[i]) << i;
        ASSERT_EQ(two[2 * i + 1], one[i]) << i;
    }
}

TEST(StereoPitchedPlayerTest, GlidesLandExactlyAfter480FramesAcrossCalls)
{
    Source<1> source{noise(5000, 5)};
    // Rendering 100 frames first makes the glide start in the middle of playback and not on a new
    // player.
    StereoPitchedPlayer player(1.0F);
    render(player, source, 100, {64});
    // The argument is a pitch factor, so 0.5 aims for speed 1 / 0.5 = 2.
    player.retargetSpeed(0.5F);
    EXPECT_EQ(player.bendFactor(), 0.5F);
    EXPECT_EQ(player.glideFramesLeft(), 480U);
    render(player, source, 479, {7, 100});
    // After 479 of the 480 frames the speed is still one step short; the single frame below takes
    // it to exactly 2.
    EXPECT_NE(player.speed(), 2.0F);
    EXPECT_EQ(player.glideFramesLeft(), 1U);
    render(player, source, 1, {1});
    EXPECT_EQ(player.speed(), 2.0F);
    EXPECT_EQ(player.glideFramesLeft(), 0U);
    player.retargetSpeed(0.5F); // already there: no glide
    EXPECT_EQ(player.glideFramesLeft(), 0U);

    // Glides render identically whatever the call partition.
    auto const glide = [&](std::vector<std::size_t> const& calls) {
        Source<1> s{source.samples};
        StereoPitchedPlayer p(1.0F / 1.37F);
        // This glide goes downward, from speed 1.37 to 1 / 1.5, about 0.667.
        p.retargetSpeed(1.5F);
        return render(p, s, 1200, calls);
    };
    auto const whole = glide({1200});
    // The model player is not rendered; it only supplies the starting values and the target that
    // the reference steps through.
    StereoPitchedPlayer model(1.0F / 1.37F);
    auto const startPhase = model.phase();
    model.retargetSpeed(1.5F);
    auto const expected = reference(source.samples, model.speed(), startPhase, 1200, model.targetSpeed(), 480);
    for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_NEAR(whole[i], expected[i], 1e-6) << "frame " << i;
    for (auto const& calls : std::vector<std::vector<std::size_t>>{{1}, {3}, {5, 16, 127}})
        EXPECT_EQ(glide(calls), whole);
}

TEST(StereoPitchedPlayerTest, DegenerateSpeedsStayBoundedAndFinite)
{
    struct Row {
        float pitch;
        float speed;
    };
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Speeds are held between 1 / 16777216 and 16, and a NaN pitch falls back to speed 1. The
    // lower limit keeps the phase moving, and the upper one bounds the source frames consumed per
    // output.
    std::vector<Row> const rows{
        {0.0F, 16.0F},           // 1/0 is infinite
        {inf, 1.0F / 16777216.0F}, // 1/inf is 0
        {std::numeric_limits<float>::quiet_NaN(), 1.0F},
        {1e-30F, 16.0F},
        {1e30F, 1.0F / 16777216.0F},
        // Key 127 of a zone rooted at 0: 2^(127/12), about 1534, is held at four octaves up.
        {static_cast<float>(std::exp2(-127.0 / 12.0)), 16.0F},
        {0.125F, 8.0F}, // three octaves up plays as asked
    };
    for (auto const& row : rows) {
        // At speed 16 the 100 frames are used up within a few outputs, so the zeros past the end
        // are covered too.
        Source<1> source{noise(100, 6)};
        StereoPitchedPlayer player(row.pitch);
        EXPECT_EQ(player.speed(), row.speed) << row.pitch;
        auto const out = render(player, source, 64, {16});
        for (float s : out)
            ASSERT_TRUE(std::isfinite(s)) << row.pitch;
        // Each output consumes at most 16 source frames, in 16-frame fetches.
        EXPECT_LE(source.fetches, 64U * 16U / 16U + 1U) << row.pitch;
        // A factor of 0 would ask for an infinite speed, so a new target has to be bounded just
        // like the initial speed.
        player.retargetSpeed(0.0F);
        EXPECT_TRUE(std::isfinite(player.targetSpeed())) << row.pitch;
    }
}

} // namespace
