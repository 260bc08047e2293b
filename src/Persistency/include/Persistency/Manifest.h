#pragma once

// The manifest of an instrument or patch file: one device per module instance,
// naming its module kind and the sample URIs it uses.

#include "Engine/ModuleDescriptors.h"

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include <istream>
#include <ostream>
#include <vector>

namespace Vesk::Persistency::Manifest
{
struct Manifest
{
    std::vector<Engine::DeviceDescriptor> devices;
};

// The manifest's own JSON form of a device. Boost 1.81 has no conversion
// contexts, so the device conversions are these named functions rather than
// value_to/value_from overloads with a tag (other formats write the same type
// differently).
struct NsTag
{
};
// {"instanceID", "moduleID", "assets" (sorted), "instanceAnnotation" (only when present)}.
// Refusals are std::invalid_argument; an asset that is not a string the JSON library's error.
Engine::DeviceDescriptor readDevice(boost::json::value const& value, NsTag = {});
// An annotation that holds no JSON value throws boost::bad_any_cast.
boost::json::value writeDevice(Engine::DeviceDescriptor const& device, NsTag = {});

// {"devices": [device, ...]}; not an object: "Manifest must be JSON object!",
// "devices" missing or not an array: "devices field has invalid type".
Manifest tag_invoke(boost::json::value_to_tag<Manifest>, boost::json::value const& value);
void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, Manifest const& manifest);

namespace Reader
{
Manifest readManifest(std::istream& in);
} // namespace Reader
namespace Writer
{
void writeManifest(std::ostream& out, Manifest const& manifest);
} // namespace Writer
} // namespace Vesk::Persistency::Manifest
