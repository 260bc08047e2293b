/*
 * Rewrites an instrument container with its listed patches, or a batch of module presets, either
 * as factory content or with remapped asset URIs. Each run reads and checks its input into memory
 * first, then hands one list of write callbacks to writeMultipleFiles and throws when that reports
 * failure. releaseFactoryInstrument and remapAssetUris are thin fronts to rewriteInstrumentFiles
 * that differ in the release flag and the optional values they pass. The callbacks refer to local
 * containers, patches and keys, so those must stay in place until the write call returns.
 */
#include "Application/FactoryRelease.h"

#include <set>
#include <stdexcept>

#include "Application/ProjectFilepaths.h"
#include "Application/SoftwareInfo.h"
#include "Application/VersionStrings.h"
#include "ContainerReading.h"
#include "IOAbstraction/Filesystem.h"
#include "Logging/Logging.h"
#include "Persistency/Keys.h"
#include "Persistency/PresetContainer.h"
#include "Persistency/StateArchive.h"

namespace Vesk::Utility
{
// One callable made of several, each serving its own argument types.
template <typename... Callables>
struct overload : Callables...
{
    using Callables::operator()...;
};
// Lets overload{a, b} deduce its base types from the initialisers, which C++17 does not do for an
// aggregate without a guide.
template <typename... Callables>
overload(Callables...) -> overload<Callables...>;
} // namespace Vesk::Utility

