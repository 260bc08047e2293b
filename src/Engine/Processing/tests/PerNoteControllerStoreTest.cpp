/*
 * Tests how per-note controller and pitch bend packets are filed by channel and note and read
 * back. `PerNoteControllerInput::handle` takes a packet, picks the start or release store, and
 * writes into the record found under `noteKey`; a `PerNoteControllers` view then reads that
 * record. Both the stores and the records have a fixed size, so a message that doesn't fit is
 * dropped and reported through the notification queue if one is given. The last tests cover reuse
 * of cleared records and packets that `handle` turns away.
 */
#include "Engine/PerNoteControllerStore.h"
#include "Engine/RealtimeNotifications.h"
#include "Engine/SamplerControllers.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <string>

using namespace Vesk::Engine;
using namespace Vesk::Engine::MIDI::perNote;
using Vesk::Engine::MIDI::ump::UniversalMidiPacket;

namespace {

// MIDI 2.0 channel voice packets (message type 4, group 0), built field by field.
UniversalMidiPacket channelVoice(std::uint32_t status, std::uint32_t channel, std::uint32_t note, std::uint32_t index,
                                 std::uint32_t data)
{
    // Fields are shifted in without masking, so callers must keep them in range: a channel above
    // 15 would spill into the status. Channel 2, note 60, index 100 with status 0 gives
    // 0x40023C64.
    return {(4u << 28) | (status << 20) | (channel << 16) | (note << 8) | index, data};
}
UniversalMidiPacket registeredController(std::uint32_t channel, std::uint32_t note, std::uint32_t index,
                                         std::uint32_t data)
{
    return channelVoice(0x0, channel, note, index, data);
}
UniversalMidiPacket assignableController(std::uint32_t channel, std::uint32_t note, std::uint32_t index,
                                         std::uint32_t data)
{
    return channelVoice(0x1, channel, note, index, data);
}
UniversalMidiPacket pitchBend(std::uint32_t channel, std::uint32_t note, std::uint32_t data)
{
    return channelVoice(0x6, channel, note, 0, data);
}

std::vector<std::string> errorTexts(RealtimeNotificationQueue const& queue)
{
    std::vector<std::string> texts;
    for (auto const& n : queue) {
        if (auto const* e = boost::variant2::get_if<LuaScriptError>(&n)) {
            EXPECT_EQ(e->line, 0u);
            texts.emplace_back(e->message.view());
        }
    }
    return texts;
}

// A note without a record needs no special case: `find` then returns the shared `s_empty` record,
// which reads as no controllers and no bend.
PerNoteControllers startOf(PerNoteControllerInput const& input, std::uint32_t channel, std::uint32_t note)
{
    return PerNoteControllers(input.start.find(noteKey(channel, note)));
}
PerNoteControllers releaseOf(PerNoteControllerInput const& input, std::uint32_t channel, std::uint32_t note)
{
    return PerNoteControllers(input.release.find(noteKey(channel, note)));
}

} // namespace

TEST(PerNoteControllerStore, ValuesScaleFromTheFullDataWord)
{
    struct Case {
        std::uint32_t data;
        double controller; // data / 2^32, as float
        double bend;       // (data - 2^31) / 2^31, as float
    };
    // The expected values are exact in binary, so plain equality works. For 0x40000000 the
    // controller is 2^30 / 2^32 = 0.25 and the bend is (2^30 - 2^31) / 2^31 = -0.5. The last row
    // needs 32 significant bits where a float has 24, and becomes 2^32.
    Case const cases[] = {
        {0x00000000u, 0.0, -1.0},
        {0x80000000u, 0.5, 0.0},
        {0x40000000u, 0.25, -0.5},
        {0xFFFFFFFFu, 1.0, 1.0}, // rounds up in single precision
    };
    for (auto const& c : cases) {
        PerNoteControllerInput input;
        // Null owner and queue are accepted; they matter only when an overflow has to be reported.
        EXPECT_TRUE(input.handle(registeredController(2, 60, 100, c.data), nullptr, nullptr));
        EXPECT_TRUE(input.handle(pitchBend(2, 60, c.data), nullptr, nullptr));
        auto const view = startOf(input, 2, 60);
        EXPECT_EQ(view.value(100), c.controller) << std::hex << c.data;
        EXPECT_EQ(view.pitchBend(), c.bend) << std::hex << c.data;
    }
}

