#pragma once

// The engine core's state and its internal operations. Message thread unless
// said otherwise; see EngineCore.h for the threads of the public operations.

#include "Engine/EngineCore.h"
#include "Engine/GraphExecutor.h"
#include "Engine/ModuleGraphTranslation.h"
#include "Engine/RealtimeNotificationConsumer.h"
#include "Engine/WireActivity.h"
#include "Engine/WorkgroupPublication.h"
#include "Engine/ZonePreviewCoordinator.h"
#include "HeldHostEvents.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vesk::Engine {

class EngineCore::Implementation final : public RealtimeNotificationTargets {
public:
    Implementation(ReadMidiInput readMidiInput, ReadHostParameterEvents readHostParameterEvents,
                   WriteAudioOutput writeAudioOutput, std::shared_ptr<ChangeCollectionWritable> changes,
                   std::shared_ptr<ErrorCollectionWritable> errors,
                   std::shared_ptr<HostAutomationInterface const> hostAutomation, Identity identity,
                   SampleManagement::SampleDataRegistryInterface& sampleRegistry,
                   ResolveResourcePath resolveResourcePath);
    ~Implementation();

    /// The process-wide module creation and migration: installed by the first
    /// engine core that brings both, then kept. Every graph edit hands these
    /// two plain functions to its visitor; an empty callable throws
    /// std::bad_function_call.
    static void installModuleFactory(CreateModule createModule, MigrateModule migrateModule);
    static CreateModule s_ModuleCreator;
    static MigrateModule s_MigrateModule;
    static std::unique_ptr<Module> createModuleForID(std::string const& moduleId, ModuleVersionTag const& version);
    static ModuleInstanceDescriptor migrateModuleForUUID(std::string const& moduleId,
                                                         ModuleInstanceDescriptor const& descriptor);

    // Parameters (EngineCoreMessages.cpp).
    void onParameterMessage(std::string const& instanceId, std::string const& parameterId, InputValue const& value);
    void onParameterGesture(std::string const& instanceId, std::string const& parameterId, bool begin) const;
    /// Timer: sends the values that waited for room in the GUI ring, as far as it has room.
    void sendUnsentParameterValues();

    // MIDI-CC mapping, MIDI learn and UI MIDI (EngineCoreMessages.cpp).
    void onParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId,
                                       std::uint8_t cc);
    void onRemoveParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId);
    void onArmMidiLearnMessage(std::string const& instanceId, std::string const& parameterId);
    void onDisarmMidiLearnMessage();
    void onMIDILearnCompleted(std::uint8_t cc);
    void onMidiMessage(MIDI::Message message) noexcept { m_midiMessages.push(message); }

    // Host automation (EngineCoreMessages.cpp).
    void onAssignHostParameterMessage(std::string const& instanceId, std::string const& parameterId,
                                      std::uint16_t index);
    void onRemoveHostParameterMessage(std::string const& instanceId, std::string const& parameterId);
    void onRenameHostParameterMessage(std::uint16_t index, std::string const& name);
    void reindexHostAutomation() const;

    // Zone audition (EngineCoreMessages.cpp).
    void onZonePreviewStart(std::string const& instanceId, std::string const& zoneId, std::string const& sessionId,
                            bool loop);
    void onZonePreviewStop(std::string const& instanceId, std::string const& sessionId);
    void stopZonePreview();

    // Graph changes (EngineCoreGraphChanges.cpp).
    void onPropertyMessages(std::vector<PropertyChange> const& changes, ChangeCollectionWritable* changeCollection,
                            ErrorCollectionWritable* errorCollection, bool ownCollections);
    void onUpdateInstanceAnnotation(std::string const& instanceId, Annotation const& annotation);
    void onChangeModuleGraph(Commands::GridChange const& change, PresetLoader const& presetLoader) noexcept;
    bool onRestoreModuleGraph(Commands::GridState const& gridState, std::vector<ModuleInstanceDescriptor> instances,
                              std::vector<ModuleInstanceDescriptor> patchInstances, CCMap const& ccMap,
                              ParameterControlConnectionsDescriptor const& signalMap,
                              HostAutomationMappingDescriptor const& hostAutomation, std::size_t buildBudget,
                              std::size_t storedDocument) noexcept;
    void resetModuleGraph();
    void remapInstanceIds(std::map<std::string, std::string> const& idMap);
    void onPrintModuleGraph(boost::filesystem::path const& path) const;

    // Engine (EngineCore.cpp).
    void updateGraph(bool needsFade);
    void reset(float sampleRate, std::size_t blockSize);
    void setWireActivityFeedbackEnabled(bool enabled) noexcept { m_wireActivity.setEnabled(enabled); }
    void setWorkgroup(concurrency::Workgroup const& workgroup) noexcept;
    void process(std::size_t numFrames, Transport::PlayheadInfo const& playhead, bool nonRealtime) noexcept;
    void onTimer();
    bool needsSamplePurge() noexcept { return std::exchange(m_needsSamplePurge, false); }
    MidiKeyState const& hostMidiKeys() const noexcept { return m_heldMidi.keysAhead(); }

    // Queries.
    std::string_view identity() const noexcept { return m_identity.instanceId; }
    ModuleGraph const& graph() const noexcept { return m_graph; }
    std::optional<ParameterMappingKey> const& midiLearnTarget() const noexcept { return m_midiLearnTarget; }
    std::map<std::uint16_t, std::string> const& hostParameterNames() const noexcept
    {
        return m_hostParameterNames.names();
    }

    // RealtimeNotificationTargets
    std::optional<ParameterMappingKey> keyForParameter(BaseParameter const* parameter) const override;
    std::optional<ObservableMappingKey> keyForObservable(BaseObservable const* observable) const override;
    std::optional<std::string> instanceIdForModule(Module const* module) const override;
    void onMidiLearnCompleted(std::uint8_t controller) override;

    /// What one load of the instrument may hold; edits keep the instrument within it.
    std::size_t m_loadLimit = InstrumentLimits::loadBytes;
    std::size_t m_lastLoadCharge = 0;

