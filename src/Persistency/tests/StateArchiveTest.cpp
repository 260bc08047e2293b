/*
 * Runs small archives through the reader, the unarchiver and the writer and compares the outcome,
 * the delivered domains and the log with exact expected texts. Most tests are tables of rows, and
 * the row's input is streamed into each failed check so that the row can be found. The unarchive()
 * helper joins the pieces: it parses a text, hands the elements to a Recorder through the
 * callbacks model and returns what was seen, also when reading ended early. Later tests work on
 * single elements, on the round trip through text, and on the size limits and the release of
 * property values. Messages are matched word for word, so rewording one in the reader breaks rows
 * here.
 */
#include "Persistency/StateArchive.h"

#include "Engine/InstrumentLimits.h"

#include "Persistency/DescriptorJson.h"

#include "Persistency/Testing/Outcome.h"

#include "Json/Json.h"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace json = boost::json;
namespace E = Vesk::Engine;
namespace P = Vesk::Persistency;
using PersistencyTesting::outcome;
using PersistencyTesting::parse;
using PersistencyTesting::text;

/// Notes every delivered domain as "<domain>(<entries>)", in order.
struct Recorder {
    // A pointer, so that a copy of the recorder still appends to the same list and the call
    // operators can be const. The list has to outlive the recorder.
    std::vector<std::string>* delivered;
    void operator()(E::Commands::GridState const& grid) const
    {
        // Only the vertices are counted. A grid that lost its edges would look the same here, so
        // edges are covered by comparing whole archives instead.
        delivered->push_back("grid(" + std::to_string(grid.vertices.size()) + ")");
    }
    void operator()(std::vector<E::ModuleInstanceDescriptor> const& instances) const
    {
        delivered->push_back("instances(" + std::to_string(instances.size()) + ")");
    }
    void operator()(P::CcMap const& cc) const { delivered->push_back("ccMapping(" + std::to_string(cc.size()) + ")"); }
    void operator()(E::ParameterControlConnectionsDescriptor const& connections) const
    {
        delivered->push_back("controlledParameters(" + std::to_string(connections.size()) + ")");
    }
    void operator()(E::HostAutomationMappingDescriptor const& host) const
    {
        delivered->push_back("hostAutomationMapping(" + std::to_string(host.size()) + ")");
    }
};

// What one run left behind. The result is "ok" or the refusal with its kind in front; the other
// two hold what happened up to that point, so a run that ended early still shows the domains that
// had arrived.
struct Unarchived {
    std::string result;
    std::vector<std::string> delivered;
    std::string log;
};

/// Parses the archive text and unarchives it into a recorder.
Unarchived unarchive(std::string const& archiveText)
{
    Unarchived out;
    // Set up before the parse, because reading the elements can log too, for example on an invalid
    // version number. Its text is taken after the run.
    PersistencyTesting::LogCapture log;
    P::V1::detail::UnarchiveCallbacksModel<Recorder> callbacks{Recorder{&out.delivered}};
    // The document parse sits inside the guarded call as well, so a text that is refused there,
    // such as one nested too deep, becomes a result like other refusals.
    out.result = outcome([&] {
        P::V1::detail::unarchiveImpl(P::Reader::parseArchive(Vesk::Json::parseDocument(archiveText)), callbacks);
    });
    out.log = log.text();
    return out;
}

// Two version numbers meet here: the outer 1 belongs to the element, the inner 2 is the archive
// version that the header's own parser reads. With archive version 2 both software texts are
// required; HeaderVersions has rows where the build is left out or is a number.
std::string const header =
    R"({"domain":"content","version":1,"state":{"version":2,"softwareVersion":"1.0","softwareBuild":"abc 2026"}})";
std::string const goodCc =
    R"({"domain":"ccMapping","version":1,"state":{"ccMapping":[{"instanceID":"a","parameterID":"p","ccFunction":1}]}})";
// Carries no version. An element without one is read as version 1, which the host automation
// format accepts, while version 2 is refused.
std::string const goodHost = R"({"domain":"hostAutomationMapping","state":{"hostAutomation":[{"hostParameterIndex":1}]}})";