TEST(PerNoteControllerStore, ReleaseControllersGoToTheReleaseStoreOnly)
{
    for (auto const& row : samplerControllers) {
        // A fresh input for each row keeps values from earlier rows out of the lookups.
        PerNoteControllerInput input;
        input.handle(assignableController(0, 64, row.index, 0x80000000u), nullptr, nullptr);
        bool const release = row.index == 104 || row.index == 111 || row.index == 112;
        // The two checks are opposites, so a controller must land in exactly one of the stores.
        EXPECT_EQ(releaseOf(input, 0, 64).has(row.index), release) << row.name;
        EXPECT_EQ(startOf(input, 0, 64).has(row.index), !release) << row.name;
    }
    // Outside the table every index goes to the start store.
    PerNoteControllerInput input;
    input.handle(assignableController(0, 64, 7, 1u << 31), nullptr, nullptr);
    input.handle(assignableController(0, 64, 255, 1u << 31), nullptr, nullptr);
    EXPECT_TRUE(startOf(input, 0, 64).has(7));
    EXPECT_TRUE(startOf(input, 0, 64).has(255));
}

TEST(PerNoteControllerStore, RegisteredAndAssignableShareOneSlotAndTheLaterWins)
{
    PerNoteControllerInput input;
    input.handle(registeredController(1, 10, 100, 0x40000000u), nullptr, nullptr);
    input.handle(assignableController(1, 10, 100, 0xC0000000u), nullptr, nullptr);
    auto const& values = input.start.find(noteKey(1, 10));
    // One entry after two messages shows that the second replaced the first: 0xC0000000 / 2^32 =
    // 0.75 instead of 0.25.
    EXPECT_EQ(values.count, 1);
    EXPECT_EQ(PerNoteControllers(values).value(100), 0.75);
    // Another channel or note is another record.
    EXPECT_FALSE(startOf(input, 0, 10).has(100));
    EXPECT_FALSE(startOf(input, 1, 11).has(100));
}

TEST(PerNoteControllerStore, LookupsUseTheLowEightBitsAndAnEmptyNoteReadsZero)
{
    PerNoteControllerInput input;
    input.handle(registeredController(0, 60, 100, 0x80000000u), nullptr, nullptr);
    auto const view = startOf(input, 0, 60);
    // 356 is 256 + 100, so its low eight bits select index 100.
    EXPECT_EQ(view.has(356), view.has(100));
    EXPECT_TRUE(view.has(356));
    EXPECT_EQ(view.value(356), 0.5);
    EXPECT_FALSE(view.has(101));
    EXPECT_EQ(view.value(101), 0.0);
    EXPECT_EQ(view.pitchBend(), 0.0);

    // A view made without a record behaves like that of an empty note, also for indices beyond
    // 255.
    PerNoteControllers const none;
    for (std::int64_t i : {0, 100, 255, 356}) {
        EXPECT_FALSE(none.has(i));
        EXPECT_EQ(none.value(i), 0.0);
    }
    EXPECT_EQ(none.pitchBend(), 0.0);
}