private:
    using Visitor = ModuleGraph::GraphChangeVisitor;

    /// The context of an edit: this engine's name, collections, registry and
    /// resolver, and the host-automation re-announcement.
    EngineContext getContext() const;

    /// Runs one edit on the current graph: a visitor, the edit, then
    /// verification and the swap. Exceptions pass; the graph is then unchanged.
    template <typename Edit>
    void editGraph(Edit const& edit)
    {
        m_graph.applyEdit<&createModuleForID, &migrateModuleForUUID>(getContext(), edit);
    }

    /// Verifies the visitor's new graph and builds its engine, then swaps the
    /// graph in. Anything failing throws before the swap, so that the
    /// previous instrument stays in place (and keeps playing). What can fail
    /// after the exchange (telling the host its new parameter names) throws
    /// with the new engine already queued, so graph and engine stay in step.
    std::unique_ptr<EngineGraph> commitWithEngine(Visitor& visitor);

    /// Installs the null graph (through the module graph's own creation functions).
    void installNullGraph();
    /// The processor graph of `graph` with this engine's three callables and
    /// the host-automation table of the new engine. Translation errors pass.
    std::unique_ptr<ProcessorGraph> translate(ModuleGraph const& graph);
    /// The plan and its attachments; throws what the plan build throws.
    std::unique_ptr<EngineGraph> buildEngine(ProcessorGraph const& processorGraph, ModuleGraph const& graph);
    /// Translation and plan of `graph` in one; throws what either throws.
    std::unique_ptr<EngineGraph> buildEngine(ModuleGraph const& graph);
    /// Synchronous build of the current graph for `reset` and construction:
    /// disarms MIDI learn silently; an empty engine when the plan build fails.
    std::unique_ptr<EngineGraph> resetGraph();
    void attachWireActivity(Processing& plan, ModuleGraph const& graph);
    std::optional<concurrency::Workgroup> currentWorkgroup() const { return m_workgroups.current(); }

    /// Clears the learn target and tells the UI, when one is armed.
    bool disarmMidiLearn();

    // Audio thread: the three callables every translation receives.
    struct EngineResources;
    void readAutomation(EngineResources const& resources, AutomationEventBuffer& out, bool handingOver) noexcept;
    void readMidi(MidiEventBuffer& buffer, std::size_t frames) noexcept;
    void writeAudio(float const* samples, std::size_t count, std::size_t channel) noexcept;
    /// After a fade block: keeps its host MIDI and automation for the
    /// incoming engine's first block, at its sample 0.
    void keepHostEventsOfFadeBlock() noexcept;
    /// Message thread: logs the host events that full buffers dropped.
    void logDroppedHostEvents();

    // Members in their order of construction; destruction runs in reverse, so
    // the executor with every engine goes first and the graph nearly last.
    Identity m_identity;
    SampleManagement::SampleDataRegistryInterface& m_sampleRegistry;
    ResolveResourcePath m_resolveResourcePath;
    ModuleGraph m_graph;
    ProcessingSettings m_settings{44100.0f, 128};
    MidiMessageQueue m_midiMessages;
    ReadMidiInput m_readMidiInput;
    ReadHostParameterEvents m_readHostParameterEvents;
    WriteAudioOutput m_writeAudioOutput;
    GuiEventQueue m_guiEvents;
    GuiEventTickets m_guiEventTickets;
    /// The block's host automation; between blocks, what did not fit in
    /// the last block's automation buffer.
    HostParameterEventBuffer m_hostParameterEvents;
    /// Host events not yet delivered: a fade block's, and those of later
    /// blocks that did not fit beside them or the UI's.
    HeldHostEvents<UniversalMidiPacket, MidiEventBuffer::capacity()> m_heldMidi;
    HeldHostEvents<HostParameterEvent, HostParameterEventBuffer::capacity()> m_heldAutomation;
    ReadMidiInput m_readHeldAndHostMidi; ///< the host's MIDI of a block, after what is held
    AudioThreadCount m_supersededAutomation; ///< host points dropped for later ones of their parameter
    std::shared_ptr<ChangeCollectionWritable> m_changes;
    std::shared_ptr<ErrorCollectionWritable> m_errors;
    std::shared_ptr<HostAutomationInterface const> m_hostAutomation;
    std::shared_ptr<AutomationProcessorInterface> m_automation;
    std::shared_ptr<RealtimeNotificationTransferQueue> m_notifications;
    WireActivityFeedback m_wireActivity;
    std::optional<ParameterMappingKey> m_midiLearnTarget;
    ZonePreviewCoordinator m_zonePreview;
    WorkgroupPublication<concurrency::Workgroup> m_workgroups;
    HostParameterNaming m_hostParameterNames;
    bool m_needsSamplePurge = false;
    bool m_unsentParameterValues = false; ///< a parameter's value waits for room in the GUI ring
    GraphExecutor m_executor;
};

} // namespace Vesk::Engine
