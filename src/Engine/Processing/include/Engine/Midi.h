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

/// The message type of MIDI 2.0 channel voice packets.
inline constexpr std::uint32_t midi2ChannelVoice = 4;

/// Status nibbles of the MIDI 2.0 channel voice messages.
namespace status {
inline constexpr std::uint32_t registeredPerNoteController = 0x0;
inline constexpr std::uint32_t assignablePerNoteController = 0x1;
inline constexpr std::uint32_t perNotePitchBend = 0x6;
inline constexpr std::uint32_t noteOff = 0x8;
inline constexpr std::uint32_t noteOn = 0x9;
inline constexpr std::uint32_t controlChange = 0xB;
inline constexpr std::uint32_t pitchBend = 0xE;
inline constexpr std::uint32_t perNoteManagement = 0xF;
} // namespace status

/// Controller numbers of the channel mode and pedal messages the engine acts on.
namespace controller {
inline constexpr std::uint32_t modulationWheel = 1;
inline constexpr std::uint32_t sustainPedal = 64;
inline constexpr std::uint32_t sostenutoPedal = 66;
inline constexpr std::uint32_t hold2Pedal = 69;
inline constexpr std::uint32_t allSoundOff = 120;
inline constexpr std::uint32_t resetAllControllers = 121;
inline constexpr std::uint32_t allNotesOff = 123;
} // namespace controller

// The fields of a packet, read as MIDI 2.0 channel voice.
constexpr std::uint32_t messageType(UniversalMidiPacket p) noexcept { return p.word0 >> 28; }
constexpr std::uint32_t group(UniversalMidiPacket p) noexcept { return (p.word0 >> 24) & 0xFu; }
constexpr std::uint32_t statusNibble(UniversalMidiPacket p) noexcept { return (p.word0 >> 20) & 0xFu; }
constexpr std::uint32_t channel(UniversalMidiPacket p) noexcept { return (p.word0 >> 16) & 0xFu; }
/// The byte after the channel, all 8 bits: the note or the controller index.
constexpr std::uint32_t index(UniversalMidiPacket p) noexcept { return (p.word0 >> 8) & 0xFFu; }
/// The note number: the low 7 bits of `index`.
constexpr std::uint32_t noteNumber(UniversalMidiPacket p) noexcept { return (p.word0 >> 8) & 0x7Fu; }
/// The last byte of word 0 of a note-on or note-off.
constexpr std::uint32_t attributeType(UniversalMidiPacket p) noexcept { return p.word0 & 0xFFu; }
/// The last byte of word 0 of a per-note controller.
constexpr std::uint32_t perNoteControllerIndex(UniversalMidiPacket p) noexcept { return p.word0 & 0xFFu; }
/// The last byte of word 0 of a per-note management: detach (bit 1), reset (bit 0).
constexpr std::uint32_t optionFlags(UniversalMidiPacket p) noexcept { return p.word0 & 0xFFu; }
constexpr std::uint32_t velocity16(UniversalMidiPacket p) noexcept { return p.word1 >> 16; }
constexpr std::uint32_t attributeData(UniversalMidiPacket p) noexcept { return p.word1 & 0xFFFFu; }
/// The data word: a controller's, pressure's or bend's 32-bit value.
constexpr std::uint32_t data32(UniversalMidiPacket p) noexcept { return p.word1; }
/// The top 7 bits of the data word: velocity or value at MIDI 1.0 resolution.
constexpr std::uint32_t data7(UniversalMidiPacket p) noexcept { return p.word1 >> 25; }
/// The top 14 bits of the data word: a bend at MIDI 1.0 resolution.
constexpr std::uint32_t data14(UniversalMidiPacket p) noexcept { return p.word1 >> 18; }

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
    if (messageType(packet) != midi2ChannelVoice || statusNibble(packet) != status::noteOn || velocity16(packet) != 0) {
        return packet;
    }
    return {(packet.word0 & 0x0F0F7F00u) | 0x40800000u, 0x80000000u};
}

} // namespace Vesk::Engine::MIDI::ump
