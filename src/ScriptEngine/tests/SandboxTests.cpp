/*
 * Runs short Lua scripts in a ScriptableProcessor and checks what they can reach, change and
 * break. SandboxFixture builds parameters and indicators, puts the sandbox over them and offers
 * load, succeed and failure to the tests; what a script writes is read back on the C++ side
 * through audioValue. A script that fails while running yields a CallResult and its error comes
 * from getError, while text that doesn't compile leaves loadUserScript as an exception. Some tests
 * fetch handlers that a script registered and call them later, in places under a guard that counts
 * heap allocations.
 */
#include "ScriptEngine/ScriptableProcessor.h"

#include "Engine/Records.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Vesk::ScriptEngine;
using namespace Vesk::Engine;
using ::testing::HasSubstr;

namespace
{
constexpr std::uint64_t kHeap = 1048576;

// A processor's parameters and indicators, and a sandbox over them.
struct SandboxFixture
{
    int moduleTag = 0;
    // The pointer is an identity to compare, as the print test does with the module of each
    // message. It points at an int, so reading a Module through it would be undefined behaviour.
    const Module* module = reinterpret_cast<const Module*>(&moduleTag);
    Parameters parameters;
    Observables observables;
    // Declared after parameters and observables so that it is destroyed before them; scripts write
    // into those objects through it.
    std::unique_ptr<ScriptableProcessor> sandbox;

    explicit SandboxFixture(std::uint32_t api, ScriptableProcessor::Binder binder = [](StateView, Table&) {},
                            const char* environment = "{}")
    {
        // The order of these calls fixes the indices used by the accessors below and by the
        // indicator test: cutoff 0, steps 1, mode 2, on 3, then level 0, count 1, lit 2, keys 3.
        // Their casts are unchecked, so a reordered list would be read as the wrong type.
        parameters.addParameter<FloatParameter>("Cutoff", "cutoff", DenormalisedValue<float>(0.25f), ParameterUnit(""),
                                                LinearScaler{{0.0f, 1.0f}},
                                                DefaultValueFormatter<DenormalisedValue<float>, false>{});
        parameters.addParameter<IntegerParameter>("Steps", "steps", 1, 0, 10, ParameterUnit(""));
        parameters.addParameter<EnumParameter>("Mode", "mode", 1u, std::vector<std::string>{"a", "b", "c"});
        parameters.addParameter<BooleanParameter>("On", "on", false);
        observables.addObservable<FloatObservable>("Level", "level", DenormalisedValue<float>(0.0f), ParameterUnit(""),
                                                   LinearScaler{{0.0f, 1.0f}},
                                                   DefaultValueFormatter<DenormalisedValue<float>, false>{});
        observables.addObservable<IntegerObservable>("Count", "count", 0, 0, 10, ParameterUnit(""));
        observables.addObservable<BooleanObservable>("Lit", "lit", false);
        observables.addObservable<ArrayObservable>("Keys", "keys");
        EnvironmentVariables variables(std::make_unique<boost::json::object>(boost::json::parse(environment).as_object()));
        sandbox = std::make_unique<ScriptableProcessor>(module, api, parameters, observables, variables, binder,
                                                        48000.0f, kHeap);
    }

