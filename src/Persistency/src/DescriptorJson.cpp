/*
 * Converts parameter, property and observable descriptions to JSON objects and back. On the way
 * out, toJson visits the variant with a visitor carrying the writing options; the visitor starts
 * the object through element() and then appends what its kind has, such as a range, texts or
 * options. On the way in, fromJson looks at "type" before the other keys, and that tag picks the
 * descriptor to build. The two directions meet in the stored form; the UI form is for output, and
 * its "object" type has no branch in the property reader. The functions keep no state between
 * calls, and a key that cannot be read ends the conversion with an exception.
 */
#include "Persistency/DescriptorJson.h"

#include "Engine/InstrumentLimits.h"

#include "JsonAccess.h"

#include "Logging/Logging.h"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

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
    // The result carries both the number to write and whether it replaced the original, so finite
    // and non-finite values take the same path. A NaN "min" of parameter p, for instance, is
    // stored as 0 and logged as "nan" under p.
    auto const written = Json::formF(value);
    if (written.substituted && writing.form == ElementForm::Stored) {
        // NaN is tested before the sign because a comparison with it is false: without that test
        // it would be reported as "inf". The replacement is printed through the JSON serialiser,
        // so the log shows it in JSON notation.
        VESK_LOG_WARN << "Non-finite number " << (std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf") << " in \"" << key << "\" of '" << itemId << "' of instance '"
                      << writing.instanceId << "' written as " << json::serialize(json::value(written.value));
    }
    return written.value;
}

// Keeps the order and any repeated strings. An empty list gives an empty array, so an enum's
// "options" key is written even when it has no options.
json::array stringArray(std::vector<std::string> const& strings, json::storage_ptr const& storage)
{
    // Boost.JSON moves a container into a parent on the same memory resource and copies it
    // otherwise. Building the array on the final storage spares that deep copy.
    json::array array(storage);
    array.reserve(strings.size());
    for (auto const& string : strings)
        array.emplace_back(string);
    return array;
}

/// The keys of an element's id and name, one pair for each kind of element.
struct ElementKeys {
    std::string_view id;
    std::string_view name;
};
// The readers below spell these key names out as literals, so a key renamed here must be renamed
// there too, or stored data no longer loads.
constexpr ElementKeys parameterKeys{"parameterID", "parameterName"};
constexpr ElementKeys propertyKeys{"propertyID", "propertyName"};
constexpr ElementKeys observableKeys{"observableID", "observableName"};

/// Every element starts with its id, its name, its type and its value, in
/// that order; the writers add what their kind has after these.
json::object element(ElementKeys keys, std::string const& id, std::string const& name, std::string_view type,
                     json::value value, json::storage_ptr const& storage)
{
    json::object object(storage);
    // Ten is the size of the largest element: the four common keys, "min" and "max", and the four
    // texts of a ranged parameter or observable. A bool parameter uses five of them.
    object.reserve(10);
    // Inserting with emplace leaves a key that already exists alone, so a writer that adds one of
    // these four names again later does not replace the value set here.
    object.emplace(keys.id, id);
    object.emplace(keys.name, name);
    object.emplace("type", type);
    // Arrays and documents arrive here already built on the same storage, so this move hands over
    // their memory instead of copying them.
    object.emplace("value", std::move(value));
    return object;
}

/// "min" then "max": form F for floats, as they are for integers.
template <typename Number>
void addRange(json::object& object, Number min, Number max, ElementWriting const& writing, std::string_view itemId)
{
    // Chosen at compile time. Integers have no non-finite values, so they skip the substitution
    // and its log line, and `writing` and `itemId` go unused for them.
    if constexpr (std::is_floating_point_v<Number>) {
        object.emplace("min", floatValue(min, writing, itemId, "min"));
        object.emplace("max", floatValue(max, writing, itemId, "max"));
    } else {
        object.emplace("min", min);
        object.emplace("max", max);
    }
}

