#pragma once

// The application object behind one plug-in instance: it owns the engine,
// the record stores the editor drains, the settings, the file-system
// interface and the instance's registration with the sample registry, and it
// carries out what the web UI and the host ask for.
//
// Threads. Everything runs on the message thread, except the authoring
// operations and `relocateFactoryDir` (the asynchronous worker, which reads
// only the settings, the file interface and the published instrument root)
// and `afterBlockProcessing` (the audio thread, which touches only the
// instance handle). A host thread hands its calls to the message thread
// through the runner given at construction.

#include "Application/TarnProcessorInterface.h"

#include "Application/IOInterface.h"
#include "Engine/Collections.h"
#include "Engine/EngineCore.h"
#include "Persistency/InstrumentContainer.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/Settings.h"
#include "SampleManagement/SampleDataRegistry.h"
#include "communication/NotificationBuilder.h"

#include <boost/json/value.hpp>
#include <boost/signals2/signal.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk {

/// How a host thread reaches the message thread. Empty members mean the
/// calling thread is the message thread (tests, single-threaded use).
struct MessageThreadRunner {
    std::function<bool()> isMessageThread;
    /// Runs the function on the message thread and waits for it; an exception
    /// it raised is handed back.
    std::function<std::exception_ptr(std::function<void()>)> runAndWait;
};

class TarnProcessor final : public TarnProcessorInterface {
public:
    TarnProcessor(Engine::ReadMidiInput readMidiInput, Engine::EngineCore::ReadHostParameterEvents readHostParameterEvents,
                  Engine::EngineCore::WriteAudioOutput writeAudioOutput, std::function<void(bool)> notifyHostChanged,
                  std::function<void()> markHostStateDirty, std::string_view version, std::string_view pluginType,
                  std::shared_ptr<Engine::HostAutomationInterface const> hostAutomation,
                  std::shared_ptr<Application::IOInterface> io, std::unique_ptr<Persistency::Settings> settings,
                  std::shared_ptr<SampleManagement::SampleDataRegistry> sampleRegistry,
                  MessageThreadRunner messageThreadRunner = {});
    ~TarnProcessor() override;

    TarnProcessor(TarnProcessor const&) = delete;
    TarnProcessor& operator=(TarnProcessor const&) = delete;

    // ---- accessors -------------------------------------------------------------
    std::string_view identity() const noexcept { return m_instanceId; }
    std::string_view pluginType() const noexcept { return m_pluginType; }
    std::string_view version() const noexcept { return m_version; }
    Engine::EngineCore& getCore() noexcept { return m_engine; }
    Engine::EngineCore const& getCore() const noexcept { return m_engine; }
    Engine::ChangeCollectionWritable& getChangeCollection() noexcept { return *m_changes; }
    Engine::ErrorCollectionWritable& getErrorCollection() noexcept { return *m_errors; }
    Engine::ChangeCollection& changeStore() noexcept { return *m_changes; }
    Engine::ErrorCollection& errorStore() noexcept { return *m_errors; }
    Persistency::Settings const& settings() const noexcept { return *m_settings; }
    boost::json::object const& uiState() const noexcept { return m_uiState; }
    boost::json::value const& audioMidiSettings() const noexcept { return m_audioMidiSettings; }

    Engine::EngineCore::CCMap getMidiCCMapping() const { return m_engine.getMidiCCMapping(); }
    std::map<std::uint16_t, Engine::ParameterMappingKey> getHostAutomationMap() const
    {
        return m_engine.getHostAutomationMap();
    }
    std::map<std::uint16_t, std::string> getHostAutomationNaming() const { return m_engine.getHostAutomationNaming(); }
    Engine::Notifications::GridChange getGridChangeNotification() const { return m_engine.getGridChangeNotification(); }
    Engine::GridState<Engine::Notifications::Notification_tag> getGridSaveState() const
    {
        return m_engine.getGridSaveState();
    }
    std::vector<Engine::ModuleInstanceDescriptor> getInstantiatedModules() const
    {
        return m_engine.getInstantiatedModules();
    }
    std::optional<Engine::ParameterMappingKey> getMidiLearnTarget() const { return m_engine.getMidiLearnTarget(); }

