/*
 * Drives sample mappings through JSON parsing, the upgrade to version 1 and conversion into zones,
 * and compares the results with fixed expectations. Most tests paste small JSON fragments into a
 * document and hand it to read(), which runs the three steps in order. Failures are turned into
 * plain kind-and-message values, so refused and accepted inputs can sit in the same tables and be
 * compared with ==. The last tests leave JSON aside and check the play and loop range rules on
 * zones built or altered in code.
 */
#include "Engine/Modules/Sampler/SampleMapping.h"
#include "Engine/Modules/Sampler/SampleMappingJsonConversion.h"

#include "Json/Json.h"

#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace Vesk::Engine;
using namespace Vesk::Engine::SampleMapping;
using Vesk::DSP::LoopMode;

// How a call failed: the exception class and its message (the code's message
// for the JSON layer's errors); empty when it succeeded.
struct Failure {
    // A label picked by failureOf(), such as "json" or "invalid zone". The expected values built
    // by jsonError(), invalid() and the tests must use the same spelling.
    std::string kind;
    std::string message;
    friend bool operator==(Failure const&, Failure const&) = default;
};

// GoogleTest finds this through the argument's namespace and uses it to print both sides when an
// EXPECT_EQ on failures does not hold.
std::ostream& operator<<(std::ostream& out, Failure const& failure)
{
    return out << failure.kind << ": " << failure.message;
}

// Runs the call and turns what it throws into a value. The std::exception handler has to stay
// last, as it would otherwise take the exceptions meant for the handlers above it. Anything not
// derived from std::exception passes through to the test framework.
Failure failureOf(std::function<void()> const& call)
{
    try {
        call();
    } catch (boost::system::system_error const& error) {
        // Uses the code's message and not what(), which can carry further context around it and
        // would then not equal the text from jsonError().
        return {"json", error.code().message()};
    } catch (InvalidZoneException const& error) {
        return {"invalid zone", error.what()};
    } catch (std::invalid_argument const& error) {
        return {"invalid_argument", error.what()};
    } catch (std::out_of_range const& error) {
        return {"out_of_range", error.what()};
    } catch (std::exception const& error) {
        // An unexpected exception class keeps its type name as the kind, so a mismatch shows what
        // was really thrown. That name depends on the compiler and is not used in expectations.
        return {typeid(error).name(), error.what()};
    }
    // Two empty strings mean success, which is why the tables write {} or Failure{} for an input
    // that must be accepted.
    return {};
}

// Takes the text from the library's error code, so no Boost.JSON wording is copied into the
// tables. Two codes with equal messages would compare as equal.
Failure jsonError(json::error code)
{
    return {"json", make_error_code(code).message()};
}
Failure invalid(std::string message)
{
    return {"invalid_argument", std::move(message)};
}

// The upgrade must come before the conversion, because a legacy document is a bare array and the
// conversion needs an object. An exception from any of the three steps reaches the caller, so a
// refusal row does not tell which step threw.
std::vector<SingleVoiceMapping> read(std::string const& text)
{
    // Not const, since the upgrade rewrites the value in place.
    auto value = Vesk::Json::parseDocument(text);
    importAndUpgradeSampleMapping(value);
    return deserializeMapping(value);
}

// A version-1 mapping of the given zones and crossfades.
std::string mapping(std::string const& zones, std::string const& crossfades = "")
{
    // Both arguments are pasted in as raw JSON, so a test can plant a malformed item:
    // mapping("[]") yields "zones":[[]]. Several items need their own commas between them.
    return R"({"version":1,"zones":[)" + zones + R"(],"velocitycrossfades":[)" + crossfades + "]}";
}

// One zone "z" with the extra keys given.
std::string zone(std::string const& keys = "")
{
    // The extra keys come without a leading comma: "pan":true yields
    // {"id":"z","sample":"a.wav","pan":true}. With no keys the comma is left out too, which keeps
    // the JSON valid.
    return R"({"id":"z","sample":"a.wav")" + (keys.empty() ? "" : "," + keys) + "}";
}

