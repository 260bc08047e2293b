/*
 * Checks a stereo tape delay that runs at 48 kHz in blocks of eight frames, with four read heads
 * on a ring of 1920000 frames. A block passes through in a fixed order: the ratio ramp advances,
 * the input is recorded, then the heads are read. The fixture's block() does this and keeps the
 * output of one head. The tests change the tape through its setters, run a counted number of
 * blocks and compare ramp counters, head state or samples, so the expected numbers hang on the
 * block size and the rate.
 */
#include "DSP/Delays/VariSpeedTapeDelay.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using Vesk::DSP::SincFilter;
using Vesk::DSP::sinc4;

namespace
{
using Tape = Vesk::DSP::VariSpeedTapeDelay<1920000, 2, 8>;
constexpr float rate = 48000.0f;

// One kernel serves all tapes here: the static is built on the first call, and later calls return
// further references to the same constant object.
std::shared_ptr<const SincFilter> kernel()
{
    static const auto filter = std::make_shared<const SincFilter>(sinc4);
    return filter;
}

// GoogleTest builds a new fixture for each test, so no ramp, glide or recording carries over from
// another. Tests that loop over cases replace the tape themselves for the same reason.
struct TapeDelayTest : ::testing::Test
{
    std::unique_ptr<Tape> tape = std::make_unique<Tape>(rate, kernel());
    std::array<float, 16> input{};
    Tape::Frames out{};

    // One engine block: ramp, record, then read every head; returns head h's block.
    void block(std::size_t h = 0, float speedFactor = 1.0f)
    {
        tape->advanceRatioRamp();
        tape->writeBlock(input, speedFactor);
        Tape::Frames frames{};
        for (std::size_t head = 0; head < Tape::headCount; ++head)
        {
            // All heads are read although one result is kept, because the hiss filter steps on
            // through each read; leaving a head out would shift what the next block hears.
            tape->readBlock(head, frames);
            if (head == h)
                out = frames;
        }
    }
};
} // namespace

TEST_F(TapeDelayTest, SpeedRampsAtSixOctavesUpAndThreeDown)
{
    // The frame formula works with the clamped ratio, not the requested one. From 1 to 20 becomes
    // 1 to 8, three octaves at six per second, so 24000 frames; 0 and -3 both become 0.001, 9.966
    // octaves at three per second, so 159452.
    struct Case
    {
        float from, to, clamped;
        std::uint64_t frames;
    };
    // frames = floor(|log2(to / from)| / (6 or 3) * 48000)
    for (const Case& c : {Case{1.0f, 2.0f, 2.0f, 8000}, Case{2.0f, 1.0f, 1.0f, 16000}, Case{1.0f, 20.0f, 8.0f, 24000},
                          Case{1.0f, 0.0f, 0.001f, 159452}, Case{1.0f, -3.0f, 0.001f, 159452}})
    {
        tape = std::make_unique<Tape>(rate, kernel());
        // A new tape stands at ratio 1, so the case that starts from 2 must first finish a ramp up
        // to it.
        if (c.from != 1.0f)
        {
            tape->setRatio(c.from);
            while (tape->ratioRampRemaining() > 0)
                tape->advanceRatioRamp();
        }
        ASSERT_EQ(tape->currentRatio(), c.from);
        tape->setRatio(c.to);
        EXPECT_EQ(tape->targetRatio(), c.clamped) << c.to;
        EXPECT_EQ(tape->ratioRampRemaining(), c.frames) << c.to;
        std::uint64_t blocks = 0;
        while (tape->ratioRampRemaining() > 0)
        {
            tape->advanceRatioRamp();
            ++blocks;
        }
        // Rounded up, since a last partial block still takes one call: 159452 frames are 19931.5
        // blocks, so 19932 calls. The ratio must then equal the target exactly, with no rounding
        // left over from the ramp.
        EXPECT_EQ(blocks, (c.frames + 7) / 8) << c.to;
        EXPECT_EQ(tape->currentRatio(), c.clamped) << c.to;
    }

    // Setting the current value again stops a ramp where it is.
    tape->setRatio(1.0f);
    // The last case left the ratio at 0.001, so the line above started a long ramp up. The way
    // from the current value to itself is zero octaves, which gives zero frames.
    tape->setRatio(tape->currentRatio());
    EXPECT_EQ(tape->ratioRampRemaining(), 0u);
}

