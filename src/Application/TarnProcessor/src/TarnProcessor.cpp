/*
 * Carries edits from the user interface into the engine, reports changes to the host, and runs
 * file operations on instruments and presets. Edits call m_engine first and then, where the host
 * must know, m_notifyHostChanged or m_markHostStateDirty. Folders come from m_settings and files
 * go through m_io, both of which the constructor fills with defaults when none are given. The
 * current project lives in m_projectContext, with a mutex-guarded copy of its root that
 * writeFileToDisk reads. Names and ids are checked by the TarnProcessor_detail helpers and paths
 * by isWithin before the file operations use them.
 */
#include "Application/TarnProcessor.h"

#include "Application/FactoryRelease.h"
#include "Application/MetadataService.h"
#include "Application/ProjectFilepaths.h"
#include "Application/SampleUris.h"
#include "Application/SoftwareInfo.h"
#include "Application/WavToFlac.h"
#include "Engine/InstrumentLimits.h"
#include "Engine/ModuleCreator.h"
#include "IOAbstraction/Filesystem.h"
#include "IOAbstraction/MultipleFileWriting.h"
#include "Logging/Logging.h"
#include "Platform/Platform.h"
#include "Uri/Uri.h"
#include "Json/Json.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Vesk {

namespace fs = boost::filesystem;

namespace {

// A null argument selects the real file implementation, so code after construction can dereference
// m_io without a test. The two overloads below do the same for settings and the sample registry.
std::shared_ptr<Application::IOInterface> orDefault(std::shared_ptr<Application::IOInterface> io)
{
    return io ? std::move(io) : std::make_shared<Application::IOImplementation>();
}

std::unique_ptr<Persistency::Settings> orDefault(std::unique_ptr<Persistency::Settings> settings)
{
    return settings ? std::move(settings) : std::make_unique<Persistency::FileBasedSettings>();
}

std::shared_ptr<SampleManagement::SampleDataRegistry>
orDefault(std::shared_ptr<SampleManagement::SampleDataRegistry> registry)
{
    // Instances created without their own registry share the singleton, so each registers under
    // its own m_instanceId.
    return registry ? std::move(registry) : SampleManagement::SampleDataRegistrySingleton::get();
}

fs::path defaultContentDir() { return Platform::getDefaultResourceDirectory(); }

/// Whether `inner` is `outer` or lies below it, comparing element by element.
bool isWithin(fs::path const& inner, fs::path const& outer)
{
    // The comparison is by whole elements, not by characters: "/a/b/c" is within "/a/b", but
    // "/a/bc" is not, because "bc" differs from "b". Nothing is resolved here, so links and ".."
    // count as plain text and callers that care pass canonical paths. An empty outer has no
    // elements to compare and gives true.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (*o == "." && std::next(o) == outer.end()) {
            break; // a trailing separator
        }
        // The end test must come first, since an inner path shorter than outer would otherwise be
        // dereferenced past its last element.
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

// Looks for the markers anywhere in the name, not just at its end, so a name with one of them in
// the middle matches as well.
bool isSiblingFileName(std::string_view name)
{
    return name.find(IOAbstraction::Filesystem::Algorithms::temporarySuffix) != std::string_view::npos ||
           name.find(IOAbstraction::Filesystem::Algorithms::backupSuffix) != std::string_view::npos;
}

/// Merges `changes` into `object` when the object's document stays within
/// what the reader of its chunk accepts (Json::maxDocumentBytes), so that the
/// host's block always loads again; else logs and reports a refusal naming
/// `what`, and leaves the object as it was.
bool mergeWithinDocumentLimit(boost::json::object& object, boost::json::object const& changes, std::string_view what,
                              Engine::ErrorCollectionWritable& errors)
{
    // Weighs one member as the value slot, the key's bytes and whatever documentSize reports for
    // the value.
    auto const member = [](auto const& entry) {
        return sizeof(boost::json::value) + entry.key().size() + Json::documentSize(entry.value());
    };
    // The size of the merged result is worked out before anything is changed, which is what lets a
    // refusal leave the object untouched. It starts with one value for the object itself.
    std::size_t size = sizeof(boost::json::value);
    for (auto const& entry : object) {
        // A member about to be replaced counts as zero here because its new value is added in the
        // next loop. With members a and b of 100 bytes each and a change setting a to 300, the
        // total is the base value plus 100 plus 300, not plus 500.
        size += changes.contains(entry.key()) ? 0 : member(entry);
    }
    for (auto const& entry : changes) {
        size += member(entry);
    }
    // A document of exactly the limit is still accepted; only a larger one is refused.
    if (size > Json::maxDocumentBytes) {
        std::string const refusal = std::string(what) + " of " + std::to_string(size) + " bytes would pass the " +
                                    Engine::sizeText(Json::maxDocumentBytes) + " one document may hold";
        VESK_LOG_ERROR << "Edit refused: " << refusal;
        Engine::push(errors, Engine::GraphError{refusal});
        return false;
    }
    // The merge is one level deep: a nested object in the changes replaces the old one whole, and
    // a null is stored as a value rather than removing the key.
    for (auto const& entry : changes) {
        object.insert_or_assign(entry.key(), entry.value());
    }
    return true;
}

} // namespace

