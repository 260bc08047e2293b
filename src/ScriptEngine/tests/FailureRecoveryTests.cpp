// A failed script call costs the next one nothing: for every way a script can
// fail and every path through which native code calls a script, the next
// small call on the same state succeeds and the state holds again what it
// held before the failing call.
#include "ScriptEngine/ScriptCallbacks.h"
#include "ScriptEngine/ScriptableAttributes.h"
#include "ScriptEngine/ScriptableProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace Vesk::ScriptEngine;
using namespace Vesk::Engine;
using ::testing::HasSubstr;

namespace
{
constexpr std::uint64_t kHeap = 1048576;
constexpr double kFramePeriod = 1000000.0 / 48000.0;

// A sandbox whose script can register a note-on handler (midi.onNoteOn) and
// whose timed callbacks run on a scheduler of its own.
struct Host
{
    int moduleTag = 0;
    Parameters parameters;
    Observables observables;
    ScriptCallbacks callbacks;
    ProcessingState now;
    ProcessingStateStub stub{&now};
    std::unique_ptr<ScriptableProcessor> sandbox;
    std::string body; // the failing statements

    Host()
    {
        parameters.addParameter<FloatParameter>("Cutoff", "cutoff", DenormalisedValue<float>(0.25f), ParameterUnit(""),
                                                LinearScaler{{0.0f, 1.0f}},
                                                DefaultValueFormatter<DenormalisedValue<float>, false>{});
        sandbox = std::make_unique<ScriptableProcessor>(
            reinterpret_cast<const Module*>(&moduleTag), 3, parameters, observables, EnvironmentVariables(),
            [this](StateView state, Table& environment) {
                Table midi = state.createTable();
                midi.rawSet("onNoteOn", makeFunction([this](Callable handler) {
                                sandbox->registerEventHandler(ScriptableProcessor::Handler::NoteOn,
                                                              sandbox->engine.state().makeProtected(std::move(handler)));
                            }));
                environment.rawSet("midi", midi);
            },
            48000.0f, kHeap);
    }
    lua_State* L() const { return sandbox->engine.get(); }
    void load(std::string_view code)
    {
        CallResult r = sandbox->loadUserScript(code);
        ASSERT_TRUE(r.valid()) << code << ": " << sandbox->getError().message;
    }
};

// What one call did: its error (none on success) and the system-heap
// allocations made while it ran on the audio thread.
struct Outcome
{
    std::optional<std::string> error;
    std::size_t allocations = 0;
};

Outcome outcomeOf(CallResult& result, const Host& host, std::size_t allocations)
{
    Outcome o{std::nullopt, allocations};
    if (!result)
        o.error = host.sandbox->getError().message;
    return o;
}

// One way native code calls a script. `prepare` loads the script that holds
// the host's body where this path runs it; `call(failing)` makes the call
// that runs the body (failing) or the same call that skips it. Paths that run
// on the audio thread count what the system heap gives while the call runs.
struct CallPath
{
    const char* name;
    std::function<void(Host&)> prepare;
    std::function<Outcome(Host&, bool failing)> call;
};

template <class Call>
Outcome onAudioThread(Host& host, Call&& call)
{
    std::size_t allocations = 0;
    std::optional<CallResult> result;
    {
        Morvel::Testing::NoAllocationGuard guard;
        result.emplace(call());
        allocations = guard.allocations();
    }
    return outcomeOf(*result, host, allocations);
}

Outcome evaluateExpression(Host& host, const std::string& expression)
{
    StateView state = host.sandbox->engine.state();
    try
    {
        state.evaluate(expression, makeExpressionEnvironment(state));
        return {};
    }
    catch (const ScriptError& e)
    {
        return {e.what(), 0};
    }
}

const CallPath kPaths[] = {
    {"top-level chunk", [](Host&) {},
     [](Host& host, bool failing) {
         CallResult r = host.sandbox->loadUserScript(failing ? host.body : "calls = (calls or 0) + 1");
         return outcomeOf(r, host, 0);
     }},
    {"parameter handler",
     [](Host& host) {
         host.load("parameters.onChange('cutoff', function(value)\n  if value == 1 then\n" + host.body + "\n  end\nend)");
     },
     [](Host& host, bool failing) {
         auto handler = host.sandbox->getParameterHandler("cutoff");
         return onAudioThread(host, [&] { return (*handler)(failing ? 1.0 : 0.0); });
     }},
    {"MIDI handler",
     [](Host& host) {
         host.load("midi.onNoteOn(function(channel, note, velocity)\n  if note == 1 then\n" + host.body + "\n  end\nend)");
     },
     [](Host& host, bool failing) {
         auto handler = host.sandbox->getEventHandler(ScriptableProcessor::Handler::NoteOn);
         return onAudioThread(host, [&] { return (*handler)(1, failing ? 1 : 60, 100); });
     }},
    {"timed callback",
     [](Host& host) {
         host.load("function callback(failing)\n  if failing then\n" + host.body + "\n  end\nend");
     },
     [](Host& host, bool failing) {
         host.callbacks.clear(); // the owner stops a script whose callback failed
         lua_State* L = host.L();
         ProtectedFunction callback = host.sandbox->engine.state().makeProtected(host.sandbox->environment.get("callback"));
         lua_pushboolean(L, failing);
         host.callbacks.insert(host.stub, kFramePeriod, 0.0, callback, VariadicArgs(L, lua_gettop(L)));
         lua_pop(L, 1);
         Outcome o;
         {
             Morvel::Testing::NoAllocationGuard guard;
             std::optional<LuaError> error = host.callbacks.callCallbacksUpTo(0, host.now.blockStart, host.now);
             // A failing pass hands back a copy of the error's text, as its
             // interface has it; nothing else may come from the heap.
             bool textOnHeap = error && error->message.size() > std::string().capacity();
             o.allocations = guard.allocations() - (textOnHeap ? 1 : 0);
             if (error)
                 o.error = error->message;
         }
         return o;
     }},
    {"environment-variable expression", [](Host&) {},
     [](Host& host, bool failing) {
         return evaluateExpression(host, failing ? "(function()\n" + host.body + "\nend)()" : "1 + 1");
     }},
};

struct Failure
{
    const char* name;
    std::string body;
    const char* message; // part of the error; null when the body must succeed
};

std::string deepRecursion(int levels)
{
    return "local function g(n) if n <= 1 then return 1 end return g(n - 1) + 1 end\nassert(g(" +
           std::to_string(levels) + ") == " + std::to_string(levels) + ")";
}

const Failure kFailures[] = {
    {"runaway recursion", "local function f(n) return f(n + 1) + 1 end\nreturn f(1)", kCallDepthMessage},
    {"table allocation bomb", "local t = {} local i = 0\nwhile true do i = i + 1 t[i] = {i} end",
     kUnknownErrorMessage}, // memory errors run no message handler
    // Two levels for the path's own function (and the expression's chunk).
    {"deep recursion just below the limit", deepRecursion(kCallDepthLimit - 2), nullptr},
    {"instruction budget", "while true do end", kInstructionBudgetMessage},
    {"runtime error", "local t = nil\nreturn t.x", "attempt to index a nil value"},
};

TEST(ScriptFailureRecovery, TheNextCallSucceedsAndThePoolIsAsBefore)
{
    constexpr std::size_t kFewKiB = 4096;
    for (const Failure& failure : kFailures)
        for (const CallPath& path : kPaths)
        {
            SCOPED_TRACE(std::string(failure.name) + " through the " + path.name);
            Host host;
            host.body = failure.body;
            path.prepare(host);
            ASSERT_FALSE(path.call(host, false).error.has_value()) << "the working call works before";
            for (int round = 0; round < 2; ++round)
            {
                std::size_t before = memoryInUse(host.L());
                Outcome failed = path.call(host, true);
                EXPECT_EQ(failed.allocations, 0u);
                if (failure.message == nullptr)
                {
                    EXPECT_FALSE(failed.error.has_value()) << *failed.error;
                }
                else
                {
                    ASSERT_TRUE(failed.error.has_value());
                    EXPECT_THAT(*failed.error, HasSubstr(failure.message));
                    EXPECT_LE(memoryInUse(host.L()), before + kFewKiB) << "in use before: " << before;
                }
                Outcome next = path.call(host, false);
                EXPECT_FALSE(next.error.has_value()) << *next.error;
                EXPECT_EQ(next.allocations, 0u);
            }
        }
}

// The declaration pass runs in a state of its own on the system heap: the
// same failures end it with their own errors and the line, and the pass of
// the next script succeeds.
TEST(ScriptFailureRecovery, DeclarationPassReportsEachFailure)
{
    for (const Failure& failure : kFailures)
    {
        SCOPED_TRACE(failure.name);
        ScriptableAttributes failed("\n" + failure.body, EnvironmentVariables(), false, 3);
        if (failure.message == nullptr)
        {
            EXPECT_TRUE(failed.ok) << failed.errorMessage;
        }
        else
        {
            EXPECT_FALSE(failed.ok);
            EXPECT_THAT(failed.errorMessage, HasSubstr(failure.message));
        }
        ScriptableAttributes next("parameters.add('Gain', 'gain', types.Continuous, 0, 1)", EnvironmentVariables(), false, 3);
        EXPECT_TRUE(next.ok) << next.errorMessage;
        EXPECT_EQ(next.parameters->size(), 1u);
    }
}
} // namespace