// The ids are quoted here, but the attributes are pasted as raw JSON so that a test can give them
// wrong types or leave keys out.
std::string crossfade(std::string const& lower, std::string const& upper, std::string const& attributes)
{
    return R"({"lower":")" + lower + R"(","upper":")" + upper + R"(","attributes":)" + attributes + "}";
}

// Messages are compared whole, so rewording one in the reader or the upgrade breaks the matching
// rows here.
TEST(SampleMappingTest, RefusesEveryBadValueWithItsMessage)
{
    // Two acceptable zones, so that the crossfade rows fail because of the crossfade alone. The
    // empty sample name of "y" is accepted, unlike a missing or null one.
    auto const twoZones = zone() + "," + R"({"id":"y","sample":""})";
    struct Row {
        std::string text;
        Failure failure;
    };
    // Several numbers sit just past a limit. Version 4294967296 is 2^32 and is refused as inexact,
    // while 2 converts and then fails as unknown. The pitch 9223372036854775808 is 2^63, one more
    // than a signed 64-bit integer holds. Whole-number fields refuse 60.0 as well as 12.5, since a
    // JSON number with a fraction part is stored as a double.
    std::vector<Row> const rows{
        // upgrade
        {"null", invalid("Can not import sample mapping: invalid mapping property shape")},
        {"true", invalid("Can not import sample mapping: invalid mapping property shape")},
        {"3", invalid("Can not import sample mapping: invalid mapping property shape")},
        {R"("zones")", invalid("Can not import sample mapping: invalid mapping property shape")},
        {"[1]", jsonError(json::error::not_object)},
        {R"({"zones":[],"velocitycrossfades":[]})", jsonError(json::error::not_found)},
        {R"({"version":-1,"zones":[],"velocitycrossfades":[]})", jsonError(json::error::not_exact)},
        {R"({"version":"1","zones":[],"velocitycrossfades":[]})", jsonError(json::error::not_number)},
        {R"({"version":1.5,"zones":[],"velocitycrossfades":[]})", jsonError(json::error::not_exact)},
        {R"({"version":2,"zones":[],"velocitycrossfades":[]})", invalid("sample mapping has unknown version")},
        {R"({"version":4294967296,"zones":[],"velocitycrossfades":[]})", jsonError(json::error::not_exact)},
        // mapping
        {R"({"version":1,"velocitycrossfades":[]})", jsonError(json::error::not_found)},
        {R"({"version":1,"zones":{},"velocitycrossfades":[]})", jsonError(json::error::not_array)},
        {R"({"version":1,"zones":[]})", jsonError(json::error::not_found)},
        {R"({"version":1,"zones":[],"velocitycrossfades":{}})", jsonError(json::error::not_array)},
        // zone
        {mapping("[]"), invalid("Zone item is not a JSON object")},
        {mapping(R"({"sample":"a.wav"})"), invalid("Zone needs to have an Id!")},
        {mapping(R"({"id":7,"sample":"a.wav"})"), invalid("Zone needs to have an Id!")},
        {mapping(R"({"id":"","sample":"a.wav"})"), invalid("ZoneId can not be empty!")},
        {mapping(R"({"id":"z"})"), invalid("no sample filename in zone!")},
        {mapping(R"({"id":"z","sample":null})"), invalid("no sample filename in zone!")},
        {mapping(zone(R"("gainDb":"6")")), jsonError(json::error::not_number)},
        {mapping(zone(R"("pitchCents":12.5)")), jsonError(json::error::not_number)},
        {mapping(zone(R"("pitchCents":9223372036854775808)")), {"out_of_range", "uint64 too large for int64"}},
        {mapping(zone(R"("pan":true)")), jsonError(json::error::not_number)},
        {mapping(zone(R"("lokey":60.0)")), jsonError(json::error::not_number)},
        {mapping(zone(R"("hivel":18446744073709551615)")), jsonError(json::error::not_exact)},
        {mapping(zone(R"("offset":-1)")), invalid("Can't convert signed integer to uint64")},
        {mapping(zone(R"("end":-5)")), invalid("Can't convert signed integer to uint64")},
        {mapping(zone(R"("loopstart":-1)")), invalid("Can't convert signed integer to uint64")},
        {mapping(zone(R"("offset":1.5)")), jsonError(json::error::not_number)},
        {mapping(zone(R"("loopmode":1)")), jsonError(json::error::not_string)},
        {mapping(zone(R"("loopmode":"Active")")), invalid("Unknown loop mode")},
        {mapping(zone(R"("loopwindowcurvefactor":"1")")), jsonError(json::error::not_number)},
        {mapping(zone(R"("loopmode":"active","loopwindowsize":100,"loopstart":500,"loopend":550)")),
         invalid("loop fade window too large!")},
        {mapping(zone(R"("loopmode":"active","loopwindowsize":100,"loopstart":150,"loopend":1000,"offset":100)")),
         invalid("loop fade window too large!")},
        {mapping(zone() + "," + zone()), invalid("Duplicated zone indentifier!")},
        // the first bad item in array order is reported
        {mapping(zone(R"("offset":-1)") + "," + R"({"id":""})"), invalid("Can't convert signed integer to uint64")},
        // crossfades
        {mapping(twoZones, "3"), invalid("Velocity CrossFade item is not a JSON object")},
        {mapping(twoZones, R"({"lower":"z","upper":"y"})"), invalid("Velocity CrossFade item is not a JSON object")},
        {mapping(twoZones, crossfade("z", "y", R"({"curve":"1","active":true})")),
         invalid("Velocity CrossFade item is not a JSON object")},
        {mapping(twoZones, crossfade("z", "y", R"({"curve":1,"active":1})")),
         invalid("Velocity CrossFade item is not a JSON object")},
        {mapping(twoZones, crossfade("z", "y", R"({"curve":1})")), invalid("Velocity CrossFade item is not a JSON object")},
        {mapping(twoZones, crossfade("q", "r", R"({"curve":1,"active":true})")),
         invalid("Crossfade references unknown lower zone id")},
        {mapping(twoZones, crossfade("z", "r", R"({"curve":1,"active":true})")),
         invalid("Crossfade references unknown upper zone id")},
        {mapping(twoZones, crossfade("Z", "y", R"({"curve":1,"active":true})")),
         invalid("Crossfade references unknown lower zone id")},
    };
    // The row's text is printed on a mismatch, as the loop gives no other hint of which row
    // failed. An input that is wrongly accepted shows up as an empty failure.
    for (auto const& row : rows)
        EXPECT_EQ(failureOf([&] { read(row.text); }), row.failure) << row.text;
}

