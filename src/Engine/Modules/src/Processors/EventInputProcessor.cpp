/*
 * Fills the first MIDI output buffer through m_read and keeps a picture of what is being played
 * for display. process passes each packet to track, which updates the held notes per channel, a
 * summary over the channels, pitch bend and modulation. Those values are then copied to the
 * observables and published. Blocks without events publish nothing once the first state has gone
 * out.
 */
#include "Engine/Processors/EventInputProcessor.h"

#include "Engine/Midi.h"
#include "Engine/ParameterEvents.h"

namespace Vesk::Engine {
namespace {

namespace ump = MIDI::ump;

using namespace ump::controller;

} // namespace

EventInputProcessor::EventInputProcessor(std::shared_ptr<Parameters const> parameters,
                                         std::shared_ptr<MidiInputObservables const> observables)
    : m_observables(std::move(observables)), m_parameters(std::move(parameters))
{
}

void EventInputProcessor::process(ProcessingInfo const& info) noexcept
{
    bool events = false;
    if (info.midiOutputs != nullptr && !info.midiOutputs->empty()) {
        MidiEventBuffer& out = *(*info.midiOutputs)[0].buffer;
        if (m_read) {
            m_read(out, info.numFrames);
        }
        events = !out.empty();
        // Taken by reference because track may rewrite a packet in the buffer, so later readers
        // get the normalised form.
        for (auto& event : out) {
            track(event.value);
        }
    }
    info.rest = events ? BlockRest::Busy : BlockRest::Quiet;
    if (!events && m_published) {
        return; // publishing the unchanged state again would post nothing
    }
    m_published = true;
    auto& held = *m_observables->heldNotes;
    held.audioValue = m_summary;
    m_observables->pitchBend->audioValue.store(m_pitchBend, std::memory_order_relaxed);
    m_observables->modulation->audioValue.store(m_modulation, std::memory_order_relaxed);
    publishObservables(m_observables->observables, info.notifications);
}

void EventInputProcessor::track(UniversalMidiPacket& packet) noexcept
{
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return;
    }
    // A note-on of velocity 0 leaves as the note-off it means.
    packet = MIDI::ump::velocityZeroNoteOnAsNoteOff(packet);
    std::uint32_t const channel = ump::channel(packet);
    switch (ump::statusNibble(packet)) {
    case ump::status::noteOff: release(channel, ump::noteNumber(packet)); break;
    case ump::status::noteOn: {
        auto velocity = static_cast<std::uint8_t>(ump::data7(packet));
        // In both tables 0 means not held, so a note-on whose finer velocity scales down to 0 in
        // seven bits is stored as 1.
        if (velocity == 0) {
            velocity = 1;
        }
        m_notes[channel][ump::noteNumber(packet)] = velocity;
        m_summary[ump::noteNumber(packet)] = velocity;
        break;
    }
    case ump::status::controlChange:
        switch (ump::index(packet)) {
        case allNotesOff:
        case allSoundOff:
            // Only notes held on this channel are released; the same note on another channel keeps
            // sounding in the summary.
            for (std::uint32_t note = 0; note < 128; ++note) {
                if (m_notes[channel][note] != 0) {
                    release(channel, note);
                }
            }
            break;
        case resetAllControllers:
            m_pitchBend = 0.0f;
            m_modulation = 0.0f;
            break;
        case modulationWheel: m_modulation = static_cast<float>(ump::data7(packet)) / 127.0f; break;
        default: break;
        }
        break;
    case ump::status::pitchBend: {
        auto const centred = static_cast<float>(static_cast<std::int32_t>(ump::data14(packet)) - 8192);
        // The two halves have different divisors so that both ends reach full scale: 0 gives -8192
        // / 8192 = -1, 8192 gives 0 and 16383 gives 8191 / 8191 = 1.
        m_pitchBend = ump::data32(packet) < 0x80000000u ? centred / 8192.0f : centred / 8191.0f;
        break;
    }
    default: break;
    }
}

void EventInputProcessor::release(std::uint32_t channel, std::uint32_t note) noexcept
{
    m_notes[channel][note] = 0;
    std::uint8_t summary = 0;
    // The lowest channel still holding the note supplies the summary. With note 60 at 100 on
    // channel 0 and then at 80 on channel 3, the summary is 80; releasing channel 3 brings back
    // 100.
    for (auto const& notes : m_notes) {
        if (notes[note] != 0) {
            summary = notes[note];
            break;
        }
    }
    m_summary[note] = summary;
}

} // namespace Vesk::Engine
