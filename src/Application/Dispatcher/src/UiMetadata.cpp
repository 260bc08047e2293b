/*
 * Turns the JSON metadata that accompanies save commands into the metadata structs of the
 * processor interface. The project, patch and preset parsers share one common parser, which checks
 * version, name and creator in that order and throws std::invalid_argument at the first problem.
 * They then move its strings into their own struct.
 */
#include "Application/UiMetadata.h"

#include "Json/Json.h"

#include <boost/json/string.hpp>

#include <stdexcept>
#include <string_view>

namespace Vesk::Application {

namespace {

std::string requiredText(boost::json::object const& object, std::string_view key)
{
    auto const* value = Json::find(object, key);
    auto const* text = value != nullptr ? value->if_string() : nullptr;
    if (text == nullptr)
        throw std::invalid_argument("Missing '" + std::string(key) + "' in metadata object or not a string");
    return std::string(*text);
}

/// Only 1 is known; a floating-point or unsigned version counts when it is
/// exactly 1.
bool isVersionOne(boost::json::value const& version) noexcept
{
    if (auto const* number = version.if_int64())
        return *number == 1;
    if (auto const* number = version.if_uint64())
        return *number == 1;
    // Only a floating-point value gets here, because the caller has checked is_number(); for any
    // other kind if_double() would be null.
    return *version.if_double() == 1.0;
}

} // namespace

BasicMetadataChunk parseBasicMetadataChunk(boost::json::object const& meta)
{
    BasicMetadataChunk chunk;
    // A version that is absent or not a number is ignored and leaves chunk.version at its default:
    // the string "2" passes, the number 2 throws.
    if (auto const* version = Json::find(meta, "version"); version != nullptr && version->is_number()) {
        if (!isVersionOne(*version))
            throw std::invalid_argument("unknown metadata object version!");
        chunk.version = 1;
    }
    chunk.name = requiredText(meta, "name");
    // The creator is optional as a whole, but once it is an object it must hold both strings, or
    // requiredText throws.
    if (auto const* creator = Json::find(meta, "creator"); creator != nullptr && creator->is_object()) {
        chunk.creatorNickname = requiredText(creator->get_object(), "nickname");
        chunk.creatorUid = requiredText(creator->get_object(), "uid");
    }
    return chunk;
}

TarnProcessorInterface::ProjectMetadata parseProjectMetadata(boost::json::object const& meta)
{
    auto chunk = parseBasicMetadataChunk(meta);
    return {std::move(chunk.name), std::move(chunk.creatorNickname), std::move(chunk.creatorUid)};
}

TarnProcessorInterface::PatchMetadata parsePatchMetadata(boost::json::object const& meta)
{
    auto chunk = parseBasicMetadataChunk(meta);
    return {std::move(chunk.name), std::move(chunk.creatorNickname), std::move(chunk.creatorUid)};
}

TarnProcessorInterface::PresetMetadata parsePresetMetadata(boost::json::object const& meta)
{
    auto chunk = parseBasicMetadataChunk(meta);
    // Looked up after the common part, so metadata lacking both keys reports the name.
    auto const* presetId = Json::find(meta, "presetID");
    if (presetId == nullptr || !presetId->is_string())
        throw std::invalid_argument("missing presetID key in preset metadata!");
    return {std::string(presetId->get_string()), std::move(chunk.name), std::move(chunk.creatorNickname),
            std::move(chunk.creatorUid)};
}

} // namespace Vesk::Application
