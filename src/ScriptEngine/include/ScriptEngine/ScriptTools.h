#pragma once

// The core helpers every script state uses: the message handler and its error
// object, read-only API tables, identifier and ID checks.

#include "ScriptEngine/Lua.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vesk::ScriptEngine
{
inline constexpr const char* kUnknownErrorMessage = "An unknown error has triggered the error handler";

// What went wrong in a failed protected call, and on which script line (0
// when no script frame was found).
struct LuaError
{
    std::string message = kUnknownErrorMessage;
    std::int64_t line = 0;

    friend bool operator==(const LuaError&, const LuaError&) = default;
};

// Message handler of every script state: turns the error value into a
// LuaError userdata carrying the message (a string error value, otherwise the
// unknown-error text) and the line of the nearest script frame.
int error_handler(lua_State* L);

// The LuaError at `index`, or nothing when the value there is not one.
std::optional<LuaError> toLuaError(lua_State* L, int index);
// The error object of a failed call: its LuaError, or the unknown error (as
// after a memory error, for which Lua calls no message handler).
LuaError errorOf(const CallResult& result);

using ReservedNames = std::span<const std::string_view>;

// The text the read-only guard raises.
std::string writeError(std::string_view key, std::string_view tableName, bool exists);

// The guard installed as __newindex of a read-only table named `name`; the
// closure keeps the name as its own Lua string.
Reference preventOverwrite(lua_State* L, std::string_view name);

// Publishes the global `name` as a read-only proxy over a backing table that
// filler(Table&) fills. Nothing is published when the filler throws.
template <class Filler>
void setTableReadonly(StateView state, std::string_view name, Filler&& filler)
{
    Table backing = state.createTable();
    filler(backing);
    backing.rawSet("__index", backing);
    backing.rawSet("__newindex", preventOverwrite(state, name));
    Table proxy = state.createTable();
    proxy.setMetatable(backing);
    state.globals().rawSet(name, proxy);
}

// Turns the existing global table `name` into a read-only one.
void setTableReadonly(StateView state, std::string_view name);

// Runs filler(Table&) on the backing table of the read-only global `name`.
// Throws LuaPanic when `name` is not a read-only table.
template <class Filler>
void extendReadonlyTable(StateView state, std::string_view name, Filler&& filler)
{
    Table proxy(state.globals().get(name));
    Table backing = proxy.type() == LUA_TTABLE ? proxy.metatable() : Table();
    if (backing.type() != LUA_TTABLE)
        throw LuaPanic("lua: " + std::string(name) + " is not a read-only table");
    filler(backing);
}

// Sets environment[name] to the global `name` (the read-only proxy) for each
// name in order, so that a sandboxed script sees those tables.
template <class... Names>
void exposeToEnvironment(StateView state, const Table& environment, const Names&... names)
{
    (environment.rawSet(names, state.get(names)), ...);
}

// 0: a valid identifier; 1: a Lua keyword or one of `reserved`; 2: not a Lua
// identifier.
int isValidLuaIdentifier(std::string_view name, ReservedNames reserved = {});

namespace detail
{
template <class Element>
std::string_view idOf(const Element& e)
{
    if constexpr (requires { e->id; })
        return e->id;
    else if constexpr (requires { e->id(); })
        return e->id();
    else if constexpr (requires { e.id; })
        return e.id;
    else
        return e.id();
}
} // namespace detail

// Checks an ID a script declares: unique in `container`, then a Lua
// identifier, then not reserved. Throws std::invalid_argument.
template <class Container>
void verifyID(std::string_view id, const Container& container, ReservedNames reserved = {})
{
    for (const auto& element : container)
        if (detail::idOf(element) == id)
            throw std::invalid_argument("Invalid ID: " + std::string(id) + ". IDs must be unique within Function Module.");
    switch (isValidLuaIdentifier(id, reserved))
    {
    case 2:
        throw std::invalid_argument("Invalid ID: " + std::string(id) +
                                    ". IDs can only contain alphanumeric symbols and '_', and must not begin with a number.");
    case 1:
        throw std::invalid_argument("Invalid ID: " + std::string(id) + ". ID must not be a reserved keyword.");
    default:
        break;
    }
}
} // namespace Vesk::ScriptEngine
