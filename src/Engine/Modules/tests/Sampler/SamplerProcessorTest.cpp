#include "SamplerProcessorFixture.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
namespace ScriptEngine = Vesk::ScriptEngine;

namespace {

/// The level a lone centred voice of the constant sample reaches at full
/// velocity with a script that leaves the set-up alone: the sample times the
/// zone gain twice (the table and the set-up's volume) times the centre's pan gain.
float steadyLevel(SamplerRig const& rig)
{
    auto const gains = panGains(0.0F, 1.0F);
    return kSampleLevel * rig.zones[0].gain * rig.zones[0].gain * gains[0];
}

} // namespace

TEST(SamplerProcessor, PinsNameAndParametersFollowTheBinding)
{
    SamplerRig rig;
    auto& plain = rig.build("");
    EXPECT_EQ(plain.numAudioOutputPins(), 2u);
    EXPECT_EQ(plain.numMidiInputPins(), 1u);
    EXPECT_EQ(plain.numParameterInputPins(), 2u);
    EXPECT_EQ(plain.name(), "Multi Sampler");
    EXPECT_EQ(plain.getParameters(), rig.parameters.get());
    EXPECT_FALSE(plain.previewBusOutputPin());
    auto& previewing = rig.build("", 16, true);
    EXPECT_EQ(previewing.numAudioOutputPins(), 4u);
    EXPECT_EQ(previewing.previewBusOutputPin(), std::optional<std::uint32_t>(2));
}

// A parameter change and a note at one frame: the callback reads the new
// value; a later note of the block reads it too; the change is reported once.
TEST(SamplerProcessor, ACallbackAtTheFrameOfAParameterChangeReadsTheNewValue)
{
    SamplerRig rig;
    rig.build(R"lua(
seen = {}
function onVoiceStart(v, notes, velocities, channel, note) seen[#seen + 1] = parameters.p end
function count() return #seen end
)lua");
    rig.midi(10, loudNoteOn(0, 60));
    rig.parameter(*rig.p, 10, DenormalisedValue<float>{7.5F});
    rig.midi(20, loudNoteOn(0, 61));
    rig.run();
    auto const seen = ScriptEngine::Table(rig.global("seen"));
    EXPECT_EQ(seen.get<double>(1), 7.5);
    EXPECT_EQ(seen.get<double>(2), 7.5);
    auto const reported = rig.taken<RealtimeParameterChanged<DenormalisedValue<float>>>();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].parameter, rig.p);
    EXPECT_EQ(rig.processor->getFloatValueForParameterId("p"), 7.5F);
    rig.run();
    EXPECT_TRUE(rig.taken<RealtimeParameterChanged<DenormalisedValue<float>>>().empty()) << "reported only on change";
}

// Events stamped at or after the block's frame count start nothing, now or later.
TEST(SamplerProcessor, EventsAtOrAfterTheBlockEndAreDropped)
{
    SamplerRig rig;
    rig.build("");
    rig.midi(SamplerRig::kBlock, loudNoteOn(0, 60));
    rig.midi(SamplerRig::kBlock + 5, loudNoteOn(0, 62));
    rig.run(2);
    EXPECT_TRUE(rig.processor->player().voices().empty());
    EXPECT_TRUE(std::all_of(rig.left.begin(), rig.left.end(), [](float s) { return s == 0.0F; }));
}

// The output gain as the main volume moves: −72 dB reaches exact silence on
// the 480th frame; a change to the gain in force stops a running ramp where
// it stands; repeating a running ramp's target starts a full ramp again.
TEST(SamplerProcessor, MainVolumeRampsOverTenMilliseconds)
{
    struct Change {
        std::uint64_t frame;
        float db;
    };
    // The expected gain of each output frame, from the ramp's definition.
    auto reference = [](std::vector<Change> const& changes, std::size_t frames) {
        std::vector<float> gains;
        float current = 1.0F, target = 1.0F, step = 0.0F;
        std::uint64_t left = 0;
        std::size_t next = 0;
        for (std::size_t k = 0; k < frames; ++k) {
            for (; next < changes.size() && changes[next].frame == k; ++next) {
                float const g = changes[next].db <= -72.0F ? 0.0F : std::pow(10.0F, changes[next].db / 20.0F);
                if (g == current) {
                    left = 0;
                    continue;
                }
                target = g;
                left = 480;
                step = (g - current) / 480.0F;
            }
            if (left != 0)
                current = --left == 0 ? target : current + step;
            gains.push_back(current);
        }
        return gains;
    };
    // The gain after `frames` frames of a ramp from 1 towards −6 dB, and a
    // level in dB whose gain is exactly it.
    auto const heldAt = [&](std::uint64_t frames) {
        float const gain = reference({{0, -6.0F}}, frames).back();
        float db = 20.0F * std::log10(gain);
        for (int i = 0; i < 4096 && std::pow(10.0F, db / 20.0F) != gain; ++i)
            db = std::nextafter(db, std::pow(10.0F, db / 20.0F) < gain ? 100.0F : -100.0F);
        EXPECT_EQ(std::pow(10.0F, db / 20.0F), gain);
        return db;
    };

    struct Case {
        char const* what;
        std::vector<Change> changes;
    };
    std::uint64_t const start = 4 * SamplerRig::kBlock; // the voice has settled
    for (Case const& c : {Case{"to the floor", {{start, -72.0F}}},
                          Case{"a change to the gain in force", {{start, -6.0F}, {start + 100, heldAt(100)}}},
                          Case{"the running target again", {{start, -6.0F}, {start + 240, -6.0F}}},
                          Case{"below the floor, then back up", {{start, -90.0F}, {start + 700, 0.0F}}}}) {
        SCOPED_TRACE(c.what);
        SamplerRig rig;
        rig.build("");
        rig.midi(0, loudNoteOn(0, 60));
        for (std::size_t b = 0; b < 16; ++b) {
            for (auto const& change : c.changes)
                if (change.frame / SamplerRig::kBlock == b)
                    rig.mainVolume(change.frame % SamplerRig::kBlock, change.db);
            rig.run();
        }
        std::vector<Change> relative;
        for (auto const& change : c.changes)
            relative.push_back({change.frame - start, change.db});
        auto const expected = reference(relative, rig.left.size() - start);
        float const level = steadyLevel(rig);
        ASSERT_NEAR(rig.left[start - 1], level, 1e-6F);
        std::size_t off = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            float const want = level * expected[k];
            off += std::abs(rig.left[start + k] - want) > 1e-6F || rig.right[start + k] != rig.left[start + k];
            if (expected[k] == 0.0F)
                off += rig.left[start + k] != 0.0F;
        }
        EXPECT_EQ(off, 0u);
    }
}
