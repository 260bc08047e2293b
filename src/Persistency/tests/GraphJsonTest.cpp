/*
 * Checks how the module graph's JSON is read and written: edges, vertices, controller mappings,
 * signal connections and host automation. The reader tests feed literal JSON to the readers and
 * compare the result, the exception text given by `outcome` and the captured log, so the wording
 * of messages is part of what is fixed here. Readers differ in how they treat bad entries: edges,
 * controller mappings and host automation can drop single entries, while signal connections refuse
 * the whole table. The last test writes each structure, pins its exact text and reads it back.
 */
#include "Persistency/GraphJson.h"

#include "Persistency/Testing/Outcome.h"

#include <boost/any.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
namespace E = Vesk::Engine;
namespace P = Vesk::Persistency;
namespace D = Vesk::Persistency::fromJsonDetail;
using PersistencyTesting::outcome;
using PersistencyTesting::parse;
using PersistencyTesting::text;
using Restored = E::Commands::GridState;

// These three edges serve both as reader input and as the exact text expected from the writer in
// EveryMapAndTheGridRoundTrip, so their key order and lack of spaces matter.
std::string const audioA = R"({"sourceInstance":"a","drainInstance":"b","type":"AUDIO","connection":{"source":"AO1","target":"AI1"}})";
std::string const midiM = R"({"sourceInstance":"m","drainInstance":"a","type":"MIDI","connection":{"source":"MO1","target":"MI1"}})";
std::string const audioB = R"({"sourceInstance":"b","drainInstance":"out","type":"AUDIO","connection":{"source":"AO1","target":"AI1"}})";

/// "a>b:AO1>AI1" per edge, audio then MIDI, for comparing edge lists in one line.
std::string edgesText(Restored::Edges const& edges)
{
    std::string result;
    // Generic because audio and MIDI edges are separate types with the same member names.
    auto add = [&](auto const& list, char const* kind) {
        for (auto const& e : list)
            result += std::string(kind) + " " + e.sourceInstance + ">" + e.drainInstance + ":" + e.source + ">" +
                      e.target + ";";
    };
    add(edges.audio, "A");
    add(edges.midi, "M");
    return result;
}

