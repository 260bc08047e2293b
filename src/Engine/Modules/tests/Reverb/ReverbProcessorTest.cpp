/*
 * Runs the reverb processor block by block and checks its gains, the timing of parameter changes,
 * its rule for silence, its predelay and its real-time behaviour. Values set before build() are in
 * force from the start, while send() delivers a change at a sample of the next block. Several
 * tests drive two or three processors with identical input and compare their outputs, so that a
 * difference can come only from the one thing varied. Others read the engine's ramps, lengths and
 * counters through processorOf().
 */
#include "../StereoEffectFixture.h"

#include "Engine/Modules/ReverbModule.h"
#include "Engine/Processors/ReverbProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

using Value = DenormalisedValue<float>;
using ReverbFixture = StereoEffectFixture<ReverbModule>;

// The reverb's engine and silence counters are its processor's own.
ReverbProcessor& processorOf(ReverbFixture& r) { return static_cast<ReverbProcessor&>(*r.processor); }

// Tests the half-open range from..to, so an empty range passes; a negative zero counts as zero
// too.
bool allZero(std::vector<float> const& x, std::size_t from, std::size_t to)
{
    return std::all_of(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to),
                       [](float v) { return v == 0.0f; });
}

} // namespace

TEST(ReverbProcessor, MixAndEarlyReflectionGainsAfterOneLongRender)
{
    struct Case {
        float mix, early;
        float dry, wet, reflections;
    };
    // The mix holds one side at full gain while the other moves: dry is min(1, 2 - mix/50) and wet
    // is min(1, mix/50). Mix 30 thus gives 1 and 0.6, mix 80 gives 0.4 and 1. Early reflections
    // follow 10^(dB/20), so 12 dB gives 3.981, but from -72 dB down the gain is 0.
    for (auto const& c : {Case{0, 0, 1, 0, 1}, Case{50, -72, 1, 1, 0}, Case{100, -90, 0, 1, 0},
                          Case{30, -71.9f, 1, 0.6f, std::pow(10.0f, -71.9f / 20.0f)}, Case{80, 12, 0.4f, 1, 3.981072f}}) {
        SCOPED_TRACE(testing::Message() << "Mix " << c.mix << ", early reflections " << c.early);
        // A render of n samples closes n/9600 of the gap to a gain's target, so one block of 9600
        // arrives in a single step.
        ReverbFixture r(9600);
        r.set(*r.settings().mix, Value{c.mix});
        r.set(*r.settings().earlyReflection, Value{c.early});
        r.build();
        r.run();
        EXPECT_FLOAT_EQ(processorOf(r).engine().dryRamp().current, c.dry);
        EXPECT_FLOAT_EQ(processorOf(r).engine().wetRamp().current, c.wet);
        EXPECT_FLOAT_EQ(processorOf(r).engine().earlyRamp().current, c.reflections);
        if (c.reflections == 0.0f) {
            // The float comparison above tolerates a few units in the last place, which near zero
            // would let a denormal through; this one does not.
            EXPECT_EQ(processorOf(r).engine().earlyRamp().current, 0.0f) << "exactly silent at the floor";
        }
    }
}

TEST(ReverbProcessor, EachSubBlockClosesItsShareOfTheRemainingGap)
{
    ReverbFixture r(512);
    r.set(*r.settings().mix, Value{100.0f});
    r.build();
    float gap = 1.0f - 0.70710677f; // from the new processor's starting gain
    for (int b = 0; b < 30; ++b) {
        r.run();
        float const now = 1.0f - processorOf(r).engine().wetRamp().current;
        // Each block of 512 leaves 1 - 512/9600, about 0.9467, of the gap. It shrinks from 0.2929
        // to 0.2773 after the first block and to roughly 0.057 after thirty, without reaching
        // zero.
        ASSERT_NEAR(now / gap, 1.0f - 512.0f / 9600.0f, 1e-4f) << b;
        gap = now;
    }
    EXPECT_GT(gap, 0.0f) << "never quite there";
}

