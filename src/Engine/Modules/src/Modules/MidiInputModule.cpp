/*
 * Publishes the state of incoming MIDI (held notes, pitch bend, modulation) through observables
 * that the module and its EventInputProcessor share. The module has a processor from construction
 * on, and clears the held notes whenever the processing configuration is updated.
 */
#include "Engine/Modules/MidiInputModule.h"

#include "Engine/Processors/EventInputProcessor.h"

namespace Vesk::Engine {

MidiInputObservables::MidiInputObservables()
    : heldNotes(observables.addObservable<ArrayObservable>("Held Notes", "MIDI_IN_NOTES").get()),
      pitchBend(observables
                    .addObservable<FloatObservable>("Pitch Bend", "MIDI_IN_PITCH_BEND", DenormalisedValue<float>{0.0f},
                                                    NoUnit, LinearScaler{{-1.0f, 1.0f}},
                                                    FixedDecimalValueFormatter<Decimals<2>, true>())
                    .get()),
      modulation(observables
                     .addObservable<FloatObservable>("Modulation", "MIDI_IN_MOD_WHEEL", DenormalisedValue<float>{0.0f},
                                                     NoUnit, LinearScaler{{0.0f, 1.0f}},
                                                     FixedDecimalValueFormatter<Decimals<2>, false>())
                     .get())
{
}

MidiInputModule::MidiInputModule()
    : MidiInputModule(std::make_shared<Parameters const>(), std::make_shared<MidiInputObservables const>())
{
}

// The aliasing shared_ptr points at the inner observables list but owns the whole
// MidiInputObservables, so whoever holds the list also keeps the object around it alive.
MidiInputModule::MidiInputModule(std::shared_ptr<Parameters const> parameters,
                                 std::shared_ptr<MidiInputObservables const> observables)
    : ModuleFrame(kindId, parameters, std::shared_ptr<Observables const>(observables, &observables->observables),
                  Rebuild::Always),
      m_parameters(std::move(parameters)),
      m_observables(std::move(observables))
{
    // Runs in the body because buildProcessor reads m_parameters and m_observables, which are set
    // by then. The nullopt leaves this first processor without recorded settings.
    setProcessor(buildProcessor(ProcessingSettings{}), std::nullopt);
}

void MidiInputModule::updateProcessorConfiguration(ProcessingSettings settings)
{
    // Cleared before the frame acts, so notes held under the old configuration don't linger and
    // nothing published during the update is wiped.
    m_observables->heldNotes->controlValue.fill(0);
    ModuleFrame::updateProcessorConfiguration(settings);
}

std::shared_ptr<Processor> MidiInputModule::buildProcessor(ProcessingSettings const&)
{
    return std::make_shared<EventInputProcessor>(m_parameters, m_observables);
}

} // namespace Vesk::Engine