// Joins the parts without escaping, so the domain must be plain text and the state must already be
// JSON. For example, element("grid", 1, "{}") gives {"domain":"grid","version":1,"state":{}}.
std::string element(char const* domain, int version, std::string const& state)
{
    return std::string(R"({"domain":")") + domain + R"(","version":)" + std::to_string(version) + R"(,"state":)" +
           state + "}";
}

// An instance that reads without complaint, with empty lists, used as it stands or as a base whose
// fields a test replaces. The line break inside the raw string is mere white space to JSON.
std::string const instance = R"({"moduleID":"m","instanceID":"i","moduleName":"M","moduleVersion":1,"parameters":[],
    "properties":[],"parameterControlSignals":[],"observables":[],"inputs":[],"outputs":[]})";

// A fault in one element either costs that element alone and leaves a line in the log, or it ends
// the whole load with an exception. The rows fix which fault does which, domain by domain.
TEST(StateArchive, ChunkFailuresSkipOrEnd)
{
    struct Row {
        std::string bad;   // one element
        std::string ends;  // empty: the element is skipped with this log message
        // Begins inside the quotes of the log line, with the domain and its closing quote, because
        // the check below puts the common start of the message in front. Empty for rows that end
        // the load.
        std::string skippedMessage;
    };
    // In all five domains an unknown format version or a missing list ends the load. A list of the
    // wrong type differs: grid and instances are skipped, while the other three end the load.
    // Within an instance a missing moduleID skips the element, yet an input that is no object or a
    // moduleVersion of 1.5 ends the load.
    std::vector<Row> const rows{
        // grid
        {element("grid", 1, R"({"vertices":{},"edges":[]})"), "", "grid' : Vector must convert from JSON array!"},
        {element("grid", 1, R"({"vertices":[{"annotation":1}],"edges":[]})"), "",
         "grid' : Not a valid Vertex! No module or instance ID present or not a string!"},
        {element("grid", 1, R"({"vertices":[],"edges":{}})"), "", "grid' : GridEdges must convert from JSON array!"},
        {element("grid", 1, R"({"vertices":[],"edges":[1]})"), "", "grid' : GridEdge must convert from JSON object!"},
        {element("grid", 2, R"({"vertices":[],"edges":[]})"), "runtime_error: Unknown format version while loading Grid", ""},
        {element("grid", 1, R"({"edges":[]})"), "boost.json: no referenced value", ""},
        {element("grid", 1, R"({"vertices":[]})"), "boost.json: no referenced value", ""},
        // instances
        {element("instances", 3, R"({"instances":{}})"), "", "instances' : Vector must convert from JSON array!"},
        {element("instances", 3, R"({"instances":[{"instanceID":"i"}]})"), "",
         "instances' : No moduleID present or not a string!"},
        {element("instances", 2, R"({"instances":[5]})"), "",
         "instances' : Module Instance must be converted from JSON object!"},
        {element("instances", 4, R"({"instances":[]})"),
         "runtime_error: Unknown format version while loading instances", ""},
        {element("instances", 3, R"({"other":[]})"), "boost.json: no referenced value", ""},
        {element("instances", 3,
                 R"({"instances":[{"moduleID":"m","instanceID":"i","moduleName":"M","moduleVersion":1,"parameters":[],
                    "properties":[],"parameterControlSignals":[],"observables":[],"inputs":[7],"outputs":[]}]})"),
         "boost.json: value is not an object", ""},
        {element("instances", 3,
                 R"({"instances":[{"moduleID":"m","instanceID":"i","moduleName":"M","moduleVersion":1.5,"parameters":[],
                    "properties":[],"parameterControlSignals":[],"observables":[],"inputs":[],"outputs":[]}]})"),
         "boost.json: not exact", ""},
        // ccMapping
        {element("ccMapping", 2, R"({"ccMapping":[]})"), "runtime_error: Unknown format version while loading CcMapping",
         ""},
        {element("ccMapping", 1, "{}"), "boost.json: no referenced value", ""},
        {element("ccMapping", 1, R"({"ccMapping":{}})"), "boost.json: value is not an array", ""},
        // controlledParameters
        {element("controlledParameters", 1, R"({"connections":[{"signalID":"x"}]})"), "",
         "controlledParameters' : Error parsing parameter signal connection"},
        {element("controlledParameters", 2, R"({"connections":[]})"),
         "runtime_error: Unknown format version while loading signal connections", ""},
        {element("controlledParameters", 1, "{}"), "boost.json: no referenced value", ""},
        {element("controlledParameters", 1, R"({"connections":"x"})"), "boost.json: value is not an array", ""},
        // hostAutomationMapping
        {element("hostAutomationMapping", 2, R"({"hostAutomation":[]})"),
         "runtime_error: Unknown format version while loading Host Automation Mapping", ""},
        {element("hostAutomationMapping", 1, "{}"), "boost.json: no referenced value", ""},
        {element("hostAutomationMapping", 1, R"({"hostAutomation":1})"), "boost.json: value is not an array", ""},
    };
    for (auto const& row : rows) {
        // The bad element stands between two good ones. The ccMapping before it shows that earlier
        // domains were delivered, and the host mapping after it arrives only if the load went on.
        auto const got = unarchive("[" + header + "," + goodCc + "," + row.bad + "," + goodHost + "]");
        if (row.ends.empty()) {
            EXPECT_EQ(got.result, "ok") << row.bad;
            EXPECT_EQ(got.delivered, (std::vector<std::string>{"ccMapping(1)", "hostAutomationMapping(1)"})) << row.bad;
            EXPECT_EQ(got.log, "ERROR: Unable to load chunk for '" + row.skippedMessage + "\n") << row.bad;
        } else {
            EXPECT_EQ(got.result, row.ends) << row.bad;
            // What was delivered before the fault is not taken back, so a caller that gets the
            // exception has already received part of the archive. The exception carries the
            // reason, and nothing is logged.
            EXPECT_EQ(got.delivered, (std::vector<std::string>{"ccMapping(1)"})) << row.bad;
            EXPECT_EQ(got.log, "") << row.bad;
        }
    }
}

