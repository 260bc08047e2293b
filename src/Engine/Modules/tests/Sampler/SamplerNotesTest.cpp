#include "SamplerProcessorFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
namespace DSP = Vesk::DSP;

namespace {

bool silent(std::vector<float> const& x, std::size_t from, std::size_t to)
{
    return std::all_of(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to),
                       [](float s) { return s == 0.0F; });
}

SingleVoiceMapping velocityZone(std::uint32_t lower, std::uint32_t upper, float pan = 0.0F)
{
    auto zone = keyZone(0, 127, 60);
    zone.velocityRange = VelocityRange(lower, upper);
    zone.pan = pan;
    return zone;
}

} // namespace

// Every zone whose key and velocity ranges hold the note sounds, each with
// its own onVoiceStart call, in zone order; a zone whose sample has no cache
// is skipped while the others start.
TEST(SamplerNotes, EveryMatchingZoneStartsAVoiceInZoneOrder)
{
    SamplerRig rig;
    rig.zones = {keyZone(50, 70, 60), keyZone(60, 60, 60), keyZone(55, 65, 60, 1), keyZone(61, 80, 60),
                 keyZone(40, 60, 60)};
    rig.build(R"lua(
order = ""
function onVoiceStart(v, notes) order = order .. notes.lower .. ";" end
)lua");
    rig.midi(0, loudNoteOn(0, 60));
    rig.run();
    EXPECT_EQ(rig.text("order"), "50;60;40;");
    EXPECT_EQ(rig.processor->player().voices().size(), 3u);
}

