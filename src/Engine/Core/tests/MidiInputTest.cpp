/*
 * Checks readMidiInputBlock, which fills one block's buffer from the host's reader and a queue of
 * UI messages. UI messages carry no time, so they are given offsets that keep the ons and offs of
 * one note apart, go in only while there is room, and are merged with the host's events by time. A
 * Reader keeps its queue and buffer across calls.
 */
#include "Engine/MidiInput.h"

#include "Engine/Midi.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <vector>

namespace Vesk::Engine {
namespace {

constexpr std::uint8_t noteOn = 0x90, noteOff = 0x80, cc = 0xB0;
constexpr std::uint8_t c4 = 60, e4 = 64;

struct Reader {
    MidiMessageQueue queue;
    std::vector<Event<UniversalMidiPacket>> hostEvents;
    MidiEventBuffer buffer;

    // Returns void because ASSERT_TRUE needs that in a helper; a full queue fails the test.
    void queue3(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) { ASSERT_TRUE(queue.push({status, d1, d2})); }

    void run(std::size_t frames)
    {
        // Built before the guard starts, since wrapping the lambda may allocate and only the
        // reading is to be measured.
        ReadMidiInput read = [this](MidiEventBuffer& b) {
            for (auto const& e : hostEvents) {
                b.push_back(e);
            }
        };
        Morvel::Testing::NoAllocationGuard guard;
        readMidiInputBlock(queue, read, buffer, frames);
        EXPECT_EQ(guard.allocations(), 0u);
    }

    std::vector<std::uint64_t> offsets() const
    {
        std::vector<std::uint64_t> t;
        for (auto const& e : buffer) {
            t.push_back(e.time);
        }
        return t;
    }
};

UniversalMidiPacket packet(std::uint8_t status, std::uint8_t d1, std::uint8_t d2)
{
    return MIDI::ump::fromMidi1ChannelVoice(status, d1, d2, 0);
}

TEST(MidiInputReader, SpreadsANotesOnAndOffOverTheBlock)
{
    struct Case {
        std::vector<MIDI::Message> messages;
        std::size_t frames;
        std::vector<std::uint64_t> offsets;
    };
    // In these cases a note's next message starts a new slot, and the slots divide the block
    // equally: on, off, on in 300 frames gives 0, 100 and 200. Whatever is queued afterwards stays
    // in the slot reached, like the last controller at 200, so the order of the queue is kept.
    std::vector<Case> const cases{
        {{{noteOn, c4, 100}, {noteOff, c4, 0}}, 512, {0, 256}},
        {{{noteOn, c4, 100}, {noteOn, e4, 100}, {noteOff, c4, 0}}, 480, {0, 0, 240}},
        // Another channel's C4 is another note; a controller never moves.
        {{{noteOn, c4, 100}, {noteOn | 1, c4, 100}, {cc, 7, 1}}, 480, {0, 0, 0}},
        // on, off, on of one note: three slots.
        {{{noteOn, c4, 1}, {noteOff, c4, 0}, {noteOn, c4, 1}, {cc, 1, 1}}, 300, {0, 100, 200, 200}},
    };
    for (auto const& c : cases) {
        Reader r;
        for (auto const& m : c.messages) {
            r.queue3(m.status, m.data1, m.data2);
        }
        r.run(c.frames);
        EXPECT_EQ(r.offsets(), c.offsets);
        ASSERT_EQ(r.buffer.size(), c.messages.size());
        EXPECT_EQ(r.buffer.front().value, packet(c.messages[0].status, c.messages[0].data1, c.messages[0].data2));
    }
}

TEST(MidiInputReader, UiMessagesTakeOnlyTheRoomLeftAndWait)
{
    Reader r;
    for (std::uint64_t i = 0; i < 120; ++i) {
        r.buffer.push_back(i, packet(cc, 1, 1));
    }
    for (int i = 0; i < 10; ++i) {
        r.queue3(cc, 2, static_cast<std::uint8_t>(i));
    }
    // The buffer already has 120 entries and holds 128, so 8 of the 10 messages go in.
    r.run(512);
    EXPECT_EQ(r.buffer.size(), 128u);
    EXPECT_EQ(r.queue.read_available(), 2u) << "the rest waits for a later block";

    Reader small; // never more UI messages than frames
    for (int i = 0; i < 5; ++i) {
        small.queue3(cc, 2, static_cast<std::uint8_t>(i));
    }
    small.run(3);
    EXPECT_EQ(small.buffer.size(), 3u);
}

TEST(MidiInputReader, SortsOnlyWhenUiMessagesCameIn)
{
    Reader host;
    host.hostEvents = {{30, packet(cc, 1, 1)}, {10, packet(cc, 2, 2)}};
    host.run(64);
    EXPECT_EQ(host.offsets(), (std::vector<std::uint64_t>{30, 10})) << "the host's order is kept";

    Reader mixed;
    mixed.hostEvents = {{30, packet(cc, 1, 1)}, {0, packet(cc, 2, 2)}, {10, packet(cc, 3, 3)}};
    mixed.queue3(noteOn, c4, 100);
    mixed.run(64);
    EXPECT_EQ(mixed.offsets(), (std::vector<std::uint64_t>{0, 0, 10, 30}));
    EXPECT_EQ(mixed.buffer.front().value, packet(noteOn, c4, 100)) << "UI events first at equal offsets";
}

TEST(MidiInputReader, EmptyHostReaderSuppliesNothing)
{
    MidiMessageQueue queue;
    MidiEventBuffer buffer;
    ASSERT_TRUE(queue.push({noteOn, c4, 1}));
    // A default-made ReadMidiInput holds nothing to call, so the queued UI note is the only event.
    readMidiInputBlock(queue, ReadMidiInput{}, buffer, 64);
    EXPECT_EQ(buffer.size(), 1u);
}

} // namespace
} // namespace Vesk::Engine
