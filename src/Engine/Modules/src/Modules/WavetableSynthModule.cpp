/*
 * Builds the parameter set of a wavetable synth and the module that turns it into a processor.
 * WavetableSynthParameters fills one list per section, keeps raw pointers to the single
 * parameters, and then appends the sections to one combined list. WavetableSynthModule shares that
 * set with the processors it builds and takes the voice count from WavetableGenerator. A change of
 * that count comes back through the attached callback, which builds a new processor and installs
 * it with setProcessor.
 */
#include "Engine/Modules/WavetableSynthModule.h"

#include "Engine/Processors/WavetableSynthProcessor.h"

#include "DSP/WaveTableStore.h"

#include <algorithm>

namespace Vesk::Engine {
namespace {

using P = EnvelopeParam;

/// The times' law: 100 ms at mid travel over 0..10000 ms (h = 9801).
LogScaler timeScaler() { return LogScaler({0.0f, 10000.0f}, 100.0f); }

// The pointer returned owns nothing and is good only as long as the list keeps the parameter.
// Callers that need other decimals pass their own formatter.
FloatParameter* addLinear(Parameters& list, std::string_view name, std::string_view id, float initial, float minimum,
                          float maximum, ParameterUnit unit,
                          ValueFormatter<DenormalisedValue<float>> formatter = FixedDecimalValueFormatter<Decimals<1>, false>())
{
    return list
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{initial}, std::move(unit),
                                      LinearScaler{{minimum, maximum}}, std::move(formatter))
        .get();
}

EnumParameter* addChoice(Parameters& list, std::string_view name, std::string_view id, unsigned initial,
                         std::vector<std::string> options)
{
    return list.addParameter<EnumParameter>(name, id, initial, std::move(options)).get();
}

std::vector<std::string> waveNames()
{
    return {DSP::waveTablesAsString.begin(), DSP::waveTablesAsString.end()};
}

std::vector<std::string> modulationTypes()
{
    return {"Sine", "Triangle", "Saw", "Square", "Noise", "SampleHoldNoise", "SampleHoldFlipFlop", "BrownNoise"};
}

std::vector<std::string> modulationTargets(std::size_t count)
{
    // The order matters because callers take a prefix: 9 gives the whole list, while 7 ends at
    // Volume and leaves out the two Mod2 entries. A count above 9 would run past the end.
    std::vector<std::string> const all{"None",   "PWM",    "Morph",      "Pitch",     "Cutoff",
                                       "Resonance", "Volume", "Mod2 Speed", "Mod2 Depth"};
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)};
}

/// The defaults of the three wave choices for a list of `count` names.
unsigned waveDefault(std::size_t count, unsigned wanted)
{
    // The list needs at least one name, since a count of 0 would wrap here. The wanted index is
    // then held inside the list: 4 with three names gives min(4, 2) = 2, and 1 with a single name
    // gives 0.
    auto const last = static_cast<unsigned>(count - 1);
    if (wanted == 1) {
        return count == 1 ? 0u : 1u;
    }
    return std::min(wanted, last);
}

// Both envelopes get the same set of parameters, and the flag changes only the levels. Start,
// sustain and end reach down to -1 for the filter but stop at 0 otherwise, and the filter's start
// and end default to 0.5 instead of 0.
template <typename Envelope>
void addEnvelope(Envelope& envelope, bool filter)
{
    float const low = filter ? -1.0f : 0.0f;
    envelope.addParam(P::AttackTime, 100.0f, {0.0f, 10000.0f}, 100.0f);
    envelope.addParam(P::AttackStart, filter ? 0.5f : 0.0f, {low, 1.0f});
    envelope.addParam(P::AttackCurve, 0.0f, {-1.0f, 1.0f});
    envelope.addParam(P::HoldTime, 50.0f, {0.0f, 10000.0f}, 100.0f);
    envelope.addParam(P::DecayTime, 100.0f, {0.0f, 10000.0f}, 100.0f);
    envelope.addParam(P::DecayCurve, 0.0f, {-1.0f, 1.0f});
    envelope.addParam(P::Sustain, 0.75f, {low, 1.0f});
    envelope.addParam(P::ReleaseTime, 100.0f, {0.0f, 10000.0f}, 100.0f);
    envelope.addParam(P::ReleaseEnd, filter ? 0.5f : 0.0f, {low, 1.0f});
    envelope.addParam(P::ReleaseCurve, 0.0f, {-1.0f, 1.0f});
    envelope.addParam(P::TimeKeyFollow, 0.0f, {-1.0f, 1.0f});
}

} // namespace

