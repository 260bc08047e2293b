#pragma once

// The small binding layer between native code and Lua 5.4 (the C++ build of
// Lua, so a Lua error unwinds native frames and runs their destructors).
//
//  - StateView: a non-owning view of a lua_State.
//  - Reference / Table: registry references that release themselves.
//  - ProtectedFunction / CallResult: protected calls under a message handler;
//    a result keeps the returned values (or the error object) on the stack
//    until it is released.
//  - pushFunction / makeFunction: native callables (lambdas holding `this`)
//    as Lua closures. Arguments are checked strictly: an integer parameter
//    takes only a Lua integer (100.0 is refused), a number parameter any Lua
//    number and never a numeric string, a std::optional parameter that is
//    absent, nil or of another type is "not given". A std::exception thrown by
//    the callable becomes a Lua error whose value is exactly its text; nothing
//    else is caught.
//  - overload(f, g, ...): the first candidate whose argument count and types
//    match is called; otherwise "sol: no matching function call takes this
//    number of arguments and the specified types".
//  - UsertypeBuilder: native objects as userdata with properties and methods;
//    every metatable this layer creates hides itself with __metatable.
//
// Nothing here allocates from the system heap on its success paths: closures,
// userdata and references live in the state's own memory.

#include <lua.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Vesk::ScriptEngine
{
// Thrown by the panic function: a Lua error raised outside any protected call.
class LuaPanic : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A chunk that failed to compile or raised an error when run with runScript.
class ScriptError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Nil
{
};
inline constexpr Nil nil{};

// The arguments of a call from a stack index up to the top.
class VariadicArgs
{
public:
    VariadicArgs(lua_State* state, int first) noexcept
        : state_(state), first_(first), last_(lua_gettop(state))
    {
    }
    lua_State* state() const noexcept { return state_; }
    int first() const noexcept { return first_; }
    int last() const noexcept { return last_; }
    int size() const noexcept { return last_ >= first_ ? last_ - first_ + 1 : 0; }

private:
    lua_State* state_;
    int first_;
    int last_;
};

namespace detail
{
// Registry keys: the addresses of these objects.
inline char defaultHandlerKey;
inline char instructionBudgetKey;

[[noreturn]] void argumentError(lua_State* L, int index, const char* expected, const char* reason);
[[noreturn]] void noMatchingOverload(lua_State* L);
void hideMetatable(lua_State* L, int metatableIndex);
bool hasCallMetamethod(lua_State* L, int index);
bool isTableLike(lua_State* L, int index);
} // namespace detail

// ---------------------------------------------------------------- references

class Reference
{
public:
    Reference() noexcept = default;
    // A reference to the value at `index` (nil for an absent argument); the
    // stack is unchanged.
    static Reference fromStack(lua_State* L, int index)
    {
        if (lua_type(L, index) == LUA_TNONE)
            lua_pushnil(L);
        else
            lua_pushvalue(L, index);
        return pop(L);
    }
    // Takes the value on top of the stack and pops it.
    static Reference pop(lua_State* L) { return Reference(L, luaL_ref(L, LUA_REGISTRYINDEX)); }

    Reference(const Reference& other) : state_(other.state_)
    {
        if (other.valid())
        {
            other.push();
            ref_ = luaL_ref(state_, LUA_REGISTRYINDEX);
        }
        else
        {
            ref_ = other.ref_;
        }
    }
    Reference(Reference&& other) noexcept : state_(other.state_), ref_(other.ref_) { other.ref_ = LUA_NOREF; }
    Reference& operator=(Reference other) noexcept
    {
        std::swap(state_, other.state_);
        std::swap(ref_, other.ref_);
        return *this;
    }
    ~Reference() { reset(); }

    void reset() noexcept
    {
        if (state_ != nullptr && ref_ != LUA_NOREF && ref_ != LUA_REFNIL)
            luaL_unref(state_, LUA_REGISTRYINDEX, ref_);
        ref_ = LUA_NOREF;
    }

    // False for an empty reference; a reference to nil is valid.
    bool valid() const noexcept { return state_ != nullptr && ref_ != LUA_NOREF; }
    lua_State* state() const noexcept { return state_; }
    // Pushes the value (nil for an empty reference).
    void push() const
    {
        if (valid())
            lua_rawgeti(state_, LUA_REGISTRYINDEX, ref_);
        else
            lua_pushnil(state_);
    }
    // Lua type of the value; LUA_TNONE for an empty reference.
    int type() const
    {
        if (!valid())
            return LUA_TNONE;
        push();
        int t = lua_type(state_, -1);
        lua_pop(state_, 1);
        return t;
    }
    template <class T>
    bool is() const;
    template <class T>
    T as() const;

protected:
    Reference(lua_State* L, int ref) noexcept : state_(L), ref_(ref) {}

private:
    lua_State* state_ = nullptr;
    int ref_ = LUA_NOREF;
};

class Table : public Reference
{
public:
    Table() noexcept = default;
    explicit Table(Reference r) : Reference(std::move(r)) {}
    static Table create(lua_State* L, int arrayHint = 0, int recordHint = 0)
    {
        lua_createtable(L, arrayHint, recordHint);
        return Table(Reference::pop(L));
    }
    static Table fromStack(lua_State* L, int index) { return Table(Reference::fromStack(L, index)); }

    // Reads with metamethods (like t[k] in Lua).
    template <class T = Reference, class K>
    T get(const K& key) const;
    // Writes with metamethods (like t[k] = v in Lua).
    template <class K, class V>
    const Table& set(const K& key, const V& value) const;
    // Writes without metamethods.
    template <class K, class V>
    const Table& rawSet(const K& key, const V& value) const;

    void setMetatable(const Table& metatable) const
    {
        push();
        metatable.push();
        lua_setmetatable(state(), -2);
        lua_pop(state(), 1);
    }
    // The metatable, or an empty table reference when there is none.
    Table metatable() const
    {
        push();
        if (lua_getmetatable(state(), -1) == 0)
        {
            lua_pop(state(), 1);
            return Table();
        }
        Table result(Reference::pop(state()));
        lua_pop(state(), 1);
        return result;
    }
    // Visits every entry (lua_next order); f(L, keyIndex, valueIndex). The
    // visitor must leave the stack as it found it.
    template <class F>
    void forEach(F&& f) const
    {
        lua_State* L = state();
        push();
        int t = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, t) != 0)
        {
            f(L, lua_gettop(L) - 1, lua_gettop(L));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
};

// ------------------------------------------------------------- stack access

// Stack<T>: push(L, value) → number of values pushed; is(L, index) → whether
// the value there is acceptable (never raises); get(L, index) → the value,
// after `is`; check(L, index) → the value, or the argument error.
template <class T, class Enable = void>
struct Stack;

template <>
struct Stack<bool>
{
    static int push(lua_State* L, bool v) { return lua_pushboolean(L, v), 1; }
    static bool is(lua_State* L, int i) { return lua_type(L, i) == LUA_TBOOLEAN; }
    static bool get(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
    static bool check(lua_State* L, int i)
    {
        if (!is(L, i))
            detail::argumentError(L, i, "boolean", "not a boolean");
        return get(L, i);
    }
};

template <class T>
struct Stack<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
{
    static int push(lua_State* L, T v) { return lua_pushinteger(L, static_cast<lua_Integer>(v)), 1; }
    static bool is(lua_State* L, int i) { return lua_isinteger(L, i) != 0; }
    // The low bits of the Lua integer (-1 as uint32 reads 4294967295).
    static T get(lua_State* L, int i) { return static_cast<T>(lua_tointeger(L, i)); }
    static T check(lua_State* L, int i)
    {
        if (!is(L, i))
            detail::argumentError(L, i, "number",
                                  "not a numeric type that fits exactly an integer (number maybe has significant decimals)");
        return get(L, i);
    }
};

template <class T>
struct Stack<T, std::enable_if_t<std::is_floating_point_v<T>>>
{
    static int push(lua_State* L, T v) { return lua_pushnumber(L, static_cast<lua_Number>(v)), 1; }
    static bool is(lua_State* L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
    static T get(lua_State* L, int i) { return static_cast<T>(lua_tonumber(L, i)); }
    static T check(lua_State* L, int i)
    {
        if (!is(L, i))
            detail::argumentError(L, i, "number", "not a numeric type");
        return get(L, i);
    }
};

template <>
struct Stack<std::string_view>
{
    static int push(lua_State* L, std::string_view v) { return lua_pushlstring(L, v.data(), v.size()), 1; }
    static bool is(lua_State* L, int i) { return lua_type(L, i) == LUA_TSTRING; }
    // A view of Lua's own string: valid while the value stays on the stack.
    static std::string_view get(lua_State* L, int i)
    {
        std::size_t n = 0;
        const char* s = lua_tolstring(L, i, &n);
        return {s, n};
    }
    static std::string_view check(lua_State* L, int i)
    {
        if (!is(L, i))
            detail::argumentError(L, i, "string", "not a string");
        return get(L, i);
    }
};

template <>
struct Stack<std::string>
{
    static int push(lua_State* L, const std::string& v) { return Stack<std::string_view>::push(L, v); }
    static bool is(lua_State* L, int i) { return Stack<std::string_view>::is(L, i); }
    static std::string get(lua_State* L, int i) { return std::string(Stack<std::string_view>::get(L, i)); }
    static std::string check(lua_State* L, int i) { return std::string(Stack<std::string_view>::check(L, i)); }
};

template <>
struct Stack<const char*>
{
    static int push(lua_State* L, const char* v) { return lua_pushstring(L, v), 1; }
};
template <std::size_t N>
struct Stack<char[N]>
{
    static int push(lua_State* L, const char (&v)[N]) { return lua_pushstring(L, v), 1; }
};

template <>
struct Stack<Nil>
{
    static int push(lua_State* L, Nil) { return lua_pushnil(L), 1; }
    static bool is(lua_State* L, int i) { return lua_isnoneornil(L, i); }
    static Nil get(lua_State*, int) { return {}; }
    static Nil check(lua_State*, int) { return {}; }
};

// Any value, taken as a registry reference.
template <>
struct Stack<Reference>
{
    static int push(lua_State* L, const Reference& r)
    {
        if (r.valid())
            r.push();
        else
            lua_pushnil(L);
        return 1;
    }
    static bool is(lua_State*, int) { return true; }
    static Reference get(lua_State* L, int i) { return Reference::fromStack(L, i); }
    static Reference check(lua_State* L, int i) { return get(L, i); }
};

// A table, or a userdata that can be indexed like one.
template <>
struct Stack<Table>
{
    static int push(lua_State* L, const Table& t) { return Stack<Reference>::push(L, t); }
    static bool is(lua_State* L, int i) { return detail::isTableLike(L, i); }
    static Table get(lua_State* L, int i) { return Table::fromStack(L, i); }
    static Table check(lua_State* L, int i)
    {
        if (!is(L, i))
            detail::argumentError(L, i, "table", "value is not a table or a userdata that can behave like one");
        return get(L, i);
    }
};

// A value that can be called: a function, a table or userdata whose metatable
// has __call, or nil (held like a function; calling it fails later).
class Callable : public Reference
{
public:
    Callable() noexcept = default;
    explicit Callable(Reference r) : Reference(std::move(r)) {}
};

template <>
struct Stack<Callable>
{
    static int push(lua_State* L, const Callable& c) { return Stack<Reference>::push(L, c); }
    static bool is(lua_State* L, int i)
    {
        switch (lua_type(L, i))
        {
        case LUA_TNONE:
        case LUA_TNIL:
        case LUA_TFUNCTION:
            return true;
        case LUA_TTABLE:
        case LUA_TUSERDATA:
            return detail::hasCallMetamethod(L, i);
        default:
            return false;
        }
    }
    static Callable get(lua_State* L, int i) { return Callable(Reference::fromStack(L, i)); }
    static Callable check(lua_State* L, int i)
    {
        int t = lua_type(L, i);
        if ((t == LUA_TTABLE || t == LUA_TUSERDATA) && !is(L, i))
        {
            if (lua_getmetatable(L, i) == 0)
                detail::argumentError(L, i, "function", "value is not a function and does not have overriden metatable");
            lua_pop(L, 1);
            detail::argumentError(L, i, "function",
                                  "value's metatable does not have __call overridden in metatable, cannot call this type");
        }
        if (!is(L, i))
            detail::argumentError(L, i, "function", "must be a function or table or a userdata");
        return get(L, i);
    }
};

template <class T>
struct Stack<std::optional<T>>
{
    static int push(lua_State* L, const std::optional<T>& v)
    {
        if (v)
            return Stack<T>::push(L, *v);
        lua_pushnil(L);
        return 1;
    }
};

template <class T>
int push(lua_State* L, const T& value)
{
    return Stack<std::remove_cv_t<T>>::push(L, value);
}

template <class T>
bool Reference::is() const
{
    if (!valid())
        return false;
    push();
    bool r = Stack<T>::is(state_, -1);
    lua_pop(state_, 1);
    return r;
}

template <class T>
T Reference::as() const
{
    push();
    T r = Stack<T>::get(state_, -1);
    lua_pop(state_, 1);
    return r;
}

template <class T, class K>
T Table::get(const K& key) const
{
    lua_State* L = state();
    push();
    ScriptEngine::push(L, key);
    lua_gettable(L, -2);
    if constexpr (std::is_same_v<T, Reference>)
    {
        Reference r = Reference::pop(L);
        lua_pop(L, 1);
        return r;
    }
    else
    {
        T r = Stack<T>::get(L, -1);
        lua_pop(L, 2);
        return r;
    }
}

template <class K, class V>
const Table& Table::set(const K& key, const V& value) const
{
    lua_State* L = state();
    push();
    ScriptEngine::push(L, key);
    ScriptEngine::push(L, value);
    lua_settable(L, -3);
    lua_pop(L, 1);
    return *this;
}

template <class K, class V>
const Table& Table::rawSet(const K& key, const V& value) const
{
    lua_State* L = state();
    push();
    ScriptEngine::push(L, key);
    ScriptEngine::push(L, value);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    return *this;
}

// --------------------------------------------------------- native functions

namespace detail
{
template <class T>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)>
{
    using Result = R;
    using Arguments = std::tuple<A...>;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)>
{
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)>
{
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)>
{
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)>
{
};
template <class F, class = void>
struct CallableSignature : Signature<F>
{
};
template <class F>
struct CallableSignature<F, std::void_t<decltype(&F::operator())>> : Signature<decltype(&F::operator())>
{
};

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool isTuple = false;
template <class... T>
inline constexpr bool isTuple<std::tuple<T...>> = true;

template <class T>
struct UsertypeKey;
template <class T>
struct Function;

// Types that travel by value through Stack<T>; any other class taken by
// reference is a native object bound with UsertypeBuilder.
template <class T>
inline constexpr bool isStackValue =
    std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, Reference> || std::is_same_v<T, Table> || std::is_same_v<T, Callable> ||
    std::is_same_v<T, Nil> || std::is_same_v<T, VariadicArgs> || isOptional<T>;

// One argument: how many stack slots it takes (0 for injected values).
template <class P, class = void>
struct Argument
{
    using Value = std::remove_cv_t<std::remove_reference_t<P>>;
    static constexpr int slots = 1;
    static bool matches(lua_State* L, int i) { return Stack<Value>::is(L, i); }
    static Value take(lua_State* L, int i) { return Stack<Value>::check(L, i); }
};
template <>
struct Argument<lua_State*>
{
    static constexpr int slots = 0;
    static bool matches(lua_State*, int) { return true; }
    static lua_State* take(lua_State* L, int) { return L; }
};
template <>
struct Argument<VariadicArgs>
{
    static constexpr int slots = 0; // takes what is left
    static bool matches(lua_State*, int) { return true; }
    static VariadicArgs take(lua_State* L, int i) { return VariadicArgs(L, i); }
};
template <class P>
struct Argument<P, std::enable_if_t<isOptional<std::remove_cv_t<std::remove_reference_t<P>>>>>
{
    using Value = typename std::remove_cv_t<std::remove_reference_t<P>>::value_type;
    static constexpr int slots = 1;
    static bool matches(lua_State*, int) { return true; }
    static std::optional<Value> take(lua_State* L, int i)
    {
        if (Stack<Value>::is(L, i) && !lua_isnoneornil(L, i))
            return Stack<Value>::get(L, i);
        return std::nullopt;
    }
};
// A native object bound with UsertypeBuilder, taken by reference.
template <class P>
struct Argument<P, std::enable_if_t<std::is_lvalue_reference_v<P> &&
                                    std::is_class_v<std::remove_cv_t<std::remove_reference_t<P>>> &&
                                    !isStackValue<std::remove_cv_t<std::remove_reference_t<P>>>>>
{
    using Object = std::remove_cv_t<std::remove_reference_t<P>>;
    static constexpr int slots = 1;
    static bool matches(lua_State* L, int i) { return UsertypeKey<Object>::test(L, i) != nullptr; }
    static Object& take(lua_State* L, int i) { return UsertypeKey<Object>::check(L, i); }
};

template <class Args>
struct ArgumentList;
template <class... A>
struct ArgumentList<std::tuple<A...>>
{
    static constexpr int fixed = (Argument<A>::slots + ... + 0);
    static constexpr bool variadic = (std::is_same_v<std::remove_cv_t<std::remove_reference_t<A>>, VariadicArgs> || ...);

    static bool matches([[maybe_unused]] lua_State* L, int first)
    {
        int count = lua_gettop(L) - first + 1;
        if (variadic ? count < fixed : count != fixed)
            return false;
        int i = first;
        return ((Argument<A>::matches(L, i) && ((i += Argument<A>::slots), true)) && ...);
    }

    template <class F>
    static decltype(auto) invoke(lua_State* L, int first, F& f)
    {
        return invokeAt(L, first, f, std::index_sequence_for<A...>{});
    }

private:
    template <std::size_t K>
    static constexpr int slotOf()
    {
        constexpr int slots[] = {Argument<A>::slots..., 0};
        int s = 0;
        for (std::size_t j = 0; j < K; ++j)
            s += slots[j];
        return s;
    }
    template <class F, std::size_t... K>
    static decltype(auto) invokeAt([[maybe_unused]] lua_State* L, [[maybe_unused]] int first, F& f,
                                   std::index_sequence<K...>)
    {
        // Braced initialisation evaluates the checks left to right.
        return std::apply(f, std::tuple<decltype(Argument<A>::take(L, 0))...>{
                                 Argument<A>::take(L, first + slotOf<K>())...});
    }
};

template <class R>
int pushResult(lua_State* L, R&& r)
{
    using V = std::remove_cv_t<std::remove_reference_t<R>>;
    if constexpr (isTuple<V>)
        return std::apply([L](auto&&... v) { return (ScriptEngine::push(L, v) + ... + 0); }, r);
    else
        return ScriptEngine::push(L, r);
}

// Calls f with the arguments from `first` on; returns the number of results.
template <class F>
int callWith(lua_State* L, int first, F& f)
{
    using Sig = CallableSignature<F>;
    using List = ArgumentList<typename Sig::Arguments>;
    if constexpr (std::is_void_v<typename Sig::Result>)
    {
        List::invoke(L, first, f);
        return 0;
    }
    else
    {
        return pushResult(L, List::invoke(L, first, f));
    }
}

template <class F>
bool matchesArguments(lua_State* L, int first)
{
    return ArgumentList<typename CallableSignature<F>::Arguments>::matches(L, first);
}

template <class... F>
struct Overload
{
    std::tuple<F...> candidates;

    int operator()(lua_State* L) { return tryFrom<0>(L); }

    template <std::size_t K>
    int tryFrom(lua_State* L)
    {
        if constexpr (K == sizeof...(F))
        {
            noMatchingOverload(L);
        }
        else
        {
            auto& f = std::get<K>(candidates);
            if (matchesArguments<std::tuple_element_t<K, std::tuple<F...>>>(L, 1))
                return callWith(L, 1, f);
            return tryFrom<K + 1>(L);
        }
    }
};

template <class T>
inline constexpr bool isOverload = false;
template <class... F>
inline constexpr bool isOverload<Overload<F...>> = true;

// Runs a native call and turns a std::exception into a Lua error carrying
// exactly its text. Lua's own errors pass through untouched.
template <class Body>
int guarded(lua_State* L, Body&& body)
{
    int results = -1;
    try
    {
        results = body();
    }
    catch (const std::exception& e)
    {
        lua_pushstring(L, e.what());
    }
    if (results < 0)
        return lua_error(L);
    return results;
}

template <class Fn>
int trampoline(lua_State* L)
{
    Fn& f = *static_cast<Fn*>(lua_touserdata(L, lua_upvalueindex(1)));
    return guarded(L, [&] {
        if constexpr (isOverload<Fn>)
            return f(L);
        else
            return callWith(L, 1, f);
    });
}

template <class T>
inline char destructorKey;

template <class T>
int destroyUserdata(lua_State* L)
{
    void* p = lua_touserdata(L, 1);
    if (p != nullptr)
        static_cast<T*>(p)->~T();
    return 0;
}

// Pushes a new userdata holding a copy of `value`, with a hidden metatable
// whose __gc destroys it.
template <class T>
void pushOwned(lua_State* L, T value)
{
    void* p = lua_newuserdatauv(L, sizeof(T), 0);
    new (p) T(std::move(value));
    if constexpr (!std::is_trivially_destructible_v<T>)
    {
        if (lua_rawgetp(L, LUA_REGISTRYINDEX, &destructorKey<T>) == LUA_TNIL)
        {
            lua_pop(L, 1);
            lua_createtable(L, 0, 2);
            lua_pushcfunction(L, &destroyUserdata<T>);
            lua_setfield(L, -2, "__gc");
            hideMetatable(L, lua_gettop(L));
            lua_pushvalue(L, -1);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &destructorKey<T>);
        }
        lua_setmetatable(L, -2);
    }
}
} // namespace detail

// Pushes a native callable as a Lua closure. The callable is copied into the
// closure's memory; a lambda capturing `this` is the usual form.
template <class F>
void pushFunction(lua_State* L, F&& f)
{
    using Fn = std::decay_t<F>;
    detail::pushOwned<Fn>(L, std::forward<F>(f));
    lua_pushcclosure(L, &detail::trampoline<Fn>, 1);
}

// A native callable as a Lua value that can be stored in a table.
template <class F>
struct Function
{
    F f;
};
template <class F>
Function<std::decay_t<F>> makeFunction(F&& f)
{
    return {std::forward<F>(f)};
}
template <class F>
struct Stack<Function<F>>
{
    static int push(lua_State* L, const Function<F>& fn) { return pushFunction(L, fn.f), 1; }
};

template <class... F>
detail::Overload<std::decay_t<F>...> overload(F&&... f)
{
    return {{std::forward<F>(f)...}};
}

// A plain C function pushed as is.
struct CFunction
{
    lua_CFunction f;
};
template <>
struct Stack<CFunction>
{
    static int push(lua_State* L, CFunction fn) { return lua_pushcfunction(L, fn.f), 1; }
};

// ----------------------------------------------------------- protected calls

// The values a protected call returned, or its error object; they stay on the
// stack until the result is released (results are released in reverse order
// of creation).
class CallResult
{
public:
    CallResult(lua_State* L, int base, int first, int count, int status) noexcept
        : state_(L), base_(base), first_(first), count_(count), status_(status)
    {
    }
    CallResult(CallResult&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), base_(other.base_), first_(other.first_),
          count_(other.count_), status_(other.status_)
    {
    }
    CallResult(const CallResult&) = delete;
    CallResult& operator=(const CallResult&) = delete;
    CallResult& operator=(CallResult&&) = delete;
    ~CallResult()
    {
        if (state_ != nullptr)
            lua_settop(state_, base_);
    }

    bool valid() const noexcept { return status_ == LUA_OK || status_ == LUA_YIELD; }
    explicit operator bool() const noexcept { return valid(); }
    int status() const noexcept { return status_; }
    int count() const noexcept { return count_; }
    // Stack index of result k (0-based); on failure index 0 is the error.
    int index(int k = 0) const noexcept { return first_ + k; }
    lua_State* state() const noexcept { return state_; }
    template <class T>
    std::optional<T> get(int k = 0) const
    {
        if (k >= count_ || !Stack<T>::is(state_, index(k)))
            return std::nullopt;
        return Stack<T>::get(state_, index(k));
    }

private:
    lua_State* state_;
    int base_;
    int first_;
    int count_;
    int status_;
};

// Instructions a script may run in one call from native code (or in one pass
// of due timed callbacks) before it is stopped: far above what any reasonable handler, callback or top-level code
// uses, low enough that a script that never returns can't hang its thread.
inline constexpr std::int64_t kInstructionBudget = 50'000'000;
inline constexpr int kInstructionBudgetInterval = 1000;
inline constexpr const char* kInstructionBudgetMessage = "Script exceeded its instruction budget";

// Lua call levels a script may nest, the depth Lua itself allows for nested
// native calls. The instruction hook checks it, so a runaway recursion is
// stopped with its own error after at most one more hook interval of calls
// (a few hundred levels), long before it fills a processor's pool.
inline constexpr int kCallDepthLimit = 200;
inline constexpr const char* kCallDepthMessage = "Script exceeded its call depth limit";

// After a failed call, full collections bring the state back to what it
// used before the call: each one lets Lua shrink the grown stack and free
// half of the call records a deep failure left behind. They stop as soon as
// the state is within kRecoverySlack of its use before the call, or a
// collection frees less than that, and after kRecoveryCollections at most.
inline constexpr std::size_t kRecoverySlack = 2048;
inline constexpr int kRecoveryCollections = 16;

// Bytes the state holds (Lua's own count of its allocations).
inline std::size_t memoryInUse(lua_State* L) noexcept
{
    return static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT)) * 1024u + static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNTB));
}

