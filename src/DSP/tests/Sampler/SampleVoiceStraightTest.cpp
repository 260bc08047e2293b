#include "DSP/Sampler/SampleVoiceStraight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace Vesk::DSP;
using Vesk::Audio::InterleavedBufferView;
using Vesk::Audio::InterleavedStaticBufferView;

// A mono source of which only [heldFrom, heldTo) is in memory.
struct Source {
    std::vector<float> frames;
    std::uint64_t heldFrom = 0;
    std::uint64_t heldTo = UINT64_MAX;

    [[nodiscard]] std::uint64_t held(std::uint64_t frame) const noexcept
    {
        auto const end = std::min<std::uint64_t>(heldTo, frames.size());
        return frame >= heldFrom && frame < end ? end - frame : 0;
    }
    template <std::size_t N>
    std::uint64_t readSamples(std::uint64_t start, InterleavedStaticBufferView<float, N> out) const noexcept
    {
        static_assert(N == 1);
        auto const count = std::min<std::uint64_t>(held(start), out.frames);
        for (std::uint64_t i = 0; i < out.frames; ++i)
            out.data[i] = i < count ? frames[start + i] : 0.0F;
        return count;
    }
    InterleavedBufferView<float const> framesAt(std::uint64_t frame) const noexcept
    {
        auto const count = held(frame);
        return {Vesk::Audio::DynamicChannelsTag{1}, count, count == 0 ? nullptr : frames.data() + frame};
    }
};

struct Predictor {
    std::uint64_t position = 0;
};

using Voice = SampleVoiceStraight<Source, Predictor>;

std::vector<float> noise(std::size_t frames)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0F, 1.0F);
    std::vector<float> result(frames);
    for (auto& s : result)
        s = sample(random);
    return result;
}

// `frames` frames fetched in calls of `block`.
std::vector<float> fetch(Voice& voice, std::size_t frames, std::size_t block = 16)
{
    std::vector<float> out(frames, 99.0F);
    for (std::size_t at = 0; at < frames; at += block)
        voice.fetch(InterleavedStaticBufferView<float, 1>{std::min(block, frames - at), out.data() + at});
    return out;
}

LoopRange loop(std::uint64_t start, std::uint64_t end, std::uint64_t window, float curve = 1.0F)
{
    return {LoopMode::loop, start, end, window, curve};
}

TEST(SampleVoiceStraightTest, PlaysItsRangeOnceWithoutLoop)
{
    Source source{noise(100)};
    Predictor predictor;
    Voice voice(source, predictor, 5, 14, LoopRange{});
    EXPECT_EQ(predictor.position, 5U);
    auto const out = fetch(voice, 48, 16);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], source.frames[5 + i]) << i;
    for (std::size_t i = 10; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0F) << i;
    EXPECT_FALSE(voice.playing());
    EXPECT_FALSE(voice.sourceFailed()); // only looping voices count as dry
    EXPECT_EQ(predictor.position, 15U);

    Source missing{noise(100), 0, 20};
    Predictor other;
    Voice dry(missing, other, 0, 99, LoopRange{});
    auto const cut = fetch(dry, 32);
    EXPECT_EQ(cut[19], missing.frames[19]);
    EXPECT_EQ(cut[20], 0.0F);
    EXPECT_FALSE(dry.playing());
    EXPECT_FALSE(dry.sourceFailed());
}

TEST(SampleVoiceStraightTest, LoopsWithoutWindowSeamlessly)
{
    // Ten whole periods of a sine in the loop [40, 239].
    std::vector<float> sine(300);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i % 20) / 20.0));
    Source source{sine};
    Predictor predictor;
    Voice voice(source, predictor, 0, 299, loop(40, 239, 0));
    EXPECT_EQ(voice.crossfadeLength(), 0U);
    auto const out = fetch(voice, 40 + 10 * 200, 16);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto const frame = i < 240 ? i : 40 + (i - 40) % 200;
        ASSERT_EQ(out[i], sine[frame]) << i;
        ASSERT_EQ(out[i], sine[i % 20]) << i; // the continuation of the sine
    }
    EXPECT_TRUE(voice.playing());
}

