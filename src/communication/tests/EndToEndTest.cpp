// The page's commands through a real engine core and back as notifications:
// a "grid" / "change" text and a "module" / "changeParameter" text are parsed,
// read and applied; one block and one timer step later, a drain of the real
// change and error collections reports the new graph, the instances and the
// parameter's value. Python's json module reads the update array as the page
// would. Its own executable, since the first engine core of a process installs
// the module kinds for all of them.

#include "communication/Commands.h"
#include "communication/Drain.h"
#include "communication/GraphJson.h"

#include "Json/Json.h"

#include "Engine/EngineCore.h"
#include "Engine/ModuleCreator.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <Morvel/Testing/TemporaryDirectory.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Vesk::communication;
namespace E = Vesk::Engine;
namespace json = boost::json;

constexpr std::size_t blockSize = 128;

std::string activeLog()
{
    return "/tmp/morvel-end-to-end.log";
}

struct Engine {
    // The audio and event callbacks do nothing, since this test only looks at what reaches the two
    // collections.
    Engine()
        : core([](E::MidiEventBuffer&) {}, [](E::HostParameterEventBuffer&) {},
               [](float const*, std::size_t, std::size_t) {}, changes, errors, std::make_shared<E::SilentHostAutomation>(),
               E::EngineCore::Identity{"communication-end-to-end", true}, registry,
               E::ModuleCreator::getCreatorFunction(), E::ModuleCreator::getMigrationFunction(),
               [](std::string_view uri) { return boost::filesystem::path(uri); })
    {
    }

    Vesk::SampleManagement::Testing::RecordingSampleRegistry registry;
    std::shared_ptr<E::ChangeCollection> changes = std::make_shared<E::ChangeCollection>();
    std::shared_ptr<E::ErrorCollection> errors = std::make_shared<E::ErrorCollection>();
    // Members are built in declaration order, so the core has to stay last: its constructor is
    // given the registry and both collections. Destruction runs in reverse, so the core goes
    // before the registry it was handed.
    E::EngineCore core;
};

std::string const midiIn{E::NullGraph::midiInputInstanceId};
std::string const audioOut{E::NullGraph::audioOutputInstanceId};

/// What the page sends when the user adds a tone generator between the I/O modules.
std::string gridChangeText()
{
    // The command asks for three vertices and two edges: MIDI into tone-a and audio out of it.
    // Adjacent raw literals merge before + is applied, so each + has a std::string on one side.
    return R"({"domain":"grid","command":{"action":"change","parameters":{"vertices":[)"
           R"({"type":"io","instanceID":")" + midiIn + R"(","moduleID":"Io/MidiIn"},)"
           R"({"type":"new-instance","instanceID":"tone-a","moduleID":"Instrument/SignalGenerator",)"
           R"("vertexAnnotations":{"x":120,"y":40}},)"
           R"({"type":"io","instanceID":")" + audioOut + R"(","moduleID":"Io/AudioOut"}],"edges":[)"
           R"({"type":"MIDI","sourceInstance":")" + midiIn +
           R"(","drainInstance":"tone-a","connection":{"source":"MO1","target":"MI1"}},)"
           R"({"type":"AUDIO","sourceInstance":"tone-a","drainInstance":")" + audioOut +
           R"(","connection":{"source":"AO1","target":"AI1"}}]}}})";
}

// Converts the vertices one by one but hands the edges over as one value, since the command keeps
// them as a single Edges object.
E::Commands::GridChange readGridChange(Command const& command)
{
    E::Commands::GridChange change;
    for (auto const& vertex : CommandParameterAccessTrait<json::array>::get(command.parameters.at("vertices")))
        change.vertices.push_back(fromJsonDetail::fromJson<E::Commands::GridChange::Vertex>(vertex));
    change.edges = fromJsonDetail::fromJson<E::Commands::GridChange::Edges>(
        CommandParameterAccessTrait<json::value>::get(command.parameters.at("edges")));
    return change;
}

// Returns the first match, or nullptr if there is none. The pointer refers into the message, so
// the builder that owns it must outlive the result.
Notification const* find(Message const& message, DomainAndAction const& key)
{
    for (auto const& notification : message.notifications)
        if (notification.key == key)
            return &notification;
    return nullptr;
}

