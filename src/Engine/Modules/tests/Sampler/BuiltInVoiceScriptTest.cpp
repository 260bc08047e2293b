/*
 * Runs the built-in voice script in the fixture's host and compares what it writes into voice
 * setups and release parameters with values worked out here in C++. A BuiltIn evaluates the
 * script's own declarations for its parameters; set() changes one and tells the host, after which
 * start() fills a VoiceSetup and release() or reset() fills a SampleVoiceReleaseParameters.
 * Per-note records passed to these calls override parameters. The script keeps state from one
 * start to the next, which the pan test relies on.
 */
#include "VoiceScriptFixture.h"

#include "Engine/Modules/Sampler/BuiltInVoiceScript.h"
#include "Engine/SamplerControllers.h"

#include "ScriptEngine/ScriptableAttributes.h"

#include <cmath>
#include <string>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
using Vesk::Engine::MIDI::perNote::PerNoteControllers;
using Vesk::Engine::MIDI::perNote::PerNoteControllerStore;
using Vesk::Engine::scriptableSampler::builtInVoiceScript;
using Vesk::Engine::scriptableSampler::detail::SampleVoiceReleaseParameters;
namespace ScriptEngine = Vesk::ScriptEngine;

namespace {

// Evaluates the declarations on each call, so two BuiltIn objects hold separate parameters and
// setting one leaves the other as it was.
ScriptEngine::ScriptableAttributes declareBuiltIn()
{
    return ScriptEngine::ScriptableAttributes(builtInVoiceScript, ScriptEngine::EnvironmentVariables(), false, 1);
}

/// The built-in script running over its own declared parameters.
struct BuiltIn : VoiceScript {
    BuiltIn() : VoiceScript(std::string(builtInVoiceScript), declareBuiltIn().parameters) {}

    // Stores a value in the parameter's own unit, such as dB or seconds, not as a normalised
    // position, and then tells the host about it. An unknown id fails the test.
    void set(std::string_view id, double value)
    {
        for (auto const& p : *parameters) {
            if (p->id != id) {
                continue;
            }
            if (p->type == ParameterType::Integral) {
                static_cast<IntegerParameter&>(*p).audioValue = static_cast<int>(value);
            } else {
                static_cast<FloatParameter&>(*p).audioValue = static_cast<float>(value);
            }
            host.updateParameter(*p);
            return;
        }
        // FAIL() returns from set() alone; the calling test goes on with the parameters unchanged.
        FAIL() << "no parameter " << id;
    }
};

/// The linear level a voice stores for `db`, by the sampler's -72 dB floor.
double level(double db, double limit)
{
    // At or below -72 dB the result is exactly 0, not the 0.00025 the formula gives there. Above
    // that the limit caps the level: 12 dB is 3.98, which stays under a limit of 16 but becomes 2
    // under a limit of 2.
    return db <= -72.0 ? 0.0 : std::min(std::pow(10.0, db / 20.0), limit);
}

// The margin is 1e-4 for expected values up to 1 in size and grows with them beyond that, so an
// expected 25 allows 0.0025.
bool near(double a, double b) { return std::abs(a - b) <= 1e-4 * std::max(1.0, std::abs(b)); }

PerNoteControllerStore::Values oneController(std::uint8_t index, float u)
{
    PerNoteControllerStore::Values values;
    values.index[0] = index;
    values.value[0] = u;
    values.count = 1;
    return values;
}

PerNoteControllerStore::Values bend(float amount)
{
    // The flag marks the bend as present, apart from its amount, so a bend of 0 can still be
    // recorded.
    PerNoteControllerStore::Values values;
    values.hasPitchBend = true;
    values.pitchBend = amount;
    return values;
}

} // namespace

