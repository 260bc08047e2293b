/*
 * Stores a MIDI pattern as JSON text in a property and turns it into a processor that plays it.
 * The text passes through readPattern and the tag_invoke overloads into a PatternProperty, whose
 * header and messages go to MidiPatternPlayerProcessor. A text that parses replaces the pattern,
 * the settings and any existing processor together; one that fails leaves the playing pattern
 * alone. The parsers report bad input by throwing, and onPatternChanged turns those exceptions
 * into a property error.
 */
#include "Engine/Modules/MidiPatternPlayerModule.h"

#include "Engine/Processors/MidiPatternPlayerProcessor.h"
#include "Json/Json.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace Vesk::Engine {
namespace MidiPatternPlayer {
namespace {

namespace json = boost::json;

/// Every integer key but "version": a JSON integer within the signed 64-bit range.
std::int64_t integerAt(json::object const& object, std::string_view key)
{
    return Json::asInt64(Json::at(object, key));
}

// Checks the range before narrowing, so 256 throws instead of wrapping to 0.
std::uint8_t byteAt(json::object const& object, std::string_view key)
{
    auto const value = integerAt(object, key);
    if (value < 0 || value > 255) {
        throw std::out_of_range("MIDI byte value out of range!");
    }
    return static_cast<std::uint8_t>(value);
}

/// The status byte: hexadecimal text, an optional "0x" and leading blanks
/// accepted, reading up to the first character that is not a digit.
std::uint8_t statusAt(json::object const& object)
{
    auto const& value = Json::at(object, "status");
    if (!value.is_string()) {
        throw std::invalid_argument("MIDI byte value not a string!");
    }
    // "90" and "0x90" both give 144. Text with no leading hex digit makes std::stoul throw
    // std::invalid_argument, and "1ff" (511) is refused by the check below.
    auto const number = std::stoul(std::string(value.get_string()), nullptr, 16);
    if (number > 0xFFu) {
        throw std::out_of_range("MIDI byte value out of range!");
    }
    return static_cast<std::uint8_t>(number);
}

} // namespace

// Counts beats in units of the time signature's denominator. The first division drops an
// unfinished quarter note: 4000 ticks at 960 per quarter give 4, and a denominator of 8 makes that
// 4 * 8 / 4 = 8 beats. Multiplying before dividing by 4 matters, since a denominator of 2 would
// otherwise become 0. A header with zero ticks per quarter yields 0 rather than a division by
// zero.
std::uint64_t beatCount(MidiHeaderInfo const& header) noexcept
{
    if (header.tpqn == 0) {
        return 0;
    }
    return header.selectionEndInTicks / header.tpqn * header.denominator / 4;
}

// Boost.JSON finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the types they convert, outside the anonymous one.
void tag_invoke(json::value_from_tag, json::value& out, TimedMIDIMessage const& message)
{
    char status[8];
    // Two digits with a leading zero and no "0x": 5 becomes "05". statusAt reads this form back in
    // base 16, so writer and reader must keep the same base.
    std::snprintf(status, sizeof status, "%02x", static_cast<unsigned>(message.status));
    out = json::object{{"timestamp", message.timestamp},
                       {"status", status},
                       {"note", static_cast<std::uint64_t>(message.note)},
                       {"velocity", static_cast<std::uint64_t>(message.velocity)}};
}

void tag_invoke(json::value_from_tag, json::value& out, MidiHeaderInfo const& header)
{
    out = json::object{{"bpm", header.bpm},
                       {"tpqn", header.tpqn},
                       {"numerator", static_cast<std::uint64_t>(header.numerator)},
                       {"denominator", static_cast<std::uint64_t>(header.denominator)},
                       {"sequenceName", header.sequenceName},
                       {"keySignature", header.keySignature},
                       {"selectionEndInTicks", header.selectionEndInTicks}};
}

void tag_invoke(json::value_from_tag, json::value& out, PatternProperty const& pattern)
{
    json::array messages;
    for (auto const& message : pattern.timedMidiMessages) {
        messages.push_back(json::value_from(message));
    }
    out = json::object{{"version", static_cast<std::int64_t>(pattern.version)},
                       {"midiHeader", json::value_from(pattern.midiHeader)},
                       {"timedMidiMessages", std::move(messages)}};
}

TimedMIDIMessage tag_invoke(json::value_to_tag<TimedMIDIMessage>, json::value const& value)
{
    auto const& object = Json::asObject(value);
    TimedMIDIMessage message;
    auto const timestamp = integerAt(object, "timestamp");
    // Refused before the cast, because -1 would turn into the largest unsigned 64-bit timestamp.
    if (timestamp < 0) {
        throw std::out_of_range("Timestamp must be positive integer");
    }
    message.timestamp = static_cast<std::uint64_t>(timestamp);
    message.status = statusAt(object);
    message.note = byteAt(object, "note");
    message.velocity = byteAt(object, "velocity");
    return message;
}

MidiHeaderInfo tag_invoke(json::value_to_tag<MidiHeaderInfo>, json::value const& value)
{
    auto const& object = Json::asObject(value);
    MidiHeaderInfo header;
    header.bpm = Json::toDouble(Json::at(object, "bpm"));
    auto const tpqn = integerAt(object, "tpqn");
    // beatCount divides by this value, so zero is refused along with negatives.
    if (tpqn <= 0) {
        throw std::invalid_argument("Ticks per quarter note must be positive");
    }
    header.tpqn = static_cast<std::uint64_t>(tpqn);
    header.numerator = static_cast<std::uint32_t>(integerAt(object, "numerator"));
    header.denominator = static_cast<std::uint32_t>(integerAt(object, "denominator"));
    header.sequenceName = Json::toString(Json::at(object, "sequenceName"));
    header.keySignature = integerAt(object, "keySignature");
    header.selectionEndInTicks = static_cast<std::uint64_t>(integerAt(object, "selectionEndInTicks"));
    return header;
}

// An exception from a nested conversion abandons the whole pattern, so callers never receive a
// partly filled one. Messages keep the order of the array; they are not sorted by timestamp here.
// The version is stored without being compared with anything.
PatternProperty tag_invoke(json::value_to_tag<PatternProperty>, json::value const& value)
{
    auto const& object = Json::asObject(value);
    PatternProperty pattern;
    pattern.version = Json::toInt32(Json::at(object, "version"));
    pattern.midiHeader = json::value_to<MidiHeaderInfo>(Json::at(object, "midiHeader"));
    for (auto const& message : Json::asArray(Json::at(object, "timedMidiMessages"))) {
        pattern.timedMidiMessages.push_back(json::value_to<TimedMIDIMessage>(message));
    }
    return pattern;
}

PatternProperty readPattern(std::string_view text)
{
    return json::value_to<PatternProperty>(Json::parseDocument(text));
}

} // namespace MidiPatternPlayer

