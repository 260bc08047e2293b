// Patches of a saved instrument and module presets: the signed files that
// hold the running engine's values, and the preset loader of graph changes.

#include "Application/TarnProcessor.h"

#include "Application/ProjectFilepaths.h"
#include "Application/SoftwareInfo.h"
#include "IOAbstraction/Filesystem.h"
#include "Logging/Logging.h"
#include "Persistency/PresetContainer.h"
#include "Persistency/SignedContent.h"
#include "Platform/Platform.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace Vesk {

namespace fs = boost::filesystem;
using IOAbstraction::Filesystem::pathAsUtf8String;

namespace {
// Saves the running engine's values as patch files inside a saved instrument's folder and as
// module preset files, and reads a preset back from disk. patchSaveAs draws a new patch id and
// patchSave keeps the current one; both prepare a context and metadata for writePatchToDisk, which
// writes the file and then makes that context current. onSaveModulePreset looks an instance up in
// the engine and passes what it finds to saveModulePreset. The save operations report through
// m_errors and the log, while loadPreset tells its caller by throwing.
void pushFileError(Engine::ErrorCollectionWritable& errors, std::string path, std::string message)
{
    Engine::push(errors, Engine::FileOpenError{std::move(path), std::move(message)});
}

constexpr char notInPatchState[] = "Instrument not saved or not in saved patch state.";
} // namespace

// ---- patches ----------------------------------------------------------------------

bool TarnProcessor::writePatchToDisk(Application::ProjectContext::LoadedInstrumentContext context,
                                     Persistency::Patch::Metadata const& metadata)
{
    // Root and patch are dereferenced unchecked, so the caller must supply both. patchSaveAs and
    // patchSave test the root and attach the patch with withPatch.
    auto const target = Application::ProjectFilepaths::patchPath(*context.root, context.patch->id);
    Persistency::Manifest::Manifest const manifest{m_engine.getDevicesWithAssets()};
    Application::FileList files;
    // The instances are fetched when the callback runs, while the manifest was taken before.
    // Metadata and manifest are held by reference and must live until the write is done.
    files.emplace_back(target, [this, &metadata, &manifest](std::ostream& out, fs::path const& path) {
        try {
            Persistency::Patch::Writer::writePatch(
                out, metadata, m_engine.getInstancesForPatch(), manifest,
                {Application::SoftwareInfo::version(), Application::SoftwareInfo::build()}, {});
        } catch (std::exception const& e) {
            pushFileError(*m_errors, pathAsUtf8String(path), e.what());
            throw;
        }
    });
    if (!m_io->writeMultipleFiles(files)) {
        return false;
    }
    // The patch becomes current only once its file is written; after a failure the previous
    // context stays. The context is moved here, so the message below reads m_projectContext
    // instead.
    setProjectContext(Application::ProjectContext(std::move(context)));
    Engine::push(*m_changes, Engine::ProjectStateChanged{m_projectContext});
    return true;
}

// Writes the running values as a new patch under a fresh id and makes it the current patch. The
// instrument must already have a folder on disk.
void TarnProcessor::patchSaveAs(PatchMetadata const& metadata)
{
    if (!m_projectContext.holdsInstrument()) {
        VESK_LOG(Logging::BUG) << "Invalid call to 'savePatch'. Project is in invalid state";
        return;
    }
    // A copy and not a reference, so that root and id stay valid when writePatchToDisk replaces
    // m_projectContext.
    auto const current = m_projectContext.asInstrument();
    if (!current.root) {
        constexpr char notSaved[] = "Invalid call to 'savePatch'. Instrument is not in a saved state yet.";
        VESK_LOG_ERROR << notSaved;
        pushFileError(*m_errors, "", notSaved);
        return;
    }
    auto const& root = *current.root;
    if (!m_io->directoryExists(root)) {
        pushFileError(*m_errors, pathAsUtf8String(root), "Project root path does no longer exist!");
        return;
    }
    auto const folder = Application::ProjectFilepaths::patchFolder(root);
    // The folder can be absent even for a saved instrument, since projectSaveAs creates it only
    // when there were patches to copy.
    if (!m_io->directoryExists(folder)) {
        m_io->createDirectory(folder);
    }
    // The loader reads the container before any patch, so a container that has gone is written
    // again from the running engine.
    if (!m_io->fileExists(Application::ProjectFilepaths::instrumentContainerFilepath(root))) {
        writeProjectToDisk(m_projectContext, m_loadedInstrumentMetadata.value_or(Persistency::Instrument::Metadata{}),
                           {});
    }
    std::string id;
    fs::path target;
    // An id whose patch file already exists is drawn again, so that a new patch does not replace
    // an older one.
    do {
        id = Application::makeIdentifierText();
        target = Application::ProjectFilepaths::patchPath(root, id);
    } while (m_io->fileExists(target));
    if (!current.id) {
        VESK_LOG_ERROR << "Can't save patch for instrument without id";
        return;
    }
    // Two different ids are in play. The context gets the id of the new patch, while the metadata
    // stored in the file carries the instrument's id, which the loader compares before it accepts
    // the patch.
    auto next = current.withPatch({metadata.name, id, metadata.creatorUid, metadata.creatorNickname, false});
    Persistency::Patch::Metadata const patch{metadata.name, *current.id, metadata.creatorUid, metadata.creatorNickname,
                                             false};
    if (!writePatchToDisk(std::move(next), patch)) {
        pushFileError(*m_errors, pathAsUtf8String(target),
                      "Permissions error while saving patch. Need help? Contact our support team");
        VESK_LOG_ERROR << "Error while saving patch '" << metadata.name << "'";
    }
}

