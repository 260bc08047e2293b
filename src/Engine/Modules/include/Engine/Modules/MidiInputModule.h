#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Observables.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

/// What the MIDI input shows: the held notes (one byte per note number), the
/// pitch bend (−1..+1) and the modulation wheel (0..1).
struct MidiInputObservables {
    MidiInputObservables();

    Observables observables;
    ArrayObservable* heldNotes;
    FloatObservable* pitchBend;
    FloatObservable* modulation;
};

/// "Io/MidiIn": the instrument's MIDI end. It has a processor from the start
/// and builds a new one on every configuration.
class MidiInputModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "Io/MidiIn";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<MidiInputModule>(tag);
    }

    MidiInputModule();

    /// Clears the message-side copy of the held notes, then builds a new processor.
    void updateProcessorConfiguration(ProcessingSettings settings) override;

    MidiInputObservables const& midiObservables() const noexcept { return *m_observables; }

private:
    MidiInputModule(std::shared_ptr<Parameters const> parameters,
                    std::shared_ptr<MidiInputObservables const> observables);

    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<Parameters const> m_parameters;
    std::shared_ptr<MidiInputObservables const> m_observables;
};

} // namespace Vesk::Engine