TEST(PerNoteControllerStore, OverflowDropsTheMessageAndKeepsWhatIsStored)
{
    int const module = 0;
    // This is only an address with no `Module` behind it, so code reached from here may pass it
    // along but not dereference it.
    auto const* owner = reinterpret_cast<Module const*>(&module);
    RealtimeNotificationQueue queue;
    PerNoteControllerInput input;
    // 256 notes fill the start store (16 channels × 16 notes).
    for (std::uint32_t n = 0; n < 256; ++n) {
        // Channel n / 16 and note n % 16 give 256 different keys, from 0/0 to 15/15. Note 100 is
        // not among them, so it needs a new record below.
        input.handle(registeredController(n / 16, n % 16, 100, 0x80000000u), owner, &queue);
    }
    {
        // Reporting an overflow must not allocate either. The scope ends before `errorTexts`,
        // which does.
        Morvel::Testing::NoAllocationGuard guard;
        input.handle(registeredController(0, 100, 100, 0x80000000u), owner, &queue); // 257th note
        // A bend needs a record for its note just as a controller does, so it fails too, with its
        // own message.
        input.handle(pitchBend(0, 100, 0), owner, &queue);
        input.handle(pitchBend(0, 5, 0), owner, &queue); // a stored note takes its bend
        EXPECT_EQ(guard.allocations(), 0u);
    }
    // Three messages leave two errors, in the order sent; the bend for the stored note 5 succeeds,
    // and data 0 reads as -1.0.
    EXPECT_EQ(errorTexts(queue), (std::vector<std::string>{std::string(kControllerOverflowMessage),
                                                           std::string(kPitchBendOverflowMessage)}));
    EXPECT_FALSE(startOf(input, 0, 100).has(100));
    EXPECT_EQ(startOf(input, 0, 5).pitchBend(), -1.0);
    // The release store is separate and still has room.
    input.handle(registeredController(0, 100, 104, 0x80000000u), owner, &queue);
    EXPECT_TRUE(releaseOf(input, 0, 100).has(104));

    // The 17th distinct index of one note is dropped; an update of a held one is not.
    RealtimeNotificationQueue second;
    PerNoteControllerInput one;
    // Indices 20 to 35 fill the 16 places. Index 50 then finds no room, while 35 is already held
    // and can still be updated.
    for (std::uint32_t i = 0; i < 16; ++i) {
        one.handle(assignableController(3, 3, 20 + i, 0), owner, &second);
    }
    one.handle(assignableController(3, 3, 50, 0x80000000u), owner, &second);
    one.handle(assignableController(3, 3, 35, 0x80000000u), owner, &second);
    EXPECT_EQ(errorTexts(second), std::vector<std::string>{std::string(kControllerOverflowMessage)});
    auto const view = startOf(one, 3, 3);
    EXPECT_FALSE(view.has(50));
    EXPECT_EQ(view.value(35), 0.5);
    EXPECT_EQ(view.value(20), 0.0);
    // A stored 0 differs from a missing controller: both read as 0.0, but `has` tells them apart.
    EXPECT_TRUE(view.has(20));

    // Without a queue an overflow is silent.
    one.handle(assignableController(3, 3, 51, 0), owner, nullptr);
    EXPECT_FALSE(startOf(one, 3, 3).has(51));
}

TEST(PerNoteControllerStore, ClearedEntriesAreReusedWithoutStaleValues)
{
    // Room for two notes, so a third key gets null while both are in use; no record is evicted for
    // it. Asking again for a held key returns the same record.
    PerNoteControllerStore store(2);
    auto* a = store.findOrCreate(noteKey(0, 1));
    auto* b = store.findOrCreate(noteKey(0, 2));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(store.findOrCreate(noteKey(0, 1)), a);
    EXPECT_EQ(store.findOrCreate(noteKey(0, 3)), nullptr);
    // The record is filled by hand. Entries count only up to `count`, so it has to be set along
    // with index and value.
    a->index[0] = 100;
    a->value[0] = 0.5F;
    a->count = 1;
    a->hasPitchBend = true;
    a->pitchBend = 0.25F;
    store.clear(noteKey(0, 1));
    // Compares addresses: a cleared key must lead to the shared empty record itself, not to one
    // that merely looks empty.
    EXPECT_EQ(&store.find(noteKey(0, 1)), &PerNoteControllerStore::s_empty);

    Morvel::Testing::NoAllocationGuard guard;
    auto* c = store.findOrCreate(noteKey(5, 7));
    // The other record is still in use, so the new key must get the freed one. Its old controller
    // and bend must no longer show through the view.
    EXPECT_EQ(c, a);
    PerNoteControllers const view(*c);
    EXPECT_FALSE(view.has(100));
    EXPECT_EQ(view.pitchBend(), 0.0);
    store.clearAll();
    EXPECT_EQ(&store.find(noteKey(0, 2)), &PerNoteControllerStore::s_empty);
    EXPECT_EQ(&store.find(noteKey(5, 7)), &PerNoteControllerStore::s_empty);
    EXPECT_EQ(guard.allocations(), 0u);
}

TEST(PerNoteControllerStore, OtherPacketsAreNotFiled)
{
    PerNoteControllerInput input;
    EXPECT_FALSE(input.handle({0x40903C00u, 0xFFFF0000u}, nullptr, nullptr)); // note on
    EXPECT_FALSE(input.handle({0x40B00700u, 0x80000000u}, nullptr, nullptr)); // control change
    // Read as type 4, this would be registered controller 100 of note 60; message type 2 alone
    // rules it out.
    EXPECT_FALSE(input.handle({0x20003C64u, 0}, nullptr, nullptr));           // MIDI 1.0 in one word
    EXPECT_EQ(&input.start.find(noteKey(0, 60)), &PerNoteControllerStore::s_empty);
}
