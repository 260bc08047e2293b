// From an instrument folder on disk to a running instrument: the container,
// the optional patch, the version check and the restore into the engine.

#include "Application/TarnProcessor.h"

#include "Application/FactoryRelease.h"
#include "Application/ProjectFilepaths.h"
#include "Application/VersionStrings.h"
#include "IOAbstraction/Filesystem.h"
#include "Json/Json.h"
#include "Logging/Logging.h"
#include "Persistency/DescriptorJson.h"
#include "Persistency/SignedContent.h"
#include "Persistency/StateArchive.h"

#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace Vesk {

namespace fs = boost::filesystem;
using IOAbstraction::Filesystem::pathAsUtf8String;

namespace {
// Brings an instrument from its folder on disk into the running engine and reports what goes wrong
// on the way. projectLoad checks the project state, the factory folder and the id;
// projectLoadFromInstrumentContainer then reads the container, compares versions, adds the chosen
// patch and builds a candidate context. loadInstrument restores the engine from the archive, and
// only when it returns true does the candidate become the current project. Reloading the project
// takes the same path with the ids in use, while reloading the metadata leaves the engine alone.
constexpr char unreadablePatch[] = "Unable to read patch data. Need help? Contact our support team";
constexpr char foreignPatch[] = "Patch belongs to another instrument.";
constexpr char badContent[] = "Bad instrument or patch file. Need help? Contact our support team";

void pushError(Engine::ErrorCollectionWritable& errors, std::string const& path, std::string message)
{
    Engine::push(errors, Engine::FileOpenError{path, std::move(message)});
}
} // namespace

// Only the first two parts of the version count: app 2.3.0 opens an instrument that requires
// 2.3.9, but not one that requires 2.4.0. An instrument without a stored minimum passes; a version
// that can't be parsed or compared is refused.
bool TarnProcessor_detail::checkMinimumRequiredAppVersion(std::string_view appVersion,
                                                          Persistency::Instrument::Metadata const& metadata)
{
    if (!metadata.minRequiredAppVersion) {
        return true;
    }
    auto const& required = *metadata.minRequiredAppVersion;
    try {
        auto const running = Utility::parseVersionString(appVersion);
        auto const minimum = Utility::parseVersionString(required);
        // The parts are compared as numbers, because as text "10" would sort before "9". stoul
        // throws on text that does not start with a number, and the handler below turns that into
        // a refusal.
        auto const number = [](std::string const& text) { return std::stoul(text); };
        auto const runningMajor = number(std::get<0>(running));
        auto const requiredMajor = number(std::get<0>(minimum));
        // The minor parts matter only when the majors are equal. Running 3.0 passes a required
        // 2.9, although 0 is less than 9.
        bool const tooNew = runningMajor < requiredMajor ||
                            (runningMajor == requiredMajor && number(std::get<1>(running)) < number(std::get<1>(minimum)));
        if (tooNew) {
            VESK_LOG_ERROR << "Instrument id=" << metadata.id.value_or("undefined") << " requires newer app version "
                           << required;
            return false;
        }
        return true;
    } catch (std::exception const&) {
        VESK_LOG_ERROR << "Can't compare minimum required app version against application version. instrument "
                          "reports minVersion="
                       << required;
        return false;
    }
}

// Makes the checks that need no instrument file. Without a patch id, or with one equal to the
// instrument id, the instrument loads in its initial state.
void TarnProcessor::projectLoad(std::string const& instrumentId, std::optional<std::string> const& patchId)
{
    if (!m_projectContext.holdsInstrument()) {
        VESK_LOG_ERROR << "project state is invalid, can't load";
        return;
    }
    // A missing factory folder stops the load, even though the instrument itself is looked up in
    // the user folder.
    if (!m_io->directoryExists(m_settings->getFactoryContentDir())) {
        Engine::push(*m_errors, Engine::MissingContentLocationError{"factory"});
        return;
    }
    // The id becomes a folder name below the user instrument folder, so it must be a single path
    // component before a path is built from it.
    if (!TarnProcessor_detail::isSinglePathComponent(instrumentId)) {
        VESK_LOG_ERROR << "Refusing to load instrument with invalid id '" << instrumentId << "'";
        pushError(*m_errors, instrumentId, "invalid instrument id");
        return;
    }
    projectLoadFromInstrumentContainer(instrumentId, patchId);
}

