/*
 * Takes the place of the core where only the caller's own work should count: arguments are neither
 * copied nor stored, and no call changes what a later one returns. Queries build a fresh empty
 * value, except `projectContext`, which refers to the one object held here. Since registered
 * callbacks are not kept either, whoever uses this class has to drive ticks itself and can't wait
 * for an answer from the core.
 */
#pragma once

// A core that does nothing and answers every query with an empty value: the
// stand-in of benchmarks and fuzzers, where a mock's bookkeeping would be
// measured or would be in the way.

#include "Application/TarnProcessorInterface.h"

namespace Vesk::Application::Testing {

// A pure virtual method added to the interface needs an empty override here, or the class becomes
// abstract and can't be created.
class NullTarnProcessor : public TarnProcessorInterface {
public:
    // The loader is not moved from, so its content stays with the caller and is released there.
    void onChangeModuleGraph(Engine::Commands::GridChange const&, PresetLoader&&) override {}
    void onUpdateInstanceAnnotation(std::string const&, Engine::Annotation const&) override {}
    // Which of the three is called depends on the third argument alone: 0.5 picks double and true
    // picks bool, while a plain int such as 1 is ambiguous and needs a cast to long long.
    void onParameterMessage(std::string const&, std::string const&, double) override {}
    void onParameterMessage(std::string const&, std::string const&, long long) override {}
    void onParameterMessage(std::string const&, std::string const&, bool) override {}
    void onParameterMidiMappingMessage(std::string const&, std::string const&, std::uint8_t) override {}
    void onRemoveParameterMidiMappingMessage(std::string const&, std::string const&) override {}
    void onArmMidiLearnMessage(std::string const&, std::string const&) override {}
    void onDisarmMidiLearnMessage() override {}
    void onSetWireActivityFeedback(bool) override {}
    void onAssignHostParameterMessage(std::string const&, std::string const&, std::uint16_t) override {}
    void onRemoveHostParameterMessage(std::string const&, std::string const&) override {}
    void onRenameHostParameterMessage(std::uint16_t, std::string const&) override {}
    void onParameterGesture(std::string const&, std::string const&, bool) override {}
    void onPropertyMessage(std::string const&, std::string const&, Engine::PropertyValue const&) override {}
    // The Reply is dropped without being called, so a command that answers through it stays
    // unanswered.
    void onPropertyMessages(std::string const&, std::vector<PropertyChange> const&, Reply const&) override {}
    void onMidiMessage(Engine::MIDI::Message const&) override {}
    void onZonePreviewStart(std::string const&, std::string const&, std::string const&, bool) override {}
    void onZonePreviewStop(std::string const&, std::string const&) override {}
    void onSaveModulePreset(std::string const&, PresetMetadata const&) override {}
    void onPrintModuleGraph(boost::filesystem::path const&) const override {}
    void onShowProjectRootInShell() const override {}
    void onShowUserLibraryInShell(std::string const&) const override {}
    void onUpdatePerformUiProperties(boost::json::object const&) override {}
    void onUpdateUiState(boost::json::object const&) override {}
    // A default-built connection reports that it is not connected, and disconnecting it does
    // nothing, so the caller's teardown needs no special case.
    boost::signals2::connection connectOnInstrumentRootChanged(InstrumentRootSlot const&) override { return {}; }
    void relocateFactoryDir(boost::filesystem::path const&) const override {}
    // Joining a name to an empty path gives a relative path: "" / "a" is "a". Code that opens
    // files below one of these directories therefore works from the current directory of the
    // process.
    boost::filesystem::path factoryContentDir() const override { return {}; }
    boost::filesystem::path userResourceDir() const override { return {}; }
    boost::filesystem::path instrumentsDir() const override { return {}; }
    boost::filesystem::path presetsDir() const override { return {}; }
    std::string backgroundServiceUrl() const override { return {}; }
    // Must refer to a member, as a temporary would be gone before the caller reads it. The
    // reference is valid as long as this object lives.
    Application::ProjectContext const& projectContext() const override { return context_; }
    std::string deviceId() const override { return {}; }
    void projectNew() override {}
    void projectSaveAs(boost::json::object const&, ProjectMetadata const&,
                       std::optional<std::map<std::string, std::string>> const&) override {}
    void projectSave(std::string const&, boost::json::object const&) override {}
    void projectLoad(std::string const&, std::optional<std::string> const&) override {}
    void reloadCurrentProjectFromDisk() override {}
    void reloadInstrumentMetadataFromDisk() override {}
    void patchSaveAs(PatchMetadata const&) override {}
    void patchSave(std::string const&) override {}
    void remapSampleUrisForInstrument(std::string const&, UriMap const&) override {}
    void releaseFactoryInstrument(std::string const&, UriMap const&, std::vector<std::string> const&,
                                  std::string const&, boost::json::object const&, std::string const&,
                                  std::int64_t) override {}
    void releaseFactoryPresets(std::vector<std::string> const&, std::string const&) override {}
    void compressInstrument(CancelPredicate const&, std::string const&, std::string const&) override {}
    void updateInstrumentMetadata(std::string const&, std::string const&, std::string const&) override {}
    void onTimer() override {}
    // The function is left with the caller and never runs from here.
    void registerEditorTimerCallback(std::function<void()>&&) override {}
    // Gives the same empty descriptor for every path without opening a file, so a caller's
    // handling of a failed load isn't exercised.
    Engine::ModulePresetDescriptor loadPreset(boost::filesystem::path const&) const override { return {}; }
    void applyAudioMidiSettingsSelection(std::string const&, bool) override {}

private:
    // Built once with its defaults. `projectNew`, `projectLoad` and the save calls leave it alone,
    // so each query sees the same context.
    Application::ProjectContext context_;
};

} // namespace Vesk::Application::Testing
