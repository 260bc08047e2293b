#include "Engine/Midi.h"

#include <gtest/gtest.h>

using namespace Vesk::Engine::MIDI::ump;

TEST(Ump, PacketVectors)
{
    struct Case {
        std::uint8_t status, data1, data2, group;
        std::uint32_t word0, word1;
    };
    Case const cases[] = {
        {0x93, 60, 127, 0, 0x40933C00, 0xFFFF0000}, // note on
        {0xB0, 7, 64, 0, 0x40B00700, 0x80000000},   // control change
        {0xE0, 0, 64, 0, 0x40E00000, 0x80000000},   // centre pitch bend
        {0xE0, 127, 127, 0, 0x40E00000, 0xFFFFFFFF},
        {0x85, 60, 0, 3, 0x43853C00, 0x00000000},   // note off, group 3
        {0x90, 60, 0, 0, 0x40903C00, 0x00000000},   // note on velocity 0 stays a note on
        {0xA1, 61, 65, 0, 0x40A13D00, 0x82082082},  // poly pressure
        {0xC2, 5, 99, 0, 0x40C20000, 0x05000000},   // program change ignores data2
        {0xD0, 127, 0, 0, 0x40D00000, 0xFFFFFFFF},  // channel pressure
        {0xF8, 1, 2, 1, 0x21F80102, 0x00000000},    // system byte: type 2, as is
        {0x40, 1, 2, 0, 0x20400102, 0x00000000},    // data byte as status: type 2
        {0x93, 0xBC, 0xFF, 0x1F, 0x4F933C00, 0xFFFF0000}, // only the low 7 / 4 bits count
    };
    for (auto const& c : cases) {
        auto const p = fromMidi1ChannelVoice(c.status, c.data1, c.data2, c.group);
        EXPECT_EQ(p.word0, c.word0) << std::hex << int(c.status);
        EXPECT_EQ(p.word1, c.word1) << std::hex << int(c.status);
    }
}

TEST(Ump, FieldAccessors)
{
    // Each row: a packet and its fields as written out by hand from the
    // MIDI 2.0 channel voice layout (word 0: type, group, status, channel,
    // index byte, last byte; word 1: the data word).
    struct Case {
        char const* what;
        UniversalMidiPacket packet;
        std::uint32_t type, status, channel, index, note, lastByte, data;
    };
    Case const cases[] = {
        {"note on from MIDI 1.0", fromMidi1ChannelVoice(0x93, 60, 127, 2), 4, status::noteOn, 3, 60, 60, 0,
         0xFFFF0000},
        {"note off from MIDI 1.0", fromMidi1ChannelVoice(0x8F, 0x40, 0x40, 0), 4, status::noteOff, 15, 0x40, 0x40, 0,
         0x80000000},
        {"control change from MIDI 1.0", fromMidi1ChannelVoice(0xB1, 7, 100, 0), 4, status::controlChange, 1, 7, 7, 0,
         upscale(100, 7, 32)},
        {"pitch bend from MIDI 1.0", fromMidi1ChannelVoice(0xE2, 0x7F, 0x3F, 0), 4, status::pitchBend, 2, 0, 0, 0,
         upscale(0x1FFF, 14, 32)},
        {"note on with attribute", {0x459C4503, 0x1234ABCD}, 4, status::noteOn, 12, 0x45, 0x45, 3, 0x1234ABCD},
        {"note off, reserved note bit set", {0x4080C501, 0x00010002}, 4, status::noteOff, 0, 0xC5, 0x45, 1,
         0x00010002},
        {"registered per-note controller", {0x40033C07, 0xDEADBEEF}, 4, status::registeredPerNoteController, 3, 0x3C,
         0x3C, 7, 0xDEADBEEF},
        {"assignable per-note controller", {0x411A40FF, 0x00000001}, 4, status::assignablePerNoteController, 10, 0x40,
         0x40, 0xFF, 0x00000001},
        {"per-note pitch bend", {0x40653000, 0x80000000}, 4, status::perNotePitchBend, 5, 0x30, 0x30, 0, 0x80000000},
        {"per-note management", {0x40F14003, 0}, 4, status::perNoteManagement, 1, 0x40, 0x40, 3, 0},
        {"MIDI 1.0 packet", fromMidi1ChannelVoice(0xF8, 1, 2, 1), 2, 0xF, 8, 1, 1, 2, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        UniversalMidiPacket const p = c.packet;
        EXPECT_EQ(messageType(p), c.type);
        EXPECT_EQ(statusNibble(p), c.status);
        EXPECT_EQ(channel(p), c.channel);
        EXPECT_EQ(index(p), c.index);
        EXPECT_EQ(noteNumber(p), c.note);
        EXPECT_EQ(attributeType(p), c.lastByte);
        EXPECT_EQ(perNoteControllerIndex(p), c.lastByte);
        EXPECT_EQ(optionFlags(p), c.lastByte);
        EXPECT_EQ(data32(p), c.data);
        EXPECT_EQ(velocity16(p), c.data >> 16);
        EXPECT_EQ(attributeData(p), c.data & 0xFFFF);
    }
    // At MIDI 1.0 resolution the data word reads back what was converted.
    for (std::uint8_t v = 0; v < 128; ++v) {
        EXPECT_EQ(data7(fromMidi1ChannelVoice(0x90, 60, v, 0)), v);
        EXPECT_EQ(data7(fromMidi1ChannelVoice(0xB0, 1, v, 0)), v);
        for (std::uint8_t lsb : {0, 1, 64, 127}) {
            EXPECT_EQ(data14(fromMidi1ChannelVoice(0xE0, lsb, v, 0)), v * 128u + lsb);
        }
    }
}

TEST(Ump, MinCenterMaxUpscaling)
{
    struct Case {
        std::uint32_t value;
        unsigned from, to;
        std::uint32_t expected;
    };
    Case const cases[] = {
        {0, 7, 16, 0x0000},          {64, 7, 16, 0x8000},        {65, 7, 16, 0x8208},
        {127, 7, 16, 0xFFFF},        {0x57, 7, 16, 0xAEBA},      {0, 7, 32, 0},
        {64, 7, 32, 0x80000000},     {65, 7, 32, 0x82082082},    {127, 7, 32, 0xFFFFFFFF},
        {0x2000, 14, 32, 0x80000000}, {0x3FFF, 14, 32, 0xFFFFFFFF}, {1, 14, 32, 0x00040000},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(upscale(c.value, c.from, c.to), c.expected) << c.value;
    }
    // Properties over every 7-bit value: below the centre a plain shift, strictly
    // increasing, and a top 7 bits that read back the original value.
    std::uint32_t previous = 0;
    for (std::uint32_t v = 0; v < 128; ++v) {
        auto const r = upscale(v, 7, 32);
        if (v <= 64) {
            EXPECT_EQ(r, v << 25);
        }
        if (v > 0) {
            EXPECT_GT(r, previous);
        }
        EXPECT_EQ(r >> 25, v);
        EXPECT_EQ(upscale(v, 7, 16) >> 9, v);
        previous = r;
    }
}