namespace detail
{
void refillInstructionBudget(lua_State* L) noexcept;
// Collects after a failed call that left the state using more than
// `usedBefore` + kRecoverySlack; returns the collections it ran.
int recoverAfterFailedCall(lua_State* L, std::size_t usedBefore) noexcept;
}

// Gives `L` a full instruction budget when no script code is running on it
// (a call from native code); inside a running script it does nothing.
inline void startInstructionBudget(lua_State* L) noexcept
{
    lua_Debug ar;
    if (lua_getstack(L, 0, &ar) == 0)
        detail::refillInstructionBudget(L);
}

enum class InstructionBudget
{
    Refill,   // the call gets a budget of its own
    Continue, // the call spends what an earlier startInstructionBudget gave
};

namespace detail
{
template <class Push>
struct ProtectedPush
{
    Push* push;
    int count;
};

template <class Push>
int runProtectedPush(lua_State* L)
{
    auto* context = static_cast<ProtectedPush<Push>*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    context->count = (*context->push)(L);
    return context->count < 0 ? 0 : context->count;
}
} // namespace detail

// Runs push(L), which pushes values and returns how many (or -1 when the
// stack can't hold them), inside a protected call: a memory error while it
// allocates (a string, a table, a userdata) becomes this function's status
// instead of an error outside any protected call, which would reach the panic
// function and take the host down. On LUA_OK the values are on top of the
// stack and `count` says how many; otherwise the stack is as it was (a -1
// from push gives LUA_ERRMEM). push runs in a native frame of its own that
// starts empty: it can't reach the caller's stack values by index.
template <class Push>
int pushProtected(lua_State* L, Push&& push, int& count) noexcept
{
    using P = std::remove_reference_t<Push>;
    count = 0;
    if (!lua_checkstack(L, 2))
        return LUA_ERRMEM;
    int base = lua_gettop(L);
    detail::ProtectedPush<P> context{&push, -1};
    lua_pushcfunction(L, &detail::runProtectedPush<P>);
    lua_pushlightuserdata(L, &context);
    int status = lua_pcall(L, 1, LUA_MULTRET, 0);
    if (status == LUA_OK && context.count < 0)
        status = LUA_ERRMEM;
    if (status != LUA_OK)
    {
        lua_settop(L, base);
        return status;
    }
    count = lua_gettop(L) - base;
    return LUA_OK;
}

