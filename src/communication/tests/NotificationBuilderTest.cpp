/*
 * Feeds engine and application values to a NotificationBuilder and compares the notifications it
 * appends with expected JSON. Most cases are table rows: a type-erased call builds one
 * notification in a new builder, and its serialised envelope is compared as text, so member order
 * counts as well as content. The first table runs with and without a log file provider and also
 * checks what was logged. Module instances and module kinds are compared with the output of toJson
 * instead of literals. Project states have a table of their own, whose loaded cases are edited
 * copies of one fully filled instrument.
 */
#include "communication/NotificationBuilder.h"

#include "communication/DescriptorJson.h"

#include "Logging/Logging.h"

#include <Morvel/Testing/LogCapture.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace Vesk::communication;
namespace E = Vesk::Engine;
namespace json = boost::json;
using Vesk::Application::ProjectContext;
using LogCapture = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;

// A plain function, because the provider is passed as a function pointer that may also be null.
std::string activeLog()
{
    return "/home/u/.local/share/MORVEL/logs/morvel.log";
}

/// The compact envelope of the one notification `build` appended to `updates`.
std::string built(std::function<void(NotificationBuilder&)> const& build, NotificationBuilder::LogFileProvider provider)
{
    // A new builder for each call keeps the count below to what this one `build` appended.
    NotificationBuilder builder(provider);
    build(builder);
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(builder.pushes.notifications.empty());
    // With no notification, front() would be undefined. The text returned instead, such as
    // "notifications: 0", equals no envelope, so the caller's comparison fails and shows the
    // count.
    if (builder.updates.notifications.size() != 1)
        return "notifications: " + std::to_string(builder.updates.notifications.size());
    return serializeNotification(builder.updates.notifications.front());
}

// Hides the type of `value` behind one std::function type, so that rows for different events fit
// in one table. The overload is picked here, at compile time, from T. The lambda is not mutable,
// so the builder gets a const value, and a row can be built from it repeatedly; std::function also
// needs T to be copyable.
template <typename T>
std::function<void(NotificationBuilder&)> input(T value)
{
    return [value = std::move(value)](NotificationBuilder& builder) { builder(value); };
}

// Wraps parameters in the outer JSON: "info", "x" and "{}" give
// {"domain":"info","notification":{"action":"x","parameters":{}}}. Nothing is escaped or checked,
// so `parameters` must already be compact JSON in the exact member order expected.
std::string envelope(char const* domain, char const* action, std::string const& parameters)
{
    // The leading std::string makes each + a string concatenation; two character pointers cannot
    // be added.
    return std::string(R"({"domain":")") + domain + R"(","notification":{"action":")" + action +
           R"(","parameters":)" + parameters + "}}";
}

