/*
 * Plays ranges of an in-memory noise source and compares the output with the source frames
 * expected at each position. The first group drives the straight voice, which walks the range,
 * jumps back at the loop end and crossfades there; the second drives the full voice, which adds
 * pitch, envelope and a stereo output. The source can hide part of its frames, which lets the
 * tests tell a voice that reaches its end from one whose data is missing. Source and predictor are
 * created before each voice and outlive it, and the voice moves the predictor's position as it
 * plays.
 */
#include "DSP/Sampler/SampleVoice.h"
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

// A source of `channels` interleaved channels of which only frames
// [heldFrom, heldTo) are in memory.
struct Source {
    std::vector<float> frames;
    std::uint64_t heldFrom = 0;
    // The default means no upper limit; held() cuts it to the frames that really exist.
    std::uint64_t heldTo = UINT64_MAX;
    std::uint64_t channels = 1;

    // Counts the frames readable in one run from `frame` on, or 0 if that frame is not held. With
    // 400 frames and heldTo = 250, frame 240 gives 10 and frame 250 gives 0.
    [[nodiscard]] std::uint64_t held(std::uint64_t frame) const noexcept
    {
        auto const end = std::min<std::uint64_t>(heldTo, frames.size() / channels);
        return frame >= heldFrom && frame < end ? end - frame : 0;
    }
    template <std::size_t N>
    std::uint64_t readSamples(std::uint64_t start, InterleavedStaticBufferView<float, N> out) const noexcept
    {
        // A view of the wrong width is refused before anything is written to it.
        if (N != channels)
            return 0;
        auto const count = std::min<std::uint64_t>(held(start), out.frames);
        // The whole view is filled, with zeros after the held frames, so a short read leaves no
        // stale samples; the returned count tells the caller how many are real.
        for (std::uint64_t i = 0; i < out.frames * N; ++i)
            out.data[i] = i < count * N ? frames[start * N + i] : 0.0F;
        return count;
    }
    InterleavedBufferView<float const> framesAt(std::uint64_t frame) const noexcept
    {
        auto const count = held(frame);
        // An empty view carries a null pointer, which avoids forming an address beyond the vector
        // for a frame outside it.
        return {Vesk::Audio::DynamicChannelsTag{channels}, count, count == 0 ? nullptr : frames.data() + frame * channels};
    }
};

struct Predictor {
    std::uint64_t position = 0;
};

using Voice = SampleVoiceStraight<Source, Predictor>;

std::vector<float> noise(std::size_t frames)
{
    // The fixed seed gives equal samples on every call, and a shorter request is a prefix of a
    // longer one.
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
    // 99 lies outside the noise's range of -1 to 1, so a frame that a fetch leaves unwritten
    // stands out.
    std::vector<float> out(frames, 99.0F);
    for (std::size_t at = 0; at < frames; at += block)
        voice.fetch(InterleavedStaticBufferView<float, 1>{std::min(block, frames - at), out.data() + at});
    return out;
}

LoopRange loop(std::uint64_t start, std::uint64_t end, std::uint64_t window, float curve = 1.0F)
{
    // Both start and end belong to the loop: 100 to 299 is 200 frames long.
    return {LoopMode::loop, start, end, window, curve};
}

TEST(SampleVoiceStraightTest, PlaysItsRangeOnceWithoutLoop)
{
    Source source{noise(100)};
    Predictor predictor;
    // The play range includes its last frame, so 5 to 14 is ten frames.
    Voice voice(source, predictor, 5, 14, LoopRange{});
    EXPECT_EQ(predictor.position, 5U);
    auto const out = fetch(voice, 48, 16);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], source.frames[5 + i]) << i;
    for (std::size_t i = 10; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0F) << i;
    EXPECT_FALSE(voice.playing());
    EXPECT_FALSE(voice.sourceFailed()); // only looping voices count as dry
    // The position stops one past the last played frame, although 33 more frames of silence or so
    // were not needed to get there.
    EXPECT_EQ(predictor.position, 15U);

    // Only frames 0 to 19 are held of a range that runs to 99, so the second fetch of 16 gets just
    // four real frames.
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
    // Taking i % 20 before the sine makes every period identical bit for bit, which the exact
    // comparisons below depend on.
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i % 20) / 20.0));
    Source source{sine};
    Predictor predictor;
    Voice voice(source, predictor, 0, 299, loop(40, 239, 0));
    EXPECT_EQ(voice.crossfadeLength(), 0U);
    auto const out = fetch(voice, 40 + 10 * 200, 16);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Output 239 is the last loop frame, and output 240 maps to 40 + 200 % 200 = 40, the loop
        // start.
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
        // Covers the first pass with its fade, a second pass with its own, and 50 frames more.
        // Calls of 7 split the first fade, with frames 292 and 293 in one call and 294 to 299 in
        // the next.
        auto const out = fetch(voice, 292 + 8 + 200 + 8 + 50, 7);
        auto const& s = source.frames;
        for (std::size_t i = 0; i < 292; ++i)
            ASSERT_EQ(out[i], s[i]) << i;
        // The first crossfade frame weighs the tail with G(L/(L+1)) and the
        // pre-loop frame with G(1/(L+1)); the last with G(1/(L+1)) and G(L/(L+1)).
        auto const g = [&](double x) { return voice.crossfadeGain(static_cast<float>(x)); };
        // With k = 0 this is s[92] / 9 + 8 * s[292] / 9. Dividing by L + 1 keeps both weights away
        // from 0 and 1, so each of the eight frames is a real mixture.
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
        // A voice that still looped would play frame 100 and onwards here, so silence shows that
        // it has stopped.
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
    // The start at 295 lies past frame 292, where a fade would begin, so that pass plays to 299
    // without one and jumps to 100. A start at 350, beyond the loop, goes directly to the loop
    // start.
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
        // 4096 frames pass the end of the 400-frame source many times over, so the looping rows go
        // round repeatedly.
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
    // Output 60 is the first frame after a full pass and maps to 50 + 10 % 10 = 50.
    for (std::size_t i = 60; i < out.size(); ++i)
        ASSERT_EQ(out[i], source.frames[50 + (i - 50) % 10]) << i;
}