// Overwrites the file of the current patch with the running values. The patch id and creator stay,
// so the path stays too; only the name can change.
void TarnProcessor::patchSave(std::string const& name)
{
    if (!m_projectContext.holdsInstrument()) {
        VESK_LOG(Logging::BUG) << "Can't do 'patchSave' from invalid project state!";
        return;
    }
    auto const current = m_projectContext.asInstrument();
    // The initial patch (its id is the instrument's) has no file of its own:
    // saving over it would write a file that no load ever reads.
    bool const initialPatch = current.patch && current.id && current.patch->id == *current.id;
    // No folder, no patch and the initial patch all end here. With instrument id A, patch id A is
    // refused and patch id B goes on.
    if (!current.root || !current.patch || initialPatch) {
        VESK_LOG_ERROR << "Instrument not saved or not in saved patch state. Can't execute 'savePatch'";
        pushFileError(*m_errors, current.root ? pathAsUtf8String(*current.root) : std::string(), notInPatchState);
        return;
    }
    if (!current.id) {
        VESK_LOG_ERROR << "Can't save patch for instrument without id";
        return;
    }
    auto const& patch = *current.patch;
    if (patch.isFactory) {
        VESK_LOG_ERROR << "Can't overwrite factory patch";
        pushFileError(*m_errors, patch.name, "Can't overwrite factory patch.");
        return;
    }
    auto next = current.withPatch({name, patch.id, patch.creatorUid, patch.creatorNickname, false});
    Persistency::Patch::Metadata const metadata{name, *current.id, patch.creatorUid, patch.creatorNickname, false};
    if (!writePatchToDisk(std::move(next), metadata)) {
        VESK_LOG_ERROR << "Error while saving patch '" << patch.id << "'";
    }
}

// ---- module presets ---------------------------------------------------------------

void TarnProcessor::onSaveModulePreset(std::string const& instanceId, PresetMetadata const& metadata)
{
    // The preset id becomes a file name below the presets folder, so an id that is not a single
    // path component is refused before a path is built from it.
    if (!TarnProcessor_detail::isSinglePathComponent(metadata.presetId)) {
        VESK_LOG_ERROR << "Refusing to save preset with invalid id '" << metadata.presetId << "'";
        pushFileError(*m_errors, metadata.presetId, "invalid preset id");
        return;
    }
    // Each lookup can come back empty, and the preset needs all three: the values from the
    // instance, the folder name from the kind and the assets from the device.
    auto const instance = m_engine.getModuleInstanceDescriptor(instanceId);
    auto const kind = m_engine.getModuleDescriptorForInstance(instanceId);
    auto const device = m_engine.getDeviceDescriptorForInstance(instanceId);
    if (!instance || !kind || !device) {
        VESK_LOG_ERROR << "InstanceID (" << instanceId << ") does not exist in current graph";
        return;
    }
    saveModulePreset(*instance, *kind, device->assets, metadata);
}