TEST(ReverbProcessor, MixActsAtItsSampleAndDecayAfterTheBlock)
{
    ReverbFixture plain(256), changed(256);
    for (auto* r : {&plain, &changed}) {
        r->build();
    }
    TestNoise noise;
    // Generated once and shared, so all three processors get the same samples: 5 blocks in the
    // loop and 43 after it.
    std::vector<float> input(48 * 256);
    std::generate(input.begin(), input.end(), noise);
    ReverbFixture decayed(256);
    decayed.build();
    for (auto* r : {&plain, &changed, &decayed}) {
        r->feed(input);
    }
    // All three get changes at sample 100 of block 4, so that they split it
    // alike (a split restarts the glides); only the values differ.
    for (int b = 0; b < 5; ++b) {
        if (b == 4) {
            for (auto* r : {&plain, &changed, &decayed}) {
                // The processors that are not meant to change are sent 30 and 0, the values they
                // already have, which leaves only the split itself.
                r->send(*r->settings().mix, 100, Value{r == &changed ? 90.0f : 30.0f});
                r->send(*r->settings().decay, 100, Value{r == &decayed ? -60.0f : 0.0f});
            }
        }
        for (auto* r : {&plain, &changed, &decayed}) {
            r->run();
        }
    }
    auto const start = 4 * 256;
    // Block 4 starts at sample 1024, so the outputs agree up to sample 1123 and part at 1124.
    EXPECT_TRUE(std::equal(plain.out[0].begin(), plain.out[0].begin() + start + 100, changed.out[0].begin()));
    EXPECT_NE(plain.out[0][start + 100], changed.out[0][start + 100]) << "the glide starts at its sample";
    EXPECT_EQ(decayed.out[0], plain.out[0]) << "the block of the change still has the old decay";
    // The factor is 10^(decay/100): -60 gives about 0.251. It is already in place once the block
    // has ended, though that block's output did not use it.
    EXPECT_FLOAT_EQ(processorOf(decayed).engine().decayFactor(), std::pow(10.0f, -0.6f));
    // The new decay needs further blocks to be heard, so both processors play out the remaining 43
    // before they are compared again.
    plain.run(43);
    decayed.run(43);
    EXPECT_NE(decayed.out[0], plain.out[0]);
}

TEST(ReverbProcessor, SizeIsAppliedBeforeARoomTypeOfTheSameBlock)
{
    ReverbFixture r(256);
    r.build();
    r.run();
    // Drops the reports of the first block, so that the count at the end covers only the two
    // changes below.
    r.block->takeNotifications();
    // The room type is sent for an earlier sample than the size, yet the checks below expect the
    // size to have been applied first.
    r.send(*r.settings().roomType, 10, 3u);
    r.send(*r.settings().size, 20, Value{200.0f});
    r.run();
    auto const& engine = processorOf(r).engine();
    EXPECT_EQ(engine.programIndex(), 3u);
    EXPECT_EQ(engine.relativeSize(), 2.0f);
    // The switch came second: its diffusor lengths are the program's own,
    // its network lengths carry the new size.
    auto const& natural = Vesk::Reverb::c_progSet[3];
    EXPECT_EQ(engine.inputDiffusor(0).minimumLength(), float(natural.inputShortest));
    EXPECT_EQ(engine.outputDiffusor(1).minimumLength(), 1.05f * float(natural.outputShortest));
    // An engine given the size and then the program by direct calls serves as the reference for
    // the network lengths.
    auto const reference = std::make_unique<ReverbProcessor::Engine>(48000.0f, 64);
    reference->adjustRelativeSizeImpl(2.0f);
    reference->setProgramImpl(3);
    for (std::size_t k = 0; k < 32; ++k) {
        EXPECT_EQ(engine.network(0).lineLength(k), reference->network(0).lineLength(k)) << k;
        EXPECT_EQ(engine.network(1).lineLength(k), reference->network(1).lineLength(k)) << k;
    }
    EXPECT_EQ(r.block->takeNotifications().size(), 2u) << "one report per changed parameter";
}