// Container and patch are both read and checked before the engine is asked to change, so an
// unreadable or foreign patch ends the load with the old project still in place.
void TarnProcessor::projectLoadFromInstrumentContainer(std::string const& instrumentId,
                                                       std::optional<std::string> const& patchId)
{
    auto const root = m_settings->getUserInstrumentDir() / fs::path(instrumentId);
    auto const containerPath = Application::ProjectFilepaths::instrumentContainerFilepath(root);
    auto const containerText = pathAsUtf8String(containerPath);
    if (!m_io->fileExists(containerPath)) {
        pushError(*m_errors, containerText, "Instrument data file does not exist. Need help? Contact our support team");
        return;
    }
    auto stream = m_io->openFileRead(containerPath);
    if (!stream) {
        VESK_LOG_ERROR << "Cant load instrument container: stream is null";
        return;
    }
    if (stream->bad()) {
        pushError(*m_errors, containerText, "Can't access instrument container file.");
        return;
    }
    try {
        auto container = Persistency::Instrument::Reader::readContainer(*stream);
        auto const& metadata = container.metadata;
        // Tested before the name and id, so that an instrument from a newer app is reported as too
        // new and not as unreadable.
        if (!TarnProcessor_detail::checkMinimumRequiredAppVersion(m_version, metadata)) {
            pushError(*m_errors, containerText, "Instrument requires the latest MORVEL version");
            return;
        }
        if (!metadata.name || !metadata.id) {
            VESK_LOG_ERROR << "Metadata parsing did not deliver id and name";
            pushError(*m_errors, containerText, "Can't read project meta data from file.");
            return;
        }
        Application::ProjectContext::LoadedInstrumentContext candidate;
        candidate.root = root;
        candidate.name = metadata.name;
        candidate.id = metadata.id;
        // as_object throws if the stored value is not a JSON object; the handlers below then
        // report bad content.
        candidate.performanceUI = container.performanceUI.as_object();
        // Missing creator fields become empty text, so both can be dereferenced for the initial
        // patch below. m_loadedInstrumentMetadata still records them as missing, and projectSave
        // relies on that to refuse.
        candidate.creatorNickname = metadata.creatorNickname.value_or("");
        candidate.creatorUid = metadata.creatorUid.value_or("");
        candidate.isFactory = metadata.isFactory;
        candidate.patch = Application::ProjectContext::Patch{"init", *metadata.id, *candidate.creatorUid,
                                                             *candidate.creatorNickname, metadata.isFactory};
        std::vector<Engine::ModuleInstanceDescriptor> patchInstances;
        // The initial state has no patch file. For instrument A, no patch id or the patch id A
        // uses the container's own values, while B makes the loader read a patch file.
        if (patchId && *patchId != *metadata.id) {
            std::optional<Persistency::Patch::Patch> patch;
            std::string patchText;
            try {
                auto const patchFile = Application::ProjectFilepaths::patchPath(root, *patchId);
                patchText = pathAsUtf8String(patchFile);
                // Exceptions other than std::invalid_argument pass on to the handlers at the end
                // of this method.
                patch = readPatch(patchFile);
            } catch (std::invalid_argument const&) {
                // An id or file refused with std::invalid_argument leaves patch empty and ends in
                // the same message as an unreadable one. The path is put together as text for that
                // message only; nothing is opened with it.
                patchText = pathAsUtf8String(Application::ProjectFilepaths::patchFolder(root)) + "/" + *patchId + ".json";
            }
            if (!patch) {
                VESK_LOG_ERROR << "Can not load patch data for " << *patchId << " for instrument at '"
                               << pathAsUtf8String(root) << "'";
                pushError(*m_errors, patchText, unreadablePatch);
                return;
            }
            auto& [patchMetadata, instances, manifest] = *patch;
            if (patchMetadata.instrumentID != *metadata.id) {
                // A validly signed patch of another instrument: its values
                // name that instrument's modules, not this one's.
                VESK_LOG_ERROR << "Patch " << *patchId << " belongs to instrument '" << patchMetadata.instrumentID
                               << "', not to the instrument at '" << pathAsUtf8String(root) << "'";
                pushError(*m_errors, patchText, foreignPatch);
                return;
            }
            // Only the instances are moved out of the patch; its metadata is still needed for the
            // context below.
            patchInstances = std::move(instances);
            candidate = candidate.withPatch({patchMetadata.name, *patchId, patchMetadata.creatorUid,
                                             patchMetadata.creatorNickname, patchMetadata.isFactory});
        }
        // An equal id means a reload or a change of patch, for which loadInstrument keeps the
        // running mappings. This has to be worked out before setProjectContext replaces the id it
        // compares with.
        bool const instrumentChanged =
            !(m_projectContext.holdsInstrument() && m_projectContext.asInstrument().id == metadata.id);
        if (!loadInstrument(container.archive, std::move(patchInstances), instrumentChanged)) {
            return;
        }
        // The engine already holds the new instrument here. Context, metadata and root follow
        // before the change is announced, so that the message carries the new state.
        setProjectContext(Application::ProjectContext(std::move(candidate)));
        m_loadedInstrumentMetadata = metadata;
        m_instrumentRootChanged(root);
        Engine::push(*m_changes, Engine::ProjectStateChanged{m_projectContext});
        m_notifyHostChanged(true);
    } catch (Persistency::SignedContent::InvalidSignatureException const&) {
        VESK_LOG_ERROR << "invalid instrument signature: '" << containerText << "'";
        // All four handlers show the user the same text and leave the cause to the log.
        Engine::push(*m_errors, Engine::DeserialisationError{badContent});
    } catch (Persistency::SignedContent::UnsignedContentException const&) {
        VESK_LOG_ERROR << "unsigned instrument: '" << containerText << "'";
        Engine::push(*m_errors, Engine::DeserialisationError{badContent});
    } catch (boost::system::system_error const& e) {
        VESK_LOG_ERROR << "Unable to parse JSON stream: " << e.what();
        Engine::push(*m_errors, Engine::DeserialisationError{badContent});
    } catch (std::exception const& e) {
        // Has to stay the last handler: system_error derives from std::exception and would end up
        // here if this one came first.
        VESK_LOG_ERROR << "Unable to parse instrument data stream : " << e.what();
        Engine::push(*m_errors, Engine::DeserialisationError{badContent});
    }
}

