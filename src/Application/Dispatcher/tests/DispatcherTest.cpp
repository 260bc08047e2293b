/*
 * Tests the path of a command message from JSON text to one operation on the processor or editor.
 * Messages are built as text, parsed by the protocol and handed to a Dispatcher whose
 * collaborators are strict mocks, whose reply function fills a vector and whose log output is
 * captured. Tables of rows list accepted messages with the expected call, and refused ones with
 * the exact log line. Further tests cover errors thrown by handlers, added commands, the protocol
 * dump, conversion of property values, and batches, which are applied as a whole or not at all.
 */
#include "Application/Dispatcher.h"
#include "Application/Testing/MockTarnProcessor.h"

#include "Logging/Logging.h"
#include "Platform/Platform.h"

#include "Morvel/Testing/LogCapture.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace Vesk;
using namespace Vesk::Application;
using Application::Testing::MockTarnEditor;
using Application::Testing::MockTarnProcessor;
using communication::Command;
using testing::_;
using testing::AllOf;
using testing::ElementsAre;
using testing::Field;
using testing::Optional;
using testing::StrictMock;

using Log = Morvel::Testing::LogCapture<Logging::SeverityLevel>;

/// One command message as the page sends it.
std::string command(std::string const& domain, std::string const& action, std::string const& parameters = "{}")
{
    // Plain concatenation without escaping: domain and action must need no JSON escapes, and
    // parameters must itself be a JSON object. The key project/new gives {"domain": "project",
    // "command": {"action": "new", "parameters": {}}}.
    return R"({"domain": ")" + domain + R"(", "command": {"action": ")" + action + R"(", "parameters": )" +
           parameters + "}}";
}

// Takes the members without the surrounding braces, so that callers can join fragments with
// commas, for example an "rpcid" member followed by the constant below.
std::string property(std::string const& rest)
{
    return command("module", "changeProperty", "{" + rest + "}");
}

// A complete, valid property change without an "rpcid"; rows put the id in front when they need
// one.
std::string const one = R"("instanceID": "i", "propertyID": "p", "value": 1)";

MATCHER_P3(Midi, status, data1, data2, "")
{
    return arg.status == status && arg.data1 == data1 && arg.data2 == data2;
}

MATCHER_P(AnnotationIs, json, "")
{
    if (!arg)
        return std::string(json) == "<none>";
    return boost::json::serialize(boost::any_cast<boost::json::value const&>(*arg)) == json;
}

/// The product's folders (XDG_DATA_HOME) lie in a temporary folder from the
/// first use on.
std::filesystem::path const& dataHome()
{
    // Static, so that later calls return the same folder and it lasts until the program ends.
    static Morvel::Testing::TemporaryDirectory const folder;
    // Also static, so the variable is set once, after the folder exists. The last argument
    // overwrites a value inherited from the environment.
    static bool const set = ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1) == 0;
    EXPECT_TRUE(set);
    return folder.path();
}

// Fresh mocks, dispatcher and log for each test. StrictMock fails a test on any call without an
// expectation, which is why the refusal tests need not state that nothing is called. The order of
// the members matters: the dispatcher refers to the mocks and to replies, so they are constructed
// before it and destroyed after it.
class DispatcherTest : public testing::Test {
protected:
    void run(std::string const& text) { dispatcher.doCommands(communication::Protocol::parseCommand(text)); }

    StrictMock<MockTarnProcessor> core;
    StrictMock<MockTarnEditor> editor;
    std::vector<std::string> replies;
    Dispatcher dispatcher{editor, core, [this](std::string const& reply) { replies.push_back(reply); }};
    // Declared last, so capturing starts once the dispatcher exists and the text holds only what
    // the test itself causes.
    Log log;
};

// ---------------------------------------------------------------------------
// Every command of the table calls exactly its one operation with the
// converted arguments, in order, and logs nothing.

struct CallRow {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    char const* name;
    std::string message;
    // Sets the expectation for the row. An EXPECT_CALL without a count demands exactly one call,
    // and the strict mocks refuse any further one.
    std::function<void(MockTarnProcessor&, MockTarnEditor&)> expect;
};

// Uses WithParamInterface rather than TestWithParam, because DispatcherTest already derives from
// testing::Test and a second such base would be ambiguous.
class CommandCallTest : public DispatcherTest, public testing::WithParamInterface<CallRow> {};

TEST_P(CommandCallTest, CallsItsOneOperation)
{
    // Must come before run(), since gMock matches a call against the expectations that exist when
    // it arrives. Whether the call took place is verified when the mocks are destroyed.
    GetParam().expect(core, editor);
    run(GetParam().message);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(replies.empty());
}