TEST(SampleMappingTest, HoldsAtMostMaxZonesCountedBeforeAnyIsRead)
{
    // What the zones take counts against the document size limit.
    EXPECT_LE(maxZones * sizeof(SingleVoiceMapping), Vesk::Json::maxDocumentBytes);
    // Together with the check above, this pins maxZones to the whole quotient of the two sizes. If
    // the limit were 1000 bytes and a zone took 300, only 3 would pass: 900 fits and 1200 does
    // not. A change to the size of SingleVoiceMapping can therefore break this test.
    EXPECT_GT((maxZones + 1) * sizeof(SingleVoiceMapping), Vesk::Json::maxDocumentBytes);
    // Built as values, not text, so the parser's document limit plays no part. The counter serves
    // as id because duplicate ids are refused.
    json::array zones;
    for (std::size_t i = 0; i < maxZones; ++i)
        zones.emplace_back(json::object{{"id", std::to_string(i)}, {"sample", "a.wav"}});
    json::value value = json::object{{"version", 1}, {"zones", zones}, {"velocitycrossfades", json::array()}};
    // This local hides the read() helper for the rest of the test. The value is already in
    // version-1 form, so no upgrade is needed.
    auto const read = deserializeMapping(value);
    // Fatal on a mismatch, because back() on an empty vector is undefined.
    ASSERT_EQ(read.size(), maxZones);
    EXPECT_EQ(read.back().id, std::to_string(maxZones - 1));
    EXPECT_EQ(read.back().index, maxZones - 1);
    // One more, even one that is no zone at all, is refused as too many.
    value.get_object()["zones"].get_array().emplace_back(nullptr);
    // A null item would otherwise be reported as not being a JSON object, so getting this message
    // shows that the count is tested before that item is looked at.
    EXPECT_EQ(failureOf([&] { deserializeMapping(value); }), invalid("sample mapping has too many zones"));
}

