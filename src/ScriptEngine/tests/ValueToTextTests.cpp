/*
 * Checks how Lua values become short text for print, tostring and the integer converter. A print
 * call hands one Text16 to a native callback, which holds up to 15 characters and a terminator;
 * the fixture collects these texts for comparison. Most of the expectations concern that limit:
 * what is cut, what is marked and what is replaced by a placeholder. The last test runs print
 * under an allocation guard, so its preparation has to come first.
 */
#include "LuaTestSupport.h"

#include "ScriptEngine/ValueToText.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <climits>
#include <string>
#include <vector>

using namespace Vesk::ScriptEngine;
using Vesk::ScriptEngine::testing::TestState;

namespace
{
// Replaces print and tostring in a fresh state. The print callback captures this, so the fixture
// must stay at its address while scripts run.
struct PrintFixture
{
    TestState s;
    std::vector<std::string> posted;
    PrintFixture()
    {
        pushRealtimePrint(s.L, [this](const Text16& t) {
            // The last of the 16 characters must be the terminator, or reading the text as a C
            // string could run past its end.
            EXPECT_EQ(t[15], '\0');
            posted.emplace_back(t.data());
        });
        lua_setglobal(s.L, "print");
        pushRealtimeTostring(s.L);
        lua_setglobal(s.L, "tostring");
    }
};

TEST(ValueToText, PrintRendersEveryValueKind)
{
    PrintFixture f;
    // A lone string or float is cut at 15 characters without a mark, so 2^53 loses its last digit,
    // while an integer that does not fit becomes a placeholder. Several arguments are joined by
    // spaces, and an overflow shows as '>' in the 15th place: "hello world 1234" has 16 characters
    // and becomes "hello world 12>". A table gives empty text but keeps its separator, hence two
    // spaces in "a  b"; there is none while the text is still empty.
    const std::pair<const char*, const char*> cases[] = {
        {"print('hello')", "hello"},
        {"print('abcdefghijklmnopqrstuvwxyz')", "abcdefghijklmno"},
        {"print(42)", "42"},
        {"print(0)", "0"},
        {"print(-7)", "-7"},
        {"print(12345678901234)", "12345678901234"},
        {"print(-12345678901234)", "-12345678901234"},
        {"print(999999999999999)", "999999999999999"},
        {"print(1000000000000000)", "<large pos int>"},
        {"print(-100000000000000)", "<large neg int>"},
        {"print(math.mininteger)", "<large neg int>"},
        {"print(1.5)", "1.5"},
        {"print(3.0)", "3"},
        {"print(0.1)", "0.1000000000000"},
        {"print(1e20)", "1e+20"},
        {"print(1e-5)", "1.000000000e-05"},
        {"print(2^53)", "900719925474099"},
        {"print(-0.0)", "-0"},
        {"print(1/0)", "inf"},
        {"print(-1/0)", "-inf"},
        {"print(0/0)", "nan"},
        {"print(-(0/0))", "nan"},
        {"print(true)", "true"},
        {"print(nil)", "nil"},
        {"print({})", ""},
        {"print()", ""},
        {"print('hello', 'world')", "hello world"},
        {"print('hello', 'world', 123)", "hello world 123"},
        {"print('hello', 'world', 1234)", "hello world 12>"},
        {"print(1, nil, true)", "1 nil true"},
        {"print('a', {}, 'b')", "a  b"},
        {"print({}, 'b')", "b"},
        {"print('123456789012345', {})", "12345678901234>"},
        {"print('abcdefghijklmnopqrstuvwxyz', 1)", "abcdefghijklmn>"},
        {"print(1e300, 2)", "1.00000000e+30>"},
    };
    for (auto [code, expected] : cases)
    {
        // Cleared per case, so the size check proves one post per call, even for print() without
        // arguments.
        f.posted.clear();
        f.s.succeed(code);
        ASSERT_EQ(f.posted.size(), 1u) << code;
        EXPECT_EQ(f.posted[0], expected) << code;
    }
}

TEST(ValueToText, TostringAcceptsNumbersBooleansAndNil)
{
    PrintFixture f;
    // The operator ^ yields a float, so 10^15 is cut to 15 characters. Adding // 1 | 0 turns the
    // same value into an integer, which gets the placeholder.
    const std::pair<const char*, const char*> cases[] = {
        {"return tostring(42)", "42"},       {"return tostring(3.0)", "3"}, {"return tostring(false)", "false"},
        {"return tostring(nil)", "nil"},     {"return tostring(2^63)", "922337203685477"},
        {"return tostring(10^15)", "100000000000000"}, {"return tostring(10^15 // 1 | 0)", "<large pos int>"},
    };
    for (auto [code, expected] : cases)
    {
        CallResult r = f.s.run(code);
        ASSERT_TRUE(r.valid()) << code;
        EXPECT_EQ(r.get<std::string>(), expected) << code;
    }
    for (const char* code : {"tostring('x')", "tostring()", "tostring(1, 2)", "tostring({})"})
        EXPECT_EQ(f.s.failure(code).message,
                  "test:1: sol: no matching function call takes this number of arguments and the specified types")
            << code;
}

TEST(ValueToText, ConvertersAgreeWithTheirLimits)
{
    // Every integer of up to 15 characters round-trips; one digit more does not fit.
    char out[16];
    for (long long v : {1ll, 9ll, 10ll, -1ll, 999999999999999ll, -99999999999999ll, LLONG_MAX, LLONG_MIN})
    {
        // The result is the length written, or -1 when the text does not fit. The test builds its
        // string from that length and does not rely on a terminator.
        long long n = StringConverter::convert(out, v);
        std::string reference = std::to_string(v);
        if (reference.size() <= 15)
            EXPECT_EQ(std::string(out, std::size_t(n)), reference);
        else
            EXPECT_EQ(n, -1) << v;
    }
    // The sign counts: 15 digits fit alone, but with the minus they make 16 characters.
    EXPECT_EQ(StringConverter::convert(out, -999999999999999ll), -1);
}

TEST(ValueToText, PrintAllocatesNothing)
{
    PrintFixture f;
    // Reserved and compiled before the guard starts, so neither the growth of the vector nor the
    // compiler is counted against print.
    f.posted.reserve(4);
    ProtectedFunction chunk = f.s.compile("print('a', 1, 2.5, true)");
    Morvel::Testing::NoAllocationGuard guard;
    { CallResult r = chunk(); }
    EXPECT_EQ(guard.allocations(), 0u);
}
} // namespace
