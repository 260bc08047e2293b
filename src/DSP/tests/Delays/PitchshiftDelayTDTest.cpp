/*
 * Steps granular pitch shifters and checks them against exact or analytic results, and checks
 * their random generator against the standard library's. Many tests set a voice's public fields
 * directly and then watch what the next step does with them. A speed of 0 holds a voice still, so
 * its position after a step still shows where the grain began. The write index and fading flag are
 * read before the step that may change them. Read offsets are swept by a separate call, made here
 * between steps or blocks.
 */
#include "DSP/Delays/PitchshiftDelayTD.h"

#include "Morvel/Testing/AllocationTrap.h"
#include "SignalAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

using Vesk::DSP::PitchshiftDelayTD;
using Vesk::DSP::detail::MinimalStandardRandom;

namespace
{
using Shifter = PitchshiftDelayTD<96000, 16>;

std::vector<float> noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = sample(random);
    return x;
}
} // namespace

TEST(MinimalStandardRandom, MatchesTheStandardGenerator)
{
    MinimalStandardRandom ours(1);
    std::minstd_rand reference(1);
    // The loop makes 9999 draws, which leaves the 10000th for the check value below.
    for (int i = 1; i < 10000; ++i)
        ASSERT_EQ(ours.next(), reference());
    EXPECT_EQ(ours.next(), 399268537u); // the C++ standard's check value

    std::map<std::uint64_t, int> counts;
    for (int i = 0; i < 40000; ++i)
    {
        // Both bounds are included, so four values share 40000 draws, about 10000 each.
        const auto v = ours.uniform(3, 6);
        ASSERT_GE(v, 3u);
        ASSERT_LE(v, 6u);
        ++counts[v];
    }
    // A value that never came up has no entry here, but the test would still fail: three values
    // sharing 40000 draws put at least one count above 13000.
    for (const auto& [value, count] : counts)
        EXPECT_NEAR(count, 10000, 400) << value;
    EXPECT_EQ(ours.uniform(7, 7), 7u);
}

TEST(PitchshiftDelayTD, SilenceInSilenceOut)
{
    auto shifter = std::make_unique<Shifter>(48000.0f);
    shifter->setFeedback(0.7f);
    for (int n = 0; n < 20000; ++n)
        ASSERT_EQ(shifter->step(0.0f), 0.0f);
}

TEST(PitchshiftDelayTD, IdenticalVoicesCancel)
{
    // Without jitter every voice starts its grains at the same place, and the
    // alternating signs cancel them exactly, feedback or not.
    auto shifter = std::make_unique<Shifter>(48000.0f);
    // A zero-width jitter range makes the grain starts identical. The voices must also share speed
    // and length, or the pairs of opposite sign would read different samples and leave a
    // remainder.
    shifter->setJitterRange(0, 0);
    shifter->setFeedback(0.5f);
    for (auto& voice : shifter->voices())
    {
        voice.speed = 0.7f;
        voice.setGrainLength(3000);
    }
    for (float x : noise(20000, 1))
        ASSERT_EQ(shifter->step(x), 0.0f);
}

TEST(PitchshiftDelayTD, GrainsOfTwelveSamplesRepeatEveryNine)
{
    PitchshiftDelayTD<1000, 1> shifter(48000.0f);
    shifter.setJitterRange(0, 0);
    auto& voice = shifter.voices()[0];
    // At speed 0 the position stays where the grain started, so it can be compared after the step.
    voice.speed = 0.0f;
    voice.setGrainLength(12);
    // The fade is a quarter of the grain, 12 / 4 = 3 samples. The next grain starts as the old one
    // begins to fade, 12 - 3 = 9 samples after its start.
    EXPECT_EQ(voice.fadeLength, 3u);
    EXPECT_FLOAT_EQ(voice.fadeStep, 1.0f / 3.0f);

    std::vector<int> grainStarts;
    for (int n = 0; n < 40; ++n)
    {
        const std::uint64_t writeIndex = shifter.writeIndex();
        const bool wasFading = voice.fading;
        shifter.step(1.0f);
        // A grain start shows as fading turning on. The 3-sample fade is over before the next
        // start 9 samples later, so no start is missed.
        if (voice.fading && !wasFading)
        {
            // Adding 1000 before subtracting keeps the unsigned value from wrapping below zero: a
            // write index of 0 gives 998.
            grainStarts.push_back(n);
            // Two samples behind the newest sample when there is no jitter.
            EXPECT_EQ(voice.currentPosition, float((writeIndex + 1000 - 2) % 1000));
        }
    }
    EXPECT_EQ(grainStarts, (std::vector<int>{0, 9, 18, 27, 36}));

    // Lengths that would leave no fade count as 6 (fade of 1 sample).
    voice.setGrainLength(2);
    EXPECT_EQ(voice.grainLength, 6u);
    EXPECT_EQ(voice.fadeLength, 1u);
}

