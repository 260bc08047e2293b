/*
 * Checks the JSON conversion of grid vertices and edges in both directions: reading a page's edit
 * into the command types and writing the notification types back out. Most tests go through
 * read(), which parses a text, runs the reader for the wanted type and flattens the outcome into
 * one string, so accepted and refused inputs can share a table. The later tests compare this
 * reader with the one for stored graphs, feed the writers' output back into the reader and take a
 * whole edit through the command parser. The tests share constant edge texts and no mutable state.
 */
#include "communication/Commands.h"
#include "communication/GraphJson.h"

#include "Persistency/GraphJson.h"

#include "Logging/Logging.h"

#include <Morvel/Testing/LogCapture.h>

#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
namespace E = Vesk::Engine;
namespace C = Vesk::communication;
using CommandGrid = E::Commands::GridChange;
using NotifiedGrid = E::Notifications::GridChange;
using LogCapture = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;

// Parsing and serializing again gives the expected text the serializer's own spelling of numbers
// and spaces. Boost.JSON objects keep the order in which members were inserted, so a wrong key
// order in a writer still shows up as a difference.
std::string golden(std::string_view text)
{
    return json::serialize(json::parse(text));
}

// A present JSON null gives "null" and an absent annotation gives "-", so the two stay distinct.
// An annotation holding anything but a json::value makes any_cast throw bad_any_cast, which read()
// does not catch, so the test fails instead of showing a refusal.
std::string annotationText(E::Annotation const& annotation)
{
    return annotation ? json::serialize(boost::any_cast<json::value const&>(*annotation)) : "-";
}

/// "type id module path vertexAnnotations instanceAnnotations", "-" for absent.
std::string render(CommandGrid::Vertex const& vertex)
{
    // Indexed by the numeric value of the vertex type, so the texts must stay in the order of the
    // enumerators. A value above 2 makes at() throw std::out_of_range, which read() lets through.
    static constexpr std::array<char const*, 3> types{"instance", "new-instance", "io"};
    // Fields are separated by single spaces without quoting, so an empty instance id leaves two
    // spaces in a row, as in "new-instance  Synth/Wave - - -".
    return std::string(types.at(static_cast<std::size_t>(vertex.type))) + " " + vertex.instanceID + " " +
           vertex.moduleID.value_or("-") + " " + vertex.presetPath.value_or("-") + " " +
           annotationText(vertex.vertexAnnotations) + " " + annotationText(vertex.instanceAnnotations);
}

// Serves all three edge kinds because they share the same four member names. Instances come before
// the space and connection ends after it: "(in>a AO1>AI1)" runs from AO1 of "in" to AI1 of "a".
// The parentheses keep neighbouring edges apart.
template <typename Edge>
std::string render(std::vector<Edge> const& edges)
{
    std::string text;
    for (auto const& edge : edges)
        text += "(" + edge.sourceInstance + ">" + edge.drainInstance + " " + edge.source + ">" + edge.target + ")";
    return text;
}

// The kinds appear in this fixed order whatever order the input had. A kind without edges leaves
// just its label and the spaces, so an empty grid renders as "audio  midi  signal ".
std::string render(CommandGrid::Edges const& edges)
{
    return "audio " + render(edges.audio) + " midi " + render(edges.midi) + " signal " + render(edges.signals);
}

/// The reader's result rendered, or the message of its std::invalid_argument.
template <typename T>
std::string read(std::string_view text)
{
    // Only the readers' refusals are turned into text. Malformed JSON makes json::parse throw a
    // system_error, which is not an invalid_argument, so a typing mistake in a table row fails the
    // test instead of passing for a refusal.
    try {
        // The overload of render is chosen by what the reader returns for T. The overloads have to
        // be declared above this template, because argument-dependent lookup does not search this
        // unnamed namespace for the engine's types.
        return render(C::fromJsonDetail::fromJson<T>(json::parse(text)));
    } catch (std::invalid_argument const& error) {
        return error.what();
    }
}

