/*
 * Turns the parts of an instrument's state into archive elements, each a domain name, a version
 * and a JSON payload, and back. Saving runs from V1::archive through one write per part to
 * Writer::writeArchive, which streams the JSON text. Loading runs from Reader::parseArchive to
 * V1::detail::unarchiveImpl, which checks the header element first and then passes each element in
 * turn to the parser for its domain and the result to the caller's callbacks. During that delivery
 * the exception type decides how far a failure reaches: std::invalid_argument costs one element,
 * other types end the load.
 */
#include "Persistency/StateArchive.h"

#include "Engine/InstrumentLimits.h"

#include "Persistency/GraphJson.h"
#include "Persistency/InstanceJson.h"

#include "JsonAccess.h"

#include "Logging/Logging.h"

#include <boost/json/serializer.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <type_traits>

namespace Vesk::Persistency {

namespace json = boost::json;

namespace {
/// A JSON integer in either of boost.json's forms (one parsed from text is
/// signed, one made in memory from an unsigned number is unsigned), with its
/// value when that lies in 0..4294967295.
struct Integer32 {
    // True with an empty value means an integer outside the 32-bit range, such as -1 or
    // 4294967296; false means no integer at all, such as 2.0 or a string. ArchiveHeader::parse
    // needs the difference: it refuses the first at once but still tries the string form for the
    // second.
    bool isInteger = false;
    std::optional<std::uint32_t> value;
};

// The range is checked before the narrowing conversion, so a number never wraps into range:
// 4294967297 gives no value, not 1.
Integer32 unsigned32(json::value const& value) noexcept
{
    constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
    if (value.is_int64()) {
        auto const number = value.get_int64();
        return {true, number >= 0 && number <= largest ? std::optional<std::uint32_t>(number) : std::nullopt};
    }
    if (value.is_uint64()) {
        auto const number = value.get_uint64();
        return {true, number <= largest ? std::optional<std::uint32_t>(number) : std::nullopt};
    }
    return {};
}

/// `Value` is json::value const or json::value: the payload is copied or moved.
template <typename Value>
StateElement readElement(Value& value)
{
    auto const& object = Json::asObject(value);
    auto domain = access::requiredString(object, "domain");
    // An element that states no version counts as version 1.
    std::uint32_t version = 1;
    if (auto const* stated = Json::find(object, "version")) {
        // A JSON integer in the signed 64-bit range, at least 1; above 32 bits
        // it would be truncated to another version, so it is refused as well.
        auto const number = unsigned32(*stated).value;
        if (!number || *number < 1) {
            VESK_LOG(Logging::ERROR) << "Invalid version number when parsing archive";
            throw std::runtime_error("invalid version number");
        }
        version = *number;
    }
    auto const& state = Json::asObject(Json::at(object, "state"));
    if constexpr (std::is_const_v<Value>) {
        return {std::move(domain), version, state};
    } else {
        // Move construction keeps the document's memory resource, so nothing is copied.
        return {std::move(domain), version, json::object(std::move(const_cast<json::object&>(state)))};
    }
}

// writeArchive spells out the same three members in the same order by hand, so a member added or
// moved here has to change there too.
json::object writeElement(StateElement const& element)
{
    return {{"domain", element.domain}, {"version", element.version}, {"state", element.state}};
}
} // namespace

StateElement tag_invoke(json::value_to_tag<StateElement>, json::value const& value)
{
    return readElement(value);
}

void tag_invoke(json::value_from_tag const&, json::value& value, StateElement const& element)
{
    value = writeElement(element);
}

namespace Reader {
namespace {
template <typename Value>
std::vector<StateElement> readArchive(Value& value)
{
    // The cast gives the array the constness of Value, so that the elements of a document passed
    // as an rvalue reach readElement as non-const and can be moved from.
    auto& array = const_cast<std::conditional_t<std::is_const_v<Value>, json::array const, json::array>&>(
        Json::asArray(value));
    std::vector<StateElement> archive;
    archive.reserve(array.size());
    for (auto& element : array)
        archive.push_back(readElement(element));
    return archive;
}
} // namespace

// Deduces Value as json::value const, which leaves the document whole at the cost of copying each
// state.
std::vector<StateElement> parseArchive(json::value const& value)
{
    return readArchive(value);
}

// The named parameter is an lvalue, so Value is deduced as plain json::value and readElement moves
// the states out. The document's states are gone afterwards even when this throws: if the third
// element is malformed, the first two have already lost theirs.
std::vector<StateElement> parseArchive(json::value&& value)
{
    return readArchive(value);
}
} // namespace Reader

namespace Writer {
namespace {
/// Writes what the serializer was reset to.
void drain(std::ostream& out, json::serializer& serializer)
{
    // The text goes out in pieces of at most 16384 bytes, so a payload of 40000 bytes takes at
    // least three rounds and is never held as one string.
    char buffer[16384];
    while (!serializer.done()) {
        auto const piece = serializer.read(buffer);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
}
} // namespace

void writeArchive(std::ostream& out, std::vector<StateElement> const& archive)
{
    // The text of value_from(archive), written element by element so that no
    // payload is copied: {"domain":…,"version":…,"state":…} in that order.
    json::serializer serializer;
    out.put('[');
    for (auto const& element : archive) {
        // Comparing addresses finds the first element, so commas stand only between elements and
        // an empty archive is written as [].
        if (&element != archive.data())
            out.put(',');
        // The 10 is the length of the literal without its terminator and has to change with it.
        out.write(R"({"domain":)", 10);
        // The serializer adds the quotes and escapes the domain. It refers to what it was reset to
        // without copying it, so each reset is drained before the next one.
        serializer.reset(json::string_view(element.domain));
        drain(out, serializer);
        out << R"(,"version":)" << std::to_string(element.version) << R"(,"state":)";
        serializer.reset(&element.state);
        drain(out, serializer);
        out.put('}');
    }
    out.put(']');
}
} // namespace Writer

namespace Chunks {

namespace {
StateElement element(char const* domain, std::uint32_t version, json::object state)
{
    return {domain, version, std::move(state)};
}

// Both bounds are inclusive. The failure is a std::runtime_error, which unarchiveImpl does not
// catch, so an element of an unknown version stops the whole load instead of being skipped.
void checkVersion(StateElement const& element, std::uint32_t lowest, std::uint32_t highest, char const* message)
{
    if (element.version < lowest || element.version > highest)
        throw std::runtime_error(message);
}

// Serves the chunks that have a single format and a single payload member.
template <typename T>
T parsePayload(StateElement const& element, std::string_view key, char const* versionMessage)
{
    checkVersion(element, 1, 1, versionMessage);
    return fromJsonDetail::fromJson<T, 1>(Json::at(element.state, key));
}

// Throws std::invalid_argument and not boost.json's own error, so unarchiveImpl logs a wrongly
// typed member and goes on with the next element.
json::array const& arrayOrRefuse(json::value const& value)
{
    auto const* array = value.if_array();
    if (!array)
        throw std::invalid_argument("Vector must convert from JSON array!");
    return *array;
}

/// The member `key` of `object` when both are there and it is of that kind.
json::array* arrayMember(json::object* object, std::string_view key) noexcept
{
    auto* const member = object ? object->if_contains(key) : nullptr;
    return member ? member->if_array() : nullptr;
}
// Takes a null object just as arrayMember does, which lets releaseValues chain lookups and test
// only the last result.
json::string const* stringMember(json::object const* object, std::string_view key) noexcept
{
    auto const* const member = object ? object->if_contains(key) : nullptr;
    return member ? member->if_string() : nullptr;
}
} // namespace

StateElement ArchiveHeader::write(ArchiveHeader const& header)
{
    // This 1 is the version of the element's own format; the version of the archive as a whole is
    // the member inside the state.
    return element("content", 1,
                   {{"version", header.version},
                    {"softwareVersion", header.softwareVersion},
                    {"softwareBuild", header.softwareBuild}});
}

// Returns any well-formed archive version, also one above 2; the upper limit is enforced by
// unarchiveImpl.
ArchiveHeader ArchiveHeader::parse(StateElement const& element)
{
    auto const& version = Json::at(element.state, "version");
    if (auto const number = unsigned32(version); number.isInteger) {
        if (!number.value)
            throw std::runtime_error("Unknown archive version");
        auto const archiveVersion = *number.value;
        // For versions 0 and 1 both software strings stay empty, even if the element holds them.
        // From 2 on, both must be there as strings.
        if (archiveVersion <= 1)
            return {archiveVersion, {}, {}};
        auto const* softwareVersion = Json::find(element.state, "softwareVersion");
        auto const* softwareBuild = Json::find(element.state, "softwareBuild");
        if (!softwareVersion || !softwareVersion->is_string() || !softwareBuild || !softwareBuild->is_string())
            throw std::invalid_argument("originating software information is missing or malformed");
        return {archiveVersion, softwareVersion->get_string(), softwareBuild->get_string()};
    }
    // The one string accepted as a version; it counts as archive version 1.
    if (access::isString(version, "0.1"))
        return {1, {}, {}};
    throw std::invalid_argument("invalid archive header");
}

StateElement Grid::write(SavedGridState const& grid, json::storage_ptr const& storage)
{
    // The inner values and the object around them are given the same storage, because boost.json
    // moves a value between equal memory resources but copies it between different ones.
    return element("grid", 1,
                   json::object({{"vertices", toJson(grid.vertices, storage)}, {"edges", toJson(grid.edges, storage)}},
                                storage));
}

Engine::Commands::GridState Grid::parse(StateElement const& element)
{
    checkVersion(element, 1, 1, "Unknown format version while loading Grid");
    Engine::Commands::GridState grid;
    auto const& vertices = arrayOrRefuse(Json::at(element.state, "vertices"));
    grid.vertices.reserve(vertices.size());
    for (auto const& vertex : vertices)
        grid.vertices.push_back(fromJsonDetail::fromJson<Engine::Commands::GridState::Vertex, 1>(vertex));
    grid.edges = fromJsonDetail::fromJson<Engine::Commands::GridState::Edges, 1>(Json::at(element.state, "edges"));
    return grid;
}

StateElement Instances::write(std::vector<Engine::ModuleInstanceDescriptor> const& instances,
                              json::storage_ptr const& storage)
{
    // parse picks its reader by this number, so a change to the written format needs a new version
    // and a reader for it.
    return element("instances", 3, json::object({{"instances", toJson(instances, storage)}}, storage));
}

std::vector<Engine::ModuleInstanceDescriptor> Instances::parse(StateElement const& element, std::size_t textsLimit)
{
    using Reader = Engine::ModuleInstanceDescriptor (*)(json::value const&);
    // Has to come before the table lookup: version 2 takes readers[1], but version 0 would wrap
    // the index and version 4 would run past the three readers.
    checkVersion(element, 1, 3, "Unknown format version while loading instances");
    Reader const readers[] = {&fromJsonDetail::fromJson<Engine::ModuleInstanceDescriptor, 1>,
                              &fromJsonDetail::fromJson<Engine::ModuleInstanceDescriptor, 2>,
                              &fromJsonDetail::fromJson<Engine::ModuleInstanceDescriptor, 3>};
    auto const read = readers[element.version - 1];
    auto const& entries = arrayOrRefuse(Json::at(element.state, "instances"));
    std::vector<Engine::ModuleInstanceDescriptor> instances;
    instances.reserve(entries.size());
    // The texts of all JSON properties together count against the
    // instrument's document limit too, so that many values each within their
    // own limit cannot add up; an instrument the edits accepted holds less
    // (each text is charged twice against the load's limit, twice this one).
    std::size_t texts = 0;
    for (auto const& entry : entries) {
        auto instance = read(entry);
        for (auto const& property : instance.properties) {
            // The sum runs across all instances and is checked after each property. With a limit
            // of 100, texts of 60 and 40 pass, while 60 and 41 throw at 101 and name the second
            // property.
            texts += jsonTextSize(property);
            if (texts > textsLimit)
                throw PropertyTooLarge(Engine::propertyIdFromDescriptor(property), instance.instanceID,
                                       instance.moduleID,
                                       "the texts of the instrument's values would pass the " +
                                           Engine::sizeText(textsLimit));
        }
        instances.push_back(std::move(instance));
    }
    return instances;
}

// Sets to null those stored values for which replacing holds the same instance ID and property ID,
// so that their memory is freed. Another domain, a malformed entry or an ID without a match is
// passed over in silence, and the entries themselves stay in place.
void Instances::releaseValues(StateElement& element, std::vector<Engine::ModuleInstanceDescriptor> const& replacing)
{
    // With storage whose deallocation does nothing, such as a monotonic resource, dropping values
    // would free no memory, so the work is skipped.
    auto* const entries = element.domain == "instances" && !element.state.storage().is_deallocate_trivial()
                              ? arrayMember(&element.state, "instances")
                              : nullptr;
    if (!entries)
        return;
    for (auto& entry : *entries) {
        auto* const instance = entry.if_object();
        auto const* const id = stringMember(instance, "instanceID");
        auto const patch = id ? std::find_if(replacing.begin(), replacing.end(),
                                             [&](auto const& d) { return d.instanceID == *id; })
                              : replacing.end();
        // A non-null result implies that patch was found, which the use of patch->properties below
        // relies on.
        auto* const properties = patch != replacing.end() ? arrayMember(instance, "properties") : nullptr;
        if (!properties)
            continue;
        for (auto& property : *properties) {
            auto* const stored = property.if_object();
            auto const* const propertyId = stringMember(stored, "propertyID");
            auto* const value = stored ? stored->if_contains("value") : nullptr;
            auto const replaced = [&](auto const& d) { return Engine::propertyIdFromDescriptor(d) == *propertyId; };
            if (value && propertyId && std::any_of(patch->properties.begin(), patch->properties.end(), replaced))
                *value = nullptr;
        }
    }
}

StateElement CcMapping::write(CcMap const& ccMapping, json::storage_ptr const& storage)
{
    return element("ccMapping", 1, json::object({{"ccMapping", toJson(ccMapping, storage)}}, storage));
}

CcMap CcMapping::parse(StateElement const& element)
{
    return parsePayload<CcMap>(element, "ccMapping", "Unknown format version while loading CcMapping");
}

StateElement SignalConnections::write(Engine::ParameterControlConnectionsDescriptor const& connections,
                                      json::storage_ptr const& storage)
{
    // Domain and payload member have different names here; parse and the domains table have to use
    // the same two words.
    return element("controlledParameters", 1, json::object({{"connections", toJson(connections, storage)}}, storage));
}

Engine::ParameterControlConnectionsDescriptor SignalConnections::parse(StateElement const& element)
{
    return parsePayload<Engine::ParameterControlConnectionsDescriptor>(
        element, "connections", "Unknown format version while loading signal connections");
}

StateElement HostAutomationMapping::write(Engine::HostAutomationMappingDescriptor const& hostAutomation,
                                          json::storage_ptr const& storage)
{
    return element("hostAutomationMapping", 1,
                   json::object({{"hostAutomation", toJson(hostAutomation, storage)}}, storage));
}

Engine::HostAutomationMappingDescriptor HostAutomationMapping::parse(StateElement const& element)
{
    return parsePayload<Engine::HostAutomationMappingDescriptor>(
        element, "hostAutomation", "Unknown format version while loading Host Automation Mapping");
}

} // namespace Chunks

namespace V1 {

// The header states archive version 2, the highest that unarchiveImpl accepts. It is the only
// element built without the given storage.
std::vector<StateElement> archive(SavedGridState const& grid,
                                  std::vector<Engine::ModuleInstanceDescriptor> const& instances,
                                  CcMap const& ccMapping,
                                  Engine::ParameterControlConnectionsDescriptor const& connections,
                                  Engine::HostAutomationMappingDescriptor const& hostAutomation,
                                  SoftwareVersionInfo const& software,
                                  json::storage_ptr const& storage)
{
    std::vector<StateElement> result;
    result.reserve(6);
    result.push_back(
        Chunks::ArchiveHeader::write(Chunks::ArchiveHeader(2, software.softwareVersion, software.softwareBuild)));
    result.push_back(Chunks::Grid::write(grid, storage));
    result.push_back(Chunks::Instances::write(instances, storage));
    result.push_back(Chunks::CcMapping::write(ccMapping, storage));
    result.push_back(Chunks::SignalConnections::write(connections, storage));
    result.push_back(Chunks::HostAutomationMapping::write(hostAutomation, storage));
    return result;
}

namespace detail {

namespace {
using Handler = void (*)(StateElement const&, UnarchiveCallbacksConcept&);

// The return type of Chunk::parse selects the overload of callbacks, so a domain reaches its own
// callback without a switch.
template <typename Chunk>
void deliver(StateElement const& element, UnarchiveCallbacksConcept& callbacks)
{
    callbacks(Chunk::parse(element));
}

struct Domain {
    std::string_view name;
    Handler handler; ///< null for the header
};

// The names must match the domains that the write methods use. The header is listed with no
// handler so that it is passed over quietly and not logged as unknown.
constexpr Domain domains[] = {
    {"grid", &deliver<Chunks::Grid>},
    {"instances", &deliver<Chunks::Instances>},
    {"ccMapping", &deliver<Chunks::CcMapping>},
    {"controlledParameters", &deliver<Chunks::SignalConnections>},
    {"hostAutomationMapping", &deliver<Chunks::HostAutomationMapping>},
    {"content", nullptr},
};
} // namespace

// Delivers elements in archive order, not in the order of the table, and a domain that occurs
// twice is delivered twice. Callbacks that already ran are not undone when a later element throws.
void unarchiveImpl(std::vector<StateElement> const& archive, UnarchiveCallbacksConcept& callbacks)
{
    // The first header decides, wherever it stands. It is checked before any callback runs, so an
    // archive of an unknown version delivers nothing.
    auto const header = std::find_if(archive.begin(), archive.end(),
                                     [](StateElement const& element) { return element.domain == "content"; });
    if (header == archive.end())
        throw std::invalid_argument("no archive header found!");
    if (Chunks::ArchiveHeader::parse(*header).version > 2)
        throw std::runtime_error("Unknown archive version");

    for (auto const& element : archive) {
        auto const domain = std::find_if(std::begin(domains), std::end(domains),
                                         [&](Domain const& known) { return known.name == element.domain; });
        if (domain == std::end(domains)) {
            VESK_LOG(Logging::ERROR) << "Unknown domain '" << element.domain << "' in archive chunk!";
            continue;
        }
        if (!domain->handler)
            continue;
        // Callbacks run inside the try as well, so a std::invalid_argument thrown by one of them
        // is also logged as a failed chunk.
        try {
            domain->handler(element, callbacks);
        } catch (std::invalid_argument const& error) {
            VESK_LOG(Logging::ERROR) << "Unable to load chunk for '" << element.domain << "' : " << error.what();
        }
    }
}

} // namespace detail
} // namespace V1
} // namespace Vesk::Persistency