// An empty result stands for a missing file, an unusable stream or data the reader could not turn
// into a patch. The caller adds its own message to whatever was reported here.
std::optional<Persistency::Patch::Patch> TarnProcessor::readPatch(fs::path const& path)
{
    if (!m_io->fileExists(path)) {
        pushError(*m_errors, pathAsUtf8String(path), "Patch data file does not exist");
        return std::nullopt;
    }
    auto stream = m_io->openFileRead(path);
    if (!stream) {
        VESK_LOG_ERROR << "Cant load patch: stream is null";
        return std::nullopt;
    }
    if (stream->bad()) {
        pushError(*m_errors, pathAsUtf8String(path), "Can't access patchPath data file.");
        return std::nullopt;
    }
    return Persistency::Patch::Reader::readPatch(*stream);
}

// Hands the stored state to the engine and returns false after reporting a failure. stateElements
// is changed on the way, since values that the patch replaces are released from it. patchInstances
// is empty when no patch was chosen.
bool TarnProcessor::loadInstrument(std::vector<Persistency::StateElement>& stateElements,
                                   std::vector<Engine::ModuleInstanceDescriptor> patchInstances,
                                   bool instrumentChanged)
{
    // Comes before any parsing, so the preview ends even if the load then fails.
    m_engine.stopZonePreview();
    try {
        auto chunks = Application::unarchive(stateElements);
        // Mappings and connections may be missing: empty ones stand in and the load goes on,
        // whereas grid and instances are required. The CC mapping matters only for a different
        // instrument, because otherwise the running one is kept.
        if (instrumentChanged && !chunks.ccMapping) {
            VESK_LOG_ERROR << "Unable to load CC Mapping";
            Engine::push(*m_errors, Engine::DeserialisationWarning{"Unable to load CC Mapping"});
        }
        if (!chunks.connections) {
            VESK_LOG_ERROR << "Unable to load Signal Mapping";
            Engine::push(*m_errors, Engine::DeserialisationWarning{"Unable to load Signal Mapping"});
        }
        if (!chunks.hostAutomation) {
            VESK_LOG_WARN << "Unable to load Host Automation Mapping";
        }
        if (chunks.grid && chunks.instances) {
            Engine::EngineCore::CCMap ccMapping;
            Engine::HostAutomationMappingDescriptor hostAutomation;
            // A different instrument brings its own CC and host automation mappings. The same
            // instrument keeps those in the engine, so that changing the patch does not undo
            // changes made to them since loading.
            if (instrumentChanged) {
                ccMapping = chunks.ccMapping.value_or(Engine::EngineCore::CCMap{});
                hostAutomation = chunks.hostAutomation.value_or(Engine::HostAutomationMappingDescriptor{});
            } else {
                ccMapping = m_engine.getMidiCCMapping();
                // Keys and names are joined by index into pairs, as in getInstrumentArchive.
                for (auto const& [index, key] : m_engine.getHostAutomationMap()) {
                    hostAutomation[index].first = key;
                }
                for (auto const& [index, name] : m_engine.getHostAutomationNaming()) {
                    hostAutomation[index].second = name;
                }
            }
            // Unlike the two mappings above, the connections come from the stored instrument in
            // both cases.
            auto const connections = chunks.connections.value_or(Engine::ParameterControlConnectionsDescriptor{});
            // The modules build from the parsed descriptors. The stored values
            // the patch replaces are freed before they do; the rest of the
            // stored document stays held while they build, and counts against
            // what one load may hold.
            std::size_t storedDocument = 0;
            // Each element is measured after its replaced values are released: one of size 10 that
            // gives up 4 adds 6. The loop needs patchInstances intact, so it must run before that
            // vector is moved into the call below.
            for (auto& element : stateElements) {
                Persistency::Chunks::Instances::releaseValues(element, patchInstances);
                storedDocument += Json::documentSize(element.state);
            }
            // The instances and patchInstances are moved away and must not be read afterwards,
            // whatever the result. If the engine answers false, control falls through to the same
            // error as for a missing grid.
            if (m_engine.onRestoreModuleGraph(*chunks.grid, std::move(*chunks.instances), std::move(patchInstances),
                                              ccMapping, connections, hostAutomation, m_engine.loadLimit(),
                                              storedDocument)) {
                m_engine.updateGraph(true);
                return true;
            }
        }
        VESK_LOG_ERROR << "Unable to load grid and/or instances";
        Engine::push(*m_errors, Engine::DeserialisationError{"Unable to load instrument"});
        return false;
    } catch (Persistency::PropertyTooLarge const& e) {
        // Refused whole: the instrument that plays keeps playing.
        VESK_LOG_ERROR << "Unable to load instrument: " << e.what();
        // The exception's own text goes to the user here, while the other two handlers show a
        // fixed one.
        Engine::push(*m_errors, Engine::DeserialisationError{e.what()});
    } catch (boost::system::system_error const& e) {
        VESK_LOG_ERROR << "Unable to parse JSON stream: " << e.what();
        Engine::push(*m_errors, Engine::DeserialisationError{"Unable to parse JSON"});
    } catch (std::exception const& e) {
        VESK_LOG_ERROR << "Unable to parse instrument data stream : " << e.what();
        Engine::push(*m_errors, Engine::DeserialisationError{"Unable to parse instrument data stream"});
    }
    // Reached only from the handlers, since the try block returns on each of its paths.
    return false;
}