/// The texts a ranged parameter or observable is shown with, after its range.
template <typename Descriptor>
void addTexts(json::object& object, Descriptor const& d)
{
    // Fits descriptors that have all four members. The bool, enum and midi-state writers add
    // "displayValue" themselves because they have no range to show.
    object.emplace("displayMin", d.displayMin);
    object.emplace("displayMax", d.displayMax);
    object.emplace("unit", d.unit);
    object.emplace("displayValue", d.displayValue);
}

// The reverse of stringArray: the stored order is kept and repeated texts are not merged.
std::vector<std::string> readOptions(json::object const& object)
{
    auto const& array = Json::asArray(Json::at(object, "options"));
    std::vector<std::string> options;
    options.reserve(array.size());
    for (auto const& option : array)
        options.push_back(Json::toString(option));
    return options;
}

/// "value", "min" and "max" of a ranged element, read in that order.
template <typename Number>
struct Range {
    Number value;
    Number min;
    Number max;
};

// Number decides at compile time which conversion `read` uses, so float and integer elements share
// one reading order. The three numbers are handed on as read, without clamping the value to the
// range.
template <typename Number>
Range<Number> readRange(json::object const& object)
{
    auto const read = [&](std::string_view key) {
        if constexpr (std::is_floating_point_v<Number>)
            return Json::toFloat(Json::at(object, key));
        else
            return Json::toInt32(Json::at(object, key));
    };
    // Separate assignments fix the order of the reads. If both "value" and "max" are unreadable,
    // the failure of "value" is the one that reaches the caller.
    Range<Number> range{};
    range.value = read("value");
    range.min = read("min");
    range.max = read("max");
    return range;
}

// Loads both ranged property kinds, whose JSON differs in the number type. A property has a
// required unit but no display texts, which is why readTexts is not used here.
template <typename Number>
Engine::RangePropertyDescriptor<Number> rangeProperty(json::object const& object)
{
    Engine::RangePropertyDescriptor<Number> d;
    d.propertyID = requiredString(object, "propertyID");
    d.propertyName = requiredString(object, "propertyName");
    auto const range = readRange<Number>(object);
    d.value = range.value;
    d.min = range.min;
    d.max = range.max;
    d.unit = requiredString(object, "unit");
    return d;
}

/// The texts a ranged element is shown with, read in their written order.
struct Texts {
    std::string displayMin;
    std::string displayMax;
    std::string unit;
    std::string displayValue;
};

/// A parameter may leave out its display texts (not its unit); an observable
/// carries all four.
enum class DisplayTexts { Optional, Required };

// The flag governs the three display keys, while "unit" goes through requiredString in both modes.
// A parameter without "displayMin" therefore still loads, but one without "unit" is refused just
// as an observable would be.
Texts readTexts(json::object const& object, DisplayTexts displayTexts)
{
    auto const display = [&](std::string_view key) {
        return displayTexts == DisplayTexts::Required ? requiredString(object, key) : optionalString(object, key);
    };
    Texts texts;
    texts.displayMin = display("displayMin");
    texts.displayMax = display("displayMax");
    texts.unit = requiredString(object, "unit");
    texts.displayValue = display("displayValue");
    return texts;
}

/// The document of a JSON value as an instrument stores it: within the
/// instrument's document limit, which every value an edit accepted is.
json::value storedDocument(std::string_view text, json::storage_ptr const& storage)
{
    // The parser reports through the error code, which is turned into an exception below. A
    // property whose text does not parse thus ends the write instead of being stored without its
    // document.
    boost::system::error_code ec;
    // The parsed tree is built on the caller's storage so that element() can take it over without
    // a copy.
    auto value = Json::parseDocument(text, ec, storage, Engine::InstrumentLimits::documentBytes);
    if (ec)
        throw boost::system::system_error(ec);
    return value;
}

