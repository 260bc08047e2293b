/*
 * Loads the samples a mapping names and completes the mapping from what the files contain.
 * updateSampleMapping drives a change: the zones are deserialized, their samples registered with
 * suitable preloads, ranges filled in from file metadata, checked, clamped and written back to the
 * JSON, and the completed text handed to the writer. Zones, JSON elements and registered samples
 * are matched by index until that is done, so elements may be removed only afterwards. When the
 * corrected ranges alter the preloads, the samples are registered again. The remaining functions
 * rewrite sample URIs in stored descriptors without loading anything.
 */
#include "Engine/Modules/Sampler/SampleMappingLoading.h"

#include "DSP/Sampler/StereoPitchedPlayer.h"
#include "Engine/ItemDescriptors.h"
#include "Engine/ModuleDescriptors.h"
#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <stdexcept>
#include <utility>
#include <variant>

namespace Vesk::Engine::SampleMapping {

namespace json = boost::json;
using SampleManagement::PreloadFrameRange;
using SampleManagement::PreloadStartWithRate;
using SampleManagement::PreloadZone;
using SampleManagement::SampleMapRegistration;

namespace {

constexpr std::string_view mappingPropertyId = "SampleMappings";
constexpr std::string_view mappingPropertyName = "Samples";

// The fastest speed a zone plays at: its highest key with upward fine tuning
// (downward tuning does not count), held to the speeds a voice plays.
float fastestSpeed(SingleVoiceMapping const& zone) noexcept
{
    constexpr double semitone = 1.0594631433486938; // 2^(1/12) in single precision
    // Only upward tuning counts here, so that a zone tuned down is still preloaded for its untuned
    // speed.
    double const cents = zone.pitchCents > 0.0F ? static_cast<double>(zone.pitchCents) : 0.0;
    // The signed count allows a root above the highest key: an upper key of 48 with root 60 gives
    // -12.
    auto const keys = static_cast<std::int32_t>(zone.noteRange.upper() - zone.noteRange.root());
    // The power is the inverse of the speed. With upper key 72, root 60 and no tuning it is 0.5,
    // which gives speed 2; 100 cents more shift it by another semitone, to about 2.12.
    double const factor = std::pow(semitone, -cents / 100.0 - static_cast<double>(static_cast<float>(keys)));
    return DSP::clampSpeed(1.0F / static_cast<float>(factor));
}

// The "zones" array of a mapping deserializeMapping has read.
json::array* zonesOf(json::value& mapping) noexcept
{
    auto* object = mapping.if_object();
    if (object == nullptr)
        return nullptr;
    auto* zones = object->if_contains("zones");
    return zones != nullptr ? zones->if_array() : nullptr;
}

// Numbers a JSON reader takes back: beyond the range of a double as the
// largest finite one of its sign, not a number as 0.
void makeFinite(json::value& value)
{
    // JSON has no notation for infinity or NaN, so they are replaced before any text is written.
    if (auto* number = value.if_double()) {
        if (std::isnan(*number))
            *number = 0.0;
        else if (std::isinf(*number))
            *number = std::copysign(std::numeric_limits<double>::max(), *number);
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array)
            makeFinite(element);
    } else if (auto* object = value.if_object()) {
        for (auto& member : *object)
            makeFinite(member.value());
    }
}

// mappingJsonText of the completed mapping, written only while it fits the
// budget and the size of one stored value. It replaces the property's value,
// for which the change was charged as the text it was handed (`stored`); a
// load of the completed text is charged for it instead, so what that holds
// beyond, and the larger copy that passes while it loads, are taken too: what
// a mapping takes is what a load of it will.
std::string completedTextWithin(json::value& mapping, BuildBudget& budget, BuildSubject const& subject,
                                StoredMapping const& stored)
{
    // Has to come first, because both the text and the document size below are measured on the
    // final numbers.
    makeFinite(mapping);
    auto const handed = textCharge(stored.textBytes, stored.documentBytes);
    // With 1000 left in the budget and a stored text of 300 bytes, the room is 800. The size limit
    // for one value still caps it.
    auto const room = budget.remaining() / 2 + stored.textBytes;
    auto text = Json::serializeWithin(mapping, std::min(room, Json::maxDocumentBytes));
    // Two limits can stop the serializer, and the error names the one that did: the value limit
    // when the budget left more room than that, otherwise the budget.
    if (!text && room > Json::maxDocumentBytes)
        BuildBudget::refuse(subject, "its completed text", Json::maxDocumentBytes, "one value may hold");
    if (!text)
        budget.refuse(subject, "its completed text");
    auto const document = Json::documentSize(mapping);
    auto const completed = textCharge(text->size(), document);
    auto const passing = document + text->size();
    // Only the growth over the text already charged is taken. The comparison keeps the unsigned
    // difference from wrapping when the completed text costs less.
    budget.takeForText(completed > handed ? completed - handed : 0, subject, "its completed text");
    budget.pass(passing, subject, "its completed text");
    return std::move(*text);
}

void remapSampleUriOfZone(json::object& zone, UriMap const& uris, std::set<std::string>& used)
{
    // The lookup through a const reference demands the member; the operator[] below would quietly
    // insert a null for a missing one.
    Json::at(std::as_const(zone), "sample"); // required
    json::value& sample = zone["sample"];
    if (auto const* uri = sample.if_string()) {
        if (auto const mapped = uris.find(std::string_view(*uri)); mapped != uris.end())
            sample = mapped->second;
        // Records the URI the zone ends up with, whether or not the map replaced it. The mapping
        // is a single step: the new URI is not looked up again.
        used.emplace(sample.get_string());
    }
}

} // namespace

