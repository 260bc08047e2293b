/*
 * Declares the adjustable settings of a delay effect and hands them to its processor. Each
 * parameter is added to a list with its name, id and default, and the returned pointer is kept as
 * a member. The module holds the settings through a shared pointer to const and passes that same
 * pointer to each processor it builds, so they all refer to one set of values.
 */
#include "Engine/Modules/DelayModule.h"

#include "Engine/Processors/DelayProcessor.h"
#include "Engine/Processors/DelaySemantics.h"

#include <algorithm>
#include <string>

namespace Vesk::Engine {
namespace {

// `initial` is in percent, from 0 to 100, not a fraction from 0 to 1.
FloatParameter* percent(Parameters& list, std::string_view name, std::string_view id, float initial)
{
    return list
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{initial}, "%", LinearScaler{{0.0f, 100.0f}},
                                      FixedDecimalValueFormatter<Decimals<0>, false>())
        .get();
}

// `range`, `centre` and `initial` are all in the displayed unit: the delay times pass 0 to 10000
// with a centre of 1250 and start at 250 ms.
FloatParameter* logarithmic(Parameters& list, std::string_view name, std::string_view id, float initial,
                            MinMax<float> range, float centre, std::string_view unit,
                            ValueFormatter<DenormalisedValue<float>> formatter)
{
    return list
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{initial}, std::string(unit),
                                      LogScaler(range, centre), std::move(formatter))
        .get();
}

EnumParameter* division(Parameters& list, std::string_view name, std::string_view id)
{
    auto names = DelaySemantics::getMonikersForTempoSync();
    // Starts at the second name, or at the first if there is just one. The size has to be read
    // before `names` is moved from in the next call.
    auto const initial = std::min<unsigned>(1u, static_cast<unsigned>(names.size()) - 1u);
    return list.addParameter<EnumParameter>(name, id, initial, std::move(names)).get();
}

} // namespace

// C++ runs these initialisers in the order the members are declared in the class, so that order,
// not the one written here, decides when each parameter is added.
DelayParameters::DelayParameters()
    : mix(parameters
              .addParameter<FloatParameter>("Mix", "MIX", DenormalisedValue<float>{30.0f}, "%",
                                            LinearScaler{{0.0f, 100.0f}})
              .get()),
      leftTime(logarithmic(parameters, "Time Left", delay::param_ids::leftTime, 250.0f, {0.0f, 10000.0f}, 1250.0f,
                           "ms", SignificantDigitsFormatter_<Decimals<4>>{})),
      rightTime(logarithmic(parameters, "Time Right", delay::param_ids::rightTime, 250.0f, {0.0f, 10000.0f}, 1250.0f,
                            "ms", SignificantDigitsFormatter_<Decimals<4>>{})),
      tempoSync(parameters.addParameter<BooleanParameter>("Tempo Sync", delay::param_ids::tempoSync, false).get()),
      leftDivision(division(parameters, "Tempo Division Left", "TDL")),
      rightDivision(division(parameters, "Tempo Division Right", "TDR")),
      linkTime(parameters.addParameter<BooleanParameter>("Link Delay Time", "STLT", false).get()),
      feedbackLeftToLeft(percent(parameters, "Feedback L->L", "FLL", 0.0f)),
      feedbackRightToRight(percent(parameters, "Feedback R->R", "FRR", 0.0f)),
      linkFeedback(parameters.addParameter<BooleanParameter>("Link Feedback", "STLF", false).get()),
      feedbackLeftToRight(percent(parameters, "Feedback L->R", "FLR", 0.0f)),
      feedbackRightToLeft(percent(parameters, "Feedback R->L", "FRL", 0.0f)),
      linkCrossfeed(
          parameters.addParameter<BooleanParameter>("Link Crossfeed", delay::param_ids::stereoLinkCrossFeedback, false)
              .get()),
      modulationDepth(percent(parameters, "Modulation Depth", "MDPT", 0.0f)),
      modulationSpeed(logarithmic(parameters, "Modulation Speed", "MSPD", 0.2f, {0.1f, 20.0f}, 1.0f, "Hz",
                                  SignificantDigitsFormatter_<Decimals<3>>{})),
      lowPass(logarithmic(parameters, "Bass", "LP", 8000.0f, {20.0f, 20000.0f}, 1000.0f, "Hz",
                          SignificantDigitsFormatter_<Decimals<4>>{})),
      highPass(logarithmic(parameters, "Treble", delay::param_ids::highPass, 20.0f, {20.0f, 20000.0f}, 1000.0f, "Hz",
                           SignificantDigitsFormatter_<Decimals<4>>{})),
      diffuse(percent(parameters, "Diffuse", "DF", 0.0f))
{
}

DelayModule::DelayModule() : DelayModule(std::make_shared<DelayParameters const>()) {}

// The base is initialised before the member, so parametersOf gets the pointer before it is moved
// from.
DelayModule::DelayModule(std::shared_ptr<DelayParameters const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

// Makes a new processor on each call; all of them are given the same `m_settings`.
std::shared_ptr<Processor> DelayModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<DelayProcessor>(maximumDelayMs, m_settings, settings);
}

} // namespace Vesk::Engine
