#pragma once

#include "Engine/Modules/MidiInputModule.h"
#include "Engine/Processor.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Vesk::Engine {

/// The instrument's host end for MIDI: pulls the block's host MIDI into its
/// output, turns note-ons of velocity 0 into note-offs and tracks the held
/// notes, pitch bend and modulation wheel for the user interface.
class EventInputProcessor final : public Processor, public EventInProcessorInterface {
public:
    EventInputProcessor(std::shared_ptr<Parameters const> parameters,
                        std::shared_ptr<MidiInputObservables const> observables);

    std::uint32_t numMidiOutputPins() const override { return 1; }
    std::string name() const override { return "EventInput"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return m_parameters.get(); }
    EventInProcessorInterface* getEventInProcessorInterface() override { return this; }

    void setReadCallback(ReadCallback callback) override { m_read = std::move(callback); }

private:
    void track(UniversalMidiPacket& packet) noexcept;
    void release(std::uint32_t channel, std::uint32_t note) noexcept;

    // What every block reads first, together; the note table only with events.
    ReadCallback m_read;
    std::shared_ptr<MidiInputObservables const> m_observables;
    /// The observables hold the state below and their reports are sent: a
    /// block without events leaves both as they are.
    bool m_published = false;
    float m_pitchBend = 0.0f;
    float m_modulation = 0.0f;
    ArrayObservable::Bytes m_summary{};
    std::array<std::array<std::uint8_t, 128>, 16> m_notes{};
    std::shared_ptr<Parameters const> m_parameters;
};

} // namespace Vesk::Engine