std::string_view statusText(ResultStatus status) noexcept
{
    switch (status) {
    case ResultStatus::Ok:
        return "ok";
    case ResultStatus::NotFound:
        return "location not found";
    case ResultStatus::Unsupported:
        return "invalid format";
    case ResultStatus::ReadError:
        return "io error";
    }
    // Reached only by a value outside the enumerators; the caller then gets an empty text.
    return {};
}

namespace detail {

// Lists what must be in memory for the zone to start without waiting: its play start, for a
// looping zone the window before the loop start and the loop start itself, and the frames around a
// running preview. createVoiceAndSampleMap also compares two such lists to see whether a reload is
// needed, so the result must depend on the arguments alone and keep a stable order.
std::vector<PreloadZone> preloadsFor(SingleVoiceMapping const& zone, std::optional<PreviewPreload> const& preview)
{
    float const speed = fastestSpeed(zone);
    std::vector<PreloadZone> preloads{PreloadStartWithRate{zone.playStart, speed}};
    if (zone.loop.mode == DSP::LoopMode::loop) {
        // A loop start of 1000 with a window of 200 loads frames 800 to 1000. The subtraction
        // cannot wrap, because parseLoopRange keeps the start at or above the window size.
        if (auto const window = zone.loop.windowSize; window != 0)
            preloads.emplace_back(PreloadFrameRange{zone.loop.start - window, zone.loop.start});
        preloads.emplace_back(PreloadStartWithRate{zone.loop.start, speed});
    }
    if (preview && preview->frameCount != 0 && preview->zoneId == zone.id && preview->firstFrame <= zone.playEnd) {
        auto const first = preview->firstFrame;
        // The last frame is inclusive. From frame 100 with 50 frames it is 149, or 120 if the zone
        // ends there. Comparing differences first avoids an overflow in the sum.
        auto const last = preview->frameCount - 1 >= zone.playEnd - first ? zone.playEnd : first + preview->frameCount - 1;
        preloads.emplace_back(PreloadFrameRange{first, last});
    }
    return preloads;
}

} // namespace detail