// Runs f(L), which leaves the stack as it found it, inside a protected call;
// the call's status (LUA_OK, or LUA_ERRMEM when f ran out of memory).
template <class F>
int runProtected(lua_State* L, F&& f) noexcept
{
    int count = 0;
    return pushProtected(L, [&f](lua_State* s) {
        f(s);
        return 0;
    }, count);
}

// A callable Lua value with the message handler it runs under.
class ProtectedFunction
{
public:
    ProtectedFunction() noexcept = default;
    ProtectedFunction(Reference function, Reference handler) noexcept
        : function_(std::move(function)), handler_(std::move(handler))
    {
    }

    const Reference& function() const noexcept { return function_; }
    const Reference& handler() const noexcept { return handler_; }
    bool valid() const noexcept { return function_.valid(); }

    // Calls with the values that pushArguments(L) pushes: it returns how
    // many, or -1 when the stack can't hold them (the call then fails as a
    // memory error without running). The pushes run under pushProtected, so
    // a memory error while they allocate fails this call and nothing else.
    template <class PushArguments>
    CallResult invoke(PushArguments&& pushArguments, InstructionBudget budget = InstructionBudget::Refill) const
    {
        lua_State* L = function_.state();
        int base = lua_gettop(L);
        int count = 0;
        int status = pushProtected(L, pushArguments, count);
        if (status != LUA_OK)
            return CallResult(L, base, base + 1, 0, status);
        return call(base, base + 1, count, budget);
    }

