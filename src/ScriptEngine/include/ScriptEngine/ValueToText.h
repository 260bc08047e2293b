#pragma once

// Rendering of script values into 16-byte texts (at most 15 characters and a
// terminating zero), without allocation: the real-time print and tostring.

#include "ScriptEngine/Lua.h"

#include <array>
#include <string_view>

namespace Vesk::ScriptEngine
{
using Text16 = std::array<char, 16>;

struct nil_value
{
};

struct StringConverter
{
    static constexpr std::string_view conversionTable = "0123456789";

    // Decimal text of `value`; its length, or -1 when it needs more than 15
    // characters.
    static long long convert(char* out, long long value) noexcept;
    // "%.20g" text of `value` ("nan" for every NaN), cut to 15 characters
    // keeping the exponent; its length, or -1 when formatting fails.
    static long long convert(char* out, double value) noexcept;
};

namespace StringConversion
{
long long tostring(Text16& out, std::string_view value) noexcept;
long long tostring(Text16& out, const nil_value&) noexcept;
long long tostring(Text16& out, bool value) noexcept;
// "<large pos int>" or "<large neg int>" when the value needs more than 15
// characters.
long long tostring(Text16& out, long long value) noexcept;
long long tostring(Text16& out, double value) noexcept;
} // namespace StringConversion

// Renders the Lua value at `index` (boolean, nil, string, integer or float;
// any other kind gives an empty text). Returns the full length.
long long renderValue(Text16& out, lua_State* L, int index) noexcept;

// Joins the arguments with single blanks into 15 characters; a '>' in the
// last place means something was left out.
Text16 variadicArgsStringConcat(VariadicArgs args) noexcept;

// A short text pushed as a Lua string.
struct ShortText
{
    Text16 text{};
    long long length = 0;
};
template <>
struct Stack<ShortText>
{
    static int push(lua_State* L, const ShortText& t)
    {
        lua_pushlstring(L, t.text.data(), t.length > 0 ? static_cast<std::size_t>(t.length) : 0);
        return 1;
    }
};

template <class T>
ShortText luaStringConvert(T value) noexcept
{
    ShortText t;
    t.length = StringConversion::tostring(t.text, value);
    return t;
}

// The Lua tostring of processor scripts: an integer, a float, a boolean or
// nil; anything else fails with the overload error.
void pushRealtimeTostring(lua_State* L);
} // namespace Vesk::ScriptEngine

namespace Vesk::ScriptEngine
{
// The Lua print of processor scripts: renders its arguments into one 16-byte
// text and hands it to post(const Text16&). One string, integer, boolean,
// float or nil is rendered alone (a long string is cut without a marker);
// anything else, no argument or several are joined.
template <class Post>
void pushRealtimePrint(lua_State* L, Post post)
{
    auto render = [post](auto value) {
        Text16 text{};
        StringConversion::tostring(text, value);
        post(text);
    };
    pushFunction(L, overload([render](std::string_view v) { render(v); },
                             [render](long long v) { render(v); },
                             [render](bool v) { render(v); },
                             [render](double v) { render(v); },
                             [render](Nil) { render(nil_value{}); },
                             [post](VariadicArgs args) { post(variadicArgsStringConcat(args)); }));
}
} // namespace Vesk::ScriptEngine
