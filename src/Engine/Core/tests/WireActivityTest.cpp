/*
 * Checks wire activity feedback in three steps: switching it on and off, numbering the instances
 * of a new generation, and collecting reports from the ring. A report names its instance by index
 * in the list given to beginGeneration(), so it has meaning only together with its generation
 * number. collect() drops reports that fail this check or whose instance the lookup no longer
 * finds, and turns the rest into change records.
 */
#include "Engine/Testing/CoreFakes.h"

#include "Engine/Module.h"
#include "Engine/WireActivity.h"

#include <gtest/gtest.h>

#include <limits>

namespace Vesk::Engine {
namespace {

TEST(WireActivityFeedback, SwitchStatesCountSwitchOns)
{
    WireActivityFeedback feedback;
    auto const& s = *feedback.activitySwitch();
    std::vector<std::int32_t> states;
    // Switching on while already on counts too: the third and fourth steps give 2 and 3. Off is
    // state 0 and leaves the count alone.
    for (bool on : {true, false, true, true, false}) {
        feedback.setEnabled(on);
        states.push_back(s.state.load());
    }
    EXPECT_EQ(states, (std::vector<std::int32_t>{1, 0, 2, 3, 0}));
    EXPECT_EQ(s.enableCount.load(), 3);

    // -1 + 1 would give 0, which means off, so the next count is 1.
    feedback.activitySwitch()->enableCount = -1;
    feedback.setEnabled(true);
    EXPECT_EQ(s.state.load(), 1) << "the count skips 0";
    feedback.activitySwitch()->enableCount = std::numeric_limits<std::int32_t>::max();
    feedback.setEnabled(true);
    // The count wraps from the largest value to the smallest, which is not zero and so still reads
    // as on.
    EXPECT_EQ(s.state.load(), std::numeric_limits<std::int32_t>::min());
}

TEST(WireActivityFeedback, NumbersInstancesAndSharesIdsOfSharedProcessors)
{
    WireActivityFeedback feedback;
    int p1 = 0, p2 = 0; // stand-ins: only the addresses count
    auto const* a = reinterpret_cast<Processor const*>(&p1);
    auto const* b = reinterpret_cast<Processor const*>(&p2);
    // "gamma" shares the processor of "alpha" and so its id 0. "idle" has no processor and gets no
    // id, but keeps its place in the list.
    auto const ids = feedback.beginGeneration({{"alpha", a}, {"beta", b}, {"gamma", a}, {"idle", nullptr}});
    EXPECT_EQ(ids, (std::map<Processor const*, std::int32_t>{{a, 0}, {b, 1}}));
    EXPECT_EQ(feedback.instanceIds(), (std::vector<std::string>{"alpha", "beta", "gamma", "idle"}));
    EXPECT_EQ(feedback.generation(), 1);
    feedback.beginGeneration({});
    EXPECT_EQ(feedback.generation(), 2);
    EXPECT_TRUE(feedback.instanceIds().empty());
}

TEST(WireActivityFeedback, CollectsOnlyCurrentReportsOfLiveInstances)
{
    WireActivityFeedback feedback;
    feedback.beginGeneration({{"alpha", nullptr}, {"beta", nullptr}, {"gone", nullptr}});
    auto const generation = feedback.generation();
    auto& ring = *feedback.queue();
    ring.push(WireActivityReport{generation - 1, 0, 0xF, 0}); // a replaced plan's
    ring.push(WireActivityReport{generation, 0, 0x1, 0x2});
    ring.push(WireActivityReport{generation, 3, 0x1, 0});  // past the list
    ring.push(WireActivityReport{generation, -1, 0x1, 0}); // read as unsigned: past the list
    ring.push(WireActivityReport{generation, 2, 0x1, 0});  // instance deleted meanwhile
    ring.push(WireActivityReport{generation, 1, 0x4, 0});

    int alpha = 0, beta = 0;
    auto const* alphaModule = reinterpret_cast<Module const*>(&alpha);
    auto const* betaModule = reinterpret_cast<Module const*>(&beta);
    Testing::RecordingChanges changes;
    feedback.collect(
        [&](std::string_view id) -> Module const* {
            // "gone" is in the generation's list but unknown here, so its report at index 2 passes
            // the index check and is dropped at this lookup.
            return id == "alpha" ? alphaModule : id == "beta" ? betaModule : nullptr;
        },
        changes);

    auto const records = changes.all<PinActivityChanged>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].instanceId, "alpha");
    EXPECT_EQ(records[0].activeOutputPins, 0x1u);
    EXPECT_EQ(records[0].activeSignals, 0x2u);
    EXPECT_EQ(records[0].element, alphaModule);
    EXPECT_EQ(records[1].instanceId, "beta");
    EXPECT_EQ(records[1].activeOutputPins, 0x4u);
    // Rejected reports are consumed too and do not come up again in a later collection.
    EXPECT_EQ(ring.read_available(), 0u);
}

} // namespace
} // namespace Vesk::Engine