// Unregisters only while the core still holds its handle. The destructor of TarnProcessor makes
// the same test and also moves the handle into the call, so either of them can be the one that
// gives it up.
TarnProcessor::Registration::~Registration()
{
    if (core.m_instanceHandle) {
        core.m_sampleRegistry->unregisterInstance(core.m_instanceId, std::move(core.m_instanceHandle));
    }
}

// Members are initialised in the order the class declares them, whatever the order of this list.
// The declarations must therefore keep m_settings and m_sampleRegistry ahead of m_instanceHandle,
// m_pathRegistry and m_engine, which use them, and m_changes, m_errors and m_pathRegistry ahead of
// m_engine. The lambdas hold a raw pointer to the settings, so the settings object must outlive
// every call made through them.
TarnProcessor::TarnProcessor(Engine::ReadMidiInput readMidiInput,
                             Engine::EngineCore::ReadHostParameterEvents readHostParameterEvents,
                             Engine::EngineCore::WriteAudioOutput writeAudioOutput,
                             std::function<void(bool)> notifyHostChanged, std::function<void()> markHostStateDirty,
                             std::string_view version, std::string_view pluginType,
                             std::shared_ptr<Engine::HostAutomationInterface const> hostAutomation,
                             std::shared_ptr<Application::IOInterface> io,
                             std::unique_ptr<Persistency::Settings> settings,
                             std::shared_ptr<SampleManagement::SampleDataRegistry> sampleRegistry,
                             MessageThreadRunner messageThreadRunner)
    : m_version(version)
    , m_instanceId(Application::makeIdentifierText())
    , m_pluginType(pluginType)
    , m_notifyHostChanged(std::move(notifyHostChanged))
    , m_markHostStateDirty(std::move(markHostStateDirty))
    , m_io(orDefault(std::move(io)))
    , m_settings(orDefault(std::move(settings)))
    , m_changes(std::make_shared<Engine::ChangeCollection>())
    , m_errors(std::make_shared<Engine::ErrorCollection>())
    , m_sampleRegistry(orDefault(std::move(sampleRegistry)))
    , m_instanceHandle(m_sampleRegistry->registerInstance(m_instanceId))
    , m_pathRegistry(m_sampleRegistry, [settings = m_settings.get()] { return settings->getFactoryContentDir(); },
                     [settings = m_settings.get()] { return settings->getUserResourceDir(); }, &defaultContentDir)
    , m_engine(std::move(readMidiInput), std::move(readHostParameterEvents), std::move(writeAudioOutput), m_changes,
               m_errors, std::move(hostAutomation), Engine::EngineCore::Identity{m_instanceId, m_pluginType == "Standalone"},
               m_pathRegistry, &Engine::ModuleCreator::createModuleForUUID,
               &Engine::ModuleCreator::migrateModuleForUUID,
               [settings = m_settings.get()](std::string_view uri) {
                   // The folders are asked for at each lookup rather than captured once, so
                   // resolution follows whatever the settings return at that moment.
                   return Uri::resolveResourceUri(uri, settings->getUserResourceDir(),
                                                  settings->getFactoryContentDir(), defaultContentDir());
               })
    , m_uiState()
    , m_projectContext()
    , m_audioMidiSettings(nullptr)
    , m_messageThreadRunner(std::move(messageThreadRunner))
{
    frontendFlavor = m_settings->getFrontendFlavorSetting();
}