namespace {

// Saturates instead of wrapping: 4294967296 beats become 4294967295, where a plain cast would give
// 0.
std::uint32_t settingsBeats(std::uint64_t beats)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(beats, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

MidiPatternPlayerModuleSettings::MidiPatternPlayerModuleSettings(std::uint32_t beats)
    : playbackState(parameters
                        .addParameter<EnumParameter>("PlaybackState", midipatternplayer::param_ids::playbackState, 0u,
                                                     std::vector<std::string>{"stop", "play"})
                        .get()),
      // The range's top is kept as a signed 32-bit integer: counts above it show the largest.
      currentBeat(parameters
                      .addParameter<IntegerParameter>(
                          "CurrentBeat", midipatternplayer::param_ids::currentBeat, 0, 0,
                          static_cast<int>(std::min<std::uint32_t>(beats, std::numeric_limits<std::int32_t>::max())),
                          "")
                      .get())
{
}

// The property starts with the serialised form of a default pattern, so its text has the same
// layout readPattern expects. The 100 beats are a starting range that is replaced once a pattern
// is accepted.
MidiPatternPlayerModule::MidiPatternPlayerModule()
    : MidiPatternPlayerModule(
          std::make_shared<Properties>(),
          std::make_shared<JSONProperty>(propertyId, propertyId,
                                         JSONString{boost::json::serialize(
                                             boost::json::value_from(MidiPatternPlayer::PatternProperty{}))}),
          std::make_shared<MidiPatternPlayerModuleSettings const>(100))
{
}

// m_text reads from m_property because the `property` argument has been moved from by then; this
// depends on m_property being declared before m_text.
MidiPatternPlayerModule::MidiPatternPlayerModule(std::shared_ptr<Properties> properties,
                                                 std::shared_ptr<JSONProperty> property,
                                                 std::shared_ptr<MidiPatternPlayerModuleSettings const> settings)
    : ModuleFrame(kindId, parametersOf(settings), properties),
      m_property(std::move(property)),
      m_text(m_property->value),
      m_settings(std::move(settings)),
      m_inputs{ModulePin(ModulePinType::Midi, "Midi In", "MI1")},
      m_outputs{ModulePin(ModulePinType::Midi, "Midi Out", "MO1")}
{
    // ModuleFrame was given this same list, so the property appended now is visible to it too.
    properties->push_back(m_property);
    // The handler captures a raw `this`: the module must stay at its address and outlive any call
    // to onChange.
    m_property->onChange = [this](JSONString const& text, PropertyChangeContext const& context,
                                  std::function<void(JSONString const&)> const& setValue) {
        return onPatternChanged(text, context, setValue);
    };
}

bool MidiPatternPlayerModule::onPatternChanged(JSONString const& text, PropertyChangeContext const& context,
                                               std::function<void(JSONString const&)> const& setValue)
{
    // Parsing fills a local, so an exception leaves m_pattern as it was.
    MidiPatternPlayer::PatternProperty pattern;
    try {
        pattern = MidiPatternPlayer::readPattern(text.value);
    } catch (std::exception const& error) {
        // A refused text loses nothing: a live change puts the playing
        // pattern's text back; a restore keeps what it stored, so a pattern
        // of a newer version survives the next save.
        if (!context.silent) {
            setValue(m_text);
        } else {
            m_text = text;
        }
        context.pushPropertyError(TypeMismatch{"json", Json::errorText(error)});
        return false;
    }
    // The pattern and settings are replaced before the processor, since buildProcessor reads both.
    // The settings object is made anew because the beat range is fixed when the parameter is
    // constructed; its parameters begin at their defaults, "stop" and beat 0.
    m_pattern = std::move(pattern);
    m_settings = std::make_shared<MidiPatternPlayerModuleSettings const>(settingsBeats(getNumberOfBeatsInSequence()));
    setParameters(parametersOf(m_settings));
    // Without a processor there is nothing to swap; the next buildProcessor call picks up the
    // stored pattern and settings.
    if (getProcessor()) {
        setProcessor(buildProcessor(*processorSettings()), processorSettings());
    }
    // Recorded once the new pattern is in place, as this is the text a refused live change falls
    // back to.
    m_text = text;
    context.pushPropertyChanged(text);
    context.pushModuleDescriptorChanged();
    setValue(text);
    return true;
}

// Retires the previously built processor before making its successor, so of those built here just
// the latest is left unretired. m_current shares ownership with the caller to make that possible
// next time.
std::shared_ptr<Processor> MidiPatternPlayerModule::buildProcessor(ProcessingSettings const& settings)
{
    if (m_current) {
        m_current->retire();
    }
    m_current = std::make_shared<MidiPatternPlayerProcessor>(m_settings, m_pattern.midiHeader,
                                                             m_pattern.timedMidiMessages, settings);
    return m_current;
}

} // namespace Vesk::Engine
