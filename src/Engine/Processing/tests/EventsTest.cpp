#include "Engine/Events.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace Vesk::Engine;

TEST(EventBuffer, OverwritesTheOldestWhenFull)
{
    EventBuffer<int, 128> ring;
    for (int i = 0; i < 129; ++i) {
        ring.push_back(static_cast<std::uint64_t>(i), i);
    }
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

TEST(MidiEventBuffer, FullItDropsAControllerBeforeANoteOnAndANoteOnBeforeANoteOff)
{
    namespace ump = MIDI::ump;
    auto const on = ump::fromMidi1ChannelVoice(0x90, 60, 100, 0);
    auto const off = ump::fromMidi1ChannelVoice(0x80, 60, 0, 0);
    auto const onAtZeroVelocity = ump::fromMidi1ChannelVoice(0x90, 60, 0, 0);
    auto const allNotesOff = ump::fromMidi1ChannelVoice(0xB0, 123, 0, 0);
    auto const controller = ump::fromMidi1ChannelVoice(0xB0, 20, 64, 0);
    auto const sustainUp = ump::fromMidi1ChannelVoice(0xB0, 64, 63, 0);
    auto const sostenutoUp = ump::fromMidi1ChannelVoice(0xB0, 66, 0, 0);
    auto const hold2Up = ump::fromMidi1ChannelVoice(0xB0, 69, 10, 0);
    auto const sustainDown = ump::fromMidi1ChannelVoice(0xB0, 64, 64, 0);
    struct Case {
        char const* what;
        std::vector<UniversalMidiPacket> held; ///< 128 events, oldest first
        UniversalMidiPacket incoming;
        std::size_t droppedAt; ///< position of the event lost; 128 is the incoming one
    };
    auto const fill = [](std::vector<UniversalMidiPacket> first, UniversalMidiPacket rest) {
        first.resize(128, rest);
        return first;
    };
    Case const cases[] = {
        {"the oldest controller goes for a note-on", fill({off, on}, controller), on, 2},
        {"a controller goes for a note-off", fill({on}, controller), off, 1},
        {"an incoming controller goes first", fill({}, on), controller, 128},
        {"the oldest note-on goes for a note-off", fill({off}, on), off, 1},
        {"a note-on of velocity 0 is a note-off", fill({onAtZeroVelocity}, on), onAtZeroVelocity, 1},
        {"all notes off is kept like a note-off", fill({allNotesOff}, controller), off, 1},
        {"all note-offs: the oldest goes", fill({}, off), off, 0},
        {"pedal releases are kept like note-offs", fill({sustainUp, sostenutoUp, hold2Up}, controller), off, 3},
        {"an incoming pedal release goes after a note-on", fill({sustainUp}, on), hold2Up, 1},
        {"a pedal release goes, oldest first, only among note-offs", fill({sustainUp}, off), off, 0},
        {"a pedal pressed is a controller", fill({sustainDown}, on), on, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        MidiEventBuffer ring;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            ring.push_back(i, c.held[i]);
        }
        EXPECT_EQ(ring.takeDropped(), 0u);
        Morvel::Testing::NoAllocationGuard guard;
        ring.push_back(128, c.incoming);
        EXPECT_EQ(guard.allocations(), 0u);
        std::vector<std::uint64_t> expected;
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
    input1.push_back(10, UniversalMidiPacket{1, 0});
    input0.push_back(0, UniversalMidiPacket{0, 0});
    input0.push_back(10, UniversalMidiPacket{0, 10});
    input0.push_back(3, UniversalMidiPacket{0, 3});
    PinBuffers<MidiEventBuffer> const inputs{{0, &input0}, {1, &input1}};

    boost::circular_buffer<Changes> out(256);
    Morvel::Testing::NoAllocationGuard guard;
    alignEvents(changes, inputs, out);
    EXPECT_EQ(guard.allocations(), 0u);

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
        events[i] = {random() % 40, UniversalMidiPacket{static_cast<std::uint32_t>(i), 0}};
    }
    boost::circular_buffer<Changes> list(256); // 300 appends wrap the storage
    for (auto const& e : events) {
        list.push_back(Changes(&e));
    }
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
    EXPECT_FALSE(applyParameterChange({&p, true}));
    EXPECT_FALSE(applyParameterChange({}));
    EXPECT_EQ(p.audioValue.load(), 7);
    EXPECT_EQ(p.controlValue.load(), 0);
}
