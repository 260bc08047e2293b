/*
 * Translates grid changes between JSON and the engine's types: the UI's commands are read into
 * CommandGrid objects, and notifications are written out from NotifiedGrid objects. A vertex is
 * checked here against rules that depend on its type, and a broken rule throws
 * std::invalid_argument. Edge fields are taken apart and laid out by the Persistency helpers,
 * which receive the refusal texts from here. The edges reader sorts one flat list into audio, MIDI
 * and signal edges by their type tag, and the writer joins those lists again under the same tags.
 */
#include "communication/GraphJson.h"

#include "Persistency/GraphJson.h"
#include "Persistency/InstanceJson.h"

#include "Json/Json.h"

#include <boost/any.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vesk::communication {

namespace json = boost::json;
using CommandGrid = Engine::Commands::GridChange;
using NotifiedGrid = Engine::Notifications::GridChange;

namespace fromJsonDetail {

namespace {

// Gives an optional so that each caller decides whether a missing string is an error, depending on
// the vertex type.
std::optional<std::string> stringOf(json::object const& object, std::string_view key)
{
    return Persistency::fromJsonDetail::get<std::optional<std::string>>(object, key);
}

// Keeps the JSON value opaque inside a boost::any, so annotations of whatever shape pass without
// being checked here. A key that is not found gives nullopt.
Engine::Annotation annotationOf(json::object const& object, std::string_view key)
{
    if (auto const* value = Json::find(object, key))
        return boost::any(*value);
    return std::nullopt;
}

// Audio and MIDI edges share these texts. The order matters: the first is for the connection, the
// second for the ids inside it.
constexpr Persistency::fromJsonDetail::edgeDetail::EdgeRefusals pinEdgeRefusals{
    "Not a valid GridEdge! \"connection\" missing or invalid.",
    "Not a valid GridEdge! signalId or parameterId missing or invalid."};
constexpr Persistency::fromJsonDetail::edgeDetail::EdgeRefusals signalEdgeRefusals{
    "Not a valid Signal GridEdge! \"connection\" missing or invalid.",
    "Not a valid Signal GridEdge! signalId or parameterId missing or invalid."};

// Edge is built from four positional values, so the order source, drain, source pin, target pin
// has to match both the helper's result and the constructor of each edge type.
template <typename Edge>
Edge edgeFromJson(json::value const& value, Persistency::fromJsonDetail::edgeDetail::EdgeRefusals const& refusals)
{
    auto [source, drain, sourcePin, targetPin] = Persistency::fromJsonDetail::edgeDetail::edgeFields(value, refusals);
    return Edge(source, drain, sourcePin, targetPin);
}

// A value that is not a string compares unequal instead of throwing, and the comparison is
// case-sensitive.
bool isString(json::value const& value, std::string_view text) noexcept
{
    auto const* string = value.if_string();
    return string && *string == text;
}

} // namespace

// Each type allows its own set of keys. "instance" takes an instanceID only, "io" an instanceID
// and a moduleID, and "new-instance" an instanceID with exactly one of moduleID and presetPath.
// Annotations are optional for all three.
template <>
CommandGrid::Vertex fromJson<CommandGrid::Vertex>(json::value const& value)
{
    using Type = CommandGrid::Vertex::Type;
    auto const* object = value.if_object();
    if (!object)
        throw std::invalid_argument("GridVertex must be converted from JSON object!");
    auto const type = stringOf(*object, "type");
    if (!type)
        throw std::invalid_argument("No 'type' key in vertex object!");
    CommandGrid::Vertex vertex;
    if (*type == "instance")
        vertex.type = Type::Instance;
    else if (*type == "new-instance")
        vertex.type = Type::NewInstance;
    else if (*type == "io")
        vertex.type = Type::Io;
    else
        throw std::invalid_argument("Unknown vertex object type: " + *type);

    vertex.vertexAnnotations = annotationOf(*object, "vertexAnnotations");
    vertex.instanceAnnotations = annotationOf(*object, "instanceAnnotations");

    // Stored before it is checked, because the presetPath rule further down depends on it as well.
    // A new instance without one passes these two checks and is decided there.
    vertex.moduleID = stringOf(*object, "moduleID");
    if (vertex.type == Type::Io && !vertex.moduleID)
        throw std::invalid_argument("No moduleID present or not a string");
    if (vertex.type == Type::Instance && vertex.moduleID)
        throw std::invalid_argument("Erroneous moduleID present");

    // Required of a new instance too, so the sender chooses the id.
    auto instanceID = stringOf(*object, "instanceID");
    if (!instanceID)
        throw std::invalid_argument("No instanceID present or not a string");
    vertex.instanceID = std::move(*instanceID);

    // For example, a "new-instance" with both moduleID "m" and a presetPath skips the first branch
    // and is refused by the second, as is an "instance" or "io" vertex that has a presetPath.
    auto presetPath = stringOf(*object, "presetPath");
    if (vertex.type == Type::NewInstance && !vertex.moduleID) {
        if (!presetPath)
            throw std::invalid_argument("New instances must have either a moduleID or a presetPath");
        vertex.presetPath = std::move(presetPath);
    } else if (presetPath) {
        throw std::invalid_argument("Erroneous presetPath present");
    }
    return vertex;
}

template <>
CommandGrid::Edges::AudioEdge fromJson<CommandGrid::Edges::AudioEdge>(json::value const& value)
{
    return edgeFromJson<CommandGrid::Edges::AudioEdge>(value, pinEdgeRefusals);
}

template <>
CommandGrid::Edges::MidiEdge fromJson<CommandGrid::Edges::MidiEdge>(json::value const& value)
{
    return edgeFromJson<CommandGrid::Edges::MidiEdge>(value, pinEdgeRefusals);
}

template <>
CommandGrid::Edges::Signal fromJson<CommandGrid::Edges::Signal>(json::value const& value)
{
    return edgeFromJson<CommandGrid::Edges::Signal>(value, signalEdgeRefusals);
}

// An element whose type is none of the three tags is skipped without an error, so {"type":
// "audio"} in lower case adds nothing. Edges of one kind keep the order in which they are visited.
template <>
CommandGrid::Edges fromJson<CommandGrid::Edges>(json::value const& value)
{
    CommandGrid::Edges edges;
    // Unlike a saved grid, the UI's change is refused whole by one malformed edge.
    Persistency::fromJsonDetail::edgeDetail::forEachTypedEdge(value, [&](json::value const& type, json::value const& element) {
        if (isString(type, "AUDIO"))
            edges.audio.push_back(fromJsonDetail::fromJson<CommandGrid::Edges::AudioEdge>(element));
        else if (isString(type, "MIDI"))
            edges.midi.push_back(fromJsonDetail::fromJson<CommandGrid::Edges::MidiEdge>(element));
        else if (isString(type, "SIGNAL"))
            edges.signals.push_back(fromJsonDetail::fromJson<CommandGrid::Edges::Signal>(element));
    });
    return edges;
}

} // namespace fromJsonDetail