// Registers one request entry per zone, keyed by its position, and appends each failed sample to
// results. A sample used by several failing zones is listed once for each. If no registration
// comes back, results stays as it was.
std::shared_ptr<SampleMapRegistration> loadSamples(std::vector<SingleVoiceMapping> const& zones,
                                                   SampleResults& results,
                                                   SampleManagement::SampleDataRegistryInterface& registry,
                                                   std::string const& name,
                                                   std::optional<PreviewPreload> const& preview)
{
    SampleManagement::SampleRequest request;
    for (std::size_t i = 0; i < zones.size(); ++i)
        request.addZone(i, {SampleManagement::SampleLocation::fromUri(zones[i].sample),
                            detail::preloadsFor(zones[i], preview)});
    request.zoneCount = zones.size();
    auto registration = registry.registerSamples(name, request);
    if (registration) {
        auto const& samples = registration->sampleMap.samples;
        for (auto const& zone : zones) {
            // A registration with fewer samples than zones counts the surplus zones as not found.
            auto const status = zone.index < samples.size() ? samples[zone.index].scan.status : ResultStatus::NotFound;
            if (status != ResultStatus::Ok)
                results.emplace_back(zone.sample, status);
        }
    }
    return registration;
}

// Loads the samples, then corrects each zone whose file could be scanned and mirrors the
// correction in its JSON element. An inconsistent zone throws out of here, which abandons the
// whole mapping. Zones with a failed scan stay in the result with their ranges as read.
LoadedMapping createVoiceAndSampleMap(json::value& mapping, SampleResults& results,
                                      SampleManagement::SampleDataRegistryInterface& registry,
                                      std::string const& name, std::optional<PreviewPreload> const& preview)
{
    auto zones = deserializeMapping(mapping);
    auto registration = loadSamples(zones, results, registry, name, preview);
    // Only zones whose sample scanned change here; each one's preloads are
    // compared before and after, with no copy of the zones.
    bool preloadsChanged = false;

    auto* elements = zonesOf(mapping);
    // A lasting empty list lets the reference below bind without a registration; the loop then
    // does not run.
    static std::vector<SampleManagement::SampleMap::Sample> const none;
    auto const& samples = registration ? registration->sampleMap.samples : none;
    for (std::size_t i = 0; i < samples.size() && i < zones.size(); ++i) {
        auto* element = elements != nullptr && i < elements->size() ? (*elements)[i].if_object() : nullptr;
        if (element == nullptr)
            continue;
        auto const& scan = samples[i].scan;
        if (scan.status != ResultStatus::Ok) {
            // A frame count stored by an earlier load no longer describes the file, so it goes.
            element->erase("frames");
            continue;
        }
        std::uint64_t const frames = scan.metadata ? scan.metadata->frames : 0;
        (*element)["frames"] = frames;
        FileLoop fileLoop;
        if (scan.metadata && !scan.metadata->regions.empty())
            fileLoop.emplace(scan.metadata->regions.front().start, scan.metadata->regions.front().end);
        // Taken before the zone changes, as the list the first registration was made with.
        auto const asRead = detail::preloadsFor(zones[i], preview);
        // The order matters. The clamp quietly shortens a loop that runs past the play end, so
        // checking after it would accept mappings that are meant to be refused; the JSON is
        // written last to hold the clamped values.
        updatePlayAndLoopRangeFromFileMetadataIfNotSet(zones[i], *element, frames, fileLoop);
        checkPlayRangesAreConsistent(zones[i]);
        clampPlayRangeToSampleSize(zones[i], frames);
        writePlayAndLoopRangesBackToJSONData(*element, zones[i]);
        preloadsChanged = preloadsChanged || detail::preloadsFor(zones[i], preview) != asRead;
    }

    if (preloadsChanged) {
        // The first registration goes only once the second exists; the
        // failures reported are those the first one found.
        SampleResults ignored;
        auto second = loadSamples(zones, ignored, registry, name, preview);
        registration = std::move(second);
    }
    return {std::move(registration), std::move(zones)};
}

// Reads the element again, because the parsed zone holds 0 for a missing "end" and cannot tell it
// from a stored 0.
void updatePlayAndLoopRangeFromFileMetadataIfNotSet(SingleVoiceMapping& zone, json::object const& element,
                                                    std::uint64_t frames, FileLoop fileLoop)
{
    using typeconvert::getAs;
    auto const* offset = Json::find(element, "offset");
    auto const* end = Json::find(element, "end");
    std::uint64_t const playStart = offset != nullptr ? getAs<unsigned long long>::from(*offset) : 0;
    // Positions are inclusive: a file of 48000 frames ends at 47999. With 0 frames this wraps to
    // the largest value, which clampPlayRangeToSampleSize brings back to 0.
    std::uint64_t const playEnd = end != nullptr ? getAs<unsigned long long>::from(*end) : frames - 1;
    zone = zone.withPlayRange(playStart, playEnd);
    // Without a loop in the file, the loop parsed from the zone already stands.
    if (fileLoop)
        zone.loop = parseLoopRange(element, fileLoop);
}

