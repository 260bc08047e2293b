#pragma once

// The engine's facade, owned by the application core: the module graph, the
// engine running on the audio thread, every queue between the two threads,
// MIDI learn, the user's host parameter names and the zone audition.
//
// Threads. Every operation but `process` and `setWorkgroup` belongs to the
// message thread (a restore may also come from the host's state thread) and
// none of them is thread-safe: the caller runs them one at a time. `reset`
// comes from a host thread while no block runs. `process` and `setWorkgroup`
// belong to the audio thread; they never allocate, lock or throw.

#include "Engine/Events.h"
#include "Engine/HostAutomation.h"
#include "Engine/MidiInput.h"
#include "Engine/ModuleGraph.h"
#include "Engine/ModuleGraphAccess.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/ParameterMessages.h"
#include "Engine/ProcessingTypes.h"
#include "Engine/Properties.h"
#include "Engine/Records.h"

#include "Concurrency/Workgroup.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace Vesk::SampleManagement {
class SampleDataRegistryInterface;
}

namespace Vesk::Engine {

class EngineCore {
public:
    struct Identity {
        std::string instanceId; ///< the application core's instance id; names every engine context
        bool isStandalone = false; ///< then UI parameter changes never go through the host
    };

    using ReadHostParameterEvents = std::function<void(HostParameterEventBuffer&)>;
    using WriteAudioOutput = std::function<void(float const*, std::size_t, std::size_t)>;
    using CreateModule = std::function<std::unique_ptr<Module>(std::string const&, ModuleVersionTag const&)>;
    using MigrateModule =
        std::function<ModuleInstanceDescriptor(std::string const&, ModuleInstanceDescriptor const&)>;
    using ResolveResourcePath = std::function<boost::filesystem::path(std::string_view)>;
    using PropertyChange = std::tuple<std::string, std::string, PropertyValue>;
    using CCMap = std::map<ParameterMappingKey, std::uint8_t>;

    /// Builds the null graph (a MIDI input and an audio output) and its engine
    /// for 44100 Hz and 128 frames. The three callables are the plug-in
    /// shell's (host MIDI, host automation, audio output); the collections and
    /// the host automation must not be empty.
    ///
    /// The module creation and migration functions serve every engine core
    /// of the process: the first construction installs them (also as the
    /// module graph's own), later ones keep them.
    EngineCore(ReadMidiInput readMidiInput, ReadHostParameterEvents readHostParameterEvents,
               WriteAudioOutput writeAudioOutput, std::shared_ptr<ChangeCollectionWritable> changes,
               std::shared_ptr<ErrorCollectionWritable> errors,
               std::shared_ptr<HostAutomationInterface const> hostAutomation, Identity identity,
               SampleManagement::SampleDataRegistryInterface& sampleRegistry, CreateModule createModule,
               MigrateModule migrateModule, ResolveResourcePath resolveResourcePath);
    ~EngineCore();

    EngineCore(EngineCore const&) = delete;
    EngineCore& operator=(EngineCore const&) = delete;

    // ---- parameters --------------------------------------------------------------
    /// Checks the value against the parameter's kind (std::invalid_argument or
    /// std::out_of_range otherwise) and sends it to the host when the
    /// parameter is host-mapped and the plug-in is not standalone, else to
    /// the audio thread. An unknown parameter is silent. When the GUI ring is
    /// full (no block ran for a while) the latest value of each parameter
    /// waits with it, is what a save holds, and goes to the audio thread
    /// with a timer step once blocks have made room.
    void onParameterMessage(std::string const& instanceId, std::string const& parameterId, double value);
    void onParameterMessage(std::string const& instanceId, std::string const& parameterId, long long value);
    void onParameterMessage(std::string const& instanceId, std::string const& parameterId, bool value);
    /// Forwards the gesture to the host when the parameter is host-mapped.
    void onParameterGesture(std::string const& instanceId, std::string const& parameterId, bool begin);