// The body of a destructor runs before any member is destroyed, so the registry, the id and the
// engine all still exist while the instance is unregistered.
TarnProcessor::~TarnProcessor()
{
    if (m_instanceHandle) {
        m_sampleRegistry->unregisterInstance(m_instanceId, std::move(m_instanceHandle));
    }
}

// ---- identity, folders, context ---------------------------------------------------

std::string TarnProcessor::deviceId() const
{
    // The id is computed on the first call and then shared by all instances in the process. The
    // language makes this initialisation run once even when threads race to it.
    static std::string const id = Application::TrackingPreferences::getDeviceId();
    return id;
}

fs::path TarnProcessor::factoryContentDir() const { return m_settings->getFactoryContentDir(); }
fs::path TarnProcessor::userResourceDir() const { return m_settings->getUserResourceDir(); }
fs::path TarnProcessor::instrumentsDir() const { return m_settings->getUserInstrumentDir(); }
fs::path TarnProcessor::presetsDir() const { return m_settings->getPresetsDir(); }
std::string TarnProcessor::backgroundServiceUrl() const { return m_settings->getBackgroundServiceUrl(); }

// Does nothing when the target is the current folder, and throws before moving anything when it is
// not on a local drive. The same-folder test comes first, so naming the current folder again never
// throws for its drive.
void TarnProcessor::relocateFactoryDir(fs::path const& target) const
{
    auto const current = m_settings->getFactoryContentDir();
    boost::system::error_code ignored;
    auto const resolvedCurrent = fs::weakly_canonical(current, ignored);
    auto const resolvedTarget = fs::weakly_canonical(target, ignored);
    // Two paths that lie within each other are the same folder. This catches spellings that plain
    // equality misses, such as "/x/lib" and "/x/lib/", or a link to the current folder.
    if (target == current || (isWithin(resolvedTarget, resolvedCurrent) && isWithin(resolvedCurrent, resolvedTarget))) {
        return;
    }
    if (!m_io->isOnLocalDrive(target)) {
        throw std::invalid_argument("Can't locate to a network drive!");
    }
    relocateFolder(current, target);
}

boost::signals2::connection TarnProcessor::connectOnInstrumentRootChanged(InstrumentRootSlot const& slot)
{
    auto connection = m_instrumentRootChanged.connect(slot);
    // A late subscriber learns the current root at once instead of waiting for the next change.
    // The replay goes through the signal, so slots connected earlier are called again too and must
    // tolerate hearing the same root twice.
    if (m_projectContext.holdsInstrument() && m_projectContext.asInstrument().root) {
        m_instrumentRootChanged(*m_projectContext.asInstrument().root);
    }
    return connection;
}

// Replaces the context and publishes its root for readers that go through publishedRoot(). It does
// not fire m_instrumentRootChanged. A context without an instrument, or with an instrument that
// has no root, clears the published copy.
void TarnProcessor::setProjectContext(Application::ProjectContext context)
{
    // The root has to be copied out before the context is moved from below.
    std::optional<fs::path> root;
    if (context.holdsInstrument()) {
        root = context.asInstrument().root;
    }
    m_projectContext = std::move(context);
    // The lock covers the published copy alone; m_projectContext is assigned outside it, so code
    // on another thread should use publishedRoot() rather than read the context.
    std::lock_guard lock(m_publishedRootMutex);
    m_publishedRoot = std::move(root);
}

// Returns a copy made under the lock, so the caller can go on using it after the context has
// changed.
std::optional<fs::path> TarnProcessor::publishedRoot() const
{
    std::lock_guard lock(m_publishedRootMutex);
    return m_publishedRoot;
}

// The id becomes a folder name below the user's instrument folder. An id that fails the component
// check throws, so callers building a path from it stop before touching any file.
fs::path TarnProcessor::instrumentFolder(std::string const& instrumentId) const
{
    if (!TarnProcessor_detail::isSinglePathComponent(instrumentId)) {
        throw std::invalid_argument("invalid instrument id");
    }
    return m_settings->getUserInstrumentDir() / fs::path(instrumentId);
}

// ---- forwarding to the engine -----------------------------------------------------