// Velocities: a 16-bit velocity below 512 matches zones by velocity 0,
// reaches the script as 0 and is amplified as velocity 1; a zone whose
// table entry is 0 there starts nothing.
TEST(SamplerNotes, AVelocityBelow512MatchesZeroAndSoundsAsOne)
{
    SamplerRig rig;
    rig.zones = {velocityZone(0, 127, -1.0F), velocityZone(1, 127, 1.0F), velocityZone(0, 0)};
    rig.build(R"lua(
seen = {}
function onVoiceStart(v, notes, velocities, channel, note, velocity) seen[#seen + 1] = velocity end
)lua");
    rig.midi(0, noteOn(0, 60, 511));
    rig.run();
    auto const seen = Vesk::ScriptEngine::Table(rig.global("seen"));
    EXPECT_EQ(seen.get<double>(1), 0.0);
    EXPECT_EQ(seen.get<double>(2), 0.0);
    EXPECT_EQ(seen.get<Vesk::ScriptEngine::Reference>(3).type(), LUA_TNIL);
    ASSERT_EQ(rig.processor->player().voices().size(), 1u) << "the zone of velocity 0 only has entry 0";
    double const one = 1.0 / 127.0;
    double const expected = kSampleLevel * one * one * one * panGains(-1.0F, 1.0F)[0];
    EXPECT_NEAR(rig.left[100], expected, 1e-6 * expected);
    EXPECT_EQ(rig.right[100], 0.0F);
}

// A computed amplitude of exactly 0 starts no voice, whatever makes it 0.
TEST(SamplerNotes, AnAmplitudeOfZeroStartsNothing)
{
    struct Case {
        char const* what;
        char const* script;
        float zoneGain;
    };
    for (Case const& c : {Case{"a script below the floor", "function onVoiceStart(v) v.volumeDb = -80 end", 1.0F},
                          Case{"a zone without gain", "", 0.0F},
                          Case{"a silent sustain still starts", "function onVoiceStart(v) v.sustainVolume = -80 end",
                               1.0F}}) {
        SCOPED_TRACE(c.what);
        SamplerRig rig;
        rig.zones[0].gain = c.zoneGain;
        rig.build(c.script);
        rig.midi(0, loudNoteOn(0, 60));
        rig.run();
        bool const starts = std::string_view(c.what).find("still") != std::string_view::npos;
        EXPECT_EQ(rig.processor->player().voices().size(), starts ? 1u : 0u);
    }
}

// Without a registration no note starts a voice, and no callback runs.
TEST(SamplerNotes, WithoutARegistrationNothingStarts)
{
    SamplerRig rig;
    rig.registration.reset();
    rig.build("calls = 0\nfunction onVoiceStart(v) calls = calls + 1 end");
    rig.midi(0, loudNoteOn(0, 60));
    rig.run();
    EXPECT_TRUE(rig.processor->player().voices().empty());
    EXPECT_EQ(rig.number("calls"), 0.0);
}

// The velocity gain table of a zone: the crossfade example of two zones
// meeting at velocity 90, the curve taken as a whole number, and bounds
// outside 0 … 127 that fill only the table's own entries.
TEST(SamplerNotes, VelocityGainTablesShapeTheCrossfades)
{
    struct Case {
        char const* what;
        std::uint32_t lower, upper;
        VelocityCrossfadeEdge fadeIn, fadeOut;
        std::uint32_t velocity;
        float expected; ///< the entry at `velocity`, times the gain 2
    };
    float const equalPower = 0.70717F; // P(0.5)
    for (Case const& c : {
             Case{"fade-out, curve 1", 0, 100, {}, {true, 80, 1.0F}, 90, equalPower},
             Case{"fade-in, curve 1", 80, 127, {true, 100, 1.0F}, {}, 90, equalPower},
             Case{"fade-out, curve 0", 0, 100, {}, {true, 80, 0.0F}, 90, 0.5F},
             Case{"fade-in, curve 0.7 is linear", 80, 127, {true, 100, 0.7F}, {}, 90, 0.5F},
             Case{"the first step of a fade-in", 80, 127, {true, 100, 0.0F}, {}, 80, 0.5F / 21.0F},
             Case{"overlapping fades: the fade-out stands", 10, 30, {true, 30, 0.0F}, {true, 10, 0.0F}, 10,
                  1.0F - 0.5F / 21.0F},
             Case{"outside the range", 0, 100, {}, {true, 80, 1.0F}, 101, 0.0F},
             Case{"hivel 200", 0, 200, {}, {true, 150, 0.0F}, 127, 1.0F},
             Case{"hivel 200, fade from 100", 0, 200, {}, {true, 100, 0.0F}, 127, 1.0F - 27.5F / 101.0F},
             Case{"lovel −1", 4294967295u, 127, {true, 4294967295u, 1.0F}, {}, 64, 0.0F},
             Case{"a fade-in up to 2^32 − 1", 0, 4294967295u, {true, 4294967295u, 0.0F}, {}, 127,
                  static_cast<float>(127.5 / 4294967296.0)},
         }) {
        SCOPED_TRACE(c.what);
        auto zone = velocityZone(c.lower, c.upper);
        zone.gain = 2.0F;
        zone.velocityRange.lowerCrossfade = c.fadeIn;
        zone.velocityRange.upperCrossfade = c.fadeOut;
        zone.velocityGain.fill(-1.0F);
        fillVelocityGainTable(zone);
        EXPECT_NEAR(zone.velocityGain[c.velocity], 2.0F * c.expected, 1e-5F);
        for (std::size_t v = 0; v < 128; ++v) {
            bool const inside = v >= c.lower && v <= c.upper;
            if (!inside) {
                EXPECT_EQ(zone.velocityGain[v], 0.0F) << v;
            }
            EXPECT_TRUE(std::isfinite(zone.velocityGain[v])) << v;
        }
    }
}

// Note Off: without onVoiceRelease the note stops at once (shown with the
// processor); a release time of 0.5 s lasts 24000 frames; a second Note Off
// for a releasing voice changes nothing; other notes and channels play on.
TEST(SamplerNotes, NoteOffReleasesWithTheScriptsSettings)
{
    struct Played {
        std::vector<float> left;
        std::size_t voices;
    };
    auto play = [](bool twice) {
        SamplerRig rig;
        rig.build("function onVoiceRelease(r) r.releaseTime = 0.5 end");
        rig.midi(0, loudNoteOn(0, 60));
        rig.midi(0, loudNoteOn(1, 60));
        rig.run(4);
        rig.midi(0, noteOff(0, 60));
        rig.run(40);
        // The same frame splits the block either way.
        rig.midi(7, twice ? noteOff(0, 60) : noteOff(0, 99));
        rig.run(160);
        return Played{rig.left, rig.processor->player().voices().size()};
    };
    auto const once = play(false);
    auto const twice = play(true);
    EXPECT_EQ(once.left, twice.left);
    std::size_t const off = 4 * SamplerRig::kBlock;
    // The channel-1 voice holds its level; the released one falls to nothing
    // over 24000 frames.
    float const held = once.left[off - 1] / 2.0F;
    auto released = [&](std::size_t k) { return once.left[off + k] - held; };
    EXPECT_NEAR(released(0), held, 1e-4F);
    EXPECT_GT(released(23990), 0.0F);
    EXPECT_NEAR(released(24000), 0.0F, 1e-6F);
    EXPECT_NEAR(once.left.back(), held, 1e-6F);
    EXPECT_EQ(once.voices, 1u);
}

// All Notes Off on any channel releases every voice of every channel with
// what onReset set; voices already releasing keep their release.
TEST(SamplerNotes, AllNotesOffReleasesEveryChannel)
{
    SamplerRig rig;
    rig.build(R"lua(
function onReset(r, channel) resetChannel = channel r.releaseTime = 0.01 end
function onVoiceRelease(r) r.releaseTime = 1 end
)lua");
    rig.midi(0, loudNoteOn(1, 60));
    rig.midi(0, loudNoteOn(5, 64));
    rig.midi(0, loudNoteOn(2, 67));
    rig.midi(10, noteOff(2, 67));
    rig.midi(20, controlChange(3, 123));
    rig.run();
    EXPECT_EQ(rig.number("resetChannel"), 3.0);
    ASSERT_EQ(rig.processor->player().voices().size(), 3u);
    for (auto* voice : rig.processor->player().voices())
        EXPECT_EQ(voice->voice->envelope().state, DSP::EnvelopeState::release);
    rig.run(4); // 480 frames after the reset
    ASSERT_EQ(rig.processor->player().voices().size(), 1u);
    EXPECT_EQ(rig.processor->player().voices()[0]->note, 67) << "its own release of one second goes on";
}

// All Sound Off stops every voice at once, without a tail of its own and
// without the release onReset sets, while a stolen voice's tail fades on.
TEST(SamplerNotes, AllSoundOffStopsAtOnceWhileEarlierTailsFade)
{
    SamplerRig rig;
    rig.build("function onReset(r) r.releaseTime = 1 end", 1);
    rig.midi(0, loudNoteOn(0, 60));
    rig.run();
    rig.midi(0, loudNoteOn(0, 62)); // steals the first: its tail fades over 480 frames
    rig.midi(64, controlChange(9, 120));
    rig.run();
    EXPECT_TRUE(rig.processor->player().voices().empty());
    EXPECT_GT(rig.processor->player().pendingTailFrames(), 0u);
    std::size_t const at = SamplerRig::kBlock + 64;
    rig.run(4);
    EXPECT_GT(std::abs(rig.left[at + 100]), 0.0F) << "the tail goes on";
    EXPECT_TRUE(silent(rig.left, SamplerRig::kBlock + 480, rig.left.size()));
    EXPECT_EQ(rig.processor->player().pendingTailFrames(), 0u);
}

// A channel bend of 16383 takes every voice just under 200 cents up over
// 480 frames; a note started later glides there from its unbent speed, and
// the voices already there stay.
TEST(SamplerNotes, ChannelPitchBendGlidesEveryVoice)
{
    SamplerRig rig;
    rig.build("");
    rig.midi(0, loudNoteOn(0, 60));
    rig.run();
    rig.midi(0, pitchBend(4, 16383u << 18));
    rig.run();
    auto& first = rig.processor->player().voices()[0]->voice->resampler();
    EXPECT_EQ(first.glideFramesLeft(), 480u - SamplerRig::kBlock);
    rig.run(3);
    EXPECT_EQ(first.glideFramesLeft(), 0u);
    double const cents = 1200.0 * std::log2(static_cast<double>(first.speed()));
    EXPECT_NEAR(cents, 200.0 * 8191.0 / 8192.0, 1e-3);
    EXPECT_LT(cents, 200.0);

    rig.midi(0, loudNoteOn(0, 72)); // its pitch factor is 0.5
    rig.run();
    auto const voices = rig.processor->player().voices();
    ASSERT_EQ(voices.size(), 2u);
    auto& later = (voices[0]->note == 72 ? voices[0] : voices[1])->voice->resampler();
    EXPECT_EQ(first.glideFramesLeft(), 0u);
    EXPECT_EQ(later.glideFramesLeft(), 480u - SamplerRig::kBlock);
    double const unbent = 2.0, bent = 2.0 * std::exp2(200.0 * 8191.0 / 8192.0 / 1200.0);
    EXPECT_NEAR(later.speed(), unbent + (bent - unbent) * SamplerRig::kBlock / 480.0, 1e-5);
    rig.run(3);
    EXPECT_NEAR(later.speed(), bent, 1e-5);
}

// A Note On with every voice busy steals the voice that has played longest.
TEST(SamplerNotes, AFullPoolStealsTheLongestPlayingVoice)
{
    SamplerRig rig;
    rig.build("", 2);
    for (std::uint32_t note : {60u, 62u, 64u}) {
        rig.midi(0, loudNoteOn(0, note));
        rig.run();
    }
    std::vector<int> notes;
    for (auto* voice : rig.processor->player().voices())
        notes.push_back(voice->note);
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<int>{62, 64}));
    EXPECT_GT(rig.processor->player().pendingTailFrames(), 0u);
}

