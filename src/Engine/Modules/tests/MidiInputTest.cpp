/*
 * Feeds packets to a MIDI input module one block at a time and checks what comes out: the packets
 * on its MIDI output, the audio-side values for held notes, bend and modulation, and the
 * notifications the block collects. Packets wait in a host queue until the processor's read
 * callback moves them into the block's event buffer. The observables belong to the module, so they
 * outlive a processor that a rebuild replaces. Notifications pile up until a test takes them,
 * which is why several tests take them twice to show that a change is reported once.
 */
#include "Engine/Testing/BlockFixture.h"

#include "Engine/Modules/MidiInputModule.h"
#include "Engine/Processors/EventInputProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

/// A MIDI input module whose processor reads `host` each block.
struct InputFixture {
    MidiInputModule module;
    std::shared_ptr<Processor> processor;
    std::unique_ptr<BlockFixture> block;
    std::vector<Event<UniversalMidiPacket>> host;
    // Starts at a value no block here uses, so reading 64 later proves that the callback ran and
    // was given the block's length.
    std::size_t readFrames = 99;

    InputFixture() { rebuild(); }

    // The order matters: the configuration update replaces the processor, so the pointer, the
    // block and the callback must all be renewed after it. The callback captures `this`, so the
    // fixture must stay at one address while the processor can call it.
    void rebuild()
    {
        module.updateProcessorConfiguration({48000.0f, 128});
        processor = module.getProcessor();
        block = std::make_unique<BlockFixture>(*processor, 128);
        host.reserve(256);
        processor->getEventInProcessorInterface()->setReadCallback([this](MidiEventBuffer& out, std::size_t frames) {
            readFrames = frames;
            for (auto const& e : host) {
                out.push_back(e);
            }
            // Each event is delivered once; clearing keeps the reserved capacity for later blocks.
            host.clear();
        });
    }
    // Packet i is queued at frame i of a 64-frame block, so a list should hold at most 64 packets.
    // Without a read callback nothing empties the queue, and the packets stay there for a later
    // block.
    std::vector<UniversalMidiPacket> run(std::vector<UniversalMidiPacket> const& packets)
    {
        for (std::size_t i = 0; i < packets.size(); ++i) {
            host.push_back({i, packets[i]});
        }
        block->run(*processor, 64);
        std::vector<UniversalMidiPacket> out;
        for (auto const& e : block->midiOut[0]) {
            out.push_back(e.value);
        }
        return out;
    }
    MidiInputObservables const& observables() const { return module.midiObservables(); }
    std::uint8_t held(std::size_t note) const { return observables().heldNotes->audioValue[note]; }
    float bend() const { return observables().pitchBend->audioValue.load(); }
    float modulation() const { return observables().modulation->audioValue.load(); }
};

// Places a 7-bit velocity in the top bits of a 16-bit one: 100 becomes 0xC800, which the held-note
// value shows as 100 again. Values above 127 would lose their top bit in the cast.
constexpr std::uint16_t velocity7(std::uint8_t v)
{
    return static_cast<std::uint16_t>(v << 9);
}

} // namespace

TEST(MidiInput, ModuleItemsAndProcessorPins)
{
    MidiInputModule module;
    EXPECT_EQ(module.moduleId(), "Io/MidiIn");
    EXPECT_EQ(module.moduleName(), "MIDI input");
    EXPECT_EQ(module.moduleCategory(), ModuleCategory::MidiInput);
    ASSERT_NE(module.getProcessor(), nullptr) << "built by the constructor";
    EXPECT_TRUE(module.getParameters().empty());
    ASSERT_EQ(module.getOutputs().size(), 1u);
    EXPECT_EQ(module.getOutputs()[0].id, "MO1");
    std::vector<std::string> ids;
    for (auto const& o : module.getObservables()) {
        ids.push_back(o->id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"MIDI_IN_NOTES", "MIDI_IN_PITCH_BEND", "MIDI_IN_MOD_WHEEL"}));
    EXPECT_EQ(module.midiObservables().pitchBend->formatter.format(DenormalisedValue<float>{0.5f}), "+0.50");
    EXPECT_EQ(module.midiObservables().modulation->formatter.format(DenormalisedValue<float>{0.5f}), "0.50");

    // Holding the first processor keeps it alive, so its address cannot be reused and the
    // inequality below really means a new object.
    auto const first = module.getProcessor();
    module.updateProcessorConfiguration({48000.0f, 128});
    EXPECT_NE(module.getProcessor(), first);
    EXPECT_EQ(first->numMidiOutputPins(), 1u);
    EXPECT_EQ(first->numParameterInputPins(), 0u);
    EXPECT_EQ(first->name(), "EventInput");
}