void TarnProcessor::onChangeModuleGraph(Engine::Commands::GridChange const& change, PresetLoader&& loader)
{
    Engine::PresetLoader const presetLoader = std::move(loader);
    m_engine.onChangeModuleGraph(change, presetLoader);
    // Reached only when the engine returned normally: an edit that throws leaves the host without
    // a notification. The other forwarding methods that tell the host keep this order.
    m_notifyHostChanged(true);
}

void TarnProcessor::onUpdateInstanceAnnotation(std::string const& instanceId, Engine::Annotation const& annotation)
{
    m_engine.onUpdateInstanceAnnotation(instanceId, annotation);
    m_notifyHostChanged(true);
}

// Value changes mark the host's state dirty, whereas edits to the graph, annotations, MIDI
// mappings and properties go through m_notifyHostChanged. Among these three overloads a plain int
// converts equally well to each and is ambiguous, so callers must pass the exact type.
void TarnProcessor::onParameterMessage(std::string const& instanceId, std::string const& parameterId, double value)
{
    m_engine.onParameterMessage(instanceId, parameterId, value);
    m_markHostStateDirty();
}

void TarnProcessor::onParameterMessage(std::string const& instanceId, std::string const& parameterId, long long value)
{
    m_engine.onParameterMessage(instanceId, parameterId, value);
    m_markHostStateDirty();
}

void TarnProcessor::onParameterMessage(std::string const& instanceId, std::string const& parameterId, bool value)
{
    m_engine.onParameterMessage(instanceId, parameterId, value);
    m_markHostStateDirty();
}

void TarnProcessor::onParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId,
                                                  std::uint8_t cc)
{
    m_engine.onParameterMidiMappingMessage(instanceId, parameterId, cc);
    m_notifyHostChanged(true);
}

void TarnProcessor::onRemoveParameterMidiMappingMessage(std::string const& instanceId, std::string const& parameterId)
{
    m_engine.onRemoveParameterMidiMappingMessage(instanceId, parameterId);
    m_notifyHostChanged(true);
}

void TarnProcessor::onArmMidiLearnMessage(std::string const& instanceId, std::string const& parameterId)
{
    m_engine.onArmMidiLearnMessage(instanceId, parameterId);
}

void TarnProcessor::onDisarmMidiLearnMessage() { m_engine.onDisarmMidiLearnMessage(); }

void TarnProcessor::onSetWireActivityFeedback(bool enabled) { m_engine.setWireActivityFeedbackEnabled(enabled); }

void TarnProcessor::onAssignHostParameterMessage(std::string const& instanceId, std::string const& parameterId,
                                                 std::uint16_t index)
{
    m_engine.onAssignHostParameterMessage(instanceId, parameterId, index);
}

void TarnProcessor::onRemoveHostParameterMessage(std::string const& instanceId, std::string const& parameterId)
{
    m_engine.onRemoveHostParameterMessage(instanceId, parameterId);
}

void TarnProcessor::onRenameHostParameterMessage(std::uint16_t index, std::string const& name)
{
    m_engine.onRenameHostParameterMessage(index, name);
}

void TarnProcessor::onParameterGesture(std::string const& instanceId, std::string const& parameterId, bool begin)
{
    m_engine.onParameterGesture(instanceId, parameterId, begin);
}

void TarnProcessor::onPropertyMessage(std::string const& instanceId, std::string const& propertyId,
                                      Engine::PropertyValue const& value)
{
    m_engine.onPropertyMessage(instanceId, propertyId, value);
    m_notifyHostChanged(true);
}

void TarnProcessor::onPropertyMessages(std::string const& rpcId, std::vector<PropertyChange> const& changes,
                                       Reply const& reply)
{
    // The batch gets its own collections instead of m_changes and m_errors, so that what it caused
    // can be packed into the single reply for this rpcId.
    auto privateChanges = std::make_shared<Engine::ChangeCollection>();
    auto privateErrors = std::make_shared<Engine::ErrorCollection>();
    try {
        m_engine.onPropertyMessages(changes, privateChanges.get(), privateErrors.get());
    } catch (std::exception const& error) {
        // The engine refuses a whole batch before applying any of it; the
        // UI hears the refusal inside the batch's one reply.
        Engine::push(*privateErrors, Engine::GraphError{error.what()});
    }
    // Runs after a refusal as well, so the caller gets a reply carrying the error rather than
    // waiting for one.
    auto builder = TarnProcessorAccess::getNotifications(*privateChanges, *privateErrors);
    auto reply_ = communication::createReplyNotification(rpcId);
    reply_.addParameter("result", boost::json::value(communication::encodeNotifications(builder.updates.notifications)));
    auto const text = boost::json::serialize(communication::encodeNotification(reply_));
    reply(text);
}