    // Runs `code` as a script's main chunk; the error when it fails.
    std::optional<LuaError> load(std::string_view code)
    {
        // A compile error throws out of here, so a returned error means that the chunk started and
        // then failed.
        CallResult r = sandbox->loadUserScript(code);
        if (r)
            return std::nullopt;
        return sandbox->getError();
    }
    void succeed(std::string_view code)
    {
        auto e = load(code);
        // The streamed part is evaluated only when the expectation fails, which is when e holds an
        // error, so an empty optional isn't dereferenced.
        EXPECT_FALSE(e.has_value()) << code << ": " << e->message;
    }
    std::string failure(std::string_view code)
    {
        auto e = load(code);
        EXPECT_TRUE(e.has_value()) << code;
        return e ? e->message : std::string();
    }
    float cutoff() const { return static_cast<FloatParameter&>(*parameters[0]).audioValue.load(); }
    int steps() const { return static_cast<IntegerParameter&>(*parameters[1]).audioValue.load(); }
    unsigned mode() const { return static_cast<EnumParameter&>(*parameters[2]).audioValue.load(); }
    bool on() const { return static_cast<BooleanParameter&>(*parameters[3]).audioValue.load(); }
};

TEST(ScriptSandbox, OnlyTheWhitelistIsReachable)
{
    for (std::uint32_t api : {2u, 3u})
    {
        SandboxFixture f(api);
        for (const char* absent : {"string", "_G", "require", "load", "loadstring", "dofile", "loadfile", "pcall",
                                   "xpcall", "select", "rawget", "rawset", "rawequal", "rawlen", "getmetatable",
                                   "setmetatable", "collectgarbage", "tonumber", "os", "io", "debug", "coroutine",
                                   "utf8", "package", "_ENV.string", "types", "midi", "callbacks"})
            f.succeed(std::string("assert(") + absent + " == nil, '" + absent + "')");
        for (const char* present : {"assert", "error", "ipairs", "next", "pairs", "type", "math", "table", "print",
                                    "tostring", "instance", "parameters", "indicators", "script", "transport"})
            f.succeed(std::string("assert(") + present + " ~= nil, '" + present + "')");
        // Hiding the global 'string' is not enough, since a method call on a string goes through
        // the metatable shared by strings. Here that lookup must fail as well.
        EXPECT_THAT(f.failure("local s = ('x'):upper()"), HasSubstr("attempt to index a string value"));
    }
}

TEST(ScriptSandbox, ApiVersionDecidesTheRegistrationEntries)
{
    SandboxFixture v2(2);
    v2.succeed("assert(script.onInit == nil and parameters.onChange == nil and transport.onTempoChange == nil)");
    // pairs lists the table's own entries, so it finds 'add' but not cutoff and the other
    // parameters, which are looked up by name on access.
    v2.succeed("local n = 0 for k in pairs(parameters) do n = n + 1 assert(k == 'add') end assert(n == 1)");
    SandboxFixture v3(3);
    v3.succeed("assert(script.onInit and parameters.onChange and transport.onTempoChange and transport.onPlayingStop)");
    v3.succeed("local keys = {} for k in pairs(parameters) do keys[#keys + 1] = k end table.sort(keys)\n"
               "assert(#keys == 2 and keys[1] == 'add' and keys[2] == 'onChange')");
}

TEST(ScriptSandbox, ParametersReadAsTheirKind)
{
    SandboxFixture f(3);
    // 0.25 is exact in binary, so it survives the step from float to Lua's double and can be
    // compared with ==. An enumeration reads as its zero-based index, here 1 for 'b', and an
    // unknown name reads as nil without an error.
    f.succeed("assert(parameters.cutoff == 0.25 and math.type(parameters.cutoff) == 'float')\n"
              "assert(parameters.steps == 1 and math.type(parameters.steps) == 'integer')\n"
              "assert(parameters.mode == 1 and math.type(parameters.mode) == 'integer')\n"
              "assert(parameters.on == false and parameters.unknown == nil)\n"
              "assert(parameters.add() == nil and indicators.add('x', 'y', 0) == nil)");
}

TEST(ScriptSandbox, ParameterWritesAreCheckedAndClamped)
{
    struct Case
    {
        const char* code;
        const char* error; // empty: accepted
        // These four fields are the values expected after the script has run. Parameters it
        // doesn't write, and the target of a refused write, keep the fixture's 0.25, 1, 1 and
        // false.
        float cutoff;
        int steps;
        unsigned mode;
        bool on;
    };
    // Numbers out of range are clamped, but a wrong type is refused without conversion: '0.5' is a
    // string, and 2.0 is a float although it is whole. A continuous parameter does take the
    // integer 1. 0/0 is NaN and ends at the lower bound. In -2^40 // 1 | 0 the last operator turns
    // the float into the integer -1099511627776, which ends at 0. Three enumeration names give
    // indices 0 to 2, so 7 becomes 2.
    const Case cases[] = {
        {"parameters.cutoff = 2", "", 1.0f, 1, 1, false},
        {"parameters.cutoff = -3", "", 0.0f, 1, 1, false},
        {"parameters.cutoff = 1", "", 1.0f, 1, 1, false},
        {"parameters.cutoff = 0/0", "", 0.0f, 1, 1, false},
        {"parameters.cutoff = '0.5'", "Invalid value for Continuous parameter", 0.25f, 1, 1, false},
        {"parameters.steps = 2", "", 0.25f, 2, 1, false},
        {"parameters.steps = 99", "", 0.25f, 10, 1, false},
        {"parameters.steps = -2^40 // 1 | 0", "", 0.25f, 0, 1, false},
        {"parameters.steps = 2.0", "Invalid value for Integral parameter", 0.25f, 1, 1, false},
        {"parameters.mode = 7", "", 0.25f, 1, 2, false},
        {"parameters.mode = -1", "", 0.25f, 1, 0, false},
        {"parameters.mode = 1.0", "Invalid value for Enumeration parameter", 0.25f, 1, 1, false},
        {"parameters.on = true", "", 0.25f, 1, 1, true},
        {"parameters.on = 1", "Invalid value for Boolean parameter", 0.25f, 1, 1, false},
        {"parameters.on = nil", "Invalid value for Boolean parameter", 0.25f, 1, 1, false},
        {"parameters.gain = 1", "Unknown parameter ID: gain", 0.25f, 1, 1, false},
        {"parameters[1] = 1", "Unknown parameter ID (must be a string)", 0.25f, 1, 1, false},
    };
    for (const auto& c : cases)
    {
        SandboxFixture f(3);
        std::string script = std::string("\n") + c.code;
        auto e = f.load(script);
        if (*c.error == '\0')
        {
            EXPECT_FALSE(e.has_value()) << c.code << ": " << e->message;
        }
        else
        {
            ASSERT_TRUE(e.has_value()) << c.code;
            EXPECT_EQ(e->message, c.error) << c.code;
            EXPECT_EQ(e->line, 2) << c.code;
        }
        EXPECT_EQ(f.cutoff(), c.cutoff) << c.code;
        EXPECT_EQ(f.steps(), c.steps) << c.code;
        EXPECT_EQ(f.mode(), c.mode) << c.code;
        EXPECT_EQ(f.on(), c.on) << c.code;
    }
    SandboxFixture f(3);
    f.succeed("parameters.cutoff = 2 assert(parameters.cutoff == 1.0)");
    f.succeed("parameters.add = 5 assert(parameters.add == 5)"); // the proxy's own entry: no hook
}

TEST(ScriptSandbox, IndicatorWrites)
{
    SandboxFixture f(3);
    f.succeed("indicators.level = 0.5 indicators.count = 99 indicators.lit = true assert(indicators.level == nil)");
    EXPECT_EQ(static_cast<FloatObservable&>(*f.observables[0]).audioValue.load(), 0.5f);
    EXPECT_EQ(static_cast<IntegerObservable&>(*f.observables[1]).audioValue.load(), 10);
    EXPECT_TRUE(static_cast<BooleanObservable&>(*f.observables[2]).audioValue.load());
    // 1.5 is not rounded for count, and 0 is not taken as false. The array observable exists but
    // can't be assigned this way, so its message differs from the one for an unknown id.
    const std::pair<const char*, const char*> cases[] = {
        {"indicators.level = true", "Invalid value for Continuous observable"},
        {"indicators.count = 1.5", "Invalid value for Integral observable"},
        {"indicators.lit = 0", "Invalid value for Boolean observable"},
        {"indicators.keys = 1", "Unknown observable type"},
        {"indicators.other = 1", "Unknown observable ID: other"},
        {"indicators[true] = 1", "Unknown observable ID (must be a string)"},
    };
    for (auto [code, message] : cases)
        EXPECT_EQ(f.failure(code), message) << code;
}

TEST(ScriptSandbox, HandlerRegistrations)
{
    SandboxFixture f(3);
    // 'nobody' names no parameter and is still accepted, as the id isn't checked against the
    // parameter list. first raises an error on purpose, so that the end of the test can tell that
    // this very function was called.
    f.succeed("function first(v) error('changed to ' .. tostring(v)) end\nparameters.onChange('cutoff', first)\nparameters.onChange('nobody', print)\n"
              "script.onInit(function() end)\ntransport.onTempoChange(print)");
    // The first handler of an id stays, and a second one is an error. A refused registration
    // stores nothing, which is why 'steps' has no handler further down.
    EXPECT_EQ(f.failure("parameters.onChange('cutoff', print)"), "Unable to register handler for parameter: cutoff");
    EXPECT_EQ(f.failure("parameters.onChange('steps', nil)"),
              "Unable to register handler for parameter: steps. Handler must not be nil.");
    EXPECT_THAT(f.failure("parameters.onChange('steps', 5)"), HasSubstr("must be a function or table or a userdata"));
    EXPECT_EQ(f.failure("script.onInit(print)"), "A handler is already registered");
    EXPECT_EQ(f.failure("transport.onTempoChange(print)"), "A handler is already registered");
    // setmetatable is nil in the sandbox, so the argument is nil; unlike onChange, this entry
    // takes it.
    f.succeed("transport.onPlayingStart(setmetatable and nil)"); // nil is stored like a function

    ASSERT_TRUE(f.sandbox->getParameterHandler("cutoff").has_value());
    EXPECT_TRUE(f.sandbox->getParameterHandler("nobody").has_value());
    EXPECT_FALSE(f.sandbox->getParameterHandler("steps").has_value());
    EXPECT_TRUE(f.sandbox->getEventHandler(ScriptableProcessor::Handler::Init).has_value());
    EXPECT_TRUE(f.sandbox->getEventHandler(ScriptableProcessor::Handler::TempoChange).has_value());
    EXPECT_FALSE(f.sandbox->getEventHandler(ScriptableProcessor::Handler::NoteOn).has_value());
    EXPECT_THROW(f.sandbox->registerEventHandler(ScriptableProcessor::Handler::Init, ProtectedFunction()),
                 std::runtime_error);

    // Once the owner has read the handlers, a new id is checked but not
    // kept (nothing would call it, and keeping it would allocate on the audio
    // thread); an id already taken still raises the error.
    f.sandbox->closeParameterHandlers();
    {
        // Compiling and running the script are counted too. They pass because Lua's memory comes
        // from the sandbox's own pool and not from the heap.
        Morvel::Testing::NoAllocationGuard guard;
        f.succeed("parameters.onChange('steps_with_a_long_name_past_the_small_buffer', print)");
        EXPECT_EQ(guard.allocations(), 0u);
    }
    EXPECT_FALSE(f.sandbox->getParameterHandler("steps_with_a_long_name_past_the_small_buffer").has_value());
    EXPECT_EQ(f.failure("parameters.onChange('cutoff', print)"), "Unable to register handler for parameter: cutoff");

    // The stored handler is the script's function, under the message handler.
    auto handler = f.sandbox->getParameterHandler("cutoff");
    CallResult r = (*handler)(0.5);
    ASSERT_FALSE(r.valid());
    EXPECT_THAT(f.sandbox->getError().message, HasSubstr("changed to 0.5"));
}

// A stored handler runs under the instruction budget like the main chunk: a
// handler that never returns fails with the budget's error at its line, and
// the sandbox keeps working.
TEST(ScriptSandbox, AHandlerThatNeverReturnsIsStoppedByTheBudget)
{
    SandboxFixture f(3);
    f.succeed("calls = 0\nparameters.onChange('cutoff', function(spin)\n  calls = calls + 1\n  while spin do end\nend)");
    auto handler = f.sandbox->getParameterHandler("cutoff");
    ASSERT_TRUE(handler.has_value());
    {
        CallResult r = (*handler)(true);
        ASSERT_FALSE(r.valid());
        const LuaError e = f.sandbox->getError();
        EXPECT_THAT(e.message, HasSubstr(kInstructionBudgetMessage));
        EXPECT_EQ(e.line, 4);
    }
    CallResult r = (*handler)(false);
    EXPECT_TRUE(r.valid()) << f.sandbox->getError().message;
    f.succeed("assert(calls == 2)");
}

TEST(ScriptSandbox, GlobalsStayInTheirOwnEnvironment)
{
    SandboxFixture a(3);
    SandboxFixture b(3);
    a.succeed("shared = 1 function f() end");
    b.succeed("assert(shared == nil and f == nil)");
    // The global lives in the sandbox's environment table, while the state's real global table has
    // no such entry.
    EXPECT_EQ(a.sandbox->environment.get<std::int64_t>("shared"), 1);
    EXPECT_EQ(a.sandbox->engine.state().get("shared").type(), LUA_TNIL);
}

TEST(ScriptSandbox, LoadingReportsSyntaxAndRuntimeErrors)
{
    SandboxFixture f(3);
    try
    {
        // A syntax error is thrown, not returned. Its line field stays 0, and the position has to
        // be taken from the message, where ":3:" is the third line.
        f.sandbox->loadUserScript("local a = 1\nlocal b = 2\nlocal = 3");
        ADD_FAILURE() << "compiled";
    }
    catch (const Vesk::Engine::ScriptSyntaxError& e)
    {
        EXPECT_EQ(e.line, 0u);
        EXPECT_THAT(e.message, HasSubstr(":3:"));
    }
    auto e = f.load("\n\n\n\nerror('five')");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->line, 5);
    f.succeed("");
    // Bytecode is refused like any text that does not compile.
    EXPECT_THROW(f.sandbox->loadUserScript("\x1bLua\x54"), Vesk::Engine::ScriptSyntaxError);
    // A plain integer on top of the stack is not an error made by the message handler, so getError
    // answers with an empty LuaError. The pop restores the stack height.
    lua_pushinteger(f.sandbox->engine.get(), 1);
    EXPECT_EQ(f.sandbox->getError(), LuaError{});
    lua_pop(f.sandbox->engine.get(), 1);
}

