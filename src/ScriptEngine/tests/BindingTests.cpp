/*
 * Checks the Lua binding layer by running small scripts in a fresh TestState for each test and
 * comparing results, error texts and line numbers. The tests cover argument checking, overloads,
 * closures, usertypes, protected calls and the limits placed on scripts. Several also check what
 * is left behind, such as the stack height or the number of destroyed objects, because CallResult
 * and owned userdata release what they hold at set moments.
 */
#include "LuaTestSupport.h"

#include <gmock/gmock.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Vesk::ScriptEngine;
using Vesk::ScriptEngine::testing::TestState;
using ::testing::HasSubstr;

namespace
{
constexpr const char* kIntegerReason =
    "not a numeric type that fits exactly an integer (number maybe has significant decimals)";

struct ArgumentCase
{
    const char* call;
    const char* errorPart; // empty: the call succeeds
};

TEST(LuaBinding, ArgumentsAreCheckedStrictly)
{
    TestState s;
    s.view.set("int", makeFunction([](std::int64_t) {}));
    s.view.set("num", makeFunction([](double) {}));
    s.view.set("str", makeFunction([](std::string_view) {}));
    s.view.set("bool", makeFunction([](bool) {}));
    s.view.set("tab", makeFunction([](Table) {}));
    s.view.set("fn", makeFunction([](Callable) {}));

    // No conversion takes place between numbers and strings, and 100.0 isn't accepted as an
    // integer. A missing or nil callable does pass, so a bound function that needs a handler must
    // test for nil itself.
    const ArgumentCase cases[] = {
        {"int(100)", ""},
        {"int(100.0)", kIntegerReason},
        {"int('100')", kIntegerReason},
        {"int()", kIntegerReason},
        {"num(1)", ""},
        {"num(1.5)", ""},
        {"num('1.5')", "not a numeric type"},
        {"str('x')", ""},
        {"str(1)", "not a string"},
        {"bool(false)", ""},
        {"bool(nil)", "not a boolean"},
        {"bool(0)", "not a boolean"},
        {"tab({})", ""},
        {"tab(1)", "value is not a table or a userdata that can behave like one"},
        {"fn(print)", ""},
        {"fn(nil)", ""},
        {"fn()", ""},
        {"fn(setmetatable({}, {__call = print}))", ""},
        {"fn(42)", "must be a function or table or a userdata"},
        {"fn({})", "value is not a function and does not have overriden metatable"},
        {"fn(setmetatable({}, {}))",
         "value's metatable does not have __call overridden in metatable, cannot call this type"},
    };
    for (const auto& c : cases)
    {
        CallResult r = s.run(c.call);
        // The empty string marks a call that has to succeed.
        if (*c.errorPart == '\0')
        {
            EXPECT_TRUE(r.valid()) << c.call << ": " << errorOf(r).message;
        }
        else
        {
            ASSERT_FALSE(r.valid()) << c.call;
            LuaError e = errorOf(r);
            EXPECT_THAT(e.message, HasSubstr(c.errorPart)) << c.call;
            EXPECT_THAT(e.message, HasSubstr("test:1:")) << c.call; // raised at the calling line
            EXPECT_EQ(e.line, 1) << c.call;
        }
    }
}

TEST(LuaBinding, OptionalArgumentsNotGivenUnlessOfTheirType)
{
    TestState s;
    std::vector<std::optional<std::int64_t>> seen;
    s.view.set("opt", makeFunction([&seen](std::optional<std::int64_t> v) { seen.push_back(v); }));
    // A value of the wrong type counts as not given and raises no error, so only the last of the
    // five calls delivers a number. Even 1.0 and '3' arrive as nullopt.
    s.succeed("opt() opt(nil) opt(1.0) opt('3') opt(3)");
    EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3}));
}

// There is no range check when a Lua integer is narrowed. -1 becomes 4294967295 as unsigned, and
// 4294967297, which is 2^32 + 1, becomes 1.
TEST(LuaBinding, IntegersTakeTheLowBitsOfTheLuaInteger)
{
    TestState s;
    std::uint32_t u = 0;
    std::int32_t i = 0;
    s.view.set("take", makeFunction([&](std::uint32_t a, std::int32_t b) {
        u = a;
        i = b;
    }));
    s.succeed("take(-1, 4294967297)");
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(i, 1);
}

TEST(LuaBinding, ExceptionTextBecomesTheErrorValueAndTheHandlerAddsTheLine)
{
    TestState s;
    s.view.set("fail", makeFunction([] { throw std::invalid_argument("exact text"); }));
    LuaError e = s.failure("\n\n\n\n\n\n\n\n\n\n\nfail()");
    EXPECT_EQ(e.message, "exact text"); // no position prefix
    EXPECT_EQ(e.line, 12);
}

TEST(LuaBinding, ClosuresCarryTheirOwner)
{
    // Declared before the state, so it is destroyed after it and the pointer held by the closure
    // stays valid throughout.
    struct Counter
    {
        int value = 0;
    } counter;
    TestState s;
    s.view.set("bump", makeFunction([self = &counter](std::int64_t by) { return self->value += int(by); }));
    CallResult r = s.run("bump(2) return bump(3)");
    ASSERT_TRUE(r.valid());
    EXPECT_EQ(r.get<std::int64_t>(), 5);
    EXPECT_EQ(counter.value, 5);
}