// Builds the text in parts and leaves out what is empty. Property "p" alone gives "Value of
// property 'p' is too large to load"; with instance "i" and module "m" it becomes "Value of
// property 'p' of module 'i' (m) is too large to load".
std::string tooLargeMessage(std::string const& propertyId, std::string const& instanceId, std::string const& moduleId,
                            std::string const& why)
{
    std::string text = "Value of property '" + propertyId + "'";
    // The module id appears together with the instance id; without an instance id it is dropped,
    // even when it is set.
    if (!instanceId.empty())
        text += " of module '" + instanceId + "' (" + moduleId + ")";
    text += " is too large to load";
    if (!why.empty())
        text += ": " + why;
    return text;
}

} // namespace

// C++ initialises the base before the members, so the message is composed while the arguments are
// still whole, and they are moved into the members afterwards. The ids stay available as fields,
// so a handler need not take them from the message.
PropertyTooLarge::PropertyTooLarge(std::string propertyId, std::string instanceId, std::string moduleId,
                                   std::string const& why)
    : std::length_error(tooLargeMessage(propertyId, instanceId, moduleId, why))
    , propertyId(std::move(propertyId))
    , instanceId(std::move(instanceId))
    , moduleId(std::move(moduleId))
{
}

// Gives the length in bytes of the document text a JSON property holds, and 0 for the other
// property kinds. The text {"a":1} counts as 7. Asking through get_if gives null for another
// alternative instead of throwing, which fits the noexcept.
std::size_t jsonTextSize(Engine::PropertyDescription const& description) noexcept
{
    auto const* json = std::get_if<Engine::JSONPropertyDescriptor>(&description);
    return json != nullptr ? json->value.size() : 0;
}