    // Calls with copies of the `count` values from stack index `first` on;
    // the values themselves stay where they are after the result is released.
    CallResult invokeWithStackValues(int first, int count, InstructionBudget budget = InstructionBudget::Refill) const
    {
        return call(lua_gettop(function_.state()), first, count, budget);
    }

    template <class... Args>
    CallResult operator()(const Args&... args) const
    {
        return invoke([&](lua_State* L) {
            if (!lua_checkstack(L, static_cast<int>(sizeof...(Args)) + 1))
                return -1;
            return (ScriptEngine::push(L, args) + ... + 0);
        });
    }

private:
    // Pushes the handler, the function and copies of the arguments, and
    // calls; everything above `base` belongs to the result. Pushing values
    // that exist already allocates nothing once the stack has room.
    CallResult call(int base, int first, int count, InstructionBudget budget) const
    {
        lua_State* L = function_.state();
        int top = lua_gettop(L);
        if (!lua_checkstack(L, count + 3))
            return CallResult(L, base, top + 1, 0, LUA_ERRMEM);
        int handlerIndex = 0;
        if (handler_.valid())
        {
            handler_.push();
            handlerIndex = top + 1;
        }
        function_.push();
        for (int i = 0; i < count; ++i)
            lua_pushvalue(L, first + i);
        if (budget == InstructionBudget::Refill)
            startInstructionBudget(L);
        std::size_t usedBefore = memoryInUse(L);
        int status = lua_pcall(L, count, LUA_MULTRET, handlerIndex);
        if (status != LUA_OK)
            detail::recoverAfterFailedCall(L, usedBefore);
        int firstResult = top + (handlerIndex != 0 ? 2 : 1);
        return CallResult(L, base, firstResult, lua_gettop(L) - firstResult + 1, status);
    }