TEST(ScriptSandbox, BinderAndEnvironmentVariables)
{
    EXPECT_THROW(SandboxFixture(3, ScriptableProcessor::Binder()), std::bad_function_call);
    // The JSON strings hold Lua expressions: "0.5" reads as the number 0.5 and "math.pi" as the
    // constant. The binder gets the environment table itself, so what it sets there is a global
    // for scripts.
    SandboxFixture f(3, [](StateView, Table& env) { env.rawSet("custom", 42); }, R"({"gain": "0.5", "n": "math.pi"})");
    f.succeed("assert(custom == 42 and instance.gain == 0.5 and instance.n == math.pi)");
    // The wording depends on the key: gain exists in instance and can't be overwritten, while x
    // doesn't exist in script and can't be added. The chunk is named after its own text.
    EXPECT_EQ(f.failure("instance.gain = 1"), "[string \"instance.gain = 1\"]:1: Cannot overwrite \"gain\" in readonly table \"instance\"");
    EXPECT_EQ(f.failure("script.x = 1"), "[string \"script.x = 1\"]:1: Cannot write \"x\" in readonly table \"script\"");
}

TEST(ScriptSandbox, TransportDecisionTable)
{
    SandboxFixture f(3);
    // This is offset 4800 in a block that starts at 0. At 48000 frames per second it is 0.1 s, and
    // at 2 beats per second 0.2 quarter notes, so 10.0 and 8.0 become 10.1 and 8.2 below.
    ProcessingState state{4800, 0};
    ProcessingStateStub stub;
    Transport::PlayheadInfo playhead;
    playhead.timeInSeconds = 10.0;
    playhead.ppqPosition = 8.0;
    playhead.bpm = 120.0;
    playhead.beatsPerSecond = 2.0;
    auto times = [&](const char* label) {
        CallResult r = f.sandbox->loadUserScript("return transport.timeInSeconds(), transport.timeInQuarterNotes()");
        EXPECT_TRUE(r.valid()) << label << ": " << f.sandbox->getError().message;
        return std::pair<double, double>(r.get<double>(0).value_or(-1), r.get<double>(1).value_or(-1));
    };
    f.succeed("assert(transport.tempo() == 120.0 and not transport.playingState() and not transport.recordingState()"
              " and not transport.loopingState())\n"
              "local n, d = transport.timeSignature() assert(n == 4 and d == 4)");
    // Without a playhead both times are 0, with or without a stub. A playhead with a stub that has
    // no state is an error, one with a state adds the offset, and one without a stub gives its
    // plain position.
    EXPECT_EQ(times("no playhead, no stub"), std::make_pair(0.0, 0.0));
    f.sandbox->setProcessingState(&stub);
    EXPECT_EQ(times("no playhead, stub"), std::make_pair(0.0, 0.0));
    f.sandbox->setTransport(&playhead);
    EXPECT_EQ(f.failure("transport.timeInQuarterNotes()"), kNoCurrentTimeMessage);
    EXPECT_EQ(f.failure("transport.timeInSeconds()"), kNoCurrentTimeMessage);
    f.succeed("assert(transport.tempo() == 120.0)");
    stub.state = &state;
    auto [seconds, quarters] = times("playhead and state");
    EXPECT_DOUBLE_EQ(seconds, 10.1);
    EXPECT_DOUBLE_EQ(quarters, 8.2);
    f.sandbox->setProcessingState(nullptr);
    EXPECT_EQ(times("playhead, no stub"), std::make_pair(10.0, 8.0));

    // The sandbox reads through the pointer given to setTransport, so changes to playhead show in
    // the next script without another call.
    playhead.timeSignature = {7, 8};
    playhead.isPlaying = true;
    playhead.isLooping = true;
    f.succeed("local n, d = transport.timeSignature() assert(n == 7 and d == 8)\n"
              "assert(transport.playingState() and transport.loopingState() and not transport.recordingState())");
    EXPECT_THAT(f.failure("transport.tempo = 100"), HasSubstr("Cannot overwrite \"tempo\" in readonly table \"transport\""));
    f.succeed("assert(type(transport.tempo) == 'function')");
}