namespace JSONConversion_detail {

// A bool has neither range nor unit, so "displayValue" directly follows the common keys. The value
// is written the same way in both forms.
json::object ParameterDescriptionToJSONVisitor::operator()(Engine::BooleanParameterDescriptor const& d) const
{
    auto object = element(parameterKeys, d.parameterID, d.parameterName, "bool", d.value, writing.storage);
    object.emplace("displayValue", d.displayValue);
    return object;
}

// The value is written as the number the descriptor holds, not as the text of an option; "options"
// then comes before "displayValue".
json::object ParameterDescriptionToJSONVisitor::operator()(Engine::EnumParameterDescriptor const& d) const
{
    auto object = element(parameterKeys, d.parameterID, d.parameterName, "enum", d.value, writing.storage);
    object.emplace("options", stringArray(d.options, writing.storage));
    object.emplace("displayValue", d.displayValue);
    return object;
}

// In the UI form the value alone is normalised: "min" and "max" stay as the descriptor holds them,
// so a reader of that form must not compare the value with them.
json::object ParameterDescriptionToJSONVisitor::operator()(Engine::FloatParameterDescriptor const& d) const
{
    // The UI moves its controls on the normalised value; the stored form keeps
    // the value in the parameter's own units.
    float const value = writing.form == ElementForm::UI ? d.normalisedValue.value().value : d.value.value;
    auto object = element(parameterKeys, d.parameterID, d.parameterName, "float",
                          floatValue(value, writing, d.parameterID, "value"), writing.storage);
    // The number type is named because template deduction does not apply conversions: a bound held
    // in a wrapper type would otherwise be deduced as that wrapper and not as float.
    addRange<float>(object, d.min, d.max, writing, d.parameterID);
    addTexts(object, d);
    return object;
}

// Has the same ten keys as a float parameter, but the stored and the UI form are identical because
// no normalised value is involved.
json::object ParameterDescriptionToJSONVisitor::operator()(Engine::IntegerParameterDescriptor const& d) const
{
    auto object = element(parameterKeys, d.parameterID, d.parameterName, "int", d.value, writing.storage);
    addRange<std::int32_t>(object, d.min, d.max, writing, d.parameterID);
    addTexts(object, d);
    return object;
}

// Properties carry no "displayValue", so the four common keys make up the whole object here.
json::object PropertyDescriptionToJSONVisitor::operator()(Engine::BooleanPropertyDescriptor const& d) const
{
    return element(propertyKeys, d.propertyID, d.propertyName, "bool", d.value, writing.storage);
}

json::object PropertyDescriptionToJSONVisitor::operator()(Engine::EnumPropertyDescriptor const& d) const
{
    auto object = element(propertyKeys, d.propertyID, d.propertyName, "enum", d.value, writing.storage);
    object.emplace("options", stringArray(d.options, writing.storage));
    return object;
}

// Takes its value directly from the descriptor in both forms, unlike a float parameter. The form
// still matters for logging: a non-finite value, min or max is reported in the stored form and
// replaced silently for the UI.
json::object PropertyDescriptionToJSONVisitor::operator()(Engine::RangePropertyDescriptor<float> const& d) const
{
    auto object = element(propertyKeys, d.propertyID, d.propertyName, "float",
                          floatValue(d.value, writing, d.propertyID, "value"), writing.storage);
    addRange<float>(object, d.min, d.max, writing, d.propertyID);
    object.emplace("unit", d.unit);
    return object;
}

// A ranged property ends with its unit, the one text that rangeProperty reads back after the
// range.
json::object PropertyDescriptionToJSONVisitor::operator()(Engine::RangePropertyDescriptor<int> const& d) const
{
    auto object = element(propertyKeys, d.propertyID, d.propertyName, "int", d.value, writing.storage);
    addRange<int>(object, d.min, d.max, writing, d.propertyID);
    object.emplace("unit", d.unit);
    return object;
}

// The text is passed as a string_view because json::value converts from one in a single implicit
// step; from a std::string it would take two, which C++ does not allow.
json::object PropertyDescriptionToJSONVisitor::operator()(Engine::StringPropertyDescriptor const& d) const
{
    return element(propertyKeys, d.propertyID, d.propertyName, "string", json::string_view(d.value), writing.storage);
}

// The descriptor holds its document as text, and parsing it here puts a nested value into the
// output instead of an escaped string: the text {"a":1} is written as an object with the key "a".
// A parse failure leaves as an exception.
json::object PropertyDescriptionToJSONVisitor::operator()(Engine::JSONPropertyDescriptor const& d) const
{
    // The same document under two type names: the UI's "object", the stored "json".
    return element(propertyKeys, d.propertyID, d.propertyName, writing.form == ElementForm::UI ? "object" : "json",
                   storedDocument(d.value, writing.storage), writing.storage);
}

// The value is written as the descriptor holds it in both forms; the normalising step belongs to
// float parameters.
json::object ObservableDescriptionToJSONVisitor::operator()(Engine::FloatObservableDescriptor const& d) const
{
    auto object = element(observableKeys, d.observableID, d.observableName, "float",
                          floatValue(d.value, writing, d.observableID, "value"), writing.storage);
    addRange<float>(object, d.min, d.max, writing, d.observableID);
    addTexts(object, d);
    return object;
}

json::object ObservableDescriptionToJSONVisitor::operator()(Engine::IntegerObservableDescriptor const& d) const
{
    auto object = element(observableKeys, d.observableID, d.observableName, "int", d.value, writing.storage);
    addRange<std::int32_t>(object, d.min, d.max, writing, d.observableID);
    addTexts(object, d);
    return object;
}

json::object ObservableDescriptionToJSONVisitor::operator()(Engine::BooleanObservableDescriptor const& d) const
{
    auto object = element(observableKeys, d.observableID, d.observableName, "bool", d.value, writing.storage);
    object.emplace("displayValue", d.displayValue);
    return object;
}

// Writes one two-element array per held entry, in order: note 60 with velocity 100 becomes
// [60,100]. With no entries the value is an empty array, which reads back as no notes.
json::object ObservableDescriptionToJSONVisitor::operator()(Engine::MidiStateObservableDescriptor const& d) const
{
    json::array notes(writing.storage);
    notes.reserve(d.value.size());
    for (auto const entry : d.value)
        notes.emplace_back(json::array({entry.note, entry.velocity}, writing.storage));
    // The finished array is moved in, so `notes` must not be used after this line.
    auto object = element(observableKeys, d.observableID, d.observableName, "midi-state", std::move(notes), writing.storage);
    object.emplace("displayValue", d.displayValue);
    return object;
}

} // namespace JSONConversion_detail