// Per-note data reaches the note event that follows it in its block: start
// controllers and the per-note bend the Note On, release controllers only
// the Note Off; what no note event consumed is gone with the block.
TEST(SamplerNotes, PerNoteDataReachesTheNextNoteEventOfItsBlock)
{
    SamplerRig rig;
    rig.build(R"lua(
function onVoiceStart(v, notes, velocities, channel, note, velocity, pn)
  started = {note, pn:has(100), pn:has(104), pn:value(100), pn:pitchBend()}
end
function onVoiceRelease(r, channel, note, velocity, pn)
  released = {note, pn:has(100), pn:has(104), pn:value(104), velocity}
end
)lua");
    auto fields = [&](char const* name) {
        std::vector<double> values;
        auto const table = Vesk::ScriptEngine::Table(rig.global(name));
        for (int i = 1; i <= 5; ++i) {
            auto const v = table.get<Vesk::ScriptEngine::Reference>(i);
            if (v.type() == LUA_TBOOLEAN)
                values.push_back(v.as<bool>() ? 1.0 : 0.0);
            else if (v.type() == LUA_TNUMBER)
                values.push_back(v.as<double>());
        }
        return values;
    };
    rig.midi(0, perNoteController(0, 2, 60, 100, 0xFFFFFFFFu));
    rig.midi(0, perNoteController(1, 2, 60, 104, 0x80000000u));
    rig.midi(0, midi2(6, 2, 60, 0xFFFFFFFFu));
    rig.midi(1, loudNoteOn(2, 60));
    rig.midi(2, perNoteController(1, 2, 61, 100, 0x80000000u)); // no note event follows in this block
    rig.midi(2, perNoteController(1, 2, 60, 104, 0x40000000u)); // nor here
    rig.run();
    EXPECT_EQ(fields("started"), (std::vector<double>{60, 1, 0, 1.0, 1.0}));
    rig.midi(0, loudNoteOn(2, 61));
    rig.midi(1, noteOff(2, 60));
    rig.run();
    EXPECT_EQ(fields("started"), (std::vector<double>{61, 0, 0, 0, 0}));
    EXPECT_EQ(fields("released"), (std::vector<double>{60, 0, 0, 0, 0}));
    rig.midi(0, perNoteController(0, 2, 61, 104, 0x80000000u));
    rig.midi(0, perNoteController(0, 2, 61, 100, 0x80000000u));
    rig.midi(1, noteOff(2, 61, 0x8000)); // release velocity 64
    rig.run();
    EXPECT_EQ(fields("released"), (std::vector<double>{61, 0, 1, 0.5, 64}));
    EXPECT_TRUE(rig.taken<LuaScriptError>().empty());
}

// A voice's speed follows its key against the zone's root, the zone's
// tuning and the script's detune, in cents over equal temperament.
TEST(SamplerNotes, PitchFollowsTheKeyTheTuningAndTheDetune)
{
    struct Case {
        std::uint32_t note;
        float zoneCents;
        float detune;
    };
    for (Case const& c : {Case{60, 0, 0}, Case{72, 0, 0}, Case{53, 50, 0}, Case{60, -30, 120}, Case{81, 50, -7}}) {
        SCOPED_TRACE(c.note);
        SamplerRig rig;
        rig.zones[0].pitchCents = c.zoneCents;
        rig.build("function onVoiceStart(v) v.detune = " + std::to_string(c.detune) + " end");
        rig.midi(0, loudNoteOn(0, c.note));
        rig.run();
        ASSERT_EQ(rig.processor->player().voices().size(), 1u);
        double const cents = 100.0 * (static_cast<double>(c.note) - 60.0) + c.zoneCents + c.detune;
        EXPECT_NEAR(rig.processor->player().voices()[0]->voice->resampler().speed(), std::exp2(cents / 1200.0),
                    2e-6 * std::exp2(cents / 1200.0));
    }
}