// The upgrade wraps a bare array in a version-1 object and renames the camel-case window keys of
// its zones. Unknown keys such as "x" survive. Objects that carry a version come out unchanged,
// even with version 0 or an extra key.
TEST(SampleMappingTest, UpgradesLegacyArraysAndKeepsVersionedObjects)
{
    struct Row {
        std::string text;
        std::string upgraded;
    };
    std::vector<Row> const rows{
        {"[]", R"({"version":1,"zones":[],"velocitycrossfades":[]})"},
        {R"([{"id":"a","loopWindowSize":5,"loopWindowCurveFactor":0.5,"x":[1]}])",
         R"({"version":1,"zones":[{"id":"a","loopwindowsize":5,"loopwindowcurvefactor":5E-1,"x":[1]}],"velocitycrossfades":[]})"},
        // the first of two colliding names wins, either spelling
        {R"([{"loopWindowSize":5,"loopwindowsize":6},{"loopwindowsize":7,"loopWindowSize":8}])",
         R"({"version":1,"zones":[{"loopwindowsize":5},{"loopwindowsize":7}],"velocitycrossfades":[]})"},
        {R"({"version":0,"zones":[],"velocitycrossfades":[],"other":1})",
         R"({"version":0,"zones":[],"velocitycrossfades":[],"other":1})"},
        {R"({"version":1,"zones":[{"loopWindowSize":5}],"velocitycrossfades":[]})",
         R"({"version":1,"zones":[{"loopWindowSize":5}],"velocitycrossfades":[]})"},
        {R"({"version":1.0,"zones":[],"velocitycrossfades":[]})",
         R"({"version":1E0,"zones":[],"velocitycrossfades":[]})"},
    };
    for (auto const& row : rows) {
        auto value = Vesk::Json::parseDocument(row.text);
        importAndUpgradeSampleMapping(value);
        // Comparing serialized text also pins the order of the keys. Doubles are written in
        // exponent form, hence 5E-1 for 0.5 and 1E0 for 1.0, which shows that 1.0 was not turned
        // into an integer.
        EXPECT_EQ(json::serialize(value), row.upgraded) << row.text;
    }
    auto legacy = Vesk::Json::parseDocument("[]");
    importAndUpgradeSampleMapping(legacy);
    // Signed and unsigned integers serialize alike, so the text comparison above can't tell them
    // apart and the stored kind is checked here.
    EXPECT_TRUE(legacy.get_object().at("version").is_uint64());
    EXPECT_TRUE(deserializeMapping(legacy).empty());

    // A version-1 object keeps camel-case window keys, which the reader ignores.
    auto const zones = read(mapping(zone(R"("loopWindowSize":5,"loopmode":"active","loopstart":10,"loopend":20)")));
    ASSERT_EQ(zones.size(), 1U);
    EXPECT_EQ(zones[0].loop.windowSize, 0U);
    // A legacy zone with the camel-case key is read with it.
    auto const upgraded = read(R"([{"id":"z","sample":"","loopWindowSize":5,"loopmode":"active","loopstart":10,"loopend":20}])");
    // The loop 10..20 leaves ten frames both before its start and up to its end, so a window of 5
    // passes the fade check and the zone is returned.
    EXPECT_EQ(upgraded[0].loop.windowSize, 5U);
}

