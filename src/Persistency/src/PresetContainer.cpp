/*
 * Turns a module preset, its metadata, its module descriptor and its asset list into one JSON
 * payload and back, inside a signed container. Reading checks the signature first; readPayload
 * then tests the outer shape of the document and hands its parts to the tag_invoke overloads,
 * which validate field by field and throw on the first mismatch. Writing takes the reverse path:
 * writePayload assembles the same keys and the result is signed as one string. The factory flag
 * links both directions, since a payload that claims to be factory content is accepted only with a
 * factory signature. Key names and enum words on the two sides must therefore change together.
 */
#include "Persistency/PresetContainer.h"

#include "Json/Json.h"
#include "Persistency/DescriptorJson.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <stdexcept>

namespace Vesk::Persistency::ModulePreset
{
namespace JsonLayer = ::Vesk::Json;

namespace
{
// The member when it is a JSON string, else null.
boost::json::string const* text(boost::json::object const& object, std::string_view key)
{
    // A missing key and a member of another type both end up as null here, so callers cannot tell
    // the two apart.
    const auto* member = object.if_contains(key);
    return member != nullptr ? member->if_string() : nullptr;
}

// Returns a copy, so the text stays valid after the JSON document is gone. The same message covers
// a missing field and one of the wrong type.
std::string requireText(boost::json::object const& object, std::string_view key, char const* message)
{
    const auto* member = text(object, key);
    if (member == nullptr)
        throw std::invalid_argument(message);
    return std::string(*member);
}

Engine::ModulePinDescriptor readPin(boost::json::value const& value)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        throw std::invalid_argument("ModulePinDescriptor must be an object!");
    // The fields are checked in the order type, name, id, and the type word is matched last. A pin
    // lacking both 'name' and 'id' is thus reported for its name, and one with an unknown type
    // word but no 'id' is reported for the id.
    const auto type = requireText(*object, "type", "ModulePinDescriptor must have 'type' field and be a string!");
    auto name = requireText(*object, "name", "ModulePinDescriptor must have 'name' field and be a string!");
    auto id = requireText(*object, "id", "ModulePinDescriptor must have 'id' field and be a string!");
    Engine::ModulePinType pinType;
    if (type == "AUDIO")
        pinType = Engine::ModulePinType::Audio;
    else if (type == "MIDI")
        pinType = Engine::ModulePinType::Midi;
    else
        throw std::invalid_argument("unrecognized module pin type");
    // The order is type, name, id: {"type":"MIDI","name":"In","id":"m1"} gives {Midi, "In", "m1"}.
    return {pinType, name, id};
}

// The two words must stay the ones readPin compares against, in the same upper case. An enum value
// without a word throws instead of being written, because readPin could not read it back.
boost::json::value writePin(Engine::ModulePinDescriptor const& pin)
{
    char const* type = nullptr;
    if (pin.type == Engine::ModulePinType::Audio)
        type = "AUDIO";
    else if (pin.type == Engine::ModulePinType::Midi)
        type = "MIDI";
    else
        throw std::invalid_argument("Unknown pin type!");
    return boost::json::object{{"id", pin.modulePinID}, {"name", pin.modulePinName}, {"type", type}};
}

std::vector<Engine::ModulePinDescriptor> readPins(boost::json::value const& value)
{
    // Document order is kept. One bad pin throws out of the loop, so a partly read list is not
    // returned.
    std::vector<Engine::ModulePinDescriptor> pins;
    for (const auto& pin : JsonLayer::asArray(value))
        pins.push_back(readPin(pin));
    return pins;
}

boost::json::array writePins(std::vector<Engine::ModulePinDescriptor> const& pins)
{
    boost::json::array array;
    for (const auto& pin : pins)
        array.push_back(writePin(pin));
    return array;
}

Engine::ModuleCategory readCategory(boost::json::value const& value)
{
    const auto* word = value.if_string();
    if (word == nullptr)
        throw std::invalid_argument("ModuleCategory must be a string!");
    // "io" is a known word that is refused on purpose, hence the separate exception type:
    // runtime_error here, invalid_argument for a word that is not recognized at all.
    if (*word == "io")
        throw std::runtime_error("Device presets for I/O modules are unsupported!");
    if (*word == "instrument")
        return Engine::ModuleCategory::Instrument;
    if (*word == "audio-effect")
        return Engine::ModuleCategory::AudioEffect;
    if (*word == "midi-effect")
        return Engine::ModuleCategory::MidiEffect;
    throw std::invalid_argument("unrecognized ModuleCategory");
}

char const* categoryWord(Engine::ModuleCategory category)
{
    // Without a default label a compiler can warn when a new enumerator has no case. A value that
    // matches none falls through to "other", which readCategory rejects as unrecognized.
    switch (category)
    {
    case Engine::ModuleCategory::Instrument:
        return "instrument";
    case Engine::ModuleCategory::AudioEffect:
        return "audio-effect";
    case Engine::ModuleCategory::MidiEffect:
        return "midi-effect";
    // Four categories share one word, so the exact kind of I/O module cannot be recovered from the
    // JSON.
    case Engine::ModuleCategory::AudioSourceIo:
    case Engine::ModuleCategory::AudioOutput:
    case Engine::ModuleCategory::MidiInput:
    case Engine::ModuleCategory::EventSinkIo:
        return "io";
    }
    return "other";
}

// The returned reference points into the given object, so the document that owns it must outlive
// its use. An empty array passes; a missing member or another type does not.
boost::json::array const& requireArray(boost::json::object const& object, std::string_view key, char const* message)
{
    const auto* member = object.if_contains(key);
    if (member == nullptr || !member->is_array())
        throw std::invalid_argument(message);
    return member->get_array();
}
} // namespace

