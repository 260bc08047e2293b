/*
 * Turns Lua values into text of at most 15 characters plus a terminator, using fixed buffers and
 * no heap strings. renderValue picks the conversion from the Lua type, and
 * variadicArgsStringConcat joins several results into one Text16. Conversions return the length
 * written, with -1 for a number that could not be converted.
 */
#include "ScriptEngine/ValueToText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace Vesk::ScriptEngine
{
// Needs room for 16 bytes in out. Returns -1, with out untouched, if the digits and sign take more
// than 15 characters: 999999999999999 fits, but its negative doesn't.
long long StringConverter::convert(char* out, long long value) noexcept
{
    // The digit loop below would produce no digit at all for zero.
    if (value == 0)
    {
        out[0] = '0';
        out[1] = '\0';
        return 1;
    }
    // Magnitude without overflow for the most negative value.
    unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    // Filled from the end, since the digits come out lowest first. For -42 position goes from 15
    // to 12, which gives length 3, and the copy takes one byte more for the terminator.
    char buffer[16];
    buffer[15] = '\0';
    int position = 15;
    while (magnitude != 0)
    {
        if (position == 0)
            return -1;
        buffer[--position] = conversionTable[magnitude % 10];
        magnitude /= 10;
    }
    if (value < 0)
    {
        if (position == 0)
            return -1;
        buffer[--position] = '-';
    }
    long long length = 15 - position;
    std::memcpy(out, buffer + position, static_cast<std::size_t>(length) + 1);
    return length;
}

long long StringConverter::convert(char* out, double value) noexcept
{
    char scratch[32] = {};
    std::size_t n = 0;
    // Handled apart so that the text is "nan" whatever the sign or payload; to_chars may spell
    // those out.
    if (std::isnan(value))
    {
        std::memcpy(scratch, "nan", 3);
        n = 3;
    }
    else
    {
        auto [end, ec] = std::to_chars(scratch, scratch + sizeof scratch - 1, value, std::chars_format::general, 20);
        if (ec != std::errc())
        {
            std::memset(out, 0, 16);
            return -1;
        }
        n = static_cast<std::size_t>(end - scratch);
    }
    // Clearing all 16 bytes first also supplies the terminator.
    if (n <= 15)
    {
        std::memset(out, 0, 16);
        std::memcpy(out, scratch, n);
        return static_cast<long long>(n);
    }
    const char* e = nullptr;
    for (std::size_t i = n; i-- > 0;)
        if (scratch[i] == 'e')
        {
            e = scratch + i;
            break;
        }
    if (e != nullptr)
    {
        // Keeps the exponent and drops digits of the mantissa, as cutting the end would change the
        // magnitude. 1e300 is first written as 1.0000000000000000525e+300; the exponent takes k =
        // 5 characters, leaving 10 for the front, so the result is 1.00000000e+300.
        std::size_t k = static_cast<std::size_t>(scratch + n - e);
        std::memcpy(out, scratch, 15 - k);
        std::memcpy(out + 15 - k, e, k);
    }
    else
    {
        std::memcpy(out, scratch, 15);
    }
    out[15] = '\0';
    return 15;
}

namespace StringConversion
{
namespace
{
long long copyText(Text16& out, std::string_view text) noexcept
{
    std::size_t n = std::min<std::size_t>(text.size(), 15);
    std::memcpy(out.data(), text.data(), n);
    out[n] = '\0';
    return static_cast<long long>(n);
}
} // namespace

long long tostring(Text16& out, std::string_view value) noexcept
{
    return copyText(out, value);
}
long long tostring(Text16& out, const nil_value&) noexcept
{
    return copyText(out, "nil");
}
long long tostring(Text16& out, bool value) noexcept
{
    return copyText(out, value ? "true" : "false");
}
long long tostring(Text16& out, long long value) noexcept
{
    long long n = StringConverter::convert(out.data(), value);
    if (n >= 0)
        return n;
    // Reached only for values too long to print, so zero never gets here. Both placeholders are
    // exactly 15 characters long and fit uncut.
    return copyText(out, value > 0 ? "<large pos int>" : "<large neg int>");
}
long long tostring(Text16& out, double value) noexcept
{
    return StringConverter::convert(out.data(), value);
}
} // namespace StringConversion

// Tests the exact type first, so a number is never converted to a string in place on the stack.
// Tables, functions and other types give empty text, and no metamethod is called.
long long renderValue(Text16& out, lua_State* L, int index) noexcept
{
    switch (lua_type(L, index))
    {
    case LUA_TBOOLEAN:
        return StringConversion::tostring(out, lua_toboolean(L, index) != 0);
    case LUA_TNIL:
    case LUA_TNONE:
        return StringConversion::tostring(out, nil_value{});
    case LUA_TSTRING:
        return StringConversion::tostring(out, Stack<std::string_view>::get(L, index));
    case LUA_TNUMBER:
        if (lua_isinteger(L, index))
            return StringConversion::tostring(out, static_cast<long long>(lua_tointeger(L, index)));
        return StringConversion::tostring(out, static_cast<double>(lua_tonumber(L, index)));
    default:
        out[0] = '\0';
        return 0;
    }
}

// Joins the arguments with spaces and puts '>' in the last place when the joined text overflows.
// "hello" and "wonderful world" give "hello wonderfu>". Index 15 is never written, so the zero
// from the initialisation stays as terminator.
Text16 variadicArgsStringConcat(VariadicArgs args) noexcept
{
    Text16 result{};
    long long length = 0;
    for (int i = args.first(); i <= args.last(); ++i)
    {
        if (length != 0)
        {
            if (length == 15)
            {
                result[14] = '>';
                return result;
            }
            result[static_cast<std::size_t>(length++)] = ' ';
        }
        Text16 piece{};
        // A failed conversion returns -1 and is counted here as empty text.
        long long n = std::max(renderValue(piece, args.state(), i), 0ll);
        std::size_t fits = static_cast<std::size_t>(std::min(n, 15 - length));
        std::memcpy(result.data() + length, piece.data(), fits);
        // Adds the full length and not just the part that was copied, so that a total above 15
        // shows that text was lost.
        length += n;
        if (length > 15)
        {
            result[14] = '>';
            return result;
        }
    }
    return result;
}

void pushRealtimeTostring(lua_State* L)
{
    // The integer form has to come before the double form: the first match wins, and a Lua integer
    // would also be accepted as a double.
    pushFunction(L, overload([](long long v) { return luaStringConvert(v); },
                             [](double v) { return luaStringConvert(v); },
                             [](bool v) { return luaStringConvert(v); },
                             [](Nil) { return luaStringConvert(nil_value{}); }));
}
} // namespace Vesk::ScriptEngine
