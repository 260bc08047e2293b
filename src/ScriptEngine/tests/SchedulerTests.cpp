/*
 * Checks the scheduler that runs Lua functions at frame times, with the clock set by hand.
 * SchedulerFixture binds ScriptCallbacks into a plain Lua state: a script schedules with add, then
 * the test runs a pass with runUpTo, which takes an offset in the block and returns the error that
 * stopped it, if there was one. What ran, and in which order, is read from the trace that log
 * writes. The current time is block start plus offset, and a pass moves the offset to the
 * callbacks it runs.
 */
#include "LuaTestSupport.h"

#include "ScriptEngine/ScriptCallbacks.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace Vesk::ScriptEngine;
using Vesk::ScriptEngine::testing::TestState;
using ::testing::HasSubstr;

namespace
{
constexpr double kFramePeriod = 1000000.0 / 48000.0; // microseconds per frame at 48 kHz

TEST(ScriptCallbacks, DelaysBecomeFrameTimes)
{
    constexpr auto last = std::numeric_limits<std::uint64_t>::max();
    // The delay is rounded to the nearest frame: at about 20.83 microseconds per frame, 10 is 0.48
    // frames and adds 0, while 11 is 0.53 and adds 1. Negative delays mirror this. A result below
    // 0 or above the largest value stops at that end and doesn't wrap.
    const struct
    {
        std::uint64_t now;
        double delay;
        std::uint64_t time;
    } cases[] = {
        {100, 1000000, 48100}, {100, 10, 100},  {100, 11, 101},         {100, -10, 100},   {100, -11, 99},
        {100, -1e9, 0},        {last - 5, 1e6, last}, {0, 1e30, last}, {0, -1e30, 0},     {7, 0, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeAfterDelay(c.now, kFramePeriod, c.delay), c.time) << c.now << " + " << c.delay;
    // Huge finite delays are clamped, but NaN and the infinities throw.
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)})
        EXPECT_THROW(timeAfterDelay(0, kFramePeriod, bad), std::invalid_argument) << bad;
    EXPECT_THROW(timeAfterDelay(0, 0.0, 1.0), std::invalid_argument);
}

// A script state with the scheduler bound as add/reschedule/cancel/clear and
// `log` appending to a trace.
struct SchedulerFixture
{
    TestState s;
    // Declared after s so that the stored Lua functions are released while their Lua state still
    // exists.
    ScriptCallbacks callbacks;
    ProcessingState state;
    ProcessingStateStub stub{&state};
    std::string trace;

    SchedulerFixture()
    {
        s.view.set("add", makeFunction([this](double delay, Callable f, VariadicArgs rest) {
                       return callbacks.insert(stub, kFramePeriod, delay, s.view.makeProtected(std::move(f)), rest);
                   }));
        s.view.set("reschedule", makeFunction([this](std::uint64_t id, double delay) {
                       return callbacks.reschedule(stub, kFramePeriod, id, delay);
                   }));
        s.view.set("cancel", makeFunction([this](std::uint64_t id) { return callbacks.cancel(id); }));
        s.view.set("clear", makeFunction([this] { callbacks.clear(); }));
        s.view.set("now", makeFunction([this] { return state.blockStart + state.offset; }));
        s.view.set("log", makeFunction([this](std::string_view text) { trace += std::string(text) + " "; }));
    }
    std::optional<LuaError> runUpTo(std::uint64_t offset) { return callbacks.callCallbacksUpTo(offset, state.blockStart, state); }
};

