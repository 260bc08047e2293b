/*
 * Reads and writes instrument containers, whose payload of archive, metadata, performance UI and
 * manifest is JSON text carried inside signed content. Reading has the signed layer load the
 * stream first, then parses the payload and refuses metadata that claims to be factory without a
 * factory signature. Writing builds the payload text and hands it on to be signed. Metadata
 * converts through Boost.JSON's tag_invoke hooks, so value_to and value_from find the two
 * overloads here, and it can also be stored alone as a plain JSON document.
 */
#include "Persistency/InstrumentContainer.h"

#include "Json/Json.h"
#include "Logging/Logging.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <limits>
#include <sstream>
#include <stdexcept>

namespace Vesk::Persistency::Instrument
{
namespace JsonLayer = ::Vesk::Json;

namespace
{
// A member taken only when it is a JSON string.
std::optional<std::string> optionalText(boost::json::object const& object, std::string_view key)
{
    // A JSON null counts as absent too, which is how the nulls from textOrNull come back as empty
    // optionals.
    const auto* member = object.if_contains(key);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    return std::string(member->get_string());
}

boost::json::value textOrNull(std::optional<std::string> const& text)
{
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

bool isSigned64(boost::json::value const& value) noexcept
{
    // An integer may be held as signed or unsigned: 9223372036854775807 is accepted in either
    // form, 9223372036854775808 is refused, and so is a double such as 3.0. The later to_number to
    // std::int64_t therefore can't go out of range.
    return value.is_int64() || (value.is_uint64() && value.get_uint64() <= std::uint64_t(INT64_MAX));
}

Metadata readVersion2(boost::json::object const& object)
{
    Metadata metadata;
    metadata.name = optionalText(object, "name");
    metadata.id = optionalText(object, "id");
    metadata.description = optionalText(object, "description");
    metadata.subtitle = optionalText(object, "subtitle");
    metadata.minRequiredAppVersion = optionalText(object, "minRequiredAppVersion");
    // Revision and lineage belong together: once this member is present, both must be there with
    // the right types, or reading throws. Both are checked before either is stored.
    if (const auto* history = object.if_contains("historyInformation"))
    {
        const auto* historyObject = history->if_object();
        if (historyObject == nullptr)
            throw std::invalid_argument("historyInformation must be an object!");
        const auto* revision = historyObject->if_contains("revision");
        if (revision == nullptr)
            throw std::invalid_argument("revision not present in historyInformation object!");
        const auto* lineageID = historyObject->if_contains("lineageID");
        if (lineageID == nullptr)
            throw std::invalid_argument("lineageID not present in historyInformation object!");
        if (!isSigned64(*revision))
            throw std::invalid_argument("revision must be an integer number!");
        if (!lineageID->is_string())
            throw std::invalid_argument("lineageID must be a string!");
        metadata.revision = revision->to_number<std::int64_t>();
        metadata.lineageID = std::string(lineageID->get_string());
    }
    // A creator that isn't an object is skipped silently, unlike a malformed historyInformation or
    // isFactory, which throws.
    if (const auto* creator = object.if_contains("creator"); creator != nullptr && creator->is_object())
    {
        metadata.creatorNickname = optionalText(creator->get_object(), "nickname");
        metadata.creatorUid = optionalText(creator->get_object(), "uid");
    }
    if (const auto* isFactory = object.if_contains("isFactory"))
    {
        if (!isFactory->is_bool())
            throw std::invalid_argument("factory tag is expected to be a bool");
        metadata.isFactory = isFactory->get_bool();
    }
    return metadata;
}
} // namespace

Metadata tag_invoke(boost::json::value_to_tag<Metadata>, boost::json::value const& value)
{
    // A value that isn't an object gives default Metadata, as an unusable version does further
    // down; the exceptions of readVersion2 still reach the caller.
    const auto* object = value.if_object();
    if (object == nullptr)
        return {};
    const auto* version = object->if_contains("version");
    if (version == nullptr)
    {
        VESK_LOG_INFO << "legacy-meta chunk without version information found";
        return readVersion2(*object);
    }
    if (!version->is_number())
    {
        VESK_LOG_WARN << "non-numeric version field in meta chunk!";
        return {};
    }
    const auto number = JsonLayer::toExactInteger<std::int64_t>(*version);
    // Versions 1 and 2 share one reader. A 3 is logged and gives default Metadata, so raising the
    // version written below needs a change here as well.
    if (number != 1 && number != 2)
    {
        VESK_LOG_WARN << "Unknown meta chunk version (" << number << ") found";
        return {};
    }
    return readVersion2(*object);
}

void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, Metadata const& metadata)
{
    // The output is version 2 even if the metadata was read from version 1 or from a chunk without
    // a version. Absent texts are written as null.
    boost::json::object object{
        {"version", 2},
        {"name", textOrNull(metadata.name)},
        {"id", textOrNull(metadata.id)},
        {"creator",
         boost::json::object{{"nickname", textOrNull(metadata.creatorNickname)},
                             {"uid", textOrNull(metadata.creatorUid)}}},
        {"description", textOrNull(metadata.description)},
        {"subtitle", textOrNull(metadata.subtitle)},
        {"isFactory", metadata.isFactory},
    };
    if (metadata.minRequiredAppVersion)
        object.emplace("minRequiredAppVersion", *metadata.minRequiredAppVersion);
    // Half a pair is dropped, because readVersion2 throws for a historyInformation that lacks
    // either member.
    if (metadata.lineageID && metadata.revision)
        object.emplace("historyInformation",
                       boost::json::object{{"lineageID", *metadata.lineageID}, {"revision", *metadata.revision}});
    value = std::move(object);
}

void Container::updateMetadata(std::function<Metadata(Metadata const&)> const& transform)
{
    // The new value is complete before it is assigned, so a transform that throws leaves the
    // current metadata in place.
    metadata = transform(metadata);
}

namespace detail
{
Container readPayload(std::string_view payload, bool factorySigned)
{
    auto document = Json::loadInstrumentFromString(payload);
    // Called for its check alone: get_object below needs a value that already holds an object.
    JsonLayer::asObject(document);
    auto& object = document.get_object();
    Container container;
    // The manifest may be missing and then stays default-constructed, whereas meta, instrument and
    // performanceUI are fetched as required members.
    if (const auto* manifest = object.if_contains("manifest"))
        container.manifest = boost::json::value_to<Manifest::Manifest>(*manifest);
    container.metadata = boost::json::value_to<Metadata>(JsonLayer::at(object, "meta"));
    if (container.metadata.isFactory && !factorySigned)
        throw std::invalid_argument("factory instrument is not factory-signed!");
    // Must come before the next line, where operator[] would insert a null for a missing key
    // instead of reporting it. The archive is then moved out of the document, so nothing below may
    // read "instrument" again.
    JsonLayer::at(object, "instrument");
    container.archive = Persistency::Reader::parseArchive(std::move(object["instrument"]));
    container.performanceUI = JsonLayer::at(object, "performanceUI");
    return container;
}

std::string writePayload(std::vector<StateElement> const& archive, boost::json::value const& performanceUI,
                         Metadata const& metadata, Manifest::Manifest const& manifest)
{
    std::ostringstream out;
    // The outer object is put together as text so that writeArchive can write straight into the
    // stream. The keys must match those readPayload looks up; their order doesn't matter to it.
    out << "{\"instrument\":";
    Persistency::Writer::writeArchive(out, archive);
    out << ",\"meta\":" << boost::json::value_from(metadata) << ",\"performanceUI\":" << performanceUI
        << ",\"manifest\":" << boost::json::value_from(manifest) << '}';
    return std::move(out).str();
}
} // namespace detail

namespace Reader
{
Container readContainer(std::istream& in)
{
    const auto verified = SignedContent::loadContainer(in, SignedContent::instrumentKind);
    return detail::readPayload(verified.payload, verified.factorySigned);
}

Metadata readMetadata(std::istream& in) { return boost::json::value_to<Metadata>(Json::loadFromStream(in)); }
} // namespace Reader

namespace Writer
{
void writeContainer(std::ostream& out, std::vector<StateElement> const& archive,
                    boost::json::value const& performanceUI, Metadata const& metadata,
                    Manifest::Manifest const& manifest, std::string_view factoryKeySet)
{
    // Works on a copy because the flag may change: without a factory key set the result carries no
    // factory signature, and readPayload would refuse it if isFactory stayed true.
    auto written = metadata;
    if (factoryKeySet.empty())
        written.isFactory = false;
    SignedContent::writeContainer(out, SignedContent::instrumentKind,
                                  detail::writePayload(archive, performanceUI, written, manifest), factoryKeySet);
}

void writeContainer(std::ostream& out, Container const& container, std::string_view factoryKeySet)
{
    writeContainer(out, container.archive, container.performanceUI, container.metadata, container.manifest,
                   factoryKeySet);
}

void writeMetadata(std::ostream& out, Metadata const& metadata) { out << boost::json::value_from(metadata); }
} // namespace Writer
} // namespace Vesk::Persistency::Instrument