    // ---- MIDI-CC mapping, MIDI learn, UI MIDI ------------------------------------
    void onParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId,
                                       std::uint8_t cc);
    void onRemoveParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId);
    void onArmMidiLearnMessage(std::string const& instanceId, std::string const& parameterId);
    void onDisarmMidiLearnMessage();
    /// Queues one message of the UI's keyboard for the next blocks; dropped when 256 wait.
    void onMidiMessage(MIDI::Message message) noexcept;

    // ---- host automation ---------------------------------------------------------
    void onAssignHostParameterMessage(std::string const& instanceId, std::string const& parameterId,
                                      std::uint16_t index);
    void onRemoveHostParameterMessage(std::string const& instanceId, std::string const& parameterId);
    void onRenameHostParameterMessage(std::uint16_t index, std::string const& name);

    // ---- properties and annotations ----------------------------------------------
    void onPropertyMessage(std::string const& instanceId, std::string const& propertyId, PropertyValue const& value);
    /// Applies a batch in one edit and one rebuild; records go to the given
    /// collections. Every entry is resolved and type-checked before any is
    /// applied (std::invalid_argument naming the entry otherwise).
    void onPropertyMessages(std::vector<PropertyChange> const& changes, ChangeCollectionWritable* changeCollection,
                            ErrorCollectionWritable* errorCollection);
    /// Stores the UI's data with the instance; the engine is not rebuilt.
    void onUpdateInstanceAnnotation(std::string const& instanceId, Annotation const& annotation);

    // ---- whole-graph changes -----------------------------------------------------
    /// Applies the UI's grid and rebuilds with a fade. Never throws: a failure
    /// at any step pushes one `GraphError` and keeps the previous instrument playing.
    void onChangeModuleGraph(Commands::GridChange const& change, PresetLoader const& presetLoader) noexcept;
    /// Replaces the instrument by a saved one; true when it was installed.
    /// Never throws: a failure at any step pushes one `GraphError`, returns
    /// false and keeps the previous instrument. The caller rebuilds afterwards
    /// (`updateGraph(true)`). The instances' stored values, with the patch's
    /// laid over them, move into the modules; what all modules build together
    /// is taken from one budget of `buildBudget` bytes, of which
    /// `storedDocument` (the document of the stored instrument, which the
    /// caller holds while it loads) is spoken for, and a load that needs more
    /// is refused with the BuildTooLarge message (also logged), naming the
    /// value too large.
    bool onRestoreModuleGraph(Commands::GridState const& gridState, std::vector<ModuleInstanceDescriptor> instances,
                              std::vector<ModuleInstanceDescriptor> patchInstances, CCMap const& ccMap,
                              ParameterControlConnectionsDescriptor const& signalMap,
                              HostAutomationMappingDescriptor const& hostAutomation,
                              std::size_t buildBudget = BuildBudget::defaultBytes,
                              std::size_t storedDocument = 0) noexcept;
    /// Back to the null graph, without host parameter names.
    void resetModuleGraph();
    /// Renames instances in place (std::invalid_argument, changing nothing, for an incomplete map).
    void remapInstanceIds(std::map<std::string, std::string> const& idMap);
    /// Writes the graph's wires as Graphviz DOT text; nothing when the file cannot be opened.
    void onPrintModuleGraph(boost::filesystem::path const& path) const;

    // ---- zone audition -----------------------------------------------------------
    void onZonePreviewStart(std::string const& instanceId, std::string const& zoneId, std::string const& sessionId,
                            bool loop);
    void onZonePreviewStop(std::string const& instanceId, std::string const& sessionId);
    void stopZonePreview();

    // ---- engine ------------------------------------------------------------------
    /// Builds an engine from the current graph and queues it for the audio
    /// thread. Translation errors pass to the caller; plan-build errors are
    /// logged and the running engine stays.
    void updateGraph(bool needsFade);
    /// Host thread, no block running: ends a zone audition, disarms MIDI learn
    /// and replaces every engine by one built for the new settings.
    void reset(float sampleRate, std::size_t blockSize);
    void setWireActivityFeedbackEnabled(bool enabled) noexcept;
    /// Audio thread: publishes the host's workgroup and hands it to the running plan.
    void setWorkgroup(concurrency::Workgroup const& workgroup) noexcept;
    /// Audio thread: one block.
    void process(std::size_t numFrames, Transport::PlayheadInfo const& playhead, bool nonRealtime) noexcept;
    /// The timer step: notifications, wire activity, retired engines, zone audition.
    void onTimer();
    /// Audio thread, between blocks: the keys and pedals down as of every
    /// host MIDI event the engine took (delivered, or held for the next
    /// blocks), which the host's next events follow. A shell's ring of host
    /// MIDI chooses by it what it drops when full (`setKeysBefore`); it lives
    /// as long as the core.
    MidiKeyState const& hostMidiKeys() const noexcept;
    /// Whether the last timer step destroyed an engine; reading clears it.
    bool needsSamplePurge() noexcept;

    // ---- queries (nothing changes; unknown ids give null or empty) --------------
    std::string_view identity() const noexcept;
    Module* getModuleInstance(std::string_view instanceId) const noexcept;
    std::optional<ModuleInstanceDescriptor> getModuleInstanceDescriptor(std::string_view instanceId) const;
    std::optional<DeviceDescriptor> getDeviceDescriptorForInstance(std::string_view instanceId) const;
    std::optional<ModuleDescriptor> getModuleDescriptorForInstance(std::string_view instanceId) const;
    std::vector<ModuleInstanceDescriptor> getInstantiatedModules() const;
    /// What the values of the instrument hold of its limits (InstrumentLimits)
    /// with what passes while the largest is loaded: what a load of it is
    /// charged for them at its peak.
    std::size_t heldByValues() const;
    /// What a load of the instrument as it stands is charged, by the same
    /// count every change that can grow it is admitted against.
    std::size_t instrumentCharge() const;
    /// The most the last load that built an instrument held of its budget (0
    /// before any): what that load charged.
    std::size_t lastLoadCharge() const noexcept;
    /// What one load of the instrument may hold (InstrumentLimits::loadBytes
    /// unless set): property edits keep the instrument within it, and loads
    /// are given it as their budget.
    std::size_t loadLimit() const noexcept;
    void setLoadLimit(std::size_t bytes) noexcept;
    std::vector<ModuleInstanceDescriptor> getInstancesForPatch() const;
    std::optional<ParameterMappingKey> getMidiLearnTarget() const;
    CCMap getMidiCCMapping() const;
    std::map<std::uint16_t, ParameterMappingKey> getHostAutomationMap() const;
    std::map<std::uint16_t, std::string> getHostAutomationNaming() const;
    Notifications::GridChange getGridChangeNotification() const;
    GridState<Notifications::Notification_tag> getGridSaveState() const;
    ParameterControlConnectionsDescriptor getParameterControlConnections() const;
    std::vector<DeviceDescriptor> getDevicesWithAssets() const;

    class Implementation;

private:
    std::unique_ptr<Implementation> m_implementation;
};

} // namespace Vesk::Engine