// The name goes into m_name first, because getName reads it for each parameter made in the body.
// Sections differ only in the name, ids and option lists that the caller passes.
ModulationSection::ModulationSection(std::string_view name, std::string_view typeId, std::string_view targetId,
                                     std::string_view speedId, std::string_view depthId,
                                     std::vector<std::string> types, std::vector<std::string> targets)
    : m_name(name)
{
    auto const choiceDefault = [](std::vector<std::string> const& options) {
        return std::min<unsigned>(0u, static_cast<unsigned>(options.size()) - 1u);
    };
    // Both defaults are worked out before the lists are moved into the parameters, after which
    // their sizes can no longer be relied on.
    auto const typeDefault = choiceDefault(types);
    auto const targetDefault = choiceDefault(targets);
    type = addChoice(parameters, getName("Type"), typeId, typeDefault, std::move(types));
    target = addChoice(parameters, getName("Target"), targetId, targetDefault, std::move(targets));
    // The same kind of law as timeScaler with other numbers: the default of 1 sits at mid travel
    // of 0..100.
    speed = parameters
                .addParameter<FloatParameter>(getName("Speed"), speedId, DenormalisedValue<float>{1.0f}, "",
                                              LogScaler({0.0f, 100.0f}, 1.0f), SignificantDigitsFormatter_<Decimals<4>>{})
                .get();
    depth = addLinear(parameters, getName("Depth"), depthId, 0.0f, 0.0f, 100.0f, "");
}

std::string ModulationSection::getName(std::string_view word) const
{
    return "Modulation " + m_name + " " + std::string(word);
}