TEST(PitchshiftDelayTD, GrainsStartAJitteredDistanceBehindTheNewestSample)
{
    // Defaults: grains of 96000 samples with 128-sample fades, jitter 0 to 200.
    PitchshiftDelayTD<96000, 1> shifter(48000.0f);
    auto& voice = shifter.voices()[0];
    EXPECT_EQ(voice.grainLength, 96000u);
    EXPECT_EQ(voice.fadeLength, 128u);
    voice.speed = 0.0f;
    // Short grains restart often, giving hundreds of jitter draws in 20000 steps for the 201
    // possible distances.
    voice.setGrainLength(30);
    std::map<std::uint64_t, int> distances;
    for (int n = 0; n < 20000; ++n)
    {
        const std::uint64_t writeIndex = shifter.writeIndex();
        const bool wasFading = voice.fading;
        shifter.step(0.0f);
        if (voice.fading && !wasFading)
            ++distances[(writeIndex + 96000 - std::uint64_t(voice.currentPosition)) % 96000];
    }
    // The map is sorted, so its first and last keys are the smallest and largest distance: 2 plus
    // a jitter of 0 to 200.
    EXPECT_GE(distances.begin()->first, 2u);
    EXPECT_LE(distances.rbegin()->first, 202u);
    EXPECT_GT(distances.size(), 150u); // spread over the range
}

TEST(PitchshiftDelayTD, ReadsTheHistoryWithACubicBSpline)
{
    // The uniform cubic B-spline reproduces linear data exactly: reading a ramp
    // at p gives the ramp's value at p + 1.
    PitchshiftDelayTD<1000, 1> shifter(48000.0f);
    for (int n = 0; n < 500; ++n)
        shifter.step(0.01f * float(n));
    auto& voice = shifter.voices()[0];
    // These settings reduce the voice to a single plain read: no fade, no grain restart within the
    // four steps below, no movement and no offset.
    voice.fading = false;
    voice.samplesUntilNextGrain = 1000;
    voice.speed = 0.0f;
    voice.readOffset = 0.0f;
    for (float p : {10.0f, 200.25f, 333.5f, 480.75f})
    {
        voice.currentPosition = p;
        // A lone voice is scaled by 0.125. At p = 200.25 the ramp gives 0.01 * 201.25, so the
        // output is about 0.2516. The positions stay well inside the 500 samples written, away
        // from the zeros these steps add.
        EXPECT_NEAR(shifter.step(0.0f), 0.125f * 0.01f * (p + 1.0f), 1e-5f) << p;
    }
}

TEST(PitchshiftDelayTD, AVoiceShiftsThePitchByItsSpeed)
{
    // One voice reading at speed 0.5 turns a 1000 Hz tone into 500 Hz.
    auto shifter = std::make_unique<PitchshiftDelayTD<96000, 1>>(48000.0f);
    auto& voice = shifter->voices()[0];
    voice.speed = 0.5f;
    voice.setGrainLength(4800);
    voice.readOffset = 0.0f;
    std::vector<float> out;
    for (int n = 0; n < 48000; ++n)
    {
        const float y = shifter->step(float(std::sin(2.0 * std::numbers::pi * 1000.0 * n / 48000.0)));
        // The first 9600 samples are skipped as settling time. The remaining 38400 hold exactly
        // 400 periods of 500 Hz and 800 of 1000 Hz, so neither tone leaks into the other's
        // measurement.
        if (n >= 9600)
            out.push_back(y);
    }
    const double shifted = Vesk::DSP::Testing::toneAmplitude(out, 500.0 / 48000.0);
    const double original = Vesk::DSP::Testing::toneAmplitude(out, 1000.0 / 48000.0);
    EXPECT_GT(shifted, 0.05);
    EXPECT_GT(shifted, 10.0 * original);
}

