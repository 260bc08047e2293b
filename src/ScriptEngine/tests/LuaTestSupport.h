#pragma once

#include "ScriptEngine/Lua.h"
#include "ScriptEngine/ScriptTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace Vesk::ScriptEngine::testing
{
inline void* systemAllocate(void*, void* block, std::size_t, std::size_t size)
{
    if (size == 0)
    {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

// A plain state with the script libraries and the message handler.
struct TestState
{
    State state{&systemAllocate, nullptr};
    StateView view = state.view();
    lua_State* L = state.get();

    TestState()
    {
        openScriptLibraries(L);
        view.setDefaultMessageHandler(&error_handler);
    }

    // Compiles `code` as the chunk "test" (messages read "test:LINE: ...").
    ProtectedFunction compile(std::string_view code) const
    {
        if (view.loadText(code, "=test") != LUA_OK)
        {
            std::string message = lua_tostring(L, -1);
            lua_pop(L, 1);
            ADD_FAILURE() << "does not compile: " << message;
            lua_pushnil(L);
        }
        return view.makeProtected(Reference::pop(L));
    }
    CallResult run(std::string_view code) const { return compile(code)(); }
    // Runs `code`, which must fail, and returns its error.
    LuaError failure(std::string_view code) const
    {
        CallResult r = run(code);
        EXPECT_FALSE(r.valid()) << code;
        return errorOf(r);
    }
    // Runs `code`, which must succeed.
    void succeed(std::string_view code) const
    {
        CallResult r = run(code);
        EXPECT_TRUE(r.valid()) << code << ": " << errorOf(r).message;
    }
};
} // namespace Vesk::ScriptEngine::testing
