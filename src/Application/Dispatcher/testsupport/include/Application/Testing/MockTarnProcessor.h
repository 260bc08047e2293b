/*
 * Lets a test state which calls into the core and the editor it expects and what the queries
 * answer. A call without an action falls back to gmock's defaults: void methods do nothing and the
 * others return a default-built value, with `projectContext` as the exception because it returns a
 * reference. Callbacks handed in, such as slots, replies and the timer function, are not run by
 * the doubles; a test that needs them has to catch them in an action.
 */
#pragma once

// gmock doubles of the application core's interface and of the editor
// interface the dispatcher calls.

#include "Application/Dispatcher.h"
#include "Application/TarnProcessorInterface.h"

#include <gmock/gmock.h>

namespace Vesk::Application::Testing {

// Expectations are verified when the mock is destroyed, so a shared_ptr to it that outlives the
// test body also delays the check. Calls without an expectation only print a warning; wrap the
// class in NiceMock to silence them or in StrictMock to make them failures.
class MockTarnProcessor : public TarnProcessorInterface {
public:
    // The loader arrives as an rvalue reference and is not consumed unless an action moves from
    // it.
    MOCK_METHOD(void, onChangeModuleGraph, (Engine::Commands::GridChange const&, PresetLoader&&), (override));
    MOCK_METHOD(void, onUpdateInstanceAnnotation, (std::string const&, Engine::Annotation const&), (override));
    // The three overloads differ only in the type of the last argument, so an expectation has to
    // name that type. A bare `_` or 1 fits all of them and is ambiguous, whereas `An<long long>()`
    // or `TypedEq<long long>(1)` picks the second.
    MOCK_METHOD(void, onParameterMessage, (std::string const&, std::string const&, double), (override));
    MOCK_METHOD(void, onParameterMessage, (std::string const&, std::string const&, long long), (override));
    MOCK_METHOD(void, onParameterMessage, (std::string const&, std::string const&, bool), (override));
    MOCK_METHOD(void, onParameterMidiMappingMessage, (std::string const&, std::string const&, std::uint8_t),
                (override));
    MOCK_METHOD(void, onRemoveParameterMidiMappingMessage, (std::string const&, std::string const&), (override));
    MOCK_METHOD(void, onArmMidiLearnMessage, (std::string const&, std::string const&), (override));
    MOCK_METHOD(void, onDisarmMidiLearnMessage, (), (override));
    MOCK_METHOD(void, onSetWireActivityFeedback, (bool), (override));
    MOCK_METHOD(void, onAssignHostParameterMessage, (std::string const&, std::string const&, std::uint16_t),
                (override));
    MOCK_METHOD(void, onRemoveHostParameterMessage, (std::string const&, std::string const&), (override));
    MOCK_METHOD(void, onRenameHostParameterMessage, (std::uint16_t, std::string const&), (override));
    MOCK_METHOD(void, onParameterGesture, (std::string const&, std::string const&, bool), (override));
    MOCK_METHOD(void, onPropertyMessage, (std::string const&, std::string const&, Engine::PropertyValue const&),
                (override));
    // With no action set the Reply goes unused; a test of the answer has to take it from argument
    // 2.
    MOCK_METHOD(void, onPropertyMessages, (std::string const&, std::vector<PropertyChange> const&, Reply const&),
                (override));
    MOCK_METHOD(void, onMidiMessage, (Engine::MIDI::Message const&), (override));
    MOCK_METHOD(void, onZonePreviewStart, (std::string const&, std::string const&, std::string const&, bool),
                (override));
    MOCK_METHOD(void, onZonePreviewStop, (std::string const&, std::string const&), (override));
    MOCK_METHOD(void, onSaveModulePreset, (std::string const&, PresetMetadata const&), (override));
    // The `const` in the last list belongs to the signature: without it `override` would not match
    // the interface's method and the build would stop.
    MOCK_METHOD(void, onPrintModuleGraph, (boost::filesystem::path const&), (const, override));
    MOCK_METHOD(void, onShowProjectRootInShell, (), (const, override));
    MOCK_METHOD(void, onShowUserLibraryInShell, (std::string const&), (const, override));
    MOCK_METHOD(void, onUpdatePerformUiProperties, (boost::json::object const&), (override));
    MOCK_METHOD(void, onUpdateUiState, (boost::json::object const&), (override));
    // The default answer is a connection tied to no signal. To simulate a changed instrument root,
    // save the slot from argument 0 and call it from the test.
    MOCK_METHOD(boost::signals2::connection, connectOnInstrumentRootChanged, (InstrumentRootSlot const&),
                (override));
    MOCK_METHOD(void, relocateFactoryDir, (boost::filesystem::path const&), (const, override));
    MOCK_METHOD(boost::filesystem::path, factoryContentDir, (), (const, override));
    MOCK_METHOD(boost::filesystem::path, userResourceDir, (), (const, override));
    MOCK_METHOD(boost::filesystem::path, instrumentsDir, (), (const, override));
    MOCK_METHOD(boost::filesystem::path, presetsDir, (), (const, override));
    MOCK_METHOD(std::string, backgroundServiceUrl, (), (const, override));
    // gmock has no default for a reference, so a call fails at run time unless the test sets an
    // action. Use `ReturnRef` with an object that outlives the calls.
    MOCK_METHOD(Application::ProjectContext const&, projectContext, (), (const, override));
    MOCK_METHOD(std::string, deviceId, (), (const, override));
    MOCK_METHOD(void, projectNew, (), (override));
    // The optional map type stands in its own parentheses because the preprocessor would otherwise
    // split it at the comma between the two strings.
    MOCK_METHOD(void, projectSaveAs,
                (boost::json::object const&, ProjectMetadata const&,
                 (std::optional<std::map<std::string, std::string>> const&)),
                (override));
    MOCK_METHOD(void, projectSave, (std::string const&, boost::json::object const&), (override));
    MOCK_METHOD(void, projectLoad, (std::string const&, std::optional<std::string> const&), (override));
    MOCK_METHOD(void, reloadCurrentProjectFromDisk, (), (override));
    MOCK_METHOD(void, reloadInstrumentMetadataFromDisk, (), (override));
    MOCK_METHOD(void, patchSaveAs, (PatchMetadata const&), (override));
    MOCK_METHOD(void, patchSave, (std::string const&), (override));
    MOCK_METHOD(void, remapSampleUrisForInstrument, (std::string const&, UriMap const&), (override));
    MOCK_METHOD(void, releaseFactoryInstrument,
                (std::string const&, UriMap const&, std::vector<std::string> const&, std::string const&,
                 boost::json::object const&, std::string const&, std::int64_t),
                (override));
    MOCK_METHOD(void, releaseFactoryPresets, (std::vector<std::string> const&, std::string const&), (override));
    MOCK_METHOD(void, compressInstrument, (CancelPredicate const&, std::string const&, std::string const&),
                (override));
    MOCK_METHOD(void, updateInstrumentMetadata, (std::string const&, std::string const&, std::string const&),
                (override));
    MOCK_METHOD(void, onTimer, (), (override));
    // Dropped by default. A test that drives the editor's tick has to keep this function in an
    // action and call it itself.
    MOCK_METHOD(void, registerEditorTimerCallback, (std::function<void()> &&), (override));
    MOCK_METHOD(Engine::ModulePresetDescriptor, loadPreset, (boost::filesystem::path const&), (const, override));
    MOCK_METHOD(void, applyAudioMidiSettingsSelection, (std::string const&, bool), (override));
};

// A separate object from the core's mock, so the order between a core call and an editor call is
// checked only if both expectations share a gmock sequence.
class MockTarnEditor : public TarnEditorInterface {
public:
    MOCK_METHOD(void, sendFullStateDump, (), (override));
    MOCK_METHOD(void, onShowCustomAudioSettingsPanel, (), (const, override));
};

} // namespace Vesk::Application::Testing
