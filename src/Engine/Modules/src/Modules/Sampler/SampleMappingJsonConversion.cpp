/*
 * Turns the JSON of a sample mapping into SingleVoiceMapping records. deserializeMapping reads the
 * zones in array order, with parseSingleVoiceMapping filling one record from its keys and their
 * defaults, and then lets the active velocity crossfades write edges into the zones they name by
 * id. The getAs converters settle which JSON numbers each integer type accepts. The reader does
 * not call checkPlayRangesAreConsistent: a caller runs it once the play range is final, because an
 * absent "end" is read as 0 here.
 */
#include "Engine/Modules/Sampler/SampleMappingJsonConversion.h"

#include "Json/Json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

namespace Vesk::Engine {

namespace json = boost::json;

// Returns a changed copy and leaves this zone alone. An end equal to the start is accepted, a
// range of one frame.
SingleVoiceMapping SingleVoiceMapping::withPlayRange(std::uint64_t start, std::uint64_t end) const
{
    SingleVoiceMapping result = *this;
    if (end < start)
        throw std::invalid_argument("play range ends before it starts");
    result.playStart = start;
    result.playEnd = end;
    return result;
}

VelocityCrossfadeZonePair tag_invoke(json::value_to_tag<VelocityCrossfadeZonePair>, json::value const& value)
{
    auto const& item = Json::asObject(value);
    VelocityCrossfadeZonePair pair;
    pair.upper = Json::toString(Json::at(item, "upper"));
    pair.lower = Json::toString(Json::at(item, "lower"));
    auto const& attributes = Json::asObject(Json::at(item, "attributes"));
    float curve = Json::toFloat(Json::at(attributes, "curve"));
    pair.attributes.active = Json::asBool(Json::at(attributes, "active"));
    // The curve is held to -0.999 to 1, so -1 becomes -0.999 and 3 becomes 1, with no error for
    // values outside.
    if (curve > 1.0F)
        curve = 1.0F;
    else if (curve < -0.999F)
        curve = -0.999F;
    pair.attributes.curve = curve;
    return pair;
}

} // namespace Vesk::Engine

