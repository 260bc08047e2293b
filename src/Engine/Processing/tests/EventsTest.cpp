/*
 * Tests how buffered events are kept, dropped, ordered and applied. Events enter a fixed ring of
 * 128 through `push_back`; the plain ring gives up its oldest event when full, while the MIDI ring
 * chooses by what the loss would do to sounding notes. `alignEvents` then lists parameter changes
 * and MIDI events from several pins by time, pointing back into the buffers they came from. A
 * stable sort over the same kind of list is compared with the standard one, and single changes are
 * applied to a parameter. Allocation counts are read right after the call under test, since the
 * later checks allocate.
 */
#include "Engine/Events.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

using namespace Vesk::Engine;

TEST(EventBuffer, OverwritesTheOldestWhenFull)
{
    EventBuffer<int, 128> ring;
    for (int i = 0; i < 129; ++i) {
        ring.push_back(static_cast<std::uint64_t>(i), i);
    }
    // The 129th push evicts value 0, so the size stays at the capacity and values 1 to 128 remain,
    // oldest at the front.
    EXPECT_EQ(ring.size(), 128u);
    EXPECT_EQ(ring.front().value, 1);
    EXPECT_EQ(ring.back().value, 128);
    int expected = 1;
    for (auto const& e : ring) {
        ASSERT_EQ(e.value, expected++);
    }
    ring.pop_front();
    EXPECT_EQ(ring.front().value, 2);
    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.begin(), ring.end());
}