TEST_F(TapeDelayTest, SpeedFollowersRampTheirBaseTimesTheRatio)
{
    tape->setSpeedFollowerBase(0, 3.0f);
    tape->setSpeedFollowerBase(1, 5.0f);
    EXPECT_EQ(tape->speedFollower(0).remaining, 4800u);
    EXPECT_EQ(tape->speedFollower(1).remaining, 480u);
    // 600 blocks of 8 frames are 4800, just enough for the slower follower to arrive.
    for (int i = 0; i < 600; ++i)
        tape->advanceRatioRamp();
    EXPECT_EQ(tape->speedFollower(0).value(), 3.0f);
    EXPECT_EQ(tape->speedFollower(1).value(), 5.0f);
    tape->setRatio(2.0f);
    // The targets use the ratio's target, not its ramped value: 3 * 2 and 5 * 2 show at once,
    // before any block has run.
    EXPECT_EQ(tape->speedFollower(0).target, 6.0f);
    EXPECT_EQ(tape->speedFollower(1).target, 10.0f);
}

TEST_F(TapeDelayTest, AnImpulseReturnsAfterEachHeadsDistance)
{
    // Heads keep 4800, 9600, 14400 and 19200 frames; the converter's
    // look-ahead makes the first blocks settle with a short glide.
    std::vector<std::vector<float>> heads(4);
    // A multiple of 8, so the impulse falls on the first frame of block 250 and input[0] is frame
    // 2000 itself. The run of 24000 frames leaves room for the farthest peak, at 2001 + 19200 =
    // 21201.
    const std::size_t impulseFrame = 2000;
    for (std::size_t b = 0; b < 24000 / 8; ++b)
    {
        input.fill(0.0f);
        if (b == impulseFrame / 8)
        {
            input[0] = 1.0f;  // left
            input[3] = -0.5f; // right, one frame later
        }
        tape->advanceRatioRamp();
        tape->writeBlock(input, 1.0f);
        for (std::size_t h = 0; h < 4; ++h)
        {
            Tape::Frames frames{};
            tape->readBlock(h, frames);
            heads[h].insert(heads[h].end(), frames.begin(), frames.end());
        }
    }
    for (std::size_t h = 0; h < 4; ++h)
    {
        const auto& y = heads[h];
        std::size_t peakLeft = 0, peakRight = 0;
        // Samples are interleaved, left at 2n and right at 2n + 1. Magnitudes are compared because
        // the right impulse is negative.
        for (std::size_t n = 0; n < y.size() / 2; ++n)
        {
            if (std::fabs(y[2 * n]) > std::fabs(y[2 * peakLeft]))
                peakLeft = n;
            if (std::fabs(y[2 * n + 1]) > std::fabs(y[2 * peakRight + 1]))
                peakRight = n;
        }
        const std::size_t distance = 4800 * (h + 1);
        EXPECT_EQ(peakLeft, impulseFrame + distance) << h;
        EXPECT_EQ(peakRight, impulseFrame + 1 + distance) << h;
        EXPECT_GT(y[2 * peakLeft], 0.5f);
        EXPECT_LT(y[2 * peakRight + 1], -0.25f);
        // Spread symmetrically by the kernel and the B-spline.
        EXPECT_NEAR(y[2 * (peakLeft - 1)], y[2 * (peakLeft + 1)], 1e-3f);
    }
}

