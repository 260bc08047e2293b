/*
 * Plays voices from caches held in memory and compares the stereo output sample by sample with
 * reference voices, source samples or computed gains. The helpers build a voice setup, start a
 * voice and render a block, the last two under a guard that counts heap use, so most tests also
 * check that the audio path does not allocate. A player must be reset with its sample rate and
 * largest block before a voice starts, and each started voice gets the next id. Stealing, retiring
 * and resetting are observed through the ids, the id cells and the count of voices that ran dry.
 */
#include "Engine/Processors/Sampler/StereoSamplePlayer.h"

#include "Engine/Testing/CacheReader.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace Vesk::Engine;
using Vesk::Engine::Testing::CacheReader;
using Vesk::Engine::Testing::cacheOf;
using Vesk::Engine::Testing::noise;
using Player = StereoSamplePlayer<CacheReader>;

struct Stereo {
    std::vector<float> left, right;
};

constexpr std::uint64_t sampleFrames = 20000;

// The play end is the last frame played, not one past it: a cache of 20000 frames takes 19999, and
// 99 gives a voice of 100 frames. The pitch factor is the inverse of the speed, so 0.5 plays twice
// as fast.
SampleVoiceSetup setupOf(std::uint64_t playEnd, float pitchFactor = 1.0F, float pan = 0.0F, float volume = 1.0F)
{
    SampleVoiceSetup setup;
    setup.playEnd = playEnd;
    setup.pitchFactor = pitchFactor;
    setup.pan = pan;
    setup.volume = volume;
    return setup;
}

// Renders one block under the allocation trap.
Stereo fill(Player& player, std::size_t frames, std::size_t& failed)
{
    // The buffers start at 1 instead of 0, so a player that added to its output, or left part of
    // it unwritten, would be off by 1 and fail the comparisons.
    Stereo out{std::vector<float>(frames, 1.0F), std::vector<float>(frames, 1.0F)};
    float* channels[] = {out.left.data(), out.right.data()};
    // The guard must come after the two vectors, whose own allocations would otherwise be counted.
    Morvel::Testing::NoAllocationGuard guard;
    player.blockFillStereo(channels, frames, failed);
    EXPECT_EQ(guard.allocations(), 0U);
    EXPECT_EQ(guard.deallocations(), 0U);
    return out;
}

// For callers that do not look at voices that ran dry; the count is dropped.
Stereo fill(Player& player, std::size_t frames)
{
    std::size_t failed = 0;
    return fill(player, frames, failed);
}

std::uint64_t trigger(Player& player, std::size_t sampleIndex, SampleVoiceSetup const& setup, CacheReader reader)
{
    // The reader arrives by value and is built before the guard starts, so only the start itself
    // is measured, including the steal of another voice when the player is full.
    Morvel::Testing::NoAllocationGuard guard;
    auto const id = player.triggerVoice(sampleIndex, setup, std::move(reader), 7);
    EXPECT_EQ(guard.allocations(), 0U);
    return id;
}

