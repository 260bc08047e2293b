#include "ScriptEngine/ScriptableProcessor.h"

#include "ScriptEngine/Keys.h"

#include "Engine/Records.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Vesk::ScriptEngine
{
using namespace Engine;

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
    if (handler.queue == nullptr)
        return;
    Text16 text{};
    StringConversion::tostring(text, value);
    handler.post(module, text);
}

constexpr std::size_t kHandlerCount = 13;

[[noreturn]] void throwInvalid(std::string text)
{
    throw std::invalid_argument(std::move(text));
}

float clampToRange(float v, const MinMax<float>& range) noexcept
{
    if (std::isnan(v))
        return range.min;
    return v < range.min ? range.min : (v > range.max ? range.max : v);
}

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
void updateParameterReadTable(const Table& table, const BaseParameter& parameter)
{
    lua_State* L = table.state();
    auto set = [&](auto value) { table.rawSet(std::string_view(parameter.id), value); };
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
    (void)L;
}
} // namespace scriptableProcessor::detail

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
    for (const auto& p : parameters)
        scriptableProcessor::detail::updateParameterReadTable(parameterReadTable, *p);
    parametersById.reserve(parameters.size());
    for (const auto& p : parameters)
        parametersById.insert(p->id, p.get());
    metatable.rawSet("__index", parameterReadTable);
    metatable.rawSet("__newindex", makeFunction([this](lua_State* L) { writeParameter(L); }));
    proxy.rawSet(Keys::Parameters::add, makeFunction([](VariadicArgs) {}));
    if (apiVersion >= 3)
        proxy.rawSet(Keys::Parameters::onChange, makeFunction([this](std::string id, Callable handler) {
                         if (handler.type() == LUA_TNIL || !handler.valid())
                             throwInvalid("Unable to register handler for parameter: " + id +
                                          ". Handler must not be nil.");
                         if (!parameterHandlers.insert(id, engine.state().makeProtected(std::move(handler))))
                             throwInvalid("Unable to register handler for parameter: " + id);
                     }));
    proxy.setMetatable(metatable);

    Table indicators = state.createTable();
    state.globals().rawSet(Keys::Observables::table, indicators);
    Table indicatorMetatable = state.createTable();
    observablesById.reserve(observables.size());
    for (const auto& o : observables)
        observablesById.insert(o->id, o.get());
    indicatorMetatable.rawSet("__newindex", makeFunction([this](lua_State* L) { writeObservable(L); }));
    indicators.rawSet(Keys::Observables::add, makeFunction([](VariadicArgs) {}));
    indicators.setMetatable(indicatorMetatable);

    setTableReadonly(state, Keys::Transport::table, [this, apiVersion](Table& t) {
        t.rawSet("timeInSeconds", makeFunction([this] { return timeInSeconds(); }));
        t.rawSet("timeInQuarterNotes", makeFunction([this] { return timeInQuarterNotes(); }));
        t.rawSet("tempo", makeFunction([this] { return playhead != nullptr ? playhead->bpm : 120.0; }));
        t.rawSet("timeSignature", makeFunction([this] {
                     if (playhead == nullptr)
                         return std::tuple<lua_Integer, lua_Integer>{4, 4};
                     return std::tuple<lua_Integer, lua_Integer>{
                         static_cast<std::uint32_t>(playhead->timeSignature.numerator),
                         static_cast<std::uint32_t>(playhead->timeSignature.denominator)};
                 }));
        t.rawSet("playingState", makeFunction([this] { return playhead != nullptr && playhead->isPlaying; }));
        t.rawSet("recordingState", makeFunction([this] { return playhead != nullptr && playhead->isRecording; }));
        t.rawSet("loopingState", makeFunction([this] { return playhead != nullptr && playhead->isLooping; }));
        if (apiVersion < 3)
            return;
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

    pushRealtimePrint(state, [this](const Text16& text) { printHandler.post(owner, text); });
    lua_setglobal(state, Keys::print);
    pushRealtimeTostring(state);
    lua_setglobal(state, Keys::tostring);

    for (const char* name : {Keys::assert, Keys::error, Keys::ipairs, Keys::math, Keys::next, Keys::pairs, Keys::print,
                             Keys::table, Keys::tostring, Keys::type, Keys::Instance::table, Keys::Parameters::table,
                             Keys::Observables::table, Keys::Script::table, Keys::Transport::table})
        environment.rawSet(name, state.get(name));

    if (!binder)
        throw std::bad_function_call();
    binder(state, environment);
}

void ScriptableProcessor::writeParameter(lua_State* L)
{
    if (!detail::isTableLike(L, 1))
        detail::argumentError(L, 1, "table", "value is not a table or a userdata that can behave like one");
    if (lua_type(L, 2) != LUA_TSTRING)
        throwInvalid("Unknown parameter ID (must be a string)");
    std::string_view id = Stack<std::string_view>::get(L, 2);
    BaseParameter* const* found = parametersById.find(id);
    if (found == nullptr)
        throwInvalid("Unknown parameter ID: " + std::string(id));
    BaseParameter& parameter = **found;
    const int value = 3;
    switch (parameter.type)
    {
    case ParameterType::Continuous: {
        if (lua_type(L, value) != LUA_TNUMBER)
            throwInvalid("Invalid value for Continuous parameter");
        auto& p = static_cast<FloatParameter&>(parameter);
        p.audioValue.store(clampToRange(static_cast<float>(lua_tonumber(L, value)), p.scaler.range()),
                           std::memory_order_relaxed);
        break;
    }
    case ParameterType::Integral: {
        if (!lua_isinteger(L, value))
            throwInvalid("Invalid value for Integral parameter");
        auto& p = static_cast<IntegerParameter&>(parameter);
        p.audioValue.store(clampInteger(lua_tointeger(L, value), p.minimum, p.maximum), std::memory_order_relaxed);
        break;
    }
    case ParameterType::Enumeration: {
        if (!lua_isinteger(L, value))
            throwInvalid("Invalid value for Enumeration parameter");
        auto& p = static_cast<EnumParameter&>(parameter);
        lua_Integer v = lua_tointeger(L, value);
        lua_Integer last = static_cast<lua_Integer>(p.options.size()) - 1;
        p.audioValue.store(static_cast<std::uint32_t>(v < 0 ? 0 : std::min(v, std::max<lua_Integer>(last, 0))),
                           std::memory_order_relaxed);
        break;
    }
    case ParameterType::Boolean: {
        if (lua_type(L, value) != LUA_TBOOLEAN)
            throwInvalid("Invalid value for Boolean parameter");
        static_cast<BooleanParameter&>(parameter).audioValue.store(lua_toboolean(L, value) != 0,
                                                                   std::memory_order_relaxed);
        break;
    }
    default:
        throw std::runtime_error("Unknown parameter type");
    }
    scriptableProcessor::detail::updateParameterReadTable(parameterReadTable, parameter);
}

void ScriptableProcessor::writeObservable(lua_State* L)
{
    if (!detail::isTableLike(L, 1))
        detail::argumentError(L, 1, "table", "value is not a table or a userdata that can behave like one");
    if (lua_type(L, 2) != LUA_TSTRING)
        throwInvalid("Unknown observable ID (must be a string)");
    std::string_view id = Stack<std::string_view>::get(L, 2);
    BaseObservable* const* found = observablesById.find(id);
    if (found == nullptr)
        throwInvalid("Unknown observable ID: " + std::string(id));
    BaseObservable& observable = **found;
    const int value = 3;
    switch (observable.type)
    {
    case ObservableType::Float: {
        if (lua_type(L, value) != LUA_TNUMBER)
            throwInvalid("Invalid value for Continuous observable");
        auto& o = static_cast<FloatObservable&>(observable);
        o.audioValue.store(clampToRange(static_cast<float>(lua_tonumber(L, value)), o.scaler.range()),
                           std::memory_order_relaxed);
        break;
    }
    case ObservableType::Integer: {
        if (!lua_isinteger(L, value))
            throwInvalid("Invalid value for Integral observable");
        auto& o = static_cast<IntegerObservable&>(observable);
        o.audioValue.store(clampInteger(lua_tointeger(L, value), o.minimum, o.maximum), std::memory_order_relaxed);
        break;
    }
    case ObservableType::Boolean: {
        if (lua_type(L, value) != LUA_TBOOLEAN)
            throwInvalid("Invalid value for Boolean observable");
        static_cast<BooleanObservable&>(observable).audioValue.store(lua_toboolean(L, value) != 0,
                                                                     std::memory_order_relaxed);
        break;
    }
    default:
        throw std::runtime_error("Unknown observable type");
    }
}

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

double ScriptableProcessor::timeInQuarterNotes() const
{
    if (playhead == nullptr)
        return 0.0;
    double offset = processingState == nullptr ? 0.0 : static_cast<double>(currentState()->offset);
    return playhead->ppqPosition + (offset / static_cast<double>(sampleRate)) * playhead->beatsPerSecond;
}

void ScriptableProcessor::registerEventHandler(Handler handler, ProtectedFunction function)
{
    if (!eventHandlers.insert(handler, std::move(function)))
        throw std::runtime_error("A handler is already registered");
}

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

void ScriptableProcessor::updateParameter(const BaseParameter& parameter)
{
    scriptableProcessor::detail::updateParameterReadTable(parameterReadTable, parameter);
}

CallResult ScriptableProcessor::loadUserScript(std::string_view text)
{
    StateView state = engine.state();
    ChunkName name = chunkNameFor(text);
    if (state.loadText(text, name.data()) != LUA_OK)
    {
        const char* message = lua_tostring(state, -1);
        ScriptSyntaxError error{0, message != nullptr ? message : kUnknownErrorMessage};
        lua_pop(state, 1);
        throw error;
    }
    setChunkEnvironment(state, -1, environment);
    ProtectedFunction chunk = state.makeProtected(Reference::pop(state));
    return chunk();
}

LuaError ScriptableProcessor::getError() const
{
    if (auto e = toLuaError(engine.get(), -1))
        return *e;
    return LuaError{};
}
} // namespace Vesk::ScriptEngine