    Reference function_;
    Reference handler_;
};

// -------------------------------------------------------------------- state

class StateView
{
public:
    explicit StateView(lua_State* L) noexcept : state_(L) {}
    lua_State* get() const noexcept { return state_; }
    operator lua_State*() const noexcept { return state_; }

    Table globals() const
    {
        lua_pushglobaltable(state_);
        return Table(Reference::pop(state_));
    }
    Table createTable(int arrayHint = 0, int recordHint = 0) const
    {
        return Table::create(state_, arrayHint, recordHint);
    }
    template <class T = Reference>
    T get(const char* global) const
    {
        lua_getglobal(state_, global);
        if constexpr (std::is_same_v<T, Reference>)
            return Reference::pop(state_);
        else if constexpr (std::is_same_v<T, Table>)
            return Table(Reference::pop(state_));
        else
        {
            T r = Stack<T>::get(state_, -1);
            lua_pop(state_, 1);
            return r;
        }
    }
    template <class V>
    void set(const char* global, const V& value) const
    {
        ScriptEngine::push(state_, value);
        lua_setglobal(state_, global);
    }

    // The message handler that protected functions made in this state run
    // under (none until one is set).
    void setDefaultMessageHandler(lua_CFunction handler) const
    {
        lua_pushcfunction(state_, handler);
        lua_rawsetp(state_, LUA_REGISTRYINDEX, &detail::defaultHandlerKey);
    }
    Reference defaultMessageHandler() const
    {
        if (lua_rawgetp(state_, LUA_REGISTRYINDEX, &detail::defaultHandlerKey) == LUA_TNIL)
        {
            lua_pop(state_, 1);
            return Reference();
        }
        return Reference::pop(state_);
    }
    ProtectedFunction makeProtected(Reference function) const
    {
        return ProtectedFunction(std::move(function), defaultMessageHandler());
    }

