/*
 * Checks two steps that parameter changes go through on their way to the audio side.
 * checkParameterMessage matches a value against the parameter's kind, throws on a misfit, and
 * yields a normalised value for the host and a typed one for the audio thread.
 * collectAutomationEvents gathers queued UI changes and host points into one block's buffer of 128
 * entries, where UI changes come first and host points compete for what is left. The host's
 * surplus is either superseded and counted or kept for the next block.
 */
#include "Engine/ParameterMessages.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Vesk::Engine {
namespace {

// One parameter for each of four kinds, with ranges that make the normalised values easy to work
// out: gain spans 40 units, steps 10, and mode has four options.
struct Kinds {
    FloatParameter gain{"Gain", "G", DenormalisedValue<float>(0.0f), NoUnit, LinearScaler{{-10.0f, 30.0f}}};
    IntegerParameter steps{"Steps", "ST", 2, 0, 10, NoUnit};
    EnumParameter mode{"Mode", "MD", 0, {"a", "b", "c", "d"}};
    BooleanParameter on{"On", "ON", false};
};

enum class Thrown { InvalidArgument, OutOfRange };

// Every case must throw, and both the exception type and its exact text are compared. An exception
// of another type is not caught here and fails the test.
TEST(CheckParameterMessage, RefusesWrongKindsAndUnfitIntegers)
{
    Kinds k;
    struct Case {
        BaseParameter const* parameter;
        InputValue value;
        Thrown thrown;
        std::string text;
    };
    // 4294967296 and -2147483649 do not fit a 32-bit int. For the enumeration, -1 and 4294967295
    // are refused, while 4294967294, tested further down, still passes.
    std::vector<Case> const cases{
        {&k.gain, true, Thrown::InvalidArgument, "Can't assign bool to float parameter!"},
        {&k.steps, false, Thrown::InvalidArgument, "Can't assign bool to integral parameter!"},
        {&k.steps, 0.5, Thrown::InvalidArgument, "Can't assign floating point value to integral parameter!"},
        {&k.steps, std::int64_t{4294967296}, Thrown::OutOfRange, "Integer parameter value out of range!"},
        {&k.steps, std::int64_t{-2147483649}, Thrown::OutOfRange, "Integer parameter value out of range!"},
        {&k.mode, true, Thrown::InvalidArgument, "Can't assign bool to enumeration parameter!"},
        {&k.mode, 1.0, Thrown::InvalidArgument, "Can't assign floating point value to enumeration parameter!"},
        {&k.mode, std::int64_t{-1}, Thrown::OutOfRange,
         "Integer parameter value out of range for enumeration parameter!"},
        {&k.mode, std::int64_t{4294967295}, Thrown::OutOfRange,
         "Integer parameter value out of range for enumeration parameter!"},
        {&k.on, std::int64_t{1}, Thrown::InvalidArgument, "Can't assign integer value to bool parameter!"},
        {&k.on, 1.0, Thrown::InvalidArgument, "Can't assign floating point value to bool parameter!"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)checkParameterMessage(*c.parameter, c.value);
            ADD_FAILURE() << "accepted";
        } catch (std::out_of_range const& e) {
            EXPECT_EQ(c.thrown, Thrown::OutOfRange);
            EXPECT_EQ(e.what(), c.text);
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(c.thrown, Thrown::InvalidArgument);
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

TEST(CheckParameterMessage, GivesTheHostAndTheAudioThreadTheirValues)
{
    Kinds k;
    struct Case {
        BaseParameter const* parameter;
        InputValue value;
        float normalised;
        ParameterValue_T audioValue;
    };
    // Normalised integers are the distance from the minimum over the span: 5 of 0 to 10 gives 0.5,
    // and 1000 gives 100 because nothing is clamped. An enumeration divides the index by the
    // number of options, so 2 of 4 gives 0.5. Gain's message value is already normalised, and only
    // its audio value is scaled.
    std::vector<Case> const cases{
        {&k.gain, 0.25, 0.25f, DenormalisedValue<float>(0.0f)},          // -10 + 0.25 * 40
        {&k.gain, std::int64_t{1}, 1.0f, DenormalisedValue<float>(30.0f)}, // integers convert to float
        {&k.steps, std::int64_t{5}, 0.5f, 5},
        {&k.steps, std::int64_t{1000}, 100.0f, 1000}, // bounds are not checked here
        {&k.mode, std::int64_t{2}, 0.5f, 2u},
        {&k.mode, std::int64_t{4294967294}, 4294967294.0f / 4.0f, 4294967294u},
        {&k.on, true, 1.0f, true},
        {&k.on, false, 0.0f, false},
    };
    for (auto const& c : cases) {
        auto const checked = checkParameterMessage(*c.parameter, c.value);
        ASSERT_TRUE(checked);
        EXPECT_FLOAT_EQ(checked->normalised, c.normalised) << c.parameter->id;
        EXPECT_EQ(checked->audioValue, c.audioValue) << c.parameter->id;
    }
}

TEST(CheckParameterMessage, IgnoresUnknownKinds)
{
    Kinds k;
    // Overwrites the tag with a value that matches none of the kinds; the bool sent would
    // otherwise be accepted, so the empty result comes from the tag alone.
    k.on.type = static_cast<ParameterType>(7);
    EXPECT_FALSE(checkParameterMessage(k.on, true));
}

/// Host slot 5 drives one boolean parameter; other slots are unmapped.
struct OneSlotTable {
    // Not owned: the shared_ptr in AutomationFixture keeps the parameter alive.
    BooleanParameter* mapped;
    std::optional<HostAutomationEvent> eventFor(HostParameterEvent event) const noexcept
    {
        if (event.hostParameterIndex != 5) {
            return std::nullopt;
        }
        return HostAutomationEvent{mapped, event.value >= 0.5f};
    }
};

struct AutomationFixture {
    Kinds k;
    std::shared_ptr<BooleanParameter> mapped = std::make_shared<BooleanParameter>("Mute", "MUTE", false);
    OneSlotTable table{mapped.get()};
    HostParameterEventBuffer hostEvents;
    GuiEventQueue gui;
    AutomationEventBuffer out;
};

TEST(CollectAutomationEvents, KeepsTheLatest128HostEventsAndEmptiesTheHostBuffer)
{
    AutomationFixture f;
    // Fills the buffer with 512 points of one slot whose values alternate between 0 and 1, so that
    // odd times map to true. The last 128, times 384 to 511, must stay, and the 384 before them
    // count as superseded.
    for (std::uint64_t i = 0; i < 512; ++i) {
        f.hostEvents.push_back(i, HostParameterEvent{5, i % 2 == 0 ? 0.0f : 1.0f});
    }

    Morvel::Testing::NoAllocationGuard guard;
    auto const collected = collectAutomationEvents(f.table, f.hostEvents, f.gui, f.out);
    EXPECT_EQ(guard.allocations(), 0u);

    ASSERT_EQ(f.out.size(), 128u);
    std::uint64_t expectedTime = 384;
    for (auto const& event : f.out) {
        auto const* host = boost::variant2::get_if<HostAutomationEvent>(&event.value);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(event.time, expectedTime);
        EXPECT_EQ(host->parameter, f.mapped.get());
        EXPECT_EQ(host->value, ParameterValue_T(expectedTime % 2 == 1));
        ++expectedTime;
    }
    EXPECT_TRUE(f.hostEvents.empty());
    EXPECT_EQ(collected.hostSuperseded, 384u);
}

TEST(CollectAutomationEvents, UiRingHolds128AndItsEventsTakeTheirRoomBeforeTheHosts)
{
    AutomationFixture f;
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(f.gui.push(GUIEvent{&f.k.steps, i}));
    }
    EXPECT_FALSE(f.gui.push(GUIEvent{&f.k.steps, 128})) << "the 129th is dropped";
    f.hostEvents.push_back(7, HostParameterEvent{5, 1.0f});
    f.hostEvents.push_back(9, HostParameterEvent{5, 0.0f});

    Morvel::Testing::NoAllocationGuard guard;
    auto const collected = collectAutomationEvents(f.table, f.hostEvents, f.gui, f.out);
    EXPECT_EQ(guard.allocations(), 0u);

    // 130 events for 128 entries: the UI's take their room first; of the
    // host's, the earlier point of the slot goes, the later one waits.
    EXPECT_EQ(collected.uiTaken, 128u);
    EXPECT_EQ(collected.hostSuperseded, 1u);
    using Taken = std::vector<std::pair<std::uint64_t, ParameterValue_T>>;
    // Copies out the time and value of each entry, whichever event type it holds, and empties the
    // buffer, so the next collection finds all 128 entries free.
    auto const taken = [&] {
        Taken events;
        for (auto const& event : f.out) {
            boost::variant2::visit([&](auto const& e) { events.emplace_back(event.time, e.value); }, event.value);
        }
        f.out.clear();
        return events;
    };
    Taken expected;
    for (int i = 0; i < 128; ++i) {
        expected.emplace_back(0, i);
    }
    EXPECT_EQ(taken(), expected);
    EXPECT_TRUE(f.gui.empty());
    auto const next = collectAutomationEvents(f.table, f.hostEvents, f.gui, f.out);
    EXPECT_EQ(next.uiTaken, 0u);
    EXPECT_EQ(next.hostSuperseded, 0u);
    EXPECT_EQ(taken(), (Taken{{0, false}})) << "at the next block's start";
    EXPECT_TRUE(f.hostEvents.empty());
}

/// Host slots below 256 drive a parameter each (its value: the host's times
/// 1000); the others are unmapped.
struct ManySlotsTable {
    std::vector<std::unique_ptr<IntegerParameter>> parameters;
    ManySlotsTable()
    {
        for (int i = 0; i < 256; ++i) {
            parameters.push_back(std::make_unique<IntegerParameter>("P", "P" + std::to_string(i), 0, 0, 1000, NoUnit));
        }
    }
    std::optional<HostAutomationEvent> eventFor(HostParameterEvent event) const noexcept
    {
        if (event.hostParameterIndex >= parameters.size()) {
            return std::nullopt;
        }
        // Rounding matters because a value such as 7 / 1000.0f times 1000 need not come out as
        // exactly 7.
        return HostAutomationEvent{parameters[event.hostParameterIndex].get(),
                                   static_cast<int>(std::lround(event.value * 1000.0f))};
    }
};

/// More host points than the automation buffer takes: every mapped slot ends
/// at the value that takes effect last (the latest in time, the last of
/// equal times), earlier points of a slot go first and are counted, and the
/// last values that still do not fit wait for the next block.
TEST(CollectAutomationEvents, PastItsBufferEverySlotEndsAtItsLastValue)
{
    using Points = std::vector<Event<HostParameterEvent>>;
    // Four points share each time, so the rule for equal times is put to use as well; 512 points
    // reach time 127. Values run from 0 to 99 thousandths, which the table turns into the integers
    // 0 to 99.
    auto const steps = [](std::uint16_t slot, int count, std::uint64_t from) {
        Points points;
        for (int i = 0; i < count; ++i) {
            points.push_back({from + std::uint64_t(i) / 4, HostParameterEvent{slot, float(i % 100) / 1000.0f}});
        }
        return points;
    };
    auto const join = [](std::initializer_list<Points> parts) {
        Points all;
        for (auto const& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    Points distinct;
    for (std::uint16_t slot = 1; slot < 200; ++slot) {
        distinct.push_back({slot, HostParameterEvent{slot, 0.5f}});
    }
    // Slots 300 and 600 both lie past the table's 256 parameters, so none of these points may take
    // up room or count as superseded.
    Points unmapped;
    for (int i = 0; i < 150; ++i) {
        unmapped.push_back({3, HostParameterEvent{std::uint16_t(i % 2 == 0 ? 300 : 600), 0.2f}});
    }
    struct Case {
        char const* what;
        Points points;
        std::size_t queued; ///< changes already in the buffer (an engine's own)
        int ui;             ///< UI changes in their ring
        // Summed over all blocks, whereas waiting is the number of points left after the first.
        std::size_t superseded;
        std::size_t waiting;
    };
    // Room is 128 less the queued and UI changes, and earlier points of a slot make way. One point
    // plus 128 is one too many; two queued changes leave 126, so 3 of the 129 go; ten UI changes
    // leave 118, so 394 of 512 go. In the last case 55 of slot 0's 56 points go, which leaves one
    // value for each of 200 slots: 128 fit and 72 wait.
    Case const cases[] = {
        {"a step of one slot, then 128 points of another", join({{{0, {0, 1.0f}}}, steps(1, 128, 0)}), 0, 0, 1, 0},
        {"the same beside two queued changes", join({{{0, {0, 1.0f}}}, steps(1, 128, 0)}), 2, 0, 3, 0},
        {"the same between unmapped slots", join({unmapped, {{0, {0, 1.0f}}}, steps(1, 128, 0), unmapped}), 0, 0, 1,
         0},
        {"512 points of one slot", steps(7, 512, 0), 0, 0, 384, 0},
        {"512 points of one slot beside 10 UI changes", steps(7, 512, 0), 0, 10, 394, 0},
        {"a slot's later point given first", join({{{50, {0, 0.9f}}, {10, {0, 0.1f}}}, steps(1, 127, 60)}), 0, 0, 1,
         0},
        {"199 slots after 56 points of another", join({steps(0, 56, 0), distinct}), 0, 0, 55, 72},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ManySlotsTable table;
        BooleanParameter queued("Q", "Q", false);
        IntegerParameter edited("E", "E", 0, 0, 100, NoUnit);
        GuiEventQueue gui;
        // Ascending values, so the last one pushed, equal to c.ui, is the one that must stand at
        // the end.
        for (int i = 1; i <= c.ui; ++i) {
            gui.push(GUIEvent{&edited, i});
        }
        HostParameterEventBuffer hostEvents;
        for (auto const& point : c.points) {
            hostEvents.push_back(point);
        }
        // The host buffer must have taken every point, or the counts below would be off.
        ASSERT_EQ(hostEvents.size(), c.points.size());

        // Each block's changes applied as the processors apply them: by time, stably.
        std::map<BaseParameter const*, ParameterValue_T> values;
        std::size_t superseded = 0;
        // Two blocks are enough to drain the largest case, whose 72 waiting values fit into the
        // second; the third shows that nothing more is counted.
        for (int block = 0; block < 3; ++block) {
            AutomationEventBuffer out;
            for (std::size_t i = 0; i < c.queued; ++i) {
                out.push_back(0, GUIEvent{&queued, true});
            }
            // Its count is read directly after the collection, before the vectors and maps further
            // down allocate.
            Morvel::Testing::NoAllocationGuard guard;
            superseded += collectAutomationEvents(table, hostEvents, gui, out).hostSuperseded;
            EXPECT_EQ(guard.allocations(), 0u);
            if (block == 0) {
                EXPECT_TRUE(gui.empty()) << "the UI's changes take their room first";
                EXPECT_EQ(hostEvents.size(), c.waiting) << "the last values that did not fit";
                for (auto const& event : hostEvents) {
                    EXPECT_EQ(event.time, 0u) << "wait for the next block's start";
                }
            }
            std::vector<std::tuple<std::uint64_t, BaseParameter const*, ParameterValue_T>> changes;
            for (auto const& event : out) {
                boost::variant2::visit([&](auto const& e) { changes.emplace_back(event.time, e.parameter, e.value); },
                                       event.value);
            }
            // Stable, because among several changes to one parameter at the same time the one
            // later in the buffer has to win.
            std::stable_sort(changes.begin(), changes.end(),
                             [](auto const& a, auto const& b) { return std::get<0>(a) < std::get<0>(b); });
            for (auto const& [time, parameter, value] : changes) {
                values[parameter] = value;
            }
        }
        EXPECT_EQ(superseded, c.superseded);

        std::map<BaseParameter const*, ParameterValue_T> expected;
        // The reference ignores buffer sizes: all points in order of time, each overwriting its
        // slot's value. Dropping and delaying points must lead to the same final values.
        Points inEffect = c.points;
        std::stable_sort(inEffect.begin(), inEffect.end(), [](auto const& a, auto const& b) { return a.time < b.time; });
        for (auto const& point : inEffect) {
            if (auto const change = table.eventFor(point.value)) {
                expected[change->parameter] = change->value;
            }
        }
        if (c.queued != 0) {
            expected[&queued] = true;
        }
        if (c.ui != 0) {
            expected[&edited] = c.ui;
        }
        EXPECT_EQ(values, expected);
    }
}

} // namespace
} // namespace Vesk::Engine
