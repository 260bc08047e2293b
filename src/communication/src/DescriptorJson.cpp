/*
 * Turns engine descriptors into the JSON objects and arrays sent to the page. Parameter, property
 * and observable descriptions go through the persistency visitors set to their UI form, while
 * modules, pins, signals and instances are written here member by member. Lists share one helper
 * that calls the overload for a single element, so writing an instance also writes the lists below
 * it. The caller's storage is handed down through these levels, which lets finished children be
 * moved into their parents, because boost.json moves between equal resources and copies otherwise.
 */
#include "communication/DescriptorJson.h"

#include "Persistency/InstanceJson.h"

#include "Json/Json.h"

#include <boost/any.hpp>
#include <boost/json/array.hpp>

#include <array>
#include <stdexcept>
#include <utility>
#include <variant>

namespace Vesk::communication {

namespace json = boost::json;

namespace JSONConversion_detail {

namespace {
// The storage comes in by value and is moved on, so a counted resource gains one reference per
// visitor rather than one at each hand-over.
Persistency::ElementWriting uiForm(json::storage_ptr storage)
{
    return Persistency::ElementWriting{Persistency::ElementForm::UI, {}, std::move(storage)};
}
} // namespace

ParameterDescriptionToJSONVisitor::ParameterDescriptionToJSONVisitor(json::storage_ptr storage)
    : Persistency::JSONConversion_detail::ParameterDescriptionToJSONVisitor{uiForm(std::move(storage))}
{
}

// The base is the visitor for property descriptions, so a whole description is written, not a bare
// value.
PropertyValueToJSONVisitor::PropertyValueToJSONVisitor(json::storage_ptr storage)
    : Persistency::JSONConversion_detail::PropertyDescriptionToJSONVisitor{uiForm(std::move(storage))}
{
}

ObservableDescriptionToJSONVisitor::ObservableDescriptionToJSONVisitor(json::storage_ptr storage)
    : Persistency::JSONConversion_detail::ObservableDescriptionToJSONVisitor{uiForm(std::move(storage))}
{
}

} // namespace JSONConversion_detail

json::object toJson(Engine::ParameterDescription const& description, json::storage_ptr const& storage)
{
    // The visitor is a temporary that lives just for this call; the returned object keeps its own
    // reference to the storage.
    return std::visit(JSONConversion_detail::ParameterDescriptionToJSONVisitor(storage), description);
}

json::object toJson(Engine::PropertyDescription const& description, json::storage_ptr const& storage)
{
    return std::visit(JSONConversion_detail::PropertyValueToJSONVisitor(storage), description);
}

json::object toJson(Engine::ObservableDescription const& description, json::storage_ptr const& storage)
{
    return std::visit(JSONConversion_detail::ObservableDescriptionToJSONVisitor(storage), description);
}

namespace {

/// An array with one written object per element, in order.
template <typename T>
json::value arrayOf(std::vector<T> const& elements, json::storage_ptr const& storage)
{
    // Reserving matters most on a monotonic resource, where each outgrown buffer would stay
    // allocated until the resource ends.
    json::array array(storage);
    array.reserve(elements.size());
    // The qualified call sees only overloads declared before this template and turns off
    // argument-dependent lookup, so a new element type needs its toJson declared in the header.
    for (auto const& element : elements)
        array.emplace_back(communication::toJson(element, storage));
    return array;
}

char const* categoryText(Engine::ModuleCategory category) noexcept
{
    // The enum's numeric value is the index, so the order here must follow Engine::ModuleCategory.
    // Values 3 to 6 all become "io", and 7 or above gives "other".
    static constexpr std::array<char const*, 7> texts{"instrument", "audio-effect", "midi-effect", "io",
                                                      "io",         "io",           "io"};
    // The cast to an unsigned type turns a negative value into a huge index, so one upper bound
    // test covers both ends.
    auto const index = static_cast<std::size_t>(category);
    return index < texts.size() ? texts[index] : "other";
}

/// The stored form refuses an unknown kind; the page is shown an empty type.
char const* signalTypeText(Engine::ParameterType type) noexcept
{
    // Indexed by the enum's numeric value like the categories: 2 gives "enum", while 4 falls
    // outside and gives the empty text.
    static constexpr std::array<char const*, 4> texts{"float", "int", "enum", "bool"};
    auto const index = static_cast<std::size_t>(type);
    return index < texts.size() ? texts[index] : "";
}

} // namespace

json::object toJson(Engine::ModuleDescriptor const& descriptor, json::storage_ptr const& storage)
{
    // The names and ids are copied onto the storage; the two pin arrays already live there and are
    // moved in.
    return json::object({{"name", descriptor.name},
                         {"id", descriptor.moduleID},
                         {"category", categoryText(descriptor.category)},
                         {"inputs", communication::toJson(descriptor.inputs, storage)},
                         {"outputs", communication::toJson(descriptor.outputs, storage)}},
                        storage);
}

json::value toJson(std::vector<Engine::ModuleDescriptor> const& descriptors, json::storage_ptr const& storage)
{
    return arrayOf(descriptors, storage);
}

json::object toJson(Engine::ModulePinDescriptor const& pin, json::storage_ptr const& storage)
{
    // The type word comes from the persistency code, unlike the signal types, whose words are kept
    // in this file.
    return json::object({{"id", pin.modulePinID}, {"name", pin.modulePinName}, {"type", Persistency::pinTypeText(pin.type)}},
                        storage);
}

json::value toJson(std::vector<Engine::ModulePinDescriptor> const& pins, json::storage_ptr const& storage)
{
    return arrayOf(pins, storage);
}

json::value toJson(Engine::ParameterControlSignalDescriptor const& signal, json::storage_ptr const& storage)
{
    return json::object({{"parameterControlSignalID", signal.parameterControlSignalID},
                         {"parameterControlSignalName", signal.parameterControlSignalName},
                         {"type", signalTypeText(signal.type)}},
                        storage);
}

json::object toJson(Engine::ModuleInstanceDescriptor const& descriptor, json::storage_ptr const& storage)
{
    json::object object(storage);
    // Ten members are written for every instance and "annotation" is the eleventh, so the table is
    // allocated once. A new member should raise this number.
    object.reserve(11);
    // A boost.json object keeps insertion order, so the order of these calls is the order of the
    // members in the text.
    object.emplace("moduleID", descriptor.moduleID);
    object.emplace("instanceID", descriptor.instanceID);
    object.emplace("moduleName", descriptor.moduleName);
    object.emplace("moduleVersion", descriptor.moduleVersion);
    object.emplace("parameters", arrayOf(descriptor.parameters, storage));
    object.emplace("properties", arrayOf(descriptor.properties, storage));
    object.emplace("parameterControlSignals", arrayOf(descriptor.parameterControlSignals, storage));
    object.emplace("observables", arrayOf(descriptor.observables, storage));
    object.emplace("inputs", communication::toJson(descriptor.inputs, storage));
    object.emplace("outputs", communication::toJson(descriptor.outputs, storage));
    // Without an annotation the member is left out, not written as null. An annotation holding any
    // type but a JSON value throws boost::bad_any_cast, and the whole descriptor is then
    // abandoned. The cast to a reference avoids an extra copy before emplace copies the value onto
    // the object's storage.
    if (descriptor.annotation)
        object.emplace("annotation", boost::any_cast<json::value const&>(*descriptor.annotation));
    return object;
}

json::value toJson(std::vector<Engine::ModuleInstanceDescriptor> const& descriptors, json::storage_ptr const& storage)
{
    return arrayOf(descriptors, storage);
}

json::object toJson(Engine::ParameterMappingKey const& key, json::storage_ptr const& storage)
{
    // The key's itemId goes out under the name "parameterID".
    return json::object({{"instanceID", key.instanceId}, {"parameterID", key.itemId}}, storage);
}

json::value toJson(Persistency::CcMap const& ccMapping, json::storage_ptr const& storage)
{
    // The page is sent the stored table as it stands.
    return Persistency::toJson(ccMapping, storage);
}

json::value toJson(Engine::JSONString const& text, json::storage_ptr const& storage)
{
    // The text becomes a nested document rather than a quoted string. A text that is not JSON
    // throws, so callers should convert before they append anything.
    return Json::parseDocument(text.value, storage);
}

} // namespace Vesk::communication