    // Compiles source text (never a precompiled chunk). On success the chunk
    // is pushed and LUA_OK returned; otherwise Lua's message is pushed.
    int loadText(std::string_view text, const char* chunkName) const
    {
        return luaL_loadbufferx(state_, text.data(), text.size(), chunkName, "t");
    }

    // Evaluates "return <expression>" as text in `environment` under the
    // default message handler and returns the single value. Failures throw
    // ScriptError.
    Reference evaluate(std::string_view expression, const Table& environment) const;

private:
    lua_State* state_;
};

// The name Lua shows for a chunk: its first 508 bytes, then "..." when the
// text is longer; zero-terminated.
using ChunkName = std::array<char, 512>;
ChunkName chunkNameFor(std::string_view text) noexcept;

// Sets the chunk on top of the stack's environment (its first upvalue).
void setChunkEnvironment(lua_State* L, int chunkIndex, const Table& environment);

// An owning Lua state with the given allocator; the panic function throws
// LuaPanic and the instruction budget is installed.
class State
{
public:
    State(lua_Alloc allocator, void* userData);
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
    StateView view() const noexcept { return StateView(state_); }
    lua_State* get() const noexcept { return state_; }

private:
    lua_State* state_;
};

// Opens the base, table and math libraries into the globals of `L`. The
// table library's `move` refuses ranges that no script needs (it runs in
// native code, out of reach of the instruction budget).
void openScriptLibraries(lua_State* L);

