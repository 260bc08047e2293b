#pragma once

// The stored JSON of module instance descriptors (read in versions 1 to 3,
// written in version 3), of their pins and control signals, and the typed
// field getters with fixed messages that the stored-form readers share.

#include "Persistency/DescriptorJson.h"
#include "Persistency/FromJson.h"
#include "Persistency/ToJson.h"

#include "Engine/ModuleDescriptors.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Persistency {

namespace fromJsonDetail {

/// One key of an object, converted to T, with a fixed message:
///   std::string          std::invalid_argument "No <key> present or not a string!"
///   boost::json::array   std::invalid_argument "No <key> present or not an array!"
///   std::uint32_t        a whole number in 0..4294967295; any other number is
///                        boost.json's not_exact, a missing key or another kind
///                        std::invalid_argument "No <key> present or not an integer!"
///   std::optional<std::string>  empty for a missing key or another kind; never throws
template <typename T>
T get(boost::json::object const& object, std::string_view key);

template <>
std::string get<std::string>(boost::json::object const& object, std::string_view key);
template <>
boost::json::array get<boost::json::array>(boost::json::object const& object, std::string_view key);
template <>
std::uint32_t get<std::uint32_t>(boost::json::object const& object, std::string_view key);
template <>
std::optional<std::string> get<std::optional<std::string>>(boost::json::object const& object, std::string_view key);

/// Any value but an object: std::invalid_argument "Module Instance must be
/// converted from JSON object!". The first failing key ends the read.
Engine::ModuleInstanceDescriptor fromJson(boost::json::value const& value,
                                          fromJsonTag<Engine::ModuleInstanceDescriptor, 1>);
Engine::ModuleInstanceDescriptor fromJson(boost::json::value const& value,
                                          fromJsonTag<Engine::ModuleInstanceDescriptor, 2>);
Engine::ModuleInstanceDescriptor fromJson(boost::json::value const& value,
                                          fromJsonTag<Engine::ModuleInstanceDescriptor, 3>);
/// "type" other than "AUDIO" or "MIDI": std::invalid_argument "Unknown pin type!".
Engine::ModulePinDescriptor fromJson(boost::json::value const& value, fromJsonTag<Engine::ModulePinDescriptor, 1>);
/// "type" other than "float", "int", "enum" or "bool": std::invalid_argument
/// "Unknown parameter type!".
Engine::ParameterControlSignalDescriptor fromJson(boost::json::value const& value,
                                                  fromJsonTag<Engine::ParameterControlSignalDescriptor, 1>);

} // namespace fromJsonDetail

/// "AUDIO" or "MIDI", the pin types' texts of the stored and the UI forms;
/// std::invalid_argument "Unknown pin type!" for another type.
char const* pinTypeText(Engine::ModulePinType type);

/// The elements of an array, in order; a non-array is std::invalid_argument
/// "Vector must convert from JSON array!". Made for vectors of
/// ModulePinDescriptor and of ParameterControlSignalDescriptor, version 1.
template <typename Sequence, unsigned Version>
Sequence fromJson(boost::json::value const& value);

} // namespace Vesk::Persistency