TEST(ReverbProcessor, SilenceStopsTheDspAndResumesWithItsState)
{
    constexpr std::uint64_t block = 480;
    ReverbFixture running(block), skipping(block);
    for (auto* r : {&running, &skipping}) {
        // The shortest decay setting, so that the tail dies within the loop's limit below.
        r->set(*r->settings().decay, Value{-100.0f});
        r->build();
    }
    TestNoise noise;
    std::vector<float> burst(10 * block);
    std::generate(burst.begin(), burst.end(), noise);
    for (auto* r : {&running, &skipping}) {
        r->feed(burst);
        r->run(10);
    }

    // Silence in lockstep until the processor stops rendering.
    std::size_t silentBlocks = 0;
    // Stopping takes both a silent tail and 48000 silent input samples, so this loop runs at least
    // 100 blocks of 480. The limit of 1000 blocks, ten seconds, keeps a tail that never dies from
    // hanging the test.
    while (!(processorOf(running).tailSilent() && processorOf(running).silentInputCount() >= 48000)) {
        running.run();
        skipping.run();
        ++silentBlocks;
        ASSERT_LT(silentBlocks, 1000u) << "the tail never died";
    }
    EXPECT_GE(silentBlocks * block, 48000u);
    EXPECT_EQ(running.out, skipping.out);
    std::size_t const stoppedAt = running.out[0].size();

    // Only one of them sees the silence after that: its outputs are exact zeros.
    for (int b = 0; b < 200; ++b) {
        // Another 96000 samples for one processor only. Had its engine kept moving during them,
        // the outputs compared after the wake-up would differ.
        running.run();
    }
    EXPECT_TRUE(allZero(running.out[0], stoppedAt, running.out[0].size()));
    EXPECT_TRUE(allZero(running.out[1], stoppedAt, running.out[1].size()));

    // An input at the threshold wakes it; the engine carries on from where it stopped.
    for (auto* r : {&running, &skipping}) {
        // Emptied so that both outputs start at the wake-up; one had grown by 200 blocks more than
        // the other.
        r->out = {};
        std::vector<float> right(block, 0.0f);
        // One sample in the right channel alone has to be enough to wake the processor.
        right[200] = 1e-6f;
        r->feed(std::vector<float>(block, 0.0f), right);
        r->run();
        r->feed(burst);
        r->run(10);
    }
    EXPECT_FALSE(processorOf(running).tailSilent());
    EXPECT_EQ(running.out, skipping.out);
    // Rules out that the two outputs matched merely because both were silent.
    EXPECT_FALSE(allZero(running.out[0], 0, running.out[0].size()));
}

TEST(ReverbProcessor, PredelayStartsAtItsValueAndIsCappedByTheLine)
{
    ReverbFixture r(9600);
    r.set(*r.settings().mix, Value{100.0f});
    r.set(*r.settings().predelay, Value{250.0f}); // 12000 samples asked, 11999 held
    r.build();
    // The value present at build time is taken at once, without a cross-fade.
    EXPECT_FALSE(processorOf(r).engine().predelay(0).isChanging());
    // Without this block the dry impulse would appear at sample 0 and hide the delayed one.
    r.run(); // the dry gain glides to 0
    r.out = {};
    r.feed({1.0f});
    r.run();
    r.run();
    for (auto const& channel : r.out) {
        // Two blocks give 19200 samples, enough to hold the delayed impulse. If nothing sounded,
        // the search would end at 19200 and fail the check.
        auto const first = std::find_if(channel.begin(), channel.end(), [](float v) { return v != 0.0f; });
        EXPECT_EQ(first - channel.begin(), 11999);
    }
    r.send(*r.settings().predelay, 0, Value{10.0f});
    r.run();
    EXPECT_TRUE(processorOf(r).engine().predelay(1).isChanging()) << "later changes cross-fade";
}

