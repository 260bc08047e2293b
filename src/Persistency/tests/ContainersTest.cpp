/*
 * Tests the three signed container kinds, instrument, preset and patch: which key a factory flag
 * needs, what comes back from a round trip, which malformed payloads are refused, and that key
 * material stays out of logs and messages. The fixture writes sample content, signs arbitrary
 * payloads and reduces each read to a short string, so that tests can be tables of inputs and
 * expected strings. Failures are compared by their message text, so rewording a message in the
 * library breaks rows here. The last two tests hand containers to an outside verifier and write
 * seeds for fuzzers.
 */
#include "Persistency/InstrumentContainer.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/PresetContainer.h"

#include "Persistency/Testing/ContainerFixture.h"
#include "Persistency/Testing/KeyFixture.h"
#include "Persistency/Testing/SignedOutcome.h"

#include "Json/Json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

namespace {

namespace P = Vesk::Persistency;
namespace S = Vesk::Persistency::SignedContent;
namespace I = Vesk::Persistency::Instrument;
namespace MP = Vesk::Persistency::ModulePreset;
namespace PA = Vesk::Persistency::Patch;
namespace E = Vesk::Engine;
using namespace PersistencyTesting;

// The payload is everything after the first '@', so a later one stays part of it: "ab@c@d" gives
// "c@d". Text without an '@' comes back whole, because npos + 1 wraps to 0.
std::string payloadOf(std::string const& text) { return text.substr(text.find('@') + 1); }

// In the writers, isFactory is the flag stored in the metadata and factory is the choice of key.
// They are separate arguments because the tests need the mixed cases too, such as a set flag under
// the user key.
class Containers : public ::testing::Test {
protected:
    /// The three writers with the fixture content; factory-signed when `factory`.
    std::string writeInstrument(bool isFactory, bool factory) const
    {
        std::ostringstream out;
        I::Writer::writeContainer(out, gainArchive(), boost::json::parse(R"({"ui":[1]})"),
                                  instrumentMetadata(isFactory), gainManifest(), factory ? m_keys.keySet() : "");
        return out.str();
    }
    std::string writePreset(bool isFactory, bool factory) const
    {
        std::ostringstream out;
        // The assets are out of alphabetical order, so that EachContainerReadsBackAsWritten can
        // see that they come back sorted.
        MP::Writer::writePresetContainer(out, gainPreset(), presetMetadata(isFactory), {"z.wav", "a.wav"},
                                         gainModule(), factory ? m_keys.keySet() : "");
        return out.str();
    }
    std::string writePatch(bool isFactory, bool factory) const
    {
        std::ostringstream out;
        PA::Writer::writePatch(out, patchMetadata(isFactory), {gainInstance()}, gainManifest(), softwareVersion(),
                               factory ? m_keys.keySet() : "");
        return out.str();
    }

    /// Signs any payload as `kind` with its user or factory key.
    std::string sign(S::ContentKind const& kind, std::string_view payload, bool factory) const
    {
        // Unlike the writers above, this leaves the payload as it is, so it can make containers
        // that they would not, such as a set factory flag under the user key or an instrument
        // payload signed as a patch.
        std::ostringstream out;
        S::writeContainer(out, kind, payload, factory ? m_keys.keySet() : "");
        return out.str();
    }

    /// "ok <isFactory>" or the failure of each kind's reader.
    static std::string readInstrument(std::string const& text)
    {
        // Meaningful only when the read succeeds; after a failure the text of the exception is
        // returned and the flag is not looked at.
        bool isFactory = false;
        auto const result = signedOutcome([&] {
            std::istringstream in(text);
            isFactory = I::Reader::readContainer(in).metadata.isFactory;
        });
        return result == "ok" ? std::string("ok ") + (isFactory ? "true" : "false") : result;
    }
    static std::string readPreset(std::string const& text)
    {
        bool isFactory = false;
        auto const result = signedOutcome([&] {
            std::istringstream in(text);
            isFactory = MP::Reader::readPresetContainer(in).metadata.isFactory;
        });
        return result == "ok" ? std::string("ok ") + (isFactory ? "true" : "false") : result;
    }
    // Has three outcomes where the other two have two, since the patch reader reports a refusal as
    // an empty optional. The prefix "threw" keeps an exception from ever matching the "empty" that
    // the tests expect.
    static std::string readPatch(std::string const& text)
    {
        std::optional<PA::Patch> patch;
        auto const result = signedOutcome([&] {
            std::istringstream in(text);
            patch = PA::Reader::readPatch(in);
        });
        if (result != "ok")
            return "threw " + result;
        return patch ? std::string("ok ") + (std::get<0>(*patch).isFactory ? "true" : "false") : "empty";
    }