TEST(GraphUIJson, VertexMatrix)
{
    // What each type accepts of a "moduleID" and a "presetPath" given as a
    // string, a number (which counts as absent) or not at all.
    std::array<char const*, 3> const types{"instance", "new-instance", "io"};
    // A null pointer means that the key is left out of the text, while "7" writes the key with a
    // value of the wrong type. The entries are raw JSON, which is why the string carries its own
    // quotes.
    std::array<char const*, 3> const values{R"("X")", "7", nullptr};
    // A marker for "accepted", not a text the reader produces. The loop below replaces it with the
    // rendered vertex.
    constexpr char const* ok = "";
    constexpr char const* moduleFault = "Erroneous moduleID present";
    constexpr char const* pathFault = "Erroneous presetPath present";
    constexpr char const* neither = "New instances must have either a moduleID or a presetPath";
    constexpr char const* noModule = "No moduleID present or not a string";
    // [type][moduleID][presetPath]
    char const* const expected[3][3][3] = {
        {{moduleFault, moduleFault, moduleFault}, {pathFault, ok, ok}, {pathFault, ok, ok}},
        {{pathFault, ok, ok}, {ok, neither, neither}, {ok, neither, neither}},
        {{pathFault, ok, ok}, {noModule, noModule, noModule}, {noModule, noModule, noModule}},
    };
    // Runs all 27 combinations, with the indexes meaning the same in the table and in the value
    // lists. For t=1, m=0, p=0 the text is a new instance with both "X" values: the module id is
    // taken, so the preset path is refused and the entry is pathFault.
    for (std::size_t t = 0; t < 3; ++t)
        for (std::size_t m = 0; m < 3; ++m)
            for (std::size_t p = 0; p < 3; ++p) {
                std::string text = std::string(R"({"type":")") + types[t] + R"(","instanceID":"i")";
                if (values[m])
                    text += std::string(R"(,"moduleID":)") + values[m];
                if (values[p])
                    text += std::string(R"(,"presetPath":)") + values[p];
                text += "}";
                std::string want = expected[t][m][p];
                // Works out the rendering of an accepted vertex. An instance with a string module
                // id is always refused, so m == 0 here means an io or new-instance vertex that
                // keeps "X". A preset path survives only in a new instance without a module id:
                // t=1, m=1, p=0 gives "new-instance i - X - -".
                if (want.empty())
                    want = std::string(types[t]) + " i " + (m == 0 ? "X" : "-") + " " +
                           (t == 1 && m != 0 && p == 0 ? "X" : "-") + " - -";
                EXPECT_EQ(read<CommandGrid::Vertex>(text), want) << text;
            }
}

TEST(GraphUIJson, VertexChecksInOrder)
{
    // The expected text is either a rendered vertex or an error message, since read() returns both
    // in the same way.
    struct Row {
        char const* json;
        char const* expected;
    };
    // Rows with two faults show which check wins. {"type":"new-instance"} lacks an instance id and
    // also has neither module nor preset, yet only the missing instance id is reported. Type names
    // must match exactly, so "IO" and "Instance" are unknown.
    for (auto const& row : std::vector<Row>{
             {"[]", "GridVertex must be converted from JSON object!"},
             {"null", "GridVertex must be converted from JSON object!"},
             {R"({"instanceID":"i"})", "No 'type' key in vertex object!"},
             {R"({"type":5,"instanceID":"i"})", "No 'type' key in vertex object!"},
             {R"({"type":"IO","moduleID":"Io/AudioOut","instanceID":"i"})", "Unknown vertex object type: IO"},
             {R"({"type":"Instance","instanceID":"i"})", "Unknown vertex object type: Instance"},
             {R"({"type":"","instanceID":"i"})", "Unknown vertex object type: "},
             // The module id is looked at before the instance id, the preset path after it.
             {R"({"type":"io"})", "No moduleID present or not a string"},
             {R"({"type":"instance","moduleID":"m"})", "Erroneous moduleID present"},
             {R"({"type":"instance","instanceID":7})", "No instanceID present or not a string"},
             {R"({"type":"new-instance"})", "No instanceID present or not a string"},
             {R"({"type":"io","moduleID":"m","instanceID":"i","presetPath":"p"})", "Erroneous presetPath present"},
             {R"({"type":"new-instance","instanceID":"i","presetPath":7})",
              "New instances must have either a moduleID or a presetPath"},
             // Annotations are kept unchanged, null included; other keys are ignored.
             {R"({"type":"io","moduleID":"Io/MidiIn","instanceID":"in","vertexAnnotations":{"x":1},"extra":0})",
              R"(io in Io/MidiIn - {"x":1} -)"},
             {R"({"type":"new-instance","instanceID":"n","presetPath":"a/b.json","instanceAnnotations":null,"vertexAnnotations":[1]})",
              "new-instance n - a/b.json [1] null"},
             {R"({"type":"new-instance","instanceID":"","moduleID":"Synth/Wave","presetPath":null})",
              "new-instance  Synth/Wave - - -"},
         })
        EXPECT_EQ(read<CommandGrid::Vertex>(row.json), row.expected) << row.json;
}

// This text, midiM and signalS also serve as the expected output of the edge writer, so their
// members must stay in the order in which it writes them.
constexpr char audioA[] = R"({"sourceInstance":"in","drainInstance":"a","type":"AUDIO","connection":{"source":"AO1","target":"AI1"}})";
// Has its members in another order than the texts around it, so a reader that relied on position
// would fail. For the same reason the writer test spells out this edge again instead of using this
// constant.
constexpr char audioB[] = R"({"type":"AUDIO","drainInstance":"out","sourceInstance":"a","connection":{"target":"AI2","source":"AO2"}})";
constexpr char midiM[] = R"({"sourceInstance":"in","drainInstance":"a","type":"MIDI","connection":{"source":"MO1","target":"MI1"}})";
constexpr char signalS[] = R"({"sourceInstance":"a","drainInstance":"a","type":"SIGNAL","connection":{"source":"env","target":"cut"}})";

// Joins raw JSON elements into an array, and no elements give "[]". The views may point into
// temporary strings made in the call, which live until the full expression ends; the characters
// are copied here before that.
std::string list(std::initializer_list<std::string_view> elements)
{
    std::string text = "[";
    for (auto const element : elements) {
        // More than the opening bracket means that an element has already been added, so a comma
        // is due.
        if (text.size() > 1)
            text += ",";
        text += element;
    }
    return text + "]";
}

TEST(GraphUIJson, EdgesSkipAndFail)
{
    // Edges are grouped by kind but keep their input order within it. Each row that expects this
    // text lists audioA before audioB, wherever the other kinds stand.
    std::string const all = "audio (in>a AO1>AI1)(a>out AO2>AI2) midi (in>a MO1>MI1) signal (a>a env>cut)";
    std::string const pinFault = "Not a valid GridEdge! signalId or parameterId missing or invalid.";
    std::string const signalPinFault = "Not a valid Signal GridEdge! signalId or parameterId missing or invalid.";
    std::string const connectionFault = "Not a valid GridEdge! \"connection\" missing or invalid.";
    std::string const signalConnectionFault = "Not a valid Signal GridEdge! \"connection\" missing or invalid.";
    // Expected for signals as well: the signal reader has its own wording for the connection and
    // its ends, but not for the instances.
    std::string const instanceFault = "Not a valid GridEdge! sourceInstance or drainInstance missing or invalid.";
    // The type is inserted as raw JSON, so callers pass "AUDIO" with its quotes.
    auto const edge = [](char const* type, char const* rest) {
        return std::string(R"({"type":)") + type + (*rest ? "," : "") + rest + "}";
    };
    // Holds both instance ids and no "connection", so an edge built from it is refused over the
    // connection.
    char const* const pins = R"("sourceInstance":"s","drainInstance":"d")";
    struct Row {
        std::string json;
        std::string expected;
    };
    // An element that is not an object is an error, while an object whose "type" is none of the
    // three upper-case names is dropped. A refusal is an exception, so edges read before it are
    // lost too: audioA followed by 5 yields just the message.
    for (auto const& row : std::vector<Row>{
             {"[]", "audio  midi  signal "},
             {"{}", "GridEdges must convert from JSON array!"},
             {"null", "GridEdges must convert from JSON array!"},
             {list({audioA, "5"}), "GridEdge must convert from JSON object!"},
             {list({signalS, audioA, midiM, audioB}), all},
             // Skipped without a word: no "type", another text, not a string, another case.
             {list({audioA, "{}", R"({"type":"OTHER"})", R"({"type":5})", R"({"type":null})", R"({"type":"audio"})",
                    midiM, audioB, signalS}),
              all},
             // Each kind's refusals.
             {list({edge(R"("AUDIO")", pins)}), connectionFault},
             {list({edge(R"("MIDI")", R"("sourceInstance":"s","drainInstance":"d","connection":[])")}), connectionFault},
             {list({edge(R"("SIGNAL")", pins)}), signalConnectionFault},
             {list({edge(R"("AUDIO")", R"("sourceInstance":"s","drainInstance":"d","connection":{"source":"x"})")}),
              pinFault},
             {list({edge(R"("MIDI")", R"("sourceInstance":"s","drainInstance":"d","connection":{"source":1,"target":"y"})")}),
              pinFault},
             {list({edge(R"("SIGNAL")", R"("sourceInstance":"s","drainInstance":"d","connection":{"source":"x"})")}),
              signalPinFault},
             {list({edge(R"("AUDIO")", R"("sourceInstance":"s","connection":{"source":"x","target":"y"})")}),
              instanceFault},
             {list({edge(R"("SIGNAL")", R"("sourceInstance":"s","drainInstance":0,"connection":{"source":"x","target":"y"})")}),
              instanceFault},
             // The first failing element ends the conversion.
             {list({audioA, edge(R"("MIDI")", pins), "5"}), connectionFault},
             {list({"[]", edge(R"("MIDI")", pins)}), "GridEdge must convert from JSON object!"},
         })
        EXPECT_EQ(read<CommandGrid::Edges>(row.json), row.expected) << row.json;

    // The single edge readers do not look at "type".
    EXPECT_EQ(render(std::vector{C::fromJsonDetail::fromJson<CommandGrid::Edges::Signal>(json::parse(audioA))}),
              "(in>a AO1>AI1)");
    // Both texts are valid JSON but not objects. The array reader rejects such elements too, so
    // the single edge readers are called directly here to show that they check for themselves.
    for (auto const* bad : {"[]", "\"edge\""}) {
        auto const value = json::parse(bad);
        EXPECT_THROW(C::fromJsonDetail::fromJson<CommandGrid::Edges::AudioEdge>(value), std::invalid_argument);
        EXPECT_THROW(C::fromJsonDetail::fromJson<CommandGrid::Edges::MidiEdge>(value), std::invalid_argument);
        EXPECT_THROW(C::fromJsonDetail::fromJson<CommandGrid::Edges::Signal>(value), std::invalid_argument);
    }
}

TEST(GraphUIJson, TheStoredEdgeReaderKeepsItsOwnTextAndPolicy)
{
    // One edge without "target": the page's edit is refused with the UI text,
    // the stored graph logs its own text and keeps the other edges.
    auto const edges = json::parse(
        list({audioA, R"({"sourceInstance":"s","drainInstance":"d","type":"AUDIO","connection":{"source":"x"}})"}));
    EXPECT_EQ(read<CommandGrid::Edges>(json::serialize(edges)),
              "Not a valid GridEdge! signalId or parameterId missing or invalid.");
    // The capture has to exist before the stored reader runs, because the message is logged during
    // that call.
    LogCapture log;
    namespace D = Vesk::Persistency::fromJsonDetail;
    auto const stored = D::fromJson<D::RestoredGridState::Edges, 1>(edges);
    EXPECT_EQ(render(stored.audio), "(in>a AO1>AI1)");
    // Comparing the whole log shows that the broken edge produces exactly one line and the good
    // edge none.
    EXPECT_EQ(log.text(), "ERROR: Unable to restore grid edge: Not a valid GridEdge! source or target missing or invalid.\n");
}

NotifiedGrid::Vertex vertex(NotifiedGrid::VertexType type, char const* id, char const* module,
                            char const* annotation = nullptr)
{
    NotifiedGrid::Vertex v{type, id, module, std::nullopt};
    // A null pointer leaves the annotation absent, and the writer then omits the key. The text
    // "null" stores a JSON null, which is written as "vertexAnnotations":null.
    if (annotation)
        v.vertexAnnotations = boost::any(json::parse(annotation));
    return v;
}

TEST(GraphUIJson, WritersKeyOrders)
{
    using Type = NotifiedGrid::VertexType;
    struct Row {
        NotifiedGrid::Vertex vertex;
        char const* expected;
    };
    for (auto const& row : std::vector<Row>{
             {vertex(Type::Io, "in", "Io/MidiIn"), R"({"type":"io","instanceID":"in","moduleID":"Io/MidiIn"})"},
             {vertex(Type::Io, "out", "Io/AudioOut", R"({"x":10,"y":20})"),
              R"({"type":"io","instanceID":"out","moduleID":"Io/AudioOut","vertexAnnotations":{"x":10,"y":20}})"},
             // An instance vertex never carries its module id.
             {vertex(Type::Instance, "synth 1", "Synth/Wave"), R"({"type":"instance","instanceID":"synth 1"})"},
             {vertex(Type::Instance, "s", "", "null"), R"({"type":"instance","instanceID":"s","vertexAnnotations":null})"},
         })
        EXPECT_EQ(json::serialize(C::toJson(row.vertex)), golden(row.expected));
    try {
        C::toJson(vertex(Type(2), "x", "y"));
        // Without this line a writer that accepted the value and returned normally would let the
        // test pass unnoticed.
        ADD_FAILURE() << "no refusal";
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "unknown vertex object type");
    }

    NotifiedGrid::Edges edges;
    EXPECT_EQ(json::serialize(C::toJson(edges)), "[]");
    // Filled as signal, midi, audio, the reverse of the expected output, so the order of kinds in
    // the text must come from the writer. Within audio the order of insertion is kept.
    edges.signals.emplace_back("a", "a", "env", "cut");
    edges.midi.emplace_back("in", "a", "MO1", "MI1");
    edges.audio.emplace_back("in", "a", "AO1", "AI1");
    edges.audio.emplace_back("a", "out", "AO2", "AI2");
    auto const written = C::toJson(edges);
    EXPECT_EQ(json::serialize(written),
              golden(list({audioA,
                           R"({"sourceInstance":"a","drainInstance":"out","type":"AUDIO","connection":{"source":"AO2","target":"AI2"}})",
                           midiM, signalS})));
    // What the page is shown, the page can send back.
    EXPECT_EQ(read<CommandGrid::Edges>(json::serialize(written)),
              "audio (in>a AO1>AI1)(a>out AO2>AI2) midi (in>a MO1>MI1) signal (a>a env>cut)");
}

