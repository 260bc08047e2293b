#pragma once

// Readers of the "SampleMappings" JSON (version 1): zones, loops and velocity
// crossfades, with the consistency check of play and loop ranges. Every
// reader fails with std::invalid_argument (or a class derived from it) and a
// short message, or with the JSON layer's boost::system::system_error.

#include "Engine/Modules/Sampler/SingleVoiceMapping.h"

#include <boost/json/fwd.hpp>
#include <boost/json/value_to.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::Engine {

VelocityCrossfadeZonePair tag_invoke(boost::json::value_to_tag<VelocityCrossfadeZonePair>,
                                     boost::json::value const& value);

} // namespace Vesk::Engine

namespace Vesk::Engine::SampleMapping {

/// Play and loop ranges that cannot be played; thrown only by
/// checkPlayRangesAreConsistent.
class InvalidZoneException : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

namespace typeconvert {

template <typename T>
struct getAs;

/// A JSON integer as an unsigned frame number; negative values are refused.
template <>
struct getAs<unsigned long long> {
    static unsigned long long from(boost::json::value const& value);
};
/// A JSON integer in the signed 64-bit range.
template <>
struct getAs<long long> {
    static long long from(boost::json::value const& value);
};
/// The low 32 bits of a JSON integer in signed 64-bit form, unchecked.
template <>
struct getAs<unsigned int> {
    static unsigned int from(boost::json::value const& value);
};
template <>
struct getAs<std::string_view> {
    static std::string_view from(boost::json::value const& value);
};

} // namespace typeconvert

/// The file's loop (first and last frame) as found by scanning the sample.
using FileLoop = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

/// The most zones a mapping holds. What its zones take in memory counts
/// against the size limit of a stored document, as their text did: a zone
/// read from a few dozen bytes of text takes sizeof(SingleVoiceMapping).
inline constexpr std::size_t maxZones = (std::size_t{64} << 20) / sizeof(SingleVoiceMapping);

/// The zones in "zones" order, crossfade edges applied, velocityGain all 0.
/// Expects a version-1 value. More than maxZones zones fail with
/// std::invalid_argument "sample mapping has too many zones" before any is read.
std::vector<SingleVoiceMapping> deserializeMapping(boost::json::value const& value);

/// The zone's id and the zone with `index` set to the argument.
std::pair<std::string, SingleVoiceMapping> parseSingleVoiceMapping(std::size_t index,
                                                                   boost::json::value const& item);

/// Key and velocity ranges of a zone (crossfade edges at their defaults).
std::pair<NoteRange, VelocityRange> parseNoteMappingZone(boost::json::object const& zone);

/// The zone's loop; `fileLoop` supplies the defaults of mode, start and end.
DSP::LoopRange parseLoopRange(boost::json::object const& zone, FileLoop fileLoop);

/// Returns normally or throws InvalidZoneException.
void checkPlayRangesAreConsistent(SingleVoiceMapping const& zone);

} // namespace Vesk::Engine::SampleMapping