/// Which event a full MIDI buffer drops for one more: by what losing each
/// costs where it stands in the stream, from the keys down before the
/// buffer (unknown: every note-off and pedal release may end notes).
TEST(MidiEventBuffer, FullItDropsWhatChangesNothingThenAControllerThenANoteOnBeforeWhatEndsNotes)
{
    namespace ump = MIDI::ump;
    // Packets are built in group 0. `data2` defaults to 0, which gives the note-offs velocity 0
    // and turns the 0x90 status into a note-on of velocity 0.
    auto const midi = [](std::uint8_t status, std::uint8_t data1, std::uint8_t data2 = 0) {
        return ump::fromMidi1ChannelVoice(status, data1, data2, 0);
    };
    auto const on = midi(0x90, 60, 100);
    auto const off = midi(0x80, 60);
    auto const offOf61 = midi(0x80, 61);
    auto const offOn2 = midi(0x81, 60);
    auto const onAtZeroVelocity = midi(0x90, 60);
    auto const allNotesOff = midi(0xB0, 123);
    auto const controller = midi(0xB0, 20, 64);
    auto const otherController = midi(0xB0, 21, 64);
    auto const dataEntry = midi(0xB0, 6, 2);
    // Pedal values split at 64: 63 is still a release and 64 is a press, so `sustainUp` and
    // `sustainDown` sit on either side of the boundary.
    auto const sustainUp = midi(0xB0, 64, 63);
    auto const sostenutoUp = midi(0xB0, 66, 0);
    auto const hold2Up = midi(0xB0, 69, 10);
    auto const sustainDown = midi(0xB0, 64, 64);
    // The group is the low nibble of the top byte, so setting bit 24 turns 0x40803C00 into
    // 0x41803C00, the same note-off in group 1.
    auto offInGroup1 = off;
    offInGroup1.word0 |= 1u << 24;
    using Packets = std::vector<UniversalMidiPacket>;
    struct Case {
        char const* what;
        std::optional<Packets> before; ///< what led to the keys before the buffer; none: unknown
        Packets held;                  ///< 128 events, oldest first
        UniversalMidiPacket incoming;
        std::size_t droppedAt; ///< position of the event lost; 128 is the incoming one
    };
    // Pads the given events to exactly 128, so the next push must drop one. With `{off, on}` and a
    // controller as `rest`, positions 0 and 1 are the notes and 2 is the oldest controller.
    auto const fill = [](Packets first, UniversalMidiPacket rest) {
        first.resize(128, rest);
        return first;
    };
    // An empty list, not an absent one: the keys before the buffer are known and none is down. A
    // `{}` in the same column leaves the optional empty, which means unknown.
    Packets const none;
    // Positions follow from walking the stream. For a key pressed once before the buffer and held
    // events off, off, on and so on, the first off ends the note, the second finds the key up, and
    // so position 1 is lost.
    Case const cases[] = {
        // Keys unknown.
        {"the oldest controller goes for a note-on", {}, fill({off, on}, controller), on, 2},
        {"a controller goes for a note-off", {}, fill({on}, controller), off, 1},
        {"an incoming controller goes first", {}, fill({}, on), controller, 128},
        {"the oldest note-on goes for a note-off", {}, fill({off}, on), off, 1},
        {"a note-on of velocity 0 is a note-off", {}, fill({onAtZeroVelocity}, on), onAtZeroVelocity, 1},
        {"all notes off is kept like a note-off", {}, fill({allNotesOff}, controller), off, 1},
        {"all note-offs: the oldest goes", {}, fill({}, off), off, 0},
        {"pedal releases are kept like note-offs", {}, fill({sustainUp, sostenutoUp, hold2Up}, controller), off, 3},
        {"an incoming pedal release goes after a note-on", {}, fill({sustainUp}, on), hold2Up, 1},
        {"a pedal release goes, oldest first, only among note-offs", {}, fill({sustainUp}, off), off, 0},
        {"a pedal pressed is a controller", {}, fill({sustainDown}, on), on, 0},
        // Keys known.
        {"a note-off of a key not down goes first", Packets{on}, fill({off, offOf61}, off), off, 1},
        {"so does one of another channel", Packets{on}, fill({off}, on), offOn2, 128},
        {"a note-off after its note-on ends a note", none, fill({on, off, offOf61}, on), off, 2},
        {"a second note-off of a key pressed once ends nothing", Packets{on}, fill({off, off}, on), on, 1},
        {"a key pressed twice takes two note-offs", Packets{on, on}, fill({off, off}, on), on, 2},
        {"a note-off of another group may end notes", none, fill({offInGroup1, offOf61}, on), on, 1},
        {"a pedal release with the pedal up is a controller", none, fill({on, sustainUp}, on), on, 1},
        {"a pedal release with the pedal down is kept", Packets{sustainDown}, fill({sustainUp}, on), on, 1},
        {"a controller followed by its own later value goes first", none,
         fill({otherController, controller, controller}, on), on, 1},
        {"also followed by the incoming one", none, fill({otherController, controller}, on), controller, 1},
        {"data entry is never superseded", none, fill({otherController, dataEntry, dataEntry}, on), on, 0},
        {"a pedal pressed and released goes before a controller", none,
         fill({otherController, sustainDown, sustainUp}, on), on, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        MidiKeyState before;
        if (c.before) {
            for (auto const packet : *c.before) {
                before.follow(packet);
            }
        }
        MidiEventBuffer ring;
        // The buffer receives the address of `before`, which is declared first and so outlives it.
        // Null stands for unknown keys. The state is set ahead of the pushes, as it describes what
        // preceded the first held event.
        ring.setKeysBefore(c.before ? &before : nullptr);
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            ring.push_back(i, c.held[i]);
        }
        // Filling to capacity loses nothing, so the one drop counted below belongs to the incoming
        // event.
        EXPECT_EQ(ring.takeDropped(), 0u);
        Morvel::Testing::NoAllocationGuard guard;
        ring.push_back(128, c.incoming);
        EXPECT_EQ(guard.allocations(), 0u);
        std::vector<std::uint64_t> expected;
        // Times equal positions, with 128 for the incoming event, so the expected list is 0 to 128
        // without the dropped one.
        for (std::uint64_t t = 0; t <= 128; ++t) {
            if (t != c.droppedAt) {
                expected.push_back(t);
            }
        }
        std::vector<std::uint64_t> times;
        for (auto const& e : ring) {
            times.push_back(e.time);
        }
        EXPECT_EQ(times, expected) << "the others stay, in their order";
        // Reading the drop count also resets it, hence 0 on the second call.
        EXPECT_EQ(ring.takeDropped(), 1u);
        EXPECT_EQ(ring.takeDropped(), 0u);
    }
}