// Delivery follows the position of the elements. The header may stand anywhere, but without one
// nothing is delivered, so it is looked for before the first delivery.
TEST(StateArchive, DomainsArriveInArchiveOrder)
{
    struct Row {
        std::string archive;
        std::string result;
        std::vector<std::string> delivered;
        std::string log;
    };
    auto const grid = element("grid", 1, R"({"vertices":[{"instanceID":"a"}],"edges":[]})");
    auto const instances = element("instances", 1, R"({"instances":[)" + instance + "]}");
    auto const connections = element("controlledParameters", 1, R"({"connections":[]})");
    // The fourth row has the grid in front of the header and still gets it first. A repeated
    // ccMapping is delivered twice rather than merged, and a second header is passed over without
    // a log line. Domain names are case sensitive: 'Grid' is unknown, gets logged and does not
    // stop the ccMapping after it.
    std::vector<Row> const rows{
        {"[]", "invalid_argument: no archive header found!", {}, ""},
        {"[" + goodCc + "]", "invalid_argument: no archive header found!", {}, ""},
        {"[" + header + "]", "ok", {}, ""},
        {"[" + grid + "," + header + "," + instances + "," + goodCc + "," + connections + "," + goodHost + "]",
         "ok",
         {"grid(1)", "instances(1)", "ccMapping(1)", "controlledParameters(0)", "hostAutomationMapping(1)"},
         ""},
        {"[" + header + "," + goodCc + "," + goodCc + "," + header + "]", "ok", {"ccMapping(1)", "ccMapping(1)"}, ""},
        {"[" + header + "," + element("Grid", 1, "{}") + "," + element("", 1, "{}") + "," + goodCc + "]",
         "ok",
         {"ccMapping(1)"},
         "ERROR: Unknown domain 'Grid' in archive chunk!\nERROR: Unknown domain '' in archive chunk!\n"},
        // Only the first header counts, also when a later one is broken.
        {"[" + header + R"(,{"domain":"content","state":{}},)" + goodCc + "]", "ok", {"ccMapping(1)"}, ""},
        {"[" + std::string(R"({"domain":"content","state":{}},)") + header + "," + goodCc + "]",
         "boost.json: no referenced value", {}, ""},
    };
    for (auto const& row : rows) {
        auto const got = unarchive(row.archive);
        EXPECT_EQ(got.result, row.result) << row.archive;
        EXPECT_EQ(got.delivered, row.delivered) << row.archive;
        EXPECT_EQ(got.log, row.log) << row.archive;
    }
}

