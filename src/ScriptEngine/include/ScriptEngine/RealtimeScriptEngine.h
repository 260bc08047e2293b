#pragma once

// A Lua state whose every allocation comes from one memory pool, so that a
// script can run on the audio thread without touching the system heap.

#include "ScriptEngine/Lua.h"

#include <cstddef>
#include <cstdint>

namespace Vesk::ScriptEngine
{
namespace detail
{
// Lua's allocator contract over a pool with malloc, realloc and free (null
// when full, the old block intact when a reallocation fails). The old size is
// not used; nothing falls back to the system heap.
template <class Pool>
void* luaAllocate(void* userData, void* block, std::size_t /*oldSize*/, std::size_t newSize) noexcept
{
    auto* pool = static_cast<Pool*>(userData);
    if (newSize == 0)
    {
        if (block != nullptr)
            pool->free(block);
        return nullptr;
    }
    if (block == nullptr)
        return pool->malloc(newSize);
    return pool->realloc(block, newSize);
}
} // namespace detail

// The pool is built first and released last; the state holds the pool's
// address, so the engine is never copied or moved.
template <class Pool>
class BasicRealtimeScriptEngine
{
public:
    explicit BasicRealtimeScriptEngine(std::uint64_t size)
        : pool_(static_cast<std::size_t>(size)), state_(&detail::luaAllocate<Pool>, &pool_)
    {
    }
    BasicRealtimeScriptEngine(const BasicRealtimeScriptEngine&) = delete;
    BasicRealtimeScriptEngine& operator=(const BasicRealtimeScriptEngine&) = delete;

    StateView state() const noexcept { return state_.view(); }
    lua_State* get() const noexcept { return state_.get(); }
    Pool& pool() noexcept { return pool_; }

private:
    Pool pool_;
    State state_;
};
} // namespace Vesk::ScriptEngine
