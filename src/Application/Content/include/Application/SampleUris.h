#pragma once

// Sample URIs of an instrument prepared for compression.

#include <string>
#include <string_view>

namespace Vesk::Application
{
// The URI of the compressed FLAC copy of a WAV sample in the current user's
// library, below "compressed-samples" (and the instrument's id, when given):
//   user://<user>/<path>.wav  -> user://<current user>/compressed-samples/<instrument>/from-user-<user>/<path>.flac
//   factory://cs/<dirs>/<name>.wav -> user://<current user>/compressed-samples/<instrument>/from-factory/compressed-<name>.flac
// Any other extension, and a user URI without a path, comes back unchanged.
// Throws std::invalid_argument "unknown uri format" for any other scheme or
// factory collection, a user URI without an authority, or a text that is no URI.
std::string remapWavSampleUriToUserFlac(std::string_view userId, std::string_view uri, std::string_view instrumentId);
} // namespace Vesk::Application
