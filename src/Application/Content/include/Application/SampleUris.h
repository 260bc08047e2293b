#pragma once

// Sample URIs of an instrument prepared for compression.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Application/IOInterface.h"

namespace Vesk::Application
{
// The URI of the compressed FLAC copy of a WAV sample in the current user's
// library, below "compressed-samples" (and the instrument's id, when given):
//   user://<user>/<path>.wav  -> user://<current user>/compressed-samples/<instrument>/from-user-<user>/<path>.flac
//   factory://cs/<dirs>/<name>.wav -> user://<current user>/compressed-samples/<instrument>/from-factory/compressed-<name>.flac
// Any other extension, and a user URI without a path, comes back unchanged.
// Throws std::invalid_argument "unknown uri format" for any other scheme or
// factory collection, a user URI without an authority, or a text that is no URI.
// Every asset URI of the instrument container's manifest and of the manifests
// of the listed patches, each once, in byte order. A patch that is missing,
// unreadable or refused by its reader is passed over. The container is
// required: "no such file!", "stream is null" and "bad stream" (each logged),
// or the container reader's own error.
std::set<std::string> collectSampleUris(const boost::filesystem::path& instrumentFolder,
                                        const std::vector<std::string>& patchIds, IOInterface& io);

std::string remapWavSampleUriToUserFlac(std::string_view userId, std::string_view uri, std::string_view instrumentId);
} // namespace Vesk::Application