TEST(SampleMappingTest, ReadsDefaultsAndConversions)
{
    // Holds a copy of the element. A reference would dangle, because the vector returned by read()
    // is gone at the end of the statement.
    auto const plain = read(mapping(zone()))[0];
    EXPECT_EQ(plain.sample, "a.wav");
    EXPECT_EQ(plain.id, "z");
    EXPECT_EQ(plain.index, 0U);
    // The fields are lowest key, highest key and root key, in that order.
    EXPECT_EQ(plain.noteRange, (NoteRange{0, 127, 0}));
    // A missing "lovel" gives 1, not 0, though an explicit 0 is kept, as the keyed zone below
    // shows.
    EXPECT_EQ(plain.velocityRange.lower(), 1U);
    EXPECT_EQ(plain.velocityRange.upper(), 127U);
    EXPECT_EQ(plain.velocityRange.lowerCrossfade, (VelocityCrossfadeEdge{false, 0, 1.0F}));
    EXPECT_EQ(plain.velocityRange.upperCrossfade, (VelocityCrossfadeEdge{false, 0, 1.0F}));
    EXPECT_EQ(plain.pitchCents, 0.0F);
    EXPECT_EQ(plain.pan, 0.0F);
    // The gain is a linear factor, so 1 stands for 0 dB.
    EXPECT_EQ(plain.gain, 1.0F);
    EXPECT_EQ(plain.playStart, 0U);
    EXPECT_EQ(plain.playEnd, 0U);
    // The fields are mode, start, end, window size and curve factor. The same order is used
    // wherever a LoopRange is spelled out below.
    EXPECT_EQ(plain.loop, (Vesk::DSP::LoopRange{LoopMode::noLoop, 0, 0, 0, 1.0F}));
    for (float gain : plain.velocityGain)
        EXPECT_EQ(gain, 0.0F);

    auto const keyed = read(mapping(zone(R"("lokey":40,"hikey":50,"lovel":0,"hivel":90)")))[0];
    EXPECT_EQ(keyed.noteRange, (NoteRange{40, 50, 40})); // root defaults to "lokey"
    EXPECT_EQ(keyed.velocityRange, (VelocityRange{0, 90}));
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1, and -1 becomes 4294967295. The lower key
    // then lies above the upper key of 127, and the zone is still returned.
    EXPECT_EQ(read(mapping(zone(R"("lokey":-1,"pitch_keycenter":4294967297)")))[0].noteRange,
              (NoteRange{4294967295U, 127, 1})); // low 32 bits, unchecked

    auto const tuned = read(mapping(zone(R"("gainDb":6,"pitchCents":-1200,"pan":-0.5,"offset":10,"end":900)")))[0];
    // Exact equality holds only while the reader arrives at the very same float as this
    // expression. The next check tests the number on its own: 6 / 20 is 0.3, and 10 to the power
    // 0.3 is about 1.995.
    EXPECT_EQ(tuned.gain, std::pow(10.0F, 6.0F / 20.0F));
    EXPECT_NEAR(tuned.gain, 1.995F, 1e-3F);
    // 6 and 6.0 are stored as different kinds of JSON number, and the gain accepts both, unlike
    // "pitchCents" and the key bounds.
    EXPECT_EQ(read(mapping(zone(R"("gainDb":6.0)")))[0].gain, tuned.gain);
    EXPECT_EQ(tuned.pitchCents, -1200.0F);
    EXPECT_EQ(tuned.pan, -0.5F);
    EXPECT_EQ(tuned.playStart, 10U);
    EXPECT_EQ(tuned.playEnd, 900U);

    // An inactive loop is still read and keeps its numbers.
    auto const inactive = read(mapping(zone(R"("loopstart":100,"loopend":200,"loopwindowcurvefactor":0)")))[0].loop;
    // An explicit curve factor of 0 is kept and not replaced by the default of 1.
    EXPECT_EQ(inactive, (Vesk::DSP::LoopRange{LoopMode::noLoop, 100, 200, 0, 0.0F}));
}