TEST(BuiltInVoiceScript, DeclaresTheFifteenParametersAsTabled)
{
    struct Row {
        char const* name;
        char const* id;
        ParameterType type;
        double minimum, maximum, centre, value;
        char const* unit;
    };
    // Marks a row without a skewed centre; the check below then expects the arithmetic middle of
    // the range.
    double const none = NAN;
    Row const rows[] = {
        {"Random Pan", "randWidth", ParameterType::Continuous, 0, 1, none, 0, ""},
        {"Volume", "volume", ParameterType::Continuous, -72, 12, none, 0, "dB"},
        {"Detune", "detune", ParameterType::Integral, -200, 200, none, 0, "cents"},
        {"Interval", "interval", ParameterType::Integral, -48, 0, none, 0, "semitones"},
        {"Attack Time", "attackTime", ParameterType::Continuous, 0, 15, 0.5, 0, "s"},
        {"Attack Start Volume", "attackVolume", ParameterType::Continuous, -72, 12, none, -72, "dB"},
        {"Attack Curve", "attackCurveValue", ParameterType::Continuous, -1, 1, none, 0, ""},
        {"Hold Time", "holdTime", ParameterType::Continuous, 0, 25, 0.5, 0, "s"},
        {"Decay Time", "decayTime", ParameterType::Continuous, 0, 25, 0.5, 0, "s"},
        {"Decay Curve", "decayCurveValue", ParameterType::Continuous, -1, 1, none, 0, ""},
        {"Sustain Volume", "sustainVolume", ParameterType::Continuous, -72, 12, none, 0, "dB"},
        {"Release Time", "releaseTime", ParameterType::Continuous, 0, 25, 0.5, 0.01, "s"},
        {"Release Volume", "releaseVolume", ParameterType::Continuous, -72, 12, none, -72, "dB"},
        {"Release Curve", "releaseCurveValue", ParameterType::Continuous, -1, 1, none, 0, ""},
        {"Dynamic Range", "dynamicRange", ParameterType::Continuous, -72, 0, none, -36, "dB"},
    };
    auto const declared = declareBuiltIn();
    ASSERT_TRUE(declared.ok) << declared.errorLine << ": " << declared.errorMessage;
    // Has to stop the test on a mismatch, since the loop uses the row index on the declared
    // parameters too.
    ASSERT_EQ(declared.parameters->size(), std::size(rows));
    EXPECT_TRUE(declared.observables->empty());
    EXPECT_TRUE(declared.outputs.empty());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto const& row = rows[i];
        auto const& p = *(*declared.parameters)[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(p.name, row.name);
        EXPECT_EQ(p.id, row.id);
        ASSERT_EQ(p.type, row.type);
        if (row.type == ParameterType::Integral) {
            auto const& integral = static_cast<IntegerParameter const&>(p);
            EXPECT_EQ(integral.minimum, row.minimum);
            EXPECT_EQ(integral.maximum, row.maximum);
            EXPECT_EQ(integral.audioValue.load(), row.value);
            EXPECT_EQ(integral.unit, ParameterUnit(row.unit));
            continue;
        }
        auto const& continuous = static_cast<FloatParameter const&>(p);
        EXPECT_EQ(continuous.scaler.range(), (MinMax<float>{static_cast<float>(row.minimum), static_cast<float>(row.maximum)}));
        EXPECT_EQ(continuous.audioValue.load(), static_cast<float>(row.value));
        EXPECT_EQ(continuous.unit, ParameterUnit(row.unit));
        // The value at half travel shows the curve of the scaler. Attack Time spans 0 to 15 s but
        // must give 0.5 s there, while Volume has no centre of its own and must give (-72 + 12) /
        // 2 = -30 dB.
        double const middle = continuous.scaler.denormalise(NormalisedValue(0.5F)).value;
        double const centre = std::isnan(row.centre) ? (row.minimum + row.maximum) / 2 : row.centre;
        EXPECT_NEAR(middle, centre, 1e-3 * (row.maximum - row.minimum));
    }
}