TEST(AlignEvents, OrdersByTimeParametersFirstThenPinOrder)
{
    BooleanParameter p("P", "P", false);
    ParameterChangeBuffer changes;
    MidiEventBuffer input0;
    MidiEventBuffer input1;
    changes.push_back(0, ParameterChange{&p, true});
    changes.push_back(10, ParameterChange{&p, false});
    // Pin 1 is filled before pin 0, so the expected order at time 10 can't come from the order of
    // pushes.
    input1.push_back(10, UniversalMidiPacket{1, 0});
    input0.push_back(0, UniversalMidiPacket{0, 0});
    input0.push_back(10, UniversalMidiPacket{0, 10});
    // Time 3 is pushed after time 10: an input need not be sorted, and its last event has to move
    // ahead of an earlier one.
    input0.push_back(3, UniversalMidiPacket{0, 3});
    PinBuffers<MidiEventBuffer> const inputs{{0, &input0}, {1, &input1}};

    boost::circular_buffer<Changes> out(256);
    Morvel::Testing::NoAllocationGuard guard;
    alignEvents(changes, inputs, out);
    EXPECT_EQ(guard.allocations(), 0u);

    // Time 0 gives the change, then pin 0; time 3 gives pin 0 alone; time 10 gives the change, pin
    // 0, then pin 1. Entries are made from event addresses, so the buffers must stay unchanged
    // while the list is in use.
    std::vector<Changes> const expected{&changes.front(), &*input0.begin(), &*std::next(input0.begin(), 2),
                                        &*std::next(changes.begin()), &*std::next(input0.begin()), &input1.front()};
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(out[i] == expected[i]) << i;
    }

    boost::circular_buffer<Changes> empty(4);
    alignEvents(ParameterChangeBuffer{}, {}, empty);
    EXPECT_TRUE(empty.empty());
}

TEST(RealtimeStableSort, MatchesStdStableSortAcrossTheWrap)
{
    std::mt19937 random(7);
    std::vector<Event<UniversalMidiPacket>> events(300);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // With 300 events on 40 possible times, ties are certain. The first word holds the event's
        // number, and the fixed seed repeats the same data on each run.
        events[i] = {random() % 40, UniversalMidiPacket{static_cast<std::uint32_t>(i), 0}};
    }
    boost::circular_buffer<Changes> list(256); // 300 appends wrap the storage
    for (auto const& e : events) {
        list.push_back(Changes(&e));
    }
    // The list has lost its first 44 entries and starts in the middle of its storage. This copy is
    // contiguous and taken before sorting, so both sorts start from the same order.
    std::vector<Changes> reference(list.begin(), list.end());
    std::stable_sort(reference.begin(), reference.end(),
                     [](Changes const& a, Changes const& b) { return changeTime(a) < changeTime(b); });
    realtimeStableSort(list.begin(), list.end());
    ASSERT_TRUE(std::equal(list.begin(), list.end(), reference.begin()));
}

TEST(ParameterChange, AppliesOnlyMatchingKinds)
{
    IntegerParameter p("I", "I", 0, 0, 10, NoUnit);
    EXPECT_TRUE(applyParameterChange({&p, 7}));
    EXPECT_EQ(p.audioValue.load(), 7);
    // A value of another kind or a change without a target is refused and leaves the parameter as
    // it was. An accepted change reaches `audioValue` alone; `controlValue` is still 0 at the end.
    EXPECT_FALSE(applyParameterChange({&p, true}));
    EXPECT_FALSE(applyParameterChange({}));
    EXPECT_EQ(p.audioValue.load(), 7);
    EXPECT_EQ(p.controlValue.load(), 0);
}