// std::visit needs a visitor overload for each alternative, so a kind added to the variant needs
// its own writer before this compiles. The same holds for the property and observable versions
// below.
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

// The type is fetched before the id and the name, so an unknown type is reported even when those
// keys are missing too. The display texts may be absent, while the unit of a ranged parameter may
// not.
Engine::ParameterDescription fromJson(json::value const& value, fromJsonTag<Engine::ParameterDescription, 1>)
{
    auto const& object = Json::asObject(value);
    auto const& type = Json::at(object, "type");
    // These lambdas postpone the reading until a branch has matched, and the branches call them in
    // the written order, id before name.
    auto const id = [&] { return requiredString(object, "parameterID"); };
    auto const name = [&] { return requiredString(object, "parameterName"); };
    if (isString(type, "float")) {
        // The parts are read into locals first because C++ leaves the evaluation order of
        // constructor arguments open; with the reads inside the call, it would be unclear which
        // broken key is reported.
        auto parameterID = id();
        auto parameterName = name();
        auto const range = readRange<float>(object);
        auto const texts = readTexts(object, DisplayTexts::Optional);
        // The stored JSON has no normalised value, so none is handed over. A descriptor that holds
        // none makes the UI writer throw, so it has to be filled in before the UI form is asked
        // for.
        return Engine::FloatParameterDescriptor(parameterID, parameterName, std::nullopt,
                                                Engine::DenormalisedValue<float>(range.value),
                                                Engine::DenormalisedValue<float>(range.min),
                                                Engine::DenormalisedValue<float>(range.max), texts.displayMin,
                                                texts.displayMax, texts.unit, texts.displayValue);
    }
    if (isString(type, "int")) {
        auto parameterID = id();
        auto parameterName = name();
        auto const range = readRange<std::int32_t>(object);
        auto const texts = readTexts(object, DisplayTexts::Optional);
        return Engine::IntegerParameterDescriptor(parameterID, parameterName, range.value, range.min, range.max,
                                                  texts.displayMin, texts.displayMax, texts.unit, texts.displayValue);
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

// Accepts the type names of the stored form. A "json" property written for the UI is tagged
// "object" and ends in the throw at the bottom.
Engine::PropertyDescription fromJson(json::value const& value, fromJsonTag<Engine::PropertyDescription, 1>)
{
    auto const& object = Json::asObject(value);
    auto const& type = Json::at(object, "type");
    auto const id = [&] { return requiredString(object, "propertyID"); };
    auto const name = [&] { return requiredString(object, "propertyName"); };
    // The ranged kinds leave the id and the name to rangeProperty, so the two lambdas are not
    // called for them.
    if (isString(type, "float")) {
        return rangeProperty<float>(object);
    }
    if (isString(type, "int")) {
        return rangeProperty<int>(object);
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
    // Turns the nested value back into the text that the descriptor holds, the reverse of what
    // storedDocument does for the writer.
    if (isString(type, "json")) {
        Engine::JSONPropertyDescriptor d;
        d.propertyID = id();
        d.propertyName = name();
        auto text = Json::serializeWithin(Json::at(object, "value"), Json::maxDocumentBytes);
        // No text means the document did not fit within the byte limit. The exception names the
        // property alone, since the instance and the module are not known at this level.
        if (!text)
            throw PropertyTooLarge(d.propertyID);
        d.value = std::move(*text);
        return d;
    }
    throw std::invalid_argument("Unkown property type: " + Json::toString(type));
}

// Checks the object and its type by hand, so a type that is present but not a string gets its own
// message instead of being reported as unknown. The matching overload then reads the rest from the
// same value.
Engine::ObservableDescription fromJson(json::value const& value, fromJsonTag<Engine::ObservableDescription, 1>)
{
    auto const* object = value.if_object();
    // Json::fail must not return, here and below, because the pointers just tested are
    // dereferenced right after.
    if (!object)
        Json::fail(json::error::not_object);
    auto const* type = Json::find(*object, "type");
    if (!type)
        Json::fail(json::error::not_found);
    auto const* tag = type->if_string();
    if (!tag)
        throw std::invalid_argument("observable type is not a string!");
    // The overload is given the whole value and fetches the object again, so it can also be called
    // by itself for a caller that already knows the kind. It does not look at "type".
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

// Unlike for a float parameter, the three display texts are required along with the unit, so an
// observable lacking one of them is refused.
Engine::FloatObservableDescriptor fromJson(json::value const& value, fromJsonTag<Engine::FloatObservableDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    auto const id = requiredString(object, "observableID");
    auto const name = requiredString(object, "observableName");
    auto const range = readRange<float>(object);
    auto const texts = readTexts(object, DisplayTexts::Required);
    // The value goes in as a normalised number and the bounds as denormalised ones, so it need not
    // lie between them: 0.5 beside a range of 20 to 20000 is accepted.
    return Engine::FloatObservableDescriptor(id, name, Engine::NormalisedValue(range.value),
                                             Engine::DenormalisedValue<float>(0.0f),
                                             Engine::DenormalisedValue<float>(range.min),
                                             Engine::DenormalisedValue<float>(range.max), texts.displayMin,
                                             texts.displayMax, texts.unit, texts.displayValue);
}

// Reads in the order the writer used: id, name, range, texts. The locals keep that order, which
// reads inside the constructor call would not guarantee.
Engine::IntegerObservableDescriptor fromJson(json::value const& value,
                                             fromJsonTag<Engine::IntegerObservableDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    auto const id = requiredString(object, "observableID");
    auto const name = requiredString(object, "observableName");
    auto const range = readRange<std::int32_t>(object);
    auto const texts = readTexts(object, DisplayTexts::Required);
    return Engine::IntegerObservableDescriptor(id, name, range.value, range.min, range.max, texts.displayMin,
                                               texts.displayMax, texts.unit, texts.displayValue);
}

// "displayValue" is required here, whereas a bool parameter may leave it out.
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

// Rebuilds the note list from [note, velocity] pairs, so [[60,100]] gives one entry. Converting to
// a byte wraps numbers outside 0 to 255: 300 becomes 44 and -1 becomes 255.
Engine::MidiStateObservableDescriptor fromJson(json::value const& value,
                                               fromJsonTag<Engine::MidiStateObservableDescriptor, 1>)
{
    auto const& object = Json::asObject(value);
    std::vector<Engine::MidiStateObservableDescriptor::NoteVelocity> notes;
    // A value that is present but not an array is not an error: the list stays empty and the rest
    // is still read.
    if (auto const* entries = Json::at(object, "value").if_array()) {
        notes.reserve(entries->size());
        for (auto const& entry : *entries) {
            auto const* pair = entry.if_array();
            // One malformed entry refuses the whole observable. The length must be tested before
            // both elements are read by index below.
            if (!pair || pair->size() != 2)
                throw std::invalid_argument("Midi state note entry must be a 2-element [note, velocity] array!");
            // Low 8 bits of each, without a range check.
            notes.push_back({static_cast<std::uint8_t>(Json::toInt32((*pair)[0])),
                             static_cast<std::uint8_t>(Json::toInt32((*pair)[1]))});
        }
    }
    // Optional here, although the other observable kinds require it.
    auto const displayValue = optionalString(object, "displayValue");
    auto const id = requiredString(object, "observableID");
    auto const name = requiredString(object, "observableName");
    return Engine::MidiStateObservableDescriptor(id, name, std::move(notes), displayValue);
}

} // namespace fromJsonDetail
} // namespace Vesk::Persistency
