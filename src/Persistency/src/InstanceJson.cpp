/*
 * Converts module instances, and the pins and control signals inside them, between JSON and the
 * engine's descriptors. Reading dispatches on a tag that carries the target type and a version:
 * version 1 of an instance tolerates some missing members and logs them, while versions 2 and 3
 * share one strict reader that refuses them with std::invalid_argument. The elements inside an
 * instance are read as version 1 whatever the instance's own version is. Writing goes through the
 * toJson overloads, which build on the caller's storage and produce the members that the version 3
 * reader asks for.
 */
#include "Persistency/InstanceJson.h"

#include "JsonAccess.h"

#include "Logging/Logging.h"

#include <boost/any.hpp>

#include <stdexcept>

namespace Vesk::Persistency {

namespace json = boost::json;

namespace fromJsonDetail {

// Absence and a wrong type give the same error, so a caller can't tell a missing key from, say, a
// number stored under it.
template <>
std::string get<std::string>(json::object const& object, std::string_view key)
{
    auto const* value = Json::find(object, key);
    if (!value || !value->is_string())
        throw std::invalid_argument("No " + std::string(key) + " present or not a string!");
    return Json::toString(*value);
}

namespace {
/// The array getter without its copy, for the readers here.
json::array const& arrayOf(json::object const& object, std::string_view key)
{
    auto const* value = Json::find(object, key);
    if (!value || !value->is_array())
        throw std::invalid_argument("No " + std::string(key) + " present or not an array!");
    // The reference points into the caller's object, so it is good only while that object lives
    // and the member stays in place.
    return value->get_array();
}
} // namespace

template <>
json::array get<json::array>(json::object const& object, std::string_view key)
{
    // The return type makes this a copy, so the result may outlive the object it came from.
    return arrayOf(object, key);
}

template <>
std::uint32_t get<std::uint32_t>(json::object const& object, std::string_view key)
{
    auto const* value = Json::find(object, key);
    // The test covers only the kind of value, so 2.5 passes it as well as 2. Whether the number
    // fits a std::uint32_t is left to toUint32.
    if (!value || !value->is_number())
        throw std::invalid_argument("No " + std::string(key) + " present or not an integer!");
    return Json::toUint32(*value);
}

// A member of the wrong type counts as absent here instead of throwing, which lets the version 1
// instance reader go on without a module name.
template <>
std::optional<std::string> get<std::optional<std::string>>(json::object const& object, std::string_view key)
{
    auto const* value = Json::find(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return Json::toString(*value);
}

namespace {

// Keeps the order of the array and reads its elements as version 1. The first element that throws
// loses the whole list; an empty array gives an empty vector.
template <typename T>
std::vector<T> elements(json::array const& array)
{
    std::vector<T> result;
    result.reserve(array.size());
    for (auto const& element : array)
        result.push_back(fromJsonDetail::fromJson<T, 1>(element));
    return result;
}

/// The instance's properties; a refused value names the instance's module.
std::vector<Engine::PropertyDescription> propertiesOf(json::object const& object,
                                                     Engine::ModuleInstanceDescriptor const& instance)
{
    // The element reader is handed only the property's JSON, not the instance around it, so the
    // exception is rebuilt with both ids. Callers must fill instanceID and moduleID before this
    // call, or the new exception would name no instance. Other exceptions pass through unchanged.
    try {
        return elements<Engine::PropertyDescription>(arrayOf(object, "properties"));
    } catch (PropertyTooLarge const& refused) {
        throw PropertyTooLarge(refused.propertyId, instance.instanceID, instance.moduleID);
    }
}

json::object const& instanceObject(json::value const& value)
{
    auto const* object = value.if_object();
    if (!object)
        throw std::invalid_argument("Module Instance must be converted from JSON object!");
    return *object;
}

Engine::Annotation annotationOf(json::object const& object)
{
    // The JSON value is kept as it is, undecoded, inside the boost::any; toJson relies on finding
    // a json::value there.
    if (auto const* annotation = Json::find(object, "annotation"))
        return boost::any(*annotation);
    return std::nullopt;
}

/// Version 1: a missing list is logged and read as empty.
template <typename Sequence>
Sequence lenientList(json::object const& object, std::string_view key, std::string const& instanceId)
{
    // Only a missing or non-array list is forgiven. An array that is present goes through the same
    // element readers as in the later versions, so one bad element still throws.
    auto const* value = Json::find(object, key);
    if (!value || !value->is_array()) {
        VESK_LOG(Logging::ERROR) << "Instance " << instanceId << " has no " << key << " field.";
        return {};
    }
    return Persistency::fromJson<Sequence, 1>(*value);
}

/// Versions 2 and 3, which differ only in "observables".
Engine::ModuleInstanceDescriptor readStrict(json::value const& value, bool withObservables)
{
    auto const& object = instanceObject(value);
    Engine::ModuleInstanceDescriptor d;
    d.moduleID = get<std::string>(object, "moduleID");
    d.instanceID = get<std::string>(object, "instanceID");
    d.moduleName = get<std::string>(object, "moduleName");
    d.moduleVersion = get<std::uint32_t>(object, "moduleVersion");
    d.parameters = elements<Engine::ParameterDescription>(arrayOf(object, "parameters"));
    d.properties = propertiesOf(object, d);
    d.parameterControlSignals = Persistency::fromJson<std::vector<Engine::ParameterControlSignalDescriptor>, 1>(
        arrayOf(object, "parameterControlSignals"));
    // For version 2 the member isn't even looked at, so observables stays default-constructed
    // although the object may hold such a list.
    if (withObservables)
        d.observables = elements<Engine::ObservableDescription>(arrayOf(object, "observables"));
    d.inputs = Persistency::fromJson<std::vector<Engine::ModulePinDescriptor>, 1>(arrayOf(object, "inputs"));
    d.outputs = Persistency::fromJson<std::vector<Engine::ModulePinDescriptor>, 1>(arrayOf(object, "outputs"));
    d.annotation = annotationOf(object);
    return d;
}

} // namespace

Engine::ModuleInstanceDescriptor fromJson(json::value const& value, fromJsonTag<Engine::ModuleInstanceDescriptor, 1>)
{
    auto const& object = instanceObject(value);
    Engine::ModuleInstanceDescriptor d;
    d.moduleID = get<std::string>(object, "moduleID");
    d.instanceID = get<std::string>(object, "instanceID");
    // A missing name is logged and moduleName stays default-constructed, whereas the ids,
    // parameters and properties are required in version 1 too.
    if (auto name = get<std::optional<std::string>>(object, "moduleName"))
        d.moduleName = std::move(*name);
    else
        VESK_LOG(Logging::ERROR) << "No module name present or not a string!";
    // Fixed without looking at the object: a moduleVersion member in version 1 data has no effect.
    d.moduleVersion = 1;
    d.parameters = elements<Engine::ParameterDescription>(arrayOf(object, "parameters"));
    d.properties = propertiesOf(object, d);
    // The instance id goes into the log line for a missing list, so it has to be read before these
    // three calls.
    d.parameterControlSignals = lenientList<std::vector<Engine::ParameterControlSignalDescriptor>>(
        object, "parameterControlSignals", d.instanceID);
    d.inputs = lenientList<std::vector<Engine::ModulePinDescriptor>>(object, "inputs", d.instanceID);
    d.outputs = lenientList<std::vector<Engine::ModulePinDescriptor>>(object, "outputs", d.instanceID);
    d.annotation = annotationOf(object);
    return d;
}

Engine::ModuleInstanceDescriptor fromJson(json::value const& value, fromJsonTag<Engine::ModuleInstanceDescriptor, 2>)
{
    return readStrict(value, false);
}

Engine::ModuleInstanceDescriptor fromJson(json::value const& value, fromJsonTag<Engine::ModuleInstanceDescriptor, 3>)
{
    return readStrict(value, true);
}

Engine::ModulePinDescriptor fromJson(json::value const& value, fromJsonTag<Engine::ModulePinDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    auto const& type = Json::at(object, "type");
    Engine::ModulePinType pinType{};
    // The match is exact and case-sensitive, so "audio" is refused. A new pin type needs a branch
    // here and a case in pinTypeText, or pins that were written could not be read back.
    if (access::isString(type, "AUDIO"))
        pinType = Engine::ModulePinType::Audio;
    else if (access::isString(type, "MIDI"))
        pinType = Engine::ModulePinType::Midi;
    else
        throw std::invalid_argument("Unknown pin type!");
    auto const name = access::requiredString(object, "modulePinName");
    auto const id = access::requiredString(object, "modulePinID");
    return {pinType, name, id};
}

Engine::ParameterControlSignalDescriptor fromJson(json::value const& value,
                                                  fromJsonTag<Engine::ParameterControlSignalDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    auto const& type = Json::at(object, "type");
    Engine::ParameterControlSignalDescriptor d;
    // These texts mirror parameterTypeText: Integral is written as "int", and "int" comes back as
    // Integral. Changing one side alone makes stored signals unreadable or gives them another
    // type.
    if (access::isString(type, "float"))
        d.type = Engine::ParameterType::Continuous;
    else if (access::isString(type, "int"))
        d.type = Engine::ParameterType::Integral;
    else if (access::isString(type, "enum"))
        d.type = Engine::ParameterType::Enumeration;
    else if (access::isString(type, "bool"))
        d.type = Engine::ParameterType::Boolean;
    else
        throw std::invalid_argument("Unknown parameter type!");
    d.parameterControlSignalID = access::requiredString(object, "parameterControlSignalID");
    d.parameterControlSignalName = access::requiredString(object, "parameterControlSignalName");
    return d;
}

} // namespace fromJsonDetail

// Gives the whole sequence or throws; no partial result gets out. Version selects the reader of
// the elements, since the array itself has no version. Sequence must offer value_type, reserve and
// push_back.
template <typename Sequence, unsigned Version>
Sequence fromJson(json::value const& value)
{
    auto const* array = value.if_array();
    if (!array)
        throw std::invalid_argument("Vector must convert from JSON array!");
    Sequence result;
    result.reserve(array->size());
    for (auto const& element : *array)
        result.push_back(fromJsonDetail::fromJson<typename Sequence::value_type, Version>(element));
    return result;
}

// The template's body is in this source file, so other sources can link only against what is
// instantiated here. A further element type needs its own instantiation.
template std::vector<Engine::ModulePinDescriptor> fromJson<std::vector<Engine::ModulePinDescriptor>, 1>(
    json::value const&);
template std::vector<Engine::ParameterControlSignalDescriptor>
fromJson<std::vector<Engine::ParameterControlSignalDescriptor>, 1>(json::value const&);

char const* pinTypeText(Engine::ModulePinType type)
{
    switch (type) {
    case Engine::ModulePinType::Audio:
        return "AUDIO";
    case Engine::ModulePinType::Midi:
        return "MIDI";
    // Reached by a value outside the named cases, such as a new enumerator. Throwing keeps a type
    // that the reader would refuse out of the JSON.
    default:
        throw std::invalid_argument("Unknown pin type!");
    }
}

namespace {
char const* parameterTypeText(Engine::ParameterType type)
{
    switch (type) {
    case Engine::ParameterType::Continuous:
        return "float";
    case Engine::ParameterType::Integral:
        return "int";
    case Engine::ParameterType::Enumeration:
        return "enum";
    case Engine::ParameterType::Boolean:
        return "bool";
    default:
        throw std::invalid_argument("Unknown parameter type!");
    }
}
} // namespace

json::object toJson(Engine::ModulePinDescriptor const& pin, json::storage_ptr const& storage)
{
    return json::object(
        {{"modulePinID", pin.modulePinID}, {"modulePinName", pin.modulePinName}, {"type", pinTypeText(pin.type)}},
        storage);
}

json::object toJson(Engine::ParameterControlSignalDescriptor const& signal, json::storage_ptr const& storage)
{
    return json::object({{"parameterControlSignalID", signal.parameterControlSignalID},
                         {"parameterControlSignalName", signal.parameterControlSignalName},
                         {"type", parameterTypeText(signal.type)}},
                        storage);
}

json::object toJson(Engine::ModuleInstanceDescriptor const& descriptor, json::storage_ptr const& storage)
{
    ElementWriting const writing{ElementForm::Stored, descriptor.instanceID, storage};
    // The array uses the same storage as the object below, because Boost.JSON can move a value
    // between containers that share a storage but has to copy it when the storages differ.
    auto const elements = [&](auto const& list) {
        json::array array(storage);
        array.reserve(list.size());
        for (auto const& element : list)
            array.emplace_back(toJson(element, writing));
        return array;
    };
    // Observables are written even when the list is empty, as the version 3 reader throws without
    // them. The object doesn't say which version it is (moduleVersion belongs to the module), so
    // whoever reads it back must know which tag to use.
    json::object object({{"moduleID", descriptor.moduleID},
                         {"instanceID", descriptor.instanceID},
                         {"moduleName", descriptor.moduleName},
                         {"moduleVersion", descriptor.moduleVersion},
                         {"parameters", elements(descriptor.parameters)},
                         {"properties", elements(descriptor.properties)},
                         {"parameterControlSignals", toJson(descriptor.parameterControlSignals, storage)},
                         {"observables", elements(descriptor.observables)},
                         {"inputs", toJson(descriptor.inputs, storage)},
                         {"outputs", toJson(descriptor.outputs, storage)}},
                        storage);
    // The annotation must hold a json::value, as annotationOf stores it; for another type any_cast
    // throws boost::bad_any_cast. Without an annotation the key is left out rather than written as
    // null.
    if (descriptor.annotation)
        object.emplace("annotation", boost::any_cast<json::value const&>(*descriptor.annotation));
    return object;
}

} // namespace Vesk::Persistency