// Each state is tried twice: by the header parser alone and as part of a whole archive. The two
// can differ, since the parser accepts versions that the unarchiver then refuses, such as 3.
TEST(StateArchive, HeaderVersions)
{
    struct Row {
        char const* state;
        // The two spaces are kept when the software texts are empty, so version 1 without them
        // reads "1  ".
        std::string parsed; // "version softwareVersion softwareBuild" or the refusal
        std::string unarchived;
    };
    std::string const malformed = "invalid_argument: originating software information is missing or malformed";
    std::string const invalid = "invalid_argument: invalid archive header";
    std::string const unknown = "runtime_error: Unknown archive version";
    // The text "0.1" is read as version 1, but the text "1" is refused, and so is 2.0, which is a
    // floating-point number in JSON. Versions 0 and 1 do not need the software texts and ignore a
    // wrong type there. Cut to 32 bits, 4294967296 would become 0, 4294967298 would become 2 and
    // -4294967295 would become 1, all of which would load; the rows demand a refusal instead.
    std::vector<Row> const rows{
        {R"({"version":"0.1"})", "1  ", "ok"},
        {R"({"version":0})", "0  ", "ok"},
        {R"({"version":1,"softwareVersion":5})", "1  ", "ok"},
        {R"({"version":2,"softwareVersion":"1.2","softwareBuild":"b"})", "2 1.2 b", "ok"},
        {R"({"version":2,"softwareVersion":"1.2"})", malformed, malformed},
        {R"({"version":2,"softwareVersion":"1.2","softwareBuild":3})", malformed, malformed},
        {R"({"version":3,"softwareVersion":"1","softwareBuild":"b"})", "3 1 b", unknown},
        {R"({"version":"1"})", invalid, invalid},
        {R"({"version":2.0})", invalid, invalid},
        {R"({"version":null})", invalid, invalid},
        {R"({"version":[2]})", invalid, invalid},
        {R"({})", "boost.json: no referenced value", "boost.json: no referenced value"},
        // Beyond 32 bits nothing is truncated into a known version.
        {R"({"version":4294967296})", unknown, unknown},
        {R"({"version":4294967298,"softwareVersion":"1","softwareBuild":"b"})", unknown, unknown},
        {R"({"version":18446744073709551615})", unknown, unknown},
        {R"({"version":-4294967295})", unknown, unknown},
        {R"({"version":4294967295,"softwareVersion":"1","softwareBuild":"b"})", "4294967295 1 b", unknown},
    };
    for (auto const& row : rows) {
        // Built directly from the parsed state, so this first check involves the header parser and
        // not the reading of elements.
        P::StateElement const headerElement{"content", 1, parse(row.state).as_object()};
        std::string parsed;
        auto const result = outcome([&] {
            auto const h = P::Chunks::ArchiveHeader::parse(headerElement);
            parsed = std::to_string(h.version) + " " + h.softwareVersion + " " + h.softwareBuild;
        });
        // One column serves both cases: the fields when the parse succeeded, otherwise the
        // refusal. On a refusal the text in parsed is still empty and would say nothing.
        EXPECT_EQ(result == "ok" ? parsed : result, row.parsed) << row.state;
        auto const got = unarchive("[" + text(json::value_from(headerElement)) + "," + goodCc + "]");
        EXPECT_EQ(got.result, row.unarchived) << row.state;
        // The one good ccMapping arrives if the header is accepted. A refused header must stop the
        // load before anything is delivered.
        EXPECT_EQ(got.delivered.size(), row.unarchived == "ok" ? 1u : 0u) << row.state;
    }
}