TEST(ScriptSandbox, PrintPostsToTheBlocksQueue)
{
    SandboxFixture f(3);
    RealtimeNotificationQueue queue;
    f.succeed("print('dropped')");
    f.sandbox->printHandler.queue = &queue;
    f.succeed("print('hello', 12) print(1e-5) print(tostring(7))");
    std::vector<std::string> texts;
    for (const auto& n : queue)
    {
        const auto* m = boost::variant2::get_if<LuaScriptMessage>(&n);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->module, f.module);
        texts.emplace_back(m->text.view());
    }
    // Arguments are joined by one space and each print call makes one message. 'dropped' is
    // missing because no queue was set then.
    EXPECT_EQ(texts, (std::vector<std::string>{"hello 12", "1.000000000e-05", "7"}));
}

TEST(ScriptSandbox, HandlersAndParameterWritesAllocateNothing)
{
    SandboxFixture f(3);
    RealtimeNotificationQueue queue;
    f.succeed("function onBlock(v)\n  parameters.cutoff = v\n  parameters.steps = 3\n  indicators.level = v\n"
              "  print('v', v)\n  return parameters.cutoff * 2\nend\nparameters.onChange('cutoff', onBlock)");
    f.sandbox->printHandler.queue = &queue;
    auto handler = f.sandbox->getParameterHandler("cutoff");
    ASSERT_TRUE(handler.has_value());
    auto& cutoff = static_cast<FloatParameter&>(*f.parameters[0]);
    Morvel::Testing::NoAllocationGuard guard;
    for (int i = 0; i < 100; ++i)
    {
        // updateParameter is called after the new value is stored. The handler then writes 0.5
        // over it, so the final check sees 0.5 and not the last stored value, about 0.99.
        cutoff.audioValue.store(0.01f * float(i));
        f.sandbox->updateParameter(cutoff);
        CallResult r = (*handler)(0.5);
        EXPECT_TRUE(r.valid());
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(f.cutoff(), 0.5f);
}

TEST(ScriptSandbox, PoolExhaustionIsAMemoryError)
{
    SandboxFixture f(3);
    std::optional<LuaError> e;
    {
        Morvel::Testing::NoAllocationGuard guard;
        // Each round keeps one more table reachable, so the collector can't free them and the pool
        // runs out before the instruction budget does.
        CallResult r = f.sandbox->loadUserScript("local t = {} local i = 0 while true do i = i + 1 t[i] = {i} end");
        EXPECT_EQ(r.status(), LUA_ERRMEM);
        EXPECT_EQ(guard.allocations(), 0u);
        // Lua doesn't run the message handler for memory errors, so there is no message or line to
        // report and the result equals an empty LuaError. It is fetched while r is still in scope.
        e.emplace(f.sandbox->getError());
    }
    EXPECT_EQ(*e, LuaError{});
    f.succeed("x = 1"); // usable once the garbage is gone
}
} // namespace
