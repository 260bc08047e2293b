/*
 * Converts the grid's vertices and edges, the MIDI CC mapping, the parameter control connections
 * and the host automation table to JSON and back. The writers build on the storage they are given,
 * so nested parts can be moved into their parents. The readers differ in how they treat bad input:
 * a broken edge, CC entry or host automation entry is logged and skipped, whereas a broken vertex
 * or control connection throws. A container that is not an array ends the read in each of the list
 * readers. Data flows through return values alone, with no shared state.
 */
#include "Persistency/GraphJson.h"

#include "JsonAccess.h"

#include "Logging/Logging.h"

#include <boost/any.hpp>

#include <stdexcept>

namespace Vesk::Persistency {

namespace json = boost::json;

// The common shape of both edge kinds, which differ in the type text. The instances stand at the
// top level and the pins inside "connection", which is where edgeFields looks for them.
json::object gridEdgeToJson(std::string const& sourceInstance, std::string const& drainInstance, char const* type,
                            std::string const& source, std::string const& target, json::storage_ptr const& storage)
{
    // Boost.JSON makes an object of a braced list when each item is a pair that starts with a
    // string, so "connection" becomes a nested object. An item of another shape would turn it into
    // an array.
    return json::object({{"sourceInstance", sourceInstance},
                         {"drainInstance", drainInstance},
                         {"type", type},
                         {"connection", {{"source", source}, {"target", target}}}},
                        storage);
}

// A vertex without an annotation gets no "annotation" key at all, not a null.
json::value toJson(SavedGridState::Vertex const& vertex, json::storage_ptr const& storage)
{
    json::object object({{"instanceID", vertex.instanceId}}, storage);
    // The annotation must hold a json::value, which is what the vertex reader puts there; for
    // another type the cast throws boost::bad_any_cast. Casting to a reference avoids an extra
    // copy.
    if (vertex.annotation)
        object.emplace("annotation", boost::any_cast<json::value const&>(*vertex.annotation));
    return object;
}

// The type text must match the one the edge list reader compares with, or saved audio edges would
// be passed over on loading. The same goes for "MIDI" below.
json::value toJson(SavedGridState::Edges::AudioEdge const& edge, json::storage_ptr const& storage)
{
    return gridEdgeToJson(edge.sourceInstance, edge.drainInstance, "AUDIO", edge.source, edge.target, storage);
}

json::value toJson(SavedGridState::Edges::MidiEdge const& edge, json::storage_ptr const& storage)
{
    return gridEdgeToJson(edge.sourceInstance, edge.drainInstance, "MIDI", edge.source, edge.target, storage);
}

json::value toJson(SavedGridState::Edges const& edges, json::storage_ptr const& storage)
{
    // These calls go to the vector writer in the header, which calls the single-edge writers
    // above. Its result is known to be an array, so get_array cannot fail, and the contents are
    // moved out before the temporary value ends.
    auto array = std::move(toJson(edges.audio, storage).get_array());
    auto midi = std::move(toJson(edges.midi, storage).get_array());
    // Both arrays use the same storage, so moving the elements hands over their memory. With two
    // audio edges and one MIDI edge, the MIDI edge ends up at index 2.
    array.insert(array.end(), std::make_move_iterator(midi.begin()), std::make_move_iterator(midi.end()));
    return array;
}

// The entries follow the key order of the map, so equal mappings give the same array whatever
// order they were filled in.
json::value toJson(CcMap const& ccMapping, json::storage_ptr const& storage)
{
    json::array array(storage);
    array.reserve(ccMapping.size());
    for (auto const& [key, cc] : ccMapping)
        array.emplace_back(
            json::object({{"instanceID", key.instanceId}, {"parameterID", key.itemId}, {"ccFunction", cc}}, storage));
    return array;
}

// Groups the output by signal: one object for each signal, with its parameters listed under
// "connectedTo" in the order held.
json::value toJson(Engine::ParameterControlConnectionsDescriptor const& connections, json::storage_ptr const& storage)
{
    json::array array(storage);
    array.reserve(connections.size());
    for (auto const& [signal, parameters] : connections) {
        // A signal with no parameters still gets an object, with an empty array here, and the
        // reader takes that back as an empty list.
        json::array connectedTo(storage);
        connectedTo.reserve(parameters.size());
        for (auto const& parameter : parameters)
            connectedTo.emplace_back(
                json::object({{"instanceID", parameter.instanceId}, {"parameterID", parameter.itemId}}, storage));
        array.emplace_back(json::object(
            {{"signalInstanceID", signal.instanceId}, {"signalID", signal.itemId}, {"connectedTo", std::move(connectedTo)}},
            storage));
    }
    return array;
}

// Both halves of an entry are optional and their keys are left out when absent. An entry with
// neither is written as its index alone, so it is not lost on a save.
json::value toJson(Engine::HostAutomationMappingDescriptor const& hostAutomation, json::storage_ptr const& storage)
{
    json::array array(storage);
    array.reserve(hostAutomation.size());
    for (auto const& [index, entry] : hostAutomation) {
        json::object object({{"hostParameterIndex", index}}, storage);
        // The two ids are written together or not at all, which matches the reader: it builds a
        // parameter key when both are there.
        if (entry.first) {
            object.emplace("instanceID", entry.first->instanceId);
            object.emplace("parameterID", entry.first->itemId);
        }
        if (entry.second)
            object.emplace("name", *entry.second);
        array.emplace_back(std::move(object));
    }
    return array;
}

namespace fromJsonDetail {

namespace {
/// The text of a string value, or nothing.
std::optional<std::string> stringOf(json::object const& object, std::string_view key)
{
    // A value of the wrong type counts as missing, so callers need one test for both cases and can
    // choose their own error or carry on.
    auto const* value = Json::find(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return Json::toString(*value);
}
} // namespace

// The instance id is the one required key; without it the vertex is refused. Unlike the edge list
// reader, this one does not log and skip, so the caller decides what a broken vertex means.
RestoredGridState::Vertex fromJson(json::value const& value, fromJsonTag<RestoredGridState::Vertex, 1>)
{
    auto const* object = value.if_object();
    if (!object)
        throw std::invalid_argument("GridVertex must be converted from JSON object!");
    RestoredGridState::Vertex vertex;
    // Stored as a json::value inside the any, the type the writer casts back to. Wrapping
    // something else here would make the next save throw.
    if (auto const* annotation = Json::find(*object, "annotation"))
        vertex.annotation = boost::any(*annotation);
    auto id = stringOf(*object, "instanceID");
    if (!id)
        throw std::invalid_argument("Not a valid Vertex! No module or instance ID present or not a string!");
    vertex.instanceId = std::move(*id);
    return vertex;
}

namespace edgeDetail {
// Returns source instance, drain instance, source pin and target pin, in that order. All four have
// the same type, so a swap would still compile; the unpacking in gridEdgeFromJson relies on the
// order. The caller supplies the messages for the connection and the pins.
std::array<std::string, 4> edgeFields(json::value const& value, EdgeRefusals const& refusals)
{
    auto const* object = value.if_object();
    if (!object)
        throw std::invalid_argument("GridEdge must convert from JSON object!");
    auto source = stringOf(*object, "sourceInstance");
    auto drain = stringOf(*object, "drainInstance");
    if (!source || !drain)
        throw std::invalid_argument("Not a valid GridEdge! sourceInstance or drainInstance missing or invalid.");
    auto const* connectionValue = Json::find(*object, "connection");
    // A missing key and a value that is not an object both give null here, so one test covers
    // them.
    auto const* connection = connectionValue ? connectionValue->if_object() : nullptr;
    if (!connection)
        throw std::invalid_argument(refusals.connection);
    auto sourcePin = stringOf(*connection, "source");
    auto targetPin = stringOf(*connection, "target");
    if (!sourcePin || !targetPin)
        throw std::invalid_argument(refusals.pins);
    return {std::move(*source), std::move(*drain), std::move(*sourcePin), std::move(*targetPin)};
}

// Walks the array and leaves the meaning of the type to the callback. An element that is not an
// object throws from here, outside the callback, so a handler inside the callback does not catch
// it and the walk ends.
void forEachTypedEdge(json::value const& value,
                      std::function<void(json::value const& type, json::value const& edge)> const& readEdge)
{
    auto const* array = value.if_array();
    if (!array)
        throw std::invalid_argument("GridEdges must convert from JSON array!");
    for (auto const& element : *array) {
        auto const* object = element.if_object();
        if (!object)
            throw std::invalid_argument("GridEdge must convert from JSON object!");
        // An edge without a "type" key is passed over without a message.
        if (auto const* type = Json::find(*object, "type"))
            readEdge(*type, element);
    }
}

// One body serves both edge kinds because their constructors take the same four strings in the
// same order.
template <typename Edge>
Edge gridEdgeFromJson(json::value const& value)
{
    auto const [source, drain, sourcePin, targetPin] =
        edgeFields(value, {"Not a valid GridEdge! \"connection\" missing or invalid.",
                           "Not a valid GridEdge! source or target missing or invalid."});
    return Edge(source, drain, sourcePin, targetPin);
}
// The template body is in this source file, so these instantiations are what other source files
// can link against. A further edge type would need its own line here.
template RestoredGridState::Edges::AudioEdge gridEdgeFromJson<RestoredGridState::Edges::AudioEdge>(json::value const&);
template RestoredGridState::Edges::MidiEdge gridEdgeFromJson<RestoredGridState::Edges::MidiEdge>(json::value const&);
} // namespace edgeDetail

RestoredGridState::Edges::AudioEdge fromJson(json::value const& value, fromJsonTag<RestoredGridState::Edges::AudioEdge, 1>)
{
    return edgeDetail::gridEdgeFromJson<RestoredGridState::Edges::AudioEdge>(value);
}

RestoredGridState::Edges::MidiEdge fromJson(json::value const& value, fromJsonTag<RestoredGridState::Edges::MidiEdge, 1>)
{
    return edgeDetail::gridEdgeFromJson<RestoredGridState::Edges::MidiEdge>(value);
}

// Sorts the mixed array back into two lists, keeping the order within each. A type other than
// "AUDIO" or "MIDI" adds to neither list and is not logged.
RestoredGridState::Edges fromJson(json::value const& value, fromJsonTag<RestoredGridState::Edges, 1>)
{
    RestoredGridState::Edges edges;
    // A saved grid loses only its broken edges: each is logged and skipped.
    edgeDetail::forEachTypedEdge(value, [&](json::value const& type, json::value const& element) {
        // The try sits inside the callback so that one bad edge does not stop the walk. It catches
        // std::invalid_argument, the type edgeFields throws; other exceptions still leave the
        // function.
        try {
            if (access::isString(type, "AUDIO"))
                edges.audio.push_back(fromJsonDetail::fromJson<RestoredGridState::Edges::AudioEdge, 1>(element));
            else if (access::isString(type, "MIDI"))
                edges.midi.push_back(fromJsonDetail::fromJson<RestoredGridState::Edges::MidiEdge, 1>(element));
        } catch (std::invalid_argument const& error) {
            VESK_LOG(Logging::ERROR) << "Unable to restore grid edge: " << error.what();
        }
    });
    return edges;
}

// The value itself must be an array, since that check lies outside the try. Inside the list, one
// bad entry costs that entry alone.
CcMap fromJson(json::value const& value, fromJsonTag<CcMap, 1>)
{
    CcMap map;
    for (auto const& element : Json::asArray(value)) {
        std::uint8_t cc{};
        Engine::ParameterMappingKey key;
        try {
            auto const& object = Json::asObject(element);
            key = {access::requiredString(object, "instanceID"), access::requiredString(object, "parameterID")};
            // Read before anything is added to the map, so a failure here leaves no half-made
            // mapping behind.
            cc = Json::toExactInteger<std::uint8_t>(Json::at(object, "ccFunction"));
        } catch (boost::system::system_error const& error) {
            VESK_LOG(Logging::ERROR) << "Error when parsing MIDI CC mapping data: " << Json::errorText(error);
            continue;
        }
        // Keeps 0 to 127: 127 is accepted, 128 is logged and skipped.
        if (cc >= 128) {
            // Converted to a string first because a std::uint8_t streams as a character and not as
            // a number.
            VESK_LOG(Logging::ERROR) << "MIDI CC mapping refers to invalid CC function " << std::to_string(cc);
            continue;
        }
        // emplace does not overwrite, so when a parameter is listed twice the first valid entry
        // wins. An entry skipped above does not take the place: with 200 and then 7 for the same
        // key, 7 is stored.
        map.emplace(std::move(key), cc);
    }
    return map;
}

// All or nothing, unlike the CC mapping: one broken connection, or one broken parameter within it,
// refuses the whole set.
Engine::ParameterControlConnectionsDescriptor fromJson(json::value const& value,
                                                       fromJsonTag<Engine::ParameterControlConnectionsDescriptor, 1>)
{
    Engine::ParameterControlConnectionsDescriptor connections;
    for (auto const& element : Json::asArray(value)) {
        // Whatever goes wrong inside an entry is turned into one std::invalid_argument, so callers
        // see a single type for it. A value that is not an array fails outside this try and keeps
        // its own exception.
        try {
            auto const& object = Json::asObject(element);
            auto const& connectedTo = Json::asArray(Json::at(object, "connectedTo"));
            Engine::ParameterControlSignalMappingKey signal{access::requiredString(object, "signalInstanceID"),
                                                            access::requiredString(object, "signalID")};
            // Filled completely before the signal is added, so a signal is not stored with part of
            // its parameters.
            std::vector<Engine::ParameterMappingKey> parameters;
            parameters.reserve(connectedTo.size());
            for (auto const& entry : connectedTo) {
                auto const& parameter = Json::asObject(entry);
                parameters.emplace_back(access::requiredString(parameter, "instanceID"),
                                        access::requiredString(parameter, "parameterID"));
            }
            connections.emplace(std::move(signal), std::move(parameters));
        } catch (std::exception const&) {
            throw std::invalid_argument("Error parsing parameter signal connection");
        }
    }
    return connections;
}

// The index is the one key an entry must have. The ids and the name are optional, and one of the
// wrong type is treated as absent.
Engine::HostAutomationMappingDescriptor fromJson(json::value const& value,
                                                 fromJsonTag<Engine::HostAutomationMappingDescriptor, 1>)
{
    Engine::HostAutomationMappingDescriptor table;
    for (auto const& element : Json::asArray(value)) {
        std::uint16_t index{};
        std::optional<Engine::ParameterMappingKey> parameter;
        std::optional<std::string> name;
        try {
            auto const& object = Json::asObject(element);
            auto instanceId = stringOf(object, "instanceID");
            auto parameterId = stringOf(object, "parameterID");
            name = stringOf(object, "name");
            // A missing or unsuitable index throws, and the handler below logs it and moves on to
            // the next entry.
            index = Json::toExactInteger<std::uint16_t>(Json::at(object, "hostParameterIndex"));
            // One id without the other is ignored, but the entry stays: index 3 with "instanceID"
            // alone and a name is loaded as a named entry with no parameter.
            if (instanceId && parameterId)
                parameter.emplace(*instanceId, *parameterId);
        } catch (boost::system::system_error const& error) {
            VESK_LOG(Logging::ERROR) << "Error when parsing Host Automation mapping data: " << Json::errorText(error);
            continue;
        }
        // Done after the try, so entries that failed have already been left by `continue` and do
        // not reach the table.
        table.emplace(index, std::make_pair(std::move(parameter), std::move(name)));
    }
    return table;
}

} // namespace fromJsonDetail
} // namespace Vesk::Persistency
