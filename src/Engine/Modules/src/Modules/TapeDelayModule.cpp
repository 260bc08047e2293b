/*
 * Declares the parameters of a four-head tape delay and creates processors that read them. Small
 * helpers fix the scaling, unit and display of each kind of parameter, and the TapeDelayParameters
 * constructor uses them to fill one list. The members are plain pointers into that list, so the
 * list must be constructed before them and live as long as they do. The module and its processors
 * share one settings object.
 */
#include "Engine/Modules/TapeDelayModule.h"

#include "Engine/Processors/DelaySemantics.h"
#include "Engine/Processors/TapeDelayProcessor.h"

#include <algorithm>
#include <string>

namespace Vesk::Engine {
namespace {

// `initial` is a value in the parameter's own unit, not a position from 0 to 1, and should lie
// within `range`. The returned pointer does not own the parameter; `list` does.
FloatParameter* linear(Parameters& list, std::string_view name, std::string_view id, float initial, MinMax<float> range,
                       ParameterUnit unit, ValueFormatter<DenormalisedValue<float>> formatter)
{
    return list
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{initial}, std::move(unit), LinearScaler{range},
                                      std::move(formatter))
        .get();
}

/// 0 to 100 % with the float parameter's default display (1 decimal).
FloatParameter* percent(Parameters& list, std::string_view name, std::string_view id)
{
    return list
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{0.0f}, "%", LinearScaler{{0.0f, 100.0f}})
        .get();
}

/// 0 to 100 with 1 decimal and an empty unit.
FloatParameter* amount(Parameters& list, std::string_view name, std::string_view id)
{
    return linear(list, name, id, 0.0f, {0.0f, 100.0f}, std::string(), FixedDecimalValueFormatter<Decimals<1>, false>());
}

/// Logarithmic with `initial` at mid travel, four significant digits.
FloatParameter* logarithmic(Parameters& list, std::string_view name, std::string_view id, float initial,
                            MinMax<float> range, std::string_view unit)
{
    // The middle is given to the scaler explicitly because it need not be the natural centre of a
    // logarithmic range. For 0.1 to 10 Hz the centre is 1, the same as the initial value, but for
    // tape speed, 3.125 to 800 %, it would be 50 while the initial value is 100.
    return list
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{initial}, std::string(unit),
                                      LogScaler(range, initial), SignificantDigitsFormatter_<Decimals<4>>{})
        .get();
}

/// −1 to 1, two signed decimals, no unit.
FloatParameter* bipolar(Parameters& list, std::string_view name, std::string_view id)
{
    return linear(list, name, id, 0.0f, {-1.0f, 1.0f}, NoUnit, FixedDecimalValueFormatter<Decimals<2>, true>());
}

// Plus or minus 48 dB around 0, which leaves the level unchanged. The sign is shown, so a boost
// and a cut are easy to tell apart.
FloatParameter* decibels(Parameters& list, std::string_view name, std::string_view id)
{
    return linear(list, name, id, 0.0f, {-48.0f, 48.0f}, "dB", FixedDecimalValueFormatter<Decimals<1>, true>());
}

// Appends the number directly, so any space must be part of `text`: "Pan " with 1 gives "Pan 1",
// and "PAN" gives "PAN1".
std::string numbered(std::string_view text, std::size_t n) { return std::string(text) + std::to_string(n); }

} // namespace