TEST_F(TapeDelayTest, RecordsRatioFramesPerInputFrame)
{
    struct Case
    {
        float ratio;
        float speedFactor;
        double framesPerBlock;
    };
    // The expected value is 8 * ratio * speedFactor, for example 8 * 8 * 1.25 = 80, so the two
    // speeds multiply.
    for (const Case& c : {Case{2.0f, 1.0f, 16.0}, Case{0.5f, 1.0f, 4.0}, Case{1.0f, 1.5f, 12.0}, Case{8.0f, 1.25f, 80.0}})
    {
        tape = std::make_unique<Tape>(rate, kernel());
        tape->setRatio(c.ratio);
        while (tape->ratioRampRemaining() > 0)
            block(0, c.speedFactor);
        // The ramp has ended here; a hundred more blocks pass before the measurement starts.
        for (int b = 0; b < 100; ++b)
            block(0, c.speedFactor);
        const std::uint64_t start = tape->recordPosition();
        for (int b = 0; b < 1000; ++b)
            block(0, c.speedFactor);
        // Adding the ring length first keeps the unsigned difference from going below zero when
        // the position has wrapped. At most 80000 frames are recorded in between, so it can wrap
        // only once. The tolerance amounts to two frames over the thousand blocks.
        const double perBlock = double((tape->recordPosition() + 1920000 - start) % 1920000) / 1000.0;
        EXPECT_NEAR(perBlock, c.framesPerBlock, 0.002) << c.ratio;
    }
}

TEST_F(TapeDelayTest, HeadsGlideToANewDistanceThenLockOut)
{
    for (int b = 0; b < 200; ++b) // past the start-up glide and its lock-out
        block();
    ASSERT_FALSE(tape->head(0).gliding);
    ASSERT_NEAR(tape->head(0).distance(), 4800.0, 1e-6);

    // 0.005 s at 48 kHz: a glide of 240 frames, then no new glide before
    // 360 frames have passed since it started.
    tape->setHeadTargetDistance(0, 5000.0);
    block();
    EXPECT_TRUE(tape->head(0).gliding);
    const double startDistance = tape->head(0).distance();
    // The glide starts on the block's first frame, still at the old distance, and the other seven
    // frames move it by 200 / 240 each, to about 4805.83.
    EXPECT_NEAR(startDistance, 4800.0 + 7.0 * 200.0 / 240.0, 1e-6);
    for (int b = 1; b < 31; ++b) // the glide moves frames 1 to 240
        block();
    EXPECT_FALSE(tape->head(0).gliding);
    EXPECT_NEAR(tape->head(0).distance(), 5000.0, 1e-6);

    tape->setHeadTargetDistance(0, 4800.0);
    // Frame 240 was the first frame of block 30, which ended the glide. Blocks 31 to 44 cover
    // frames 248 to 359, so the new target has to wait through all of them.
    for (int b = 31; b < 45; ++b) // locked until frame 360
    {
        block();
        EXPECT_FALSE(tape->head(0).gliding) << b;
        EXPECT_NEAR(tape->head(0).distance(), 5000.0, 1e-6);
    }
    // Block 45 begins with frame 360, the first one where a glide may start again.
    block();
    EXPECT_TRUE(tape->head(0).gliding);
    EXPECT_LT(tape->head(0).distance(), 5000.0);

    // A head on its target, or one with threshold 0, never glides.
    tape->setHeadGlideThreshold(1, 0.0);
    tape->setHeadTargetDistance(1, 1234.0);
    for (int b = 0; b < 100; ++b)
    {
        block();
        EXPECT_FALSE(tape->head(1).gliding);
        EXPECT_FALSE(tape->head(2).gliding);
    }
}