TEST(PitchshiftDelayTD, ReadOffsetsSweepATriangle)
{
    PitchshiftDelayTD<1000, 1> shifter(48000.0f);
    std::vector<float> offsets;
    for (int i = 0; i < 12; ++i)
    {
        // No audio is stepped here, so the offsets change through this call alone. The tenth call
        // wraps and holds 1, the eleventh gives 1 again on the way up, and the twelfth gives 2.
        shifter.advanceReadOffsets();
        offsets.push_back(shifter.voices()[0].readOffset);
    }
    // Depth 10, increment 0.1: up to depth / 2, down again, then the phase wraps
    // and the offset holds for that step.
    const std::vector<float> expected{1, 2, 3, 4, 5, 4, 3, 2, 1, 1, 1, 2};
    ASSERT_EQ(offsets.size(), expected.size());
    for (std::size_t i = 0; i < offsets.size(); ++i)
        EXPECT_NEAR(offsets[i], expected[i], 1e-4f) << i;
}

TEST(PitchshiftDelayTD, ProcessingDoesNotAllocate)
{
    auto shifter = std::make_unique<Shifter>(48000.0f);
    shifter->setFeedback(0.3f);
    for (std::size_t v = 0; v < 16; ++v)
    {
        shifter->voices()[v].speed = 0.5f + 0.1f * float(v);
        shifter->voices()[v].setGrainLength(2000 + 100 * v);
    }
    // The input is built before the guard starts, so its allocation is not counted.
    const auto input = noise(20000, 2);
    Morvel::Testing::NoAllocationGuard guard;
    for (std::size_t n = 0; n < input.size(); ++n)
    {
        if (n % 64 == 0)
            shifter->advanceReadOffsets();
        shifter->step(input[n]);
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
}

// processBlock reads the history four voices at a time: every output, and the
// voices' state after it, equal step's sample by sample, through feedback,
// grain restarts, fades, sweeping offsets and offsets far past the history.
TEST(PitchshiftDelayTD, ABlockGivesWhatStepGivesSampleBySample)
{
    std::array<std::unique_ptr<PitchshiftDelayTD<4096, 16>>, 2> shifters;
    for (auto& shifter : shifters)
    {
        // Both shifters are built and set up alike, so they draw the same jitter and any
        // difference comes from the way they are processed. The 6000 samples also exceed the
        // 4096-sample history, so it wraps.
        shifter = std::make_unique<PitchshiftDelayTD<4096, 16>>(48000.0f);
        shifter->setFeedback(0.6f);
        shifter->setJitterRange(0, 40);
        for (std::size_t v = 0; v < 16; ++v)
        {
            auto& voice = shifter->voices()[v];
            voice.speed = 0.25f + 0.2f * float(v);
            voice.setGrainLength(60 + 37 * v);
            voice.sweepDepth = float(v) * 3.0f;
            voice.sweepIncrement = 0.001f * float(v + 1);
        }
        shifter->voices()[5].readOffset = 3.0e9f; // far out: read's modulo takes it
    }
    const auto input = noise(6000, 4);
    std::vector<float> stepped(input.size()), blocked(input.size());
    for (std::size_t at = 0; at < input.size(); at += 100)
    {
        // The sweep advances once per 100 samples in both shifters. Advancing inside the stepping
        // loop would give the two different offsets within a block.
        for (auto& shifter : shifters)
            shifter->advanceReadOffsets();
        for (std::size_t i = at; i < at + 100; ++i)
            stepped[i] = shifters[0]->step(input[i]);
        shifters[1]->processBlock(input.data() + at, blocked.data() + at, 100);
        if (at == 3000)
            for (auto& shifter : shifters)
                shifter->voices()[5].readOffset = 0.5f;
    }
    for (std::size_t i = 0; i < input.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(blocked[i]), std::bit_cast<std::uint32_t>(stepped[i])) << i;
    // Matching positions and fade counters show that the two would also agree on later samples,
    // beyond the last output compared.
    for (std::size_t v = 0; v < 16; ++v)
    {
        EXPECT_EQ(shifters[1]->voices()[v].currentPosition, shifters[0]->voices()[v].currentPosition) << v;
        EXPECT_EQ(shifters[1]->voices()[v].fadeRemaining, shifters[0]->voices()[v].fadeRemaining) << v;
    }
    // Voices of alternating sign can cancel to silence, which would make the comparison empty, so
    // a clear signal is required.
    EXPECT_GT(*std::max_element(stepped.begin(), stepped.end()), 0.05f);
}