// ---------------------------------------------------------------- usertypes

namespace detail
{
struct UserdataHolder
{
    void* object;
    bool owned;
};

template <class T>
struct UsertypeKey
{
    static inline char key;
    static T* test(lua_State* L, int i)
    {
        if (lua_type(L, i) != LUA_TUSERDATA || lua_getmetatable(L, i) == 0)
            return nullptr;
        lua_rawgetp(L, LUA_REGISTRYINDEX, &key);
        bool same = lua_rawequal(L, -1, -2) != 0;
        lua_pop(L, 2);
        if (!same)
            return nullptr;
        return static_cast<T*>(static_cast<UserdataHolder*>(lua_touserdata(L, i))->object);
    }
    static T& check(lua_State* L, int i)
    {
        if (T* p = test(L, i))
            return *p;
        argumentError(L, i, "userdata", "value is not a valid userdata of this type");
    }
};

int usertypeIndex(lua_State* L);
int usertypeNewIndex(lua_State* L);

template <class T>
struct OwnedUserdata
{
    UserdataHolder holder;
    alignas(T) unsigned char storage[sizeof(T)];
};

template <class T>
int destroyOwned(lua_State* L)
{
    auto* holder = static_cast<UserdataHolder*>(lua_touserdata(L, 1));
    if (holder != nullptr && holder->owned && holder->object != nullptr)
    {
        static_cast<T*>(holder->object)->~T();
        holder->object = nullptr;
    }
    return 0;
}
} // namespace detail