TEST(GraphUIJson, APageGridEditReadsThroughTheCommandParser)
{
    auto const commands = C::Protocol::parseCommand(
        std::string(R"({"domain":"grid","command":{"action":"change","parameters":{"vertices":[)") +
        R"({"type":"io","instanceID":"out","moduleID":"Io/AudioOut","vertexAnnotations":{"x":1}},)"
        R"({"type":"new-instance","instanceID":"a","moduleID":"Synth/Wave","instanceAnnotations":[]}],"edges":)" +
        list({audioA, signalS}) + "}}}");
    // An assertion that ends the test on failure, because the lines below index commands[0].
    ASSERT_EQ(commands.size(), 1u);
    // The parser leaves the parameters as JSON. Vertices are converted one at a time, so the array
    // is fetched first, whereas the edges reader takes the whole array at once.
    auto const& vertices = C::CommandParameterAccessTrait<json::array>::get(commands[0].parameters.at("vertices"));
    std::string rendered;
    for (auto const& v : vertices)
        rendered += render(C::fromJsonDetail::fromJson<CommandGrid::Vertex>(v)) + "; ";
    // The empty array in the second vertex renders as "[]" and not "-": an empty annotation still
    // counts as present.
    EXPECT_EQ(rendered, R"(io out Io/AudioOut - {"x":1} -; new-instance a Synth/Wave - - []; )");
    EXPECT_EQ(render(C::fromJsonDetail::fromJson<CommandGrid::Edges>(commands[0].parameters.at("edges"))),
              "audio (in>a AO1>AI1) midi  signal (a>a env>cut)");
}

} // namespace