TEST(StereoSamplePlayerTest, StealsTheMostRenderedVoiceWithAFadedTailAndStartsTheNewOneInTheSameCall)
{
    auto const a = noise(2 * sampleFrames, 1), b = noise(2 * sampleFrames, 2), c = noise(2 * sampleFrames, 3);
    auto const cacheA = cacheOf(a, 2, {{0, sampleFrames}});
    auto const cacheB = cacheOf(b, 2, {{0, sampleFrames}});
    auto const cacheC = cacheOf(c, 2, {{0, sampleFrames}});
    // An uneven speed of 1.37, an off-centre pan and a volume below 1 bring interpolation and both
    // channel gains into the sums. The longest run, 1504 output frames, reads about 2060 source
    // frames, far from the end of the sample.
    auto const setup = setupOf(sampleFrames - 1, 1.0F / 1.37F, -0.4F, 0.8F);

    Player player(2);
    player.reset(48000.0F, 512);
    EXPECT_EQ(trigger(player, 0, setup, CacheReader(cacheA)), 1U);
    auto const first = fill(player, 512);
    // The second start finds a free slot, so nothing is stolen yet. By the third start voice 1 has
    // rendered 1024 frames and voice 2 only 512.
    EXPECT_EQ(trigger(player, 1, setup, CacheReader(cacheB)), 2U);
    auto const second = fill(player, 512);
    EXPECT_EQ(trigger(player, 2, setup, CacheReader(cacheC)), 3U); // steals voice 1: it has rendered 1024 frames
    auto const third = fill(player, 512);
    ASSERT_EQ(player.voices().size(), 2U);
    for (auto* slot : player.voices())
        EXPECT_NE(slot->ids.voiceId, 1U);

    // Voice 1 alone for 1024 + 480 frames, voice 2 for 1024, voice 3 for 512.
    Player refA(1), refB(1), refC(1);
    // The references render up to 1024 frames in one call, while the player under test used blocks
    // of 512, so the sums also show that the output does not depend on the block size.
    for (Player* p : {&refA, &refB, &refC})
        p->reset(48000.0F, 1024);
    refA.triggerVoice(0, setup, CacheReader(cacheA), 7);
    refB.triggerVoice(1, setup, CacheReader(cacheB), 7);
    refC.triggerVoice(2, setup, CacheReader(cacheC), 7);
    auto const soloA = fill(refA, 1024);
    // The 480 frames voice 1 would have played next, unfaded. At 48 kHz they are the 10 ms over
    // which the stolen voice fades out.
    auto const tailA = fill(refA, 480);
    auto const soloB = fill(refB, 1024);
    auto const soloC = fill(refC, 512);
    // Built only for its fade window, so the expected tail uses the player's own curve and not a
    // copy of it.
    Player::Tails window;
    for (std::size_t k = 0; k < 512; ++k) {
        ASSERT_FLOAT_EQ(first.left[k], soloA.left[k]) << k;
        // Adding voices in a different order rounds differently, hence a tolerance here where the
        // single voice of the first block is compared as equal floats.
        ASSERT_NEAR(second.left[k], soloA.left[512 + k] + soloB.left[k], 1e-6) << k;
        float const fade = k < 480 ? window.fadeWindow(k) : 0.0F;
        float const tailLeft = k < 480 ? tailA.left[k] : 0.0F;
        float const tailRight = k < 480 ? tailA.right[k] : 0.0F;
        ASSERT_NEAR(third.left[k], soloB.left[512 + k] + soloC.left[k] + fade * tailLeft, 1e-6) << k;
        ASSERT_NEAR(third.right[k], soloB.right[512 + k] + soloC.right[k] + fade * tailRight, 1e-6) << k;
    }
    // Shows that the window and voice 1 are not zero at the first frame. With a silent tail the
    // sums above would hold even for a voice that was simply cut.
    EXPECT_NE(third.left[0], soloB.left[512] + soloC.left[0]); // the tail is there
}

TEST(StereoSamplePlayerTest, PanGainsFollowTheConstantPowerLaw)
{
    struct Row {
        float pan, volume, left, right;
    };
    // The two square root factors cancel, so the gain is (cos θ ∓ sin θ) × volume with θ = pan ×
    // π/4. Hard left gives 0.7071 + 0.7071 = 1.4142 on the left and 0 on the right; the centre
    // gives 1 on both sides.
    auto const law = [](double pan, double volume, bool right) {
        double const theta = pan * M_PI / 4.0;
        double const g = right ? std::cos(theta) + std::sin(theta) : std::cos(theta) - std::sin(theta);
        return static_cast<float>(g * M_SQRT1_2 * M_SQRT2 * volume);
    };
    // Pans outside -1 to 1 count as the nearest end: -3 at volume 0.5 gives 1.4142 × 0.5 = 0.7071
    // on the left, as -1 would.
    std::vector<Row> const rows{
        {-1.0F, 1.0F, 1.41421354F, 0.0F}, {0.0F, 1.0F, 1.0F, 1.0F},       {1.0F, 1.0F, 0.0F, 1.41421354F},
        {-3.0F, 0.5F, 0.70710677F, 0.0F}, {2.0F, 0.5F, 0.0F, 0.70710677F}, {-0.5F, 1.0F, law(-0.5, 1, false), law(-0.5, 1, true)},
        {0.3F, 0.25F, law(0.3, 0.25, false), law(0.3, 0.25, true)},
    };
    for (auto const& row : rows) {
        auto const [left, right] = panGains(row.pan, row.volume);
        EXPECT_NEAR(left, row.left, 1e-6) << row.pan;
        EXPECT_NEAR(right, row.right, 1e-6) << row.pan;
        // The summed power depends on the volume alone: hard left at volume 0.5 gives 0.7071² =
        // 0.5 = 2 × 0.5².
        EXPECT_NEAR(left * left + right * right, 2.0 * row.volume * row.volume, 1e-5) << row.pan;
    }

    // Through the player: a voice hard left at volume 0.5 is the source
    // delayed by 3 frames, times 0.7071 on the left and silent on the right.
    auto const samples = noise(2 * 4000, 4);
    Player player(1);
    player.reset(48000.0F, 256);
    player.triggerVoice(0, setupOf(3999, 1.0F, -1.0F, 0.5F), CacheReader(cacheOf(samples, 2, {{0, 4000}})), 0);
    // The first block is thrown away so that the index below cannot go negative: frame 0 of the
    // second block is source frame 256 - 3 = 253.
    fill(player, 256);
    auto const out = fill(player, 256);
    for (std::size_t k = 0; k < 256; ++k) {
        // Compared exactly, since at speed 1 the resampler has to hand the source samples through
        // unchanged.
        ASSERT_EQ(out.left[k], samples[2 * (256 + k - 3)] * 0.70710677F) << k;
        ASSERT_EQ(out.right[k], 0.0F) << k;
    }
}