    /// Audio thread, after every processed block: drives this instance's sample streaming.
    void afterBlockProcessing(bool offline) noexcept;

    /// The running engine as a state archive stamped with the software version.
    /// Its payloads live on `storage`: a save that only writes the archive
    /// out builds it on a monotonic resource of its own, which outlives it.
    std::vector<Persistency::StateElement> getInstrumentArchive(boost::json::storage_ptr const& storage = {}) const;
    /// Writes the context's instrument container first, then `files`, as one
    /// transaction; false when any file failed (the earlier ones are restored).
    bool writeProjectToDisk(Application::ProjectContext const& context, Persistency::Instrument::Metadata const& metadata,
                            Application::FileList files) const;
    /// A signed patch file; empty (and reported) when it is missing, unreadable or refused.
    std::optional<Persistency::Patch::Patch> readPatch(boost::filesystem::path const& path);
    /// Restores an archive (with a patch's instances laid over it) into the
    /// engine; false, reported, when the engine keeps its instrument. The
    /// stored values the patch replaces are freed in `stateElements`, so that
    /// the load neither holds nor is charged for them while its modules build.
    bool loadInstrument(std::vector<Persistency::StateElement>& stateElements,
                        std::vector<Engine::ModuleInstanceDescriptor> patchInstances, bool instrumentChanged);
    /// The host's state save: the signed host chunk of the instrument, or the
    /// refused chunk's bytes unchanged. Runs on the message thread (a host
    /// thread hands it over and waits); the writer's errors reach the caller,
    /// after a log line and an error record say why.
    void projectSaveToHost(std::ostream& out);
    /// The host's state restore; a chunk that cannot be used is kept as the
    /// invalid-data state. Runs on the message thread like the save.
    void projectLoadFromHost(std::span<std::uint8_t const> chunk);

    /// Writes the context's current patch from the running engine; on success
    /// the context becomes current and is reported.
    bool writePatchToDisk(Application::ProjectContext::LoadedInstrumentContext context,
                          Persistency::Patch::Metadata const& metadata);
    /// Writes one module preset into the preset folder of its kind.
    void saveModulePreset(Engine::ModuleInstanceDescriptor const& instance, Engine::ModuleDescriptor const& kind,
                          std::set<std::string> const& assets, PresetMetadata const& metadata) const;
    std::optional<Persistency::Instrument::Metadata> const& loadedInstrumentMetadata() const noexcept
    {
        return m_loadedInstrumentMetadata;
    }

    /// Writes one text file into the loaded instrument's folder (worker thread).
    /// False, writing nothing, for another location than "project", without a
    /// saved instrument, for a name that could leave the folder or replace its
    /// signed content, and when the transaction fails.
    bool writeFileToDisk(std::string const& filename, std::string const& location, std::string const& payload);
    void releaseFactoryInstrumentAt(boost::filesystem::path const& instrumentFolder, UriMap const& uriMap,
                                    std::vector<std::string> const& patchIds, std::string const& keySet,
                                    boost::json::object const& performanceUi, std::string const& lineageId,
                                    std::int64_t revision);
    void remapSampleUrisForInstrumentAt(boost::filesystem::path const& instrumentFolder, UriMap const& uriMap);

    /// The settings' front-end flavour, read once at construction.
    std::string frontendFlavor;