namespace Vesk::Application
{
namespace
{
using IOAbstraction::Filesystem::pathAsUtf8String;
namespace Instrument = Persistency::Instrument;
namespace Patch = Persistency::Patch;

// Stamped into the instrument archive as well as into the patches, so the files of one run name
// the same version and build.
Persistency::SoftwareVersionInfo runningSoftware() { return {SoftwareInfo::version(), SoftwareInfo::build()}; }

// The grid as the archive writer takes it.
Persistency::SavedGridState savedForm(const Engine::Commands::GridState& grid)
{
    // The two grid types are separate, so the fields are carried over by hand; one that is not
    // copied here is missing from the archive.
    Persistency::SavedGridState saved;
    for (const auto& vertex : grid.vertices)
        saved.vertices.push_back({vertex.instanceId, vertex.annotation});
    saved.edges.audio = grid.edges.audio;
    saved.edges.midi = grid.edges.midi;
    return saved;
}

struct RewrittenPatch
{
    // The patch is read from this path and later written back to it.
    path file;
    Patch::Metadata metadata;
    std::vector<Engine::ModuleInstanceDescriptor> instances;
    // Built anew from the remapped instances; the manifest read from disk is not carried over.
    Persistency::Manifest::Manifest manifest;
};
} // namespace

// A chunk that the archive does not hold stays an empty optional, which leaves it to the caller to
// decide which chunks are mandatory.
ArchiveChunks unarchive(const std::vector<Persistency::StateElement>& archive)
{
    ArchiveChunks chunks;
    // The five setters form one callable, and overload resolution on the type of the decoded chunk
    // picks the optional to fill.
    Persistency::V1::detail::UnarchiveCallbacksModel callbacks(Utility::overload{
        SetOptional<Engine::Commands::GridState>{chunks.grid},
        SetOptional<std::vector<Engine::ModuleInstanceDescriptor>>{chunks.instances},
        SetOptional<Persistency::CcMap>{chunks.ccMapping},
        SetOptional<Engine::ParameterControlConnectionsDescriptor>{chunks.connections},
        SetOptional<Engine::HostAutomationMappingDescriptor>{chunks.hostAutomation}});
    Persistency::V1::detail::unarchiveImpl(archive, callbacks);
    return chunks;
}

// Reads the container and the listed patches, remaps their URIs, writes them in one call and reads
// them back. An exception thrown before the write leaves the disk as it was. A listed patch
// without a file is skipped while reading but fails the final check: with ids "one" and "absent",
// "one" is rewritten and the call still throws.
void rewriteInstrumentFiles(const path& instrumentRoot, const std::vector<std::string>& patchIds,
                            const UriMap& uriMap, IOInterface& io, std::optional<std::string> keySet,
                            const std::optional<boost::json::object>& performanceUi,
                            const std::optional<std::string>& lineageId, const std::optional<std::int64_t>& revision,
                            bool release, const Engine::AssetUriRemappers& remappers)
{
    // The one copy of the key set this routine keeps, wiped when it returns or throws.
    const Persistency::Keys::SecretText keys(keySet ? std::string_view(*keySet) : std::string_view());
    if (keySet)
    {
        std::fill(keySet->begin(), keySet->end(), '\0');
        keySet.reset();
    }

    const auto containerPath = ProjectFilepaths::instrumentContainerFilepath(instrumentRoot);
    const auto container = detail::readInstrumentContainer(io, containerPath);
    auto chunks = unarchive(container.archive);
    // The other three chunks may be absent and get defaults below, but these two have no sensible
    // default.
    if (!chunks.grid || !chunks.instances)
        throw std::runtime_error("instrument archive lacks grid or instances");

    Instrument::Container rewritten;
    // Has to run before archive() below: the remappers take an instance by mutable reference, and
    // the archive is made from this same vector.
    rewritten.manifest.devices = Engine::remapSampleUris(*chunks.instances, uriMap, remappers);
    // Missing optional chunks are replaced by default-constructed ones, so an archive read with
    // five elements because it had no host automation is written with six.
    rewritten.archive = Persistency::V1::archive(savedForm(*chunks.grid), *chunks.instances,
                                                 chunks.ccMapping.value_or(Persistency::CcMap{}),
                                                 chunks.connections.value_or(Engine::ParameterControlConnectionsDescriptor{}),
                                                 chunks.hostAutomation.value_or(Engine::HostAutomationMappingDescriptor{}),
                                                 runningSoftware());
    // Starting from the old metadata lets a plain remap keep lineage, revision and minimum
    // version; just the factory mark is forced to follow the release flag.
    rewritten.metadata = container.metadata;
    rewritten.metadata.isFactory = release;
    if (release)
    {
        rewritten.metadata.minRequiredAppVersion =
            Utility::serializeVersion(Utility::parseVersionString(SoftwareInfo::version()));
        // Both are optional because a remap has neither. The check sits ahead of the write, so a
        // refusal changes no file.
        if (!lineageId || !revision)
        {
            VESK_LOG_ERROR << "lineageID and instrument version must be present when releasing factory instruments!";
            throw std::runtime_error("lineageID and instrument version must be present when releasing factory instruments!");
        }
        rewritten.metadata.revision = *revision;
        rewritten.metadata.lineageID = *lineageId;
    }
    // An empty object counts as given and replaces the stored UI; just a missing one keeps it.
    rewritten.performanceUI = performanceUi ? boost::json::value(*performanceUi) : container.performanceUI;

    FileList files;
    files.emplace_back(containerPath, [&rewritten, &keys](std::ostream& out, const path&) {
        Instrument::Writer::writeContainer(out, rewritten, keys.view());
    });

    std::vector<RewrittenPatch> patches;
    patches.reserve(patchIds.size());
    for (const auto& id : patchIds)
    {
        // Throws for an id that is not a single path component, which ends the run before anything
        // is written.
        const auto patchPath = ProjectFilepaths::patchPath(instrumentRoot, id);
        if (!io.fileExists(patchPath))
            continue;
        auto patch = detail::readPatchFile(io, patchPath);
        // One unreadable patch stops the whole run, so the container and the other patches keep
        // their old content too.
        if (!patch)
            throw std::runtime_error("can't read patch " + id);
        RewrittenPatch& entry = patches.emplace_back();
        entry.file = patchPath;
        entry.instances = std::get<1>(*patch);
        entry.manifest.devices = Engine::remapSampleUris(entry.instances, uriMap, remappers);
        entry.metadata = std::get<0>(*patch);
        entry.metadata.isFactory = release;
    }
    const auto software = runningSoftware();
    // These callbacks are made once `patches` has its final size, because each captures a
    // reference to its element and a later reallocation would leave it dangling.
    for (const auto& entry : patches)
        files.emplace_back(entry.file, [&entry, &keys, &software](std::ostream& out, const path&) {
            Patch::Writer::writePatch(out, entry.metadata, entry.instances, entry.manifest, software, keys.view());
        });

    // A callback that fails, for instance because the key set lacks the patch key, also surfaces
    // here as false.
    if (!io.writeMultipleFiles(files))
    {
        VESK_LOG_ERROR << "Error while updating patch files! Rolling back!";
        throw std::runtime_error("error updating patches");
    }

    // The result is dropped; the call is made for the exception it throws when the new container
    // cannot be read back.
    detail::readInstrumentContainer(io, containerPath);
    for (const auto& id : patchIds)
    {
        const auto patchPath = ProjectFilepaths::patchPath(instrumentRoot, id);
        if (!io.fileExists(patchPath))
            throw std::runtime_error("can't find expected patch file " + id);
        if (!detail::readPatchFile(io, patchPath))
            throw std::runtime_error("Can't open patch " + id);
    }
}

// Supplies each optional value, so the check for lineage and revision cannot fail on this route.
void releaseFactoryInstrument(const path& instrumentRoot, const std::vector<std::string>& patchIds,
                              const UriMap& uriMap, IOInterface& io, const std::string& keySet,
                              const boost::json::object& performanceUi, const std::string& lineageId,
                              std::int64_t revision, const Engine::AssetUriRemappers& remappers)
{
    rewriteInstrumentFiles(instrumentRoot, patchIds, uriMap, io, keySet, performanceUi, lineageId, revision, true,
                           remappers);
}

// The four empty optionals stand for key set, performance UI, lineage and revision. Without a key
// set the files are signed with the user keys, so a factory instrument becomes user content.
void remapAssetUris(const path& instrumentRoot, const std::vector<std::string>& patchIds, const UriMap& uriMap,
                    IOInterface& io, const Engine::AssetUriRemappers& remappers)
{
    rewriteInstrumentFiles(instrumentRoot, patchIds, uriMap, io, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           false, remappers);
}

// Checks the whole batch before the first write, so one missing, unreadable or refused preset
// leaves the others untouched. An empty list is accepted.
void releaseFactoryPresets(const std::vector<path>& presetPaths, std::string_view keySet, IOInterface& io)
{
    namespace ModulePreset = Persistency::ModulePreset;
    std::vector<std::pair<path, ModulePreset::Container>> presets;
    for (const auto& presetPath : presetPaths)
    {
        if (!io.fileExists(presetPath))
            throw std::runtime_error("preset file " + pathAsUtf8String(presetPath) + " does not exist");
        // The stream lives inside the lambda and is closed on return, well before the same path is
        // written.
        auto preset = [&] {
            const auto stream = io.openFileRead(presetPath);
            if (!stream)
                throw std::runtime_error("can't open preset " + pathAsUtf8String(presetPath));
            return ModulePreset::Reader::readPresetContainer(*stream);
        }();
        for (const auto& asset : preset.assets)
            if (asset.find("user://") != std::string::npos)
            {
                VESK_LOG_ERROR << "can not release preset " << preset.metadata.presetID
                               << " because it contains user assets";
                throw std::invalid_argument("unable to release preset '" + pathAsUtf8String(presetPath) +
                                            "' : found user assets!");
            }
        presets.emplace_back(presetPath, std::move(preset));
    }

    const Persistency::Keys::SecretText keys(keySet);
    FileList files;
    for (const auto& [presetPath, preset] : presets)
        files.emplace_back(presetPath, [&preset = preset, &keys](std::ostream& out, const path&) {
            auto metadata = preset.metadata;
            metadata.isFactory = true;
            // The set sorts the assets and drops duplicates before they are written.
            const std::set<std::string> assets(preset.assets.begin(), preset.assets.end());
            ModulePreset::Writer::writePresetContainer(out, preset.preset, metadata, assets, preset.module, keys.view());
        });
    if (!io.writeMultipleFiles(files))
    {
        VESK_LOG_ERROR << "releasing preset files failed, rolling back";
        throw std::runtime_error("releasing presets failed");
    }
}
} // namespace Vesk::Application
