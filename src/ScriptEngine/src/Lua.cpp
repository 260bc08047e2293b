/*
 * Wraps the raw Lua C API for the rest of the engine: it creates and closes states, opens the
 * script libraries and supplies the C functions behind usertype property access. Each State gets a
 * count hook that raises an error when the instruction budget or the call depth runs out. The hook
 * only counts down, so refillInstructionBudget has to run before work that should start with a
 * full budget.
 */
#include "ScriptEngine/Lua.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Vesk::ScriptEngine
{
namespace detail
{
void argumentError(lua_State* L, int index, const char* expected, const char* reason)
{
    luaL_error(L, "stack index %d, expected %s, received %s: %s", index, expected, luaL_typename(L, index), reason);
    std::abort(); // luaL_error does not return
}

void noMatchingOverload(lua_State* L)
{
    luaL_error(L, "sol: no matching function call takes this number of arguments and the specified types");
    std::abort();
}

// With __metatable set to false, getmetatable gives a script false and setmetatable raises an
// error. The index must be absolute, because the push below shifts relative ones.
void hideMetatable(lua_State* L, int metatableIndex)
{
    lua_pushboolean(L, 0);
    lua_setfield(L, metatableIndex, "__metatable");
}

bool hasCallMetamethod(lua_State* L, int index)
{
    if (luaL_getmetafield(L, index, "__call") == LUA_TNIL)
        return false;
    lua_pop(L, 1);
    return true;
}

bool isTableLike(lua_State* L, int index)
{
    int t = lua_type(L, index);
    if (t == LUA_TTABLE)
        return true;
    // luaL_getmetafield pushes nothing when the field is missing, so only the successful path has
    // a value to pop.
    if (t != LUA_TUSERDATA || luaL_getmetafield(L, index, "__index") == LUA_TNIL)
        return false;
    lua_pop(L, 1);
    return true;
}

namespace
{
// The counter lives in the extra space that Lua reserves in front of each lua_State, one pointer
// wide by default.
std::intptr_t& budgetLeft(lua_State* L) noexcept
{
    return *static_cast<std::intptr_t*>(lua_getextraspace(L));
}

[[noreturn]] void raiseAtCurrentLine(lua_State* L, const char* message)
{
    // Inside a hook, level 0 is the interrupted function, so the message starts with the script's
    // own position.
    luaL_where(L, 0);
    lua_pushstring(L, message);
    lua_concat(L, 2);
    lua_error(L);
    std::abort(); // lua_error does not return
}

void budgetHook(lua_State* L, lua_Debug*)
{
    std::intptr_t& left = budgetLeft(L);
    if (--left <= 0)
    {
        // The budget stays spent: if a script catches the error with pcall, the next hook raises
        // it again, until a refill.
        left = 0;
        raiseAtCurrentLine(L, kInstructionBudgetMessage);
    }
    // Walks at most kCallDepthLimit levels, and only as many as there are.
    lua_Debug level;
    if (lua_getstack(L, kCallDepthLimit, &level) != 0)
        raiseAtCurrentLine(L, kCallDepthMessage);
}

// Lua aborts the process if a panic function returns, so this one leaves by a C++ exception.
int panic(lua_State* L)
{
    const char* message = lua_tostring(L, -1);
    throw LuaPanic(std::string("lua: error outside a protected call: ") + (message ? message : "(no message)"));
}

// table.move runs its loop in native code: bound it so that content can't
// keep a thread busy for hours with one call.
constexpr lua_Integer kMaximumMove = lua_Integer(1) << 24;

int boundedTableMove(lua_State* L)
{
    int isFirst = 0;
    int isLast = 0;
    lua_Integer first = lua_tointegerx(L, 2, &isFirst);
    lua_Integer last = lua_tointegerx(L, 3, &isLast);
    // Refusing a negative first keeps last - first from overflowing. With first 1, last 16777216
    // passes (difference 16777215) and 16777217 is refused. Empty ranges and arguments that are
    // not integers go on to the real table.move, which does its own checks.
    if (isFirst && isLast && last >= first && (first < 0 || last - first >= kMaximumMove))
        return luaL_error(L, "too many elements to move");
    // Upvalue 1 is the original table.move; it goes below the arguments, and all its results are
    // returned.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}
} // namespace

void refillInstructionBudget(lua_State* L) noexcept
{
    // The budget is stored in hook intervals, not in instructions, since the hook takes off one
    // per call.
    budgetLeft(L) = kInstructionBudget / kInstructionBudgetInterval;
}

// Collects until memory is back within kRecoverySlack of usedBefore. One cycle may not be enough,
// because objects with finalisers are only freed in a later one.
int recoverAfterFailedCall(lua_State* L, std::size_t usedBefore) noexcept
{
    int collections = 0;
    std::size_t used = memoryInUse(L);
    while (used > usedBefore + kRecoverySlack && collections < kRecoveryCollections)
    {
        lua_gc(L, LUA_GCCOLLECT);
        ++collections;
        std::size_t now = memoryInUse(L);
        // A cycle that freed less than the slack ends the loop, as further ones would cost time
        // for little gain.
        if (now + kRecoverySlack > used)
            break;
        used = now;
    }
    return collections;
}

// Upvalue 2 holds plain values and wins; upvalue 1 holds getters, which are called with the
// object. A key found in neither reads as nil.
int usertypeIndex(lua_State* L)
{
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL)
        return 1;
    lua_pop(L, 1);
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(1)) == LUA_TNIL)
        return 1;
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    return 1;
}