using Core = MockTarnProcessor;
using Editor = MockTarnEditor;
using Mapping = std::map<std::string, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Table, CommandCallTest,
    testing::Values(
        CallRow{"applyAudioMidiSelection", command("global", "applyAudioMidiSelection", R"({"itemID": "dev", "active": true})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, applyAudioMidiSettingsSelection("dev", true)); }},
        CallRow{"setWireActivityFeedback", command("module", "setWireActivityFeedback", R"({"enabled": false})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onSetWireActivityFeedback(false)); }},
        CallRow{"fullStateDump", command("ui-global", "full-state-dump", R"({"ignored": 1})"),
                [](Core&, Editor& e) { EXPECT_CALL(e, sendFullStateDump()); }},
        CallRow{"showProjectRootInShell", command("ui-global", "showProjectRootInShell"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onShowProjectRootInShell()); }},
        CallRow{"showUserLibraryInShell", command("ui-global", "showUserLibraryInShell", R"({"userId": "u 1"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onShowUserLibraryInShell("u 1")); }},
        CallRow{"showCustomAudioSettingsPanel", command("ui-global", "showCustomAudioSettingsPanel", R"({"x": []})"),
                [](Core&, Editor& e) { EXPECT_CALL(e, onShowCustomAudioSettingsPanel()); }},
        CallRow{"projectNew", command("project", "new"), [](Core& c, Editor&) { EXPECT_CALL(c, projectNew()); }},
        CallRow{"projectLoad", command("project", "load", R"({"instrumentID": "inst"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, projectLoad("inst", std::optional<std::string>())); }},
        CallRow{"projectLoadPatch", command("project", "load", R"({"instrumentID": "inst", "patchID": "p"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, projectLoad("inst", Optional(std::string("p")))); }},
        CallRow{"projectSaveAs",
                command("project", "saveAs", R"({"performanceUI": {"k": 1}, "meta": {"name": "N", "creator": {"nickname": "n", "uid": "u"}}})"),
                [](Core& c, Editor&) {
                    // Without "instanceIdMapping" the last argument is an empty optional. The next
                    // row sends {} and expects an optional that holds an empty map, so the two
                    // cases must stay apart.
                    EXPECT_CALL(c, projectSaveAs(boost::json::object{{"k", 1}},
                                                 AllOf(Field(&Core::ProjectMetadata::name, "N"),
                                                       Field(&Core::ProjectMetadata::creatorNickname, "n"),
                                                       Field(&Core::ProjectMetadata::creatorUid, "u")),
                                                 std::optional<Mapping>()));
                }},
        CallRow{"projectSaveAsEmptyMapping",
                command("project", "saveAs", R"({"performanceUI": {}, "meta": {"name": "N"}, "instanceIdMapping": {}})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, projectSaveAs(_, _, Optional(Mapping()))); }},
        CallRow{"projectSaveAsMapping",
                command("project", "saveAs", R"({"performanceUI": {}, "meta": {"name": "N"}, "instanceIdMapping": {"a": "b"}})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, projectSaveAs(_, _, Optional(Mapping{{"a", "b"}}))); }},
        CallRow{"projectSave", command("project", "save", R"({"name": "N", "performanceUI": {"p": true}})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, projectSave("N", boost::json::object{{"p", true}})); }},
        CallRow{"savePatch", command("project", "savePatch", R"({"name": "P"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, patchSave("P")); }},
        CallRow{"savePatchAs", command("project", "savePatchAs", R"({"meta": {"name": "P", "version": 1}})"),
                [](Core& c, Editor&) {
                    // The creator is left out of the message, which leaves its uid an empty
                    // string.
                    EXPECT_CALL(c, patchSaveAs(AllOf(Field(&Core::PatchMetadata::name, "P"),
                                                     Field(&Core::PatchMetadata::creatorUid, ""))));
                }},
        CallRow{"gridChange",
                command("grid", "change",
                        R"({"vertices": [{"type": "new-instance", "instanceID": "a", "presetPath": "/p.preset"},
                                         {"type": "io", "instanceID": "b", "moduleID": "audio-out"}],
                            "edges": [{"type": "AUDIO", "sourceInstance": "a", "drainInstance": "b",
                                       "connection": {"source": "L", "target": "R"}}]})"),
                [](Core& c, Editor&) {
                    using Change = Engine::Commands::GridChange;
                    // Requires the preset to be loaded only after the graph change has reached the
                    // processor. gMock counts onChangeModuleGraph as called before it runs the
                    // action, so the load made from inside that action satisfies the order,
                    // whereas loading while the command is still being converted would fail.
                    testing::InSequence order;
                    EXPECT_CALL(c, onChangeModuleGraph(_, _))
                        .WillOnce([](Change const& change, Core::PresetLoader&& loader) {
                            ASSERT_EQ(change.vertices.size(), 2u);
                            EXPECT_EQ(change.vertices[0].type, Change::Vertex::Type::NewInstance);
                            EXPECT_EQ(change.vertices[1].instanceID, "b");
                            // Edges are sorted into lists by their type: the single "AUDIO" edge
                            // lands in audio and leaves midi empty.
                            ASSERT_EQ(change.edges.audio.size(), 1u);
                            EXPECT_EQ(change.edges.audio[0].target, "R");
                            EXPECT_TRUE(change.edges.midi.empty());
                            // Calling the loader is what triggers loadPreset on the mock, and the
                            // descriptor returned there must come back through it.
                            EXPECT_EQ(loader("/p.preset").moduleID, "sampler");
                        });
                    Engine::ModulePresetDescriptor preset;
                    preset.moduleID = "sampler";
                    // Return keeps its own copy of the descriptor, so the local may go out of
                    // scope when this lambda ends, before the message is run.
                    EXPECT_CALL(c, loadPreset(boost::filesystem::path("/p.preset"))).WillOnce(testing::Return(preset));
                }},
        CallRow{"gridChangeEmpty", command("grid", "change", R"({"vertices": [], "edges": []})"),
                [](Core& c, Editor&) {
                    // Empty lists are no error and no reason to skip the call: the processor still
                    // receives the change.
                    EXPECT_CALL(c, onChangeModuleGraph(AllOf(Field(&Engine::Commands::GridChange::vertices, testing::IsEmpty())), _));
                }},
        CallRow{"annotationNull", command("module", "updateAnnotation", R"({"instanceID": "i", "annotation": null})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onUpdateInstanceAnnotation("i", AnnotationIs("<none>"))); }},
        CallRow{"annotationFalse", command("module", "updateAnnotation", R"({"instanceID": "i", "annotation": false})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onUpdateInstanceAnnotation("i", AnnotationIs("false"))); }},
        CallRow{"annotationObject", command("module", "updateAnnotation", R"({"instanceID": "i", "annotation": {}})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onUpdateInstanceAnnotation("i", AnnotationIs("{}"))); }},
        CallRow{"changeParameterInteger",
                command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": 1})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onParameterMessage("i", "p", testing::TypedEq<long long>(1))); }},
        CallRow{"changeParameterDouble",
                command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": 1.0})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onParameterMessage("i", "p", testing::TypedEq<double>(1.0))); }},
        CallRow{"changeParameterBool",
                command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": true})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onParameterMessage("i", "p", testing::TypedEq<bool>(true))); }},
        CallRow{"midiMessage", command("midi", "message", R"({"message": [144, 60, 100]})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onMidiMessage(Midi(0x90, 0x3C, 0x64))); }},
        CallRow{"midiMessageZeros", command("midi", "message", R"({"message": [0, 0, 0]})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onMidiMessage(Midi(0, 0, 0))); }},
        CallRow{"midiMessageFull", command("midi", "message", R"({"message": [255, 255, 255]})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onMidiMessage(Midi(255, 255, 255))); }},
        CallRow{"noteOn", command("midi", "NoteOn", R"({"note": 60, "velocity": 100, "channel": 1})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onMidiMessage(Midi(0x90, 0x3C, 0x64))); }},
        CallRow{"noteOnVelocityZero", command("midi", "NoteOn", R"({"note": 127, "velocity": 0, "channel": 3})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onMidiMessage(Midi(0x92, 0x7F, 0x00))); }},
        CallRow{"noteOff", command("midi", "NoteOff", R"({"note": 60, "velocity": 0, "channel": 16})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onMidiMessage(Midi(0x8F, 0x3C, 0x00))); }},
        CallRow{"zonePreviewStartZone",
                command("module", "zonePreviewStart", R"({"instanceID": "i", "zoneID": "z", "mode": "zone", "sessionID": "s"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onZonePreviewStart("i", "z", "s", false)); }},
        CallRow{"zonePreviewStartLoop",
                command("module", "zonePreviewStart", R"({"instanceID": "i", "zoneID": "z", "mode": "loop", "sessionID": "s"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onZonePreviewStart("i", "z", "s", true)); }},
        CallRow{"zonePreviewStop", command("module", "zonePreviewStop", R"({"instanceID": "i", "sessionID": ""})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onZonePreviewStop("i", "")); }},
        CallRow{"assignMidiCC0", command("module", "assignMidiCC", R"({"instanceID": "i", "parameterID": "p", "ccFunction": 0})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onParameterMidiMappingMessage("i", "p", std::uint8_t{0})); }},
        CallRow{"assignMidiCC127", command("module", "assignMidiCC", R"({"instanceID": "i", "parameterID": "p", "ccFunction": 127})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onParameterMidiMappingMessage("i", "p", std::uint8_t{127})); }},
        CallRow{"removeMidiCC", command("module", "removeMidiCC", R"({"instanceID": "i", "parameterID": "p"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onRemoveParameterMidiMappingMessage("i", "p")); }},
        CallRow{"armMidiLearn", command("structure", "armMidiLearn", R"({"instanceID": "i", "parameterID": "p"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onArmMidiLearnMessage("i", "p")); }},
        CallRow{"disarmMidiLearn", command("structure", "disarmMidiLearn", R"({"extra": 1})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onDisarmMidiLearnMessage()); }},
        CallRow{"changeProperty", command("module", "changeProperty", R"({"instanceID": "i", "propertyID": "p", "value": 1.5})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onPropertyMessage("i", "p", Engine::PropertyValue(1.5f))); }},
        CallRow{"savePreset",
                command("module", "savePreset", R"({"instanceID": "i", "meta": {"name": "N", "presetID": "id"}})"),
                [](Core& c, Editor&) {
                    EXPECT_CALL(c, onSaveModulePreset("i", AllOf(Field(&Core::PresetMetadata::presetId, "id"),
                                                                 Field(&Core::PresetMetadata::name, "N"))));
                }},
        CallRow{"printModuleGraph", command("debug", "printModuleGraph", R"({"dotFilePath": "a b gr\u00e4ph.dot"})"),
                [](Core& c, Editor&) {
                    // dataHome() runs here, ahead of the command, so XDG_DATA_HOME already points
                    // to the temporary folder when the dispatcher works out the path.
                    auto const logs = dataHome() / "MORVEL" / "logs";
                    EXPECT_CALL(c, onPrintModuleGraph(boost::filesystem::path((logs / "a b gr\xc3\xa4ph.dot").string())));
                }},
        CallRow{"updateProperties", command("ui-state", "updateProperties", R"({"value": {"a": [1]}})"),
                [](Core& c, Editor&) {
                    EXPECT_CALL(c, onUpdatePerformUiProperties(boost::json::object{{"a", boost::json::array{1}}}));
                }},
        CallRow{"updateUiState", command("ui-state", "updateUiState", R"({"value": {"h": 3}})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onUpdateUiState(boost::json::object{{"h", 3}})); }},
        CallRow{"assignHostParameter0",
                command("grid", "assignHostParameter", R"({"instanceID": "i", "parameterID": "p", "hostParameterIndex": 0})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onAssignHostParameterMessage("i", "p", std::uint16_t{0})); }},
        CallRow{"assignHostParameter511",
                command("grid", "assignHostParameter", R"({"instanceID": "i", "parameterID": "p", "hostParameterIndex": 511})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onAssignHostParameterMessage("i", "p", std::uint16_t{511})); }},
        CallRow{"removeHostParameter", command("grid", "removeHostParameter", R"({"instanceID": "i", "parameterID": "p"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onRemoveHostParameterMessage("i", "p")); }},
        CallRow{"renameHostParameter", command("grid", "renameHostParameter", R"({"hostParameterIndex": 511, "name": "Cut"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onRenameHostParameterMessage(std::uint16_t{511}, "Cut")); }},
        CallRow{"startParameterGesture", command("module", "startParameterGesture", R"({"instanceID": "i", "parameterID": "p"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onParameterGesture("i", "p", true)); }},
        CallRow{"endParameterGesture", command("module", "endParameterGesture", R"({"instanceID": "i", "parameterID": "p"})"),
                [](Core& c, Editor&) { EXPECT_CALL(c, onParameterGesture("i", "p", false)); }}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, OpenUrlReachesThePlatformLauncherAsOneArgument)
{
    std::vector<std::vector<std::string>> launched;
    // The launcher is global to the process. The replacement records the argument list instead of
    // starting a program.
    auto const previous = Platform::setLauncher([&](std::vector<std::string> const& argv) { launched.push_back(argv); });
    run(command("ui-global", "openUrlInExternalBrowser", R"({"url": "https://example.com/a?b=$(x);c"})"));
    // Restored before the first ASSERT, which would leave the function early, because the
    // replacement refers to the local vector.
    Platform::setLauncher(previous);
    ASSERT_EQ(launched.size(), 1u);
    // The characters $( ) and ; mean something to a shell. Finding them unchanged in one element
    // shows that the address is neither split nor expanded.
    EXPECT_EQ(launched[0].back(), "https://example.com/a?b=$(x);c");
}

// ---------------------------------------------------------------------------
// Refusals: one ERROR line with the exact text, and no operation called.

struct RefusalRow {
    char const* name;
    std::string message;
    // The text without the "ERROR: " in front and the line break at the end; the test adds both.
    std::string logged;
};

class CommandRefusalTest : public DispatcherTest, public testing::WithParamInterface<RefusalRow> {};

TEST_P(CommandRefusalTest, LogsOneErrorAndCallsNothing)
{
    run(GetParam().message);
    // Comparing the whole log, not searching it, also rules out a second line. An operation called
    // in spite of the refusal is reported by the strict mocks.
    EXPECT_EQ(log.text(), "ERROR: " + GetParam().logged + "\n");
    EXPECT_TRUE(replies.empty());
}

// The prefix logged for errors a handler raises while converting its arguments. Failures to find
// or fetch a parameter start with "Command failed" instead. It stands first because the constants
// below are built from it, and variables of one source file are initialized from top to bottom.
std::string const conversion = "Argument or command conversion error: ";
std::string const notesRange = conversion + "parameters velocity and note out of range (must be 0-127)";
std::string const channelRange = conversion + "parameter channel out of range (must be 1-16)";
std::string const midiBytes = conversion + "MIDI message must contain only integers in range 0-255";
std::string const hostIndex = conversion + "hostParameterIndex out of range";
std::string const numericOrBool = conversion + "Parameter value must be numeric or bool!";
std::string const graphDumpName = conversion + "dotFilePath must be a file name, without folders";

// Rows with two faults pin the order of the checks. Parameters are all fetched before the handler
// runs, so index 9999 without a name reports the missing name, and a bad mapping value is reported
// before a "meta" without a name. Inside the handlers, vertices come before edges, notes before
// the channel (note 200 with channel 0 reports the note range), and the mode before an empty
// session id. Keys are matched with case: "Module" and "noteOn" are unknown. Values just outside a
// range, such as 128, 17, 256 and 512, are refused rather than wrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandRefusalTest,
    testing::Values(
        RefusalRow{"unknownAction", command("module", "noSuchThing"),
                   "Command failed, no matching key found (domain: module, action: noSuchThing)"},
        RefusalRow{"domainCase", command("Module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": 1})"),
                   "Command failed, no matching key found (domain: Module, action: changeParameter)"},
        RefusalRow{"actionCase", command("midi", "noteOn", R"({"note": 1, "velocity": 1, "channel": 1})"),
                   "Command failed, no matching key found (domain: midi, action: noteOn)"},
        RefusalRow{"missingInstance", command("module", "changeParameter", R"({"parameterID": "p", "value": 1})"),
                   "Command failed, missing parameter: instanceID"},
        RefusalRow{"missingValue", command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p"})"),
                   "Command failed, missing parameter: value"},
        RefusalRow{"valueString", command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": "1"})"),
                   numericOrBool},
        RefusalRow{"valueNull", command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": null})"),
                   numericOrBool},
        RefusalRow{"valueUnsigned",
                   command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": 18446744073709551615})"),
                   numericOrBool},
        RefusalRow{"valueArray", command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": [1]})"),
                   numericOrBool},
        RefusalRow{"patchIdNull", command("project", "load", R"({"instrumentID": "x", "patchID": null})"),
                   "Command failed, type mismatch for optional parameter 'patchID' : expected string, got null"},
        RefusalRow{"patchIdNumber", command("project", "load", R"({"instrumentID": "x", "patchID": 3})"),
                   "Command failed, type mismatch for optional parameter 'patchID' : expected string, got int64"},
        RefusalRow{"mappingNotObject",
                   command("project", "saveAs", R"({"performanceUI": {}, "meta": {"name": "N"}, "instanceIdMapping": "m"})"),
                   "Command failed, type mismatch for optional parameter 'instanceIdMapping' : expected object, got string"},
        RefusalRow{"mappingValueNotString",
                   command("project", "saveAs", R"({"performanceUI": {}, "meta": {}, "instanceIdMapping": {"a": 1}})"),
                   "Command failed, type mismatch for optional parameter 'instanceIdMapping' : value for key 'a' should be "
                   "string, but got int64"},
        RefusalRow{"saveAsMetaWithoutName",
                   command("project", "saveAs", R"({"performanceUI": {}, "meta": {"version": 1}, "instanceIdMapping": {"a": "b"}})"),
                   conversion + "Missing 'name' in metadata object or not a string"},
        RefusalRow{"savePatchAsBadVersion", command("project", "savePatchAs", R"({"meta": {"version": 2, "name": "x"}})"),
                   conversion + "unknown metadata object version!"},
        RefusalRow{"savePresetWithoutId", command("module", "savePreset", R"({"instanceID": "i", "meta": {"name": "x"}})"),
                   conversion + "missing presetID key in preset metadata!"},
        RefusalRow{"gridVertexNotObject", command("grid", "change", R"({"vertices": [3], "edges": [5]})"),
                   conversion + "GridVertex must be converted from JSON object!"},
        RefusalRow{"gridEdgesNotArray", command("grid", "change", R"({"vertices": [], "edges": {}})"),
                   "Command failed, type mismatch for 'edges' : expected array, got object"},
        RefusalRow{"gridEdgeNotObject", command("grid", "change", R"({"vertices": [], "edges": [1]})"),
                   conversion + "GridEdge must convert from JSON object!"},
        RefusalRow{"annotationMissing", command("module", "updateAnnotation", R"({"instanceID": "i"})"),
                   "Command failed, missing parameter: annotation"},
        RefusalRow{"midiTwoBytes", command("midi", "message", R"({"message": [144, 60]})"),
                   conversion + "MIDI message must have exactly 3 bytes!"},
        RefusalRow{"midiFourBytes", command("midi", "message", R"({"message": [144, 60, 1, 2]})"),
                   conversion + "MIDI message must have exactly 3 bytes!"},
        RefusalRow{"midi256", command("midi", "message", R"({"message": [256, 60, 1]})"), midiBytes},
        RefusalRow{"midiNegative", command("midi", "message", R"({"message": [144, -1, 1]})"), midiBytes},
        RefusalRow{"midiDouble", command("midi", "message", R"({"message": [144.0, 60, 1]})"), midiBytes},
        RefusalRow{"midiString", command("midi", "message", R"({"message": [144, 60, "1"]})"), midiBytes},
        RefusalRow{"note128", command("midi", "NoteOn", R"({"note": 128, "velocity": 1, "channel": 1})"), notesRange},
        RefusalRow{"noteNegative", command("midi", "NoteOff", R"({"note": -1, "velocity": 1, "channel": 1})"), notesRange},
        RefusalRow{"velocity128", command("midi", "NoteOn", R"({"note": 1, "velocity": 128, "channel": 1})"), notesRange},
        RefusalRow{"velocityNegative", command("midi", "NoteOn", R"({"note": 1, "velocity": -1, "channel": 1})"), notesRange},
        RefusalRow{"channel0", command("midi", "NoteOn", R"({"note": 60, "velocity": 100, "channel": 0})"), channelRange},
        RefusalRow{"channel17", command("midi", "NoteOff", R"({"note": 60, "velocity": 100, "channel": 17})"), channelRange},
        RefusalRow{"noteAndChannel", command("midi", "NoteOn", R"({"note": 200, "velocity": 1, "channel": 0})"), notesRange},
        RefusalRow{"noteDouble", command("midi", "NoteOn", R"({"note": 60.0, "velocity": 1, "channel": 1})"),
                   "Command failed, type mismatch for 'note' : expected int64, got double"},
        RefusalRow{"noteString", command("midi", "NoteOn", R"({"note": "60", "velocity": 1, "channel": 1})"),
                   "Command failed, type mismatch for 'note' : expected int64, got string"},
        RefusalRow{"modeCapitals",
                   command("module", "zonePreviewStart", R"({"instanceID": "i", "zoneID": "z", "mode": "LOOP", "sessionID": "s"})"),
                   conversion + "parameter mode must be 'zone' or 'loop'"},
        RefusalRow{"modeTrailingBlank",
                   command("module", "zonePreviewStart", R"({"instanceID": "i", "zoneID": "z", "mode": "zone ", "sessionID": ""})"),
                   conversion + "parameter mode must be 'zone' or 'loop'"},
        RefusalRow{"sessionEmpty",
                   command("module", "zonePreviewStart", R"({"instanceID": "i", "zoneID": "z", "mode": "Zone", "sessionID": ""})"),
                   conversion + "parameter mode must be 'zone' or 'loop'"},
        RefusalRow{"sessionEmptyGoodMode",
                   command("module", "zonePreviewStart", R"({"instanceID": "i", "zoneID": "z", "mode": "loop", "sessionID": ""})"),
                   conversion + "parameter sessionID must not be empty"},
        RefusalRow{"cc128", command("module", "assignMidiCC", R"({"instanceID": "i", "parameterID": "p", "ccFunction": 128})"),
                   conversion + "ccFunction function out of range"},
        RefusalRow{"ccNegative", command("module", "assignMidiCC", R"({"instanceID": "i", "parameterID": "p", "ccFunction": -1})"),
                   conversion + "ccFunction function out of range"},
        RefusalRow{"assignHost512",
                   command("grid", "assignHostParameter", R"({"instanceID": "i", "parameterID": "p", "hostParameterIndex": 512})"),
                   hostIndex},
        RefusalRow{"assignHostNegative",
                   command("grid", "assignHostParameter", R"({"instanceID": "i", "parameterID": "p", "hostParameterIndex": -1})"),
                   hostIndex},
        RefusalRow{"renameHost512", command("grid", "renameHostParameter", R"({"hostParameterIndex": 512, "name": "n"})"),
                   hostIndex},
        RefusalRow{"renameHostNegative", command("grid", "renameHostParameter", R"({"hostParameterIndex": -1, "name": "n"})"),
                   hostIndex},
        RefusalRow{"renameMissingName", command("grid", "renameHostParameter", R"({"hostParameterIndex": 9999})"),
                   "Command failed, missing parameter: name"},
        RefusalRow{"graphDumpAbsolutePath",
                   command("debug", "printModuleGraph", R"({"dotFilePath": "/tmp/graph.dot"})"), graphDumpName},
        RefusalRow{"graphDumpParentFolder",
                   command("debug", "printModuleGraph", R"({"dotFilePath": "../signing-keys.json"})"), graphDumpName},
        RefusalRow{"graphDumpSubfolder", command("debug", "printModuleGraph", R"({"dotFilePath": "a/g.dot"})"),
                   graphDumpName},
        RefusalRow{"graphDumpTrailingSeparator", command("debug", "printModuleGraph", R"({"dotFilePath": "g.dot/"})"),
                   graphDumpName},
        RefusalRow{"graphDumpParent", command("debug", "printModuleGraph", R"({"dotFilePath": ".."})"), graphDumpName},
        RefusalRow{"graphDumpDot", command("debug", "printModuleGraph", R"({"dotFilePath": "."})"), graphDumpName},
        RefusalRow{"graphDumpEmpty", command("debug", "printModuleGraph", R"({"dotFilePath": ""})"), graphDumpName},
        RefusalRow{"graphDumpNul", command("debug", "printModuleGraph", R"({"dotFilePath": "g.dot\u0000.txt"})"),
                   graphDumpName},
        RefusalRow{"uiStateNotObject", command("ui-state", "updateUiState", R"({"value": []})"),
                   "Command failed, type mismatch for 'value' : expected object, got array"}),
    [](auto const& info) { return std::string(info.param.name); });

/// The dispatcher's own failure lines name the command and the parameter,
/// never a parameter's value: a key set in a refused command or batch stays
/// out of the log.
TEST_F(DispatcherTest, RefusalsQuoteNoParameterValues)
{
    // This text sits in the "keyset" of every message below, so a single search of the log covers
    // them all.
    std::string const secret = "k3Y-pr1vate-d-v4lue";
    std::string const keyset = R"("keyset": [{"kty": "OKP", "crv": "Ed25519", "d": ")" + secret + R"(", "x": "pub"}])";
    // The messages fail at different points: an unknown key, a parameter of the wrong type, a
    // batch with a foreign command, a batch with an incomplete member, and a value of an
    // unsupported kind.
    std::vector<std::string> const messages{
        command("rpc", "release-presets", "{" + keyset + "}"),
        command("project", "load", R"({"instrumentID": 5, )" + keyset + "}"),
        "[" + property(R"("rpcid": "r", )" + one + ", " + keyset) + "," +
            command("module", "changeParameter", "{" + keyset + "}") + "]",
        "[" + property(R"("rpcid": "r", )" + one + ", " + keyset) + "," + property(keyset) + "]",
        property(R"("rpcid": "r", "instanceID": "i", "propertyID": "p", "value": null, )" + keyset),
    };
    for (auto const& message : messages)
        run(message);
    // One error line per message shows that each was really refused; without this check an empty
    // log would pass the search below.
    EXPECT_EQ(log.count("ERROR: "), messages.size());
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
}

TEST_F(DispatcherTest, ExtraParametersAreIgnored)
{
    // The unnamed parameters include a nested object and a null, and must neither block the call
    // nor leave a trace in the log.
    EXPECT_CALL(core, patchSave("P"));
    run(command("project", "savePatch", R"({"name": "P", "other": {"x": [1, 2]}, "more": null})"));
    EXPECT_EQ(log.text(), "");
}

// ---------------------------------------------------------------------------
// The dispatch log table, with errors raised by a handler or by the core.

struct ThrowRow {
    std::function<void()> raise;
    std::string logged;
};

TEST_F(DispatcherTest, LogsEachErrorClassOnceAndLetsNothingEscape)
{
    // The class of the error selects the wording. The two parameter errors give "Command failed",
    // std::invalid_argument and std::out_of_range count as conversion errors, and other standard
    // exceptions are failures of execution that name the command and quote what(). A thrown value
    // that is no exception, here an int, has no text and is logged as "unknown error".
    std::vector<ThrowRow> const rows{
        {[] { throw communication::MissingArgument("x"); }, "Command failed, missing parameter: x"},
        {[] { throw communication::ArgumentTypeMismatch("t"); }, "Command failed, t"},
        {[] { throw std::runtime_error("boom"); }, "Failure while executing {'test', 'raise'}: boom"},
        {[] { throw std::invalid_argument("bad"); }, "Argument or command conversion error: bad"},
        {[] { throw std::out_of_range("Integer parameter value out of range!"); },
         "Argument or command conversion error: Integer parameter value out of range!"},
        {[] { throw std::bad_alloc(); }, "Failure while executing {'test', 'raise'}: std::bad_alloc"},
        {[] { throw 42; }, "Failure while executing {'test', 'raise'}: unknown error"},
    };
    // The handler captures this index by reference, so one registration serves all rows. Binding
    // the key again for each row would not work, because the first registration of a key is kept.
    std::size_t current = 0;
    dispatcher.bindAdditionalTarget([&](communication::ApiBuilder& api) {
        api.withKey({"test", "raise"}).withParameterNames().bind([&] { rows[current].raise(); });
    });
    for (; current < rows.size(); ++current) {
        // A new capture per row, so the comparison sees that row's line alone.
        Log rowLog;
        // Calls the action table directly, without a parsed message. The map may be empty because
        // the handler was bound without names.
        EXPECT_NO_THROW(Dispatcher_detail::invokeCommand(dispatcher.actions(), {"test", "raise"}, {}));
        EXPECT_EQ(rowLog.text(), "ERROR: " + rows[current].logged + "\n") << current;
    }
}

TEST_F(DispatcherTest, CoreErrorsAreLoggedAsFailuresOfTheCommand)
{
    // Thrown by the processor while the handler is calling it; the log line must name the real
    // command and not blame the arguments.
    EXPECT_CALL(core, patchSave("P")).WillOnce([](std::string const&) { throw std::runtime_error("disk full"); });
    run(command("project", "savePatch", R"({"name": "P"})"));
    EXPECT_EQ(log.text(), "ERROR: Failure while executing {'project', 'savePatch'}: disk full\n");
}

// ---------------------------------------------------------------------------
// Adding commands and the protocol dump.

TEST_F(DispatcherTest, AdditionalTargetsKeepEveryExistingKey)
{
    dispatcher.bindAdditionalTarget([](communication::ApiBuilder& api) {
        // This key exists already, so the new binding must be dropped together with its
        // documentation. Its FAIL() would show if it had replaced the original.
        api.withKey({"project", "new"}).withParameterNames("x").bind([](std::string const&) { FAIL(); });
        api.withKey({"ui-global", "set-window-size"}).withParameterNames("height", "width").bind([](long long, long long) {});
    });
    // The 35 built-in commands plus set-window-size; the repeated key adds nothing.
    EXPECT_EQ(dispatcher.actions().size(), 36u);
    EXPECT_TRUE(dispatcher.documentation().at({"project", "new"}).empty());
    EXPECT_EQ(dispatcher.documentation().at({"ui-global", "set-window-size"}).size(), 2u);
    EXPECT_CALL(core, projectNew());
    // Sends the "x" that the dropped binding asked for, so only the original entry can explain the
    // call to projectNew().
    run(command("project", "new", R"({"x": "y"})"));

    // An empty function is passed, and calling it throws std::bad_function_call. The exception
    // reaches the caller, and the table keeps its size.
    EXPECT_THROW(dispatcher.bindAdditionalTarget({}), std::bad_function_call);
    EXPECT_EQ(dispatcher.actions().size(), 36u);
}

/// The dump, fed back through an independent reader: jq when it is
/// installed, and Boost.JSON in any case.
TEST_F(DispatcherTest, ProtocolDumpIsOneLineInKeyOrder)
{
    std::ostringstream out;
    dispatcher.dumpProtocol(out);
    auto const text = out.str();
    ASSERT_FALSE(text.empty());
    // The first line break is the last character, so there is exactly one and the dump is a single
    // line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    auto const protocol = boost::json::parse(text).as_array();
    // Parsing and writing the text again must reproduce it exactly, which proves that it is
    // compact JSON with nothing before or after the array.
    EXPECT_EQ(text, boost::json::serialize(protocol) + "\n");
    ASSERT_EQ(protocol.size(), 35u);
    EXPECT_EQ(boost::json::serialize(protocol[0]),
              R"({"domain":"debug","action":"printModuleGraph","parameters":[{"name":"dotFilePath","type":"string","optional":false}]})");
    std::vector<std::pair<std::string, std::string>> keys;
    for (auto const& entry : protocol)
        keys.emplace_back(entry.at("domain").as_string(), entry.at("action").as_string());
    // Pairs compare by domain, then by action. In a sorted list equal keys are neighbours, so the
    // adjacent_find below rules out duplicates altogether.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    using Key = std::pair<std::string, std::string>;
    // Entries 0 to 3 are debug/printModuleGraph, global/applyAudioMidiSelection,
    // grid/assignHostParameter and grid/change, so this range starts at the third grid command. It
    // also shows that order goes by character code: the capital N of "NoteOff" comes before the
    // small m of "message".
    EXPECT_THAT(std::vector<Key>(keys.begin() + 4, keys.begin() + 9),
                ElementsAre(Key{"grid", "removeHostParameter"}, Key{"grid", "renameHostParameter"},
                            Key{"midi", "NoteOff"}, Key{"midi", "NoteOn"}, Key{"midi", "message"}));
    for (auto const& entry : protocol) {
        auto const key = std::string(entry.at("domain").as_string()) + "/" + std::string(entry.at("action").as_string());
        // Registered for batches, and such entries store no documentation, so the list is present
        // but empty.
        if (key == "module/changeProperty") {
            EXPECT_TRUE(entry.at("parameters").as_array().empty());
        }
        // Parameters appear in the order of registration, not sorted like the commands.
        if (key == "project/saveAs") {
            EXPECT_EQ(boost::json::serialize(entry.at("parameters")),
                      R"([{"name":"performanceUI","type":"object","optional":false},)"
                      R"({"name":"meta","type":"object","optional":false},)"
                      R"({"name":"instanceIdMapping","type":"map<string, string>","optional":true}])");
        }
        if (key == "midi/NoteOn") {
            EXPECT_EQ(entry.at("parameters").as_array()[2].at("type").as_string(), "int64_t");
        }
    }

    // Runs only where the shell finds jq; elsewhere the checks above have to do.
    if (std::system("command -v jq >/dev/null 2>&1") == 0) {
        auto const file = testing::TempDir() + "protocol.json";
        std::FILE* written = std::fopen(file.c_str(), "w");
        ASSERT_NE(written, nullptr);
        std::fputs(text.c_str(), written);
        // Closing writes out the buffered text, which must happen before jq opens the file.
        std::fclose(written);
        // The filter prints three lines: the number of commands, the action of the first one, and
        // the number of parameters of changeProperty. For this table these are 35,
        // printModuleGraph and 0.
        std::FILE* jq = ::popen(("jq -r 'length, .[0].action, (map(select(.action == \"changeProperty\"))[0].parameters "
                                 "| length)' '" + file + "'").c_str(),
                                "r");
        ASSERT_NE(jq, nullptr);
        char buffer[256] = {};
        std::string answer;
        while (std::fgets(buffer, sizeof buffer, jq) != nullptr)
            answer += buffer;
        // pclose returns the exit status of the command, so a parse error in jq fails here even if
        // it had printed something.
        EXPECT_EQ(::pclose(jq), 0);
        EXPECT_EQ(answer, "35\nprintModuleGraph\n0\n");
    }
}

// ---------------------------------------------------------------------------
// Property changes, alone and in batches.

TEST(ConvertPropertyValueTest, KindTable)
{
    using Engine::JSONString;
    using Engine::PropertyValue;
    struct Row {
        char const* json;
        PropertyValue expected;
    };
    // Integers are narrowed to int by keeping the low 32 bits: 4294967301 is 2^32 + 5 and becomes
    // 5, and 2147483648 is 2^31 and becomes the smallest int. Doubles are rounded to float. A
    // string stays a string even when it looks like a number, and arrays and objects become a
    // JSONString with their compact text, so the blanks of the input disappear.
    std::vector<Row> const rows{
        {"1.5", PropertyValue(1.5f)},
        {"0.1", PropertyValue(0.1f)},
        {"true", PropertyValue(true)},
        {"false", PropertyValue(false)},
        {"4294967301", PropertyValue(5)},
        {"2147483648", PropertyValue(std::numeric_limits<int>::min())},
        {"-1", PropertyValue(-1)},
        {"\"1\"", PropertyValue(std::string("1"))},
        {"[1, 2]", PropertyValue(JSONString{"[1,2]"})},
        {"{ \"a\" : 1 }", PropertyValue(JSONString{R"({"a":1})"})},
    };
    for (auto const& row : rows)
        EXPECT_EQ(Dispatcher_detail::convertPropertyValue(boost::json::parse(row.json)), row.expected) << row.json;

    struct Refusal {
        char const* json;
        std::string text;
    };
    // 9223372036854775808 is 2^63, one too large for int64, so the parser stores it as uint64, a
    // kind the conversion refuses. The names come from typeid because their spelling depends on
    // the compiler.
    std::vector<Refusal> const refusals{
        {"null", std::string("Unsupported property change type! ") + typeid(std::nullptr_t).name()},
        {"9223372036854775808", std::string("Unsupported property change type! ") + typeid(std::uint64_t).name()},
    };
    for (auto const& refusal : refusals) {
        // Caught by hand because the text matters as well as the type. ADD_FAILURE covers a
        // conversion that wrongly succeeds, and lets the loop go on to the next value.
        try {
            Dispatcher_detail::convertPropertyValue(boost::json::parse(refusal.json));
            ADD_FAILURE() << refusal.json;
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(error.what(), refusal.text);
        }
    }
}


struct BatchRow {
    char const* name;
    std::string message;
    std::string logged; // empty: accepted
};

class BatchRefusalTest : public DispatcherTest, public testing::WithParamInterface<BatchRow> {};

// One bad member refuses the whole batch. In the row thirdOfFiveNull the first two changes are
// valid, yet if the dispatcher passed them on before meeting the third, the strict mock would
// report the call.
TEST_P(BatchRefusalTest, AppliesNothing)
{
    run(GetParam().message);
    EXPECT_EQ(log.text(), "ERROR: " + GetParam().logged + "\n");
    EXPECT_TRUE(replies.empty());
}


// Two or more changes need a common "rpcid"; a single change may go without. Ids are compared
// exactly, so "r1" and "R1" differ, and an id on the second command alone counts as different, not
// as missing. An empty id has its own message, which wins over the mismatch when the first is ""
// and the second "x". Rows without brackets send a single command and show that an empty or
// numeric id is refused there too. Only changeProperty may appear in a batch.
INSTANTIATE_TEST_SUITE_P(
    Table, BatchRefusalTest,
    testing::Values(
        BatchRow{"twoWithoutId", "[" + property(one) + "," + property(one) + "]", "No RPC id found in batch process!"},
        BatchRow{"onlySecondHasId", "[" + property(one) + "," + property(R"("rpcid": "r", )" + one) + "]",
                 "RPC IDs must be same for all commands in batch!"},
        BatchRow{"idsDifferInCase",
                 "[" + property(R"("rpcid": "r1", )" + one) + "," + property(R"("rpcid": "R1", )" + one) + "]",
                 "RPC IDs must be same for all commands in batch!"},
        BatchRow{"firstIdEmpty",
                 "[" + property(R"("rpcid": "", )" + one) + "," + property(R"("rpcid": "x", )" + one) + "]",
                 "RPC id must not be empty!"},
        BatchRow{"singleIdEmpty", property(R"("rpcid": "", )" + one), "RPC id must not be empty!"},
        BatchRow{"idNumber", property(R"("rpcid": 7, )" + one),
                 "Command failed, type mismatch for optional parameter 'rpcid' : expected string, got int64"},
        BatchRow{"mixedCommands",
                 "[" + property(R"("rpcid": "r", )" + one) + "," +
                     command("module", "changeParameter", R"({"instanceID": "i", "parameterID": "p", "value": 1})") + "]",
                 "Batch command failed, can only contain property changes"},
        BatchRow{"thirdOfFiveNull",
                 "[" + property(R"("rpcid": "r", )" + one) + "," + property(R"("rpcid": "r", )" + one) + "," +
                     property(R"("rpcid": "r", "instanceID": "i", "propertyID": "p", "value": null)") + "," +
                     property(R"("rpcid": "r", )" + one) + "," + property(R"("rpcid": "r", )" + one) + "]",
                 conversion + "Unsupported property change type! " + typeid(std::nullptr_t).name()},
        BatchRow{"missingValue", "[" + property(R"("rpcid": "r", )" + one) + "," +
                                     property(R"("rpcid": "r", "instanceID": "i", "propertyID": "p")") + "]",
                 "Command failed, missing parameter: value"},
        BatchRow{"propertyIdNumber", "[" + property(R"("rpcid": "r", )" + one) + "," +
                                         property(R"("rpcid": "r", "instanceID": "i", "propertyID": 3, "value": 1)") + "]",
                 "Command failed, type mismatch for 'propertyID' : expected string, got int64"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, BatchWithAnIdIsAppliedInOneCallAndAnsweredThroughTheReplyFunction)
{
    using Change = TarnProcessorInterface::PropertyChange;
    // Both changes arrive in one call and in message order, already converted: 4294967301 as 5,
    // and [1, 2] as the text "[1,2]".
    EXPECT_CALL(core, onPropertyMessages("r", ElementsAre(Change{"a", "x", Engine::PropertyValue(5)},
                                                         Change{"b", "y", Engine::PropertyValue(Engine::JSONString{"[1,2]"})}),
                                         _))
        .WillOnce([](std::string const& id, std::vector<Change> const&, TarnProcessorInterface::Reply const& reply) {
            // Stands for the answer of the processor. The function it receives must lead to the
            // one given to the dispatcher's constructor, which fills replies.
            reply("reply to " + id);
        });
    run("[" + property(R"("rpcid": "r", "instanceID": "a", "propertyID": "x", "value": 4294967301)") + "," +
        property(R"("rpcid": "r", "instanceID": "b", "propertyID": "y", "value": [1, 2])") + "]");
    EXPECT_EQ(log.text(), "");
    EXPECT_THAT(replies, ElementsAre("reply to r"));
}

TEST_F(DispatcherTest, OneCommandInAnArrayTakesTheOrdinaryInvocation)
{
    using Change = TarnProcessorInterface::PropertyChange;
    // With an id, even a single change goes through the batch operation as a list of one; without
    // an id it reaches onPropertyMessage, as the row changeProperty shows.
    EXPECT_CALL(core, onPropertyMessages("r", ElementsAre(Change{"i", "p", Engine::PropertyValue(1)}), _));
    run("[" + property(R"("rpcid": "r", )" + one) + "]");
    // savePatch cannot be part of a batch, but an array with one element is not treated as one, so
    // the command is carried out.
    EXPECT_CALL(core, patchSave("P"));
    run("[" + command("project", "savePatch", R"({"name": "P"})") + "]");
    EXPECT_EQ(log.text(), "");

    // An empty list of commands does nothing: no call, no reply and no error.
    dispatcher.doCommands({});
    EXPECT_EQ(log.text(), "");
}

TEST_F(DispatcherTest, ABatchMeetingASingleCommandEntryIsRefused)
{
    // Single invocation of an entry registered for batches: the parameter map is treated as one
    // command, so an empty map ends in the ordinary report of the first required parameter.
    Dispatcher_detail::invokeCommand(dispatcher.actions(), {"module", "changeProperty"}, {});
    EXPECT_EQ(log.text(), "ERROR: Command failed, missing parameter: instanceID\n");

    // A table whose property-change entry takes one command at a time.
    struct Table : communication::ApiBuilder {};
    // A second dispatcher with mocks of its own, so changing its table leaves the fixture's
    // untouched. It gets an empty reply function, as no answer is expected.
    StrictMock<MockTarnProcessor> otherCore;
    StrictMock<MockTarnEditor> otherEditor;
    Dispatcher other(otherEditor, otherCore, {});
    // actions() grants read access only; the cast lets the test build a table that normal
    // registration does not produce.
    auto& actions = const_cast<Dispatcher::Actions&>(other.actions());
    // With the entry gone, the first batch below finds no key. The removal is also needed for the
    // second one, because emplace does not replace an existing entry.
    actions.erase({"module", "changeProperty"});
    Log rowLog;
    // Calls processBatch directly. The commands carry no "rpcid", yet the unknown key is what gets
    // logged, so the entry is looked up before the ids are examined.
    other.processBatch(communication::Protocol::parseCommand("[" + property(one) + "," + property(one) + "]"));
    EXPECT_EQ(rowLog.text(), "ERROR: Command failed, no matching key found (domain: module, action: changeProperty)\n");

    // Index 0 of ApiAction is the handler for one command, as its single ParameterMap argument
    // shows. The key now exists but cannot take a list, which must end in an error line of its own
    // rather than in one call per command.
    actions.emplace(communication::DomainAndAction{"module", "changeProperty"},
                    communication::ApiAction(std::in_place_index<0>, [](communication::ParameterMap const&) {}));
    Log batchLog;
    other.processBatch(communication::Protocol::parseCommand("[" + property(one) + "," + property(one) + "]"));
    EXPECT_EQ(batchLog.text(), "ERROR: Command can not process batch module; changeProperty\n");
}

} // namespace