// A CallResult keeps its values on the Lua stack and removes them in its destructor. The inner
// scopes end that lifetime early so that the stack height can be compared with the one at the
// start.
TEST(LuaBinding, ResultsStayOnTheStackUntilReleased)
{
    TestState s;
    int top = lua_gettop(s.L);
    {
        CallResult r = s.run("return 1, 'two', true");
        ASSERT_TRUE(r.valid());
        ASSERT_EQ(r.count(), 3);
        EXPECT_EQ(r.get<std::string_view>(1), "two");
        // Asking for a type that the value doesn't have gives nullopt instead of an error.
        EXPECT_EQ(r.get<std::int64_t>(1), std::nullopt);
        EXPECT_EQ(r.get<bool>(2), true);
        EXPECT_GT(lua_gettop(s.L), top);
    }
    EXPECT_EQ(lua_gettop(s.L), top);
    {
        // A failed call leaves its error value on the stack, and that has to be released in the
        // same way.
        CallResult r = s.run("error('x')");
        EXPECT_FALSE(r.valid());
    }
    EXPECT_EQ(lua_gettop(s.L), top);
}

TEST(LuaBinding, OverloadTakesTheFirstMatchingForm)
{
    TestState s;
    // The order of the forms matters: 1 would also match the double form, so the integer form
    // stands first. For ('a', 2.0) the third form fails, as 2.0 isn't an integer, and the variadic
    // form takes both arguments.
    s.view.set("f", makeFunction(overload([](std::int64_t) { return std::string("int"); },
                                          [](double) { return std::string("number"); },
                                          [](std::string_view, std::int64_t) { return std::string("string,int"); },
                                          [](VariadicArgs a) { return "rest " + std::to_string(a.size()); })));
    const std::pair<const char*, const char*> cases[] = {
        {"return f(1)", "int"},         {"return f(1.0)", "number"}, {"return f('a', 2)", "string,int"},
        {"return f('a', 2.0)", "rest 2"}, {"return f()", "rest 0"},
    };
    for (auto [call, expected] : cases)
    {
        CallResult r = s.run(call);
        ASSERT_TRUE(r.valid()) << call;
        EXPECT_EQ(r.get<std::string>(), expected) << call;
    }

    // With no variadic form to catch the rest, a string matches neither form and the call raises
    // an error at the calling line.
    s.view.set("g", makeFunction(overload([](std::int64_t) {}, [](bool) {})));
    LuaError e = s.failure("\ng('x')");
    EXPECT_EQ(e.message, "test:2: sol: no matching function call takes this number of arguments and the specified types");
    EXPECT_EQ(e.line, 2);
}

TEST(LuaBinding, ErrorOutsideAProtectedCallThrows)
{
    TestState s;
    lua_pushstring(s.L, "boom");
    // With no protected call active, Lua calls its panic function and would abort the process on
    // return. Throwing from there lets native code catch the error.
    EXPECT_THROW(lua_error(s.L), LuaPanic);
}

TEST(LuaBinding, ChunksAreLoadedAsTextOnly)
{
    TestState s;
    ASSERT_EQ(s.view.loadText("return 1", "=f"), LUA_OK);
    std::string bytecode;
    // Writes the compiled function from the top of the stack into the string. The writer returns 0
    // to continue, and lua_dump leaves the function in place, so it is popped afterwards.
    lua_dump(
        s.L,
        [](lua_State*, const void* p, std::size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
            return 0;
        },
        &bytecode, 0);
    lua_pop(s.L, 1);
    // Makes sure the dump really begins with the escape byte that marks a binary chunk; otherwise
    // the refusal below could have some other cause.
    ASSERT_EQ(bytecode.front(), '\x1b');
    ASSERT_NE(s.view.loadText(bytecode, "=bytes"), LUA_OK);
    EXPECT_THAT(lua_tostring(s.L, -1), HasSubstr("attempt to load a binary chunk"));
    lua_pop(s.L, 1);
}

TEST(LuaBinding, InstructionBudgetStopsAScriptThatNeverReturns)
{
    TestState s;
    LuaError e = s.failure("local x = 0\nwhile true do x = x + 1 end");
    EXPECT_EQ(e.message, std::string("test:2: ") + kInstructionBudgetMessage);
    EXPECT_EQ(e.line, 2);
    // The budget is per call from native code: the state stays usable.
    s.succeed("local x = 0 for i = 1, 100000 do x = x + i end");

    // A native loop that the budget can't see is bounded too.
    EXPECT_THAT(s.failure("table.move({}, 1, 1e12, 1)").message, HasSubstr("too many elements to move"));
    // The source and target ranges overlap: {1, 2, 3} becomes {1, 1, 2, 3}, so t[4] is 3 if the
    // move still copies correctly under the limit.
    CallResult r = s.run("local t = table.move({1, 2, 3}, 1, 3, 2) return t[4]");
    ASSERT_TRUE(r.valid());
    EXPECT_EQ(r.get<std::int64_t>(), 3);
}

