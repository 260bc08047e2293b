/*
 * Checks the helpers that stand between native code and Lua scripts: naming rules, read-only
 * tables, conversion of errors, chunk names and behaviour when memory runs out. The script tests
 * run short texts in a TestState and compare the resulting message and line, so many expectations
 * start with the chunk name and line, as in "test:1:". The two memory tests build an engine over a
 * 256 KiB pool instead, load their chunks while there is room, and then exhaust the pool. They
 * expect a failed call to be reported by its status and a later call on the same state to work.
 */
#include "LuaTestSupport.h"

#include "ScriptEngine/RealtimeScriptEngine.h"

#include "Memory/MemoryPool.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Vesk::ScriptEngine;
using Vesk::ScriptEngine::testing::TestState;

namespace
{
TEST(ScriptTools, IdentifierCheck)
{
    const std::string_view reserved[] = {"add", "onChange"};
    // The expected codes are 0 for a usable name, 1 for a Lua keyword or an entry of reserved, and
    // 2 for a malformed name. Case matters, so "end" gives 1 but "End" gives 0, and bytes outside
    // ASCII give 2.
    const std::pair<std::string_view, int> cases[] = {
        {"", 2},   {"9x", 2},    {"a-b", 2}, {"\xc3\xa9t\xc3\xa9", 2}, {"a b", 2}, {"_", 0}, {"x9_", 0},
        {"end", 1}, {"End", 0},  {"while", 1}, {"goto", 1}, {"add", 1},  {"onChange", 1}, {"onchange", 0},
    };
    for (auto [name, expected] : cases)
        EXPECT_EQ(isValidLuaIdentifier(name, reserved), expected) << name;
    // The extra reserved words belong to the call: without the list, "add" is an ordinary name.
    EXPECT_EQ(isValidLuaIdentifier("add"), 0);
}

// Smallest element type that verifyID can search for duplicates; the test passes it both through
// shared pointers and by value.
struct Declared
{
    std::string id;
};

TEST(ScriptTools, VerifyIdReportsDuplicatesFirst)
{
    // "end" is a Lua keyword and also already declared. Its expected message is the one about
    // uniqueness, which pins the duplicate check ahead of the keyword check.
    std::vector<std::shared_ptr<Declared>> declared{std::make_shared<Declared>(Declared{"end"}),
                                                    std::make_shared<Declared>(Declared{"gain"})};
    const std::string_view reserved[] = {"add"};
    const std::pair<std::string_view, const char*> cases[] = {
        {"end", "Invalid ID: end. IDs must be unique within Function Module."},
        {"gain", "Invalid ID: gain. IDs must be unique within Function Module."},
        {"9lives", "Invalid ID: 9lives. IDs can only contain alphanumeric symbols and '_', and must not begin with a number."},
        {"add", "Invalid ID: add. ID must not be a reserved keyword."},
        {"for", "Invalid ID: for. ID must not be a reserved keyword."},
    };
    for (auto [id, message] : cases)
    {
        try
        {
            verifyID(id, declared, reserved);
            // Reached when verifyID returns normally; without this line a wrongly accepted id
            // would pass unnoticed.
            ADD_FAILURE() << id << " accepted";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_NO_THROW(verifyID("pan", declared, reserved));
    std::vector<Declared> plain{{"x"}}; // elements held by value (output pins)
    EXPECT_THROW(verifyID("x", plain), std::invalid_argument);
}

TEST(ScriptTools, ReadonlyTableRefusesWrites)
{
    TestState s;
    setTableReadonly(s.view, "types", [](Table& t) { t.rawSet("Gain", 4); });
    // A key that exists gives "overwrite" and an absent one gives "write". Integer keys are shown
    // as 32-bit values: 4294967297 is 2^32 + 1, so it reads as 1. Booleans and floats, even 2.0,
    // give the generic text without a key. The rows with '%s' make sure that script text reaches
    // the message unchanged and is not taken as a format.
    const std::pair<const char*, const char*> cases[] = {
        {"types.Gain = 1", "test:1: Cannot overwrite \"Gain\" in readonly table \"types\""},
        {"types.Other = 1", "test:1: Cannot write \"Other\" in readonly table \"types\""},
        {"types[1] = 1", "test:1: Cannot write \"1\" in readonly table \"types\""},
        {"types[4294967297] = 1", "test:1: Cannot write \"1\" in readonly table \"types\""},
        {"types[true] = 1", "test:1: Cannot write object"},
        {"types[1.5] = 1", "test:1: Cannot write object"},
        {"types[2.0] = 1", "test:1: Cannot write object"},
        {"types.x = '%s%d'", "test:1: Cannot write \"x\" in readonly table \"types\""},
        {"types['%s'] = 1", "test:1: Cannot write \"%s\" in readonly table \"types\""},
    };
    for (auto [code, message] : cases)
        EXPECT_EQ(s.failure(code).message, message) << code;

    // Lookups work but enumeration does not: pairs visits nothing and # gives 0, although Gain
    // still reads as 4. A missing key gives nil, not an error.
    CallResult r = s.run("local n = 0 for _ in pairs(types) do n = n + 1 end return n, #types, types.Gain, types.None");
    ASSERT_TRUE(r.valid());
    EXPECT_EQ(r.get<std::int64_t>(0), 0);
    EXPECT_EQ(r.get<std::int64_t>(1), 0);
    EXPECT_EQ(r.get<std::int64_t>(2), 4);
    EXPECT_EQ(lua_type(s.L, r.index(3)), LUA_TNIL);
}

TEST(ScriptTools, ReadonlyTablePublishingAndExtending)
{
    TestState s;
    s.view.set("keep", 1);
    // The filler's exception reaches the caller, and the global of the same name must keep its
    // earlier value, so nothing half-filled becomes visible to scripts.
    EXPECT_THROW(setTableReadonly(s.view, "keep", [](Table&) { throw std::runtime_error("filler failed"); }),
                 std::runtime_error);
    EXPECT_EQ(s.view.get<std::int64_t>("keep"), 1);

    s.succeed("existing = {a = 1}");
    // Without a filler the existing global table is locked as it stands. The message says
    // "overwrite", which shows that its entry a is still known.
    setTableReadonly(s.view, "existing");
    EXPECT_EQ(s.failure("existing.a = 2").message, "test:1: Cannot overwrite \"a\" in readonly table \"existing\"");

    setTableReadonly(s.view, "transport", [](Table& t) { t.rawSet("tempo", 120); });
    // Extending adds to a table that scripts can no longer write, and keeps the earlier entries:
    // 120 + 4 = 124. The table has to exist already, otherwise the call ends in LuaPanic.
    extendReadonlyTable(s.view, "transport", [](Table& t) { t.rawSet("grid", 4); });
    CallResult r = s.run("return transport.tempo + transport.grid");
    EXPECT_EQ(r.get<std::int64_t>(), 124);
    EXPECT_THROW(extendReadonlyTable(s.view, "missing", [](Table&) {}), LuaPanic);
}

TEST(ScriptTools, ErrorHandlerFindsTheScriptLine)
{
    TestState s;
    LuaError e = s.failure("\n\n\n\n\n\nerror('bad thing')");
    EXPECT_EQ(e, (LuaError{"test:7: bad thing", 7}));
    // A table used as error value has no text to show, yet the line is still found.
    e = s.failure("local t = {}\n\nerror(t)");
    EXPECT_EQ(e, (LuaError{kUnknownErrorMessage, 3}));
    e = s.failure("error(42)"); // numbers are not converted
    EXPECT_EQ(e.message, kUnknownErrorMessage);
    s.view.set("nativeFailure", makeFunction([] { throw std::runtime_error("from native code"); }));
    e = s.failure("local function f()\n  nativeFailure()\nend\nf()");
    EXPECT_EQ(e, (LuaError{"from native code", 2}));

    // Anything else on the stack reads as the unknown error.
    lua_pushinteger(s.L, 1);
    EXPECT_EQ(toLuaError(s.L, -1), std::nullopt);
    lua_pop(s.L, 1);
}

TEST(ScriptTools, ChunkNameIsTheTextCutAt508Bytes)
{
    // A cut name is 508 + 3 = 511 characters, or 512 bytes with the terminator. A text of exactly
    // 508 bytes gets no dots.
    std::string text600(600, 'a');
    std::string text508(508, 'b');
    EXPECT_EQ(std::string(chunkNameFor(text600).data()), text600.substr(0, 508) + "...");
    EXPECT_EQ(std::string(chunkNameFor(text508).data()), text508);
    EXPECT_EQ(std::string(chunkNameFor("").data()), "");
    EXPECT_EQ(std::string(chunkNameFor(std::string_view()).data()), ""); // no data at all
}

// A bounded pool over the system heap, standing in for the locked TLSF pool.
class TestPool
{
public:
    explicit TestPool(std::size_t capacity) : capacity_(capacity) {}
    void* malloc(std::size_t n) { return realloc(nullptr, n); }
    void* realloc(void* p, std::size_t n)
    {
        // The requested size sits two size_t before the pointer handed out, where the end of this
        // method stores it. realloc and free depend on that header to keep used_ right.
        std::size_t old = p ? static_cast<std::size_t*>(p)[-2] : 0;
        // The old size is already part of used_, so the subtraction cannot wrap. With capacity 100
        // and used_ 90, growing a block from 30 to 45 gives 105 and is refused; the old block
        // stays valid. The 16 header bytes are not counted.
        if (used_ - old + n > capacity_)
            return nullptr;
        auto* block = static_cast<std::size_t*>(std::realloc(p ? static_cast<std::size_t*>(p) - 2 : nullptr, n + 16));
        if (block == nullptr)
            return nullptr;
        // Updated after the system call has succeeded, so a failed request leaves the count as it
        // was.
        used_ = used_ - old + n;
        block[0] = n;
        return block + 2;
    }
    void free(void* p)
    {
        // There is no header to read in front of a null pointer.
        if (p == nullptr)
            return;
        used_ -= static_cast<std::size_t*>(p)[-2];
        std::free(static_cast<std::size_t*>(p) - 2);
    }
    std::size_t used() const { return used_; }

private:
    std::size_t capacity_;
    std::size_t used_ = 0;
};

TEST(ScriptTools, PoolExhaustionIsAMemoryErrorInTheRunningCall)
{
    BasicRealtimeScriptEngine<TestPool> engine(256 * 1024);
    StateView state = engine.state();
    openScriptLibraries(state);
    state.setDefaultMessageHandler(&error_handler);
    // The new tables stay reachable through t, so the collector cannot free them and the loop must
    // run out of memory.
    ASSERT_EQ(state.loadText("local t = {} local i = 0 while true do i = i + 1 t[i] = {i} end", "=grow"), LUA_OK);
    ProtectedFunction grow = state.makeProtected(Reference::pop(state));
    // Loaded before the pool is exhausted, so the later call needs no compilation.
    ASSERT_EQ(state.loadText("return 1 + 1", "=small"), LUA_OK);
    ProtectedFunction small = state.makeProtected(Reference::pop(state));
    {
        // The optional lets the guard end before r does: r is created under it but examined after
        // the reset.
        std::optional<Morvel::Testing::NoAllocationGuard> guard(std::in_place);
        CallResult r = grow();
        EXPECT_EQ(guard->allocations(), 0u);
        guard.reset();
        EXPECT_EQ(r.status(), LUA_ERRMEM);
        EXPECT_EQ(errorOf(r), LuaError{}); // no message handler runs for memory errors
    }
    // The failed call's table is unreachable now; collecting it gives the pool room for the next
    // call.
    lua_gc(state, LUA_GCCOLLECT);
    CallResult r = small();
    ASSERT_TRUE(r.valid());
    EXPECT_EQ(r.get<std::int64_t>(), 2);
    EXPECT_LE(engine.pool().used(), 256u * 1024u);
}

// Takes every block the pool can still give, largest first, until released.
struct PoolHog
{
    Vesk::Memory::MemoryPool& pool;
    std::vector<void*> blocks;
    explicit PoolHog(Vesk::Memory::MemoryPool& p) : pool(p)
    {
        // Halving from 1 MiB down to 8 bytes, and repeating each size until it is refused, also
        // fills the small gaps that larger requests leave behind.
        for (std::size_t size = std::size_t(1) << 20; size >= 8; size /= 2)
            while (void* block = pool.malloc(size))
                blocks.push_back(block);
    }
    void release()
    {
        for (void* block : blocks)
            pool.free(block);
        // Clearing the list makes a second release harmless, which matters because the destructor
        // calls it again after an explicit one.
        blocks.clear();
    }
    ~PoolHog() { release(); }
};

TEST(ScriptTools, AMemoryErrorWhileTheArgumentsArePushedFailsThatCallOnly)
{
    BasicRealtimeScriptEngine<Vesk::Memory::MemoryPool> engine(256 * 1024);
    StateView state = engine.state();
    openScriptLibraries(state);
    state.setDefaultMessageHandler(&error_handler);
    ASSERT_EQ(state.loadText("local a, b = ... return type(a) .. ' ' .. type(b)", "=types"), LUA_OK);
    ProtectedFunction types = state.makeProtected(Reference::pop(state));
    // Static, so that the lambdas below can use it without a capture; a capturing lambda would not
    // convert to the plain function pointer in Row.
    static const std::string kLong(4096, 'x');
    // push places the arguments on the Lua stack and returns how many there are; types is what the
    // script reports once memory is available again.
    struct Row
    {
        const char* what;
        int (*push)(lua_State*);
        const char* types;
    };
    // In each row the first argument needs pool memory and the second is a simple value. The
    // second one shows after the recovery that count and order survived.
    const Row rows[] = {
        {"a long string",
         [](lua_State* L) {
             lua_pushlstring(L, kLong.data(), kLong.size());
             lua_pushinteger(L, 1);
             return 2;
         },
         "string number"},
        {"a table", [](lua_State* L) { return lua_createtable(L, 64, 0), lua_pushnil(L), 2; }, "table nil"},
        {"a closure",
         [](lua_State* L) {
             lua_pushinteger(L, 1);
             // The upvalue matters: a C function without upvalues is a light value in Lua and
             // would need no allocation.
             lua_pushcclosure(L, [](lua_State*) { return 0; }, 1);
             lua_pushboolean(L, 1);
             return 2;
         },
         "function boolean"},
        {"a userdata", [](lua_State* L) { return lua_newuserdatauv(L, 512, 0), lua_pushnil(L), 2; }, "userdata nil"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        lua_gc(state, LUA_GCCOLLECT); // no garbage an emergency collection could free
        int top = lua_gettop(state);
        // Created before the allocation guard, because its vector of blocks grows on the ordinary
        // heap.
        PoolHog hog(engine.pool());
        {
            std::optional<Morvel::Testing::NoAllocationGuard> guard(std::in_place);
            CallResult r = types.invoke(row.push);
            EXPECT_EQ(guard->allocations(), 0u);
            guard.reset();
            EXPECT_EQ(r.status(), LUA_ERRMEM);
            EXPECT_EQ(errorOf(r), LuaError{});
        }
        // The failed call's result is gone by now, so the stack must be back at the recorded
        // height; a leftover slot would add up over repeated failures.
        EXPECT_EQ(lua_gettop(state), top);
        hog.release();
        // The same arguments on the same function succeed once the blocks are back, so the failure
        // left no lasting damage.
        CallResult r = types.invoke(row.push);
        ASSERT_TRUE(r.valid()) << errorOf(r).message;
        EXPECT_EQ(r.get<std::string>(), row.types);
    }
}
} // namespace
