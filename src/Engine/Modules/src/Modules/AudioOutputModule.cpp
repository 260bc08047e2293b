/*
 * Ties the audio output's parameters and observables to a module whose processor is rebuilt on
 * every configuration update, even with equal settings.
 */
#include "Engine/Modules/AudioOutputModule.h"

#include "Engine/Processors/AudioOutputProcessor.h"

namespace Vesk::Engine {

AudioOutputModule::AudioOutputModule()
    : AudioOutputModule(std::make_shared<AudioOutputParameters const>(),
                        std::make_shared<AudioOutputObservables const>())
{
}

// The base is built before the members, so both pointers are still intact when it reads them; the
// moves follow. The observables pointer handed to it aliases the list inside the struct and keeps
// the whole struct alive.
AudioOutputModule::AudioOutputModule(std::shared_ptr<AudioOutputParameters const> settings,
                                     std::shared_ptr<AudioOutputObservables const> observables)
    : ModuleFrame(kindId, parametersOf(settings),
                  std::shared_ptr<Observables const>(observables, &observables->observables), Rebuild::Always),
      m_settings(std::move(settings)),
      m_observables(std::move(observables))
{
}

std::shared_ptr<Processor> AudioOutputModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<AudioOutputProcessor<2>>(m_settings, m_observables, settings);
}

} // namespace Vesk::Engine