// Three outcomes are told apart. A value that is not an array, or an element that is not an
// object, throws and loses even the good edges before it. An element whose type is not exactly
// AUDIO or MIDI is passed over without a message. A known type with bad contents is logged and
// skipped. The element {"type":"audio"} lacks all else yet logs nothing, so the type is judged
// before the other fields.
TEST(GraphJson, EdgeListPolicy)
{
    struct Row {
        std::string array;
        // An empty string here means a successful read that found no edges, not a failure.
        std::string result; // the edges read, or the refusal
        std::string log;
    };
    std::string const refusedElement = "invalid_argument: GridEdge must convert from JSON object!";
    std::vector<Row> const rows{
        {"[" + audioA + "," + midiM + "," + audioB + "]", "A a>b:AO1>AI1;A b>out:AO1>AI1;M m>a:MO1>MI1;", ""},
        {"[]", "", ""},
        {"[" + audioA + ",5]", refusedElement, ""},
        {"[null]", refusedElement, ""},
        {"{}", "invalid_argument: GridEdges must convert from JSON array!", ""},
        // Unknown or missing types disappear silently.
        {R"([{"sourceInstance":"a","drainInstance":"b","type":"SIGNAL","connection":{"source":"s","target":"p"}},
            {"sourceInstance":"a","drainInstance":"b","connection":{"source":"s","target":"p"}},
            {"type":"audio"},{"type":7},{"type":null},)" + audioB + "]",
         "A b>out:AO1>AI1;", ""},
        // Malformed edges are logged and skipped, the others remain.
        {R"([{"sourceInstance":"a","drainInstance":"b","type":"AUDIO","connection":{"source":"AO1"}},)" + audioB + "]",
         "A b>out:AO1>AI1;",
         "ERROR: Unable to restore grid edge: Not a valid GridEdge! source or target missing or invalid.\n"},
        {R"([{"sourceInstance":"a","type":"MIDI","connection":{"source":"x","target":"y"}},
            {"sourceInstance":"a","drainInstance":5,"type":"AUDIO","connection":{"source":"x","target":"y"}}])",
         "",
         "ERROR: Unable to restore grid edge: Not a valid GridEdge! sourceInstance or drainInstance missing or invalid.\n"
         "ERROR: Unable to restore grid edge: Not a valid GridEdge! sourceInstance or drainInstance missing or invalid.\n"},
        {R"([{"sourceInstance":"a","drainInstance":"b","type":"MIDI","connection":[]},
            {"sourceInstance":"a","drainInstance":"b","type":"MIDI"}])",
         "",
         "ERROR: Unable to restore grid edge: Not a valid GridEdge! \"connection\" missing or invalid.\n"
         "ERROR: Unable to restore grid edge: Not a valid GridEdge! \"connection\" missing or invalid.\n"},
        {R"([{"sourceInstance":"a","drainInstance":"b","type":"MIDI","connection":{"source":"x","target":1}}])", "",
         "ERROR: Unable to restore grid edge: Not a valid GridEdge! source or target missing or invalid.\n"},
    };
    for (auto const& row : rows) {
        // A new capture for each row keeps the messages of one row out of the next row's
        // comparison.
        PersistencyTesting::LogCapture log;
        std::string read;
        auto const result = outcome([&] { read = edgesText(D::fromJson<Restored::Edges, 1>(parse(row.array))); });
        // One column serves both cases: after a successful read the edges are compared, after an
        // exception its text. `read` is still empty when the reader throws.
        EXPECT_EQ(result == "ok" ? read : result, row.result) << row.array;
        EXPECT_EQ(log.text(), row.log) << row.array;
    }
    // The single-edge readers refuse a non-object themselves.
    EXPECT_EQ(outcome([] { D::fromJson<Restored::Edges::AudioEdge, 1>(parse("1")); }), refusedElement);
    EXPECT_EQ(outcome([] { D::edgeDetail::gridEdgeFromJson<Restored::Edges::MidiEdge>(parse("[]")); }),
              refusedElement);
}

