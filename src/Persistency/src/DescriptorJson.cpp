#include "Persistency/DescriptorJson.h"

#include "JsonAccess.h"

#include "Logging/Logging.h"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Vesk::Persistency {

namespace json = boost::json;
using namespace std::string_view_literals;
using access::isString;
using access::optionalString;
using access::requiredString;

namespace {

/// A form-F number; a substituted non-finite one is logged in the stored form.
json::value floatValue(float value, ElementWriting const& writing, std::string_view itemId, std::string_view key)
{
    auto const written = Json::formF(value);
    if (written.substituted && writing.form == ElementForm::Stored) {
        VESK_LOG_WARN << "Non-finite number " << (std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf") << " in \"" << key << "\" of '" << itemId << "' of instance '"
                      << writing.instanceId << "' written as " << json::serialize(json::value(written.value));
    }
    return written.value;
}

json::array stringArray(std::vector<std::string> const& strings, json::storage_ptr const& storage)
{
    json::array array(storage);
    array.reserve(strings.size());
    for (auto const& string : strings)
        array.emplace_back(string);
    return array;
}

std::vector<std::string> readOptions(json::object const& object)
{
    auto const& array = Json::asArray(Json::at(object, "options"));
    std::vector<std::string> options;
    options.reserve(array.size());
    for (auto const& option : array)
        options.push_back(Json::toString(option));
    return options;
}

} // namespace

namespace JSONConversion_detail {

json::object ParameterDescriptionToJSONVisitor::operator()(Engine::BooleanParameterDescriptor const& d) const
{
    return json::object({{"parameterID", d.parameterID},
            {"parameterName", d.parameterName},
            {"type", "bool"},
            {"value", d.value},
            {"displayValue", d.displayValue}}, writing.storage);
}

json::object ParameterDescriptionToJSONVisitor::operator()(Engine::EnumParameterDescriptor const& d) const
{
    return json::object({{"parameterID", d.parameterID},
            {"parameterName", d.parameterName},
            {"type", "enum"},
            {"value", d.value},
            {"options", stringArray(d.options, writing.storage)},
            {"displayValue", d.displayValue}}, writing.storage);
}

json::object ParameterDescriptionToJSONVisitor::operator()(Engine::FloatParameterDescriptor const& d) const
{
    float const value = writing.form == ElementForm::UI ? d.normalisedValue.value().value : d.value.value;
    return json::object({{"parameterID", d.parameterID},
            {"parameterName", d.parameterName},
            {"type", "float"},
            {"value", floatValue(value, writing, d.parameterID, "value")},
            {"min", floatValue(d.min, writing, d.parameterID, "min")},
            {"max", floatValue(d.max, writing, d.parameterID, "max")},
            {"displayMin", d.displayMin},
            {"displayMax", d.displayMax},
            {"unit", d.unit},
            {"displayValue", d.displayValue}}, writing.storage);
}

json::object ParameterDescriptionToJSONVisitor::operator()(Engine::IntegerParameterDescriptor const& d) const
{
    return json::object({{"parameterID", d.parameterID},
            {"parameterName", d.parameterName},
            {"type", "int"},
            {"value", d.value},
            {"min", d.min},
            {"max", d.max},
            {"displayMin", d.displayMin},
            {"displayMax", d.displayMax},
            {"unit", d.unit},
            {"displayValue", d.displayValue}}, writing.storage);
}

json::object PropertyDescriptionToJSONVisitor::operator()(Engine::BooleanPropertyDescriptor const& d) const
{
    return json::object({{"propertyID", d.propertyID}, {"propertyName", d.propertyName}, {"type", "bool"}, {"value", d.value}}, writing.storage);
}

json::object PropertyDescriptionToJSONVisitor::operator()(Engine::EnumPropertyDescriptor const& d) const
{
    return json::object({{"propertyID", d.propertyID},
            {"propertyName", d.propertyName},
            {"type", "enum"},
            {"value", d.value},
            {"options", stringArray(d.options, writing.storage)}}, writing.storage);
}

json::object PropertyDescriptionToJSONVisitor::operator()(Engine::RangePropertyDescriptor<float> const& d) const
{
    return json::object({{"propertyID", d.propertyID},
            {"propertyName", d.propertyName},
            {"type", "float"},
            {"value", floatValue(d.value, writing, d.propertyID, "value")},
            {"min", floatValue(d.min, writing, d.propertyID, "min")},
            {"max", floatValue(d.max, writing, d.propertyID, "max")},
            {"unit", d.unit}}, writing.storage);
}

json::object PropertyDescriptionToJSONVisitor::operator()(Engine::RangePropertyDescriptor<int> const& d) const
{
    return json::object({{"propertyID", d.propertyID},
            {"propertyName", d.propertyName},
            {"type", "int"},
            {"value", d.value},
            {"min", d.min},
            {"max", d.max},
            {"unit", d.unit}}, writing.storage);
}

json::object PropertyDescriptionToJSONVisitor::operator()(Engine::StringPropertyDescriptor const& d) const
{
    return json::object({{"propertyID", d.propertyID}, {"propertyName", d.propertyName}, {"type", "string"}, {"value", d.value}}, writing.storage);
}

json::object PropertyDescriptionToJSONVisitor::operator()(Engine::JSONPropertyDescriptor const& d) const
{
    return json::object({{"propertyID", d.propertyID},
            {"propertyName", d.propertyName},
            {"type", writing.form == ElementForm::UI ? "object" : "json"},
            {"value", Json::parseDocument(d.value, writing.storage)}}, writing.storage);
}

json::object ObservableDescriptionToJSONVisitor::operator()(Engine::FloatObservableDescriptor const& d) const
{
    return json::object({{"observableID", d.observableID},
            {"observableName", d.observableName},
            {"type", "float"},
            {"value", floatValue(d.value, writing, d.observableID, "value")},
            {"min", floatValue(d.min, writing, d.observableID, "min")},
            {"max", floatValue(d.max, writing, d.observableID, "max")},
            {"displayMin", d.displayMin},
            {"displayMax", d.displayMax},
            {"unit", d.unit},
            {"displayValue", d.displayValue}}, writing.storage);
}

json::object ObservableDescriptionToJSONVisitor::operator()(Engine::IntegerObservableDescriptor const& d) const
{
    return json::object({{"observableID", d.observableID},
            {"observableName", d.observableName},
            {"type", "int"},
            {"value", d.value},
            {"min", d.min},
            {"max", d.max},
            {"displayMin", d.displayMin},
            {"displayMax", d.displayMax},
            {"unit", d.unit},
            {"displayValue", d.displayValue}}, writing.storage);
}

json::object ObservableDescriptionToJSONVisitor::operator()(Engine::BooleanObservableDescriptor const& d) const
{
    return json::object({{"observableID", d.observableID},
            {"observableName", d.observableName},
            {"type", "bool"},
            {"value", d.value},
            {"displayValue", d.displayValue}}, writing.storage);
}

json::object ObservableDescriptionToJSONVisitor::operator()(Engine::MidiStateObservableDescriptor const& d) const
{
    json::array notes(writing.storage);
    notes.reserve(d.value.size());
    for (auto const entry : d.value)
        notes.emplace_back(json::array({entry.note, entry.velocity}, writing.storage));
    return json::object({{"observableID", d.observableID},
            {"observableName", d.observableName},
            {"type", "midi-state"},
            {"value", std::move(notes)},
            {"displayValue", d.displayValue}}, writing.storage);
}

} // namespace JSONConversion_detail

json::object toJson(Engine::ParameterDescription const& description, ElementWriting const& writing)
{
    return std::visit(JSONConversion_detail::ParameterDescriptionToJSONVisitor{writing}, description);
}

json::object toJson(Engine::PropertyDescription const& description, ElementWriting const& writing)
{
    return std::visit(JSONConversion_detail::PropertyDescriptionToJSONVisitor{writing}, description);
}

json::object toJson(Engine::ObservableDescription const& description, ElementWriting const& writing)
{
    return std::visit(JSONConversion_detail::ObservableDescriptionToJSONVisitor{writing}, description);
}

namespace fromJsonDetail {

Engine::ParameterDescription fromJson(json::value const& value, fromJsonTag<Engine::ParameterDescription, 1>)
{
    auto const& object = Json::asObject(value);
    auto const& type = Json::at(object, "type");
    auto const id = [&] { return requiredString(object, "parameterID"); };
    auto const name = [&] { return requiredString(object, "parameterName"); };
    if (isString(type, "float")) {
        auto parameterID = id();
        auto parameterName = name();
        auto const v = Json::toFloat(Json::at(object, "value"));
        auto const min = Json::toFloat(Json::at(object, "min"));
        auto const max = Json::toFloat(Json::at(object, "max"));
        auto const displayMin = optionalString(object, "displayMin");
        auto const displayMax = optionalString(object, "displayMax");
        auto const unit = requiredString(object, "unit");
        auto const displayValue = optionalString(object, "displayValue");
        return Engine::FloatParameterDescriptor(parameterID, parameterName, std::nullopt,
                                                Engine::DenormalisedValue<float>(v),
                                                Engine::DenormalisedValue<float>(min),
                                                Engine::DenormalisedValue<float>(max), displayMin, displayMax, unit,
                                                displayValue);
    }
    if (isString(type, "int")) {
        auto parameterID = id();
        auto parameterName = name();
        auto const v = Json::toInt32(Json::at(object, "value"));
        auto const min = Json::toInt32(Json::at(object, "min"));
        auto const max = Json::toInt32(Json::at(object, "max"));
        auto const displayMin = optionalString(object, "displayMin");
        auto const displayMax = optionalString(object, "displayMax");
        auto const unit = requiredString(object, "unit");
        auto const displayValue = optionalString(object, "displayValue");
        return Engine::IntegerParameterDescriptor(parameterID, parameterName, v, min, max, displayMin, displayMax, unit,
                                                  displayValue);
    }
    if (isString(type, "enum")) {
        Engine::EnumParameterDescriptor d;
        d.parameterID = id();
        d.parameterName = name();
        d.value = Json::toUint32(Json::at(object, "value"));
        d.options = readOptions(object);
        d.displayValue = optionalString(object, "displayValue");
        return d;
    }
    if (isString(type, "bool")) {
        Engine::BooleanParameterDescriptor d;
        d.parameterID = id();
        d.parameterName = name();
        d.value = Json::asBool(Json::at(object, "value"));
        d.displayValue = optionalString(object, "displayValue");
        return d;
    }
    throw std::invalid_argument("Unkown parameter type: " + Json::toString(type));
}

Engine::PropertyDescription fromJson(json::value const& value, fromJsonTag<Engine::PropertyDescription, 1>)
{
    auto const& object = Json::asObject(value);
    auto const& type = Json::at(object, "type");
    auto const id = [&] { return requiredString(object, "propertyID"); };
    auto const name = [&] { return requiredString(object, "propertyName"); };
    if (isString(type, "float")) {
        Engine::RangePropertyDescriptor<float> d;
        d.propertyID = id();
        d.propertyName = name();
        d.value = Json::toFloat(Json::at(object, "value"));
        d.min = Json::toFloat(Json::at(object, "min"));
        d.max = Json::toFloat(Json::at(object, "max"));
        d.unit = requiredString(object, "unit");
        return d;
    }
    if (isString(type, "int")) {
        Engine::RangePropertyDescriptor<int> d;
        d.propertyID = id();
        d.propertyName = name();
        d.value = Json::toInt32(Json::at(object, "value"));
        d.min = Json::toInt32(Json::at(object, "min"));
        d.max = Json::toInt32(Json::at(object, "max"));
        d.unit = requiredString(object, "unit");
        return d;
    }
    if (isString(type, "enum")) {
        Engine::EnumPropertyDescriptor d;
        d.propertyID = id();
        d.propertyName = name();
        d.value = Json::toUint32(Json::at(object, "value"));
        d.options = readOptions(object);
        return d;
    }
    if (isString(type, "bool")) {
        Engine::BooleanPropertyDescriptor d;
        d.propertyID = id();
        d.propertyName = name();
        d.value = Json::asBool(Json::at(object, "value"));
        return d;
    }
    if (isString(type, "string")) {
        Engine::StringPropertyDescriptor d;
        d.propertyID = id();
        d.propertyName = name();
        d.value = requiredString(object, "value");
        return d;
    }
    if (isString(type, "json")) {
        Engine::JSONPropertyDescriptor d;
        d.propertyID = id();
        d.propertyName = name();
        d.value = json::serialize(Json::at(object, "value"));
        return d;
    }
    throw std::invalid_argument("Unkown property type: " + Json::toString(type));
}

Engine::ObservableDescription fromJson(json::value const& value, fromJsonTag<Engine::ObservableDescription, 1>)
{
    auto const* object = value.if_object();
    if (!object)
        Json::fail(json::error::not_object);
    auto const* type = Json::find(*object, "type");
    if (!type)
        Json::fail(json::error::not_found);
    auto const* tag = type->if_string();
    if (!tag)
        throw std::invalid_argument("observable type is not a string!");
    if (*tag == "float")
        return fromJsonDetail::fromJson<Engine::FloatObservableDescriptor, 1>(value);
    if (*tag == "int")
        return fromJsonDetail::fromJson<Engine::IntegerObservableDescriptor, 1>(value);
    if (*tag == "bool")
        return fromJsonDetail::fromJson<Engine::BooleanObservableDescriptor, 1>(value);
    if (*tag == "midi-state")
        return fromJsonDetail::fromJson<Engine::MidiStateObservableDescriptor, 1>(value);
    throw std::invalid_argument("Unknown observable type: " + std::string(tag->data(), tag->size()));
}

Engine::FloatObservableDescriptor fromJson(json::value const& value, fromJsonTag<Engine::FloatObservableDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    auto const id = requiredString(object, "observableID");
    auto const name = requiredString(object, "observableName");
    auto const v = Json::toFloat(Json::at(object, "value"));
    auto const min = Json::toFloat(Json::at(object, "min"));
    auto const max = Json::toFloat(Json::at(object, "max"));
    auto const displayMin = requiredString(object, "displayMin");
    auto const displayMax = requiredString(object, "displayMax");
    auto const unit = requiredString(object, "unit");
    auto const displayValue = requiredString(object, "displayValue");
    return Engine::FloatObservableDescriptor(id, name, Engine::NormalisedValue(v), Engine::DenormalisedValue<float>(0.0f),
                                             Engine::DenormalisedValue<float>(min),
                                             Engine::DenormalisedValue<float>(max), displayMin, displayMax, unit,
                                             displayValue);
}

Engine::IntegerObservableDescriptor fromJson(json::value const& value,
                                             fromJsonTag<Engine::IntegerObservableDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    auto const id = requiredString(object, "observableID");
    auto const name = requiredString(object, "observableName");
    auto const v = Json::toInt32(Json::at(object, "value"));
    auto const min = Json::toInt32(Json::at(object, "min"));
    auto const max = Json::toInt32(Json::at(object, "max"));
    auto const displayMin = requiredString(object, "displayMin");
    auto const displayMax = requiredString(object, "displayMax");
    auto const unit = requiredString(object, "unit");
    auto const displayValue = requiredString(object, "displayValue");
    return Engine::IntegerObservableDescriptor(id, name, v, min, max, displayMin, displayMax, unit, displayValue);
}

Engine::BooleanObservableDescriptor fromJson(json::value const& value,
                                             fromJsonTag<Engine::BooleanObservableDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    auto const id = requiredString(object, "observableID");
    auto const name = requiredString(object, "observableName");
    auto const v = Json::asBool(Json::at(object, "value"));
    auto const displayValue = requiredString(object, "displayValue");
    return Engine::BooleanObservableDescriptor(id, name, v, displayValue);
}

Engine::MidiStateObservableDescriptor fromJson(json::value const& value,
                                               fromJsonTag<Engine::MidiStateObservableDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    std::vector<Engine::MidiStateObservableDescriptor::NoteVelocity> notes;
    if (auto const* entries = Json::at(object, "value").if_array()) {
        notes.reserve(entries->size());
        for (auto const& entry : *entries) {
            auto const* pair = entry.if_array();
            if (!pair || pair->size() != 2)
                throw std::invalid_argument("Midi state note entry must be a 2-element [note, velocity] array!");
            // Low 8 bits of each, without a range check.
            notes.push_back({static_cast<std::uint8_t>(Json::toInt32((*pair)[0])),
                             static_cast<std::uint8_t>(Json::toInt32((*pair)[1]))});
        }
    }
    auto const displayValue = optionalString(object, "displayValue");
    auto const id = requiredString(object, "observableID");
    auto const name = requiredString(object, "observableName");
    return Engine::MidiStateObservableDescriptor(id, name, std::move(notes), displayValue);
}

} // namespace fromJsonDetail
} // namespace Vesk::Persistency