namespace Vesk::Engine::SampleMapping {

namespace json = boost::json;

static_assert(maxZones == Json::maxDocumentBytes / sizeof(SingleVoiceMapping));

namespace typeconvert {

// Accepts both integer kinds, since a parser stores small positive numbers as int64. A negative
// one is refused rather than wrapped to a huge frame position.
unsigned long long getAs<unsigned long long>::from(json::value const& value)
{
    if (value.is_int64()) {
        auto const number = value.get_int64();
        if (number < 0)
            throw std::invalid_argument("Can't convert signed integer to uint64");
        return static_cast<unsigned long long>(number);
    }
    return Json::asUint64(value);
}

// The mirror case: a uint64 is taken up to 9223372036854775807, and one more throws out_of_range.
long long getAs<long long>::from(json::value const& value)
{
    if (value.is_uint64()) {
        auto const number = value.get_uint64();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw std::out_of_range("uint64 too large for int64");
        return static_cast<long long>(number);
    }
    return Json::asInt64(value);
}

// Keeps the low 32 bits of an int64 without a range check, so -1 reads as 4294967295. A value held
// as uint64 is refused even when it is small.
unsigned int getAs<unsigned int>::from(json::value const& value)
{
    if (value.is_int64())
        return static_cast<unsigned int>(static_cast<std::uint64_t>(value.get_int64()));
    if (value.is_uint64())
        Json::fail(json::error::not_exact);
    return static_cast<unsigned int>(Json::asInt64(value)); // fails: not an integer
}

// The view points into the JSON value, which must outlive it and stay unmodified meanwhile.
std::string_view getAs<std::string_view>::from(json::value const& value)
{
    auto const& text = Json::asString(value);
    return {text.data(), text.size()};
}

} // namespace typeconvert

namespace {

using typeconvert::getAs;

// The fallback stands in only for a member that is not found. One that is present but of the wrong
// kind still fails in getAs.
template <typename T>
T optional(json::object const& object, std::string_view key, T fallback)
{
    auto const* value = Json::find(object, key);
    return value == nullptr ? fallback : getAs<T>::from(*value);
}

float optionalFloat(json::object const& object, std::string_view key, float fallback)
{
    auto const* value = Json::find(object, key);
    return value == nullptr ? fallback : Json::toFloat(*value);
}

std::string requiredZoneString(json::object const& zone, std::string_view key, char const* message)
{
    auto const* value = Json::find(zone, key);
    if (value == nullptr || !value->is_string())
        throw std::invalid_argument(message);
    return Json::toString(*value);
}

/// The zones by id, ordered by byte-wise comparison; the ids are views of the
/// zones' own, which stay where they are.
using ZonesById = std::map<std::string_view, SingleVoiceMapping*>;

// Example: a lower zone reaching up to velocity 80 and an upper zone starting at 60 overlap, so
// the lower zone's upper edge is set at 60 and the upper zone's lower edge at 80. A pair naming an
// unknown id throws before either zone is touched.
void applyVelocityCrossfade(ZonesById const& zones, VelocityCrossfadeZonePair const& pair)
{
    auto const lower = zones.find(pair.lower);
    if (lower == zones.end())
        throw std::invalid_argument("Crossfade references unknown lower zone id");
    auto const upper = zones.find(pair.upper);
    if (upper == zones.end())
        throw std::invalid_argument("Crossfade references unknown upper zone id");
    auto& lowerRange = lower->second->velocityRange;
    auto& upperRange = upper->second->velocityRange;
    // Strict comparison: ranges that share just one velocity, such as 1 to 60 and 60 to 127, do
    // not count as overlapping.
    bool const overlap = upperRange.lower() < lowerRange.upper();
    // Both edges from the ranges as they stand, so a pair naming one zone on
    // both sides sets both of its edges from its own range.
    VelocityCrossfadeEdge const lowerZoneEdge{overlap, upperRange.lower(), pair.attributes.curve};
    VelocityCrossfadeEdge const upperZoneEdge{overlap, lowerRange.upper(), pair.attributes.curve};
    lowerRange.upperCrossfade = lowerZoneEdge;
    upperRange.lowerCrossfade = upperZoneEdge;
}

// Pairs apply in array order, so a later pair for the same edge replaces an earlier one. Inactive
// pairs are parsed but their ids are not looked up, so they may name zones that do not exist.
void parseAndApplyVelocityCrossfades(ZonesById const& zones, json::array const& crossfades)
{
    for (auto const& item : crossfades) {
        VelocityCrossfadeZonePair pair;
        // Whatever goes wrong while reading a pair, a missing member included, is reported with
        // the one message below.
        try {
            pair = json::value_to<VelocityCrossfadeZonePair>(item);
        } catch (std::exception const&) {
            throw std::invalid_argument("Velocity CrossFade item is not a JSON object");
        }
        if (pair.attributes.active)
            applyVelocityCrossfade(zones, pair);
    }
}

} // namespace

std::pair<NoteRange, VelocityRange> parseNoteMappingZone(json::object const& zone)
{
    auto const lowKey = optional<unsigned int>(zone, "lokey", 0);
    auto const highKey = optional<unsigned int>(zone, "hikey", 127);
    // Without its own key the root is the lowest key, so a zone with only "lokey" 60 plays
    // untransposed at 60.
    auto const root = optional<unsigned int>(zone, "pitch_keycenter", lowKey);
    auto const lowVelocity = optional<unsigned int>(zone, "lovel", 1);
    auto const highVelocity = optional<unsigned int>(zone, "hivel", 127);
    return {NoteRange{lowKey, highKey, root}, VelocityRange{lowVelocity, highVelocity}};
}

// The zone's own keys win over the file's loop, which only supplies defaults; an explicit
// "loopmode" of "inactive" therefore switches off a loop found in the file.
DSP::LoopRange parseLoopRange(json::object const& zone, FileLoop fileLoop)
{
    DSP::LoopRange loop;
    loop.mode = fileLoop ? DSP::LoopMode::loop : DSP::LoopMode::noLoop;
    if (auto const* mode = Json::find(zone, "loopmode")) {
        auto const text = getAs<std::string_view>::from(*mode);
        if (text == "active")
            loop.mode = DSP::LoopMode::loop;
        else if (text == "inactive")
            loop.mode = DSP::LoopMode::noLoop;
        else
            throw std::invalid_argument("Unknown loop mode");
    }
    loop.windowSize = optional<unsigned long long>(zone, "loopwindowsize", 0);
    loop.windowCurveFactor = optionalFloat(zone, "loopwindowcurvefactor", 1.0F);
    auto const start = optional<unsigned long long>(zone, "loopstart", fileLoop ? fileLoop->first : 0);
    auto const end = optional<unsigned long long>(zone, "loopend", fileLoop ? fileLoop->second : 0);
    // Raising the start to the window size leaves room for the window before it, and raising the
    // end keeps the range from running backwards. With window 100, start 10 and end 50, both
    // become 100. Later code subtracts the window from the start and relies on this.
    loop.start = std::max<std::uint64_t>(start, loop.windowSize);
    loop.end = std::max<std::uint64_t>(end, loop.start);
    return loop;
}

std::pair<std::string, SingleVoiceMapping> parseSingleVoiceMapping(std::size_t index, json::value const& item)
{
    auto const& zone = Json::asObject(item);
    SingleVoiceMapping result;
    result.id = requiredZoneString(zone, "id", "Zone needs to have an Id!");
    if (result.id.empty())
        throw std::invalid_argument("ZoneId can not be empty!");
    result.sample = requiredZoneString(zone, "sample", "no sample filename in zone!");
    float const gainDb = optionalFloat(zone, "gainDb", 0.0F);
    // Decibels to a linear factor: 0 dB gives 1, 20 dB gives 10 and -20 dB gives 0.1.
    result.gain = std::pow(10.0F, gainDb / 20.0F);
    result.pitchCents = static_cast<float>(optional<long long>(zone, "pitchCents", 0));
    result.pan = optionalFloat(zone, "pan", 0.0F);
    std::tie(result.noteRange, result.velocityRange) = parseNoteMappingZone(zone);
    // The sample is not open yet, so no file loop is known here.
    result.loop = parseLoopRange(zone, std::nullopt);
    result.playStart = optional<unsigned long long>(zone, "offset", 0);
    result.playEnd = optional<unsigned long long>(zone, "end", 0);
    if (result.loop.mode == DSP::LoopMode::loop) {
        // Unsigned arithmetic that wraps, as stored mappings were checked.
        auto const& loop = result.loop;
        // The limits count both end frames. With play start 0, loop start 100 and loop end 199, a
        // window of 100 passes and 101 is refused. A play start of 200 would wrap the first
        // difference to a huge number and pass here.
        if (loop.windowSize > loop.start - result.playStart + 1 || loop.windowSize > loop.end - loop.start + 1)
            throw std::invalid_argument("loop fade window too large!");
    }
    result.index = index;
    // std::pair builds its first member before its second, so the id is copied before the record
    // that holds it is moved.
    return {result.id, std::move(result)};
}

std::vector<SingleVoiceMapping> deserializeMapping(json::value const& value)
{
    auto const& mapping = Json::asObject(value);
    auto const& items = Json::asArray(Json::at(mapping, "zones"));
    if (items.size() > maxZones)
        throw std::invalid_argument("sample mapping has too many zones");
    // Read in array order, which is index order: each zone is built once, in
    // its place in the result.
    std::vector<SingleVoiceMapping> zones;
    // byId keeps views of the ids and pointers to the zones. Growing the vector would move both,
    // so the full capacity has to be reserved before the first zone goes in.
    zones.reserve(items.size());
    ZonesById byId;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_object())
            throw std::invalid_argument("Zone item is not a JSON object");
        auto& zone = zones.emplace_back(std::move(parseSingleVoiceMapping(i, items[i]).second));
        if (!byId.emplace(zone.id, &zone).second)
            throw std::invalid_argument("Duplicated zone indentifier!");
    }
    // Crossfades wait until the zones are all in the map, since a pair may name them in any order.
    parseAndApplyVelocityCrossfades(byId, Json::asArray(Json::at(mapping, "velocitycrossfades")));
    return zones;
}

// Throws at the first rule broken. The loop rules are skipped for a zone that does not loop, whose
// loop positions may hold anything.
void checkPlayRangesAreConsistent(SingleVoiceMapping const& zone)
{
    if (zone.playStart > zone.playEnd)
        throw InvalidZoneException("play_start > play_end");
    auto const& loop = zone.loop;
    if (loop.mode == DSP::LoopMode::noLoop)
        return;
    if (loop.start > loop.end)
        throw InvalidZoneException("loop_start > loop_end");
    if (zone.playStart > loop.start)
        throw InvalidZoneException("play_start > loop_start");
    if (zone.playEnd < loop.end)
        throw InvalidZoneException("play_end < loop_end");
    // One frame stricter than the parser: for a loop from 100 to 199 a window of 100 is parsed but
    // refused here, and 99 is the most.
    if (loop.windowSize > loop.end - loop.start)
        throw InvalidZoneException("loop window size > loop_end-loop_start");
}

} // namespace Vesk::Engine::SampleMapping
