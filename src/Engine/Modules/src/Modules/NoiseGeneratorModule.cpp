#include "Engine/Modules/NoiseGeneratorModule.h"

#include "Engine/Processors/NoiseGeneratorProcessor.h"

#include <string>
#include <vector>

namespace Vesk::Engine {

NoiseGeneratorModuleSettings::NoiseGeneratorModuleSettings()
{
    using namespace noisegeneratormodule::param_ids;
    active = parameters.addParameter<BooleanParameter>("Active", onOff, false).get();
    phaseInvert = parameters.addParameter<BooleanParameter>("Phase Invert", outOffPhase, false).get();
    level = parameters
                .addParameter<FloatParameter>("Level", volume, DenormalisedValue<float>{-40.0f}, "dB",
                                              DecibelValueConversion<Decimals<1>>{{-90.0f, 18.0f}})
                .get();
    noiseClass = parameters
                     .addParameter<EnumParameter>("Noise Class", waveForm, 1u,
                                                  std::vector<std::string>{"White", "Pink", "Brown", "Noise Floor"})
                     .get();
}

NoiseGeneratorModule::NoiseGeneratorModule() : NoiseGeneratorModule(std::make_shared<NoiseGeneratorModuleSettings const>())
{
}

NoiseGeneratorModule::NoiseGeneratorModule(std::shared_ptr<NoiseGeneratorModuleSettings const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

std::shared_ptr<Processor> NoiseGeneratorModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<NoiseGeneratorProcessor>(m_settings, settings);
}

} // namespace Vesk::Engine
