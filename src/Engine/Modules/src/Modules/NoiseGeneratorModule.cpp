/*
 * Offers one choice, the colour of the noise, and builds the generator that reads it. The settings
 * object is shared between the module and its NoiseGeneratorProcessor.
 */
#include "Engine/Modules/NoiseGeneratorModule.h"

#include "Engine/Processors/NoiseGeneratorProcessor.h"

#include <string>
#include <vector>

namespace Vesk::Engine {

// The default 1 counts from zero, so it selects "Pink". The order of the texts is therefore part
// of the parameter's meaning.
NoiseGeneratorModuleSettings::NoiseGeneratorModuleSettings()
    : noiseClass(parameters
                     .addParameter<EnumParameter>("Noise Class", noisegeneratormodule::param_ids::waveForm, 1u,
                                                  std::vector<std::string>{"White", "Pink", "Brown", "Noise Floor"})
                     .get())
{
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