    // ---- TarnProcessorInterface ------------------------------------------------
    void onChangeModuleGraph(Engine::Commands::GridChange const& change, PresetLoader&& loader) override;
    void onUpdateInstanceAnnotation(std::string const& instanceId, Engine::Annotation const& annotation) override;
    void onParameterMessage(std::string const& instanceId, std::string const& parameterId, double value) override;
    void onParameterMessage(std::string const& instanceId, std::string const& parameterId, long long value) override;
    void onParameterMessage(std::string const& instanceId, std::string const& parameterId, bool value) override;
    void onParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId,
                                       std::uint8_t cc) override;
    void onRemoveParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId) override;
    void onArmMidiLearnMessage(std::string const& instanceId, std::string const& parameterId) override;
    void onDisarmMidiLearnMessage() override;
    void onSetWireActivityFeedback(bool enabled) override;
    void onAssignHostParameterMessage(std::string const& instanceId, std::string const& parameterId,
                                      std::uint16_t index) override;
    void onRemoveHostParameterMessage(std::string const& instanceId, std::string const& parameterId) override;
    void onRenameHostParameterMessage(std::uint16_t index, std::string const& name) override;
    void onParameterGesture(std::string const& instanceId, std::string const& parameterId, bool begin) override;
    void onPropertyMessage(std::string const& instanceId, std::string const& propertyId,
                           Engine::PropertyValue const& value) override;
    void onPropertyMessages(std::string const& rpcId, std::vector<PropertyChange> const& changes,
                            Reply const& reply) override;
    void onMidiMessage(Engine::MIDI::Message const& message) override;
    void onZonePreviewStart(std::string const& instanceId, std::string const& zoneId, std::string const& sessionId,
                            bool loop) override;
    void onZonePreviewStop(std::string const& instanceId, std::string const& sessionId) override;
    void onSaveModulePreset(std::string const& instanceId, PresetMetadata const& metadata) override;
    void onPrintModuleGraph(boost::filesystem::path const& path) const override;
    void onShowProjectRootInShell() const override;
    void onShowUserLibraryInShell(std::string const& userId) const override;
    void onUpdatePerformUiProperties(boost::json::object const& properties) override;
    void onUpdateUiState(boost::json::object const& state) override;
    boost::signals2::connection connectOnInstrumentRootChanged(InstrumentRootSlot const& slot) override;
    void relocateFactoryDir(boost::filesystem::path const& target) const override;
    boost::filesystem::path factoryContentDir() const override;
    boost::filesystem::path userResourceDir() const override;
    boost::filesystem::path instrumentsDir() const override;
    boost::filesystem::path presetsDir() const override;
    std::string backgroundServiceUrl() const override;
    Application::ProjectContext const& projectContext() const override { return m_projectContext; }
    std::string deviceId() const override;
    void projectNew() override;
    void projectSaveAs(boost::json::object const& performanceUi, ProjectMetadata const& metadata,
                       std::optional<std::map<std::string, std::string>> const& instanceIdMapping) override;
    void projectSave(std::string const& name, boost::json::object const& performanceUi) override;
    void projectLoad(std::string const& instrumentId, std::optional<std::string> const& patchId) override;
    void reloadCurrentProjectFromDisk() override;
    void reloadInstrumentMetadataFromDisk() override;
    void patchSaveAs(PatchMetadata const& metadata) override;
    void patchSave(std::string const& name) override;
    void remapSampleUrisForInstrument(std::string const& instrumentId, UriMap const& uriMap) override;
    void releaseFactoryInstrument(std::string const& instrumentId, UriMap const& uriMap,
                                  std::vector<std::string> const& patchIds, std::string const& keySet,
                                  boost::json::object const& performanceUi, std::string const& lineageId,
                                  std::int64_t revision) override;
    void releaseFactoryPresets(std::vector<std::string> const& presetPaths, std::string const& keySet) override;
    void compressInstrument(CancelPredicate const& cancel, std::string const& userId,
                            std::string const& instrumentId) override;
    void updateInstrumentMetadata(std::string const& instrumentId, std::string const& key,
                                  std::string const& value) override;
    void onTimer() override;
    void registerEditorTimerCallback(std::function<void()>&& callback) override;
    Engine::ModulePresetDescriptor loadPreset(boost::filesystem::path const& path) const override;
    void applyAudioMidiSettingsSelection(std::string const& itemId, bool active) override;