using FullVoice = SampleVoice<Source, Predictor>;

FullVoice::Setup range(std::uint64_t start, std::uint64_t end, float pitchFactor = 1.0F)
{
    // Loop and envelope keep their defaults unless a test changes them afterwards.
    FullVoice::Setup setup;
    setup.playStart = start;
    setup.playEnd = end;
    setup.pitchFactor = pitchFactor;
    return setup;
}

// Renders `frames` stereo frames in calls of the given sizes; the gains each
// call returned are applied.
std::vector<float> renderVoice(FullVoice& voice, std::size_t frames, std::vector<std::size_t> const& calls,
                               std::vector<bool>* activeAfter = nullptr)
{
    // The output has two samples per frame whatever the source's channel count, hence the factor 2
    // in each offset.
    std::vector<float> out(2 * frames);
    std::size_t at = 0;
    for (std::size_t i = 0; at < frames; ++i) {
        auto const n = std::min(calls[i % calls.size()], frames - at);
        float const gain = voice.renderInPlaceDeferredGain({n, out.data() + 2 * at});
        // The gain belongs to this call's frames alone, so it is applied before the next call
        // returns another one.
        for (std::size_t k = 2 * at; k < 2 * (at + n); ++k)
            out[k] *= gain;
        if (activeAfter != nullptr)
            activeAfter->push_back(voice.active());
        at += n;
    }
    return out;
}

TEST(SampleVoiceTest, ATenFrameRangeEndsAtTheFirstLaterCallOfMoreThanFourFrames)
{
    Source source{noise(100)};
    Predictor predictor;
    FullVoice voice(source, predictor, 1, 48000.0F, range(20, 29));
    std::vector<bool> active;
    // The sound takes three frames of delay plus ten of source, so it ends inside the first call.
    // The voice still stays active through both calls of four frames and ends in the call of five.
    auto const out = renderVoice(voice, 16 + 4 + 4 + 5 + 3, {16, 4, 4, 5, 3}, &active);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(out[2 * i], 0.0F);
    // Frames 30 and later exist in the source but must not be heard, since the range ends at 29.
    for (std::size_t i = 3; i < 13; ++i) {
        EXPECT_EQ(out[2 * i], source.frames[20 + i - 3]) << i;
        EXPECT_EQ(out[2 * i + 1], source.frames[20 + i - 3]) << i;
    }
    for (std::size_t i = 13; i < out.size() / 2; ++i)
        ASSERT_EQ(out[2 * i], 0.0F) << i;
    EXPECT_EQ(active, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_FALSE(voice.sourceFailed());
}

TEST(SampleVoiceTest, MonoEqualsStereoWithEqualChannelsAndTheEnvelopeApplies)
{
    auto const mono = noise(4000);
    std::vector<float> stereo;
    for (float s : mono)
        stereo.insert(stereo.end(), {s, s});
    auto setup = range(0, 3999, 0.8F);
    // This is 96 frames, so the envelope has long reached sustain when the 1000 frames are done.
    setup.envelope.attackTime = 0.002F;
    setup.envelope.sustainVolume = 0.5F;
    Source one{mono};
    // Each mono sample is stored twice, so with two channels this source has the same 4000 frames.
    Source two{stereo, 0, UINT64_MAX, 2};
    Predictor p1, p2;
    FullVoice a(one, p1, 1, 48000.0F, setup);
    FullVoice b(two, p2, 2, 48000.0F, setup);
    // The calls alternate between 100 and 7 frames, so the comparison also covers state carried
    // from call to call.
    auto const left = renderVoice(a, 1000, {100, 7});
    auto const both = renderVoice(b, 1000, {100, 7});
    EXPECT_EQ(left, both);
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(left[2 * i], left[2 * i + 1]) << i;
    EXPECT_EQ(a.envelope().state, EnvelopeState::sustain);

    // Release time 0 silences the next call and ends the voice.
    startRelease(a.envelope(), 0.0F, 0.0F, 0.0F);
    auto const released = renderVoice(a, 64, {64});
    for (float s : released)
        ASSERT_EQ(s, 0.0F);
    EXPECT_FALSE(a.active());
}

TEST(SampleVoiceTest, MoreThanTwoChannelsRenderSilenceAndEnd)
{
    // 300 samples in three channels make 100 frames, enough for the whole range, so the silence is
    // not caused by lacking data.
    Source source{noise(300), 0, UINT64_MAX, 3};
    Predictor predictor;
    FullVoice voice(source, predictor, 3, 48000.0F, range(0, 99));
    auto const out = renderVoice(voice, 32, {16});
    for (float s : out)
        ASSERT_EQ(s, 0.0F);
    EXPECT_FALSE(voice.active());
    // An unsupported channel count ends the voice without being reported as a source failure.
    EXPECT_FALSE(voice.sourceFailed());
}

} // namespace