TEST(BuiltInVoiceScript, CopiesTheParametersToEveryVoiceAndRelease)
{
    BuiltIn script;
    VoiceSetup defaults;
    ASSERT_FALSE(script.start(defaults).has_value());
    EXPECT_EQ(defaults.volume, 1.0F);
    EXPECT_EQ(defaults.envelope.attackStartVolume, 0.0F);
    EXPECT_EQ(defaults.envelope.sustainVolume, 1.0F);
    EXPECT_TRUE(near(defaults.dynamicRange, level(-36, 1)));
    EXPECT_EQ(defaults.detune, 0.0F);
    EXPECT_EQ(defaults.pan, 0.0F); // "randWidth" 0

    struct Setting {
        char const* id;
        double value;
    };
    // The values differ from the defaults and from one another, so a field fed from the wrong
    // parameter shows up.
    for (auto const& s : std::initializer_list<Setting>{
             {"volume", -10}, {"detune", 25}, {"interval", -2}, {"attackTime", 1.5}, {"attackVolume", -20},
             {"attackCurveValue", 0.25}, {"holdTime", 2}, {"decayTime", 3}, {"decayCurveValue", -0.5},
             {"sustainVolume", -6}, {"dynamicRange", -12}, {"releaseTime", 4}, {"releaseVolume", -30},
             {"releaseCurveValue", 0.75}}) {
        script.set(s.id, s.value);
    }
    VoiceSetup voice;
    ASSERT_FALSE(script.start(voice).has_value());
    EXPECT_TRUE(near(voice.volume, level(-10, 16)));
    // The interval is in semitones and joins the detune in cents: 25 + (-2 × 100) = -175.
    EXPECT_EQ(voice.detune, 25.0F - 200.0F);
    EXPECT_EQ(voice.envelope.attackTime, 1.5F);
    EXPECT_TRUE(near(voice.envelope.attackStartVolume, level(-20, 2)));
    EXPECT_EQ(voice.envelope.attackCurve, 0.25F);
    EXPECT_EQ(voice.envelope.holdTime, 2.0F);
    EXPECT_EQ(voice.envelope.decayTime, 3.0F);
    EXPECT_EQ(voice.envelope.decayCurve, -0.5F);
    EXPECT_TRUE(near(voice.envelope.sustainVolume, level(-6, 1)));
    EXPECT_TRUE(near(voice.dynamicRange, level(-12, 1)));

    for (bool reset : {false, true}) {
        SampleVoiceReleaseParameters release;
        ASSERT_FALSE((reset ? script.reset(release) : script.release(release)).has_value());
        EXPECT_EQ(release.releaseTime, 4.0F);
        EXPECT_TRUE(near(release.releaseEndVolume, level(-30, INFINITY)));
        EXPECT_EQ(release.releaseCurve, 0.75F);
    }
}

// A controller value u from 0 to 1 spans the field's range linearly, even where the parameter
// itself has a skewed scaler: AttackTime at 0.5 gives 7.5 s, not the 0.5 s of the parameter's
// centre.
TEST(BuiltInVoiceScript, PerNoteControllersOverrideTheirFieldOverTheParameterRange)
{
    struct Row {
        char const* controller;
        // Selects whether release() or start() receives the record, and so which of the two
        // structures is filled.
        bool release;
        double lo, hi;
        double limit; ///< for a level field, its upper limit; 0 for a plain one
        float (*field)(VoiceSetup const&, SampleVoiceReleaseParameters const&);
    };
    Row const rows[] = {
        {"Volume", false, -72, 12, 16, [](auto& v, auto&) { return v.volume; }},
        {"Pan", false, -1, 1, 0, [](auto& v, auto&) { return v.pan; }},
        {"AttackTime", false, 0, 15, 0, [](auto& v, auto&) { return v.envelope.attackTime; }},
        {"AttackStartVolume", false, -72, 12, 2, [](auto& v, auto&) { return v.envelope.attackStartVolume; }},
        {"AttackCurve", false, -1, 1, 0, [](auto& v, auto&) { return v.envelope.attackCurve; }},
        {"HoldTime", false, 0, 25, 0, [](auto& v, auto&) { return v.envelope.holdTime; }},
        {"DecayTime", false, 0, 25, 0, [](auto& v, auto&) { return v.envelope.decayTime; }},
        {"DecayCurve", false, -1, 1, 0, [](auto& v, auto&) { return v.envelope.decayCurve; }},
        {"SustainVolume", false, -72, 12, 1, [](auto& v, auto&) { return v.envelope.sustainVolume; }},
        {"DynamicRange", false, -72, 0, 1, [](auto& v, auto&) { return v.dynamicRange; }},
        {"ReleaseTime", true, 0, 25, 0, [](auto&, auto& r) { return r.releaseTime; }},
        {"ReleaseVolume", true, -72, 12, INFINITY, [](auto&, auto& r) { return r.releaseEndVolume; }},
        {"ReleaseCurve", true, -1, 1, 0, [](auto&, auto& r) { return r.releaseCurve; }},
    };
    // A controller added to the sampler's list fails here until the table has a row for it.
    ASSERT_EQ(std::size(rows), MIDI::perNote::samplerControllers.size());
    for (auto const& row : rows) {
        std::uint8_t index = 0;
        for (auto const& c : MIDI::perNote::samplerControllers) {
            if (c.name == row.controller) {
                index = c.index;
            }
        }
        for (float u : {0.0F, 0.5F, 1.0F}) {
            BuiltIn script;
            auto const record = oneController(index, u);
            VoiceSetup voice;
            SampleVoiceReleaseParameters release;
            auto const error = row.release ? script.release(release, PerNoteControllers(record))
                                           : script.start(voice, PerNoteControllers(record));
            ASSERT_FALSE(error.has_value()) << error->message;
            double const value = row.lo + u * (row.hi - row.lo);
            // Volume at 0.5 is -72 + 0.5 × 84 = -30 dB, or 0.0316 as a level. AttackStartVolume at
            // 1 is 12 dB, or 3.98, which its limit cuts to 2.
            double const expected = row.limit > 0 ? level(value, row.limit) : value;
            EXPECT_TRUE(near(row.field(voice, release), expected))
                << row.controller << " at " << u << ": " << row.field(voice, release) << " vs " << expected;
        }
    }
}