namespace {
// The tag comes from the caller because the edge object itself does not supply one here. It must
// be spelled as the edges reader expects it.
template <typename Edge>
json::object edgeToJson(Edge const& edge, char const* type, json::storage_ptr const& storage)
{
    return Persistency::gridEdgeToJson(edge.sourceInstance, edge.drainInstance, type, edge.source, edge.target, storage);
}
} // namespace

// Writes the moduleID for Io only, which matches the reader: it requires one there and refuses one
// on an existing instance.
json::object toJson(NotifiedGrid::Vertex const& vertex, json::storage_ptr const& storage)
{
    json::object object(storage);
    // Four is the largest case: an Io vertex with its three keys plus the annotations.
    object.reserve(4);
    switch (vertex.type) {
    case NotifiedGrid::VertexType::Io:
        object.emplace("type", "io");
        object.emplace("instanceID", vertex.instanceId);
        object.emplace("moduleID", vertex.moduleId);
        break;
    case NotifiedGrid::VertexType::Instance:
        object.emplace("type", "instance");
        object.emplace("instanceID", vertex.instanceId);
        break;
    default:
        throw std::invalid_argument("unknown vertex object type");
    }
    // The cast throws boost::bad_any_cast if the annotation holds anything but a json::value, the
    // type that annotationOf stores.
    if (vertex.vertexAnnotations)
        object.emplace("vertexAnnotations", boost::any_cast<json::value const&>(*vertex.vertexAnnotations));
    return object;
}

json::object toJson(NotifiedGrid::Edges::AudioEdge const& edge, json::storage_ptr const& storage)
{
    return edgeToJson(edge, "AUDIO", storage);
}

json::object toJson(NotifiedGrid::Edges::MidiEdge const& edge, json::storage_ptr const& storage)
{
    return edgeToJson(edge, "MIDI", storage);
}

json::object toJson(NotifiedGrid::Edges::Signal const& edge, json::storage_ptr const& storage)
{
    return edgeToJson(edge, "SIGNAL", storage);
}

// The array lists audio edges first, then MIDI, then signals. Three empty lists give an empty
// array.
json::array toJson(NotifiedGrid::Edges const& edges, json::storage_ptr const& storage)
{
    json::array array(storage);
    array.reserve(edges.audio.size() + edges.midi.size() + edges.signals.size());
    // The element type selects the overload and with it the tag. Each object is built on the
    // array's own storage, so it can be moved into the array instead of copied.
    auto const append = [&](auto const& sequence) {
        for (auto const& edge : sequence)
            array.emplace_back(communication::toJson(edge, storage));
    };
    append(edges.audio);
    append(edges.midi);
    append(edges.signals);
    return array;
}

} // namespace Vesk::communication