// The start is first raised to the window size and the end then to the start: start 10, window 100
// and end 50 become 100 and 100. An active loop also needs room for its window. A window of 100 is
// accepted with 99 frames between start and end, or between play start and loop start, but refused
// with 50.
TEST(SampleMappingTest, RaisesLoopBoundsAndChecksTheWindowWithWrapAround)
{
    struct Row {
        std::string keys;
        // For refused rows these are not compared, since no zone comes back. They show the raised
        // bounds that the window check works on.
        std::uint64_t start, end;
        bool refused;
    };
    // For the offset rows the room before the loop is 150 - 100 = 50, refused, and 150 - 51 = 99,
    // accepted. With offset 300 the unsigned difference 150 - 300 wraps to 2^64 - 150, which is
    // larger than the window.
    std::vector<Row> const rows{
        {R"("loopstart":10,"loopwindowsize":100,"loopend":50)", 100, 100, false}, // inactive: raised, not checked
        {R"("loopmode":"active","loopstart":10,"loopwindowsize":100,"loopend":50)", 100, 100, true},
        {R"("loopmode":"active","loopstart":10,"loopend":5)", 10, 10, false},
        {R"("loopmode":"active","loopwindowsize":100,"loopstart":500,"loopend":550)", 500, 550, true},
        {R"("loopmode":"active","loopwindowsize":100,"loopstart":500,"loopend":599)", 500, 599, false},
        {R"("loopwindowsize":100,"loopstart":500,"loopend":550)", 500, 550, false},
        {R"("loopmode":"active","loopwindowsize":100,"loopstart":150,"loopend":1000,"offset":100)", 150, 1000, true},
        {R"("loopmode":"active","loopwindowsize":100,"loopstart":150,"loopend":1000,"offset":51)", 150, 1000, false},
        {R"("loopwindowsize":100,"loopstart":150,"loopend":1000,"offset":100)", 150, 1000, false},
        // a loop start below the play start wraps and passes the reader
        {R"("loopmode":"active","loopwindowsize":100,"loopstart":150,"loopend":1000,"offset":300)", 150, 1000, false},
    };
    for (auto const& row : rows) {
        auto const text = mapping(zone(row.keys));
        // failureOf() drops the zones, so an accepted text is read a second time below to look at
        // its loop.
        auto const failure = failureOf([&] { read(text); });
        EXPECT_EQ(failure, row.refused ? invalid("loop fade window too large!") : Failure{}) << row.keys;
        if (!row.refused) {
            auto const loop = read(text)[0].loop;
            EXPECT_EQ(loop.start, row.start) << row.keys;
            EXPECT_EQ(loop.end, row.end) << row.keys;
        }
    }
    // The file loop supplies the mode and the bounds the zone leaves out.
    auto const item = Vesk::Json::parseDocument(zone(R"("loopend":700)"));
    auto const fromFile = parseLoopRange(item.get_object(), FileLoop{{100, 900}});
    // The zone's own end of 700 wins over the file's 900. The start of 100 and the active mode
    // come from the file, as the zone names neither.
    EXPECT_EQ(fromFile, (Vesk::DSP::LoopRange{LoopMode::loop, 100, 700, 0, 1.0F}));
    auto const overridden = Vesk::Json::parseDocument(zone(R"("loopmode":"inactive")"));
    // An explicit "inactive" switches the loop off even though the file has one.
    EXPECT_EQ(parseLoopRange(overridden.get_object(), FileLoop{{100, 900}}).mode, LoopMode::noLoop);
}

