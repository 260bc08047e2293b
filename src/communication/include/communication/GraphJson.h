#pragma once

// The module graph as the page edits it ("grid" / "change": readers of one
// vertex and of the whole edge array) and as the page is shown it ("grid" /
// "state": writers of vertices and edges).

#include "Engine/GridChange.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace Vesk::communication {

namespace fromJsonDetail {

/// Every reader throws std::invalid_argument with a fixed text and returns
/// nothing partial.
template <typename T>
T fromJson(boost::json::value const& value);

/// {"type": "instance" | "new-instance" | "io", "instanceID", "moduleID"?,
/// "presetPath"?, "vertexAnnotations"?, "instanceAnnotations"?}; a "moduleID"
/// or "presetPath" that is not a string counts as absent. "io" needs a module
/// id, "instance" takes neither id nor path, "new-instance" exactly one.
template <>
Engine::Commands::GridChange::Vertex fromJson<Engine::Commands::GridChange::Vertex>(boost::json::value const& value);

/// {"sourceInstance", "drainInstance", "connection": {"source", "target"}},
/// all strings; "type" is not looked at here.
template <>
Engine::Commands::GridChange::Edges::AudioEdge
fromJson<Engine::Commands::GridChange::Edges::AudioEdge>(boost::json::value const& value);
template <>
Engine::Commands::GridChange::Edges::MidiEdge
fromJson<Engine::Commands::GridChange::Edges::MidiEdge>(boost::json::value const& value);
/// The same shape; "source" is the signal id and "target" the parameter id.
template <>
Engine::Commands::GridChange::Edges::Signal
fromJson<Engine::Commands::GridChange::Edges::Signal>(boost::json::value const& value);

/// An array of edge objects sorted by "type" ("AUDIO", "MIDI", "SIGNAL") into
/// the three sequences, in array order. An element without "type" or of
/// another type is skipped; a non-object element or a malformed edge ends
/// the whole conversion.
template <>
Engine::Commands::GridChange::Edges
fromJson<Engine::Commands::GridChange::Edges>(boost::json::value const& value);

} // namespace fromJsonDetail

/// {"type": "io" | "instance", "instanceID", "moduleID" (I/O vertices only),
/// "vertexAnnotations" (when present)}; std::invalid_argument "unknown vertex
/// object type" for another kind.
boost::json::object toJson(Engine::Notifications::GridChange::Vertex const& vertex,
                           boost::json::storage_ptr const& storage = {});
/// {"sourceInstance", "drainInstance", "type", "connection": {"source", "target"}}.
boost::json::object toJson(Engine::Notifications::GridChange::Edges::AudioEdge const& edge,
                           boost::json::storage_ptr const& storage = {});
boost::json::object toJson(Engine::Notifications::GridChange::Edges::MidiEdge const& edge,
                           boost::json::storage_ptr const& storage = {});
boost::json::object toJson(Engine::Notifications::GridChange::Edges::Signal const& edge,
                           boost::json::storage_ptr const& storage = {});
/// One flat array: every audio edge, then every MIDI edge, then every signal edge.
boost::json::array toJson(Engine::Notifications::GridChange::Edges const& edges,
                          boost::json::storage_ptr const& storage = {});

} // namespace Vesk::communication
