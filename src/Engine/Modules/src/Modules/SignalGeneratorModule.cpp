/*
 * Declares the parameters of a signal generator and creates processors that read them. The
 * settings object is shared between the module and its processors, so a parameter change reaches a
 * processor without rebuilding it.
 */
#include "Engine/Modules/SignalGeneratorModule.h"

#include "Engine/Processors/SignalGeneratorProcessor.h"

#include <string>
#include <vector>

namespace Vesk::Engine {

// Each member is a plain pointer to a parameter owned by `parameters`, which must therefore be
// constructed first and live as long as they do. Waveform index 0 selects Sine. Frequency starts
// at 440 Hz, below the 1000 Hz that the scaler puts at mid travel.
SignalGeneratorModuleSettings::SignalGeneratorModuleSettings()
    : waveForm(parameters
                   .addParameter<EnumParameter>("Waveform", signalgeneratormodule::param_ids::waveForm, 0u,
                                                std::vector<std::string>{"Sine", "Triangle", "Saw", "Shark", "Square",
                                                                         "Pulse 70%", "Pulse 85%", "Random Doublets"})
                   .get()),
      frequency(parameters
                    .addParameter<FloatParameter>("Frequency", signalgeneratormodule::param_ids::frequency,
                                                  DenormalisedValue<float>{440.0f}, "Hz",
                                                  LogScaler({1.0f, 22000.0f}, 1000.0f),
                                                  SignificantDigitsFormatter_<Decimals<4>>{})
                    .get()),
      detune(parameters
                 .addParameter<FloatParameter>("Detune", "Detune", DenormalisedValue<float>{0.0f}, "cents",
                                               LinearScaler{{-100.0f, 100.0f}},
                                               FixedDecimalValueFormatter<Decimals<1>, true>())
                 .get())
{
}

SignalGeneratorModule::SignalGeneratorModule()
    : SignalGeneratorModule(std::make_shared<SignalGeneratorModuleSettings const>())
{
}

// The base class is initialised before m_settings, so parametersOf still sees the pointer before
// it is moved away.
SignalGeneratorModule::SignalGeneratorModule(std::shared_ptr<SignalGeneratorModuleSettings const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

std::shared_ptr<Processor> SignalGeneratorModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<SignalGeneratorProcessor>(m_settings, settings);
}

} // namespace Vesk::Engine
