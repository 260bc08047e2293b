/*
 * Checks a store that holds the tails of stopped voices and mixes them, faded out, into later
 * blocks. addTail() takes interleaved stereo frames, here 480 or fewer, with a gain per channel;
 * renderInPlace() adds the next stretch onto the channel buffers, and pendingFrames() tells how
 * much is left to play. The tests feed it tails from ramp() and compare the output with sums built
 * from fadeWindow(), the store's own fade, which has a test of its own.
 */
#include "Engine/Processors/Sampler/StereoKilledSampleStorage.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using Storage = Vesk::Engine::StereoKilledSampleStorage<480>;

struct Stereo {
    std::vector<float> left, right;
};

// `frames` interleaved stereo frames of a tail: left i + 1, right −(i + 1) / 2.
std::vector<float> ramp(std::size_t frames, float scale)
{
    // Frames rise in level and the right channel has the opposite sign and half the size, so
    // shifted frames or swapped channels show.
    std::vector<float> tail(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        tail[2 * i] = scale * static_cast<float>(i + 1);
        tail[2 * i + 1] = -0.5F * scale * static_cast<float>(i + 1);
    }
    return tail;
}

// Renders `frames` frames in calls of `block` frames.
Stereo render(Storage& storage, std::size_t frames, std::size_t block)
{
    // The buffers have to start at 0, since renderInPlace() adds to them.
    Stereo out{std::vector<float>(frames, 0.0F), std::vector<float>(frames, 0.0F)};
    for (std::size_t at = 0; at < frames; at += block) {
        float* channels[] = {out.left.data() + at, out.right.data() + at};
        Morvel::Testing::NoAllocationGuard guard;
        // The last call is shortened to what remains: 100 frames in blocks of 7 end with a call
        // for 2.
        storage.renderInPlace({std::min(block, frames - at), channels});
        EXPECT_EQ(guard.allocations(), 0U);
    }
    return out;
}

TEST(KilledSampleStorageTest, FadeWindowFallsFromOneToZero)
{
    Storage storage;
    EXPECT_NEAR(storage.fadeWindow(0), 0.999986F, 1e-6F);
    EXPECT_NEAR(storage.fadeWindow(240), 0.706F, 5e-4F);
    EXPECT_NEAR(storage.fadeWindow(479), 0.003265F, 1e-6F);
    // Dividing by 481 keeps both ends off the exact 1 and 0: frame 0 uses 480/481, frame 479 uses
    // 1/481.
    for (std::size_t i = 0; i < 480; ++i) // the quarter sine of (480 − i) / 481
        EXPECT_NEAR(storage.fadeWindow(i), std::sin(std::numbers::pi / 2.0 * (480.0 - i) / 481.0), 2.5e-4) << i;
}

TEST(KilledSampleStorageTest, TailsPlayFadedAndSumAcrossSteals)
{
    // A direct model of what must come out: each tail, faded and scaled,
    // placed at the frame of its steal; the store plays until 480 frames
    // after the last steal.
    for (std::size_t block : {1024U, 1U, 7U, 100U, 479U}) {
        Storage storage;
        Stereo expected{std::vector<float>(1300, 0.0F), std::vector<float>(1300, 0.0F)};
        auto const place = [&](std::size_t at, std::vector<float> const& tail, float gl, float gr) {
            for (std::size_t k = 0; k < 480; ++k) {
                expected.left[at + k] += tail[2 * k] * gl * storage.fadeWindow(k);
                expected.right[at + k] += tail[2 * k + 1] * gr * storage.fadeWindow(k);
            }
        };
        auto const first = ramp(480, 1.0F);
        auto const second = ramp(480, 0.01F);
        place(0, first, 2.0F, 3.0F);
        place(100, second, 0.5F, 1.0F);
        // A third steal while idle, with a shorter tail (its voice ended).
        auto const third = ramp(200, 1.0F);
        // Written out by hand because place() reads 480 frames and this tail has 200.
        for (std::size_t k = 0; k < 200; ++k) {
            expected.left[1000 + k] += third[2 * k] * storage.fadeWindow(k);
            expected.right[1000 + k] += third[2 * k + 1] * storage.fadeWindow(k);
        }

        storage.addTail({480, first.data()}, 2.0F, 3.0F);
        Stereo out = render(storage, 100, block);
        storage.addTail({480, second.data()}, 0.5F, 1.0F);
        // The first tail still has 380 frames to play; the new one overlaps them, so the count is
        // 480, not 860.
        EXPECT_EQ(storage.pendingFrames(), 480U);
        auto const rest = render(storage, 900, block);
        EXPECT_EQ(storage.pendingFrames(), 0U);
        storage.addTail({200, third.data()}, 1.0F, 1.0F);
        auto const last = render(storage, 300, block);
        for (auto const* part : {&rest, &last}) {
            out.left.insert(out.left.end(), part->left.begin(), part->left.end());
            out.right.insert(out.right.end(), part->right.begin(), part->right.end());
        }
        for (std::size_t i = 0; i < 1300; ++i) {
            ASSERT_NEAR(out.left[i], expected.left[i], 1e-5F * std::abs(expected.left[i]) + 1e-6F)
                << "block " << block << " frame " << i;
            ASSERT_NEAR(out.right[i], expected.right[i], 1e-5F * std::abs(expected.right[i]) + 1e-6F)
                << "block " << block << " frame " << i;
        }
        // Only the 480 frames after the last steal carry tail audio.
        EXPECT_NE(out.left[100 + 479], 0.0F);
        // The second tail starts at frame 100 and ends with frame 579, so the silence up to the
        // third steal must be exact.
        for (std::size_t i = 580; i < 1000; ++i)
            ASSERT_EQ(out.left[i], 0.0F) << i;
    }
}

TEST(KilledSampleStorageTest, AddsOntoWhatTheBlockHolds)
{
    Storage storage;
    auto const tail = ramp(480, 1.0F);
    storage.addTail({480, tail.data()}, 1.0F, 1.0F);
    std::vector<float> left(1024, 0.25F), right(1024, -0.25F);
    float* channels[] = {left.data(), right.data()};
    storage.renderInPlace({1024, channels});
    EXPECT_FLOAT_EQ(left[0], 0.25F + storage.fadeWindow(0));
    EXPECT_FLOAT_EQ(right[10], -0.25F - 0.5F * 11.0F * storage.fadeWindow(10));
    // Past the end of the tail the block must keep its samples exactly.
    for (std::size_t i = 480; i < 1024; ++i) {
        ASSERT_EQ(left[i], 0.25F);
        ASSERT_EQ(right[i], -0.25F);
    }
}

} // namespace