TEST(ScriptCallbacks, DueCallbacksRunInTimeAndSchedulingOrder)
{
    SchedulerFixture f;
    // Offset 5 in a block that starts at 1000, so now is 1005. 'later' is due 48 frames on, at
    // offset 53: a pass up to 52 leaves it and one up to 53 runs it.
    f.state = {5, 1000};
    f.s.succeed(R"(
        add(0, log, 'a1')
        add(0, log, 'a2')
        first = add(0, log, 'a3')
        add(1000, log, 'later')                 -- 48 frames after now
        add(0, function() log('nested-start') add(0, log, 'nested') end)
        reschedule(first, 0)                    -- moves a3 behind everything due now
    )");
    EXPECT_FALSE(f.runUpTo(5).has_value());
    EXPECT_EQ(f.trace, "a1 a2 nested-start a3 nested ");
    f.trace.clear();
    EXPECT_FALSE(f.runUpTo(52).has_value());
    EXPECT_EQ(f.trace, "");
    EXPECT_FALSE(f.runUpTo(53).has_value());
    EXPECT_EQ(f.trace, "later ");
    EXPECT_EQ(f.state.offset, 53u); // left at the last callback's position
    EXPECT_EQ(f.callbacks.size(), 0u);
}

TEST(ScriptCallbacks, CallbacksSeeTheirOwnTimeAndArguments)
{
    SchedulerFixture f;
    f.state = {0, 4800};
    // 2000 microseconds are 96 frames, hence 4896 in the trace, and the trailing nil is passed on
    // as an argument. The overdue callback has time 0 but sees 4800, as the clock isn't moved back
    // before the block.
    f.s.succeed("add(2000, function(a, b, c) log(tostring(now()) .. ':' .. a .. b .. tostring(c)) end, 'x', 'y', nil)");
    f.s.succeed("add(-1e9, function() log('overdue@' .. tostring(now())) end)");
    f.state.offset = 0;
    EXPECT_FALSE(f.runUpTo(200).has_value());
    EXPECT_EQ(f.trace, "overdue@4800 4896:xynil ");
}

TEST(ScriptCallbacks, RunningCallbackCannotBeMovedOrCancelledAndClearKeepsIt)
{
    SchedulerFixture f;
    // 500 microseconds are 24 frames, inside the pass up to 100, so 'removed-too' would show in
    // the trace if clear had left it.
    f.s.succeed(R"(
        self = add(0, function()
            log(tostring(cancel(self)) .. ',' .. tostring(reschedule(self, 0)))
            clear()
            log('done')
        end)
        add(0, log, 'removed')
        add(500, log, 'removed-too')
    )");
    EXPECT_FALSE(f.runUpTo(100).has_value());
    EXPECT_EQ(f.trace, "false,false done ");
    EXPECT_EQ(f.callbacks.size(), 0u);
    CallResult r = f.s.run("return cancel(self), reschedule(self, 0), cancel(12345)");
    EXPECT_EQ(r.get<bool>(0), false);
    EXPECT_EQ(r.get<bool>(1), false);
    EXPECT_EQ(r.get<bool>(2), false);
}

TEST(ScriptCallbacks, AFailingCallbackStopsThePass)
{
    SchedulerFixture f;
    f.s.succeed("add(0, log, 'before')\nadd(0, function()\n  error('broken')\nend)\nadd(0, log, 'after')");
    std::optional<LuaError> e = f.runUpTo(0);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->line, 3);
    EXPECT_THAT(e->message, HasSubstr("broken"));
    EXPECT_EQ(f.trace, "before ");
    EXPECT_EQ(f.callbacks.size(), 2u); // the failing one and the one after it stay
}

// One pass shares one instruction budget: callbacks that keep scheduling each
// other for now can't hold the audio thread for ever.
TEST(ScriptCallbacks, AChainOfCallbacksForNowEndsWithTheBudget)
{
    SchedulerFixture f;
    // One run of again fits the budget, and each run adds the next for the same frame. With a
    // fresh budget for each callback the pass would not end.
    f.s.succeed("function again() for i = 1, 100000 do end add(0, again) end\nadd(0, again)");
    std::optional<LuaError> e = f.runUpTo(0);
    ASSERT_TRUE(e.has_value());
    EXPECT_THAT(e->message, HasSubstr(kInstructionBudgetMessage));
    EXPECT_EQ(e->line, 1);
}

