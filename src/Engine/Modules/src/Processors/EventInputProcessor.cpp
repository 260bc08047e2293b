#include "Engine/Processors/EventInputProcessor.h"

#include "Engine/Midi.h"
#include "Engine/ParameterEvents.h"

namespace Vesk::Engine {
namespace {

namespace ump {
constexpr std::uint32_t messageType(UniversalMidiPacket p) noexcept { return p.word0 >> 28; }
constexpr std::uint32_t status(UniversalMidiPacket p) noexcept { return (p.word0 >> 20) & 0xFu; }
constexpr std::uint32_t channel(UniversalMidiPacket p) noexcept { return (p.word0 >> 16) & 0xFu; }
constexpr std::uint32_t index(UniversalMidiPacket p) noexcept { return (p.word0 >> 8) & 0xFFu; }
constexpr std::uint32_t note(UniversalMidiPacket p) noexcept { return (p.word0 >> 8) & 0x7Fu; }

constexpr std::uint32_t midi2ChannelVoice = 4;
constexpr std::uint32_t noteOff = 8;
constexpr std::uint32_t noteOn = 9;
constexpr std::uint32_t controlChange = 11;
constexpr std::uint32_t pitchBend = 14;
} // namespace ump

constexpr std::uint32_t modulationWheel = 1;
constexpr std::uint32_t allSoundOff = 120;
constexpr std::uint32_t resetAllControllers = 121;
constexpr std::uint32_t allNotesOff = 123;

} // namespace

EventInputProcessor::EventInputProcessor(std::shared_ptr<Parameters const> parameters,
                                         std::shared_ptr<MidiInputObservables const> observables)
    : m_parameters(std::move(parameters)), m_observables(std::move(observables))
{
}

void EventInputProcessor::process(ProcessingInfo const& info) noexcept
{
    if (info.midiOutputs != nullptr && !info.midiOutputs->empty()) {
        MidiEventBuffer& out = *(*info.midiOutputs)[0].buffer;
        if (m_read) {
            m_read(out, info.numFrames);
        }
        for (auto& event : out) {
            track(event.value);
        }
    }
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
    switch (ump::status(packet)) {
    case ump::noteOff: release(channel, ump::note(packet)); break;
    case ump::noteOn: {
        auto velocity = static_cast<std::uint8_t>(packet.word1 >> 25);
        if (velocity == 0) {
            velocity = 1;
        }
        m_notes[channel][ump::note(packet)] = velocity;
        m_summary[ump::note(packet)] = velocity;
        break;
    }
    case ump::controlChange:
        switch (ump::index(packet)) {
        case allNotesOff:
        case allSoundOff:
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
        case modulationWheel: m_modulation = static_cast<float>(packet.word1 >> 25) / 127.0f; break;
        default: break;
        }
        break;
    case ump::pitchBend: {
        auto const centred = static_cast<float>(static_cast<std::int32_t>(packet.word1 >> 18) - 8192);
        m_pitchBend = packet.word1 < 0x80000000u ? centred / 8192.0f : centred / 8191.0f;
        break;
    }
    default: break;
    }
}

void EventInputProcessor::release(std::uint32_t channel, std::uint32_t note) noexcept
{
    m_notes[channel][note] = 0;
    std::uint8_t summary = 0;
    for (auto const& notes : m_notes) {
        if (notes[note] != 0) {
            summary = notes[note];
            break;
        }
    }
    m_summary[note] = summary;
}

} // namespace Vesk::Engine
