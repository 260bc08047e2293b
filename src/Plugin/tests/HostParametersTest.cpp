/*
 * Checks the slots a host reads, the table that changes them and calls the host back, and the poll
 * that carries a host's stored values inwards. The Table fixture joins one slot per index to a
 * table whose host calls are recorded, so a case makes its change through the table and reads the
 * outcome from a slot or from the records. The poll is tried apart from both: values are stored in
 * any order, then one copyEvents call hands what changed to a sink.
 */
#include "Plugin/HostAutomationSource.h"
#include "Plugin/HostParameters.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <typeinfo>
#include <vector>

namespace {

using namespace Vesk::Plugin;
using Vesk::Engine::hostParameterCount;

// The virtual destructor makes this base polymorphic, which a dynamic_cast starting from it needs.
struct FrameworkParameter { // the framework's parameter base
    virtual ~FrameworkParameter() = default;
};
// The two bases know nothing of each other, so the index lookup has to get from the framework base
// across to the slot by the object's real type.
struct TestHostParameter final : FrameworkParameter, HostParameterSlot {
    using HostParameterSlot::HostParameterSlot;
};
struct ForeignParameter final : FrameworkParameter {};

// The table holds plain pointers to the slots and its callbacks capture `this`, so a Table has to
// stay where it was built.
struct Table {
    explicit Table(HostKind host)
    {
        HostParameterTable::Slots slots{};
        for (std::uint16_t k = 0; k < hostParameterCount; ++k) {
            parameters.push_back(std::make_unique<TestHostParameter>(k, host));
            slots[k] = parameters.back().get();
        }
        // Both gesture calls go into one list so that their order shows: a begin is stored as i
        // and an end as -i - 1. The extra 1 keeps index 0 apart, whose end is -1 and not another
        // 0.
        table = std::make_unique<HostParameterTable>(
            slots, HostParameterTable::HostCalls{[this] { ++hostTold; }, [this](std::uint16_t i) { gestures.push_back(i); },
                                                 [this](std::uint16_t i) { gestures.push_back(-i - 1); },
                                                 [this](std::uint16_t i, float v) { values.emplace_back(i, v); }});
    }
    HostParameterSlot& slot(std::uint16_t k) { return *parameters[k]; }