Metadata tag_invoke(boost::json::value_to_tag<Metadata>, boost::json::value const& value)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        throw std::invalid_argument("preset metadata must be an object!");
    Metadata metadata;
    metadata.name = requireText(*object, "name", "preset name not found or not a string");
    metadata.presetID = requireText(*object, "presetID", "preset ID not found or not a string");
    // This field is optional: without it the flag keeps the value a new Metadata has. A present
    // value must be a real bool, so 1 or "true" is refused rather than converted.
    if (const auto* isFactory = object->if_contains("isFactory"))
    {
        if (!isFactory->is_bool())
            throw std::invalid_argument("'isFactory' field must be a bool");
        metadata.isFactory = isFactory->get_bool();
    }
    // The creator is a nested object in the JSON, while Metadata holds its two values as flat
    // members. Both uid and nickname are required.
    const auto* creator = object->if_contains("creator");
    if (creator == nullptr || !creator->is_object())
        throw std::invalid_argument("invalid or no creator object found!");
    metadata.creatorUid = requireText(creator->get_object(), "uid", "creator uid not found or not a string ");
    metadata.creatorNickname =
        requireText(creator->get_object(), "nickname", "creator nickname not found or not a string");
    return metadata;
}

void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, Metadata const& metadata)
{
    // The flag is written even when false, although the reader would accept its absence. The
    // nested creator object mirrors what the reader expects.
    value = boost::json::object{
        {"name", metadata.name},
        {"presetID", metadata.presetID},
        {"isFactory", metadata.isFactory},
        {"creator", boost::json::object{{"uid", metadata.creatorUid}, {"nickname", metadata.creatorNickname}}},
    };
}

ModuleDescriptorWrap tag_invoke(boost::json::value_to_tag<ModuleDescriptorWrap>, boost::json::value const& value)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        throw std::invalid_argument("ModuleDescriptor must be an object!");
    auto name = requireText(*object, "name", "ModuleDescriptor must have 'name' field and must be a string");
    // The result is dropped on purpose: this call just makes a missing or non-string category fail
    // before the module ID and the pins are looked at. The word itself is interpreted further
    // down.
    requireText(*object, "category", "ModuleDescriptor must have 'category' field and must be a string");
    auto moduleID =
        requireText(*object, "moduleID", "ModuleDescriptor must have 'moduleID' field and must be a string");
    // A missing pin list is no array either.
    auto pins = [object](std::string_view key) {
        const auto* list = JsonLayer::find(*object, key);
        // The conditional yields a temporary value, either a copy of the list or a JSON null. It
        // lives until readPins has returned, and the descriptors hold nothing that points into it.
        return readPins(list != nullptr ? *list : boost::json::value());
    };
    auto inputs = pins("inputs");
    auto outputs = pins("outputs");
    // Runs after the pins, so a broken pin is reported ahead of an unknown or unsupported category
    // word.
    const auto category = readCategory(JsonLayer::at(*object, "category"));
    return {Engine::ModuleDescriptor(std::move(name), std::move(moduleID), category, inputs, outputs)};
}

void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value, ModuleDescriptorRef const& module)
{
    value = boost::json::object{
        {"name", module.value.name},
        {"category", categoryWord(module.value.category)},
        {"moduleID", module.value.moduleID},
        {"inputs", writePins(module.value.inputs)},
        {"outputs", writePins(module.value.outputs)},
    };
}

EngineModulePresetDescriptorWrap tag_invoke(boost::json::value_to_tag<EngineModulePresetDescriptorWrap>,
                                            boost::json::value const& value)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        throw std::invalid_argument("Module Preset must be converted from JSON object!");
    EngineModulePresetDescriptorWrap result;
    auto& preset = result.value;
    preset.moduleID = requireText(*object, "moduleID", "No module ID present or not a string!");
    // Any JSON number passes this test, a floating-point one included; narrowing it to 32 bits is
    // left to toUint32 below, after both arrays have been found.
    const auto* version = object->if_contains("moduleVersion");
    if (version == nullptr || !version->is_number())
        throw std::invalid_argument("No module version present or not a number!");
    // Both lists must be present even when there is nothing in them; an empty array simply adds no
    // entries.
    const auto& parameters = requireArray(*object, "parameters", "No parameters present or not an array!");
    const auto& properties = requireArray(*object, "properties", "No properties present or not an array!");
    preset.moduleVersion = JsonLayer::toUint32(*version);
    for (const auto& parameter : parameters)
        preset.parameters.push_back(fromJsonDetail::fromJson<Engine::ParameterDescription, 1>(parameter));
    for (const auto& property : properties)
        preset.properties.push_back(fromJsonDetail::fromJson<Engine::PropertyDescription, 1>(property));
    return result;
}

