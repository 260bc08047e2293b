#pragma once

#include "DSP/WavetableSynth.h"
#include "Engine/ModuleFrame.h"
#include "Engine/Modules/WavetableGenerator.h"
#include "Engine/Parameters.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

// Parameter ids the wave synth's processor shares with its module.
namespace Global {
inline constexpr std::string_view volumeID = "VOLUME";
inline constexpr std::string_view portamentoID = "PORTAMENTO";
inline constexpr std::string_view spreadID = "SPREAD";
} // namespace Global
namespace Oscillator {
inline constexpr std::string_view waveLeftID = "WAVE_L";
inline constexpr std::string_view waveCenterID = "WAVE_C";
inline constexpr std::string_view waveRightID = "WAVE_R";
inline constexpr std::string_view intervalID = "INTERVAL";
inline constexpr std::string_view morphID = "MORPH";
inline constexpr std::string_view pwmModeID = "PWM_MODE";
inline constexpr std::string_view pwmID = "PWM";
} // namespace Oscillator
namespace PitchEnvelope {
inline constexpr std::string_view pitchRangeStartID = "PITCH_RANGESTART";
inline constexpr std::string_view pitchTimeID = "PITCH_ENV_TIME";
} // namespace PitchEnvelope
namespace Filter {
inline constexpr std::string_view modeID = "FILTER_MODE";
inline constexpr std::string_view compensationID = "FILTER_COMPENSATION";
} // namespace Filter
namespace Velocity {
inline constexpr std::string_view targetID = "VELO_TARGET";
inline constexpr std::string_view depthID = "VELO_DEPTH";
} // namespace Velocity

/// The eleven values of an envelope section, in list order: the synth's own.
using EnvelopeParam = DSP::EnvelopeField;
inline constexpr std::size_t envelopeParamCount = 11;

/// An envelope section: its own parameter list, the ids ("<prefix>_<suffix>")
/// and one typed pointer per `EnvelopeParam`. `Tag` gives the id prefix
/// (`idPrefix`) and the display prefix (`displayPrefix`).
template <typename Tag>
class GenericEnvelope {
public:
    static constexpr std::array<std::string_view, envelopeParamCount> paramSuffixes{
        "ATTACK_TIME", "ATTACK_START", "ATTACK_CURVE", "HOLD_TIME",     "DECAY_TIME",     "DECAY_CURVE",
        "SUSTAIN",     "RELEASE_TIME", "RELEASE_END",  "RELEASE_CURVE", "TIME_KEY_FOLLOW"};
    static constexpr std::array<std::string_view, envelopeParamCount> paramDisplayNames{
        "Attack", "Attack Start", "Attack Curve", "Hold",          "Decay",     "Decay Curve",
        "Sustain", "Release",     "Release End",  "Release Curve", "Key Follow"};

    GenericEnvelope()
    {
        for (std::size_t i = 0; i < envelopeParamCount; ++i) {
            ids[i] = std::string(Tag::idPrefix) + "_" + std::string(paramSuffixes[i]);
        }
    }

    /// A time stage: logarithmic over `range` with `centre` at mid travel, unit "ms".
    void addParam(EnvelopeParam which, float initial, MinMax<float> range, float centre)
    {
        add(which, initial, "ms", LogScaler(range, centre));
    }
    /// A level, curve or key-follow stage: linear over `range`, an empty unit.
    void addParam(EnvelopeParam which, float initial, MinMax<float> range) { add(which, initial, "", LinearScaler{range}); }

    FloatParameter* operator[](EnvelopeParam which) const noexcept { return params[static_cast<std::size_t>(which)]; }

    Parameters parameters;
    std::array<std::string, envelopeParamCount> ids;
    std::array<FloatParameter*, envelopeParamCount> params{};

private:
    void add(EnvelopeParam which, float initial, ParameterUnit unit, Scaler<float> scaler)
    {
        auto const i = static_cast<std::size_t>(which);
        params[i] = parameters
                        .addParameter<FloatParameter>(std::string(Tag::displayPrefix) + std::string(paramDisplayNames[i]),
                                                      ids[i], DenormalisedValue<float>{initial}, std::move(unit),
                                                      std::move(scaler), SignificantDigitsFormatter_<Decimals<3>>{})
                        .get();
    }
};

/// A modulation section: type, target, speed and depth, named
/// "Modulation <name> Type" ... "Modulation <name> Depth".
class ModulationSection {
public:
    ModulationSection(std::string_view name, std::string_view typeId, std::string_view targetId,
                      std::string_view speedId, std::string_view depthId, std::vector<std::string> types,
                      std::vector<std::string> targets);

    std::string getName(std::string_view word) const;

    Parameters parameters;
    EnumParameter* type;
    EnumParameter* target;
    FloatParameter* speed;
    FloatParameter* depth;

private:
    std::string m_name;
};

/// The wave synth's 53 parameters: the complete list and its nine sections.
struct WavetableSynthParameters {
    struct AmpEnvelopeTag {
        static constexpr std::string_view idPrefix = "ENV";
        static constexpr std::string_view displayPrefix = "Envelope ";
    };
    struct FilterEnvelopeTag {
        static constexpr std::string_view idPrefix = "FILTER";
        static constexpr std::string_view displayPrefix = "Filter ";
    };

    /// "Volume" at or below this level is silence.
    static constexpr float volumeFloor = -72.0f;

    WavetableSynthParameters();

    Parameters parameters; ///< the complete list, in the order of the sections below

    Parameters global;
    FloatParameter* volume;
    FloatParameter* dynamicRange;
    FloatParameter* detune;
    FloatParameter* portamento;
    FloatParameter* randomWidth;

    Parameters oscillator;
    EnumParameter* waveLeft;
    EnumParameter* waveCenter;
    EnumParameter* waveRight;
    IntegerParameter* interval;
    FloatParameter* fineTune;
    FloatParameter* morph;
    EnumParameter* pwmMode;
    FloatParameter* pwm;

    Parameters pitchEnvelope;
    FloatParameter* pitchStart;
    FloatParameter* pitchTime;

    GenericEnvelope<AmpEnvelopeTag> ampEnvelope;

    Parameters filter;
    FloatParameter* filterInterval;
    EnumParameter* filterMode;
    EnumParameter* filterStyle;
    FloatParameter* filterResonance;
    FloatParameter* filterContour;
    FloatParameter* filterKeyFollow;

    GenericEnvelope<FilterEnvelopeTag> filterEnvelope;

    ModulationSection modulation1;
    ModulationSection modulation2;

    Parameters velocity;
    EnumParameter* velocityTarget;
    FloatParameter* velocityDepth;
};

/// "Instrument/WavetableSynth": the polyphonic wavetable synthesizer.
class WavetableSynthModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "Instrument/WavetableSynth";
    static constexpr int MaxVoices = 128;

    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<WavetableSynthModule>(tag);
    }

    WavetableSynthModule();

    std::shared_ptr<WavetableSynthParameters const> const& settings() const noexcept { return m_settings; }
    std::uint64_t maxVoices() const noexcept { return m_voices.maxVoices(); }

    /// The "MaxVoices" change (the property's callback).
    bool onMaxVoicesChanged(int value, PropertyChangeContext const& context)
    {
        return m_voices.onMaxVoicesChanged(value, context);
    }

private:
    WavetableSynthModule(std::shared_ptr<WavetableSynthParameters const> settings, WavetableGenerator voices);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<WavetableSynthParameters const> m_settings;
    WavetableGenerator m_voices;
};

} // namespace Vesk::Engine
