/*
 * Lets callers drive the plug-in's core without holding its engine or record stores; TarnProcessor
 * implements it. Live edits name their target by instance id plus parameter or property id and
 * return nothing, so results travel another way: TarnProcessor keeps a change and an error
 * collection for them, and a batch of property changes also takes a reply function. Whole-project
 * operations replace or save what projectContext() exposes, while several authoring operations
 * name an instrument by id instead.
 */
#pragma once

// What the command layer and the editor bridge see of the application core:
// every user action on the running instrument, its project, its patches and
// presets, and the long authoring operations. The order of the operations is
// the order of the virtual slots and is kept.

#include "Engine/Annotation.h"
#include "Engine/GridChange.h"
#include "Engine/MidiInput.h"
#include "Engine/ModuleDescriptors.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/Properties.h"

#include "ApplicationTypes/ProjectContext.h"

#include <boost/filesystem/path.hpp>
#include <boost/json/object.hpp>
#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace Vesk {

// Holds no data and gives no default behaviour, so an implementer has to define each operation.
// Saving and restoring the host's state block and the per-block audio call are absent here; they
// are reached through TarnProcessor itself.
class TarnProcessorInterface {
public:
    // Has no id field, so a caller of projectSaveAs cannot pick the new instrument's id through
    // it.
    struct ProjectMetadata {
        std::string name;
        std::string creatorNickname;
        std::string creatorUid;
    };
    // Same three fields as ProjectMetadata, but a separate type, so the compiler rejects one
    // passed for the other.
    struct PatchMetadata {
        std::string name;
        std::string creatorNickname;
        std::string creatorUid;
    };
    // The id comes first here, and all four fields are strings: a brace list written in the order
    // of PatchMetadata compiles but shifts each value by one field.
    struct PresetMetadata {
        std::string presetId;
        std::string name;
        std::string creatorNickname;
        std::string creatorUid;
    };

    using PresetLoader = std::function<Engine::ModulePresetDescriptor(boost::filesystem::path const&)>;
    using PropertyChange = std::tuple<std::string, std::string, Engine::PropertyValue>;
    using Reply = std::function<void(std::string const&)>;
    using InstrumentRootSlot = std::function<void(boost::filesystem::path const&)>;
    using UriMap = Engine::UriMap;
    using CancelPredicate = std::function<bool()>;

    // Virtual so that deleting an implementer through a pointer to this interface runs its own
    // destructor.
    virtual ~TarnProcessorInterface() = default;