// A string instanceID is enough for a vertex, and an additional moduleID does no harm. A missing
// ID and one of the wrong type give the same refusal.
TEST(GraphJson, VertexReader)
{
    struct Row {
        char const* json;
        std::string result;
    };
    std::vector<Row> const rows{
        {R"({"instanceID":"a"})", "ok"},
        {R"({"instanceID":"a","moduleID":"x","annotation":null})", "ok"},
        {"[]", "invalid_argument: GridVertex must be converted from JSON object!"},
        {R"({"annotation":{}})", "invalid_argument: Not a valid Vertex! No module or instance ID present or not a string!"},
        {R"({"instanceID":3})", "invalid_argument: Not a valid Vertex! No module or instance ID present or not a string!"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(outcome([&] { D::fromJson<Restored::Vertex, 1>(parse(row.json)); }), row.result) << row.json;
    // A null annotation and an absent one must stay distinct: null gives a filled optional whose
    // any holds a JSON null, while a missing key leaves the optional empty. Reading null as absent
    // would lose the difference on the next save.
    auto const annotated = D::fromJson<Restored::Vertex, 1>(parse(R"({"instanceID":"a","annotation":null})"));
    // Stops the test before the empty optional would be dereferenced on the next line.
    ASSERT_TRUE(annotated.annotation.has_value());
    EXPECT_TRUE(boost::any_cast<json::value const&>(*annotated.annotation).is_null());
    EXPECT_FALSE((D::fromJson<Restored::Vertex, 1>(parse(R"({"instanceID":"a"})")).annotation.has_value()));
}

// Of the eleven entries two are kept, eight are logged and one, the second mapping for a/p, is
// dropped without a message. The log lines follow the order of the array.
TEST(GraphJson, CcMappingDropsBadEntriesOneByOne)
{
    // `cc` is pasted in as raw JSON, so the caller decides its type: 64.0 becomes a floating-point
    // number and "\"64\"" a string.
    auto const entry = [](char const* instance, char const* cc) {
        return std::string(R"({"instanceID":")") + instance + R"(","parameterID":"p","ccFunction":)" + cc + "}";
    };
    // The values probe the limits one by one. 127 is the highest accepted, and 64.0 is accepted as
    // 64 because the conversion loses nothing. 128 converts but is refused by the range check with
    // its own message, whereas 256, -1 and 64.5 already fail the conversion as "not exact". The
    // last two objects lack parameterID and ccFunction respectively.
    std::string const array = "[" + entry("a", "127") + "," + entry("b", "64.0") + "," + entry("c", "128") + "," +
                              entry("d", "256") + "," + entry("e", "-1") + "," + entry("f", "64.5") + "," +
                              entry("g", "\"64\"") + "," + entry("a", "3") + R"(,5,{"instanceID":"h","ccFunction":1},)" +
                              R"({"instanceID":"i","parameterID":"p"}])";
    PersistencyTesting::LogCapture log;
    auto const map = D::fromJson<P::CcMap, 1>(parse(array));
    // The key a/p appears twice, with 127 and later with 3; the first one stands.
    EXPECT_EQ(map, (P::CcMap{{{"a", "p"}, 127}, {{"b", "p"}, 64}}));
    EXPECT_EQ(log.text(), "ERROR: MIDI CC mapping refers to invalid CC function 128\n"
                          "ERROR: Error when parsing MIDI CC mapping data: not exact\n"
                          "ERROR: Error when parsing MIDI CC mapping data: not exact\n"
                          "ERROR: Error when parsing MIDI CC mapping data: not exact\n"
                          "ERROR: Error when parsing MIDI CC mapping data: not a number\n"
                          "ERROR: Error when parsing MIDI CC mapping data: value is not an object\n"
                          "ERROR: Error when parsing MIDI CC mapping data: no referenced value\n"
                          "ERROR: Error when parsing MIDI CC mapping data: no referenced value\n");
    // Tolerance applies to entries only: if the outer value is not an array, the reader throws.
    EXPECT_EQ(outcome([] { D::fromJson<P::CcMap, 1>(parse("{}")); }), "boost.json: value is not an array");
}

// Unlike the controller and host tables, one bad entry here costs the whole table, even when a
// valid one comes before it, as in the row ending in 7. Missing fields and wrong types inside the
// array share one message; only a value that is not an array lets the Boost.JSON text through.
TEST(GraphJson, SignalConnectionsRefuseTheWholeTable)
{
    std::string const refused = "invalid_argument: Error parsing parameter signal connection";
    struct Row {
        char const* json;
        std::string result;
    };
    std::vector<Row> const rows{
        {R"([{"signalInstanceID":"s","signalID":"lfo","connectedTo":[]}])", "ok"},
        {R"([{"signalInstanceID":"s","connectedTo":[]}])", refused},
        {R"([{"signalInstanceID":"s","signalID":"lfo","connectedTo":[{"instanceID":"a"}]}])", refused},
        {R"([{"signalInstanceID":"s","signalID":"lfo","connectedTo":{}}])", refused},
        {R"([{"signalInstanceID":"s","signalID":"lfo","connectedTo":[3]}])", refused},
        {R"([{"signalInstanceID":"s","signalID":"lfo"}])", refused},
        {R"([{"signalInstanceID":"s","signalID":"lfo","connectedTo":[]},7])", refused},
        {"{}", "boost.json: value is not an array"},
    };
    for (auto const& row : rows) {
        PersistencyTesting::LogCapture log;
        EXPECT_EQ(outcome([&] { D::fromJson<E::ParameterControlConnectionsDescriptor, 1>(parse(row.json)); }),
                  row.result)
            << row.json;
        // A refusal is reported by the exception alone, so nothing may appear in the log, nor may
        // a valid table produce a message.
        EXPECT_EQ(log.text(), "");
    }
    // The targets of one signal keep their order and their duplicates, so b/x stays listed twice.
    // A repeated signal is treated differently: the second s/lfo entry, with an empty list,
    // neither replaces nor clears the first.
    auto const table = D::fromJson<E::ParameterControlConnectionsDescriptor, 1>(parse(
        R"([{"signalInstanceID":"s","signalID":"lfo","connectedTo":[{"instanceID":"b","parameterID":"x"},{"instanceID":"a","parameterID":"y"},{"instanceID":"b","parameterID":"x"}]},
            {"signalInstanceID":"s","signalID":"env","connectedTo":[]},
            {"signalInstanceID":"s","signalID":"lfo","connectedTo":[]}])"));
    E::ParameterControlConnectionsDescriptor const expected{
        {{"s", "lfo"}, {{"b", "x"}, {"a", "y"}, {"b", "x"}}},
        {{"s", "env"}, {}},
    };
    EXPECT_EQ(table, expected);
}

// Only the index decides whether an entry survives. It must be a number that converts exactly into
// the range up to 65535, so 4.0 passes as 4, while 70000 and -1 are logged as "not exact". Five
// entries are kept, five logged, and the second one for index 511 is dropped silently in favour of
// the first.
TEST(GraphJson, HostAutomationDropsBadEntriesOneByOne)
{
    PersistencyTesting::LogCapture log;
    auto const table = D::fromJson<E::HostAutomationMappingDescriptor, 1>(parse(R"([
        {"hostParameterIndex":511,"instanceID":"a","parameterID":"p","name":"Cut"},
        {"hostParameterIndex":70000,"instanceID":"a","parameterID":"q"},
        {"hostParameterIndex":3,"name":"Only a name"},
        {"hostParameterIndex":4.0,"instanceID":"a"},
        {"hostParameterIndex":5,"instanceID":"a","parameterID":7,"name":false},
        {"hostParameterIndex":65535},
        {"hostParameterIndex":511,"name":"second"},
        {"hostParameterIndex":-1},
        {"hostParameterIndex":"2"},
        {"name":"x"},
        []])"));
    // Unusable optional fields empty their half of the entry instead of removing it. Index 4 has
    // an instance but no parameter, and index 5 has a number as parameterID and a bool as name, so
    // both remain with neither mapping nor name.
    E::HostAutomationMappingDescriptor const expected{
        {3, {std::nullopt, "Only a name"}},
        {4, {std::nullopt, std::nullopt}},
        {5, {std::nullopt, std::nullopt}},
        {511, {E::ParameterMappingKey("a", "p"), "Cut"}},
        {65535, {std::nullopt, std::nullopt}},
    };
    EXPECT_EQ(table, expected);
    EXPECT_EQ(log.text(), "ERROR: Error when parsing Host Automation mapping data: not exact\n"
                          "ERROR: Error when parsing Host Automation mapping data: not exact\n"
                          "ERROR: Error when parsing Host Automation mapping data: not a number\n"
                          "ERROR: Error when parsing Host Automation mapping data: no referenced value\n"
                          "ERROR: Error when parsing Host Automation mapping data: value is not an object\n");
    // As with controller mappings, an outer value of the wrong type throws instead of being
    // logged.
    EXPECT_EQ(outcome([] { D::fromJson<E::HostAutomationMappingDescriptor, 1>(parse("null")); }),
              "boost.json: value is not an array");
}

// Each text is pinned literally before it is read back, since a writer and reader that changed in
// the same way would still agree with each other but no longer with stored data.
TEST(GraphJson, EveryMapAndTheGridRoundTrip)
{
    // 0 and 127 are the two ends of the controller range the reader accepts.
    P::CcMap const cc{{{"a", "p"}, 0}, {{"a", "q"}, 127}, {{"b", "p"}, 64}};
    EXPECT_EQ(text(P::toJson(cc)),
              R"([{"instanceID":"a","parameterID":"p","ccFunction":0},{"instanceID":"a","parameterID":"q","ccFunction":127},{"instanceID":"b","parameterID":"p","ccFunction":64}])");
    EXPECT_EQ((D::fromJson<P::CcMap, 1>(parse(text(P::toJson(cc))))), cc);

    // The signals are given as lfo, env but written as env, lfo, in key order. Their targets are
    // not sorted: b/x stays ahead of a/y.
    E::ParameterControlConnectionsDescriptor const connections{{{"s", "lfo"}, {{"b", "x"}, {"a", "y"}}},
                                                               {{"s", "env"}, {}}};
    EXPECT_EQ(text(P::toJson(connections)),
              R"([{"signalInstanceID":"s","signalID":"env","connectedTo":[]},{"signalInstanceID":"s","signalID":"lfo","connectedTo":[{"instanceID":"b","parameterID":"x"},{"instanceID":"a","parameterID":"y"}]}])");
    EXPECT_EQ((D::fromJson<E::ParameterControlConnectionsDescriptor, 1>(parse(text(P::toJson(connections))))),
              connections);

    // The four entries cover parameter only, name only, both and neither. An absent half is left
    // out of the JSON instead of being written as null, and index 9, listed last here, is written
    // before 65535 because the order follows the number.
    E::HostAutomationMappingDescriptor const host{{0, {E::ParameterMappingKey("a", "p"), std::nullopt}},
                                                  {7, {std::nullopt, "Name"}},
                                                  {65535, {E::ParameterMappingKey("b", "q"), "Both"}},
                                                  {9, {std::nullopt, std::nullopt}}};
    EXPECT_EQ(text(P::toJson(host)),
              R"([{"hostParameterIndex":0,"instanceID":"a","parameterID":"p"},{"hostParameterIndex":7,"name":"Name"},{"hostParameterIndex":9},{"hostParameterIndex":65535,"instanceID":"b","parameterID":"q","name":"Both"}])");
    EXPECT_EQ((D::fromJson<E::HostAutomationMappingDescriptor, 1>(parse(text(P::toJson(host))))), host);

    P::SavedGridState saved;
    // The three vertices cover the annotation cases: an object, an explicit null and none. The
    // expected text below shows the null written out and the third vertex without the key.
    saved.vertices.push_back({"a", boost::any(parse(R"({"x":1})"))});
    saved.vertices.push_back({"b", boost::any(json::value(nullptr))});
    saved.vertices.push_back({"out", std::nullopt});
    saved.edges.audio.emplace_back("a", "b", "AO1", "AI1");
    saved.edges.audio.emplace_back("b", "out", "AO1", "AI1");
    saved.edges.midi.emplace_back("m", "a", "MO1", "MI1");
    EXPECT_EQ(text(P::toJson(saved.vertices)),
              R"([{"instanceID":"a","annotation":{"x":1}},{"instanceID":"b","annotation":null},{"instanceID":"out"}])");
    // The writer puts the audio edges before the MIDI edges in a single array; the type field lets
    // the reader separate them again.
    EXPECT_EQ(text(P::toJson(saved.edges)), "[" + audioA + "," + audioB + "," + midiM + "]");
    auto const edges = D::fromJson<Restored::Edges, 1>(parse(text(P::toJson(saved.edges))));
    EXPECT_EQ(edges.audio, saved.edges.audio);
    EXPECT_EQ(edges.midi, saved.edges.midi);
    // boost::any cannot be compared directly, so the vertices are read back singly and checked in
    // steps: the ID, whether an annotation exists, and then the JSON value inside it.
    for (std::size_t i = 0; i < saved.vertices.size(); ++i) {
        auto const vertex = D::fromJson<Restored::Vertex, 1>(parse(text(P::toJson(saved.vertices[i]))));
        EXPECT_EQ(vertex.instanceId, saved.vertices[i].instanceId);
        // Has to be an ASSERT, because the cast below dereferences the saved annotation after
        // testing only the one read back.
        ASSERT_EQ(vertex.annotation.has_value(), saved.vertices[i].annotation.has_value());
        if (vertex.annotation) {
            EXPECT_EQ(boost::any_cast<json::value const&>(*vertex.annotation),
                      boost::any_cast<json::value const&>(*saved.vertices[i].annotation));
        }
    }
}

} // namespace