// Initialisers run in the order the members are declared in the class, whatever their order here,
// so that declaration order decides the order in which these parameters are added to the list.
TapeDelayParameters::TapeDelayParameters()
    : mix(linear(parameters, "Mix", "MIX", 30.0f, {0.0f, 100.0f}, "%", FixedDecimalValueFormatter<Decimals<0>, false>())),
      gainAdjust(decibels(parameters, "Gain Adjust", "FDGN")),
      wetAdjust(decibels(parameters, "Wet Adjust", "WETADJ")),
      tapeSpeed(logarithmic(parameters, "Tape speed", TapeDelayParamIds::tapeSpeed, 100.0f, {3.125f, 800.0f}, "%")),
      tempoSync(parameters.addParameter<BooleanParameter>("Tempo Sync", TapeDelayParamIds::tempoSync, false).get()),
      tempoDivision([&] {
          auto names = DelaySemantics::getMonikersForTempoSync();
          // The default is the fourth entry, or the last one if the list is shorter: with 10 names
          // it is 3, with 2 names it is 1. The list needs at least one name. The size has to be
          // read before `names` is moved into the parameter.
          auto const initial = std::min<unsigned>(3u, static_cast<unsigned>(names.size()) - 1u);
          return parameters.addParameter<EnumParameter>("Tempo Division", "DLYDIV", initial, std::move(names)).get();
      }()),
      wow(percent(parameters, "WOW", TapeDelayParamIds::wow)),
      wowRate(logarithmic(parameters, "Wow rate", "WOWRT", 1.0f, {0.1f, 10.0f}, "Hz")),
      wowVariance(amount(parameters, "Wow variance", TapeDelayParamIds::wowVariance)),
      wowDrift(amount(parameters, "Wow drift", "WOWDRFT")),
      flutter(percent(parameters, "Flutter", TapeDelayParamIds::flutter)),
      flutterRate(logarithmic(parameters, "Flutter Rate", "FLTTRRT", 10.0f, {1.0f, 100.0f}, "Hz")),
      hysteresis(percent(parameters, "Hysteresis", TapeDelayParamIds::hysteresis)),
      saturation(percent(parameters, "Saturation", TapeDelayParamIds::saturation)),
      noiseFloor(percent(parameters, "Noise floor", TapeDelayParamIds::noiseFloor)),
      noiseDistribution(linear(parameters, "Noise distribution", "NSDSTRBTN", 0.0f, {0.0f, 100.0f}, "%",
                               FixedDecimalValueFormatter<Decimals<1>, false>())),
      delayTime1(logarithmic(parameters, "Head 1 delay time", "DLYTM1", 500.0f, {20.0f, 4000.0f}, "ms"))
{
    // The ids are matched to the heads by position, so their order matters, and there must be one
    // for every entry of headFactors.
    constexpr std::array<std::string_view, 3> factorIds{TapeDelayParamIds::delayTime2, TapeDelayParamIds::delayTime3,
                                                        TapeDelayParamIds::delayTime4};
    for (std::size_t k = 0; k < headFactors.size(); ++k) {
        // Head 1 has a time in ms and the later heads have a factor instead. The index is offset
        // by two, so k = 0 is head 2 with a default of 2x, and k = 2 is head 4 with 4x.
        headFactors[k] = logarithmic(parameters, "Head " + std::to_string(k + 2) + " factor", factorIds[k],
                                     static_cast<float>(k + 2), {1.0f, 10.0f}, "x");
    }
    // The first level starts at -72 dB, the bottom of the range set below, while the other three
    // start at audible levels falling by 6 dB each. There must be one value for every entry of
    // `levels`.
    constexpr std::array<float, 4> initialLevels{-72.0f, -6.0f, -12.0f, -18.0f};
    for (std::size_t k = 0; k < levels.size(); ++k) {
        levels[k] = parameters
                        .addParameter<FloatParameter>(numbered("Delay level ", k + 1), numbered("DLYLVL", k + 1),
                                                      DenormalisedValue<float>{initialLevels[k]}, "dB",
                                                      DecibelValueConversion<Decimals<1>>{{-72.0f, 12.0f}})
                        .get();
    }
    constexpr std::array<std::string_view, 4> feedbackIds{TapeDelayParamIds::feedback1, TapeDelayParamIds::feedback2,
                                                          TapeDelayParamIds::feedback3, TapeDelayParamIds::feedback4};
    for (std::size_t k = 0; k < feedbacks.size(); ++k) {
        // The label counts from 1 while the id comes from the table, so feedbacks[0] is "Feedback
        // 1" with the id feedback1.
        feedbacks[k] = percent(parameters, numbered("Feedback ", k + 1), feedbackIds[k]);
    }
    for (std::size_t k = 0; k < pans.size(); ++k) {
        // The ids are built from the number, PAN1 onwards, so changing the prefix or the offset
        // changes the id of every pan parameter.
        pans[k] = bipolar(parameters, numbered("Pan ", k + 1), numbered("PAN", k + 1));
    }
    // Assigned in the body and not in the initialiser list, which places both tone parameters
    // after the per-head ones.
    toneIn = bipolar(parameters, "Tone In", "TNIN");
    toneOut = bipolar(parameters, "Tone Out", "TNOUT");
}

TapeDelayModule::TapeDelayModule() : TapeDelayModule(std::make_shared<TapeDelayParameters const>()) {}

// parametersOf reads `settings` before the move, because the base class is initialised ahead of
// m_settings.
TapeDelayModule::TapeDelayModule(std::shared_ptr<TapeDelayParameters const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

std::shared_ptr<Processor> TapeDelayModule::buildProcessor(ProcessingSettings const& settings)
{
    // Every processor gets the same settings object and shares ownership of it, so the parameters
    // stay valid for a processor that outlives the module.
    return std::make_shared<TapeDelayProcessor>(m_settings, settings);
}

} // namespace Vesk::Engine