// Upvalue 1 holds the setters, called with the object and the value. Upvalue 2 only decides which
// error an unwritable key gets.
int usertypeNewIndex(lua_State* L)
{
    lua_settop(L, 3);
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL)
    {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 3);
        lua_call(L, 2, 0);
        return 0;
    }
    const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : luaL_typename(L, 2);
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL)
        return luaL_error(L, "property '%s' is read-only", key);
    return luaL_error(L, "this object has no property '%s' to write", key);
}
} // namespace detail

ChunkName chunkNameFor(std::string_view text) noexcept
{
    ChunkName name{};
    // At most 508 + 3 = 511 bytes are written, and the zeroed array supplies the terminator, so it
    // needs room for 512. A text of 508 bytes is kept whole.
    std::size_t n = std::min<std::size_t>(text.size(), 508);
    if (n != 0) // an empty view may have no data at all
        std::memcpy(name.data(), text.data(), n);
    if (text.size() > 508)
        std::memcpy(name.data() + n, "...", 3);
    return name;
}

void setChunkEnvironment(lua_State* L, int chunkIndex, const Table& environment)
{
    // Made absolute first, because pushing the environment would shift a relative index.
    int chunk = lua_absindex(L, chunkIndex);
    environment.push();
    // The first upvalue of a loaded chunk is _ENV. Lua pops the value only on success, so the
    // failing path pops it here.
    if (lua_setupvalue(L, chunk, 1) == nullptr)
        lua_pop(L, 1);
}

State::State(lua_Alloc allocator, void* userData) : state_(lua_newstate(allocator, userData))
{
    if (state_ == nullptr)
        throw std::bad_alloc();
    lua_atpanic(state_, &detail::panic);
    lua_setwarnf(state_, nullptr, nullptr);
    // The budget must be filled before the hook is set, since the hook reads it.
    detail::refillInstructionBudget(state_);
    lua_sethook(state_, &detail::budgetHook, LUA_MASKCOUNT, kInstructionBudgetInterval);
}

State::~State()
{
    // Closing runs finalisers and frees through the allocator, so the allocator's user data must
    // outlive the State.
    lua_close(state_);
}

void openScriptLibraries(lua_State* L)
{
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    // luaL_requiref leaves each module on the stack: here the table library is on top, and the
    // final pop removes all three.
    lua_getfield(L, -1, "move");
    lua_pushcclosure(L, &detail::boundedTableMove, 1);
    lua_setfield(L, -2, "move");
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    lua_pop(L, 3);
}
} // namespace Vesk::ScriptEngine