TEST(StereoSamplePlayerTest, CellsHoldTheIdWhileTheVoicePlaysAndIdsAreNeverReused)
{
    auto const samples = noise(2 * 4000, 5);
    auto const cache = cacheOf(samples, 2, {{0, 4000}});
    Player player(2);
    player.reset(48000.0F, 64);
    std::vector<std::uint64_t> ids;
    // Sharing the cells keeps them readable after their voices have left the player.
    std::vector<std::shared_ptr<VoiceIdCell>> cells;
    // Even rounds end by themselves. The long voices 2 and 4 fill both slots when round 4 starts,
    // so voice 2 is stolen, with 576 rendered frames against 192.
    for (int round = 0; round < 6; ++round) {
        // A 100-frame voice ends within three 64-frame blocks; a long one is
        // stolen by the next start.
        auto const id = trigger(player, 0, setupOf(round % 2 == 0 ? 99 : 3999), CacheReader(cache));
        auto* slot = player.find(id);
        ASSERT_NE(slot, nullptr);
        cells.push_back(slot->idCell);
        EXPECT_EQ(cells.back()->load(), id);
        for (auto const known : ids)
            EXPECT_NE(known, id);
        ids.push_back(id);
        for (int block = 0; block < 3; ++block)
            fill(player, 64);
        // After 192 frames the 100-frame voice is gone, while the 4000-frame one is still in its
        // slot.
        bool const playing = player.find(id) != nullptr;
        EXPECT_EQ(playing, round % 2 != 0) << round;
        if (!playing) {
            EXPECT_EQ(cells.back()->load(), 0U);
        }
    }
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], ids[i - 1] + 1);
    // Reset has to clear the cells of voices 4 and 6 as well, which are still playing here. A cell
    // left at its id would keep late data for that voice looking current.
    player.reset(48000.0F, 64);
    EXPECT_TRUE(player.voices().empty());
    for (auto const& cell : cells)
        EXPECT_EQ(cell->load(), 0U);
}

TEST(StereoSamplePlayerTest, OnlyALoopingVoiceThatRunsDryCountsAsFailed)
{
    struct Row {
        bool looping;
        std::size_t failed;
    };
    // Only the first 1000 of the 10000 frames are in the cache, and 20 blocks of 128 ask for 2560,
    // so both voices run out before frame 2000, where the loop would begin.
    auto const samples = noise(10000, 6);
    for (auto const row : {Row{true, 1}, Row{false, 0}}) {
        auto setup = setupOf(9999);
        if (row.looping)
            setup.loop = {Vesk::DSP::LoopMode::loop, 2000, 5000, 0, 1.0F};
        Player player(1);
        player.reset(48000.0F, 128);
        player.triggerVoice(0, setup, CacheReader(cacheOf(samples, 1, {{0, 1000}})), 0);
        // The count lives across all 20 blocks: the player adds to it, so the one failed voice
        // still shows after later blocks that have no voice.
        std::size_t failed = 0;
        for (int block = 0; block < 20; ++block)
            fill(player, 128, failed);
        EXPECT_TRUE(player.voices().empty()) << row.looping;
        EXPECT_EQ(failed, row.failed) << row.looping;
    }
}