// Covers the step from one JSON value to a StateElement, before its domain or format is looked at.
TEST(StateArchive, ElementJson)
{
    struct Row {
        char const* json;
        std::string result; // "domain version state" or the refusal
        std::string log;
    };
    std::string const invalidVersion = "runtime_error: invalid version number";
    std::string const invalidLog = "ERROR: Invalid version number when parsing archive\n";
    // An absent version means 1, and a key that is not known, like "x", is dropped. A version that
    // is present must be a JSON integer from 1 to 4294967295; 0, 1.0, "1" and null are all refused
    // instead of falling back to 1. Only these version faults write to the log; a missing or
    // mistyped domain or state is reported by the exception alone.
    std::vector<Row> const rows{
        {R"({"domain":"grid","state":{"a":1},"x":0})", R"(grid 1 {"a":1})", ""},
        {R"({"domain":"grid","version":3,"state":{}})", "grid 3 {}", ""},
        {R"({"domain":"grid","version":4294967295,"state":{}})", "grid 4294967295 {}", ""},
        {R"({"domain":"grid","version":4294967296,"state":{}})", invalidVersion, invalidLog},
        {R"({"domain":"grid","version":4294967298,"state":{}})", invalidVersion, invalidLog},
        {R"({"domain":"grid","version":0,"state":{}})", invalidVersion, invalidLog},
        {R"({"domain":"grid","version":-1,"state":{}})", invalidVersion, invalidLog},
        {R"({"domain":"grid","version":1.5,"state":{}})", invalidVersion, invalidLog},
        {R"({"domain":"grid","version":1.0,"state":{}})", invalidVersion, invalidLog},
        {R"({"domain":"grid","version":"1","state":{}})", invalidVersion, invalidLog},
        {R"({"domain":"grid","version":true,"state":{}})", invalidVersion, invalidLog},
        {R"({"domain":"grid","version":null,"state":{}})", invalidVersion, invalidLog},
        {R"({"version":1,"state":{}})", "boost.json: no referenced value", ""},
        {R"({"domain":1,"state":{}})", "boost.json: value is not a string", ""},
        {R"({"domain":"grid"})", "boost.json: no referenced value", ""},
        {R"({"domain":"grid","state":[]})", "boost.json: value is not an object", ""},
        {R"("grid")", "boost.json: value is not an object", ""},
    };
    for (auto const& row : rows) {
        // A new capture for each row, so that a message is compared with the row that caused it.
        PersistencyTesting::LogCapture log;
        std::string read;
        auto const result = outcome([&] {
            auto const e = json::value_to<P::StateElement>(parse(row.json));
            read = e.domain + " " + std::to_string(e.version) + " " + text(e.state);
        });
        EXPECT_EQ(result == "ok" ? read : result, row.result) << row.json;
        EXPECT_EQ(log.text(), row.log) << row.json;
    }
    EXPECT_EQ(outcome([] { P::Reader::parseArchive(parse("{}")); }), "boost.json: value is not an array");
    // Too deep a text is refused by the document parse before anything is built.
    auto const deep = unarchive(std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_EQ(deep.result, "boost.json: too deep");
}

TEST(StateArchive, ArchiveOfAnEmptyStateAndItsTextRoundTrip)
{
    // With nothing to save, an archive still holds the header and all five domains, each with an
    // empty list. A reader can therefore count on the list being there, and its absence ends a
    // load.
    auto const archive = P::V1::archive({}, {}, {}, {}, {}, {"1.2.3", "0123abc 2026-12-26"});
    std::vector<std::pair<std::string, std::uint32_t>> domains;
    for (auto const& e : archive)
        domains.emplace_back(e.domain, e.version);
    // These are the versions of the elements, so "content" shows 1 although the archive version
    // inside its state is 2. Instances are written as version 3, while versions 1 and 2 are still
    // read.
    EXPECT_EQ(domains, (std::vector<std::pair<std::string, std::uint32_t>>{{"content", 1},
                                                                           {"grid", 1},
                                                                           {"instances", 3},
                                                                           {"ccMapping", 1},
                                                                           {"controlledParameters", 1},
                                                                           {"hostAutomationMapping", 1}}));
    // In memory the written versions are unsigned JSON integers; they read back as well.
    for (auto const& e : archive)
        EXPECT_EQ(json::value_to<P::StateElement>(json::value_from(e)), e);
    std::ostringstream out;
    P::Writer::writeArchive(out, archive);
    // Compares the exact text, which also fixes the order of the keys and the absence of white
    // space. Comparing parsed values would not notice a change in either.
    EXPECT_EQ(out.str(),
              R"([{"domain":"content","version":1,"state":{"version":2,"softwareVersion":"1.2.3","softwareBuild":"0123abc 2026-12-26"}},)"
              R"({"domain":"grid","version":1,"state":{"vertices":[],"edges":[]}},)"
              R"({"domain":"instances","version":3,"state":{"instances":[]}},)"
              R"({"domain":"ccMapping","version":1,"state":{"ccMapping":[]}},)"
              R"({"domain":"controlledParameters","version":1,"state":{"connections":[]}},)"
              R"({"domain":"hostAutomationMapping","version":1,"state":{"hostAutomation":[]}}])");
    EXPECT_EQ(P::Reader::parseArchive(Vesk::Json::parseDocument(out.str())), archive);
    // The header is the first element written, so front() is enough to find it here.
    EXPECT_EQ(P::Chunks::ArchiveHeader::parse(archive.front()), P::Chunks::ArchiveHeader(2, "1.2.3", "0123abc 2026-12-26"));

    // A full archive comes back element for element, and every domain arrives.
    P::SavedGridState grid;
    // One vertex, and likewise one entry in each of the other arguments below, so that each domain
    // is counted as 1 when the archive is read back.
    grid.vertices.push_back({"a", std::nullopt});
    grid.edges.midi.emplace_back("a", "b", "MO1", "MI1");
    // Read from a version 2 element, while archive() writes version 3, so instances from an older
    // format take part in the round trip too.
    auto const instances = P::Chunks::Instances::parse(
        {"instances", 2, parse(std::string(R"({"instances":[)") + instance + "]}").as_object()});
    auto const full = P::V1::archive(grid, instances, {{{"a", "p"}, 7}}, {{{"a", "s"}, {{"b", "q"}}}},
                                     {{3, {std::nullopt, "Three"}}}, {"1", "b"});
    std::ostringstream fullText;
    P::Writer::writeArchive(fullText, full);
    // Built on a monotonic resource, the same archive and the same text.
    auto const monotonic = P::V1::archive(grid, instances, {{{"a", "p"}, 7}}, {{{"a", "s"}, {{"b", "q"}}}},
                                          {{3, {std::nullopt, "Three"}}}, {"1", "b"},
                                          json::make_shared_resource<json::monotonic_resource>());
    // Boost.JSON compares values by content and not by memory resource, so the two archives can be
    // equal although their storage differs.
    EXPECT_EQ(monotonic, full);
    std::ostringstream monotonicText;
    P::Writer::writeArchive(monotonicText, monotonic);
    EXPECT_EQ(monotonicText.str(), fullText.str());
    // Copied out of a document that stays, or moved out of one on its own memory resource.
    auto const document = Vesk::Json::parseDocument(fullText.str());
    EXPECT_EQ(P::Reader::parseArchive(document), full);
    EXPECT_EQ(P::Reader::parseArchive(
                  Vesk::Json::parseDocument(fullText.str(), json::make_shared_resource<json::monotonic_resource>())),
              full);
    auto const got = unarchive(fullText.str());
    // The elements matched above as raw JSON; here their states also have to pass the parser of
    // each domain.
    EXPECT_EQ(got.delivered, (std::vector<std::string>{"grid(1)", "instances(1)", "ccMapping(1)",
                                                       "controlledParameters(1)", "hostAutomationMapping(1)"}));
    EXPECT_EQ(got.log, "");
}

TEST(StateArchive, JsonPropertyTextsCountAgainstTheDocumentLimit)
{
    // Each control character is one byte of the document and six of the
    // text its property holds ("\u0001"). One text is held to the document
    // limit, the texts of all values together to the instrument's.
    auto const limit = Vesk::Json::maxDocumentBytes;
    // Small enough to pass with short strings, and it is the "1 MiB" that the expected message
    // names.
    constexpr std::size_t together = std::size_t{1} << 20; // in place of the instrument's limit
    // The byte 0x01 is written as a six-character escape, so count characters give a text of 6 *
    // count + 2 bytes with the quotes.
    auto const controls = [](std::size_t count) { return json::value(json::string(std::string(count, '\x01'))); };
    // Starts from the plain instance and gives it its own ID and one JSON property. The ID matters
    // because the refusal names the module it was reading.
    auto const withProperty = [](std::string const& id, json::value value) {
        auto object = parse(instance).as_object();
        object["instanceID"] = id;
        object["properties"] = json::array{json::object{
            {"propertyID", "notes"}, {"propertyName", "Notes"}, {"type", "json"}, {"value", std::move(value)}}};
        return json::value(std::move(object));
    };
    struct Row {
        char const* name;
        json::array instances;
        std::string result;
        // Rows that give no limit of their own use the real one of the instrument.
        std::size_t textsLimit = Vesk::Engine::InstrumentLimits::documentBytes;
    };
    // In the first row the two quotes bring limit - 2 characters to exactly the limit, which is
    // still allowed. In the last row the texts measure 6 * 87381 + 2 = 524288 and 6 * 87382 + 2 =
    // 524294 bytes, together 1048582, or 6 more than 1 MiB. With 87381 characters in both they
    // would fit exactly, so the one extra character causes the refusal, and it falls on 'k', the
    // second instance.
    Row rows[] = {
        {"one text of exactly the limit",
         json::array{withProperty("i", json::string(std::string(limit - 2, 'x')))}, "ok"},
        {"one text that writes back past it", json::array{withProperty("i", controls(limit / 6 + 1))},
         "other: Value of property 'notes' of module 'i' (m) is too large to load"},
        {"two texts that pass the instrument's limit together",
         json::array{withProperty("i", controls(together / 12)), withProperty("k", controls(together / 12 + 1))},
         "other: Value of property 'notes' of module 'k' (m) is too large to load: the texts of the instrument's "
         "values would pass the 1 MiB",
         together},
    };
    for (auto& row : rows) {
        // Moves the instances out of the row to avoid copying large strings. This is why the table
        // and the loop variable are not const, and a row can be used only once.
        P::StateElement const element{"instances", 3, json::object{{"instances", std::move(row.instances)}}};
        std::vector<E::ModuleInstanceDescriptor> read;
        EXPECT_EQ(outcome([&] { read = P::Chunks::Instances::parse(element, row.textsLimit); }), row.result)
            << row.name;
        if (row.result == "ok") {
            // The property keeps its value as JSON text with the quotes, so its size is the full
            // limit and not limit - 2.
            EXPECT_EQ(std::get<E::JSONPropertyDescriptor>(read.at(0).properties.at(0)).value.size(), limit);
        }
    }
    // The reader refuses such a value wherever it meets it, and says which.
    try {
        (void)P::fromJsonDetail::fromJson<E::PropertyDescription, 1>(
            json::value(json::object{{"propertyID", "notes"}, {"propertyName", "Notes"}, {"type", "json"},
                                     {"value", json::array{controls(limit / 12 + 1), controls(limit / 12)}}}));
        // Reached only if no exception came, which would otherwise let the test pass unnoticed.
        ADD_FAILURE() << "read";
    } catch (P::PropertyTooLarge const& refused) {
        // No module is named here, unlike in the rows above, because a lone property is read
        // without the instance around it. Each of the two strings stays below the limit, and only
        // the array holding both passes it.
        EXPECT_STREQ(refused.what(), "Value of property 'notes' is too large to load");
        EXPECT_EQ(refused.propertyId, "notes");
    }
}

// A load that lays a patch over the instrument frees the stored values the
// patch replaces and nothing else; on a memory resource that gives nothing
// back value by value it frees nothing, so that what the element measures
// stays what it holds.
TEST(StateArchive, ReleasingFreesTheStoredValuesAPatchReplaces)
{
    // Both instances carry the same two properties and differ only in their ID, so a release that
    // matched by property alone would also hit 'k' and show up in the comparison.
    auto const withProperties = [](std::string const& id) {
        auto object = parse(instance).as_object();
        object["instanceID"] = id;
        object["properties"] = json::array{
            json::object{{"propertyID", "notes"}, {"propertyName", "Notes"}, {"type", "json"}, {"value", {1, 2, 3}}},
            json::object{{"propertyID", "name"}, {"propertyName", "Name"}, {"type", "string"},
                         {"value", std::string(100, 'n')}}};
        return json::value(std::move(object));
    };
    json::object const stored{{"instances", json::array{withProperties("i"), withProperties("k")}}};
    std::vector<E::ModuleInstanceDescriptor> patch(1);
    patch[0].instanceID = "i";
    // Names only "notes" of instance "i". The 100-character "name" of the same instance must
    // therefore survive, as must both values of "k".
    patch[0].properties = {E::JSONPropertyDescriptor{"notes", "Notes", "[4]"}};
    auto released = stored;
    // The expected state has null in place of the freed value. The key and the rest of the
    // property stay, so the shape of the element does not change.
    released.at("instances").as_array().at(0).as_object().at("properties").as_array().at(0).as_object().at("value") =
        nullptr;
    struct Row {
        char const* name;
        char const* domain;
        json::storage_ptr storage;
        // A reference to one of the two objects above, which live longer than the table.
        json::object const& expected;
    };
    Row const rows[] = {
        {"the value the patch replaces", "instances", {}, released},
        {"on a monotonic resource", "instances", json::make_shared_resource<json::monotonic_resource>(), stored},
        {"in another domain", "grid", {}, stored},
    };
    for (auto const& row : rows) {
        // The copy is made on the row's memory resource, so each row starts from the full state
        // and leaves the shared one as it was.
        P::StateElement element{row.domain, 3, json::object(stored, row.storage)};
        P::Chunks::Instances::releaseValues(element, patch);
        EXPECT_EQ(element.state, row.expected) << row.name;
    }
}

} // namespace
