/*
 * Helps to run script text and to report what went wrong. error_handler runs while the failing
 * stack still exists and packs message and line into a userdata, which toLuaError and errorOf
 * unpack after the call. StateView::evaluate compiles and runs a single expression and turns
 * failures into ScriptError. setTableReadonly puts a proxy in place of a global table, and guard
 * raises the error for a write to it.
 */
#include "ScriptEngine/ScriptTools.h"

#include <array>
#include <cstring>

namespace Vesk::ScriptEngine
{
namespace
{
// A LuaError lives in Lua's memory as one userdata: this header, then the
// message bytes. It needs no finaliser, so a script can never destroy it.
struct LuaErrorHeader
{
    std::int64_t line;
    std::size_t length;
};

// Only the address matters: it is a registry key that no other code can produce by accident.
char luaErrorKey;

// Leaves one userdata on the stack. The metatable is made on first use, kept in the registry, and
// shared by all errors of the state; toLuaError recognises errors by it.
void pushLuaError(lua_State* L, std::string_view message, std::int64_t line)
{
    auto* header = static_cast<LuaErrorHeader*>(lua_newuserdatauv(L, sizeof(LuaErrorHeader) + message.size(), 0));
    header->line = line;
    header->length = message.size();
    // The bytes follow the header without a terminator, so readers must use length.
    std::memcpy(header + 1, message.data(), message.size());
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &luaErrorKey) == LUA_TNIL)
    {
        // Removes the nil that the lookup pushed. On both paths the metatable ends on top with the
        // userdata just below, as the last call expects.
        lua_pop(L, 1);
        lua_createtable(L, 0, 1);
        detail::hideMetatable(L, lua_gettop(L));
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &luaErrorKey);
    }
    lua_setmetatable(L, -2);
}

// Called as __newindex with the table, key and value, and always ends in an error. Upvalue 1 is
// the table's name. A key that is neither a string nor an integer, such as true or 1.5, gets the
// general message.
int guard(lua_State* L)
{
    if (!detail::isTableLike(L, 1))
        detail::argumentError(L, 1, "table", "value is not a table or a userdata that can behave like one");
    std::string key;
    if (lua_type(L, 2) == LUA_TSTRING)
        key = Stack<std::string_view>::get(L, 2);
    else if (lua_isinteger(L, 2))
        key = std::to_string(static_cast<std::int32_t>(lua_tointeger(L, 2)));
    else
        return luaL_error(L, "%s", "Cannot write object");
    lua_pushvalue(L, 2);
    // Not a raw read: on a proxy it follows __index to the real table, which tells an overwrite
    // from a new key.
    bool exists = lua_gettable(L, 1) != LUA_TNIL;
    std::size_t n = 0;
    const char* name = lua_tolstring(L, lua_upvalueindex(1), &n);
    std::string message = writeError(key, std::string_view(name, n), exists);
    // Level 1 is the function that attempted the write, so the message points at the script's
    // line.
    luaL_where(L, 1);
    lua_pushlstring(L, message.data(), message.size());
    lua_concat(L, 2);
    return lua_error(L);
}

constexpr std::array<std::string_view, 22> kKeywords = {
    "and", "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "goto",  "if",
    "in",  "local", "nil", "not",  "or",     "repeat", "return", "then", "true",     "until", "while"};

bool isLetter(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
} // namespace

// Error values that are not strings, such as tables, are reported with kUnknownErrorMessage.
int error_handler(lua_State* L)
{
    std::string_view message = kUnknownErrorMessage;
    if (lua_type(L, 1) == LUA_TSTRING)
        message = Stack<std::string_view>::get(L, 1);
    std::int64_t line = 0;
    lua_Debug ar;
    // Level 0 is this handler. The walk skips C functions such as error and takes the first Lua
    // function or main chunk; the line stays 0 if there is none within nine levels.
    for (int level = 1; level <= 9 && lua_getstack(L, level, &ar) != 0; ++level)
    {
        lua_getinfo(L, "Sl", &ar);
        if (std::strcmp(ar.what, "Lua") == 0 || std::strcmp(ar.what, "main") == 0)
        {
            line = ar.currentline;
            break;
        }
    }
    pushLuaError(L, message, line);
    return 1;
}