    // The loader is an rvalue reference: the caller hands over a temporary or moves its own
    // function in. Its signature matches loadPreset, which a caller can wrap for it.
    virtual void onChangeModuleGraph(Engine::Commands::GridChange const& change, PresetLoader&& loader) = 0;
    virtual void onUpdateInstanceAnnotation(std::string const& instanceId, Engine::Annotation const& annotation) = 0;
    // The argument's type picks the overload. 5.0f promotes to double and 5LL takes the integer
    // form, but a plain int such as 5 converts equally well to all three and does not compile.
    virtual void onParameterMessage(std::string const& instanceId, std::string const& parameterId, double value) = 0;
    virtual void onParameterMessage(std::string const& instanceId, std::string const& parameterId,
                                    long long value) = 0;
    // Pointers convert to bool, so a string literal passed as the value would land here without an
    // error.
    virtual void onParameterMessage(std::string const& instanceId, std::string const& parameterId, bool value) = 0;
    // The type holds 0 to 255 while MIDI controller numbers end at 127. A wider integer wraps on
    // the way in: 300 arrives as 44.
    virtual void onParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId,
                                               std::uint8_t cc) = 0;
    virtual void onRemoveParameterMidiMappingMessage(std::string const& instanceId,
                                                     std::string const& parameterId) = 0;
    virtual void onArmMidiLearnMessage(std::string const& instanceId, std::string const& parameterId) = 0;
    // Needs no target, since TarnProcessor reports at most one armed parameter through
    // getMidiLearnTarget.
    virtual void onDisarmMidiLearnMessage() = 0;
    virtual void onSetWireActivityFeedback(bool enabled) = 0;
    virtual void onAssignHostParameterMessage(std::string const& instanceId, std::string const& parameterId,
                                              std::uint16_t index) = 0;
    // Names the parameter, not the host index it was assigned to, so the implementer has to find
    // the index.
    virtual void onRemoveHostParameterMessage(std::string const& instanceId, std::string const& parameterId) = 0;
    // Names belong to the index, not to the parameter; TarnProcessor exposes them as a map
    // separate from the assignments.
    virtual void onRenameHostParameterMessage(std::uint16_t index, std::string const& name) = 0;
    virtual void onParameterGesture(std::string const& instanceId, std::string const& parameterId, bool begin) = 0;
    virtual void onPropertyMessage(std::string const& instanceId, std::string const& propertyId,
                                   Engine::PropertyValue const& value) = 0;
    // The reply comes by reference, so an implementer that answers after returning must keep a
    // copy of it. The first two tuple elements are both strings, and swapping them compiles.
    virtual void onPropertyMessages(std::string const& rpcId, std::vector<PropertyChange> const& changes,
                                    Reply const& reply) = 0;
    virtual void onMidiMessage(Engine::MIDI::Message const& message) = 0;
    virtual void onZonePreviewStart(std::string const& instanceId, std::string const& zoneId,
                                    std::string const& sessionId, bool loop) = 0;
    // Carries no zone id, so the session id given at the start is what ties a stop to its preview.
    virtual void onZonePreviewStop(std::string const& instanceId, std::string const& sessionId) = 0;
    virtual void onSaveModulePreset(std::string const& instanceId, PresetMetadata const& metadata) = 0;
    virtual void onPrintModuleGraph(boost::filesystem::path const& path) const = 0;
    virtual void onShowProjectRootInShell() const = 0;
    virtual void onShowUserLibraryInShell(std::string const& userId) const = 0;
    virtual void onUpdatePerformUiProperties(boost::json::object const& properties) = 0;
    virtual void onUpdateUiState(boost::json::object const& state) = 0;
    // Dropping the returned connection does not disconnect the slot; a subscriber that dies first
    // must disconnect or hold a scoped_connection. The path may be empty: a host restore sends
    // that for an instrument without a folder.
    virtual boost::signals2::connection connectOnInstrumentRootChanged(InstrumentRootSlot const& slot) = 0;
    virtual void relocateFactoryDir(boost::filesystem::path const& target) const = 0;
    virtual boost::filesystem::path factoryContentDir() const = 0;
    virtual boost::filesystem::path userResourceDir() const = 0;
    virtual boost::filesystem::path instrumentsDir() const = 0;
    virtual boost::filesystem::path presetsDir() const = 0;
    virtual std::string backgroundServiceUrl() const = 0;
    // A reference to the live context, not a snapshot. Copy whatever must outlast the next load or
    // new project.
    virtual Application::ProjectContext const& projectContext() const = 0;
    virtual std::string deviceId() const = 0;
    virtual void projectNew() = 0;
    virtual void projectSaveAs(boost::json::object const& performanceUi, ProjectMetadata const& metadata,
                               std::optional<std::map<std::string, std::string>> const& instanceIdMapping) = 0;
    virtual void projectSave(std::string const& name, boost::json::object const& performanceUi) = 0;
    virtual void projectLoad(std::string const& instrumentId, std::optional<std::string> const& patchId) = 0;
    virtual void reloadCurrentProjectFromDisk() = 0;
    virtual void reloadInstrumentMetadataFromDisk() = 0;
    virtual void patchSaveAs(PatchMetadata const& metadata) = 0;
    virtual void patchSave(std::string const& name) = 0;
    virtual void remapSampleUrisForInstrument(std::string const& instrumentId, UriMap const& uriMap) = 0;
    virtual void releaseFactoryInstrument(std::string const& instrumentId, UriMap const& uriMap,
                                          std::vector<std::string> const& patchIds, std::string const& keySet,
                                          boost::json::object const& performanceUi, std::string const& lineageId,
                                          std::int64_t revision) = 0;
    virtual void releaseFactoryPresets(std::vector<std::string> const& presetPaths, std::string const& keySet) = 0;
    // Cancelling is cooperative: the work can stop early just at the points where it calls the
    // predicate.
    virtual void compressInstrument(CancelPredicate const& cancel, std::string const& userId,
                                    std::string const& instrumentId) = 0;
    virtual void updateInstrumentMetadata(std::string const& instrumentId, std::string const& key,
                                          std::string const& value) = 0;
    virtual void onTimer() = 0;
    // TarnProcessor has a single field for this callback, so two editors' callbacks cannot be held
    // side by side. Whatever the function captures must stay alive while it is registered.
    virtual void registerEditorTimerCallback(std::function<void()>&& callback) = 0;
    virtual Engine::ModulePresetDescriptor loadPreset(boost::filesystem::path const& path) const = 0;
    virtual void applyAudioMidiSettingsSelection(std::string const& itemId, bool active) = 0;
};

} // namespace Vesk
