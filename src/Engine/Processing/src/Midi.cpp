/*
 * Turns one MIDI 1.0 message into a Universal MIDI Packet, widening channel voice data to MIDI 2.0
 * resolution and packing any other status unscaled into a single word.
 */
#include "Engine/Midi.h"

namespace Vesk::Engine::MIDI::ump {

UniversalMidiPacket fromMidi1ChannelVoice(std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                                          std::uint8_t group) noexcept
{
    std::uint32_t const d1 = data1 & 0x7Fu;
    std::uint32_t const d2 = data2 & 0x7Fu;
    std::uint32_t const g = (group & 0x0Fu) << 24;
    if (status < 0x80 || status >= 0xF0) {
        return {0x20000000u | g | (std::uint32_t(status) << 16) | (d1 << 8) | d2, 0};
    }
    std::uint32_t const nibble = status >> 4;
    UniversalMidiPacket packet{0x40000000u | g | (nibble << 20) | (std::uint32_t(status & 0x0Fu) << 16), 0};
    switch (nibble) {
    case 0x8:
    case 0x9:
        packet.word0 |= d1 << 8;
        // Velocity fills the upper half of the word; the lower half, the attribute data, stays
        // zero.
        packet.word1 = upscale(d2, 7, 16) << 16;
        break;
    case 0xA:
    case 0xB:
        packet.word0 |= d1 << 8;
        packet.word1 = upscale(d2, 7, 32);
        break;
    case 0xC: packet.word1 = d1 << 24; break;
    case 0xD: packet.word1 = upscale(d1, 7, 32); break;
    // The first data byte holds the low seven bits: 0x00 then 0x40 gives 0 + 128 × 64 = 8192, the
    // centre.
    default: packet.word1 = upscale(d1 + 128u * d2, 14, 32); break; // 0xE, pitch bend
    }
    return packet;
}

} // namespace Vesk::Engine::MIDI::ump