std::optional<LuaError> toLuaError(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TUSERDATA || lua_getmetatable(L, index) == 0)
        return std::nullopt;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &luaErrorKey);
    // Identity of the metatable is the test, so other userdata are not mistaken for errors.
    bool isError = lua_rawequal(L, -1, -2) != 0;
    // Both metatables are popped before index is used again, so a relative index still fits.
    lua_pop(L, 2);
    if (!isError)
        return std::nullopt;
    const auto* header = static_cast<const LuaErrorHeader*>(lua_touserdata(L, index));
    return LuaError{std::string(reinterpret_cast<const char*>(header + 1), header->length), header->line};
}

// Falls back to a default LuaError when the value is not one of ours. Lua does not run the message
// handler for memory errors, for example.
LuaError errorOf(const CallResult& result)
{
    if (result.count() > 0)
        if (auto e = toLuaError(result.state(), result.index(0)))
            return std::move(*e);
    return LuaError{};
}

Reference StateView::evaluate(std::string_view expression, const Table& environment) const
{
    // The prefix makes the expression yield its value: "1 + 2" is run as "return 1 + 2" and gives
    // 3.
    std::string chunk = "return ";
    chunk += expression;
    ChunkName name = chunkNameFor(chunk);
    if (loadText(chunk, name.data()) != LUA_OK)
    {
        std::string message = "lua: syntax error: ";
        if (const char* text = lua_tostring(state_, -1))
            message += text;
        // The text belongs to Lua, so it is copied into message before the pop.
        lua_pop(state_, 1);
        throw ScriptError(message);
    }
    // This needs the chunk on the stack, so it comes before Reference::pop takes it off.
    setChunkEnvironment(state_, -1, environment);
    ProtectedFunction function = makeProtected(Reference::pop(state_));
    CallResult result = function();
    if (!result)
        throw ScriptError((result.status() == LUA_ERRMEM ? "lua: memory error: " : "lua: runtime error: ") +
                          errorOf(result).message);
    // Only the first result is kept; an expression that yields none becomes nil.
    if (result.count() > 0)
        return Reference::fromStack(state_, result.index(0));
    lua_pushnil(state_);
    return Reference::pop(state_);
}

std::string writeError(std::string_view key, std::string_view tableName, bool exists)
{
    std::string text = exists ? "Cannot overwrite \"" : "Cannot write \"";
    text += key;
    text += "\" in readonly table \"";
    text += tableName;
    text += '"';
    return text;
}

Reference preventOverwrite(lua_State* L, std::string_view name)
{
    lua_pushlstring(L, name.data(), name.size());
    lua_pushcclosure(L, &guard, 1);
    return Reference::pop(L);
}

// The proxy itself stays empty, so every ordinary write reaches __newindex, while reads pass
// through __index to the existing table. The global must be fetched before the proxy replaces it.
void setTableReadonly(StateView state, std::string_view name)
{
    Reference existing = state.globals().get(name);
    Table metatable = state.createTable();
    metatable.rawSet("__index", existing);
    metatable.rawSet("__newindex", preventOverwrite(state, name));
    Table proxy = state.createTable();
    proxy.setMetatable(metatable);
    state.globals().rawSet(name, proxy);
}

// Returns 0 for a usable name, 1 for a keyword or reserved name and 2 for a malformed one: "gain1"
// gives 0, "end" gives 1 and "1st" gives 2.
int isValidLuaIdentifier(std::string_view name, ReservedNames reserved)
{
    // ^[A-Za-z_]+[A-Za-z0-9_]*$
    if (name.empty() || !isLetter(name.front()))
        return 2;
    for (char c : name)
        if (!isLetter(c) && !(c >= '0' && c <= '9'))
            return 2;
    for (std::string_view k : kKeywords)
        if (k == name)
            return 1;
    for (std::string_view r : reserved)
        if (r == name)
            return 1;
    return 0;
}
} // namespace Vesk::ScriptEngine
