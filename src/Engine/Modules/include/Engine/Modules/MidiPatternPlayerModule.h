#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"
#include "Engine/Properties.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

namespace MidiPatternPlayer {

/// One message of a pattern: a MIDI 1.0 message at a tick.
struct TimedMIDIMessage {
    std::uint64_t timestamp = 0;
    std::uint8_t status = 0;
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
    friend bool operator==(TimedMIDIMessage const&, TimedMIDIMessage const&) = default;
};

struct MidiHeaderInfo {
    std::uint64_t selectionEndInTicks = 0; ///< the loop length
    double bpm = 120.0;
    std::uint64_t tpqn = 9600;
    std::uint32_t numerator = 4;
    std::uint32_t denominator = 4;
    std::string sequenceName;
    std::int64_t keySignature = 0;
    friend bool operator==(MidiHeaderInfo const&, MidiHeaderInfo const&) = default;
};

/// The "TimedMidiObject" text as the module keeps it.
struct PatternProperty {
    std::int32_t version = 1;
    MidiHeaderInfo midiHeader;
    std::vector<TimedMIDIMessage> timedMidiMessages;
    friend bool operator==(PatternProperty const&, PatternProperty const&) = default;
};

/// The beat count: ((length / tpqn) * denominator) / 4 with truncating
/// divisions; a tpqn of 0 (refused by the reader) counts no beats.
std::uint64_t beatCount(MidiHeaderInfo const& header) noexcept;

/// Reads a whole pattern text (parse and conversion); throws on any fault.
PatternProperty readPattern(std::string_view text);

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, TimedMIDIMessage const& message);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, MidiHeaderInfo const& header);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, PatternProperty const& pattern);
TimedMIDIMessage tag_invoke(boost::json::value_to_tag<TimedMIDIMessage>, boost::json::value const& value);
MidiHeaderInfo tag_invoke(boost::json::value_to_tag<MidiHeaderInfo>, boost::json::value const& value);
PatternProperty tag_invoke(boost::json::value_to_tag<PatternProperty>, boost::json::value const& value);

} // namespace MidiPatternPlayer

namespace midipatternplayer::param_ids {
inline constexpr std::string_view playbackState = "PlaybackState";
inline constexpr std::string_view currentBeat = "CurrentBeat";
} // namespace midipatternplayer::param_ids

/// "PlaybackState" (0 "stop", 1 "play") and "CurrentBeat" (0..B).
struct MidiPatternPlayerModuleSettings {
    explicit MidiPatternPlayerModuleSettings(std::uint32_t beats);

    Parameters parameters;
    EnumParameter* playbackState;
    IntegerParameter* currentBeat;
};

class MidiPatternPlayerProcessor;

/// "MidiEffect/MidiPatternPlayer": plays a looping pattern of MIDI messages.
class MidiPatternPlayerModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "MidiEffect/MidiPatternPlayer";
    static constexpr std::string_view propertyId = "TimedMidiObject";

    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<MidiPatternPlayerModule>(tag);
    }

    MidiPatternPlayerModule();

    std::vector<ModulePin> const& getInputs() const override { return m_inputs; }
    std::vector<ModulePin> const& getOutputs() const override { return m_outputs; }

    std::uint64_t getNumberOfBeatsInSequence() const noexcept { return MidiPatternPlayer::beatCount(m_pattern.midiHeader); }
    MidiPatternPlayer::PatternProperty const& pattern() const noexcept { return m_pattern; }
    std::shared_ptr<MidiPatternPlayerModuleSettings const> const& settings() const noexcept { return m_settings; }

    /// The property's change listener: true when the text was accepted.
    bool onPatternChanged(JSONString const& text, PropertyChangeContext const& context,
                          std::function<void(JSONString const&)> const& setValue);

private:
    MidiPatternPlayerModule(std::shared_ptr<Properties> properties, std::shared_ptr<JSONProperty> property,
                            std::shared_ptr<MidiPatternPlayerModuleSettings const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<JSONProperty> m_property;
    JSONString m_text; ///< the property's text after the last change
    MidiPatternPlayer::PatternProperty m_pattern;
    std::shared_ptr<MidiPatternPlayerProcessor> m_current;
    std::shared_ptr<MidiPatternPlayerModuleSettings const> m_settings;
    std::vector<ModulePin> m_inputs;
    std::vector<ModulePin> m_outputs;
};

} // namespace Vesk::Engine