// Members initialise in the order the class declares them, not the order written here, so each
// section list has to be declared before the pointers taken from it. The left, center and right
// waves start at indices 2, 1 and 4, which waveDefault lowers when there are fewer tables.
WavetableSynthParameters::WavetableSynthParameters()
    : volume(global
                 .addParameter<FloatParameter>("Volume", Global::volumeID, DenormalisedValue<float>{0.0f}, "dB",
                                               DecibelValueConversion<Decimals<1>>{{volumeFloor, 18.0f}})
                 .get()),
      dynamicRange(addLinear(global, "Dynamic Range", "DYNAMICRANGE", -12.0f, -72.0f, 0.0f, "dB",
                             FixedDecimalValueFormatter<Decimals<1>, true>())),
      detune(addLinear(global, "Detune", "GLOBAL_DETUNE", 0.0f, -1200.0f, 1200.0f, "cts",
                       FixedDecimalValueFormatter<Decimals<0>, true>())),
      portamento(global
                     .addParameter<FloatParameter>("Portamento", Global::portamentoID, DenormalisedValue<float>{0.0f},
                                                   "ms", timeScaler(), SignificantDigitsFormatter_<Decimals<3>>{})
                     .get()),
      randomWidth(addLinear(global, "Random Width", Global::spreadID, 0.0f, -100.0f, 100.0f, "")),
      waveLeft(addChoice(oscillator, "Wave Left", Oscillator::waveLeftID,
                         waveDefault(DSP::waveTablesAsString.size(), 2), waveNames())),
      waveCenter(addChoice(oscillator, "Wave Center", Oscillator::waveCenterID,
                           waveDefault(DSP::waveTablesAsString.size(), 1), waveNames())),
      waveRight(addChoice(oscillator, "Wave Right", Oscillator::waveRightID,
                          waveDefault(DSP::waveTablesAsString.size(), 4), waveNames())),
      interval(oscillator.addParameter<IntegerParameter>("Interval", Oscillator::intervalID, 0, -24, 24, "semi").get()),
      fineTune(addLinear(oscillator, "Fine Tune", "DETUNE", 0.0f, -200.0f, 200.0f, "cts",
                         FixedDecimalValueFormatter<Decimals<0>, true>())),
      morph(addLinear(oscillator, "Morph", Oscillator::morphID, 0.0f, -100.0f, 100.0f, "")),
      pwmMode(addChoice(oscillator, "PWM Mode", Oscillator::pwmModeID, 0u, {"Off", "Soft", "Strong"})),
      pwm(addLinear(oscillator, "PWM", Oscillator::pwmID, 50.0f, 0.0f, 100.0f, "")),
      pitchStart(addLinear(pitchEnvelope, "Pitch Start", PitchEnvelope::pitchRangeStartID, 0.0f, -24.0f, 24.0f, "st")),
      pitchTime(pitchEnvelope
                    .addParameter<FloatParameter>("Pitch Time", PitchEnvelope::pitchTimeID,
                                                  DenormalisedValue<float>{100.0f}, "ms", timeScaler(),
                                                  SignificantDigitsFormatter_<Decimals<3>>{})
                    .get()),
      filterInterval(addLinear(filter, "Filter Interval", "FILTER_INTERVAL", 0.0f, -36.0f, 36.0f, "semi",
                               FixedDecimalValueFormatter<Decimals<2>, true>())),
      filterMode(addChoice(filter, "Filter Mode", Filter::modeID, 3u,
                           {"Low Pass 6dB", "Low Pass 12dB", "Low Pass 18dB", "Low Pass 24dB", "Band Pass 12dB",
                            "Band Pass 24dB", "High Pass 6dB", "High Pass 12dB", "High Pass 18dB", "High Pass 24dB",
                            "Double Notch", "All Pass 24dB"})),
      filterStyle(addChoice(filter, "Filter Style", Filter::compensationID, 1u, {"Classic", "Modern"})),
      filterResonance(addLinear(filter, "Filter Resonance", "FILTER_RESO", 0.5f, 0.0f, 2.0f, "",
                                FixedDecimalValueFormatter<Decimals<3>, false>())),
      filterContour(addLinear(filter, "Filter Contour", "FILTER_CONTOUR", 4.0f, -8.0f, 8.0f, "",
                              FixedDecimalValueFormatter<Decimals<3>, true>())),
      filterKeyFollow(addLinear(filter, "Filter Frequency Key Follow", "FILTER_FREQ_KEY_FOLLOW", 1.0f, -2.0f, 2.0f, "",
                                FixedDecimalValueFormatter<Decimals<3>, true>())),
      modulation1("1", "MOD1_TYPE", "MOD1_TARGET", "MOD1_SPEED", "MOD1_DEPTH", modulationTypes(), modulationTargets(9)),
      modulation2("2", "MOD2_TYPE", "MOD2_TARGET", "MOD2_SPEED", "MOD2_DEPTH", modulationTypes(), modulationTargets(7)),
      velocityTarget(addChoice(velocity, "Velocity Target", Velocity::targetID, 0u,
                               {"None", "Time", "Cutoff", "Resonance", "Mod1 Speed", "Mod2 Speed"})),
      velocityDepth(addLinear(velocity, "Velocity Depth", Velocity::depthID, 0.0f, -100.0f, 100.0f, ""))
{
    // The envelopes are filled ahead of the loop so that their parameters exist when the sections
    // are appended. The order of the sections in the loop sets the order of the combined list.
    addEnvelope(ampEnvelope, false);
    addEnvelope(filterEnvelope, true);
    for (Parameters const* section : {&global, &oscillator, &pitchEnvelope, &ampEnvelope.parameters, &filter,
                                      &filterEnvelope.parameters, &modulation1.parameters, &modulation2.parameters,
                                      &velocity}) {
        parameters.appendParameters(*section);
    }
}

WavetableSynthModule::WavetableSynthModule()
    : WavetableSynthModule(std::make_shared<WavetableSynthParameters const>(), WavetableGenerator(16, MaxVoices))
{
}

// The base class is initialised before the members, so parametersOf and voices.properties() see
// their arguments intact; only then are both moved into the module.
WavetableSynthModule::WavetableSynthModule(std::shared_ptr<WavetableSynthParameters const> settings,
                                           WavetableGenerator voices)
    : ModuleFrame(kindId, parametersOf(settings), voices.properties()),
      m_settings(std::move(settings)),
      m_voices(std::move(voices))
{
    // attach stores the generator's own address in the property callback, so it has to run on
    // m_voices after the move, not on the argument. The lambda captures the module too, which must
    // stay at its address as long as the callback can fire.
    m_voices.attach([this](ProcessingSettings const& processing) { setProcessor(buildProcessor(processing), processing); });
}

// A processor receives its voice count at construction, so a new count is met with a new
// processor. The parameters are shared, not copied, and the replacement therefore starts from
// their current values.
std::shared_ptr<Processor> WavetableSynthModule::buildProcessor(ProcessingSettings const& settings)
{
    m_voices.configured(settings);
    return std::make_shared<WavetableSynthProcessor>(m_settings, settings, static_cast<std::size_t>(m_voices.maxVoices()));
}

} // namespace Vesk::Engine
