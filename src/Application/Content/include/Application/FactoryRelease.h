#pragma once

// Turning user content into factory content in place, and rewriting the asset
// URIs of an instrument and its patches. Every routine writes its files in one
// transaction and reports failures by throwing. Key set texts are handed to the
// writers unparsed and never reach a log line or a message.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "Application/IOInterface.h"
#include "Engine/ModuleCreator.h"
#include "Engine/ModuleGraphEdit.h"
#include "Persistency/StateArchive.h"

namespace Vesk::Application
{
using UriMap = Engine::UriMap;

// Stores the chunk it is called with into the slot it refers to; a chunk that
// comes twice keeps the last value.
template <typename T>
struct SetOptional
{
    std::optional<T>& slot;
    void operator()(const T& value) const { slot = value; }
};

// The decoded chunks of a state archive, each the last of its domain.
struct ArchiveChunks
{
    std::optional<Engine::Commands::GridState> grid;
    std::optional<std::vector<Engine::ModuleInstanceDescriptor>> instances;
    std::optional<Persistency::CcMap> ccMapping;
    std::optional<Engine::ParameterControlConnectionsDescriptor> connections;
    std::optional<Engine::HostAutomationMappingDescriptor> hostAutomation;
};

// Decodes the archive as the archive reader does (its exceptions pass through).
ArchiveChunks unarchive(const std::vector<Persistency::StateElement>& archive);

// Rewrites the container and the listed, existing patches of the instrument at
// `instrumentRoot`: asset URIs through `uriMap`, manifests rebuilt from the
// rewritten instances, archives stamped with the running software version.
// `release` marks them factory content (with the lineage id, revision and the
// minimum application version), signed with the factory keys of `keySet`;
// otherwise they become user content signed with the user keys.
void rewriteInstrumentFiles(const path& instrumentRoot, const std::vector<std::string>& patchIds,
                            const UriMap& uriMap, IOInterface& io, std::optional<std::string> keySet,
                            const std::optional<boost::json::object>& performanceUi,
                            const std::optional<std::string>& lineageId, const std::optional<std::int64_t>& revision,
                            bool release,
                            const Engine::AssetUriRemappers& remappers = Engine::ModuleCreator::getAssetUriRemappers());

void releaseFactoryInstrument(const path& instrumentRoot, const std::vector<std::string>& patchIds,
                              const UriMap& uriMap, IOInterface& io, const std::string& keySet,
                              const boost::json::object& performanceUi, const std::string& lineageId,
                              std::int64_t revision,
                              const Engine::AssetUriRemappers& remappers = Engine::ModuleCreator::getAssetUriRemappers());

void remapAssetUris(const path& instrumentRoot, const std::vector<std::string>& patchIds, const UriMap& uriMap,
                    IOInterface& io,
                    const Engine::AssetUriRemappers& remappers = Engine::ModuleCreator::getAssetUriRemappers());

// Marks the module presets at `presetPaths` as factory content and signs them
// with the factory preset key of `keySet`, all or none. A preset with a
// "user://" asset is refused before anything is written.
void releaseFactoryPresets(const std::vector<path>& presetPaths, std::string_view keySet, IOInterface& io);
} // namespace Vesk::Application