// A glide time far beyond any real setting still gives one long glide with
// its lock-out: the frame counts are bounded, never wrapped into negatives
// that would end the glide at once and restart it on the next frame.
TEST_F(TapeDelayTest, AnExtremeGlideTimeGivesOneBoundedGlide)
{
    for (int b = 0; b < 200; ++b)
        block();
    tape->setHeadGlideTime(0, 1e12);
    tape->setHeadTargetDistance(0, 6000.0);
    block();
    ASSERT_TRUE(tape->head(0).gliding);
    const double step = tape->head(0).glideStep;
    // The expected step stands for a glide of at most 1e9 frames: 1200 / 1e9 = 1.2e-6 per frame.
    EXPECT_NEAR(step, (6000.0 - 4800.0) / 1e9, 1e-9);
    for (int b = 0; b < 100; ++b)
    {
        block();
        ASSERT_TRUE(tape->head(0).gliding) << b;
        // An unchanged step shows that it is still the same glide, since a restart would work out
        // a new step from the shorter way left.
        ASSERT_EQ(tape->head(0).glideStep, step) << b;
        ASSERT_GT(tape->head(0).glideFramesRemaining, 0) << b;
        ASSERT_GT(tape->head(0).lockoutFrames, 0) << b;
    }
}

TEST_F(TapeDelayTest, AddsFilteredHiss)
{
    std::vector<float> noise(2 * 1920000);
    for (std::size_t i = 0; i < 1920000; ++i)
    {
        noise[2 * i] = 1.0f;
        noise[2 * i + 1] = -2.0f;
    }
    tape->setNoiseTrack(noise);
    tape->setNoiseFilter(0, 0.5f, 0.0f, 0.0f, 0.0f);
    tape->setNoiseFilter(1, 1.0f, 0.0f, 0.0f, 0.0f);
    tape->setNoiseLevel(0.1f);
    // The input is silent, so the head returns hiss alone. Level times b0 times noise gives 0.1 *
    // 0.5 * 1 = 0.05 on the left and 0.1 * 1 * -2 = -0.2 on the right.
    block(3);
    for (std::size_t f = 0; f < 8; ++f)
    {
        EXPECT_FLOAT_EQ(out[2 * f], 0.05f);
        EXPECT_FLOAT_EQ(out[2 * f + 1], -0.2f);
    }
    // A track must fill the whole ring; 100 samples are refused with an exception.
    EXPECT_THROW(tape->setNoiseTrack(std::span<const float>(noise).first(100)), std::invalid_argument);
}

TEST_F(TapeDelayTest, ARetargetGlidesThePresentDistanceLinearlyAndClearsTheLockOut)
{
    for (int b = 0; b < 200; ++b)
        block();
    // A correction glide and its lock-out are running when the retarget comes.
    tape->setHeadTargetDistance(0, 5000.0);
    // 31 blocks are 248 frames: past the glide's 240 but short of the lock-out's 360.
    for (int b = 0; b < 31; ++b)
        block();
    ASSERT_FALSE(tape->head(0).gliding);
    ASSERT_GT(tape->head(0).lockoutFrames, 0);

    const double from = tape->head(0).distance();
    tape->retargetHead(0, 9000.0, 2400.0);
    EXPECT_TRUE(tape->head(0).gliding);
    EXPECT_EQ(tape->head(0).lockoutFrames, 0);
    EXPECT_EQ(tape->head(0).targetDistance, 9000.0);
    for (int b = 1; b <= 300; ++b)
    {
        block();
        // Unlike a correction glide, a retarget moves on all eight frames of its first block. From
        // 5000 to 9000 in 2400 frames is 13.33 per block, and block 300 lands on the target.
        ASSERT_NEAR(tape->head(0).distance(), from + (9000.0 - from) * 8.0 * b / 2400.0, 1e-6) << b;
    }
    EXPECT_FALSE(tape->head(0).gliding);
    for (int b = 0; b < 100; ++b)
    {
        block();
        ASSERT_FALSE(tape->head(0).gliding) << "on target: no correction follows";
        ASSERT_NEAR(tape->head(0).distance(), 9000.0, 1e-6);
    }

    // Nonsense arguments change nothing.
    tape->retargetHead(0, std::nan(""), 100.0);
    tape->retargetHead(0, 100.0, 0.5);
    tape->retargetHead(7, 100.0, 100.0);
    EXPECT_EQ(tape->head(0).targetDistance, 9000.0);
    EXPECT_FALSE(tape->head(0).gliding);
}