// Pushes a userdata that refers to `object` (not owned; the caller keeps it
// alive while Lua can reach it). The type must be registered.
template <class T>
void pushReference(lua_State* L, T& object)
{
    auto* holder = static_cast<detail::UserdataHolder*>(lua_newuserdatauv(L, sizeof(detail::UserdataHolder), 0));
    *holder = {&object, false};
    lua_rawgetp(L, LUA_REGISTRYINDEX, &detail::UsertypeKey<T>::key);
    lua_setmetatable(L, -2);
}

// Pushes a userdata owning a copy of `value`. The type must be registered.
template <class T>
void pushValue(lua_State* L, T value)
{
    auto* u = static_cast<detail::OwnedUserdata<T>*>(lua_newuserdatauv(L, sizeof(detail::OwnedUserdata<T>), 0));
    u->holder = {nullptr, true};
    u->holder.object = new (u->storage) T(std::move(value));
    lua_rawgetp(L, LUA_REGISTRYINDEX, &detail::UsertypeKey<T>::key);
    lua_setmetatable(L, -2);
}

// Return values of native functions that hand Lua a bound native object: a
// copy that Lua owns, or a reference to an object the caller keeps alive.
template <class T>
struct Owned
{
    T value;
};
template <class T>
struct Ref
{
    T* object;
};
template <class T>
struct Stack<Owned<T>>
{
    static int push(lua_State* L, const Owned<T>& o) { return pushValue(L, o.value), 1; }
};
template <class T>
struct Stack<Ref<T>>
{
    static int push(lua_State* L, const Ref<T>& r) { return pushReference(L, *r.object), 1; }
};

// Registers how Lua sees a native type: properties read and written with a
// dot, methods called with a colon, functions reached through an instance
// (such as a constructor). Reading an unknown name gives nil; writing one, or
// a read-only property, raises an error.
template <class T>
class UsertypeBuilder
{
public:
    explicit UsertypeBuilder(lua_State* L) : state_(L)
    {
        lua_createtable(L, 0, 6);
        int mt = lua_gettop(L);
        lua_createtable(L, 0, 0); // getters
        lua_createtable(L, 0, 0); // setters
        lua_createtable(L, 0, 0); // methods and functions
        getters_ = Table::fromStack(L, mt + 1);
        setters_ = Table::fromStack(L, mt + 2);
        methods_ = Table::fromStack(L, mt + 3);
        lua_pushvalue(L, mt + 1);
        lua_pushvalue(L, mt + 3);
        lua_pushcclosure(L, &detail::usertypeIndex, 2);
        lua_setfield(L, mt, "__index");
        lua_pushvalue(L, mt + 2);
        lua_pushvalue(L, mt + 1);
        lua_pushcclosure(L, &detail::usertypeNewIndex, 2);
        lua_setfield(L, mt, "__newindex");
        if constexpr (!std::is_trivially_destructible_v<T>)
        {
            lua_pushcfunction(L, &detail::destroyOwned<T>);
            lua_setfield(L, mt, "__gc");
        }
        detail::hideMetatable(L, mt);
        lua_settop(L, mt);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &detail::UsertypeKey<T>::key);
    }

    // get(T&) → value; set(T&, value).
    template <class Get, class Set>
    UsertypeBuilder& property(const char* name, Get get, Set set)
    {
        getters_.rawSet(name, makeFunction(std::move(get)));
        setters_.rawSet(name, makeFunction(std::move(set)));
        return *this;
    }
    template <class Get>
    UsertypeBuilder& readonlyProperty(const char* name, Get get)
    {
        getters_.rawSet(name, makeFunction(std::move(get)));
        return *this;
    }
    // f(T&, arguments...): called as object:name(arguments...).
    template <class F>
    UsertypeBuilder& method(const char* name, F f)
    {
        methods_.rawSet(name, makeFunction(std::move(f)));
        return *this;
    }
    // f(arguments...): reached as object.name(arguments...).
    template <class F>
    UsertypeBuilder& function(const char* name, F f)
    {
        return method(name, std::move(f));
    }

private:
    lua_State* state_;
    Table getters_;
    Table setters_;
    Table methods_;
};

} // namespace Vesk::ScriptEngine