void TarnProcessor::saveModulePreset(Engine::ModuleInstanceDescriptor const& instance,
                                     Engine::ModuleDescriptor const& kind, std::set<std::string> const& assets,
                                     PresetMetadata const& metadata) const
{
    auto const& kindId = kind.moduleID;
    // The part before the first slash and the part after it become nested folders: "acme/filter"
    // gives acme, then filter. Without a slash, substr takes the whole id and there is only one
    // folder level.
    auto const slash = kindId.find('/');
    auto folder = m_settings->getPresetsDir() / fs::path(kindId.substr(0, slash));
    if (slash != std::string::npos) {
        folder /= fs::path(kindId.substr(slash + 1));
    }
    auto const target = folder / fs::path(metadata.presetId + ".mvpst");
    // A false result from createDirectories is not an error by itself; a folder that is there is
    // enough.
    if (!m_io->createDirectories(folder) && !m_io->directoryExists(folder)) {
        VESK_LOG_ERROR << "Failed to create preset directory";
        pushFileError(*m_errors, pathAsUtf8String(folder),
                      "Unable to create preset directory. Need help? Contact our support team");
        return;
    }
    // The instance id is left out, so the preset describes a module of this kind and not this one
    // instance.
    Engine::ModulePresetDescriptor const preset{instance.moduleID, instance.moduleVersion, instance.parameters,
                                                instance.properties, instance.annotation};
    Application::FileList files;
    // The callback refers to the locals and parameters of this call, so the list must not outlive
    // it.
    files.emplace_back(target, [&](std::ostream& out, fs::path const& path) {
        try {
            Persistency::ModulePreset::Metadata const presetMetadata{metadata.name, metadata.presetId,
                                                                     metadata.creatorUid, metadata.creatorNickname,
                                                                     false};
            Persistency::ModulePreset::Writer::writePresetContainer(out, preset, presetMetadata, assets, kind, {});
        } catch (std::exception const& e) {
            pushFileError(*m_errors, pathAsUtf8String(path), e.what());
            throw;
        }
    });
    if (m_io->writeMultipleFiles(files)) {
        Engine::push(*m_changes, Engine::GenericMessage{"Module preset saved successfully"});
    }
}

// Returns the preset found at the path, which must lie below one of the content folders. Errors of
// path, file, signature and parsing arrive as std::invalid_argument.
Engine::ModulePresetDescriptor TarnProcessor::loadPreset(fs::path const& path) const
{
    auto const pathText = pathAsUtf8String(path);
    boost::system::error_code error;
    // weakly_canonical resolves links and dot segments even if the end of the path does not exist,
    // so real locations are compared. The error code form reports a failure without throwing.
    auto const resolved = fs::weakly_canonical(path, error);
    bool inside = false;
    for (auto const& folder : {m_settings->getPresetsDir(), m_settings->getFactoryContentDir(),
                               m_settings->getUserResourceDir(), Platform::getDefaultResourceDirectory()}) {
        // A folder that can't be resolved is passed over and does not spoil the test against the
        // others.
        boost::system::error_code folderError;
        auto const root = fs::weakly_canonical(folder, folderError);
        // The comparison goes by path components, not characters. The root /data/presets contains
        // /data/presets/a/b, because the root runs out first, but not /data/presets2/b. The root
        // itself does not count as inside.
        if (!error && !folderError && resolved != root &&
            std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first == root.end()) {
            inside = true;
        }
    }
    if (!inside) {
        VESK_LOG_ERROR << "Can't load preset: path outside the content folders (" << pathText << ")";
        throw std::invalid_argument("preset path outside the content folders");
    }
    // This never returns, so the code after each check can rely on it; the stream, for instance,
    // is not null once its test has passed.
    auto fail = [&](char const* message) {
        VESK_LOG_ERROR << message << " (" << pathText << ")";
        throw std::invalid_argument(message);
    };
    if (!m_io->fileExists(path)) {
        fail("Can't load preset: Preset data file does not exist");
    }
    auto stream = m_io->openFileRead(path);
    if (!stream) {
        fail("Can't load preset: stream is null");
    }
    if (stream->bad()) {
        fail("Can't load preset: can't access preset data file");
    }
    try {
        auto preset = Persistency::ModulePreset::Reader::readPresetContainer(*stream).preset;
        // saveModulePreset stores the annotation of the instance it was given; the caller gets the
        // preset without it.
        preset.annotation.reset();
        return preset;
    } catch (Persistency::SignedContent::InvalidSignatureException const&) {
        VESK_LOG_ERROR << "invalid preset signature: " << " '" << pathText << "'";
        // Signature errors are also pushed to m_errors, whereas path, file and parse errors reach
        // the caller only through the exception.
        Engine::push(*m_errors, Engine::DeserialisationError{"Unable to verify signature"});
        throw std::invalid_argument("invalid signature");
    } catch (Persistency::SignedContent::UnsignedContentException const&) {
        VESK_LOG_ERROR << "unsigned preset: '" << pathText << "'";
        Engine::push(*m_errors, Engine::DeserialisationError{"No signature found"});
        throw std::invalid_argument("no signature");
    } catch (boost::system::system_error const& e) {
        // Converted so that the caller meets the same exception type for a parse error as for a
        // bad path or signature.
        throw std::invalid_argument(std::string("Unable to parse preset: ") + e.what());
    }
}

} // namespace Vesk