// With Continue the pass spends the budget its owner started: what an earlier
// call of the same block used is gone.
TEST(ScriptCallbacks, APassCanSpendTheOwnersBudget)
{
    SchedulerFixture f;
    // The loop is sized so that one run fits the budget and two do not. The direct call spends the
    // first part, and the scheduled one then runs out.
    f.s.succeed("function spin() for i = 1, 30000000 do end end");
    ProtectedFunction spin = f.s.view.makeProtected(f.s.view.get("spin"));
    f.s.succeed("add(0, spin)");
    startInstructionBudget(f.s.L);
    EXPECT_TRUE(spin.invoke([](lua_State*) { return 0; }, InstructionBudget::Continue).valid());
    std::optional<LuaError> e =
        f.callbacks.callCallbacksUpTo(0, f.state.blockStart, f.state, InstructionBudget::Continue);
    ASSERT_TRUE(e.has_value());
    EXPECT_THAT(e->message, HasSubstr(kInstructionBudgetMessage));

    // The default refills: the same callback alone fits.
    EXPECT_FALSE(f.runUpTo(0).has_value());
}

TEST(ScriptCallbacks, InsertNeedsACurrentTime)
{
    SchedulerFixture f;
    f.stub.state = nullptr;
    EXPECT_EQ(f.s.failure("add(0, log, 'x')").message, kNoCurrentTimeMessage);
    f.stub.state = &f.state;
    EXPECT_EQ(f.s.failure("add(0/0, log)").message, kInvalidDelayMessage);
    EXPECT_EQ(f.callbacks.size(), 0u);
    // Both refused inserts used up no id, so the first one handed out is still 1.
    EXPECT_EQ(f.callbacks.nextId(), 1u);
}

TEST(ScriptCallbacks, IdsAreHandedOutOnceAndAFullPoolGivesZero)
{
    SchedulerFixture f;
    CallResult first = f.s.run("return add(0, log), add(0, log)");
    EXPECT_EQ(first.get<std::uint64_t>(0), 1u);
    EXPECT_EQ(first.get<std::uint64_t>(1), 2u);
    // Entries with 1000 arguments each (16 kB) fill the 512 kB pool quickly.
    CallResult fill = f.s.run(R"(
        local args = {}
        for i = 1, 1000 do args[i] = i end
        local last = 0
        for i = 1, 100 do
            local id = add(1, log, table.unpack(args))
            if id == 0 then return last, i end
            last = id
        end
        return last, -1)");
    ASSERT_TRUE(fill.valid()) << errorOf(fill).message;
    std::uint64_t lastId = *fill.get<std::uint64_t>(0);
    EXPECT_GT(*fill.get<std::int64_t>(1), 1);
    // The add that returned 0 took no id either.
    EXPECT_EQ(f.callbacks.nextId(), lastId + 1);
    // Ids 1 and 2 went to the first two calls, so 3 is the first large entry. Cancelling it frees
    // room, and the new entry gets the next id, not 3 again.
    CallResult next = f.s.run("cancel(3) return add(0, log)");
    EXPECT_EQ(next.get<std::uint64_t>(), lastId + 1);
}

TEST(ScriptCallbacks, SchedulingAndRunningAllocateNothing)
{
    SchedulerFixture f;
    f.s.succeed("count = 0 function bump(by) count = count + by end");
    // Compiled before the guard starts, so only scheduling and running are counted. 10
    // microseconds round to 0 frames, so both callbacks are due in the same pass; each block adds
    // 2 + 3, and three blocks make 15.
    ProtectedFunction schedule = f.s.compile("add(0, bump, 2) add(10, bump, 3)");
    Morvel::Testing::NoAllocationGuard guard;
    for (int block = 0; block < 3; ++block)
    {
        { CallResult r = schedule(); }
        f.runUpTo(127);
        f.state.blockStart += 128;
    }
    EXPECT_EQ(guard.allocations(), 0u);
    CallResult r = f.s.run("return count");
    EXPECT_EQ(r.get<std::int64_t>(), 15);
}
} // namespace