void tag_invoke(boost::json::value_from_tag const&, boost::json::value& value,
                EngineModulePresetDescriptorRef const& preset)
{
    // Starts as an empty array, so a preset without parameters is written as [] and still meets
    // the reader's demand for an array. The same holds for the properties.
    boost::json::array parameters;
    for (const auto& parameter : preset.value.parameters)
        parameters.push_back(toJson(parameter));
    boost::json::array properties;
    for (const auto& property : preset.value.properties)
        properties.push_back(toJson(property));
    value = boost::json::object{
        {"moduleID", preset.value.moduleID},
        {"moduleVersion", preset.value.moduleVersion},
        {"parameters", std::move(parameters)},
        {"properties", std::move(properties)},
    };
}

namespace detail
{
// factorySigned must come from the signature check, not from the payload. The envelope is checked
// completely before any part is converted, so a missing section is reported ahead of errors inside
// another.
Container readPayload(std::string_view payload, bool factorySigned)
{
    // The pointers and references taken below all point into this value, so it has to stay alive
    // until the container has been built.
    const auto document = Json::loadInstrumentFromString(payload);
    const auto* object = document.if_object();
    if (object == nullptr)
        throw std::invalid_argument("Preset container must be a JSON object!");
    const auto* preset = object->if_contains("preset");
    if (preset == nullptr)
        throw std::invalid_argument("No 'preset' key in preset container!");
    const auto* meta = object->if_contains("meta");
    if (meta == nullptr)
        throw std::invalid_argument("No 'meta' key in preset container!");
    const auto* device = object->if_contains("device");
    if (device == nullptr || !device->is_object())
        throw std::invalid_argument("No 'device' key in preset container or not an object");
    const auto* module = device->get_object().if_contains("module");
    if (module == nullptr || !module->is_object())
        throw std::invalid_argument("'device' must contain module descriptor");
    const auto& assets =
        requireArray(device->get_object(), "assets", "'device' must contain 'assets' array");

    // Metadata is converted first so that a false factory claim stops the read before the preset
    // and module are converted.
    auto metadata = boost::json::value_to<Metadata>(*meta);
    // The test works one way: isFactory true with a user signature throws, while a factory
    // signature on a payload with isFactory false passes and the flag stays false.
    if (metadata.isFactory && !factorySigned)
        throw std::invalid_argument("factory content must be signed with factory key");
    auto descriptor = boost::json::value_to<EngineModulePresetDescriptorWrap>(*preset);
    auto moduleDescriptor = boost::json::value_to<ModuleDescriptorWrap>(*module);
    std::vector<std::string> assetList;
    // Entries keep their order in the file and duplicates are not removed.
    for (const auto& asset : assets)
        assetList.emplace_back(JsonLayer::asString(asset));
    return {std::move(descriptor.value), std::move(moduleDescriptor.value), std::move(assetList),
            std::move(metadata)};
}

std::string writePayload(Engine::ModulePresetDescriptor const& preset, Metadata const& metadata,
                         std::set<std::string> const& assets, Engine::ModuleDescriptor const& module)
{
    // The set hands over its names sorted and without duplicates, so the order in which assets
    // were collected does not affect the payload.
    boost::json::array assetArray(assets.begin(), assets.end());
    // This text is exactly what gets signed, so it must reach the container byte for byte.
    return boost::json::serialize(boost::json::object{
        {"preset", boost::json::value_from(EngineModulePresetDescriptorRef{preset})},
        {"meta", boost::json::value_from(metadata)},
        {"device", boost::json::object{{"assets", std::move(assetArray)},
                                       {"module", boost::json::value_from(ModuleDescriptorRef{module})}}},
    });
}
} // namespace detail

namespace Reader
{
Container readPresetContainer(std::istream& in)
{
    // Throws when the signature is missing or does not match, so parsing starts only once the
    // payload has been verified.
    const auto verified = SignedContent::loadContainer(in, SignedContent::presetKind);
    return detail::readPayload(verified.payload, verified.factorySigned);
}
} // namespace Reader

namespace Writer
{
void writePresetContainer(std::ostream& out, Engine::ModulePresetDescriptor const& preset,
                          Metadata const& metadata, std::set<std::string> const& assets,
                          Engine::ModuleDescriptor const& module, std::string_view factoryKeySet)
{
    // Works on a copy because the caller's metadata is const and should keep its own flag. With an
    // empty key set, true is written as false; left as true, readPayload would refuse the file,
    // since a user key gives factorySigned false.
    auto written = metadata;
    if (factoryKeySet.empty())
        written.isFactory = false; // a user signature: the file is user content
    // The payload is built as an argument, before writeContainer starts, so an exception from a
    // converter leaves the output stream untouched.
    SignedContent::writeContainer(out, SignedContent::presetKind, detail::writePayload(preset, written, assets, module),
                                  factoryKeySet);
}
} // namespace Writer
} // namespace Vesk::Persistency::ModulePreset
