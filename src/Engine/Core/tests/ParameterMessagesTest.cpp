#include "Engine/ParameterMessages.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace Vesk::Engine {
namespace {

struct Kinds {
    FloatParameter gain{"Gain", "G", DenormalisedValue<float>(0.0f), NoUnit, LinearScaler{{-10.0f, 30.0f}}};
    IntegerParameter steps{"Steps", "ST", 2, 0, 10, NoUnit};
    EnumParameter mode{"Mode", "MD", 0, {"a", "b", "c", "d"}};
    BooleanParameter on{"On", "ON", false};
};

enum class Thrown { InvalidArgument, OutOfRange };

TEST(CheckParameterMessage, RefusesWrongKindsAndUnfitIntegers)
{
    Kinds k;
    struct Case {
        BaseParameter const* parameter;
        InputValue value;
        Thrown thrown;
        std::string text;
    };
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
    k.on.type = static_cast<ParameterType>(7);
    EXPECT_FALSE(checkParameterMessage(k.on, true));
}

/// Host slot 5 drives one boolean parameter; other slots are unmapped.
struct OneSlotTable {
    BooleanParameter* mapped;
    void appendEvents(HostParameterEventBuffer const& hostEvents, AutomationEventBuffer& out) const noexcept
    {
        for (auto const& event : hostEvents) {
            if (event.value.hostParameterIndex == 5) {
                out.push_back(event.time, HostAutomationEvent{mapped, event.value.value >= 0.5f});
            }
        }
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
    for (std::uint64_t i = 0; i < 512; ++i) {
        f.hostEvents.push_back(i, HostParameterEvent{5, i % 2 == 0 ? 0.0f : 1.0f});
    }

    Morvel::Testing::NoAllocationGuard guard;
    collectAutomationEvents(f.table, f.hostEvents, f.gui, f.out);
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
}

TEST(CollectAutomationEvents, UiRingHolds128AndArrivesInOrderAfterHostEvents)
{
    AutomationFixture f;
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(f.gui.push(GUIEvent{&f.k.steps, i}));
    }
    EXPECT_FALSE(f.gui.push(GUIEvent{&f.k.steps, 128})) << "the 129th is dropped";
    f.hostEvents.push_back(7, HostParameterEvent{5, 1.0f});
    f.hostEvents.push_back(9, HostParameterEvent{5, 0.0f});

    Morvel::Testing::NoAllocationGuard guard;
    collectAutomationEvents(f.table, f.hostEvents, f.gui, f.out);
    EXPECT_EQ(guard.allocations(), 0u);

    // 130 events into 128 entries: the two host events are overwritten.
    ASSERT_EQ(f.out.size(), 128u);
    int expected = 0;
    for (auto const& event : f.out) {
        auto const* ui = boost::variant2::get_if<GUIEvent>(&event.value);
        ASSERT_NE(ui, nullptr);
        EXPECT_EQ(event.time, 0u);
        EXPECT_EQ(ui->value, ParameterValue_T(expected++));
    }
    EXPECT_TRUE(f.gui.empty());
}

} // namespace
} // namespace Vesk::Engine