TEST(MidiInput, VelocityZeroNoteOnLeavesAsNoteOff)
{
    InputFixture f;
    auto const on = midi2(9, 7, 60, 0x12345678u, 3); // group 3, channel 7
    auto const silent = midi2(9, 7, 60, 0x00001234u, 3); // velocity 0
    UniversalMidiPacket const withStrayBits{silent.word0 | 0x8005u, silent.word1}; // attribute type, bit 15
    auto const out = f.run({on, withStrayBits, midi2(9, 2, 61, 0x01FF0000u)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], on);
    // The input word 0x4397BC05 keeps group 3, channel 7 and note 0x3C, while status 9 turns into
    // 8 and the stray bits are cleared. The velocity becomes the midpoint 0x8000 and the attribute
    // data 0x1234 is dropped.
    EXPECT_EQ(out[1], (UniversalMidiPacket{0x43873C00u, 0x80000000u}));
    EXPECT_EQ(f.held(60), 0) << "released";
    EXPECT_EQ(f.held(61), 1) << "a 16-bit velocity below 0x200 holds with 1";
    EXPECT_EQ(f.readFrames, 64u);
}

TEST(MidiInput, HeldNotesAcrossChannelsAndChannelResets)
{
    InputFixture f;
    // Two channels hold note 64, and the value shown is the later velocity, 50 rather than 100.
    f.run({noteOn(3, 64, velocity7(100)), noteOn(5, 64, velocity7(50)), noteOn(5, 70, velocity7(9)),
           noteOn(6, 71, velocity7(11))});
    EXPECT_EQ(f.held(64), 50);
    f.run({midi2(8, 3, 64, 0x80000000u)});
    EXPECT_EQ(f.held(64), 50) << "channel 5 still holds it";

    // Moves bend and modulation away from zero, so that the controller reset further down has
    // something to undo. That reset arrives on channel 9, although these values were set on
    // channel 0.
    f.run({midi2(14, 0, 0, 0x20000000u), controlChange(0, 1, 0xFFFFFFFFu)});
    f.run({controlChange(5, 123)});
    EXPECT_EQ(f.held(64), 0);
    EXPECT_EQ(f.held(70), 0);
    EXPECT_EQ(f.held(71), 11) << "only channel 5 is released";
    f.run({controlChange(6, 120)});
    EXPECT_EQ(f.held(71), 0);

    f.run({noteOn(1, 40, velocity7(5)), controlChange(9, 121)});
    EXPECT_EQ(f.bend(), 0.0f);
    EXPECT_EQ(f.modulation(), 0.0f);
    EXPECT_EQ(f.held(40), 5) << "reset all controllers leaves notes alone";
}

TEST(MidiInput, BendAndModulationMapping)
{
    struct Case {
        UniversalMidiPacket packet;
        float bend;
        float modulation;
    };
    // Bend is centred on 0x80000000, so 0x40000000 lies half the lower range below it and gives
    // -0.5. Modulation counts in 7-bit steps: 0x02000000 is 1 in the top seven bits, hence 1/127.
    // Comparisons are exact, so both ends must reach their limits without rounding error.
    Case const cases[] = {
        {midi2(14, 0, 0, 0x00000000u), -1.0f, 0.0f},
        {midi2(14, 0, 0, 0x80000000u), 0.0f, 0.0f},
        {midi2(14, 0, 0, 0xFFFFFFFFu), 1.0f, 0.0f},
        {midi2(14, 0, 0, 0x40000000u), -0.5f, 0.0f},
        {controlChange(0, 1, 0xFFFFFFFFu), 0.0f, 1.0f},
        {controlChange(0, 1, 0x02000000u), 0.0f, 1.0f / 127.0f},
        {UniversalMidiPacket{0x20E00000u | 0x7F7Fu, 0}, 0.0f, 0.0f}, // MIDI 1.0 packet: passes, no effect
    };
    for (auto const& c : cases) {
        InputFixture f;
        auto const out = f.run({c.packet});
        EXPECT_EQ(out, std::vector{c.packet});
        EXPECT_EQ(f.bend(), c.bend) << std::hex << c.packet.word1;
        EXPECT_EQ(f.modulation(), c.modulation) << std::hex << c.packet.word1;
    }
}