// Collects one text field from each object. The set makes the comparisons below independent of the
// order in which the drain and the core list things.
std::set<std::string> texts(json::array const& objects, char const* key)
{
    std::set<std::string> out;
    for (auto const& object : objects)
        out.emplace(Vesk::Json::asString(Vesk::Json::at(Vesk::Json::asObject(object), key)));
    return out;
}

/// Python's reading of the update array: "ok" or the first complaint.
std::string readByPython(std::string const& text)
{
    Morvel::Testing::TemporaryDirectory folder;
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // written out before Python starts.
    std::ofstream(folder / "updates.json") << text;
    // The hook keeps every JSON object as a list of pairs, so key order can be checked. The script
    // stops with a message at the first wrong order or number kind, and counts three things: the
    // Volume change, the instance list and the grid state. It prints ok only for a count of
    // exactly three, so a missing one is reported as, say, found 2 of 3.
    std::ofstream(folder / "check.py") << R"(import json, sys
def pairs(p):
    return p
doc = json.loads(open(sys.argv[1], encoding="utf-8").read(), object_pairs_hook=pairs)
def obj(p):
    return dict(p)
found = 0
for envelope in doc:
    if [k for k, _ in envelope] != ["domain", "notification"]:
        sys.exit("envelope keys " + repr([k for k, _ in envelope]))
    body = obj(envelope)["notification"]
    if [k for k, _ in body] != ["action", "parameters"]:
        sys.exit("notification keys " + repr([k for k, _ in body]))
    names = [k for k, _ in obj(body)["parameters"]]
    if names != sorted(names, key=lambda n: n.encode("utf-8")):
        sys.exit("parameter order " + repr(names))
    domain, action, params = obj(envelope)["domain"], obj(body)["action"], obj(obj(body)["parameters"])
    if (domain, action) == ("module", "parameterChanged") and params["parameterID"] == "Volume":
        if type(params["value"]) is not float:
            sys.exit("parameter value kind " + type(params["value"]).__name__)
        found += 1
    if (domain, action) == ("structure", "instances"):
        for instance in params["instances"]:
            if type(obj(instance)["moduleVersion"]) is not int:
                sys.exit("moduleVersion kind")
        found += 1
    if (domain, action) == ("grid", "state"):
        for vertex in params["vertices"]:
            if [k for k, _ in vertex][:2] != ["type", "instanceID"]:
                sys.exit("vertex keys " + repr([k for k, _ in vertex]))
        found += 1
print("ok" if found == 3 else "found %d of 3" % found, end="")
)";
    // The single quotes keep a path with spaces in one piece for the shell. sys.exit writes its
    // message to the error stream, and 2>&1 brings it into the pipe with the rest.
    std::string const command =
        "python3 '" + (folder / "check.py").string() + "' '" + (folder / "updates.json").string() + "' 2>&1";
    std::string output;
    // If the pipe cannot be opened the result stays empty, which differs from ok and so fails the
    // test.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
            output += buffer.data();
        pclose(pipe);
    }
    return output;
}