void TarnProcessor::onMidiMessage(Engine::MIDI::Message const& message) { m_engine.onMidiMessage(message); }

void TarnProcessor::onZonePreviewStart(std::string const& instanceId, std::string const& zoneId,
                                       std::string const& sessionId, bool loop)
{
    m_engine.onZonePreviewStart(instanceId, zoneId, sessionId, loop);
}

void TarnProcessor::onZonePreviewStop(std::string const& instanceId, std::string const& sessionId)
{
    m_engine.onZonePreviewStop(instanceId, sessionId);
}

void TarnProcessor::onPrintModuleGraph(fs::path const& path) const { m_engine.onPrintModuleGraph(path); }

// ---- shell actions and UI state ---------------------------------------------------

void TarnProcessor::onShowProjectRootInShell() const
{
    if (m_projectContext.holdsInstrument() && m_projectContext.asInstrument().root) {
        Platform::revealInShell(*m_projectContext.asInstrument().root);
    }
}

// Opens the folder of one user, or the common resource folder when the id is not a single
// component or its folder does not exist. Both fallbacks log a warning first.
void TarnProcessor::onShowUserLibraryInShell(std::string const& userId) const
{
    if (TarnProcessor_detail::isSinglePathComponent(userId)) {
        auto const folder = m_settings->getUserResourceDir() / fs::path(userId);
        if (m_io->directoryExists(folder)) {
            Platform::revealInShell(folder);
            return;
        }
        VESK_LOG_WARN << "User library does not exist or is not a directory '" << folder << "'";
    } else {
        VESK_LOG_WARN << "User library does not exist or is not a directory '"
                      << (m_settings->getUserResourceDir() / fs::path(userId)) << "'";
    }
    Platform::revealInShell(m_settings->getUserResourceDir());
}

void TarnProcessor::onUpdatePerformUiProperties(boost::json::object const& properties)
{
    if (!m_projectContext.holdsInstrument()) {
        return;
    }
    auto& instrument = m_projectContext.asInstrument();
    // Kept for the comparison below: properties that repeat the stored values must not make the
    // host think the project changed.
    auto const before = instrument;
    if (!mergeWithinDocumentLimit(instrument.performanceUI, properties, "The performance view's state", *m_errors)) {
        return;
    }
    if (!(instrument == before)) {
        m_notifyHostChanged(true);
    }
}

// Unlike the performance view's state, this merge never notifies the host. A refusal reaches the
// user through m_errors, so the result can be dropped.
void TarnProcessor::onUpdateUiState(boost::json::object const& state)
{
    mergeWithinDocumentLimit(m_uiState, state, "The editor's state", *m_errors);
}

void TarnProcessor::applyAudioMidiSettingsSelection(std::string const& itemId, bool active)
{
    if (m_audioMidiSelectionHandler) {
        m_audioMidiSelectionHandler(itemId, active);
    }
}

// ---- timer and block hook ---------------------------------------------------------

void TarnProcessor::onTimer()
{
    // The engine goes first, so the purge question and the editor callback both see the state
    // after this tick.
    m_engine.onTimer();
    if (m_engine.needsSamplePurge()) {
        m_sampleRegistry->freeUnusedSamples();
    }
    if (m_editorTimerCallback) {
        m_editorTimerCallback();
    }
}

void TarnProcessor::registerEditorTimerCallback(std::function<void()>&& callback)
{
    // Storing an empty function switches the callback off, because onTimer tests it before
    // calling.
    m_editorTimerCallback = std::move(callback);
}

// Being noexcept, this ends the process if anything it calls throws.
void TarnProcessor::afterBlockProcessing(bool offline) noexcept
{
    if (m_instanceHandle) {
        m_instanceHandle->afterProcess(offline);
    }
}

// ---- authoring operations ---------------------------------------------------------