    // Declared before the table, so the slots outlive the table that points to them.
    std::vector<std::unique_ptr<TestHostParameter>> parameters;
    std::unique_ptr<HostParameterTable> table;
    int hostTold = 0;
    std::vector<int> gestures;
    std::vector<std::pair<std::uint16_t, float>> values;
};

TEST(HostParameters, NamesPerHostKind)
{
    struct Row {
        HostKind host;
        std::optional<std::string> name;
        std::string shown;
    };
    // An empty name counts as no name. The host kind decides the word for an unassigned slot and
    // whether the index is padded to three digits.
    Row const rows[] = {
        {HostKind::Generic, std::nullopt, "7 - Unassigned"}, {HostKind::Generic, "Main Volume", "7 - Main Volume"},
        {HostKind::Generic, "", "7 - Unassigned"},           {HostKind::Reaper, std::nullopt, "7 - Parameter"},
        {HostKind::Reaper, "Main Volume", "7 - Main Volume"}, {HostKind::Logic, std::nullopt, "007 - Unassigned"},
        {HostKind::Logic, "Main Volume", "007 - Main Volume"},
    };
    for (auto const& row : rows) {
        Table t(row.host);
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(t.slot(7).name(128), t.parameters[7]->prefixName(7, std::nullopt, row.host));
        // A real name goes in first, so the rows without one prove that a name is taken back and
        // not merely absent. Each of the two updates tells the host once.
        t.table->updateParameterName(7, "Something");
        t.table->updateParameterName(7, row.name);
        EXPECT_EQ(t.slot(7).name(128), row.shown);
        EXPECT_EQ(t.hostTold, 2);
    }
    EXPECT_EQ(HostParameterSlot::prefixName(511, std::nullopt, HostKind::Generic), "511 - Unassigned");
    EXPECT_EQ(HostParameterSlot::prefixName(0, std::nullopt, HostKind::Logic), "000 - Unassigned");
    EXPECT_EQ(HostParameterSlot::prefixName(123, "x", HostKind::Logic), "123 - x");

    // All names at once, then the short cuts.
    Table t(HostKind::Generic);
    // One call replaces the whole set and tells the host once, however many names it holds; slots
    // left empty in it show as unassigned.
    Vesk::Engine::HostAutomationInterface::Names names;
    names[7] = "Main Volume";
    names[9] = "Ton\xC3\xA9";
    t.table->updateParameterNames(names);
    EXPECT_EQ(t.hostTold, 1);
    // The limit counts bytes, not characters. "9 - Ton" takes 7 and the accented letter 2 more, so
    // a limit of 8 falls back to 7 bytes and 9 holds the full name. A negative limit gives an
    // empty text.
    EXPECT_EQ(t.slot(7).name(4), "7 - ");
    EXPECT_EQ(t.slot(8).name(128), "8 - Unassigned");
    EXPECT_EQ(t.slot(9).name(128), "9 - Ton\xC3\xA9");
    EXPECT_EQ(t.slot(9).name(8), "9 - Ton");    // never half of "é"
    EXPECT_EQ(t.slot(9).name(9), "9 - Ton\xC3\xA9");
    EXPECT_EQ(t.slot(9).name(-1), "");
}

TEST(HostParameters, ValueTexts)
{
    Table t(HostKind::Generic);
    // A limit of 0 means no limit here, while 4 cuts "1.000000" to "1.00".
    EXPECT_EQ(t.slot(4).valueText(0.25f, 0), "0.250000");
    EXPECT_EQ(t.slot(4).valueText(1.0f, 4), "1.00");
    // Set on the slot itself, past the table, so the host is not told; the table's map below has
    // no entry for slot 5 and thereby removes this formatter.
    t.slot(5).setFormatter([](float v) { return std::to_string(static_cast<int>(v * 100)) + " %"; });
    t.table->updateParameterFormatters({{3, [](float v) { return v > 0.5f ? "loud" : "\xE2\x82\xAC quiet"; }}});
    EXPECT_EQ(t.hostTold, 1);
    EXPECT_EQ(t.slot(3).valueText(0.75f, 0), "loud");
    EXPECT_EQ(t.slot(3).valueText(0.25f, 2), "");    // the euro sign is 3 bytes
    EXPECT_EQ(t.slot(3).valueText(0.25f, 3), "\xE2\x82\xAC");
    EXPECT_EQ(t.slot(4).valueText(0.25f, 0), "0.250000");
    EXPECT_EQ(t.slot(5).valueText(0.25f, 0), "0.250000"); // the map replaced every formatter
    EXPECT_EQ(t.slot(5).valueText(std::nanf(""), 0), "nan");
}

TEST(HostParameters, IndexesBeyondTheTableChangeNothing)
{
    Table t(HostKind::Generic);
    // 512 is the first index past the end. Such calls must neither touch a slot nor reach the
    // host, so all three records stay empty.
    t.table->updateParameterName(512, "x");
    t.table->beginChangeGesture(600);
    t.table->endChangeGesture(512);
    t.table->changeParameter(512, 0.5f);
    EXPECT_EQ(t.hostTold, 0);
    EXPECT_TRUE(t.gestures.empty());
    EXPECT_TRUE(t.values.empty());

    t.table->beginChangeGesture(3);
    t.table->changeParameter(3, 0.5f);
    t.table->endChangeGesture(3);
    // The end of index 3's gesture is recorded as -3 - 1 = -4.
    EXPECT_EQ(t.gestures, (std::vector<int>{3, -4}));
    ASSERT_EQ(t.values.size(), 1u);
    EXPECT_EQ(t.values[0], (std::pair<std::uint16_t, float>{3, 0.5f}));
}

TEST(HostParameters, IdsGroupsAndIndexLookup)
{
    EXPECT_EQ(hostParameterId(0), "0");
    EXPECT_EQ(hostParameterId(8), "8");
    EXPECT_EQ(hostParameterId(511), "511");
    EXPECT_EQ(hostParameterGroups[0].id, "hostParameters");
    EXPECT_EQ(hostParameterGroups[0].name, "hostParameterGroup");
    // `end` is one past the group's last index, so the first group covers 0 to 7 and the second
    // takes over at 8 without a gap.
    EXPECT_EQ(hostParameterGroups[0].end, 8);
    EXPECT_EQ(hostParameterGroups[1].name, "Extra Parameters");
    EXPECT_EQ(hostParameterGroups[1].first, 8); // "8" is the subgroup's first
    EXPECT_EQ(hostParameterGroups[1].end, 512);

    TestHostParameter const parameter(42, HostKind::Generic);
    FrameworkParameter const& base = parameter;
    EXPECT_EQ(getHostParameterIndex(base), 42);
    EXPECT_THROW(getHostParameterIndex(ForeignParameter{}), std::bad_cast);
}

TEST(HostParameterPoll, PassesOnChangesAtTimeZeroInIndexOrder)
{
    // Entries go into a fixed array because copyEvents runs under the allocation trap, where a
    // growing vector would fail the check.
    struct Sink final : HostAutomationSink {
        void onAutomationEvent(std::uint16_t index, std::int32_t offset, float value) noexcept override
        {
            if (count < seen.size()) {
                seen[count++] = {index, offset, value};
            }
        }
        struct Entry {
            std::uint16_t index;
            std::int32_t offset;
            float value;
        };
        std::array<Entry, 512> seen{};
        std::size_t count = 0;
    } sink;
    HostParameterPoll poll;
    auto run = [&] {
        sink.count = 0;
        Morvel::Testing::NoAllocationGuard guard;
        poll.copyEvents(sink);
        EXPECT_EQ(guard.allocations(), 0u);
    };
    run();
    EXPECT_EQ(sink.count, 0u); // the defaults were never passed on, and equal them
    // Stored with the higher index first, yet index 2 must come out before 300; index 600 lies
    // past the table and is ignored.
    poll.store(300, 0.5f);
    poll.store(2, 0.25f);
    poll.store(600, 1.0f);
    run();
    ASSERT_EQ(sink.count, 2u);
    EXPECT_EQ(sink.seen[0].index, 2);
    EXPECT_EQ(sink.seen[0].offset, 0);
    EXPECT_EQ(sink.seen[0].value, 0.25f);
    EXPECT_EQ(sink.seen[1].index, 300);
    run();
    EXPECT_EQ(sink.count, 0u); // unchanged values are not repeated
    // The first store equals what was already passed on and the second overwrites it before the
    // poll looks, so one event with 0.0 remains.
    poll.store(2, 0.25f);
    poll.store(2, 0.0f);
    run();
    ASSERT_EQ(sink.count, 1u); // the last value of the block counts
    EXPECT_EQ(sink.seen[0].value, 0.0f);
    for (std::uint16_t k = 0; k < hostParameterCount; ++k) {
        poll.store(k, 1.0f);
    }
    run();
    EXPECT_EQ(sink.count, 512u);
    EXPECT_EQ(sink.seen[511].index, 511);
    poll.store(64, std::numeric_limits<float>::quiet_NaN());
    run();
    ASSERT_EQ(sink.count, 1u); // compared by bit pattern: a NaN is passed on once
    EXPECT_EQ(sink.seen[0].index, 64);
    EXPECT_TRUE(std::isnan(sink.seen[0].value));
    // A NaN is unequal even to itself, so a plain float comparison would pass it on again at every
    // poll.
    poll.store(64, std::numeric_limits<float>::quiet_NaN());
    run();
    EXPECT_EQ(sink.count, 0u); // the same NaN again is no change
}

} // namespace
