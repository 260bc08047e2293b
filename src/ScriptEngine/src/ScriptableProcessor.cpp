/*
 * Runs a user script in its own Lua state and connects it to a module's parameters, observables,
 * transport and print queue. The constructor builds the global tables, then copies chosen globals
 * into the environment that loadUserScript gives the chunk. Script writes go through __newindex
 * hooks, which check and clamp a value before storing it in an atomic; parameter reads come from a
 * plain table that must be refreshed when a value changes. Registered handlers are kept as
 * protected functions for the caller to fetch. The closures capture a bare this pointer, so the
 * object must stay at one address while its Lua state can run.
 */
#include "ScriptEngine/ScriptableProcessor.h"

#include "ScriptEngine/Keys.h"

#include "Engine/Records.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Vesk::ScriptEngine
{
using namespace Engine;

// Reads the text up to its terminator, so the caller must pass a terminated Text16. Without a
// queue the message is silently dropped.
void PrintHandler::post(const Module* module, const Text16& text) const noexcept
{
    if (queue == nullptr)
        return;
    LuaScriptMessage message;
    message.module = module;
    message.text.assign(std::string_view(text.data()));
    queue->push(message);
}

namespace
{
template <class T>
void render(const PrintHandler& handler, const Module* module, T value) noexcept
{
    // Tested here as well as in post, so that no text is formatted when there is no queue to
    // receive it.
    if (handler.queue == nullptr)
        return;
    Text16 text{};
    StringConversion::tostring(text, value);
    handler.post(module, text);
}

// Capacity reserved for eventHandlers. It must not fall below the number of distinct Handler
// values: each can be registered once, and one beyond the reservation would make the map grow.
constexpr std::size_t kHandlerCount = 13;

// An exception that leaves a bound function becomes the script's error value, so this text is what
// the script gets to see.
[[noreturn]] void throwInvalid(std::string text)
{
    throw std::invalid_argument(std::move(text));
}

float clampToRange(float v, const MinMax<float>& range) noexcept
{
    // Both comparisons below are false for NaN, which would then pass through unclamped and be
    // stored.
    if (std::isnan(v))
        return range.min;
    return v < range.min ? range.min : (v > range.max ? range.max : v);
}

// Compares at the full width of lua_Integer and narrows only a value known to be in range. With a
// range of 0 to 10, 4294967297 gives 10; narrowing first would have turned it into 1.
std::int32_t clampInteger(lua_Integer v, std::int32_t minimum, std::int32_t maximum) noexcept
{
    return v < minimum ? minimum : (v > maximum ? maximum : static_cast<std::int32_t>(v));
}
} // namespace

void PrintHandler::print(const Module* module, std::string_view value) const noexcept
{
    render(*this, module, value);
}
void PrintHandler::print(const Module* module, double value) const noexcept
{
    render(*this, module, value);
}
void PrintHandler::print(const Module* module, long long value) const noexcept
{
    render(*this, module, value);
}
void PrintHandler::print(const Module* module, bool value) const noexcept
{
    render(*this, module, value);
}
void PrintHandler::print(const Module* module, Nil) const noexcept
{
    render(*this, module, nil_value{});
}

namespace scriptableProcessor::detail
{
// Copies the stored value into the table that scripts read. The raw set bypasses metamethods, and
// the key is the parameter's id. It has to run after a change to audioValue, or scripts go on
// reading the old value.
void updateParameterReadTable(const Table& table, const BaseParameter& parameter)
{
    auto set = [&](auto value) { table.rawSet(std::string_view(parameter.id), value); };
    // Float values are widened to double, and integer and enumeration values to lua_Integer, so
    // that scripts see the matching Lua number subtype. Relaxed loads are enough because each
    // value stands alone and orders no other memory.
    visitParameterKind(parameter, [&]<typename P>(const P& p) {
        if constexpr (std::is_same_v<P, FloatParameter>)
            set(static_cast<double>(p.audioValue.load(std::memory_order_relaxed)));
        else if constexpr (std::is_same_v<P, IntegerParameter>)
            set(static_cast<lua_Integer>(p.audioValue.load(std::memory_order_relaxed)));
        else if constexpr (std::is_same_v<P, EnumParameter>)
            set(static_cast<lua_Integer>(p.audioValue.load(std::memory_order_relaxed)));
        else
            set(p.audioValue.load(std::memory_order_relaxed));
    });
}
} // namespace scriptableProcessor::detail

// The environment table is created from the engine's state, so engine has to be initialised before
// environment. Parameters and observables are kept as raw pointers taken from the given
// collections and must outlive this object.
ScriptableProcessor::ScriptableProcessor(const Module* module, std::uint32_t apiVersion, const Parameters& parameters,
                                         const Observables& observables,
                                         const EnvironmentVariables& environmentVariables, const Binder& binder,
                                         float rate, std::uint64_t luaHeapBytes)
    : owner(module), engine(luaHeapBytes), environment(engine.state().createTable()), sampleRate(rate)
{
    StateView state = engine.state();
    eventHandlers.reserve(kHandlerCount); // registrations never reallocate, even at run time
    state.setDefaultMessageHandler(&error_handler);
    openScriptLibraries(state);

    environmentVariables.loadIntoState(state);

    // The table exists for every API version, but onInit is added only from version 3 on.
    setTableReadonly(state, Keys::Script::table, [this, apiVersion](Table& t) {
        if (apiVersion >= 3)
            t.rawSet(Keys::Script::onInit, makeFunction([this](Callable handler) {
                         registerEventHandler(Handler::Init, engine.state().makeProtected(std::move(handler)));
                     }));
    });

    // parameters: a proxy whose reads come from the read table and whose
    // writes go through the hook.
    Table proxy = state.createTable();
    state.globals().rawSet(Keys::Parameters::table, proxy);
    Table metatable = state.createTable();
    parameterReadTable = state.createTable();
    // Fills the read table up front, so that a script can read a parameter before anything has
    // changed it.
    for (const auto& p : parameters)
        scriptableProcessor::detail::updateParameterReadTable(parameterReadTable, *p);
    parametersById.reserve(parameters.size());
    for (const auto& p : parameters)
        parametersById.insert(p->id, p.get());
    // Reading an unknown id finds nothing in the read table and gives nil, whereas writing one
    // raises an error in the hook.
    metatable.rawSet("__index", parameterReadTable);
    // Lua calls __newindex only for keys absent from the proxy itself. The values therefore live
    // in the separate read table; if they were stored in the proxy, later writes would skip the
    // hook.
    metatable.rawSet("__newindex", makeFunction([this](lua_State* L) { writeParameter(L); }));
    // Accepts any arguments and does nothing, so a script that declares its parameters still runs;
    // the parameters themselves come from the constructor's argument.
    proxy.rawSet(Keys::Parameters::add, makeFunction([](VariadicArgs) {}));
    if (apiVersion >= 3)
        proxy.rawSet(Keys::Parameters::onChange, makeFunction([this](std::string_view id, Callable handler) {
                         // A Callable argument also accepts nil or a missing value, so the binding
                         // doesn't refuse these and the test has to be made here.
                         if (handler.type() == LUA_TNIL || !handler.valid())
                             throwInvalid("Unable to register handler for parameter: " + std::string(id) +
                                          ". Handler must not be nil.");
                         // One handler per id: a second registration raises an error and the first
                         // handler stays. This test comes before the closed test, so a late
                         // duplicate raises too.
                         if (parameterHandlers.find(id) != nullptr)
                             throwInvalid("Unable to register handler for parameter: " + std::string(id));
                         // Once loading is over nothing reads the map again:
                         // a late handler would never run, so it isn't kept.
                         if (parameterHandlersClosed)
                             return;
                         parameterHandlers.insert(id, engine.state().makeProtected(std::move(handler)));
                     }));
    proxy.setMetatable(metatable);

    Table indicators = state.createTable();
    state.globals().rawSet(Keys::Observables::table, indicators);
    Table indicatorMetatable = state.createTable();
    observablesById.reserve(observables.size());
    for (const auto& o : observables)
        observablesById.insert(o->id, o.get());
    // The hook stores only in the observable and leaves the proxy unchanged, so repeated writes
    // keep reaching it. There is no __index, so a script that reads an observable back gets nil.
    indicatorMetatable.rawSet("__newindex", makeFunction([this](lua_State* L) { writeObservable(L); }));
    indicators.rawSet(Keys::Observables::add, makeFunction([](VariadicArgs) {}));
    indicators.setMetatable(indicatorMetatable);

    // The getters look at playhead when they are called, not when they are created, so they follow
    // whatever it points to at that time. Without a playhead they report defaults: time 0, tempo
    // 120, 4/4, and false for the three states.
    setTableReadonly(state, Keys::Transport::table, [this, apiVersion](Table& t) {
        t.rawSet("timeInSeconds", makeFunction([this] { return timeInSeconds(); }));
        t.rawSet("timeInQuarterNotes", makeFunction([this] { return timeInQuarterNotes(); }));
        t.rawSet("tempo", makeFunction([this] { return playhead != nullptr ? playhead->bpm : 120.0; }));
        t.rawSet("timeSignature", makeFunction([this] {
                     if (playhead == nullptr)
                         return std::tuple<lua_Integer, lua_Integer>{4, 4};
                     // Both returns name the same tuple type, which a lambda with a deduced return
                     // type requires.
                     return std::tuple<lua_Integer, lua_Integer>{
                         static_cast<std::uint32_t>(playhead->timeSignature.numerator),
                         static_cast<std::uint32_t>(playhead->timeSignature.denominator)};
                 }));
        t.rawSet("playingState", makeFunction([this] { return playhead != nullptr && playhead->isPlaying; }));
        t.rawSet("recordingState", makeFunction([this] { return playhead != nullptr && playhead->isRecording; }));
        t.rawSet("loopingState", makeFunction([this] { return playhead != nullptr && playhead->isLooping; }));
        if (apiVersion < 3)
            return;
        // Makes the registration function for one event. The event is captured by value because
        // the closure outlives this scope, and a second call for the same event raises an error
        // through registerEventHandler.
        auto registration = [this](Handler h) {
            return makeFunction([this, h](Callable handler) {
                registerEventHandler(h, engine.state().makeProtected(std::move(handler)));
            });
        };
        t.rawSet("onTimeSignatureChange", registration(Handler::TimeSignatureChange));
        t.rawSet("onTempoChange", registration(Handler::TempoChange));
        t.rawSet("onPlayingStart", registration(Handler::PlayingStart));
        t.rawSet("onPlayingStop", registration(Handler::PlayingStop));
    });

    // Replaces the global print with one that posts to the print queue. This has to come after
    // openScriptLibraries, which could otherwise put its own version back.
    pushRealtimePrint(state, [this](const Text16& text) { printHandler.post(owner, text); });
    lua_setglobal(state, Keys::print);
    pushRealtimeTostring(state);
    lua_setglobal(state, Keys::tostring);

    // Copies the values as they are now, so the tables and the replaced print and tostring must
    // already be in place. A global that isn't listed here is not copied into the script's
    // environment.
    for (const char* name : {Keys::assert, Keys::error, Keys::ipairs, Keys::math, Keys::next, Keys::pairs, Keys::print,
                             Keys::table, Keys::tostring, Keys::type, Keys::Instance::table, Keys::Parameters::table,
                             Keys::Observables::table, Keys::Script::table, Keys::Transport::table})
        environment.rawSet(name, state.get(name));

    if (!binder)
        throw std::bad_function_call();
    // Runs last, so the binder finds a filled environment and can add to it or replace entries.
    binder(state, environment);
}

namespace
{
// The target of a write hook (arguments: the proxy, the key, the value): the
// item named by a string key, found by bisection without copying the key.
template <class Item>
Item& writeTarget(lua_State* L, const FlatMap<std::string, Item*>& byId, std::string_view what)
{
    // The hook is an ordinary Lua function, so the shape of its first argument is checked and not
    // assumed.
    if (!detail::isTableLike(L, 1))
        detail::argumentError(L, 1, "table", "value is not a table or a userdata that can behave like one");
    // Tests the exact type because lua_isstring would also accept numbers. A key such as 1 is
    // refused here and not looked up as "1".
    if (lua_type(L, 2) != LUA_TSTRING)
        throwInvalid("Unknown " + std::string(what) + " ID (must be a string)");
    // The view points into the Lua string and stays valid while the key is on the stack, which
    // covers the lookup and the error text.
    std::string_view id = Stack<std::string_view>::get(L, 2);
    Item* const* found = byId.find(id);
    if (found == nullptr)
        throwInvalid("Unknown " + std::string(what) + " ID: " + std::string(id));
    return **found;
}

constexpr int kWrittenValue = 3;

// Requires a real Lua number: the string '0.5' is refused, although lua_tonumber could convert it.
// The check comes before the store, so a refused write leaves the target as it was.
void storeFloat(lua_State* L, std::atomic<float>& target, const MinMax<float>& range, const char* message)
{
    if (lua_type(L, kWrittenValue) != LUA_TNUMBER)
        throwInvalid(message);
    target.store(clampToRange(static_cast<float>(lua_tonumber(L, kWrittenValue)), range), std::memory_order_relaxed);
}

void storeInteger(lua_State* L, std::atomic<std::int32_t>& target, std::int32_t minimum, std::int32_t maximum,
                  const char* message)
{
    // Tests the integer subtype, so 3 is accepted while 3.0 and '3' are refused.
    if (!lua_isinteger(L, kWrittenValue))
        throwInvalid(message);
    target.store(clampInteger(lua_tointeger(L, kWrittenValue), minimum, maximum), std::memory_order_relaxed);
}

void storeBoolean(lua_State* L, std::atomic<bool>& target, const char* message)
{
    // Lua truthiness is not applied: 0 and nil are refused rather than taken as true and false.
    if (lua_type(L, kWrittenValue) != LUA_TBOOLEAN)
        throwInvalid(message);
    target.store(lua_toboolean(L, kWrittenValue) != 0, std::memory_order_relaxed);
}
} // namespace

// Finds the parameter, stores the checked value, then refreshes the read table. Each static_cast
// relies on the type tag matching the object's real class. A throw on the way leaves both the
// parameter and the read table unchanged.
void ScriptableProcessor::writeParameter(lua_State* L)
{
    BaseParameter& parameter = writeTarget(L, parametersById, "parameter");
    switch (parameter.type)
    {
    case ParameterType::Continuous: {
        auto& p = static_cast<FloatParameter&>(parameter);
        storeFloat(L, p.audioValue, p.scaler.range(), "Invalid value for Continuous parameter");
        break;
    }
    case ParameterType::Integral: {
        auto& p = static_cast<IntegerParameter&>(parameter);
        storeInteger(L, p.audioValue, p.minimum, p.maximum, "Invalid value for Integral parameter");
        break;
    }
    case ParameterType::Enumeration: {
        if (!lua_isinteger(L, kWrittenValue))
            throwInvalid("Invalid value for Enumeration parameter");
        auto& p = static_cast<EnumParameter&>(parameter);
        lua_Integer v = lua_tointeger(L, kWrittenValue);
        // The value is a zero-based option index. With three options last is 2, so 7 is stored as
        // 2 and -1 as 0. The size is made signed before the subtraction, so an empty list gives
        // -1, which is raised to 0 instead of wrapping round.
        lua_Integer last = std::max<lua_Integer>(static_cast<lua_Integer>(p.options.size()) - 1, 0);
        p.audioValue.store(static_cast<std::uint32_t>(v < 0 ? 0 : std::min(v, last)), std::memory_order_relaxed);
        break;
    }
    case ParameterType::Boolean:
        storeBoolean(L, static_cast<BooleanParameter&>(parameter).audioValue, "Invalid value for Boolean parameter");
        break;
    default:
        throw std::runtime_error("Unknown parameter type");
    }
    // Reloads the stored value instead of using the script's argument, so the script reads back
    // the clamped result.
    scriptableProcessor::detail::updateParameterReadTable(parameterReadTable, parameter);
}

void ScriptableProcessor::writeObservable(lua_State* L)
{
    BaseObservable& observable = writeTarget(L, observablesById, "observable");
    switch (observable.type)
    {
    case ObservableType::Float: {
        auto& o = static_cast<FloatObservable&>(observable);
        storeFloat(L, o.audioValue, o.scaler.range(), "Invalid value for Continuous observable");
        break;
    }
    case ObservableType::Integer: {
        auto& o = static_cast<IntegerObservable&>(observable);
        storeInteger(L, o.audioValue, o.minimum, o.maximum, "Invalid value for Integral observable");
        break;
    }
    case ObservableType::Boolean:
        storeBoolean(L, static_cast<BooleanObservable&>(observable).audioValue, "Invalid value for Boolean observable");
        break;
    default:
        throw std::runtime_error("Unknown observable type");
    }
}

// Dereferences processingState without a test, so callers must first make sure it isn't null. A
// processingState that is set but holds no state means there is no current time, and that throws.
const ProcessingState* ScriptableProcessor::currentState() const
{
    if (processingState->state == nullptr)
        throw std::runtime_error(kNoCurrentTimeMessage);
    return processingState->state;
}

double ScriptableProcessor::timeInSeconds() const
{
    if (playhead == nullptr)
        return 0.0;
    if (processingState == nullptr)
        return playhead->timeInSeconds;
    double offset = static_cast<double>(currentState()->offset);
    return playhead->timeInSeconds + offset / static_cast<double>(sampleRate);
}

// Turns the sample offset into seconds and then into beats. At 48000 Hz and 2 beats per second, an
// offset of 24000 samples is 0.5 s or 1 beat, so position 4 becomes 5.
double ScriptableProcessor::timeInQuarterNotes() const
{
    if (playhead == nullptr)
        return 0.0;
    double offset = processingState == nullptr ? 0.0 : static_cast<double>(currentState()->offset);
    return playhead->ppqPosition + (offset / static_cast<double>(sampleRate)) * playhead->beatsPerSecond;
}

void ScriptableProcessor::registerEventHandler(Handler handler, ProtectedFunction function)
{
    // The insert fails when the event already has a handler; the first one is kept and the script
    // gets an error.
    if (!eventHandlers.insert(handler, std::move(function)))
        throw std::runtime_error("A handler is already registered");
}

// Returns a copy with its own registry reference to the Lua function, or nullopt if the script
// registered none.
std::optional<ProtectedFunction> ScriptableProcessor::getEventHandler(Handler handler) const
{
    if (const ProtectedFunction* f = eventHandlers.find(handler))
        return *f;
    return std::nullopt;
}

std::optional<ProtectedFunction> ScriptableProcessor::getParameterHandler(std::string_view id) const
{
    if (const ProtectedFunction* f = parameterHandlers.find(id))
        return *f;
    return std::nullopt;
}

// Setting the table entry can raise a Lua error, for instance when memory runs out. This function
// is noexcept and may be called with no Lua call active, so the work is done inside runProtected.
void ScriptableProcessor::updateParameter(const BaseParameter& parameter) noexcept
{
    runProtected(engine.get(), [&](lua_State*) {
        scriptableProcessor::detail::updateParameterReadTable(parameterReadTable, parameter);
    });
}

// Reports failure in two ways: text that doesn't compile throws ScriptSyntaxError, while an error
// raised as the chunk runs comes back in the CallResult. That result holds its values on the Lua
// stack until it is destroyed.
CallResult ScriptableProcessor::loadUserScript(std::string_view text)
{
    StateView state = engine.state();
    ChunkName name = chunkNameFor(text);
    if (state.loadText(text, name.data()) != LUA_OK)
    {
        const char* message = lua_tostring(state, -1);
        // The error is built before the pop because message points into a string owned by Lua,
        // which may be collected once it leaves the stack. lua_tostring gives null if the value
        // isn't text.
        ScriptSyntaxError error{0, message != nullptr ? message : kUnknownErrorMessage};
        lua_pop(state, 1);
        throw error;
    }
    // Needs the compiled chunk on top of the stack, so it must come before Reference::pop takes
    // the chunk off.
    setChunkEnvironment(state, -1, environment);
    ProtectedFunction chunk = state.makeProtected(Reference::pop(state));
    return chunk();
}

// Reads the value on top of the stack, so it has to be called while the error is still there. If
// that can't be read as an error, an empty LuaError is returned.
LuaError ScriptableProcessor::getError() const
{
    if (auto e = toLuaError(engine.get(), -1))
        return *e;
    return LuaError{};
}
} // namespace Vesk::ScriptEngine
