/*
 * Reads and writes signed patch containers whose payload is a JSON object with "meta", "manifest"
 * and "patch". Reading has SignedContent load the container first, then validatePatchContainer
 * checks the payload against the signature result and builds the Patch. Writing assembles the same
 * three members and passes the text on to be signed. The reader turns any std::exception into an
 * empty optional, the same result as for an archive it does not support.
 */
#include "Persistency/PatchContainer.h"

#include "Json/Json.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <algorithm>
#include <stdexcept>

namespace Vesk::Persistency::Patch
{
namespace JsonLayer = ::Vesk::Json;

Metadata tag_invoke(boost::json::value_to_tag<Metadata>, boost::json::value const& value)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        throw std::invalid_argument("metadata json value is not an object!");
    Metadata metadata;
    // May be absent, which keeps the default of Metadata; present with another type than bool, it
    // throws.
    if (const auto* isFactory = object->if_contains("isFactory"))
    {
        if (!isFactory->is_bool())
            throw std::invalid_argument("'isFactory' attribute must be a bool");
        metadata.isFactory = isFactory->get_bool();
    }
    metadata.name = JsonLayer::asString(JsonLayer::at(*object, "name"));
    metadata.instrumentID = JsonLayer::asString(JsonLayer::at(*object, "instrumentID"));
    // Read leniently, unlike the fields above: a missing or non-object creator is skipped, and a
    // missing or non-string member becomes an empty string.
    if (const auto* creator = object->if_contains("creator"); creator != nullptr && creator->is_object())
    {
        auto text = [&creator](char const* key) {
            const auto* member = creator->get_object().if_contains(key);
            return member != nullptr && member->is_string() ? std::string(member->get_string()) : std::string();
        };
        metadata.creatorUid = text("uid");
        metadata.creatorNickname = text("nickname");
    }
    return metadata;
}

void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, Metadata const& metadata)
{
    value = boost::json::object{
        {"isFactory", metadata.isFactory},
        {"name", metadata.name},
        {"instrumentID", metadata.instrumentID},
        {"creator", boost::json::object{{"uid", metadata.creatorUid}, {"nickname", metadata.creatorNickname}}},
    };
}

namespace detail
{
// Fails in two ways: it throws for a false factory claim, and returns nullopt when the archive
// lacks a needed element or has a newer version.
std::optional<Patch> validatePatchContainer(boost::json::value const& payload, bool factorySigned)
{
    const auto& object = JsonLayer::asObject(payload);
    auto metadata = boost::json::value_to<Metadata>(JsonLayer::at(object, "meta"));
    const auto archive = Persistency::Reader::parseArchive(JsonLayer::at(object, "patch"));
    // isFactory is only a claim made by the payload, so it needs the signature to back it. The
    // reverse passes: a factory-signed patch may have the flag false.
    if (metadata.isFactory && !factorySigned)
        throw std::invalid_argument("factory patch is not factory-signed!");

    // If a domain occurs more than once, the first element counts.
    auto first = [&archive](std::string_view domain) {
        return std::find_if(archive.begin(), archive.end(),
                            [domain](StateElement const& element) { return element.domain == domain; });
    };
    const auto content = first("content");
    // The end test must come first, as the iterator is dereferenced next. Versions 1 and 2 pass; 3
    // gives nullopt.
    if (content == archive.end() || Chunks::ArchiveHeader::parse(*content).version > 2)
        return std::nullopt;
    const auto instances = first("instances");
    if (instances == archive.end())
        return std::nullopt;
    auto descriptors = Chunks::Instances::parse(*instances);
    auto manifest = boost::json::value_to<Manifest::Manifest>(JsonLayer::at(object, "manifest"));
    return Patch{std::move(metadata), std::move(descriptors), std::move(manifest)};
}

std::string writePayload(Metadata const& metadata, std::vector<Engine::ModuleInstanceDescriptor> const& instances,
                         Manifest::Manifest const& manifest, SoftwareVersionInfo const& softwareVersion)
{
    // Header version 2 is the highest that validatePatchContainer accepts, so raising it here
    // alone would make readPatch return nothing for new files. The reader looks elements up by
    // domain, not by position.
    boost::json::array archive;
    archive.push_back(boost::json::value_from(Chunks::ArchiveHeader::write(
        Chunks::ArchiveHeader(2, softwareVersion.softwareVersion, softwareVersion.softwareBuild))));
    archive.push_back(boost::json::value_from(Chunks::Instances::write(instances)));
    return boost::json::serialize(boost::json::object{{"meta", boost::json::value_from(metadata)},
                                                      {"manifest", boost::json::value_from(manifest)},
                                                      {"patch", std::move(archive)}});
}
} // namespace detail

namespace Reader
{
std::optional<Patch> readPatch(std::istream& in)
{
    try
    {
        const auto verified = SignedContent::loadContainer(in, SignedContent::patchKind);
        return detail::validatePatchContainer(Json::loadInstrumentFromString(verified.payload),
                                              verified.factorySigned);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}
} // namespace Reader

namespace Writer
{
void writePatch(std::ostream& out, Metadata const& metadata,
                std::vector<Engine::ModuleInstanceDescriptor> const& instances, Manifest::Manifest const& manifest,
                SoftwareVersionInfo const& softwareVersion, std::string_view factoryKeySet)
{
    // Works on a copy because the caller's metadata is const. Were the flag left true without a
    // factory signature, validatePatchContainer would refuse the file. With a key set given, the
    // flag stays as the caller set it.
    auto written = metadata;
    if (factoryKeySet.empty())
        written.isFactory = false; // a user signature: the file is user content
    SignedContent::writeContainer(out, SignedContent::patchKind,
                                  detail::writePayload(written, instances, manifest, softwareVersion), factoryKeySet);
}
} // namespace Writer
} // namespace Vesk::Persistency::Patch