TEST(SampleMappingTest, AppliesVelocityCrossfades)
{
    // Zone "lo" spans velocities 1..80 and "hi" runs from upperLow to 127, so upperLow alone
    // decides whether the two overlap.
    auto const zones = [](std::string const& upperLow, std::string const& crossfades) {
        return read(mapping(R"({"id":"lo","sample":"","lovel":1,"hivel":80},{"id":"hi","sample":"","lovel":)" +
                                upperLow + R"(,"hivel":127})",
                            crossfades));
    };
    // std::to_string writes six decimals, such as 0.500000, which is a valid JSON number. The
    // curves 0.5 and 0.25 are exact in binary, so they can be compared with ==.
    auto const active = [](float curve) {
        return crossfade("lo", "hi", R"({"curve":)" + std::to_string(curve) + R"(,"active":true})");
    };
    struct Row {
        std::string upperLow;
        std::string crossfades;
        // Each edge takes its velocity from the other zone. With "hi" starting at 60, the upper
        // edge of "lo" gets 60 and the lower edge of "hi" gets 80, the two ends of the overlap.
        VelocityCrossfadeEdge lowerZoneUpper, upperZoneLower;
    };
    // An active pair without overlap still stores velocity and curve, but its edges stay inactive.
    // Curves are limited to -0.999..1, so 5 becomes 1 and -2 becomes -0.999. An inactive pair
    // leaves the default edges in place, written {} here.
    std::vector<Row> const rows{
        {"60", active(0.5F), {true, 60, 0.5F}, {true, 80, 0.5F}},
        {"80", active(0.5F), {false, 80, 0.5F}, {false, 80, 0.5F}}, // equal bounds: no overlap
        {"100", active(0.5F), {false, 100, 0.5F}, {false, 80, 0.5F}},
        {"60", active(5.0F), {true, 60, 1.0F}, {true, 80, 1.0F}},
        {"60", active(-2.0F), {true, 60, -0.999F}, {true, 80, -0.999F}},
        {"60", crossfade("lo", "hi", R"({"curve":0.5,"active":false})"), {}, {}},
        // inactive pairs are never looked up
        {"60", crossfade("nobody", "none", R"({"curve":0.5,"active":false})"), {}, {}},
        // a later pair on the same side overwrites the edge
        {"60", active(0.5F) + "," + active(0.25F), {true, 60, 0.25F}, {true, 80, 0.25F}},
    };
    for (auto const& row : rows) {
        auto const result = zones(row.upperLow, row.crossfades);
        ASSERT_EQ(result.size(), 2U);
        EXPECT_EQ(result[0].velocityRange.upperCrossfade, row.lowerZoneUpper) << row.crossfades;
        EXPECT_EQ(result[1].velocityRange.lowerCrossfade, row.upperZoneLower) << row.crossfades;
        // The outer edges, which face no other zone, must keep their defaults.
        EXPECT_EQ(result[0].velocityRange.lowerCrossfade, VelocityCrossfadeEdge{}) << row.crossfades;
        EXPECT_EQ(result[1].velocityRange.upperCrossfade, VelocityCrossfadeEdge{}) << row.crossfades;
    }
    // One zone on both sides sets both edges from its own range (1..80).
    auto const self = read(mapping(R"({"id":"s","sample":"","hivel":80})",
                                   crossfade("s", "s", R"({"curve":0.5,"active":true})")))[0];
    EXPECT_EQ(self.velocityRange.upperCrossfade, (VelocityCrossfadeEdge{true, 1, 0.5F}));
    EXPECT_EQ(self.velocityRange.lowerCrossfade, (VelocityCrossfadeEdge{true, 80, 0.5F}));
}

// The ids "b", "a", "B" are in no sorted order, so a reader that sorted by id would fail here. "b"
// and "B" also have to count as different ids, or the third zone would be refused as a duplicate.
TEST(SampleMappingTest, ReturnsZonesInArrayOrder)
{
    auto const zones = read(mapping(R"({"id":"b","sample":"1"},{"id":"a","sample":"2"},{"id":"B","sample":"3"})"));
    ASSERT_EQ(zones.size(), 3U);
    for (std::size_t i = 0; i < zones.size(); ++i) {
        EXPECT_EQ(zones[i].index, i);
        // Samples are named "1", "2", "3" by position, so this ties the content of a zone, and not
        // just its index, to its place in the array.
        EXPECT_EQ(zones[i].sample, std::to_string(i + 1));
    }
    EXPECT_EQ(zones[0].id, "b");
}