bool TarnProcessor::writeFileToDisk(std::string const& filename, std::string const& location,
                                    std::string const& payload)
{
    if (location != "project") {
        return false;
    }
    // One copy of the root serves the whole call, so a project switch in the meantime cannot mix
    // two roots.
    auto const root = publishedRoot();
    if (!root) {
        return false;
    }
    if (!TarnProcessor_detail::isWritableProjectFileName(filename)) {
        return false;
    }
    fs::path const name(filename);
    auto const target = *root / name;
    boost::system::error_code error;
    auto const resolvedRoot = fs::weakly_canonical(*root, error);
    if (error) {
        return false;
    }
    // The parent folder is resolved to see through links. With root "/p" and filename "ui/a.js", a
    // link from "/p/ui" to "/q" resolves to "/q", which is not within "/p", and the write is
    // refused. Folders that do not exist yet are accepted by weakly_canonical.
    auto const resolvedFolder = fs::weakly_canonical(target.parent_path(), error);
    if (error || !isWithin(resolvedFolder, resolvedRoot)) {
        return false;
    }
    try {
        Application::FileList files;
        // Capturing the payload by reference avoids a copy and relies on the writer being run
        // before this scope ends. The bytes are written by length, so embedded zeros survive.
        files.emplace_back(target, [&payload](std::ostream& out, fs::path const&) {
            out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
        });
        return m_io->writeMultipleFiles(files);
    } catch (std::exception const& e) {
        VESK_LOG_ERROR << "Error writing file to disk: " << e.what();
        return false;
    }
}

void TarnProcessor::updateInstrumentMetadata(std::string const& instrumentId, std::string const& key,
                                             std::string const& value)
{
    Application::MetadataService::updateInstrumentMetadata(*m_io, instrumentFolder(instrumentId), key, value);
}

void TarnProcessor::releaseFactoryInstrument(std::string const& instrumentId, UriMap const& uriMap,
                                             std::vector<std::string> const& patchIds, std::string const& keySet,
                                             boost::json::object const& performanceUi, std::string const& lineageId,
                                             std::int64_t revision)
{
    releaseFactoryInstrumentAt(instrumentFolder(instrumentId), uriMap, patchIds, keySet, performanceUi, lineageId,
                               revision);
}

// Takes a folder that is already resolved; the id check belongs to the variant above, which builds
// the folder from an id.
void TarnProcessor::releaseFactoryInstrumentAt(fs::path const& folder, UriMap const& uriMap,
                                               std::vector<std::string> const& patchIds, std::string const& keySet,
                                               boost::json::object const& performanceUi,
                                               std::string const& lineageId, std::int64_t revision)
{
    Application::releaseFactoryInstrument(folder, patchIds, uriMap, *m_io, keySet, performanceUi, lineageId, revision);
}

void TarnProcessor::releaseFactoryPresets(std::vector<std::string> const& presetPaths, std::string const& keySet)
{
    boost::system::error_code error;
    auto const presetRoot = fs::weakly_canonical(m_settings->getPresetsDir(), error);
    std::vector<fs::path> paths;
    paths.reserve(presetPaths.size());
    // Every path is checked before the release starts, so one bad entry stops the batch with no
    // preset released. The preset folder itself is refused as well as anything outside it. The
    // canonical form serves only for the check, and the path as given is passed on.
    for (auto const& text : presetPaths) {
        fs::path const path(text);
        auto const resolved = fs::weakly_canonical(path, error);
        if (error || !path.is_absolute() || !isWithin(resolved, presetRoot) || resolved == presetRoot) {
            throw std::invalid_argument("preset path outside the preset folder");
        }
        paths.push_back(path);
    }
    Application::releaseFactoryPresets(paths, keySet, *m_io);
}

void TarnProcessor::remapSampleUrisForInstrument(std::string const& instrumentId, UriMap const& uriMap)
{
    remapSampleUrisForInstrumentAt(instrumentFolder(instrumentId), uriMap);
}

void TarnProcessor::remapSampleUrisForInstrumentAt(fs::path const& folder, UriMap const& uriMap)
{
    Application::remapAssetUris(folder, TarnProcessor_detail::collectAllPatchIds(folder, *m_io), uriMap, *m_io);
}

