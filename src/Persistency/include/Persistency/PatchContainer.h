#pragma once

// The patch container: a signed JSON text holding the settings of an
// instrument's module instances, its metadata and the manifest of the devices.

#include "Persistency/Manifest.h"
#include "Persistency/SignedContent.h"
#include "Persistency/StateArchive.h"

#include "Engine/ModuleDescriptors.h"

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace Vesk::Persistency::Patch
{
struct Metadata
{
    std::string name;
    std::string instrumentID;
    std::string creatorUid;      ///< empty when unknown
    std::string creatorNickname; ///< empty when unknown
    bool isFactory = false;
    friend bool operator==(Metadata const&, Metadata const&) = default;
};

// {"isFactory", "name", "instrumentID", "creator": {"uid", "nickname"}}.
Metadata tag_invoke(boost::json::value_to_tag<Metadata>, boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, Metadata const& metadata);

using Patch = std::tuple<Metadata, std::vector<Engine::ModuleInstanceDescriptor>, Manifest::Manifest>;

using Keyset = SignedContent::KindKeyset<SignedContent::patchKind>;

namespace Reader
{
// Every failure (unsigned, tampered, refused or malformed) gives an empty result; nothing is logged.
std::optional<Patch> readPatch(std::istream& in);
} // namespace Reader

namespace Writer
{
// User-signed (an empty factoryKeySet) patches are written with "isFactory": false.
void writePatch(std::ostream& out, Metadata const& metadata,
                std::vector<Engine::ModuleInstanceDescriptor> const& instances, Manifest::Manifest const& manifest,
                SoftwareVersionInfo const& softwareVersion, std::string_view factoryKeySet);
} // namespace Writer

namespace detail
{
// Throws for malformed content; empty when the archive holds no usable patch.
std::optional<Patch> validatePatchContainer(boost::json::value const& payload, bool factorySigned);
// The payload text the writer signs (the metadata as given).
std::string writePayload(Metadata const& metadata, std::vector<Engine::ModuleInstanceDescriptor> const& instances,
                         Manifest::Manifest const& manifest, SoftwareVersionInfo const& softwareVersion);
} // namespace detail
} // namespace Vesk::Persistency::Patch