TEST(StereoSamplePlayerTest, AMonoSourceEqualsAStereoSourceWithEqualChannels)
{
    auto const mono = noise(6000, 7);
    std::vector<float> stereo;
    for (float s : mono)
        stereo.insert(stereo.end(), {s, s});
    auto setup = setupOf(5999, 1.0F / 1.2F, 0.3F, 0.9F);
    // 80 blocks of 100 frames at speed 1.2 read about 9600 frames, so the voices pass the loop and
    // its crossfade several times.
    setup.loop = {Vesk::DSP::LoopMode::loop, 1000, 2999, 256, 0.5F};
    setup.envelope.attackTime = 0.002F;
    Player one(1), two(1);
    one.reset(48000.0F, 100);
    two.reset(48000.0F, 100);
    one.triggerVoice(0, setup, CacheReader(cacheOf(mono, 1, {{0, 6000}})), 0);
    two.triggerVoice(0, setup, CacheReader(cacheOf(stereo, 2, {{0, 6000}})), 0);
    for (int block = 0; block < 80; ++block) {
        auto const a = fill(one, 100);
        auto const b = fill(two, 100);
        // Whole blocks are compared exactly: a mono source must go through the same arithmetic as
        // two equal channels, not merely come close.
        ASSERT_EQ(a.left, b.left) << block;
        ASSERT_EQ(a.right, b.right) << block;
    }
}

TEST(StereoSamplePlayerTest, StartsTheReaderAtThePlayStartWithItsRateAndSpread)
{
    struct Row {
        // Key 2 shows the product wrapping at 64 bits: twice the constant is 0x13C6EF37..., the
        // leading 1 is lost, and the top 12 bits are 0x3C6.
        std::uint64_t streamKey, spread;
        float pitchFactor;
    };
    auto const samples = noise(2 * 4000, 8);
    auto const cache = cacheOf(samples, 2, {{0, 4000}});
    // The spread is the top 12 bits of key × 0x9E3779B97F4A7C15.
    for (auto const row : {Row{0, 0, 1.0F}, Row{1, 0x9E3, 2.0F}, Row{2, 0x3C6, 0.5F}}) {
        Player player(1);
        player.reset(48000.0F, 64);
        auto setup = setupOf(3999, row.pitchFactor);
        setup.playStart = 1234;
        player.triggerVoice(0, setup, CacheReader(cache), row.streamKey);
        // Looked at before the first block is rendered, while the reader still stands where the
        // start put it.
        auto const& reader = *player.voices()[0]->reader;
        EXPECT_EQ(reader.position, 1234U);
        // The reader keeps the pitch factor as it is, not the speed.
        EXPECT_EQ(reader.rate, row.pitchFactor);
        EXPECT_EQ(reader.requestSpread, row.spread);
    }
}

TEST(StereoSamplePlayerTest, AVoiceStartedUnderAHeldBendStartsUnbentAndGlides)
{
    auto const samples = noise(2 * 8000, 9);
    Player player(1);
    player.reset(48000.0F, 96);
    player.triggerVoice(0, setupOf(7999), CacheReader(cacheOf(samples, 2, {{0, 8000}})), 0);
    // The reference stays valid only while the voice is in its slot. Five blocks read at most 960
    // of the 8000 frames, so the voice does not end under it.
    auto& resampler = player.voices()[0]->voice->resampler();
    resampler.retargetSpeed(0.5F); // the owner applies the held bend right after the start
    EXPECT_EQ(resampler.speed(), 1.0F);
    // The glide lasts 480 frames, 10 ms at 48 kHz, which the five blocks below cover exactly.
    EXPECT_EQ(resampler.glideFramesLeft(), 480U);
    for (int block = 0; block < 5; ++block) // 480 frames
        fill(player, 96);
    EXPECT_EQ(resampler.speed(), 2.0F);
    EXPECT_EQ(resampler.glideFramesLeft(), 0U);
}

} // namespace