TEST(SampleMappingTest, ChecksPlayAndLoopRanges)
{
    // Builds the zone directly, which allows ranges that the reader would raise or refuse, such as
    // a loop end below its start.
    auto const make = [](std::uint64_t playStart, std::uint64_t playEnd, LoopMode mode, std::uint64_t loopStart,
                         std::uint64_t loopEnd, std::uint64_t window) {
        SingleVoiceMapping zone;
        zone.playStart = playStart;
        zone.playEnd = playEnd;
        zone.loop = {mode, loopStart, loopEnd, window, 1.0F};
        return zone;
    };
    auto const bad = [](char const* message) { return Failure{"invalid zone", message}; };
    auto constexpr on = LoopMode::loop;
    auto constexpr off = LoopMode::noLoop;
    struct Row {
        SingleVoiceMapping zone;
        Failure failure;
    };
    // The third row breaks several rules at once and shows that the play range is tested first.
    // The row with window 800 sits on all the limits: play and loop ranges coincide and the window
    // equals 900 - 100, so equality is allowed and 801 is the first size refused.
    std::vector<Row> const rows{
        {make(0, 0, off, 0, 0, 0), {}},
        {make(5, 4, off, 0, 0, 0), bad("play_start > play_end")},
        {make(5, 4, on, 9, 1, 99), bad("play_start > play_end")},
        {make(0, 999, off, 500, 100, 900), {}}, // an inactive loop is not tested
        {make(0, 999, on, 500, 100, 0), bad("loop_start > loop_end")},
        {make(200, 999, on, 100, 900, 0), bad("play_start > loop_start")},
        {make(0, 899, on, 100, 900, 0), bad("play_end < loop_end")},
        {make(100, 900, on, 100, 900, 800), {}},
        {make(100, 900, on, 100, 900, 801), bad("loop window size > loop_end-loop_start")},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(failureOf([&] { checkPlayRangesAreConsistent(rows[i].zone); }), rows[i].failure) << "row " << i;

    // The window one frame stricter than the reader's: loop 500..599 with a
    // 100-frame window is read, then refused here (it needs a loop end of 600).
    auto read599 = read(mapping(zone(R"("loopmode":"active","loopwindowsize":100,"loopstart":500,"loopend":599,"end":1000)")))[0];
    // 599 - 500 is 99, one short of the window. The "end" of 1000 matters too: left at its default
    // of 0, the play end would lie below the loop end.
    EXPECT_EQ(failureOf([&] { checkPlayRangesAreConsistent(read599); }), bad("loop window size > loop_end-loop_start"));
    read599.loop.end = 600;
    EXPECT_EQ(failureOf([&] { checkPlayRangesAreConsistent(read599); }), Failure{});
}

TEST(SampleMappingTest, WithPlayRangeCopiesOrRefuses)
{
    SingleVoiceMapping zone;
    zone.id = "z";
    // Equal start and end are accepted. The id shows that the other fields come along, and the
    // check on zone below that the original is left as it was.
    auto const copy = zone.withPlayRange(10, 10);
    EXPECT_EQ(copy.playStart, 10U);
    EXPECT_EQ(copy.playEnd, 10U);
    EXPECT_EQ(copy.id, "z");
    EXPECT_EQ(zone.playStart, 0U);
    // Compares just the kind, which leaves the wording of the message free to change. The cast to
    // void marks the unused result as intended.
    EXPECT_EQ(failureOf([&] { (void)zone.withPlayRange(11, 10); }).kind, "invalid_argument");
}

} // namespace