// Expects a zone that passed checkPlayRangesAreConsistent, so that a loop does not start before
// the play start. For a size of 1000, a range of 1200 to 1500 becomes 0 to 999.
void clampPlayRangeToSampleSize(SingleVoiceMapping& zone, std::uint64_t size)
{
    // The start is compared with the end as declared, before that is cut to the file below.
    if (!(zone.playStart < size && zone.playStart < zone.playEnd))
        zone.playStart = 0;
    if (zone.playEnd >= size)
        zone.playEnd = size == 0 ? 0 : size - 1;
    auto& loop = zone.loop;
    if (loop.mode == DSP::LoopMode::noLoop)
        return;
    auto const end = std::min(loop.end, zone.playEnd);
    if (end >= loop.start) {
        loop.end = end;
        // The window also fits between the play start and the loop start, as
        // the reader requires of every stored zone: a loop taken from the
        // file could otherwise be written back in a form no load accepts.
        loop.windowSize = std::min({loop.windowSize, end - loop.start, loop.start - zone.playStart + 1});
    } else {
        // The loop begins after the last playable frame, so looping is turned off and its
        // positions take harmless values within the play range.
        loop.mode = DSP::LoopMode::noLoop;
        loop.start = zone.playStart;
        loop.end = zone.playEnd;
        loop.windowSize = 0;
    }
}

// Once written, these keys are present on the next load, so they take precedence over the file's
// metadata from then on.
void writePlayAndLoopRangesBackToJSONData(json::object& element, SingleVoiceMapping const& zone)
{
    element["end"] = zone.playEnd;
    element["offset"] = zone.playStart;
    element["loopend"] = zone.loop.end;
    element["loopstart"] = zone.loop.start;
    element["loopwindowsize"] = zone.loop.windowSize;
    // Written in form F: a factor read as infinity (a number beyond the float
    // range) goes back as the largest float, which every JSON reader accepts.
    element["loopwindowcurvefactor"] = Json::writeFloat(zone.loop.windowCurveFactor);
    switch (zone.loop.mode) {
    case DSP::LoopMode::noLoop:
        element["loopmode"] = "inactive";
        return;
    case DSP::LoopMode::loop:
        element["loopmode"] = "active";
        return;
    }
    throw std::runtime_error("Invalid loop mode!");
}

// Drops zones only for files of an unsupported format. Missing or unreadable files may return, so
// their zones stay in the mapping. Only the JSON shrinks; the loaded zones keep their entries and
// indices.
void removeInvalidZones(json::value& zones, SampleResults const& results)
{
    auto* elements = zones.if_array();
    if (elements == nullptr)
        return;
    for (auto const& [uri, status] : results) {
        if (status != ResultStatus::Unsupported)
            continue;
        // The URI is captured through an initializer because C++17 lambdas cannot capture a
        // structured binding by name.
        auto const sameSample = [&uri = uri](json::value const& element) {
            auto const* object = element.if_object();
            auto const* sample = object != nullptr ? object->if_contains("sample") : nullptr;
            auto const* text = sample != nullptr ? sample->if_string() : nullptr;
            return text != nullptr && std::string_view(*text) == uri;
        };
        elements->erase(std::remove_if(elements->begin(), elements->end(), sameSample), elements->end());
    }
}