TEST(MidiInput, HeldNoteChangesTravelIn16EntryDeltas)
{
    InputFixture f;
    std::vector<UniversalMidiPacket> chord;
    // Notes 30 to 46 are 17 changes, one more than a single delta carries, so a second delta takes
    // the last.
    for (std::uint32_t note = 30; note < 47; ++note) {
        chord.push_back(noteOn(0, note, velocity7(64)));
    }
    f.run(chord);
    std::vector<std::size_t> sizes;
    for (auto const& n : f.block->takeNotifications()) {
        if (auto const* d = boost::variant2::get_if<RealtimeObservableChanged<ArrayObservable::Delta>>(&n)) {
            EXPECT_EQ(d->observable, f.observables().heldNotes);
            sizes.push_back(d->value.size);
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 1}));
    f.run({});
    EXPECT_TRUE(f.block->takeNotifications().empty());
}

TEST(MidiInput, AfterManyQuietBlocksANoteAndABendAreReportedOnce)
{
    InputFixture f;
    for (int block = 0; block < 1000; ++block) {
        f.run({});
    }
    EXPECT_TRUE(f.block->takeNotifications().empty()) << "quiet blocks report nothing";
    EXPECT_EQ(f.block->rest, BlockRest::Quiet) << "a block without MIDI leaves the output empty";

    f.run({noteOn(0, 60, velocity7(90)), midi2(14, 0, 0, 0x40000000u)});
    EXPECT_EQ(f.block->rest, BlockRest::Busy);
    int deltas = 0, bends = 0;
    for (auto const& n : f.block->takeNotifications()) {
        if (auto const* d = boost::variant2::get_if<RealtimeObservableChanged<ArrayObservable::Delta>>(&n)) {
            ++deltas;
            ASSERT_EQ(d->value.size, 1u);
            EXPECT_EQ(d->value.entries[0], (ArrayObservable::Delta::Entry{60, 90}));
        } else if (auto const* o = boost::variant2::get_if<RealtimeObservableChanged<DenormalisedValue<float>>>(&n)) {
            ++bends;
            // Other scalar observables of this type would be counted here too, so the identity
            // check and the total of one together leave only the bend.
            EXPECT_EQ(o->observable, f.observables().pitchBend);
            EXPECT_EQ(static_cast<float>(o->value), -0.5f);
        }
    }
    EXPECT_EQ(deltas, 1);
    EXPECT_EQ(bends, 1);
    f.run({});
    EXPECT_TRUE(f.block->takeNotifications().empty());
}

TEST(MidiInput, RebuildReportsHeldNotesAsReleased)
{
    InputFixture f;
    f.run({noteOn(0, 60, velocity7(90)), midi2(14, 0, 0, 0xFFFFFFFFu)});
    // Nothing in the fixture applies deltas to the message side, so the test writes the value by
    // hand to give the rebuild something to clear.
    f.observables().heldNotes->controlValue[60] = 90; // as the message thread applied it
    f.block->takeNotifications();
    f.rebuild();
    EXPECT_EQ(f.observables().heldNotes->controlValue[60], 0) << "the module clears the message-side copy";
    // The new processor reports the released note and the centred bend in its first block, even
    // though that block has no input.
    f.run({});
    int released = 0;
    bool bendReset = false;
    for (auto const& n : f.block->takeNotifications()) {
        if (auto const* d = boost::variant2::get_if<RealtimeObservableChanged<ArrayObservable::Delta>>(&n)) {
            released += d->value.size == 1 && d->value.entries[0] == ArrayObservable::Delta::Entry{60, 0};
        } else if (auto const* b = boost::variant2::get_if<RealtimeObservableChanged<DenormalisedValue<float>>>(&n)) {
            bendReset |= b->observable == f.observables().pitchBend && b->value.value == 0.0f;
        }
    }
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(bendReset);
}

TEST(MidiInput, WithoutReadCallbackAndWithoutAllocation)
{
    InputFixture f;
    f.processor->getEventInProcessorInterface()->setReadCallback({});
    EXPECT_TRUE(f.run({noteOn(0, 60, 100)}).empty());

    f.rebuild();
    // Drains the note left queued by the run without a callback, so it does not join the 140
    // events below.
    f.run({});
    std::vector<UniversalMidiPacket> many;
    for (std::uint32_t i = 0; i < 140; ++i) {
        many.push_back(noteOn(i % 16, i % 128, velocity7(static_cast<std::uint8_t>(i % 127))));
    }
    // Queued directly because `run` would give frames up to 139 and would allocate its result
    // while the guard is counting. Wrapping by 64 keeps the frames inside the block, and filling
    // the queue before the guard starts keeps its own growth out of the count.
    for (std::size_t i = 0; i < many.size(); ++i) {
        f.host.push_back({i % 64, many[i]});
    }
    Morvel::Testing::NoAllocationGuard guard;
    f.block->run(*f.processor, 64);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(f.block->midiOut[0].size(), 128u) << "the newest 128 are kept";
}