// A bend other than 0 takes the place of both detune and interval, at 200 cents for a full bend.
TEST(BuiltInVoiceScript, APerNoteBendReplacesTheDetune)
{
    struct Case {
        float bend;
        float detune;
    };
    // Half a bend gives 100 cents with nothing of the 25 or the -1200 left in it. A bend of 0
    // falls back on the parameters: 25 - 12 × 100 = -1175.
    for (auto const& c : {Case{0.5F, 100.0F}, Case{-1.0F, -200.0F}, Case{1.0F, 200.0F}, Case{0.0F, 25.0F - 1200.0F}}) {
        BuiltIn script;
        script.set("detune", 25);
        script.set("interval", -12);
        auto const record = bend(c.bend);
        VoiceSetup voice;
        ASSERT_FALSE(script.start(voice, PerNoteControllers(record)).has_value());
        EXPECT_EQ(voice.detune, c.detune) << c.bend;
    }
}

// The amount is random but its sign is not: it flips from one start to the next, and -1 comes
// first.
TEST(BuiltInVoiceScript, ThePanSignAlternatesFromLeft)
{
    BuiltIn wide;
    wide.set("randWidth", 1.0); // above 0.65 the amount is at least (w - 0.65) / 0.35 = 1
    BuiltIn narrow;
    narrow.set("randWidth", 0.325); // at most half of the way
    float sign = -1.0F;
    for (int i = 0; i < 6; ++i, sign = -sign) {
        VoiceSetup a;
        VoiceSetup b;
        ASSERT_FALSE(wide.start(a).has_value());
        ASSERT_FALSE(narrow.start(b).has_value());
        // With the width at 1 the amount is at least 1, the end of the pan range, so an exact
        // comparison holds.
        EXPECT_EQ(a.pan, sign) << i;
        EXPECT_GE(b.pan * sign, 0.0F) << i;
        EXPECT_LE(b.pan * sign, 0.5F) << i;
    }
}

TEST(BuiltInVoiceScript, TheEarlierScriptIsRecognisedByItsCrc)
{
    // zlib.crc32 of this text is 0x0A5E98FB (python3 -c "import zlib; print(hex(zlib.crc32(b'...')))").
    std::string const forged = "-- an earlier voice script, copy 24\n-- s)sN";
    EXPECT_TRUE(scriptableSampler::isEarlierBuiltInVoiceScript(forged));
    std::string changed = forged;
    // One changed byte is certain to change a CRC-32, so the text no longer matches the value it
    // was made for.
    changed[3] = 'A';
    EXPECT_FALSE(scriptableSampler::isEarlierBuiltInVoiceScript(changed));
    EXPECT_FALSE(scriptableSampler::isEarlierBuiltInVoiceScript(""));
    EXPECT_FALSE(scriptableSampler::isEarlierBuiltInVoiceScript(builtInVoiceScript));
}