// Throws if the mapping cannot be read or the budget refuses it, in which case the writer has not
// been called. Samples that fail to load are no reason to throw: they are reported together in one
// error and the change goes on.
LoadedMapping updateSampleMapping(json::value mapping, PropertyChangeContext const& context,
                                  ValueWriter const& writer, std::optional<PreviewPreload> const& preview,
                                  StoredMapping const& stored)
{
    // Without a budget nothing is charged, and the text is written by mappingJsonText with no size
    // limit.
    auto* const budget = context.context.buildBudget;
    BuildSubject const subject{mappingPropertyId, context.instanceId, ScriptableSamplerModule::kindId};
    if (budget != nullptr) {
        // More zones than a mapping holds are refused by the reader, before any is built.
        if (auto const* zones = zonesOf(mapping); zones != nullptr && zones->size() <= maxZones)
            budget->take(zones->size() * zoneBuildBytes, subject, "its " + std::to_string(zones->size()) + " zones");
    }
    SampleResults results;
    auto loaded =
        createVoiceAndSampleMap(mapping, results, context.context.sampleRegistry, context.context.name, preview);
    if (!results.empty()) {
        SamplesLoadError error;
        for (auto const& [uri, status] : results)
            error.samplePaths.emplace_back(uri + ", " + std::string(statusText(status)));
        context.pushPropertyError(error);
    }
    // Only safe after createVoiceAndSampleMap, which pairs elements with zones by index.
    if (auto* object = mapping.if_object())
        if (auto* zones = object->if_contains("zones"))
            removeInvalidZones(*zones, results);
    JSONString const text{budget != nullptr ? completedTextWithin(mapping, *budget, subject, stored)
                                            : mappingJsonText(std::move(mapping))};
    context.pushPropertyChanged(text);
    writer(text);
    return loaded;
}

std::string mappingJsonText(json::value mapping)
{
    makeFinite(mapping);
    return json::serialize(mapping);
}

std::set<std::string> remapSampleURIs(json::value& mapping, UriMap const& uris)
{
    std::set<std::string> used;
    // Checks that the mapping is an object with a "zones" array; the loop below then uses
    // unchecked access on the same member.
    Json::asArray(Json::at(Json::asObject(mapping), "zones"));
    for (auto& zone : mapping.get_object()["zones"].get_array())
        if (auto* object = zone.if_object())
            remapSampleUriOfZone(*object, uris, used);
    return used;
}

// The descriptor is assigned only after parsing and remapping succeed, so an exception leaves it
// as it was. Its name is reset to the standard one too.
std::set<std::string> replaceSampleUris(JSONPropertyDescriptor& descriptor, UriMap const& uris)
{
    if (descriptor.propertyID != mappingPropertyId)
        throw std::runtime_error("Property descriptor must describe sample mapping property!");
    auto mapping = Json::parseDocument(descriptor.value);
    auto used = remapSampleURIs(mapping, uris);
    descriptor = JSONPropertyDescriptor{std::string(mappingPropertyId), std::string(mappingPropertyName),
                                        mappingJsonText(std::move(mapping))};
    return used;
}

// Works on copies of the property and of the descriptor, and replaces the caller's in one move at
// the end. A failure on the way, such as text that does not parse, leaves the descriptor
// untouched.
std::set<std::string> remapAssetUris(ModuleInstanceDescriptor& descriptor, UriMap const& uris)
{
    auto const isMapping = [](PropertyDescription const& property) {
        auto const* json = std::get_if<JSONPropertyDescriptor>(&property);
        return json != nullptr && json->propertyID == mappingPropertyId;
    };
    auto const found = std::find_if(descriptor.properties.begin(), descriptor.properties.end(), isMapping);
    if (found == descriptor.properties.end()) {
        VESK_LOG_ERROR << "Unexpected : No sample mapping property in desriptor of sampler instance '"
                       << descriptor.instanceID << "'";
        throw std::invalid_argument("no sample mapping property found");
    }
    auto property = std::get<JSONPropertyDescriptor>(*found);
    auto used = replaceSampleUris(property, uris);
    auto properties = descriptor.properties;
    // The position found in the original list is valid in the copy, which has the same order.
    properties[static_cast<std::size_t>(found - descriptor.properties.begin())] = std::move(property);
    ModuleInstanceDescriptor remapped = descriptor;
    remapped.properties = std::move(properties);
    descriptor = std::move(remapped);
    return used;
}

} // namespace Vesk::Engine::SampleMapping
