#pragma once

// Loading a "SampleMappings" value: registering its zones' samples with the
// sample registry (with the frames each zone needs preloaded), completing the
// zones' play and loop ranges from the sample files, writing them back into
// the text, and reporting the samples that failed. Also the rewriting of the
// sample URIs of a saved sampler instance. All on the message thread.

#include "Engine/Modules/Sampler/SampleMappingJsonConversion.h"
#include "Engine/ModuleGraphEdit.h"
#include "Engine/Modules/Sampler/SingleVoiceMapping.h"
#include "Engine/Properties.h"
#include "SampleManagement/SampleDataRegistryInterface.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::Engine::SampleMapping {

/// The frames of the zone being auditioned, to preload as well.
struct PreviewPreload {
    std::string zoneId;
    std::uint64_t firstFrame = 0;
    std::uint64_t frameCount = 0;
};

using ResultStatus = SampleManagement::ScanResult::ResultStatus;
/// One (sample URI, status) per zone whose sample did not scan, in zone order.
using SampleResults = std::vector<std::pair<std::string, ResultStatus>>;
/// The registration and every zone, in zone order, ranges completed.
using LoadedMapping =
    std::pair<std::shared_ptr<SampleManagement::SampleMapRegistration>, std::vector<SingleVoiceMapping>>;
/// The JSON property's value writer.
using ValueWriter = std::function<void(JSONString const&)>;

/// "ok", "location not found", "invalid format", "io error"; empty otherwise.
std::string_view statusText(ResultStatus status) noexcept;

namespace detail {
/// What a zone needs in memory before a note starts: 0.1 s from its play
/// start (and from its loop start, with the crossfade window before it) at
/// its fastest speed, and the preview's frames when it auditions this zone.
std::vector<SampleManagement::PreloadZone> preloadsFor(SingleVoiceMapping const& zone,
                                                       std::optional<PreviewPreload> const& preview);
} // namespace detail

/// Registers the zones' samples, one request entry per location; appends the
/// zones whose sample did not scan to `results`.
std::shared_ptr<SampleManagement::SampleMapRegistration>
loadSamples(std::vector<SingleVoiceMapping> const& zones, SampleResults& results,
            SampleManagement::SampleDataRegistryInterface& registry, std::string const& name,
            std::optional<PreviewPreload> const& preview);

/// Reads, registers and completes a version-1 mapping; writes the completed
/// ranges and "frames" back into `mapping`'s zone elements. Registers a
/// second time when completing changed a zone's preloads.
LoadedMapping createVoiceAndSampleMap(boost::json::value& mapping, SampleResults& results,
                                      SampleManagement::SampleDataRegistryInterface& registry,
                                      std::string const& name, std::optional<PreviewPreload> const& preview);

/// The play range from the element's "offset" and "end" (0 and frames − 1
/// when absent); the file's loop fills the loop keys the element leaves out.
void updatePlayAndLoopRangeFromFileMetadataIfNotSet(SingleVoiceMapping& zone, boost::json::object const& element,
                                                    std::uint64_t frames, FileLoop fileLoop);

/// Limits the play and loop ranges to a sample of `size` frames.
void clampPlayRangeToSampleSize(SingleVoiceMapping& zone, std::uint64_t size);

/// Sets "end", "offset", the loop keys and "loopmode" of the element;
/// std::runtime_error "Invalid loop mode!" for an unknown mode.
void writePlayAndLoopRangesBackToJSONData(boost::json::object& element, SingleVoiceMapping const& zone);

/// Removes from the "zones" array every zone whose sample has an unusable
/// format.
void removeInvalidZones(boost::json::value& zones, SampleResults const& results);

/// What a zone takes in memory while a load builds and holds it, besides its
/// text and stored document (Engine::textCharge): the zone, its element of the
/// parsed and completed mapping, its part of the sample request and of the
/// registration. Measured in an optimised build, where a load of maxZones
/// zones naming one missing sample adds about 1.9 KiB for each, its texts and
/// documents included.
inline constexpr std::size_t zoneBuildBytes = 1792;

/// The text a mapping was handed in and the size of its document (as
/// Json::documentSize counts it), for which the change was charged before.
struct StoredMapping {
    std::size_t textBytes = 0;
    std::size_t documentBytes = 0;
};

/// The module's handling of a committed mapping: loads it, reports the
/// failed samples as one SamplesLoadError, publishes and writes the completed
/// text (without zones of an unusable format). Exceptions propagate, with
/// nothing reported, published or written. `mapping` is completed in place
/// and written once (a caller that gives it up moves it in). Within a load or
/// edit the zones (zoneBuildBytes each) are taken from its budget before any
/// is built, and what the completed text is charged beyond the text handed in
/// (`stored`) before it is written whole; BuildTooLarge refuses the mapping
/// when the budget has not that much left, or the completed text would pass
/// Json::maxDocumentBytes.
LoadedMapping updateSampleMapping(boost::json::value mapping, PropertyChangeContext const& context,
                                  ValueWriter const& writer, std::optional<PreviewPreload> const& preview,
                                  StoredMapping const& stored = {});

/// Replaces the zones' sample URIs that the map lists; returns every zone's
/// sample URI afterwards.
/// The mapping as JSON text, as the property stores it. A number beyond the
/// range of a double (4e900 reads as infinity) is written as the largest
/// finite double of its sign, and one that is not a number (what the
/// completion may compute from such values) as 0: boost.json would write the
/// bare tokens Infinity and NaN, which no JSON reader takes back.
std::string mappingJsonText(boost::json::value mapping);

std::set<std::string> remapSampleURIs(boost::json::value& mapping, UriMap const& uris);

/// remapSampleURIs over a "SampleMappings" property descriptor, rewritten in place.
std::set<std::string> replaceSampleUris(JSONPropertyDescriptor& descriptor, UriMap const& uris);

/// The module graph's remapping of one sampler instance descriptor (its
/// AssetUriRemapper for "Instrument/ScriptableSampler").
std::set<std::string> remapAssetUris(ModuleInstanceDescriptor& descriptor, UriMap const& uris);

} // namespace Vesk::Engine::SampleMapping
