/*
 * Converts a manifest of devices between JSON text and Manifest objects. Reading parses the
 * stream, then value_to finds the tag_invoke overload here, which passes each element of "devices"
 * to readDevice; writing takes the reverse path through value_from and writeDevice. A device with
 * a missing or mistyped required field throws, so one bad entry rejects the whole manifest.
 */
#include "Persistency/Manifest.h"

#include "Json/Json.h"
#include "Persistency/JsonLoading.h"

#include <boost/any.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <stdexcept>

namespace Vesk::Persistency::Manifest
{
namespace JsonLayer = ::Vesk::Json;

Engine::DeviceDescriptor readDevice(boost::json::value const& value, NsTag)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        throw std::invalid_argument("root of DeviceDescriptor must be object");
    // Gives null both for a missing key and for a value that is not a string, so one null check
    // covers both. The pointer refers into `value`; the strings are copied only in the return
    // statement.
    auto text = [object](char const* key) -> boost::json::string const* {
        const auto* member = object->if_contains(key);
        return member != nullptr ? member->if_string() : nullptr;
    };
    const auto* instanceID = text("instanceID");
    if (instanceID == nullptr)
        throw std::invalid_argument("instanceId field invalid");
    const auto* moduleID = text("moduleID");
    if (moduleID == nullptr)
        throw std::invalid_argument("moduleId field invalid");
    const auto* assets = object->if_contains("assets");
    if (assets == nullptr || !assets->is_array())
        throw std::invalid_argument("assets field is invalid");
    // Optional, and of any JSON type. The any must hold exactly a boost::json::value, because
    // writeDevice casts to that type. An explicit null still counts as given.
    std::optional<boost::any> annotation;
    if (const auto* given = object->if_contains("instanceAnnotation"))
        annotation.emplace(boost::json::value(*given));
    // Duplicates collapse: ["b", "a", "b"] yields the two entries "a" and "b".
    std::set<std::string> assetSet;
    for (const auto& asset : assets->get_array())
        assetSet.emplace(JsonLayer::asString(asset));
    return {std::string(*instanceID), std::string(*moduleID), std::move(annotation), std::move(assetSet)};
}

boost::json::value writeDevice(Engine::DeviceDescriptor const& device, NsTag)
{
    boost::json::array assets;
    for (const auto& asset : device.assets)
        assets.emplace_back(asset);
    boost::json::object object{
        {"instanceID", device.instanceID}, {"moduleID", device.moduleID}, {"assets", std::move(assets)}};
    // An absent annotation leaves the key out. One holding any other type than boost::json::value
    // makes the cast throw boost::bad_any_cast.
    if (device.instanceAnnotation)
        object.emplace("instanceAnnotation", boost::any_cast<boost::json::value const&>(*device.instanceAnnotation));
    return object;
}

Manifest tag_invoke(boost::json::value_to_tag<Manifest>, boost::json::value const& value)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        throw std::invalid_argument("Manifest must be JSON object!");
    const auto* devices = object->if_contains("devices");
    if (devices == nullptr || !devices->is_array())
        throw std::invalid_argument("devices field has invalid type");
    Manifest manifest;
    manifest.devices.reserve(devices->get_array().size());
    for (const auto& device : devices->get_array())
        manifest.devices.push_back(readDevice(device));
    return manifest;
}

void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, Manifest const& manifest)
{
    boost::json::array devices;
    devices.reserve(manifest.devices.size());
    for (const auto& device : manifest.devices)
        devices.push_back(writeDevice(device));
    // "devices" is written even when empty, since the reader refuses an object without that array.
    value = boost::json::object{{"devices", std::move(devices)}};
}

namespace Reader
{
Manifest readManifest(std::istream& in) { return boost::json::value_to<Manifest>(Json::loadFromStream(in)); }
} // namespace Reader

namespace Writer
{
void writeManifest(std::ostream& out, Manifest const& manifest) { out << boost::json::value_from(manifest); }
} // namespace Writer
} // namespace Vesk::Persistency::Manifest
