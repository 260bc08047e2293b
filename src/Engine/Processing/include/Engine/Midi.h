#pragma once

#include <cstdint>

namespace Vesk::Engine::MIDI::ump {

/// A 64-bit Universal MIDI Packet: type 4 (MIDI 2.0 channel voice) or type 2
/// (MIDI 1.0 channel voice in one word, `word1` zero).
struct UniversalMidiPacket {
    std::uint32_t word0 = 0; ///< type, group, status nibble, channel, two data bytes
    std::uint32_t word1 = 0; ///< the data word
    friend constexpr bool operator==(UniversalMidiPacket, UniversalMidiPacket) = default;
};

/// Scales a `sourceBits` value to `destinationBits` by the min-center-max rule.
constexpr std::uint32_t upscale(std::uint32_t value, unsigned sourceBits, unsigned destinationBits) noexcept
{
    unsigned const shift = destinationBits - sourceBits;
    std::uint32_t result = value << shift;
    std::uint32_t const centre = 1u << (sourceBits - 1);
    if (value > centre) {
        std::uint32_t repeat = (value & (centre - 1)) << (shift - (sourceBits - 1));
        while (repeat != 0) {
            result |= repeat;
            repeat >>= sourceBits - 1;
        }
    }
    return result;
}

/// Converts a 3-byte MIDI 1.0 channel voice message to a packet of `group`.
UniversalMidiPacket fromMidi1ChannelVoice(std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                                          std::uint8_t group) noexcept;

/// A MIDI 2.0 note-on of velocity 0 as the note-off it means (group, channel
/// and note kept, attribute type 0); any other packet unchanged.
constexpr UniversalMidiPacket velocityZeroNoteOnAsNoteOff(UniversalMidiPacket packet) noexcept
{
    if ((packet.word0 >> 28) != 4 || ((packet.word0 >> 20) & 0xFu) != 9 || (packet.word1 >> 16) != 0) {
        return packet;
    }
    return {(packet.word0 & 0x0F0F7F00u) | 0x40800000u, 0x80000000u};
}

} // namespace Vesk::Engine::MIDI::ump