private:
    /// Replaces the project context and publishes its root to the worker.
    void setProjectContext(Application::ProjectContext context);
    std::optional<boost::filesystem::path> publishedRoot() const;
    boost::filesystem::path instrumentFolder(std::string const& instrumentId) const;
    /// Runs `work` on the message thread and waits; rethrows what it raised.
    void onMessageThread(std::function<void()> const& work);
    /// Writes the host state; a failure is logged and shown as an error record, then rethrown.
    void projectSaveToHostHere(std::ostream& out);
    void writeHostState(std::ostream& out);
    void projectLoadFromHostHere(std::span<std::uint8_t const> chunk);
    void projectLoadFromInstrumentContainer(std::string const& instrumentId, std::optional<std::string> const& patchId);
    /// The copies of the current instrument's patches for a save as, each
    /// signed by the saving user; a patch that cannot be copied is reported and left out.
    Application::FileList copyPatchesForSaveAs(boost::filesystem::path const& newRoot, std::string const& newId,
                                               ProjectMetadata const& metadata,
                                               std::optional<std::map<std::string, std::string>> const& idMap);

    // Members in construction order; the engine goes before the registry
    // wrapper, the registry and the collections it uses.
    std::string m_version;
    std::string m_instanceId;
    std::string m_pluginType;
    std::function<void(bool)> m_notifyHostChanged;
    std::function<void()> m_markHostStateDirty;
    std::shared_ptr<Application::IOInterface> m_io;
    std::unique_ptr<Persistency::Settings> m_settings;
    std::shared_ptr<Engine::ChangeCollection> m_changes;
    std::shared_ptr<Engine::ErrorCollection> m_errors;
    std::shared_ptr<SampleManagement::SampleDataRegistry> m_sampleRegistry;
    std::unique_ptr<SampleManagement::AbstractInstanceHandle> m_instanceHandle;
    /// Undoes the registration when a later construction step fails.
    struct Registration {
        TarnProcessor& core;
        ~Registration();
    } m_registration{*this};
    SampleManagement::SampleRegistryPathWrapper m_pathRegistry;
    Engine::EngineCore m_engine;
    std::function<void()> m_editorTimerCallback;
    boost::json::object m_uiState;
    Application::ProjectContext m_projectContext;
    std::optional<Persistency::Instrument::Metadata> m_loadedInstrumentMetadata;
    boost::signals2::signal<void(boost::filesystem::path const&)> m_instrumentRootChanged;
    boost::json::value m_audioMidiSettings;
    std::function<void(std::string const&, bool)> m_audioMidiSelectionHandler;
    MessageThreadRunner m_messageThreadRunner;

    /// The loaded instrument's root as the worker may read it.
    mutable std::mutex m_publishedRootMutex;
    std::optional<boost::filesystem::path> m_publishedRoot;
};

namespace TarnProcessorAccess {
/// The current state of the core as the notifications a newly opened UI needs.
std::vector<communication::Notification> createFullStateDump(TarnProcessor const& core);
/// "file://" and the active log file.
std::string getActiveLog();
/// Drains the two stores into a builder whose log-file provider is `getActiveLog`.
communication::NotificationBuilder getNotifications(Engine::ChangeCollection& changes,
                                                    Engine::ErrorCollection& errors);
communication::NotificationBuilder getNotifications(TarnProcessor& core);
} // namespace TarnProcessorAccess

namespace TarnProcessor_detail {
/// The placeholder of the download service while its port is unknown.
inline constexpr char unavailableServiceUrl[] = "http://service-port-unavailable.invalid/";
/// Patch ids of an instrument folder: the stems of the ".json" files in its
/// patch folder, in listing order, without temporary and backup siblings.
std::vector<std::string> collectAllPatchIds(boost::filesystem::path const& instrumentFolder,
                                            Application::IOInterface& io);
/// Whether software of `appVersion` may open content with this metadata
/// (major and minor compared); a refusal is logged.
bool checkMinimumRequiredAppVersion(std::string_view appVersion, Persistency::Instrument::Metadata const& metadata);
/// The major.minor.patch stamp of a version text.
std::string versionStamp(std::string_view version);
/// Whether the text is one path component (not empty, ".", ".." or with a separator).
bool isSinglePathComponent(std::string_view text);
/// Whether `writeFileToDisk` may write a file of this name below the project
/// root: a relative path without "." or ".." steps, NUL bytes or the writer's
/// temporary and backup names, that names neither the instrument container
/// nor anything in the patch folder. Lexical only; the disk is not consulted.
bool isWritableProjectFileName(std::string const& filename);
} // namespace TarnProcessor_detail

} // namespace Vesk