struct Voice
{
    float volume = 1.0f;
    std::int64_t note = 60;
};

// Counts destructor calls over all instances. Declaring the copy constructor suppresses the
// implicit move, so handing an object over makes a copy and the source is counted when it is
// destroyed.
struct Tracked
{
    static inline int destroyed = 0;
    int value = 7;
    Tracked() = default;
    Tracked(const Tracked&) = default;
    ~Tracked() { ++destroyed; }
};

TEST(LuaBinding, UsertypesExposePropertiesAndMethods)
{
    TestState s;
    UsertypeBuilder<Voice>(s.L)
        .property(
            "volume", [](Voice& v) { return v.volume; }, [](Voice& v, float x) { v.volume = x; })
        .readonlyProperty("note", [](Voice& v) { return v.note; })
        .method("transpose", [](Voice& v, std::int64_t by) { v.note += by; })
        .function("new", [] { return Owned<Voice>{Voice{0.25f, 48}}; });
    Voice voice;
    // Pushes a reference and not a copy, so the script's writes show up in the native object: the
    // volume becomes 0.5 and the note goes from 60 to 62.
    pushReference(s.L, voice);
    lua_setglobal(s.L, "voice");

    s.succeed("voice.volume = 0.5 voice:transpose(2)");
    EXPECT_EQ(voice.volume, 0.5f);
    EXPECT_EQ(voice.note, 62);
    CallResult r = s.run("local made = voice.new() made.volume = 2 return voice.note, voice.unknown, made.note, made.volume");
    ASSERT_TRUE(r.valid()) << errorOf(r).message;
    EXPECT_EQ(r.get<std::int64_t>(0), 62);
    // Reading an unknown property gives nil, while writing one raises an error, as checked below.
    EXPECT_EQ(lua_type(s.L, r.index(1)), LUA_TNIL);
    EXPECT_EQ(r.get<std::int64_t>(2), 48);
    EXPECT_EQ(r.get<double>(3), 2.0);
    EXPECT_EQ(voice.volume, 0.5f); // the new object is a copy of its own

    EXPECT_THAT(s.failure("voice.note = 1").message, HasSubstr("property 'note' is read-only"));
    EXPECT_THAT(s.failure("voice.other = 1").message, HasSubstr("no property 'other'"));
    EXPECT_THAT(s.failure("voice.volume = '1'").message, HasSubstr("not a numeric type"));
    EXPECT_THAT(s.failure("voice:transpose(1.0)").message, HasSubstr(kIntegerReason));
    // Called with a dot and not a colon, the method receives 1 in place of the object, and the
    // check on self has to catch it.
    EXPECT_THAT(s.failure("voice.transpose(1)").message, HasSubstr("not a valid userdata"));
    // None of the failed calls above may have changed the object.
    EXPECT_EQ(voice.note, 62);

    CallResult hidden = s.run("return getmetatable(voice)");
    ASSERT_TRUE(hidden.valid());
    // A script that asks for the metatable gets false and so can't reach or alter the real one.
    EXPECT_EQ(hidden.get<bool>(), false);

    UsertypeBuilder<Tracked>(s.L).readonlyProperty("value", [](Tracked& t) { return t.value; });
    Tracked::destroyed = 0;
    pushValue(s.L, Tracked{});
    // Destructions of the temporary and any other copies have been counted by now. Taking this as
    // the baseline leaves just the object held by Lua, which must add exactly one after the
    // collection.
    int afterTemporary = Tracked::destroyed;
    lua_setglobal(s.L, "owned");
    CallResult value = s.run("return owned.value");
    EXPECT_EQ(value.get<std::int64_t>(), 7);
    s.succeed("owned = nil");
    lua_gc(s.L, LUA_GCCOLLECT);
    EXPECT_EQ(Tracked::destroyed, afterTemporary + 1);
}

TEST(LuaBinding, ProtectedFunctionCallsWithArgumentsAndReportsErrors)
{
    TestState s;
    CallResult made = s.run("return function(a, b) if b then error('b set') end return a * 2 end");
    ASSERT_TRUE(made.valid());
    // Makes a registry reference from the value's stack position, so made must still be alive to
    // keep the function there.
    ProtectedFunction f = s.view.makeProtected(Reference::fromStack(s.L, made.index()));
    {
        CallResult r = f(21);
        ASSERT_TRUE(r.valid());
        EXPECT_EQ(r.get<std::int64_t>(), 42);
    }
    {
        CallResult r = f(1, true);
        ASSERT_FALSE(r.valid());
        // Here the message does carry a position: Lua's own error function adds it, unlike an
        // exception thrown from native code.
        EXPECT_EQ(errorOf(r), (LuaError{"test:1: b set", 1}));
    }
    ProtectedFunction copy = f; // a second registry reference to the same function
    CallResult r = copy(5);
    EXPECT_EQ(r.get<std::int64_t>(), 10);
}
} // namespace
