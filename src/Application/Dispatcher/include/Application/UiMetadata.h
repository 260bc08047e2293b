#pragma once

// The "meta" objects with which the page names a project, patch or module
// preset to be saved, read into the core's records. Every reader throws
// std::invalid_argument with a fixed text and returns nothing partial.

#include "Application/TarnProcessorInterface.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace Vesk::Application {

/// The keys every metadata object shares.
struct BasicMetadataChunk {
    std::int64_t version = 0; ///< 0 when the object has no numeric "version"
    std::string name;
    std::string creatorUid;
    std::string creatorNickname;
};

/// "version" (numeric: must be 1), "name" (string), "creator" (when an
/// object: string "nickname" and "uid").
BasicMetadataChunk parseBasicMetadataChunk(boost::json::object const& meta);
TarnProcessorInterface::ProjectMetadata parseProjectMetadata(boost::json::object const& meta);
TarnProcessorInterface::PatchMetadata parsePatchMetadata(boost::json::object const& meta);
/// The basic keys, then a string "presetID".
TarnProcessorInterface::PresetMetadata parsePresetMetadata(boost::json::object const& meta);

} // namespace Vesk::Application