TEST_F(TapeDelayTest, TheNoiseTrackFillsInPlaceAndCoefficientChangesKeepTheFilterStates)
{
    std::size_t count = 0;
    {
        Morvel::Testing::NoAllocationGuard guard;
        // The generator is called once per sample in interleaved order, so sample i holds i % 1000
        // thousandths; 999 and 1000 below probe the wrap of that pattern.
        tape->fillNoiseTrack([&] { return float(count++ % 1000) * 1e-3f; });
        EXPECT_EQ(guard.allocations(), 0u) << "no second track";
    }
    EXPECT_EQ(count, 2u * 1920000u);
    const auto track = tape->noiseTrack();
    ASSERT_EQ(track.size(), 2u * (1920000u + Tape::mirrorFrames));
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{999}, std::size_t{1000}, std::size_t{3839999}})
        EXPECT_EQ(track[i], float(i % 1000) * 1e-3f) << i;
    // The track is longer than the ring by mirrorFrames, and this tail must repeat its beginning.
    for (std::size_t i = 0; i < 2 * Tape::mirrorFrames; ++i)
        EXPECT_EQ(track[2 * 1920000 + i], track[i]) << i;

    // A constant hiss makes every head read the same value, so the four reads
    // of a block are 32 steps of one second-order section; an independent
    // section follows them. Coefficient changes keep its states, setNoiseFilter
    // starts it from rest.
    tape->fillNoiseTrack([] { return 0.25f; });
    tape->setNoiseLevel(1.0f);
    struct Section
    {
        float b0, b1, b2, a2, s1 = 0.0f, s2 = 0.0f;
        // A transposed direct form II section in which b1 is also the first feedback coefficient,
        // hence n - y. With the first set below, the steady gain is (0.5 - 0.4 + 0.3) / (1 - 0.4 +
        // 0.2) = 0.5.
        float step(float n)
        {
            const float y = b0 * n + s1;
            s1 = s2 + b1 * (n - y);
            s2 = b2 * n - a2 * y;
            return y;
        }
    };
    Section reference{0.5f, -0.4f, 0.3f, 0.2f};
    tape->setNoiseFilter(0, reference.b0, reference.b1, reference.b2, reference.a2);
    auto check = [&](int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            block(0);
            // Head 0 is read first, so the first 8 steps are its left samples. The other 24 belong
            // to heads 1 to 3 and are only run to keep the reference in step.
            for (std::size_t k = 0; k < 32; ++k)
            {
                const float y = reference.step(0.25f);
                if (k < 8)
                {
                    ASSERT_NEAR(out[2 * k], y, 1e-6f) << "block " << b << " step " << k;
                }
            }
        }
    };
    check(10);
    tape->setNoiseFilterCoefficients(0, 0.9f, 0.1f, -0.2f, 0.3f);
    reference.b0 = 0.9f;
    reference.b1 = 0.1f;
    reference.b2 = -0.2f;
    reference.a2 = 0.3f;
    check(10);
    // The coefficients are the same as before, so only the cleared states can change the output.
    tape->setNoiseFilter(0, 0.9f, 0.1f, -0.2f, 0.3f);
    reference.s1 = reference.s2 = 0.0f;
    check(3);
}

TEST_F(TapeDelayTest, ProcessingDoesNotAllocate)
{
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = float(i) * 0.01f;
    Morvel::Testing::NoAllocationGuard guard;
    for (int b = 0; b < 2000; ++b)
    {
        // Switching every 4000 frames is sooner than a ramp can end (1 to 3 alone takes 12680), so
        // the ratio is moving in all 2000 blocks.
        if (b % 500 == 0)
            tape->setRatio(b % 1000 == 0 ? 3.0f : 0.4f);
        block(b % 4, 1.0f + 0.01f * float(b % 7));
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}

TEST(TapeDelayConstruction, RejectsBadArguments)
{
    EXPECT_THROW(Tape(0.0f, kernel()), std::invalid_argument);
    EXPECT_THROW(Tape(48000.0f, nullptr), std::invalid_argument);
}