// Loads the current instrument again by its id, along with its saved patch if one is active. As
// long as the container still holds that id, loadInstrument keeps the running CC and host
// automation mappings.
void TarnProcessor::reloadCurrentProjectFromDisk()
{
    if (!m_projectContext.holdsInstrument() || !m_projectContext.asInstrument().id) {
        return;
    }
    auto const& instrument = m_projectContext.asInstrument();
    std::optional<std::string> patchId;
    // In the initial state the two ids are equal, and patchId stays empty.
    if (instrument.patch && instrument.patch->id != *instrument.id) {
        patchId = instrument.patch->id;
    }
    // Copied because projectLoad takes the id by reference and replaces the context that
    // instrument may refer into.
    auto const id = *instrument.id;
    projectLoad(id, patchId);
}

// Takes name, id, creator and factory flag from the container on disk, but keeps the root,
// performance UI and patch of the running project. Neither the module graph nor the host is told.
void TarnProcessor::reloadInstrumentMetadataFromDisk()
{
    if (!m_projectContext.holdsInstrument() || !m_projectContext.asInstrument().root) {
        return;
    }
    auto const& current = m_projectContext.asInstrument();
    auto stream = m_io->openFileRead(Application::ProjectFilepaths::instrumentContainerFilepath(*current.root));
    if (!stream) {
        return;
    }
    auto const container = Persistency::Instrument::Reader::readContainer(*stream);
    auto const& metadata = container.metadata;
    // Without a name and an id nothing is replaced, so the metadata already loaded stays in use.
    if (!metadata.name || !metadata.id) {
        VESK_LOG_ERROR << "Metadata parsing did not deliver id and name";
        return;
    }
    Application::ProjectContext::LoadedInstrumentContext next;
    next.root = current.root;
    next.name = metadata.name;
    next.id = metadata.id;
    // The stored performance UI is passed over, so that changes not yet saved survive the refresh.
    next.performanceUI = current.performanceUI;
    next.creatorNickname = metadata.creatorNickname.value_or("");
    next.creatorUid = metadata.creatorUid.value_or("");
    next.isFactory = metadata.isFactory;
    next.patch = current.patch;
    m_loadedInstrumentMetadata = metadata;
    // next holds its own copies by now; current may refer into the context replaced here and must
    // not be read afterwards.
    setProjectContext(Application::ProjectContext(std::move(next)));
    Engine::push(*m_changes, Engine::ProjectStateChanged{m_projectContext});
}

} // namespace Vesk
