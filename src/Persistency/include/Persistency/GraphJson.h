#pragma once

// The stored JSON of the module graph (vertices and one mixed edge array) and
// of the MIDI-CC, control-signal and host-automation tables. Writers take the
// graph's save state; readers give the form a restore replays. Each reader
// has its own policy for bad entries, documented with it.

#include "Persistency/FromJson.h"
#include "Persistency/ToJson.h"

#include "Engine/GridState.h"
#include "Engine/HostAutomationMapping.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <functional>
#include <string>

namespace Vesk::Persistency {

/// An edge object as the stored grid and the UI's notifications both write it:
/// "sourceInstance", "drainInstance", "type", then "connection" with "source"
/// and "target".
boost::json::object gridEdgeToJson(std::string const& sourceInstance, std::string const& drainInstance,
                                   char const* type, std::string const& source, std::string const& target,
                                   boost::json::storage_ptr const& storage);

} // namespace Vesk::Persistency

namespace Vesk::Persistency::fromJsonDetail {

using RestoredGridState = Engine::Commands::GridState;

/// std::invalid_argument for a non-object or one without a string "instanceID".
RestoredGridState::Vertex fromJson(boost::json::value const& value, fromJsonTag<RestoredGridState::Vertex, 1>);

namespace edgeDetail {
/// The one body of both edge readers ("type" is not looked at here);
/// std::invalid_argument for every malformed edge.
template <typename Edge>
Edge gridEdgeFromJson(boost::json::value const& value);

/// What a reader of edge objects says of a "connection" that is missing or
/// not an object, and of a "source" or "target" that is missing or not a
/// string; each reader has its own texts.
struct EdgeRefusals {
    char const* connection;
    char const* pins;
};

/// The checks every reader of edge objects makes, in order: an object, string
/// "sourceInstance" and "drainInstance", an object "connection", string
/// "source" and "target". Gives those four texts in that order, or throws
/// std::invalid_argument ("GridEdge must convert from JSON object!", "Not a
/// valid GridEdge! sourceInstance or drainInstance missing or invalid.", or
/// the reader's own text).
std::array<std::string, 4> edgeFields(boost::json::value const& value, EdgeRefusals const& refusals);

/// The walk every reader of a mixed edge array makes: a non-array or a
/// non-object entry refuses the whole list (std::invalid_argument "GridEdges
/// must convert from JSON array!" / "GridEdge must convert from JSON
/// object!"), an entry without "type" is skipped, and `readEdge` is given each
/// other entry with its "type". What a malformed edge does is the reader's own
/// policy and stays in `readEdge`.
void forEachTypedEdge(boost::json::value const& value,
                      std::function<void(boost::json::value const& type, boost::json::value const& edge)> const& readEdge);
} // namespace edgeDetail

RestoredGridState::Edges::AudioEdge fromJson(boost::json::value const& value,
                                             fromJsonTag<RestoredGridState::Edges::AudioEdge, 1>);
RestoredGridState::Edges::MidiEdge fromJson(boost::json::value const& value,
                                            fromJsonTag<RestoredGridState::Edges::MidiEdge, 1>);
/// A non-array or a non-object entry refuses the whole list
/// (std::invalid_argument); an entry without "type" or of a type other than
/// "AUDIO" and "MIDI" is skipped silently; a malformed edge is logged at ERROR
/// ("Unable to restore grid edge: …") and skipped.
RestoredGridState::Edges fromJson(boost::json::value const& value, fromJsonTag<RestoredGridState::Edges, 1>);
/// Bad entries are logged at ERROR and dropped one by one; the first entry of
/// a parameter wins. A non-array is boost.json's not_array.
CcMap fromJson(boost::json::value const& value, fromJsonTag<CcMap, 1>);
/// Any malformed entry refuses the whole table with std::invalid_argument
/// "Error parsing parameter signal connection"; the first entry of a signal wins.
Engine::ParameterControlConnectionsDescriptor fromJson(boost::json::value const& value,
                                                       fromJsonTag<Engine::ParameterControlConnectionsDescriptor, 1>);
/// Bad entries are logged at ERROR and dropped one by one; the first entry of
/// an index wins. A non-array is boost.json's not_array.
Engine::HostAutomationMappingDescriptor fromJson(boost::json::value const& value,
                                                 fromJsonTag<Engine::HostAutomationMappingDescriptor, 1>);

} // namespace Vesk::Persistency::fromJsonDetail