TEST(ReverbProcessor, ProcessingAllocatesNothing)
{
    // Without the trap the counts below would stay at zero whatever the processor did.
    ASSERT_TRUE(Morvel::Testing::allocationTrapInstalled());
    ReverbFixture r(256);
    r.build();
    auto const& s = r.settings();
    TestNoise noise;
    for (int b = 0; b < 720; ++b) {
        // The remaining 520 blocks are 133120 silent samples, which leaves about 85000 for the
        // tail beyond the 48000 that the rule needs.
        if (b == 200) { // a short tail, so that the silence rule stops the DSP
            r.send(*s.decay, 0, Value{-100.0f});
            r.send(*s.growth, 0, Value{100.0f});
            r.send(*s.effectType, 0, 0u);
        }
        // Over the first 200 blocks each case comes up 20 times, enough for b / 10 % 7 to visit
        // all seven programs and b % 17 all seventeen effect types. From block 200 on the selector
        // is 9, which sends nothing.
        switch (b < 200 ? b % 10 : 9) {
        case 0: r.send(*s.roomType, 17, static_cast<unsigned>(b / 10 % 7)); break;
        case 1: r.send(*s.size, 3, Value{b % 20 == 1 ? 400.0f : 10.0f}); break;
        case 2: r.send(*s.decay, 0, Value{b % 20 == 2 ? 100.0f : -50.0f}); break;
        // Sample 255 is the last of the block, which leaves a sub-block of a single sample.
        case 3: r.send(*s.tone, 255, Value{b % 20 == 3 ? 400.0f : 30.0f}); break;
        case 4: r.send(*s.effectType, 1, static_cast<unsigned>(b % 17)); r.send(*s.effectDepth, 2, Value{50.0f}); break;
        case 5: r.send(*s.growth, 9, Value{-100.0f}); r.send(*s.modulationDepth, 9, Value{80.0f}); break;
        case 6: r.send(*s.mix, 100, Value{float(b % 100)}); r.send(*s.earlyReflection, 120, Value{-80.0f}); break;
        case 7: r.send(*s.gainLow, 5, Value{12.0f}); r.send(*s.frequencyHigh, 5, Value{3000.0f}); break;
        case 8: r.send(*s.predelay, 8, Value{float(b % 250)}); r.send(*s.wetAdjust, 8, Value{-6.0f}); break;
        default: break;
        }
        bool const quiet = b >= 200;
        for (auto& channel : r.block->audioIn) {
            std::generate(channel.begin(), channel.end(), [&] { return quiet ? 0.0f : noise(); });
        }
        {
            // Opened only after the changes are queued and the inputs filled, so that allocations
            // made by the test itself are not counted.
            Morvel::Testing::NoAllocationGuard guard;
            r.block->run(*r.processor, 256);
            ASSERT_EQ(guard.allocations(), 0u) << b;
            ASSERT_EQ(guard.deallocations(), 0u) << b;
        }
        r.block->notifications.clear();
        for (auto const& channel : r.block->audioOut) {
            ASSERT_TRUE(std::all_of(channel.begin(), channel.end(), [](float v) { return std::isfinite(v); })) << b;
        }
    }
    // Shows that the run also covered the state in which rendering has stopped.
    EXPECT_TRUE(processorOf(r).tailSilent() && processorOf(r).silentInputCount() >= 48000) << "the DSP stopped";
}

// A fresh processor's first seconds touch no new page: its lines and buffers
// were written when it was made. The kernel may still migrate a page that was
// touched (compaction on a busy machine), which costs one stray fault at the
// next access; such a fault does not come back with a fresh processor, while
// a page the processor never touched would fault in every attempt.
TEST(ReverbProcessor, TheFirstSecondsTakeNoPageFaults)
{
    // Counts the minor faults of the calling thread only, so other threads cannot disturb the
    // result.
    auto const faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    auto const faultsOfAFreshProcessor = [&] {
        ReverbFixture r(64);
        // The largest size and predelay make the lines long, so the run reaches far into their
        // memory.
        r.set(*r.settings().size, Value{400.0f});
        r.set(*r.settings().predelay, Value{250.0f});
        r.set(*r.settings().effectType, 3u);
        r.set(*r.settings().effectDepth, Value{50.0f});
        r.build();
        TestNoise noise;
        // One block runs before the first reading, so that faults of the very first pass are left
        // out.
        r.block->run(*r.processor, 64);
        auto const before = faults();
        // 2250 blocks of 64 samples are three seconds at 48 kHz.
        for (int b = 0; b < 3 * 750; ++b) {
            for (std::size_t c = 0; c < 2; ++c) {
                std::generate(r.block->audioIn[c].begin(), r.block->audioIn[c].end(), noise);
            }
            r.block->run(*r.processor, 64);
            r.block->notifications.clear();
        }
        return faults() - before;
    };
    std::vector<long> seen;
    for (int attempt = 0; attempt < 3; ++attempt) {
        seen.push_back(faultsOfAFreshProcessor());
        // One attempt without faults is proof enough; the test fails only if all three had some.
        if (seen.back() == 0) {
            return;
        }
    }
    ADD_FAILURE() << "every fresh processor took page faults: " << testing::PrintToString(seen);
}
