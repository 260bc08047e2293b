// The running engine as stored content, and the project operations that
// write a whole instrument folder: new, save as and save.

#include "Application/TarnProcessor.h"

#include "Application/ProjectFilepaths.h"
#include "Application/SoftwareInfo.h"
#include "Application/VersionStrings.h"
#include "IOAbstraction/Filesystem.h"
#include "IOAbstraction/MultipleFileWriting.h"
#include "Logging/Logging.h"
#include "Persistency/PatchContainer.h"
#include "Persistency/StateArchive.h"

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

namespace Vesk {

namespace fs = boost::filesystem;
using IOAbstraction::Filesystem::pathAsUtf8String;

namespace {
// Turns the running engine into stored content and writes whole instrument folders from it.
// projectSaveAs and projectSave check the project context, build the next context and metadata
// beside the current ones, and pass both to writeProjectToDisk, which puts the instrument
// container in front of the file list and hands the list to m_io in one call. Only when that call
// succeeds do they replace the project context and m_loadedInstrumentMetadata and announce the
// change, so a failed write leaves both as they were. projectNew writes nothing; it puts an empty
// context in place and resets the module graph.
Persistency::SoftwareVersionInfo softwareVersionInfo()
{
    return {Application::SoftwareInfo::version(), Application::SoftwareInfo::build()};
}

/// How often save as draws a new instrument id before it gives up.
constexpr int maximumIdDraws = 100;
} // namespace

// Parsing the text and serializing it again stores the version in the one form that Utility
// writes. checkMinimumRequiredAppVersion parses that text again when the instrument is loaded.
std::string TarnProcessor_detail::versionStamp(std::string_view version)
{
    return Utility::serializeVersion(Utility::parseVersionString(version));
}

// Gathers the engine's state through separate getters and passes it to the V1 archiver together
// with the caller's storage. A caller that passes a raw memory resource must keep it alive longer
// than the returned elements.
std::vector<Persistency::StateElement> TarnProcessor::getInstrumentArchive(boost::json::storage_ptr const& storage) const
{
    auto const grid = m_engine.getGridSaveState();
    auto const instances = m_engine.getInstantiatedModules();
    auto const ccMapping = m_engine.getMidiCCMapping();
    auto const connections = m_engine.getParameterControlConnections();
    auto const mapping = m_engine.getHostAutomationMap();
    auto const names = m_engine.getHostAutomationNaming();
    Engine::HostAutomationMappingDescriptor hostAutomation;
    // The engine hands out keys and names in two maps that share an index; the descriptor wants
    // them as pairs. With a key at 3 and a name only at 5, entry 3 keeps a default name and entry
    // 5 a default key, since operator[] creates whichever entry is missing.
    for (auto const& [index, key] : mapping) {
        hostAutomation[index].first = key;
    }
    for (auto const& [index, name] : names) {
        hostAutomation[index].second = name;
    }
    return Persistency::V1::archive(grid, instances, ccMapping, connections, hostAutomation, softwareVersionInfo(),
                                    storage);
}

// Returns false if the context has no instrument or no root folder, otherwise the result of the
// file write. The files passed in are those that belong to the same write as the container, such
// as the patch copies of save as. No member changes here; that is left to the caller.
bool TarnProcessor::writeProjectToDisk(Application::ProjectContext const& context,
                                       Persistency::Instrument::Metadata const& metadata,
                                       Application::FileList files) const
{
    if (!context.holdsInstrument()) {
        VESK_LOG(Logging::BUG) << "can't write invalid project context to instrument file!";
        return false;
    }
    auto const& instrument = context.asInstrument();
    if (!instrument.root) {
        VESK_LOG(Logging::BUG) << "can't write an instrument without a root folder!";
        return false;
    }
    // Written out and dropped: its values need no deallocation of their own.
    boost::json::monotonic_resource archiveStorage;
    // Declared after archiveStorage so that it is destroyed before the memory its values live in.
    auto const archive = getInstrumentArchive(&archiveStorage);
    Persistency::Manifest::Manifest const manifest{m_engine.getDevicesWithAssets()};
    boost::json::value const performanceUi(instrument.performanceUI);
    auto errors = m_errors;
    // The callback refers to archive, performanceUi, metadata and manifest of this call, so the
    // list must not be used once this function has returned.
    files.insert(files.begin(),
                 {Application::ProjectFilepaths::instrumentContainerFilepath(*instrument.root),
                  [&, errors](std::ostream& out, fs::path const& path) {
                      try {
                          Persistency::Instrument::Writer::writeContainer(out, archive, performanceUi, metadata,
                                                                          manifest, {});
                      } catch (std::exception const& e) {
                          // Reported here, where the path is known, and then thrown on so that the
                          // file writer learns that this file failed.
                          Engine::push(*errors, Engine::FileOpenError{pathAsUtf8String(path), e.what()});
                          throw;
                      }
                  }});
    return m_io->writeMultipleFiles(files);
}

// ---- new --------------------------------------------------------------------------

void TarnProcessor::projectNew()
{
    if (!m_projectContext.holdsInstrument()) {
        VESK_LOG(Logging::BUG) << "Project is in an invalid data state - impossible to execute new";
        return;
    }
    m_engine.stopZonePreview();
    setProjectContext(Application::ProjectContext());
    // projectSave refuses to write without this metadata, and projectSaveAs then starts from a
    // blank set instead of inheriting fields from the previous instrument.
    m_loadedInstrumentMetadata.reset();
    // The message carries m_projectContext, so it has to follow the replacement of the context.
    Engine::push(*m_changes, Engine::ProjectStateChanged{m_projectContext});
    m_engine.resetModuleGraph();
    m_notifyHostChanged(true);
}

// ---- save as ----------------------------------------------------------------------

Application::FileList
TarnProcessor::copyPatchesForSaveAs(fs::path const& newRoot, std::string const& newId, ProjectMetadata const& metadata,
                                    std::optional<std::map<std::string, std::string>> const& idMap)
{
    // Prepares the patch files of the copy but writes none of them; the caller adds them to the
    // container's write. An instrument without a root or a patch folder gives an empty list.
    Application::FileList files;
    auto const& current = m_projectContext.asInstrument();
    if (!current.root) {
        return files;
    }
    auto const folder = Application::ProjectFilepaths::patchFolder(*current.root);
    if (!m_io->directoryExists(folder)) {
        return files;
    }
    auto listed = m_io->enumerateFilesWithExtension(folder, ".json");
    std::erase_if(listed, [](fs::path const& file) {
        return IOAbstraction::Filesystem::Algorithms::isTransactionSibling(file.filename());
    });
    // One fresh name is drawn for each file. The set swallows a repeated draw, so with 3 files and
    // the draws a, b, a, c the loop runs four times. Distinct names keep two copies from sharing a
    // target path.
    std::set<std::string> names;
    while (names.size() < listed.size()) {
        names.insert(Application::makeIdentifierText());
    }
    auto name = names.begin();
    // An id changes only if the map has an entry for it; without a map or an entry it stays as it
    // is.
    auto remap = [&idMap](std::string& id) {
        if (idMap) {
            if (auto const found = idMap->find(id); found != idMap->end()) {
                id = found->second;
            }
        }
    };
    for (auto const& file : listed) {
        // Taken before the file is read, so a patch that fails uses up its name and the others are
        // not affected.
        auto const& fileName = *name++;
        // Each file has its own try block: a patch that can't be copied is reported and left out,
        // and the rest still go through.
        try {
            auto stream = m_io->openFileRead(file);
            if (!stream) {
                throw std::runtime_error("stream is null");
            }
            auto patch = Persistency::Patch::Reader::readPatch(*stream);
            if (!patch) {
                throw std::runtime_error("can't read patch data");
            }
            auto& [read, instances, manifest] = *patch;
            if (read.instrumentID != current.id) {
                // The copy would make another instrument's patch one of the new instrument's.
                throw std::runtime_error("patch belongs to another instrument");
            }
            // Only the name comes from the old patch. The instrument id has to be the new one,
            // because the loader refuses a patch whose instrument id differs from the container's.
            Persistency::Patch::Metadata const copy{read.name, newId, metadata.creatorUid, metadata.creatorNickname,
                                                    false};
            // Instances and manifest devices need the same renaming as the engine, or the copied
            // patch would name modules that the new instrument does not have.
            for (auto& instance : instances) {
                remap(instance.instanceID);
            }
            for (auto& device : manifest.devices) {
                remap(device.instanceID);
            }
            // Writing into memory first keeps a serialization failure inside this try block, where
            // it costs one patch and not the whole save. The callback then owns its text and
            // depends on nothing in this loop.
            std::ostringstream text;
            Persistency::Patch::Writer::writePatch(text, copy, instances, manifest, softwareVersionInfo(), {});
            files.emplace_back(Application::ProjectFilepaths::patchPath(newRoot, fileName),
                               [content = std::move(text).str()](std::ostream& out, fs::path const&) {
                                   out.write(content.data(), static_cast<std::streamsize>(content.size()));
                                   out.flush();
                               });
        } catch (std::exception const& e) {
            Engine::push(*m_errors,
                         Engine::FileOpenError{pathAsUtf8String(file), std::string("Unable to process patch file:") + e.what()});
        }
    }
    return files;
}

// Duplicates the running instrument into a new folder under a fresh id and makes the copy the
// current project. instanceIdMapping leads from old module instance ids to new ones; without it
// the ids stay the same.
void TarnProcessor::projectSaveAs(boost::json::object const& performanceUi, ProjectMetadata const& metadata,
                                  std::optional<std::map<std::string, std::string>> const& instanceIdMapping)
{
    if (!m_projectContext.holdsInstrument()) {
        VESK_LOG(Logging::BUG) << "Project is in invalid chunk state - impossible to execute saveAs";
        return;
    }
    auto const& current = m_projectContext.asInstrument();
    // A patch id equal to the instrument id marks the initial state. With instrument A and patch B
    // loaded, the copy is refused.
    if (current.patch && current.id && current.patch->id != *current.id) {
        Engine::push(*m_errors, Engine::FileOpenError{*current.id, "Can't duplicate while in patch mode!"});
        return;
    }
    std::string newId;
    fs::path newRoot;
    bool found = false;
    for (int draw = 0; draw < maximumIdDraws && !found; ++draw) {
        newId = Application::makeIdentifierText();
        newRoot = m_settings->getUserInstrumentDir() / newId;
        found = !m_io->directoryExists(newRoot);
    }
    // The folder is created only if a free id was found. If every draw hit an existing folder, the
    // message shows the last path tried.
    if (!found || !m_io->createDirectory(newRoot)) {
        Engine::push(*m_errors,
                     Engine::FileOpenError{pathAsUtf8String(newRoot),
                                           "Unable to create instrument directory. Need help? Contact our support team"});
        return;
    }

    Application::ProjectContext::LoadedInstrumentContext instrument;
    instrument.root = newRoot;
    instrument.name = metadata.name;
    instrument.id = newId;
    instrument.performanceUI = performanceUi;
    instrument.creatorNickname = metadata.creatorNickname;
    instrument.creatorUid = metadata.creatorUid;
    instrument.isFactory = false;
    // The copy starts in its initial patch, whose id is the instrument id; patchSave and the
    // loader recognise by this that no patch file belongs to it.
    instrument.patch = Application::ProjectContext::Patch{"init", newId, metadata.creatorUid, metadata.creatorNickname,
                                                          false};
    // Starting from the loaded metadata carries over the fields that are not set below. lineageID
    // and revision are cleared, so the copy does not take them along.
    auto newMetadata = m_loadedInstrumentMetadata.value_or(Persistency::Instrument::Metadata{});
    newMetadata.name = metadata.name;
    newMetadata.id = newId;
    newMetadata.creatorNickname = metadata.creatorNickname;
    newMetadata.creatorUid = metadata.creatorUid;
    newMetadata.isFactory = false;
    newMetadata.lineageID.reset();
    newMetadata.revision.reset();
    // The running version becomes the minimum: an app with a lower major or minor number will
    // refuse to load the copy.
    newMetadata.minRequiredAppVersion = TarnProcessor_detail::versionStamp(m_version);

    // The engine is renamed before anything is written; a failure below
    // renames it back, so that the original instrument keeps its ids.
    if (instanceIdMapping) {
        m_engine.remapInstanceIds(*instanceIdMapping);
    }
    // Builds the reverse map from the instances in the engine. With a mapping of a to b, instance
    // b goes back to a, while an instance c that no entry leads to is listed as c to c. The new
    // ids must differ from each other, since the search takes the first match.
    auto restore = [&] {
        if (instanceIdMapping) {
            std::map<std::string, std::string> back;
            for (auto const& instance : m_engine.getInstantiatedModules()) {
                auto const& id = instance.instanceID;
                auto const from = std::find_if(instanceIdMapping->begin(), instanceIdMapping->end(),
                                               [&](auto const& entry) { return entry.second == id; });
                back.emplace(id, from != instanceIdMapping->end() ? from->first : id);
            }
            m_engine.remapInstanceIds(back);
        }
    };

    // Has to run while the source instrument is still the current project, because it reads the
    // patches from that root.
    auto files = copyPatchesForSaveAs(newRoot, newId, metadata, instanceIdMapping);
    // The patch folder is made only if there is something to put in it; patchSaveAs creates it
    // later when needed.
    if (!files.empty()) {
        auto const patches = Application::ProjectFilepaths::patchFolder(newRoot);
        if (!m_io->createDirectory(patches)) {
            Engine::push(*m_errors, Engine::FileOpenError{pathAsUtf8String(patches),
                                                          "Can't create patch folder in new instrument root!"});
            restore();
            return;
        }
    }
    // The move empties instrument, so only next and the separate newRoot and newMetadata may be
    // read from here on.
    Application::ProjectContext const next(std::move(instrument));
    if (!writeProjectToDisk(next, newMetadata, std::move(files))) {
        restore();
        return;
    }
    // From here on the copy is the project. current may refer into the context replaced here and
    // must not be read below.
    setProjectContext(next);
    m_loadedInstrumentMetadata = std::move(newMetadata);
    m_instrumentRootChanged(newRoot);
    Engine::push(*m_changes, Engine::ProjectStateChanged{m_projectContext});
    Engine::push(*m_changes, Engine::GenericMessage{metadata.name + " saved successfully"});
    m_notifyHostChanged(true);
}

// ---- save -------------------------------------------------------------------------

void TarnProcessor::projectSave(std::string const& name, boost::json::object const& performanceUi)
{
    if (!m_projectContext.holdsInstrument()) {
        VESK_LOG(Logging::BUG) << "Attempt to save an invalid project state";
        return;
    }
    auto const& current = m_projectContext.asInstrument();
    if (!current.root) {
        VESK_LOG_ERROR << "Invalid call to 'save'. Project is not in a saved state yet.";
        return;
    }
    auto const root = pathAsUtf8String(*current.root);
    // Both creator fields must be known. An instrument without them has to go through
    // projectSaveAs, which fills them in.
    if (!m_loadedInstrumentMetadata || !m_loadedInstrumentMetadata->creatorUid ||
        !m_loadedInstrumentMetadata->creatorNickname) {
        VESK_LOG_ERROR << "Can't save project with unknown creator information (most likely instrument was loaded "
                          "from legacy format).";
        Engine::push(*m_errors,
                     Engine::FileOpenError{root, "Can't save file: creator information missing. Duplicate the "
                                                 "instrument to migrate!"});
        return;
    }
    if (m_loadedInstrumentMetadata->isFactory) {
        VESK_LOG_ERROR << "Can't save over factory content";
        Engine::push(*m_errors, Engine::FileOpenError{root, "Can't save file: instrument is marked as factory!"});
        return;
    }
    // The folder can vanish after loading; save reports that and does not create it again.
    if (!m_io->directoryExists(*current.root)) {
        Engine::push(*m_errors, Engine::FileOpenError{root, "Project root path does no longer exist!"});
        return;
    }
    // Unlike save as, this keeps the id, creator, lineageID and revision; only the name and the
    // minimum version change.
    auto newMetadata = *m_loadedInstrumentMetadata;
    newMetadata.name = name;
    newMetadata.minRequiredAppVersion = TarnProcessor_detail::versionStamp(m_version);
    Application::ProjectContext const next(current.withNameAndPerformanceUi(name, performanceUi));
    if (!writeProjectToDisk(next, newMetadata, {})) {
        return;
    }
    setProjectContext(next);
    m_loadedInstrumentMetadata = std::move(newMetadata);
    Engine::push(*m_changes, Engine::ProjectStateChanged{m_projectContext});
    Engine::push(*m_changes, Engine::GenericMessage{name + " saved successfully"});
    m_notifyHostChanged(true);
}

} // namespace Vesk
