/*
 * Describes the controls of a distortion effect and builds the processor that reads them.
 * GritParameters registers the ranges, defaults and units in its `parameters` container.
 * GritModule shares that object with ModuleFrame for the parameter list and with the GritProcessor
 * for the sound.
 */
#include "Engine/Modules/GritModule.h"

#include "Engine/Processors/GritProcessor.h"

#include <string>
#include <vector>

namespace Vesk::Engine {

// Cutoff High is Cutoff Low scaled by ten (20 to 2000 around 250, 200 to 20000 around 2500), so
// both controls follow the same curve. The ranges overlap from 200 to 2000 Hz, and nothing here
// keeps the low cutoff under the high one. Type is chosen by position in its list: the default 0
// is "Tape", and reordering the texts changes what a number selects.
GritParameters::GritParameters()
    : drive(parameters
                .addParameter<FloatParameter>("Drive", GritParamIds::drive, DenormalisedValue<float>{0.0f}, "",
                                              LinearScaler{{0.0f, 100.0f}})
                .get()),
      makeUp(parameters
                 .addParameter<FloatParameter>("Make Up", GritParamIds::makeup, DenormalisedValue<float>{0.0f}, "dB",
                                               LinearScaler{{0.0f, 24.0f}})
                 .get()),
      dcBias(parameters
                 .addParameter<FloatParameter>("DC Bias", GritParamIds::bias, DenormalisedValue<float>{0.0f}, "",
                                               LinearScaler{{0.0f, 100.0f}})
                 .get()),
      tone(parameters
               .addParameter<FloatParameter>("Tone", "TONE", DenormalisedValue<float>{0.0f}, "",
                                             LinearScaler{{-100.0f, 100.0f}},
                                             FixedDecimalValueFormatter<Decimals<1>, true>())
               .get()),
      cutoffLow(parameters
                    .addParameter<FloatParameter>("Cutoff Low", "CFLO", DenormalisedValue<float>{260.0f}, "Hz",
                                                  LogScaler{{20.0f, 2000.0f}, 250.0f})
                    .get()),
      cutoffHigh(parameters
                     .addParameter<FloatParameter>("Cutoff High", "CFHI", DenormalisedValue<float>{1100.0f}, "Hz",
                                                   LogScaler{{200.0f, 20000.0f}, 2500.0f})
                     .get()),
      type(parameters
               .addParameter<EnumParameter>("Type", GritParamIds::type, 0u,
                                            std::vector<std::string>{"Tape", "Transistor", "Tube", "Hard",
                                                                     "Asymmetric", "Crush", "Rectifier"})
               .get())
{
}

GritModule::GritModule() : GritModule(std::make_shared<GritParameters const>()) {}

// The base class is initialised before m_settings, so parametersOf reads the pointer before
// std::move empties it.
GritModule::GritModule(std::shared_ptr<GritParameters const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

std::shared_ptr<Processor> GritModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<GritProcessor>(m_settings, settings);
}

} // namespace Vesk::Engine