    // Supplies the factory key set and the table of verification keys. gtest builds a new fixture
    // for each test, so a test starts with its own object.
    InstalledTestKeys m_keys;
};

TEST_F(Containers, FactoryContentLoadsOnlyUnderTheFactoryKey)
{
    // The payloads as the factory writers make them, signed with either key.
    struct Kind {
        S::ContentKind const& kind;
        std::function<std::string(bool)> payload;
        std::function<std::string(std::string const&)> read;
        // The answer to a set flag under the user key. For patches that is an empty result and no
        // message.
        std::string refusal;
    };
    // The payloads are written with the factory key because the writers clear the flag under the
    // user key. Only the text after the '@' is kept, and sign then puts either key on it.
    Kind const kinds[] = {
        {S::instrumentKind, [&](bool f) { return payloadOf(writeInstrument(f, true)); }, readInstrument,
         "invalid_argument: factory instrument is not factory-signed!"},
        {S::presetKind, [&](bool f) { return payloadOf(writePreset(f, true)); }, readPreset,
         "invalid_argument: factory content must be signed with factory key"},
        {S::patchKind, [&](bool f) { return payloadOf(writePatch(f, true)); }, readPatch, "empty"},
    };
    // Three kinds, two keys and two flags make twelve cases. Only a set flag under the user key is
    // refused; the factory key may also sign content whose flag is false.
    for (auto const& kind : kinds) {
        for (bool const factoryKey : {false, true}) {
            for (bool const isFactory : {false, true}) {
                auto const expected =
                    isFactory && !factoryKey ? kind.refusal : std::string("ok ") + (isFactory ? "true" : "false");
                EXPECT_EQ(kind.read(sign(kind.kind, kind.payload(isFactory), factoryKey)), expected)
                    << kind.kind.contentType << (factoryKey ? " factory key" : " user key")
                    << " isFactory " << isFactory;
            }
        }
    }
    // readPatch hides the reason behind an empty result, so the message is checked on the
    // validator itself. The false argument says that the payload was not signed with the factory
    // key.
    auto const payload = boost::json::parse(payloadOf(writePatch(true, true)));
    EXPECT_EQ(outcome([&] { PA::detail::validatePatchContainer(payload, false); }),
              "invalid_argument: factory patch is not factory-signed!");
}

// Asking for the factory flag without the factory key is no error: the writer stores false
// instead, and the container then loads as user content.
TEST_F(Containers, UserSignedContentIsWrittenAsUserContent)
{
    EXPECT_EQ(readInstrument(writeInstrument(true, false)), "ok false");
    EXPECT_EQ(readPreset(writePreset(true, false)), "ok false");
    EXPECT_EQ(readPatch(writePatch(true, false)), "ok false");
    // Factory-key writes keep the flag.
    EXPECT_EQ(readInstrument(writeInstrument(true, true)), "ok true");
    EXPECT_EQ(readPreset(writePreset(true, true)), "ok true");
    EXPECT_EQ(readPatch(writePatch(true, true)), "ok true");
}

// Besides comparing members, each part writes the values it has read once more and expects the
// same payload text. That also covers what is not compared by itself, such as performanceUI.
TEST_F(Containers, EachContainerReadsBackAsWritten)
{
    auto const instrumentText = writeInstrument(false, false);
    std::istringstream instrumentIn(instrumentText);
    auto const instrument = I::Reader::readContainer(instrumentIn);
    EXPECT_EQ(instrument.archive, gainArchive());
    EXPECT_EQ(instrument.metadata, instrumentMetadata(false));
    EXPECT_EQ(I::detail::writePayload(instrument.archive, instrument.performanceUI, instrument.metadata,
                                      instrument.manifest),
              payloadOf(instrumentText));

    auto const presetText = writePreset(false, false);
    std::istringstream presetIn(presetText);
    auto const preset = MP::Reader::readPresetContainer(presetIn);
    EXPECT_EQ(preset.metadata, presetMetadata(false));
    EXPECT_EQ(preset.module, gainModule());
    // These were written as z.wav, a.wav. Reading keeps the order it finds, as
    // PresetPayload.RefusalRows shows with b, a, b, so the sorting happens on the writing side.
    EXPECT_EQ(preset.assets, (std::vector<std::string>{"a.wav", "z.wav"}));
    EXPECT_EQ(preset.preset.parameters, gainPreset().parameters);
    EXPECT_EQ(preset.preset.properties, gainPreset().properties);
    EXPECT_EQ(MP::detail::writePayload(preset.preset, preset.metadata, {preset.assets.begin(), preset.assets.end()},
                                       preset.module),
              payloadOf(presetText));

    auto const patchText = writePatch(false, false);
    std::istringstream patchIn(patchText);
    auto const patch = PA::Reader::readPatch(patchIn);
    // The lines below dereference the optional, so an empty result has to end the test here.
    ASSERT_TRUE(patch);
    EXPECT_EQ(std::get<0>(*patch), patchMetadata(false));
    EXPECT_EQ(PA::detail::writePayload(std::get<0>(*patch), std::get<1>(*patch), std::get<2>(*patch),
                                       softwareVersion()),
              payloadOf(patchText));
}

TEST_F(Containers, InstrumentPayloadRows)
{
    auto const meta = std::string(R"("meta":{"version":2,"name":"n"})");
    std::string zeros = "[0";
    // Makes one element more than fits in maxDocumentBytes when each takes the size of a
    // boost.json value. Were the limit 1600 bytes and a value 16, the loop would run 100 times and
    // give 101 zeros, or 1616 bytes. The text itself is much shorter, at two characters per
    // element.
    for (std::size_t i = 0; i < Vesk::Json::maxDocumentBytes / sizeof(boost::json::value); ++i)
        zeros += ",0";
    zeros += "]";
    struct Row {
        std::string payload;
        std::string expected;
    };
    // The members instrument, meta and performanceUI must be present, though performanceUI may be
    // null and meta may even be an array. The manifest may be missing, but when it is there it has
    // to be an object.
    Row const rows[] = {
        {R"({"instrument":[],)" + meta + R"(,"performanceUI":null})", "ok"},
        {R"({"instrument":[],)" + meta + R"(})", "boost.json: no referenced value"},
        {R"({"instrument":[],"performanceUI":1})", "boost.json: no referenced value"},
        {R"({)" + meta + R"(,"performanceUI":1})", "boost.json: no referenced value"},
        {R"({"instrument":{},)" + meta + R"(,"performanceUI":1})", "boost.json: value is not an array"},
        {R"({"instrument":[],"meta":[],"performanceUI":1,"manifest":{"devices":[]}})", "ok"},
        {R"({"instrument":[],)" + meta + R"(,"performanceUI":1,"manifest":[]})",
         "invalid_argument: Manifest must be JSON object!"},
        {R"([])", "boost.json: value is not an object"},
        // An instrument's document is held to the instrument's limit, not to
        // that of other documents.
        {R"({"instrument":[],)" + meta + R"(,"performanceUI":null,"notes":)" + zeros + "}", "ok"},
    };
    // Only the start of a payload is printed on failure, because the row with the zeros is very
    // long.
    for (auto const& row : rows) {
        EXPECT_EQ(outcome([&] { I::detail::readPayload(row.payload, false); }), row.expected)
            << row.payload.substr(0, 200);
    }
    // A payload without a manifest reads as an empty device list. The first row is used by
    // position here and in the check below, so it has to stay one that loads and has no manifest.
    EXPECT_TRUE(I::detail::readPayload(rows[0].payload, false).manifest.devices.empty());
    // Another kind's content type.
    EXPECT_EQ(readInstrument(sign(S::patchKind, rows[0].payload, false)), "runtime_error: wrong content type");
}

// Each row reads metadata and writes it back, so one string checks both directions. Whatever
// version was read, version 2 is written.
TEST(InstrumentMetadata, VersionsAndMembers)
{
    struct Row {
        char const* meta;
        std::string expected; // the metadata as written back, or the failure
        char const* log;
    };
    // Default metadata as it is written: absent strings become null, while minRequiredAppVersion
    // and historyInformation are left out altogether. Rows whose metadata is ignored as a whole
    // expect this text.
    auto const empty = std::string(
        R"({"version":2,"name":null,"id":null,"creator":{"nickname":null,"uid":null},"description":null,"subtitle":null,"isFactory":false})");
    // A name or nickname of the wrong type reads as absent, and so does a creator that is no
    // object, while isFactory and historyInformation are strict and refuse. An empty name stays
    // empty and does not become null. Version 2.0 passes because it is exactly 2, and 2.5 does
    // not; a revision of 1.0 is refused all the same, because it has to be a JSON integer.
    Row const rows[] = {
        {R"({"name":"a"})",
         R"({"version":2,"name":"a","id":null,"creator":{"nickname":null,"uid":null},"description":null,"subtitle":null,"isFactory":false})",
         "INFO: legacy-meta chunk without version information found"},
        {R"({"version":1,"name":"","creator":{"uid":"u","nickname":7},"isFactory":true,"minRequiredAppVersion":"2"})",
         R"({"version":2,"name":"","id":null,"creator":{"nickname":null,"uid":"u"},"description":null,"subtitle":null,"isFactory":true,"minRequiredAppVersion":"2"})",
         ""},
        {R"({"version":2.0,"name":7,"id":null,"subtitle":"s","creator":"x","historyInformation":{"revision":5,"lineageID":"l"}})",
         R"({"version":2,"name":null,"id":null,"creator":{"nickname":null,"uid":null},"description":null,"subtitle":"s","isFactory":false,"historyInformation":{"lineageID":"l","revision":5}})",
         ""},
        {R"({"version":3,"name":"a"})", empty, "WARN: Unknown meta chunk version (3) found"},
        {R"({"version":"2","name":"a"})", empty, "WARN: non-numeric version field in meta chunk!"},
        {R"({"version":2.5})", "boost.json: not exact", ""},
        {R"({"version":18446744073709551615})", "boost.json: not exact", ""},
        {R"([1])", empty, ""},
        {R"({"version":2,"isFactory":1})", "invalid_argument: factory tag is expected to be a bool", ""},
        {R"({"version":2,"historyInformation":[]})", "invalid_argument: historyInformation must be an object!", ""},
        {R"({"version":2,"historyInformation":{"lineageID":"l"}})",
         "invalid_argument: revision not present in historyInformation object!", ""},
        {R"({"version":2,"historyInformation":{"revision":1}})",
         "invalid_argument: lineageID not present in historyInformation object!", ""},
        {R"({"version":2,"historyInformation":{"revision":"1","lineageID":"l"}})",
         "invalid_argument: revision must be an integer number!", ""},
        {R"({"version":2,"historyInformation":{"revision":1.0,"lineageID":"l"}})",
         "invalid_argument: revision must be an integer number!", ""},
        {R"({"version":2,"historyInformation":{"revision":1,"lineageID":2}})",
         "invalid_argument: lineageID must be a string!", ""},
    };
    for (auto const& row : rows) {
        // One capture per row, so that a line logged by an earlier row cannot satisfy or spoil a
        // later one.
        LogCapture log;
        std::string written;
        auto const result = outcome([&] {
            std::istringstream in(row.meta);
            auto const metadata = I::Reader::readMetadata(in);
            std::ostringstream out;
            I::Writer::writeMetadata(out, metadata);
            written = out.str();
        });
        EXPECT_EQ(result == "ok" ? written : result, row.expected) << row.meta;
        // The captured text ends with a newline that the rows leave out. A row with an empty log
        // column demands that nothing was logged.
        EXPECT_EQ(log.text(), *row.log ? std::string(row.log) + "\n" : "") << row.meta;
    }
    // A revision without a lineage is not written, and so does not come back.
    I::Metadata metadata;
    metadata.revision = 4;
    auto const back = boost::json::value_to<I::Metadata>(boost::json::value_from(metadata));
    EXPECT_FALSE(back.revision);
}

TEST(PresetPayload, RefusalRows)
{
    auto const pin = std::string(R"({"id":"AI1","name":"In","type":"AUDIO"})");
    // The category is passed with its JSON quotes. The pins argument replaces both pin members at
    // once, so a row can leave out outputs altogether; without it the module has one audio input
    // and no outputs.
    auto module = [&](std::string const& category, std::string const& pins = "") {
        return R"({"name":"Gain","category":)" + category + R"(,"moduleID":"gain")" +
               (pins.empty() ? R"(,"inputs":[)" + pin + R"(],"outputs":[])" : pins) + "}";
    };
    auto const goodMeta = std::string(R"({"name":"n","presetID":"p","creator":{"uid":"u","nickname":"k"}})");
    // The module version is a JSON double with a whole value, which has to be read as the integer
    // 3.
    auto const goodPreset = std::string(R"({"moduleID":"gain","moduleVersion":3.0,"parameters":[],"properties":[]})");
    auto payload = [&](std::string const& preset, std::string const& meta, std::string const& mod,
                       std::string const& assets = R"(["b","a","b"])") {
        return R"({"preset":)" + preset + R"(,"meta":)" + meta + R"(,"device":{"assets":)" + assets +
               R"(,"module":)" + mod + "}}";
    };
    auto const good = payload(goodPreset, goodMeta, module(R"("audio-effect")"));
    // This helper and the two after it replace one part each and keep the other two valid, so a
    // refusal has to come from the replaced part.
    auto preset = [&](char const* members) { return payload(members, goodMeta, module(R"("instrument")")); };
    auto meta = [&](char const* members) { return payload(goodPreset, members, module(R"("instrument")")); };
    auto mod = [&](std::string const& text) { return payload(goodPreset, goodMeta, text); };
    struct Row {
        std::string payload;
        std::string expected;
    };
    // The layout is checked before the contents: with preset and meta both empty, a device that is
    // an array is what gets reported. Module versions must fit an unsigned 32-bit number exactly,
    // so 3.5, -1 and 4294967296, one above the largest, all fail. The words for categories and pin
    // types are case-sensitive, so "Instrument" and "audio" are refused.
    Row const rows[] = {
        {good, "ok"},
        {"[]", "invalid_argument: Preset container must be a JSON object!"},
        {R"({"meta":{},"device":{}})", "invalid_argument: No 'preset' key in preset container!"},
        {R"({"preset":{},"device":{}})", "invalid_argument: No 'meta' key in preset container!"},
        {R"({"preset":{},"meta":{},"device":[]})", "invalid_argument: No 'device' key in preset container or not an object"},
        {R"({"preset":{},"meta":{},"device":{"assets":[]}})", "invalid_argument: 'device' must contain module descriptor"},
        {R"({"preset":{},"meta":{},"device":{"module":{}}})", "invalid_argument: 'device' must contain 'assets' array"},
        {meta("[]"), "invalid_argument: preset metadata must be an object!"},
        {meta(R"({"presetID":"p"})"), "invalid_argument: preset name not found or not a string"},
        {meta(R"({"name":"n"})"), "invalid_argument: preset ID not found or not a string"},
        {meta(R"({"name":"n","presetID":"p","isFactory":0})"), "invalid_argument: 'isFactory' field must be a bool"},
        {meta(R"({"name":"n","presetID":"p"})"), "invalid_argument: invalid or no creator object found!"},
        {meta(R"({"name":"n","presetID":"p","creator":{"uid":1}})"),
         "invalid_argument: creator uid not found or not a string "},
        {meta(R"({"name":"n","presetID":"p","creator":{"uid":"u"}})"),
         "invalid_argument: creator nickname not found or not a string"},
        {meta(R"({"name":"n","presetID":"p","isFactory":true,"creator":{"uid":"u","nickname":"k"}})"),
         "invalid_argument: factory content must be signed with factory key"},
        {preset("[]"), "invalid_argument: Module Preset must be converted from JSON object!"},
        {preset(R"({"moduleVersion":1})"), "invalid_argument: No module ID present or not a string!"},
        {preset(R"({"moduleID":"g","moduleVersion":"3"})"), "invalid_argument: No module version present or not a number!"},
        {preset(R"({"moduleID":"g","moduleVersion":3})"), "invalid_argument: No parameters present or not an array!"},
        {preset(R"({"moduleID":"g","moduleVersion":3,"parameters":[]})"),
         "invalid_argument: No properties present or not an array!"},
        {preset(R"({"moduleID":"g","moduleVersion":3.5,"parameters":[],"properties":[]})"),
         "boost.json: not exact"},
        {preset(R"({"moduleID":"g","moduleVersion":-1,"parameters":[],"properties":[]})"),
         "boost.json: not exact"},
        {preset(R"({"moduleID":"g","moduleVersion":4294967296,"parameters":[],"properties":[]})"),
         "boost.json: not exact"},
        {mod("[]"), "invalid_argument: 'device' must contain module descriptor"},
        {mod(R"({"category":"instrument","moduleID":"g"})"),
         "invalid_argument: ModuleDescriptor must have 'name' field and must be a string"},
        {mod(R"({"name":"n","moduleID":"g"})"),
         "invalid_argument: ModuleDescriptor must have 'category' field and must be a string"},
        {mod(R"({"name":"n","category":"instrument"})"),
         "invalid_argument: ModuleDescriptor must have 'moduleID' field and must be a string"},
        {mod(module(R"("instrument")", R"(,"inputs":[])")), "boost.json: value is not an array"},
        {mod(module(R"("instrument")", R"(,"inputs":{},"outputs":[])")), "boost.json: value is not an array"},
        {mod(module(R"("io")")), "runtime_error: Device presets for I/O modules are unsupported!"},
        {mod(module(R"("other")")), "invalid_argument: unrecognized ModuleCategory"},
        {mod(module(R"("Instrument")")), "invalid_argument: unrecognized ModuleCategory"},
        {mod(module(R"("midi-effect")", R"(,"inputs":[5],"outputs":[])")),
         "invalid_argument: ModulePinDescriptor must be an object!"},
        {mod(module(R"("midi-effect")", R"(,"inputs":[{"name":"n","id":"i"}],"outputs":[])")),
         "invalid_argument: ModulePinDescriptor must have 'type' field and be a string!"},
        {mod(module(R"("midi-effect")", R"(,"inputs":[{"type":"MIDI","id":"i"}],"outputs":[])")),
         "invalid_argument: ModulePinDescriptor must have 'name' field and be a string!"},
        {mod(module(R"("midi-effect")", R"(,"inputs":[{"type":"MIDI","name":"n"}],"outputs":[])")),
         "invalid_argument: ModulePinDescriptor must have 'id' field and be a string!"},
        {mod(module(R"("midi-effect")", R"(,"inputs":[],"outputs":[{"type":"audio","name":"n","id":"i"}])")),
         "invalid_argument: unrecognized module pin type"},
        {payload(goodPreset, goodMeta, module(R"("instrument")"), "[1]"), "boost.json: value is not a string"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(outcome([&] { MP::detail::readPayload(row.payload, false); }), row.expected) << row.payload;
    }
    auto const read = MP::detail::readPayload(good, false);
    EXPECT_EQ(read.preset.moduleVersion, 3u);
    // Reading keeps the order and the duplicates of the assets as they stand in the text.
    EXPECT_EQ(read.assets, (std::vector<std::string>{"b", "a", "b"}));
    // The pin is built from type, name and ID in that order, while the JSON text above lists the
    // ID first.
    EXPECT_EQ(read.module, E::ModuleDescriptor("Gain", "gain", E::ModuleCategory::AudioEffect,
                                               {{E::ModulePinType::Audio, "In", "AI1"}}, {}));
    // readPayload refuses a module that is no object before it gets to this conversion, as the row
    // with an array shows, so the conversion is called directly to see its own message.
    EXPECT_EQ(outcome([] { boost::json::value_to<MP::ModuleDescriptorWrap>(boost::json::value(5)); }),
              "invalid_argument: ModuleDescriptor must be an object!");
}

// Four I/O categories share the word "io", so the word cannot be turned back into one of them and
// the reader refuses it. Writing them still succeeds.
TEST(PresetPayload, CategoryWords)
{
    using C = E::ModuleCategory;
    struct Row {
        C category;
        char const* word;
        std::string readBack;
    };
    // C(7) is made by a cast; it is written as "other", a word that the reader does not accept.
    Row const rows[] = {
        {C::Instrument, "instrument", "ok"},
        {C::AudioEffect, "audio-effect", "ok"},
        {C::MidiEffect, "midi-effect", "ok"},
        {C::AudioSourceIo, "io", "runtime_error: Device presets for I/O modules are unsupported!"},
        {C::AudioOutput, "io", "runtime_error: Device presets for I/O modules are unsupported!"},
        {C::MidiInput, "io", "runtime_error: Device presets for I/O modules are unsupported!"},
        {C::EventSinkIo, "io", "runtime_error: Device presets for I/O modules are unsupported!"},
        {C(7), "other", "invalid_argument: unrecognized ModuleCategory"},
    };
    for (auto const& row : rows) {
        auto const payload = MP::detail::writePayload(gainPreset(), presetMetadata(false), {}, gainModule(row.category));
        auto const value = boost::json::parse(payload);
        EXPECT_EQ(value.at_pointer("/device/module/category"), row.word);
        std::string category;
        auto const result = outcome([&] {
            auto const read = MP::detail::readPayload(payload, false);
            // A category that can be read but differs is thrown as an error, so that it ends up in
            // result and fails the comparison with "ok".
            if (read.module.category != row.category)
                throw std::runtime_error("another category");
        });
        EXPECT_EQ(result, row.readBack) << row.word;
    }
    auto signalPins = gainModule();
    // Writing refuses a signal pin, so a module that has one cannot be stored as a preset.
    signalPins.outputs.emplace_back(E::ModulePinType::Signal, "S", "S1");
    EXPECT_EQ(outcome([&] { MP::detail::writePayload(gainPreset(), presetMetadata(false), {}, signalPins); }),
              "invalid_argument: Unknown pin type!");
}

TEST_F(Containers, PatchRows)
{
    auto const written = boost::json::parse(payloadOf(writePatch(false, false))).as_object();
    // Each variant changes a copy, so the rows stay independent of one another and of written.
    auto variant = [&](std::function<void(boost::json::object&)> const& change) {
        auto payload = written;
        change(payload);
        return boost::json::serialize(payload);
    };
    // Element 0 is the content header and element 1 holds the instances; the rows below pick and
    // change them by these positions.
    auto& archive = written.at("patch").as_array();
    struct Row {
        char const* name;
        std::string payload;
        std::string expected; // of validatePatchContainer
    };
    // Both elements have to be there, in either order. An archive that cannot be used gives an
    // empty result, while a missing or wrongly shaped member around it throws, and the table keeps
    // the two apart.
    Row const rows[] = {
        {"as written", boost::json::serialize(written), "ok"},
        {"instances first",
         variant([&](auto& p) { p["patch"] = boost::json::array{archive[1], archive[0]}; }), "ok"},
        {"no creator", variant([](auto& p) { p["meta"].as_object().erase("creator"); }), "ok"},
        {"content version 0",
         variant([](auto& p) { p["patch"].as_array()[0].at_pointer("/state/version") = 0; }), "ok"},
        {"content version 1",
         variant([](auto& p) { p["patch"].as_array()[0].at_pointer("/state/version") = 1; }), "ok"},
        {"content version 3",
         variant([](auto& p) { p["patch"].as_array()[0].at_pointer("/state/version") = 3; }), "empty"},
        {"no content", variant([&](auto& p) { p["patch"] = boost::json::array{archive[1]}; }), "empty"},
        {"no instances", variant([&](auto& p) { p["patch"] = boost::json::array{archive[0]}; }), "empty"},
        {"no manifest", variant([](auto& p) { p.erase("manifest"); }), "boost.json: no referenced value"},
        {"no instrumentID", variant([](auto& p) { p["meta"].as_object().erase("instrumentID"); }),
         "boost.json: no referenced value"},
        {"meta an array", variant([](auto& p) { p["meta"] = boost::json::array(); }),
         "invalid_argument: metadata json value is not an object!"},
        {"isFactory a number", variant([](auto& p) { p["meta"].as_object()["isFactory"] = 1; }),
         "invalid_argument: 'isFactory' attribute must be a bool"},
        {"no patch", variant([](auto& p) { p.erase("patch"); }), "boost.json: no referenced value"},
    };
    for (auto const& row : rows) {
        std::optional<PA::Patch> patch;
        auto result = outcome([&] { patch = PA::detail::validatePatchContainer(boost::json::parse(row.payload), false); });
        // outcome reports "ok" for any call that returns, also for one that returns an empty
        // optional, so that case gets a word of its own.
        if (result == "ok" && !patch)
            result = "empty";
        EXPECT_EQ(result, row.expected) << row.name;
        // The reader never throws: everything but a usable patch is an empty result.
        EXPECT_EQ(readPatch(sign(S::patchKind, row.payload, false)), row.expected == "ok" ? "ok false" : "empty")
            << row.name;
    }
    // rows[2] is the row without a creator, so a row inserted before it would change what is
    // tested here. The missing names read as empty strings.
    auto const noCreator = PA::detail::validatePatchContainer(boost::json::parse(rows[2].payload), false);
    EXPECT_EQ(std::get<0>(*noCreator).creatorUid, "");
    EXPECT_EQ(std::get<0>(*noCreator).creatorNickname, "");

    auto const text = writePatch(false, false);
    auto changed = text;
    // Flips the lowest bit of the last payload byte, which would turn a final '}' into '|'. The
    // signature is left as it was and no longer fits.
    changed.back() ^= 1;
    // In order: the payload without any signature, the altered byte, a valid signature of another
    // kind, a text cut in half and no text at all.
    for (auto const& refused : {payloadOf(text), changed, sign(S::instrumentKind, payloadOf(text), false),
                                text.substr(0, text.size() / 2), std::string()}) {
        EXPECT_EQ(readPatch(refused), "empty");
    }
}

TEST_F(Containers, WritersRefuseKeySetsWithoutTheirKey)
{
    // The three writers share one stream, which must still be empty after all of them. So a writer
    // has to have its key before it puts out the first byte.
    auto writeAll = [&](std::string_view keySet, std::string const& expected) {
        std::ostringstream out;
        EXPECT_EQ(outcome([&] { I::Writer::writeContainer(out, gainArchive(), nullptr, {}, {}, keySet); }), expected);
        EXPECT_EQ(outcome([&] {
                      MP::Writer::writePresetContainer(out, gainPreset(), presetMetadata(false), {}, gainModule(),
                                                       keySet);
                  }),
                  expected);
        EXPECT_EQ(outcome([&] { PA::Writer::writePatch(out, patchMetadata(false), {}, {}, softwareVersion(), keySet); }),
                  expected);
        EXPECT_EQ(out.str(), "") << expected;
    };
    // A list without keys and a value that is no list fail with different messages, and the three
    // writers have to agree on each.
    writeAll("[]", "runtime_error: no matching key found!");
    writeAll(R"({"keys":[]})", "runtime_error: not a keyset!");

    // The user key set: a missing or shared signing-key file writes nothing either.
    Morvel::Testing::TemporaryDirectory folder;
    auto const file = folder / "signing-keys.json";
    // Replaces the source of the user key for the rest of the test. The file does not exist yet
    // and is created and changed only after this, so the last check passes only if a source that
    // has failed before looks at the file again.
    Vesk::Persistency::Keys::installSigningKeySource(
        std::make_shared<Vesk::Persistency::Keys::FileSigningKeySource>(file.string()));
    writeAll({}, "runtime_error: No signing key set available");
    writeText(file, m_keys.keySet());
    // By default permissions replaces the bits already set, so group read is all that is left
    // beyond the owner, and that alone has to be enough for a refusal.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    writeAll({}, "runtime_error: Signing key file must be private to its owner");
    // Only the access has changed since the refusal, not the content, so the write that now
    // succeeds shows that the permissions were the reason.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    EXPECT_EQ(readInstrument(writeInstrument(false, false)), "ok false");
}

/// No log line or message on any key path holds key material.
TEST_F(Containers, KeyPathsLogNoKeyMaterial)
{
    // In a JWK of type EC the member d holds the private value, so these are the texts that must
    // not turn up anywhere.
    std::vector<std::string> secrets;
    auto const keys = boost::json::parse(m_keys.keySet()).as_array();
    for (auto const& key : keys)
        secrets.emplace_back(key.at("d").as_string());
    auto const someKey = boost::json::serialize(keys[0]);
    std::string messages;
    // Keeps the text of each outcome, whether the call succeeds or fails. The single results are
    // not checked, only what they say.
    auto record = [&](std::function<void()> const& call) { messages += signedOutcome(call) + "\n"; };

    // Has to exist before the first call, so that the lines logged on the paths below are
    // captured.
    LogCapture log;
    {
        std::ostringstream out;
        record([&] { writeInstrument(false, false); });
        record([&] { writeInstrument(true, true); });
        record([&] { writePreset(false, false); });
        record([&] { writePatch(false, true); });
        // Refused key sets and unloadable keys.
        record([&] { S::extractKey(someKey, "x"); });
        // Dropping the last character removes the key's closing brace, so this list is not valid
        // JSON but still carries the private value. The call after it passes valid JSON with a
        // number behind the key.
        record([&] { S::extractKey("[" + someKey.substr(0, someKey.size() - 1) + "]", "x"); });
        record([&] { S::extractKey("[" + someKey + ",5]", "x"); });
        auto broken = someKey;
        // The four characters replaced are EC with its two quotes. The result is still valid JSON
        // and still holds the private value, but its key type has changed.
        broken.replace(broken.find("\"EC\""), 4, "\"ECX\"");
        record([&] { S::writeSignedContent(out, "c", "{}", broken); });
        auto const d = broken.find("\"d\":\"") + 5;
        auto shortD = someKey;
        shortD.erase(d, 10);
        record([&] { S::writeSignedContent(out, "c", "{}", shortD); });
        // A refused signing-key file.
        Morvel::Testing::TemporaryDirectory folder;
        writeText(folder / "keys.json", m_keys.keySet());
        // Opens the file to everyone, so the source refuses it. The three writes that follow ask
        // for the user key and therefore go through this source.
        std::filesystem::permissions(folder / "keys.json", std::filesystem::perms::all);
        Vesk::Persistency::Keys::installSigningKeySource(
            std::make_shared<Vesk::Persistency::Keys::FileSigningKeySource>((folder / "keys.json").string()));
        record([&] { writeInstrument(false, false); });
        record([&] { writePatch(false, false); });
        record([&] { writePreset(false, false); });
    }
    auto const logged = log.text();
    // Shows that the refused file was really reached. Without this the searches below could pass
    // simply because nothing had been recorded.
    EXPECT_NE(messages.find("Signing key file must be private to its owner"), std::string::npos) << messages;
    for (auto const& secret : secrets) {
        // No piece of any secret: every 16-character window of it.
        for (std::size_t at = 0; at + 16 <= secret.size(); ++at) {
            // A secret of 20 characters gives five windows, starting at 0 to 4. The loop adds 16
            // to the position and does not subtract it from the size, because the subtraction
            // would wrap around for a shorter secret; such a secret has no window at all.
            auto const piece = secret.substr(at, 16);
            ASSERT_EQ(logged.find(piece), std::string::npos);
            ASSERT_EQ(messages.find(piece), std::string::npos) << messages;
        }
    }
}

/// Our containers verify in python3-jwcrypto over the protected header and the raw payload.
TEST_F(Containers, IndependentVerifierAcceptsOurContainers)
{
    // Without the outside tool the test is skipped and does not fail, so a run that lacks it says
    // nothing about these containers.
    if (!pythonHas("jwcrypto"))
        GTEST_SKIP() << "needs /usr/bin/python3 with jwcrypto";
    struct Written {
        std::string text;
        std::string_view kid;
    };
    // Each key ID must belong to the key its text was signed with, since it selects the public key
    // handed to the verifier: the user key for the first two and the factory key for the preset.
    Written const files[] = {{writeInstrument(false, false), S::instrumentKind.userKeyId},
                             {writePatch(false, false), S::patchKind.userKeyId},
                             {writePreset(true, true), S::presetKind.factoryKeyId}};
    for (auto const& file : files) {
        // A '.' also separates the parts of a compact JWS, so a payload that holds one shows that
        // the verifier takes the payload raw and whole. Should the sample content ever lose its
        // dots, the test stops here and does not go on to check less.
        ASSERT_NE(file.text.find('.', file.text.find('@')), std::string::npos) << "the payload holds a '.'";
        Morvel::Testing::TemporaryDirectory folder;
        writeText(folder / "cases.json",
                  boost::json::serialize(boost::json::object{
                      {"jwk", boost::json::parse(m_keys.table().at(std::string(file.kid)))},
                      {"texts", boost::json::array{boost::json::string(file.text)}}}));
        // The script leaves its answers in the same folder, so its success is checked before the
        // file is read. One text goes in, so one "ok" has to come out.
        ASSERT_TRUE(runPython("check_signed_content.py", "verify '" + folder.path().string() + "'"));
        EXPECT_EQ(readText(folder / "results.json"), R"(["ok"])") << file.kid;
    }
}

} // namespace

namespace {

/// Writes the fuzzers' seed corpora when MORVEL_FUZZ_SEED_DIR names a folder:
/// signed containers (public data only: the signatures and the verification
/// table) and the payloads for the payload-stage fuzzer.
TEST_F(Containers, SeedCorpora)
{
    char const* folder = std::getenv("MORVEL_FUZZ_SEED_DIR");
    if (folder == nullptr)
        GTEST_SKIP() << "writes seeds only when MORVEL_FUZZ_SEED_DIR is set";
    std::filesystem::path const root(folder);
    // Folders that already exist are accepted, so the seeds can be written to the same place
    // again.
    std::filesystem::create_directories(root / "signed_corpus");
    std::filesystem::create_directories(root / "payload_corpus");
    struct Seed {
        char const* name;
        std::string text;
        // Becomes the first byte of a payload seed and tells the kinds apart: 0 for instruments, 1
        // for patches, 2 for presets and, further down, 3 for the manifest.
        char stage;
    };
    Seed const seeds[] = {{"instrument", writeInstrument(false, false), 0},
                          {"factory-instrument", writeInstrument(true, true), 0},
                          {"patch", writePatch(false, false), 1},
                          {"preset", writePreset(false, false), 2},
                          {"factory-preset", writePreset(true, true), 2}};
    for (auto const& seed : seeds) {
        writeText(root / "signed_corpus" / seed.name, seed.text);
        // The byte is added with the count constructor because stage 0 is a NUL, at which a C
        // string would end. The signed seeds carry no such byte.
        writeText(root / "payload_corpus" / seed.name, std::string(1, seed.stage) + payloadOf(seed.text));
    }
    std::ostringstream manifest;
    Vesk::Persistency::Manifest::Writer::writeManifest(manifest, gainManifest());
    // The manifest is written bare and not in a container, so it has a payload seed but no signed
    // one.
    writeText(root / "payload_corpus" / "manifest", std::string(1, '\3') + manifest.str());
    // The table lies next to the two corpora and not inside them, so it does not count as a seed
    // itself.
    writeText(root / "verification-keys.json", Vesk::Persistency::Keys::serializeVerificationKeys(m_keys.table()));
}

} // namespace