// One case of the first table. The name also becomes the last part of the GoogleTest test name, so
// it must be unique within the table and use only letters, digits and underscores.
struct Row {
    char const* name;
    std::function<void(NotificationBuilder&)> build;
    std::string expected; ///< "@LOG@" stands for the "logfile" text
    // The whole log text expected from the build; left out, it is empty and the build must log
    // nothing.
    std::string log = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it the row would show as raw bytes.
void PrintTo(Row const& row, std::ostream* out)
{
    *out << row.name;
}

// Fills in the log path as it stands, without JSON escaping, so the path must not need any. An
// empty `logfile` turns "logfile":"@LOG@" into "logfile":"".
std::string withLog(std::string text, std::string const& logfile)
{
    // Each search starts again at the front, so this ends only if `logfile` does not itself
    // contain "@LOG@". The 5 below is the length of that marker.
    for (auto at = text.find("@LOG@"); at != std::string::npos; at = text.find("@LOG@"))
        text.replace(at, 5, logfile);
    return text;
}

// An instance with one audio pin on each side and no annotation set; the test that needs an
// annotation adds it to its own copy.
E::ModuleInstanceDescriptor smallInstance()
{
    E::ModuleInstanceDescriptor d;
    d.moduleID = "gain";
    d.instanceID = "gain-1";
    d.moduleName = "Gain";
    d.moduleVersion = 2;
    d.inputs = {{E::ModulePinType::Audio, "In", "in"}};
    d.outputs = {{E::ModulePinType::Audio, "Out", "out"}};
    return d;
}

// A graph with one edge of each of the three kinds and both vertex kinds, so that a single row
// covers each branch of the conversion.
E::Notifications::GridChange smallGraph()
{
    using G = E::Notifications::GridChange;
    G graph;
    // Both vertices carry a module id, but the ModuleGraph row expects "moduleID" only for the io
    // vertex; "gain" must not show up in the instance vertex.
    graph.vertices = {{G::VertexType::Io, "io-in", "midi-input", std::nullopt},
                      {G::VertexType::Instance, "gain-1", "gain", std::nullopt}};
    // The order is source instance, drain instance, source pin, target pin. All four are given as
    // strings, so a swapped pair would still compile and only the expected text would tell.
    graph.edges.audio = {{"gain-1", "io-out", "out", "in"}};
    graph.edges.midi = {{"io-in", "gain-1", "midi", "midi"}};
    // "lfo-1" is not among the vertices; the row still expects this edge, so edges are passed on
    // without being matched against the vertex list.
    graph.edges.signals = {{"lfo-1", "gain-1", "sig", "level"}};
    // The empty list must come out as "gain-1":[] and not be dropped. The expected text has
    // "gain-1" before "io-in", the reverse of the order written here.
    graph.downstreams = {{"io-in", {"gain-1", "io-out"}}, {"gain-1", {}}};
    return graph;
}

// Holds no state, because the test body needs a new builder and log capture for each provider, not
// one for each test.
class BuilderRows : public testing::TestWithParam<Row> {};

// Runs each row twice: with activeLog the marker must become its path, with a null provider an
// empty string. Rows without the marker must give the same text both times.
TEST_P(BuilderRows, AppendOneNotificationWithAndWithoutLogFileProvider)
{
    // The cast gives both list elements one type; a bare nullptr would leave the list's element
    // type impossible to deduce.
    for (auto const provider : {&activeLog, static_cast<NotificationBuilder::LogFileProvider>(nullptr)}) {
        // Declared inside the loop so that the second pass starts with an empty log; otherwise the
        // ScriptSyntax warning would be there twice.
        LogCapture log;
        EXPECT_EQ(built(GetParam().build, provider), withLog(GetParam().expected, provider ? activeLog() : ""));
        // Compares the whole text, so an additional record fails the row just as a missing one
        // does.
        EXPECT_EQ(log.text(), GetParam().log);
    }
}

// Mappings are given out of order on purpose: host parameters 12 and 3 must come out as 3, 12, and
// MIDI key "b" after "a". The largest 16, 32 and 64 bit unsigned values must survive as exact
// integers. An empty map gives [], while a disarmed MIDI learn target gives {} with no null
// members. PropertyScriptRuntime expects no "propertyID" although its input has one, unlike
// ScriptSyntax, which is also the only row that expects a log line.
INSTANTIATE_TEST_SUITE_P(
    Builder, BuilderRows,
    testing::Values(
        Row{"ProtocolVersion", input(E::ProtocolVersion{"1.4"}),
            envelope("content", "protocol", R"({"version":"1.4"})")},
        Row{"ApplicationSettings", input(ApplicationSettings{"https://dl.example/x"}),
            envelope("content", "application-settings", R"({"downloadServiceUrl":"https://dl.example/x"})")},
        Row{"UiState", input(UiState{json::object{{"zoom", 2}, {"tab", "mix"}}}),
            envelope("ui-global", "state", R"({"state":{"zoom":2,"tab":"mix"}})")},
        Row{"EngineVersion", input(E::EngineVersion{{"3.1.0", "release/3.1", true, "2026-12-01", "abc123"}}),
            envelope("content", "engine",
                     R"({"branchName":"release/3.1","buildDate":"2026-12-01","commitHash":"abc123",)"
                     R"("isLocalBuild":true,"isMaster":false,"version":"3.1.0"})")},
        Row{"ApplicationSuperProperties", input(ApplicationSuperProperties{"device-7", "inst-9", "LV2"}),
            envelope("content", "properties", R"({"deviceId":"device-7","instanceId":"inst-9","pluginType":"LV2"})")},
        Row{"LoadingState", input(E::LoadingState{18446744073709551615u, true}),
            envelope("ui-global", "loading", R"({"active":true,"value":18446744073709551615})")},
        Row{"MidiCCMapping",
            input(E::MidiCCMappingChanged{{{E::ParameterMappingKey("b", "cut"), 74},
                                           {E::ParameterMappingKey("a", "vol"), 7}}}),
            envelope("structure", "midiCCMappingChanged",
                     R"({"ccMapping":[{"instanceID":"a","parameterID":"vol","ccFunction":7},)"
                     R"({"instanceID":"b","parameterID":"cut","ccFunction":74}]})")},
        Row{"MidiLearnArmed", input(E::MidiLearnTargetChanged{E::ParameterMappingKey("i", "p")}),
            envelope("structure", "midiLearnArmed", R"({"instanceID":"i","parameterID":"p"})")},
        Row{"MidiLearnDisarmed", input(E::MidiLearnTargetChanged{std::nullopt}),
            envelope("structure", "midiLearnArmed", "{}")},
        Row{"HostAutomationMapping",
            input(E::HostAutomationMappingChanged{{{12, E::ParameterMappingKey("i", "p")},
                                                   {3, E::ParameterMappingKey("j", "q")}}}),
            envelope("grid", "hostAutomationMappingChanged",
                     R"({"hostAutomationMap":[{"hostParameterIndex":3,"parameter":{"instanceID":"j","parameterID":"q"}},)"
                     R"({"hostParameterIndex":12,"parameter":{"instanceID":"i","parameterID":"p"}}]})")},
        Row{"HostAutomationMappingEmpty", input(E::HostAutomationMappingChanged{}),
            envelope("grid", "hostAutomationMappingChanged", R"({"hostAutomationMap":[]})")},
        Row{"HostAutomationNaming", input(E::HostAutomationNamingChanged{{{65535, "Last"}, {0, "First"}}}),
            envelope("grid", "hostAutomationNamingChanged",
                     R"({"hostAutomationNames":[{"hostParameterIndex":0,"name":"First"},)"
                     R"({"hostParameterIndex":65535,"name":"Last"}]})")},
        Row{"HostAutomationNamingEmpty", input(E::HostAutomationNamingChanged{}),
            envelope("grid", "hostAutomationNamingChanged", R"({"hostAutomationNames":[]})")},
        Row{"ModuleGraph", input(E::ModuleGraphChanged{smallGraph()}),
            envelope("grid", "state",
                     R"({"downstreams":{"gain-1":[],"io-in":["gain-1","io-out"]},"edges":[)"
                     R"({"sourceInstance":"gain-1","drainInstance":"io-out","type":"AUDIO","connection":{"source":"out","target":"in"}},)"
                     R"({"sourceInstance":"io-in","drainInstance":"gain-1","type":"MIDI","connection":{"source":"midi","target":"midi"}},)"
                     R"({"sourceInstance":"lfo-1","drainInstance":"gain-1","type":"SIGNAL","connection":{"source":"sig","target":"level"}}],)"
                     R"("vertices":[{"type":"io","instanceID":"io-in","moduleID":"midi-input"},)"
                     R"({"type":"instance","instanceID":"gain-1"}]})")},
        Row{"ModuleGraphEmpty", input(E::ModuleGraphChanged{}),
            envelope("grid", "state", R"({"downstreams":{},"edges":[],"vertices":[]})")},
        Row{"ScriptMessage", input(E::ScriptMessage{"fn-1", "hello"}),
            envelope("info", "script-print", R"({"instanceID":"fn-1","message":"hello"})")},
        Row{"GenericMessage", input(E::GenericMessage{"Saved"}),
            envelope("info", "generic-message", R"({"message":"Saved"})")},
        Row{"GraphError", input(E::GraphError{"cycle"}),
            envelope("error", "graph", R"({"logfile":"@LOG@","message":"cycle"})")},
        Row{"MissingPropertyData", input(E::MissingPropertyData{"i", "pr", nullptr}),
            envelope("warning", "missing-property-data", R"({"instanceID":"i","logfile":"@LOG@","propertyID":"pr"})")},
        Row{"MissingParameterData", input(E::MissingParameterData{"i", "pa", nullptr}),
            envelope("warning", "missing-parameter-data", R"({"instanceID":"i","logfile":"@LOG@","parameterID":"pa"})")},
        Row{"MissingObservableData", input(E::MissingObservableData{"i", "ob", nullptr}),
            envelope("warning", "missing-observable-data",
                     R"({"instanceID":"i","logfile":"@LOG@","observableID":"ob"})")},
        Row{"MissingInstanceData", input(E::MissingInstanceData{"i", nullptr}),
            envelope("warning", "missing-instance-data", R"({"instanceID":"i","logfile":"@LOG@"})")},
        Row{"UnknownPropertyData", input(E::UnknownPropertyData{"i", "pr"}),
            envelope("warning", "unknown-property", R"({"instanceID":"i","logfile":"@LOG@","propertyID":"pr"})")},
        Row{"UnknownParameterData", input(E::UnknownParameterData{"i", "pa"}),
            envelope("warning", "unknown-parameter", R"({"instanceID":"i","logfile":"@LOG@","parameterID":"pa"})")},
        Row{"UnknownObservableData", input(E::UnknownObservableData{"i", "ob"}),
            envelope("warning", "unknown-observable", R"({"instanceID":"i","logfile":"@LOG@","observableID":"ob"})")},
        Row{"UnknownInstanceData", input(E::UnknownInstanceData{"i", "sampler"}),
            envelope("warning", "unknown-instance", R"({"instanceID":"i","logfile":"@LOG@","moduleID":"sampler"})")},
        Row{"FileOpenError", input(E::FileOpenError{"/tmp/a b.json", "Permission denied"}),
            envelope("error", "file-open",
                     R"({"filepath":"/tmp/a b.json","logfile":"@LOG@","message":"Permission denied"})")},
        Row{"MissingContentLocation", input(E::MissingContentLocationError{"factory"}),
            envelope("error", "missing-content-location", R"({"locationType":"factory"})")},
        Row{"DeserialisationError", input(E::DeserialisationError{"bad chunk"}),
            envelope("error", "deserialisation", R"({"logfile":"@LOG@","message":"bad chunk"})")},
        Row{"DeserialisationWarning", input(E::DeserialisationWarning{"old chunk"}),
            envelope("warning", "deserialisation", R"({"logfile":"@LOG@","message":"old chunk"})")},
        Row{"TypeMismatch", input(E::PropertyError<E::TypeMismatch>{"i", "pr", {"int", "string"}, nullptr}),
            envelope("warning", "invalid-property-data",
                     R"({"instanceID":"i","invalid-type":"string","logfile":"@LOG@","property-type":"int","propertyID":"pr"})")},
        Row{"ScriptSyntax", input(E::PropertyError<E::ScriptSyntaxError>{"fn-1", "script", {12, "'end' expected"}, nullptr}),
            envelope("error", "script-syntax",
                     R"({"instanceID":"fn-1","lineNumber":12,"logfile":"@LOG@","message":"'end' expected","propertyID":"script"})"),
            "WARN: Script Syntax Error [instanceID: fn-1]: 'end' expected\n"},
        Row{"PropertyScriptRuntime",
            input(E::PropertyError<E::ScriptRuntimeError>{"fn-1", "script", {3, "attempt to index nil"}, nullptr}),
            envelope("error", "script-runtime",
                     R"({"instanceID":"fn-1","lineNumber":3,"logfile":"@LOG@","message":"attempt to index nil"})")},
        Row{"SamplesNotFound",
            input(E::PropertyError<E::SamplesLoadError>{"smp", "map", {{"/s/a.wav", "/s/b c.flac"}}, nullptr}),
            envelope("error", "samples-not-found",
                     R"({"instanceID":"smp","logfile":"@LOG@","propertyID":"map","samplePaths":["/s/a.wav","/s/b c.flac"]})")},
        Row{"ModuleScriptRuntime", input(E::ModuleError<E::ScriptRuntimeError>{"fn-2", {0, "boom"}, nullptr}),
            envelope("error", "script-runtime",
                     R"({"instanceID":"fn-2","lineNumber":0,"logfile":"@LOG@","message":"boom"})")},
        Row{"ScriptVersion", input(E::PropertyError<E::ScriptVersionError>{"fn-1", "script", {3, 4294967295u}, nullptr}),
            envelope("error", "invalid-script-version",
                     R"({"actual-version":4294967295,"expected-version":3,"instanceID":"fn-1","logfile":"@LOG@","propertyID":"script"})")}),
    [](auto const& info) { return std::string(info.param.name); });

// Uses toJson for the expected objects, so it checks the keys, the nesting and the order of
// instances, not the members of an instance. The three calls share one builder, which shows that
// notifications are appended in call order.
TEST(Builder, InstanceRowsCarryTheInstanceObjects)
{
    auto const instance = smallInstance();
    auto second = smallInstance();
    // Different ids make the two array entries distinguishable, so a swapped order is noticed.
    second.instanceID = "gain-2";
    // A boost::any that holds a JSON null is not empty, so this annotation counts as present and
    // adds a member to the object.
    second.annotation = boost::any(json::value(nullptr));

    NotificationBuilder builder;
    builder(E::ModuleInstancesChanged{{instance, second}});
    builder(E::ModuleDescriptorChanged{second});
    E::ModuleDescriptor kind("Gain", "gain", E::ModuleCategory{}, instance.inputs, instance.outputs);
    builder(E::AvailableModulesDescriptor{{kind}});

    auto const& notes = builder.updates.notifications;
    // Fatal, because the lines below index three entries and would read past the end of a shorter
    // list.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].key, DomainAndAction("structure", "instances"));
    // Compared as text, which also fixes the member order; the == on JSON values used further down
    // ignores the order of object members.
    EXPECT_EQ(json::serialize(notes[0].parameters.at("instances")),
              json::serialize(json::array{Vesk::communication::toJson(instance), Vesk::communication::toJson(second)}));
    EXPECT_EQ(notes[1].key, DomainAndAction("module", "state"));
    EXPECT_EQ(notes[1].parameters.at("instance"), Vesk::communication::toJson(second));
    EXPECT_EQ(notes[1].parameters.at("instance").as_object().size(), 11u); // with the annotation
    EXPECT_EQ(notes[2].key, DomainAndAction("content", "availableModules"));
    EXPECT_EQ(notes[2].parameters.at("moduleList"), json::array{Vesk::communication::toJson(kind)});
}

// The exception must come before anything is appended, so that a caller who catches it finds no
// half-converted graph among the updates.
TEST(Builder, AVertexOfUnknownKindThrowsAndAppendsNothing)
{
    E::Notifications::GridChange graph;
    // The cast makes a value outside the named vertex kinds; the other fields are ordinary, so the
    // kind alone can cause the exception.
    graph.vertices.push_back({E::Notifications::GridChange::VertexType(7), "x", "y", std::nullopt});
    NotificationBuilder builder;
    EXPECT_THROW(builder(E::ModuleGraphChanged{graph}), std::invalid_argument);
    EXPECT_TRUE(builder.updates.notifications.empty());
}

// The comparison is exact: a capital letter, a trailing space or an empty branch name all give
// false.
TEST(Builder, IsMasterOnlyForExactlyMaster)
{
    for (auto const& [branch, isMaster] : std::vector<std::pair<std::string, bool>>{
             {"master", true}, {"Master", false}, {"master ", false}, {"main", false}, {"", false}}) {
        // With a new builder for each branch, front() is the notification of this branch and not
        // of the first one.
        NotificationBuilder builder;
        builder(E::EngineVersion{{"1", branch, false, "d", "c"}});
        // The branch name is streamed into the message because all five cases share one test and
        // would otherwise look alike on failure.
        EXPECT_EQ(builder.updates.notifications.front().parameters.at("isMaster"), json::value(isMaster)) << branch;
    }
}

// One case of the second table. It holds a context instead of a callable, since each row goes
// through the same event, and only the parameters, since domain and action are fixed.
struct ProjectRow {
    char const* name;
    ProjectContext context;
    std::string parameters;
};

// The same printing hook for the second row type.
void PrintTo(ProjectRow const& row, std::ostream* out)
{
    *out << row.name;
}

// Fills in the parts that the rows below take away, so that each null in their expected text is
// due to an edit and not to a value that was never set.
ProjectContext::LoadedInstrumentContext fullInstrument()
{
    ProjectContext::LoadedInstrumentContext instrument;
    instrument.root = boost::filesystem::path("/content/Keys");
    instrument.name = "Grand";
    instrument.id = "grand-1";
    instrument.performanceUI = json::object{{"page", 1}};
    instrument.creatorNickname = "ann";
    instrument.creatorUid = "u-1";
    instrument.isFactory = true;
    // Only the first two values, name and id, are expected in the JSON; the remaining three must
    // not appear there.
    instrument.patch = ProjectContext::Patch{"Soft", "soft-2", "u-2", "bob", false};
    return instrument;
}

class ProjectState : public testing::TestWithParam<ProjectRow> {};

// Sends the context through ProjectStateChanged and compares the full envelope as text.
TEST_P(ProjectState, FollowsTheLoadedAndUnreadableRules)
{
    NotificationBuilder builder;
    builder(E::ProjectStateChanged{GetParam().context});
    // at(0) throws on an empty list, which GoogleTest reports as a failure of this row.
    EXPECT_EQ(serializeNotification(builder.updates.notifications.at(0)),
              envelope("project", "state", GetParam().parameters));
}

// Edits a copy of the full instrument and returns it, so a row states just its difference from
// LoadedInstrument and cannot affect another row.
ProjectContext::LoadedInstrumentContext changed(std::function<void(ProjectContext::LoadedInstrumentContext&)> edit)
{
    auto instrument = fullInstrument();
    edit(instrument);
    return instrument;
}

// Without an id the whole "meta" is null, even though name and creator are set, yet the type stays
// "valid-instrument". An unreadable chunk keeps all members with null values, apart from its type
// and, if known, the required version; its bytes 1, 2, 3 do not appear.
INSTANTIATE_TEST_SUITE_P(
    Builder, ProjectState,
    testing::Values(
        ProjectRow{"LoadedInstrument", fullInstrument(),
                   R"({"meta":{"version":1,"name":"Grand","id":"grand-1","isFactory":true,)"
                   R"("creator":{"nickname":"ann","uid":"u-1"}},"minimumRequiredAppVersion":null,)"
                   R"("patch":{"name":"Soft","id":"soft-2"},"performanceUI":{"page":1},)"
                   R"("root":"/content/Keys","type":"valid-instrument"})"},
        ProjectRow{"NoIdMeansNoMeta", changed([](auto& i) { i.id.reset(); }),
                   R"({"meta":null,"minimumRequiredAppVersion":null,"patch":{"name":"Soft","id":"soft-2"},)"
                   R"("performanceUI":{"page":1},"root":"/content/Keys","type":"valid-instrument"})"},
        ProjectRow{"AbsentCreatorEmptyUiNoPatchNoRoot",
                   changed([](auto& i) {
                       // An absent nickname or uid becomes "" inside a "creator" object that is
                       // still written, not null.
                       i.creatorNickname.reset();
                       i.creatorUid.reset();
                       // Emptied rather than reset: an object without members must come out as
                       // null, not as {}.
                       i.performanceUI.clear();
                       // A missing patch or root, in contrast to the creator, does give null.
                       i.patch.reset();
                       i.root.reset();
                       // The id is still set here, so "meta" is written and must show this false.
                       i.isFactory = false;
                   }),
                   R"({"meta":{"version":1,"name":"Grand","id":"grand-1","isFactory":false,)"
                   R"("creator":{"nickname":"","uid":""}},"minimumRequiredAppVersion":null,"patch":null,)"
                   R"("performanceUI":null,"root":null,"type":"valid-instrument"})"},
        ProjectRow{"UnreadableChunkWithVersion",
                   ProjectContext(ProjectContext::InvalidStateData{{1, 2, 3}, std::string("4.2.0")}),
                   R"({"meta":null,"minimumRequiredAppVersion":"4.2.0","patch":null,"performanceUI":null,)"
                   R"("root":null,"type":"invalid-chunk"})"},
        ProjectRow{"UnreadableChunkWithoutVersion", ProjectContext(ProjectContext::InvalidStateData{}),
                   R"({"meta":null,"minimumRequiredAppVersion":null,"patch":null,"performanceUI":null,)"
                   R"("root":null,"type":"invalid-chunk"})"}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