TEST(EndToEnd, PageCommandsThroughTheEngineComeBackAsNotifications)
{
    Engine engine;
    (void)drain(*engine.changes, *engine.errors, &activeLog); // what the construction reported

    auto const grid = Protocol::parseCommand(gridChangeText());
    ASSERT_EQ(grid.size(), 1u);
    ASSERT_EQ(grid[0].key, DomainAndAction("grid", "change"));
    engine.core.onChangeModuleGraph(readGridChange(grid[0]), {});
    // The parameter message further down names tone-a, so the new graph must be in force when
    // these rounds of block and timer step end.
    for (int i = 0; i < 4; ++i) {
        engine.core.process(blockSize, E::Transport::PlayheadInfo{}, false);
        engine.core.onTimer();
    }

    auto const parameter = Protocol::parseCommand(
        R"({"domain":"module","command":{"action":"changeParameter","parameters":)"
        R"({"instanceID":"tone-a","parameterID":"Volume","value":0.7}}})");
    ASSERT_EQ(parameter.size(), 1u);
    auto const& p = parameter[0].parameters;
    // The value passes from page text to a JSON value to a double; the core's descriptor holds it
    // as a float, which the checks below rely on.
    engine.core.onParameterMessage(CommandParameterAccessTrait<std::string>::get(p.at("instanceID")),
                                   CommandParameterAccessTrait<std::string>::get(p.at("parameterID")),
                                   Vesk::Json::toDouble(CommandParameterAccessTrait<json::value>::get(p.at("value"))));
    engine.core.process(blockSize, E::Transport::PlayheadInfo{}, false);
    engine.core.onTimer();

    auto const builder = drain(*engine.changes, *engine.errors, &activeLog);
    auto const& updates = builder.updates;
    EXPECT_EQ(find(updates, {"error", "graph"}), nullptr);

    // The graph as the core holds it.
    auto const* state = find(updates, {"grid", "state"});
    ASSERT_NE(state, nullptr);
    // The core's own account of the graph serves as the expectation; the literal ids and the edge
    // count of 2 then make sure that this account matches the command.
    auto const expectedGraph = engine.core.getGridChangeNotification();
    std::set<std::string> vertexIds;
    for (auto const& vertex : expectedGraph.vertices)
        vertexIds.insert(vertex.instanceId);
    EXPECT_EQ(vertexIds, (std::set<std::string>{midiIn, "tone-a", audioOut}));
    EXPECT_EQ(texts(state->parameters.at("vertices").as_array(), "instanceID"), vertexIds);
    // The core keeps edges in three lists by kind while the notification has one array: here 1
    // audio + 1 MIDI + 0 signals = 2.
    EXPECT_EQ(state->parameters.at("edges").as_array().size(),
              expectedGraph.edges.audio.size() + expectedGraph.edges.midi.size() + expectedGraph.edges.signals.size());
    EXPECT_EQ(state->parameters.at("edges").as_array().size(), 2u);
    EXPECT_EQ(state->parameters.at("downstreams").as_object().size(), expectedGraph.downstreams.size());

    // The instances as the core describes them.
    auto const* instances = find(updates, {"structure", "instances"});
    ASSERT_NE(instances, nullptr);
    std::set<std::string> instanceIds;
    for (auto const& descriptor : engine.core.getInstantiatedModules())
        instanceIds.insert(descriptor.instanceID);
    EXPECT_EQ(texts(instances->parameters.at("instances").as_array(), "instanceID"), instanceIds);

    // The parameter: its normalised value and its formatter's text.
    auto const descriptor = engine.core.getModuleInstanceDescriptor("tone-a");
    ASSERT_TRUE(descriptor);
    // Points into descriptor, which lives to the end of the test. It stays null if Volume is
    // missing or is not a float parameter.
    E::FloatParameterDescriptor const* volume = nullptr;
    for (auto const& description : descriptor->parameters)
        if (auto const* f = std::get_if<E::FloatParameterDescriptor>(&description); f && f->parameterID == "Volume")
            volume = f;
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->normalisedValue);
    EXPECT_EQ(volume->normalisedValue->value, 0.7f);

    Notification const* changed = nullptr;
    // The key is tested first because other kinds of notification need not have a parameterID to
    // look up. With several matches the last one is kept.
    for (auto const& notification : updates.notifications)
        if (notification.key == DomainAndAction("module", "parameterChanged") &&
            notification.parameters.at("parameterID") == json::value("Volume"))
            changed = &notification;
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->parameters.at("instanceID"), json::value("tone-a"));
    // 0.7 has no exact float, so the notification holds about 0.69999999, the widened float, and a
    // comparison with the double 0.7 would fail.
    EXPECT_EQ(changed->parameters.at("value"), json::value(double(0.7f)));
    EXPECT_EQ(changed->parameters.at("displayValue"), json::value(volume->displayValue));
    // Without this check two empty texts would satisfy the comparison above.
    EXPECT_FALSE(volume->displayValue.empty());

    EXPECT_EQ(readByPython(serializeNotifications(updates.notifications)), "ok");

    // Everything was sent once.
    auto const after = drain(*engine.changes, *engine.errors, &activeLog);
    // No command or engine step runs between the two drains, so an update here could only be a
    // repeat.
    EXPECT_TRUE(after.updates.notifications.empty());
}

} // namespace