// Converts the instrument's WAV samples to FLAC and then points its patches at the new files. It
// runs in three stages: collect and map the URIs, convert, then rewrite the patches. A bad id or
// destination throws during the first stage, before any conversion.
void TarnProcessor::compressInstrument(CancelPredicate const& cancel, std::string const& userId,
                                       std::string const& instrumentId)
{
    if (!TarnProcessor_detail::isSinglePathComponent(userId)) {
        throw std::invalid_argument("invalid user id");
    }
    auto const folder = instrumentFolder(instrumentId);
    auto const patchIds = TarnProcessor_detail::collectAllPatchIds(folder, *m_io);
    auto const uris = Application::collectSampleUris(folder, patchIds, *m_io);
    UriMap uriMap;
    for (auto const& uri : uris) {
        auto mapped = Application::remapWavSampleUriToUserFlac(userId, uri, instrumentId);
        // A URI that comes back unchanged needs no conversion and stays out of the map, so neither
        // the jobs nor the rewrite touch it.
        if (mapped != uri) {
            uriMap.emplace(uri, std::move(mapped));
        }
    }
    auto const userRoot = m_settings->getUserResourceDir();
    auto const factoryRoot = m_settings->getFactoryContentDir();
    auto const defaultRoot = defaultContentDir();
    auto const compressedRoot = userRoot / fs::path(userId) / "compressed-samples";
    std::vector<Application::ConversionJob> jobs;
    jobs.reserve(uriMap.size());
    for (auto const& [from, to] : uriMap) {
        auto source = Uri::resolveResourceUri(from, userRoot, factoryRoot, defaultRoot);
        auto destination = Uri::resolveResourceUri(to, userRoot, factoryRoot, defaultRoot);
        // Checked while the jobs are still being listed, so one destination outside the user's
        // compressed folder stops the run before any file is converted.
        if (!isWithin(destination, compressedRoot)) {
            throw std::invalid_argument("invalid resource URI");
        }
        jobs.emplace_back(std::move(source), std::move(destination));
    }
    // An empty predicate means the run cannot be cancelled.
    CancelPredicate const cancelled = cancel ? cancel : CancelPredicate([] { return false; });
    Application::processWav2Flac(cancelled, jobs);
    // The rewrite must follow the conversion, or patches would name FLAC files that do not exist
    // yet. Asking again here also honours a cancel that arrives after the last job.
    if (cancelled()) {
        return; // the instrument keeps pointing at its WAV files
    }
    Application::remapAssetUris(folder, patchIds, uriMap, *m_io);
}

// ---- helpers ----------------------------------------------------------------------

namespace TarnProcessor_detail {

// Accepts a relative name, possibly with subfolders, such as "ui/state.json", and refuses
// "a/../b", rooted paths and names carrying a temporary or backup marker.
bool isWritableProjectFileName(std::string const& filename)
{
    fs::path const name(filename);
    // A zero byte is legal in a std::string, but system calls end the path there, so the file
    // opened would differ from the name checked. Refusing the empty string also makes it valid to
    // dereference name.begin() at the end.
    if (filename.empty() || filename.find('\0') != std::string::npos || name.has_root_path() ||
        name.has_root_name() || name.has_root_directory()) {
        return false;
    }
    for (auto const& component : name) {
        auto const text = component.string();
        if (text == "." || text == ".." || isSiblingFileName(text)) {
            return false;
        }
    }
    // Signed content is never replaced by arbitrary text.
    return name != fs::path(Application::ProjectFilepaths::instrumentContainerFilepath(fs::path()).filename()) &&
           *name.begin() != Application::ProjectFilepaths::patchFolder(fs::path()).filename();
}

bool isSinglePathComponent(std::string_view text)
{
    return IOAbstraction::Filesystem::isSinglePathComponent(text);
}

// Returns the file names without ".json", so "lead.json" gives "lead". An instrument without a
// patch folder yields an empty list rather than an error.
std::vector<std::string> collectAllPatchIds(fs::path const& instrumentFolder, Application::IOInterface& io)
{
    auto const folder = Application::ProjectFilepaths::patchFolder(instrumentFolder);
    std::vector<std::string> ids;
    if (!io.directoryExists(folder)) {
        return ids;
    }
    for (auto const& file : io.enumerateFilesWithExtension(folder, ".json")) {
        // Temporary and backup files of a write can lie beside the patches; counting them as
        // patches would make the callers read and rewrite them.
        if (!IOAbstraction::Filesystem::Algorithms::isTransactionSibling(file.filename())) {
            ids.push_back(file.stem().string());
        }
    }
    return ids;
}

} // namespace TarnProcessor_detail

} // namespace Vesk