TEST(SampleVoiceStraightTest, CrossfadesTheLoopEndIntoThePreLoopFrames)
{
    for (float k : {1.0F, 0.0F, 0.5F}) {
        Source source{noise(400)};
        Predictor predictor;
        constexpr std::uint64_t window = 8;
        Voice voice(source, predictor, 0, 399, loop(100, 299, window, k));
        ASSERT_EQ(voice.crossfadeLength(), window);
        auto const out = fetch(voice, 292 + 8 + 200 + 8 + 50, 7);
        auto const& s = source.frames;
        for (std::size_t i = 0; i < 292; ++i)
            ASSERT_EQ(out[i], s[i]) << i;
        // The first crossfade frame weighs the tail with G(L/(L+1)) and the
        // pre-loop frame with G(1/(L+1)); the last with G(1/(L+1)) and G(L/(L+1)).
        auto const g = [&](double x) { return voice.crossfadeGain(static_cast<float>(x)); };
        EXPECT_NEAR(out[292], g(1.0 / 9.0) * s[92] + g(8.0 / 9.0) * s[292], 1e-6) << k;
        EXPECT_NEAR(out[299], g(8.0 / 9.0) * s[99] + g(1.0 / 9.0) * s[299], 1e-6) << k;
        // After the crossfade the loop start continues the pre-loop frames,
        // and every later pass crossfades again.
        for (std::size_t i = 300; i < 492; ++i)
            ASSERT_EQ(out[i], s[i - 200]) << i;
        EXPECT_NEAR(out[492], g(1.0 / 9.0) * s[92] + g(8.0 / 9.0) * s[292], 1e-6) << k;
        for (std::size_t i = 500; i < out.size(); ++i)
            ASSERT_EQ(out[i], s[i - 400]) << i;
        EXPECT_TRUE(voice.playing());

        // The gain against an independent reference: k = 0 is linear, k = 1
        // the quarter sine, so that the fade keeps its power.
        for (double x = 0.0; x <= 1.0; x += 1.0 / 64.0) {
            double const reference = (1.0 - k) * x + k * std::sin(std::numbers::pi * x / 2.0);
            EXPECT_NEAR(g(x), reference, 1e-3) << k << " " << x;
            if (k == 1.0F) {
                EXPECT_NEAR(g(x) * g(x) + g(1.0 - x) * g(1.0 - x), 1.0, 1e-3) << x;
            }
            if (k == 0.0F) {
                EXPECT_EQ(g(x), static_cast<float>(x));
            }
        }
    }
}

TEST(SampleVoiceStraightTest, ALoopingVoiceThatRunsDryFails)
{
    struct Row {
        std::uint64_t heldTo;
        std::uint64_t window;
    };
    // Missing before the crossfade region, and inside it (the tail frames).
    for (auto const& row : {Row{250, 0}, Row{250, 8}, Row{295, 8}}) {
        Source source{noise(400), 0, row.heldTo};
        Predictor predictor;
        Voice voice(source, predictor, 0, 399, loop(100, 299, row.window));
        auto const out = fetch(voice, 600);
        EXPECT_FALSE(voice.playing()) << row.heldTo;
        EXPECT_TRUE(voice.sourceFailed()) << row.heldTo;
        for (std::size_t i = 300; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0.0F) << i;
    }
}

TEST(SampleVoiceStraightTest, InconsistentLoopsNeitherStallNorSpin)
{
    // A bounded number of fetches of each case: every call returns, every
    // frame is a source frame or silence, and the voice keeps playing.
    struct Row {
        char const* name;
        std::uint64_t playStart;
        LoopRange loop;
        std::vector<std::uint64_t> firstFrames; // the frames of the first fetches
    };
    std::vector<Row> const rows{
        {"start after end: no loop", 0, loop(200, 100, 0), {0, 1, 2}},
        {"crossfade as long as the loop", 0, loop(50, 59, 10), {0, 1, 2}},
        {"start inside the crossfade region", 295, loop(100, 299, 8), {295, 296, 297, 298, 299, 100, 101}},
        {"window beyond the loop start", 0, loop(4, 299, 100), {0, 1, 2}},
        {"start past the loop end", 350, loop(100, 299, 8), {100, 101, 102}},
    };
    for (auto const& row : rows) {
        Source source{noise(400)};
        Predictor predictor;
        Voice voice(source, predictor, row.playStart, 399, row.loop);
        auto const out = fetch(voice, 64 * 64);
        for (std::size_t i = 0; i < row.firstFrames.size(); ++i)
            EXPECT_EQ(out[i], source.frames[row.firstFrames[i]]) << row.name << " " << i;
        for (float s : out)
            ASSERT_TRUE(std::isfinite(s) && s != 99.0F) << row.name;
        EXPECT_FALSE(voice.sourceFailed()) << row.name;
    }
    // The crossfade as long as the loop plays each pass plainly: 50..59 repeated.
    Source source{noise(100)};
    Predictor predictor;
    Voice whole(source, predictor, 0, 99, loop(50, 59, 10));
    auto const out = fetch(whole, 200);
    for (std::size_t i = 60; i < out.size(); ++i)
        ASSERT_EQ(out[i], source.frames[50 + (i - 50) % 10]) << i;
}

} // namespace
