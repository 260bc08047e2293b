#pragma once

// The Lua sandbox every script-running processor embeds: a real-time script
// state on its own locked pool, the environment the user's script runs in,
// the API tables common to the sampler and the script module (instance,
// script, parameters, indicators, transport, print, tostring), the handlers
// the script registers, and the script's reads and writes of parameter and
// indicator values.

#include "ScriptEngine/EnvironmentVariables.h"
#include "ScriptEngine/Lua.h"
#include "ScriptEngine/RealtimeScriptEngine.h"
#include "ScriptEngine/ScriptCallbacks.h"
#include "ScriptEngine/ScriptTools.h"
#include "ScriptEngine/ValueToText.h"

#include "Engine/Observables.h"
#include "Engine/Parameters.h"
#include "Engine/ProcessingTypes.h"
#include "Engine/RealtimeNotifications.h"

#include "Memory/MemoryPool.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::Engine
{
class Module;
}

namespace Vesk::ScriptEngine
{
using RealtimeScriptEngine = BasicRealtimeScriptEngine<Memory::MemoryPool>;

// Posts a script's printed text, with the printing module, into the current
// block's notification queue; drops it while there is none.
class PrintHandler
{
public:
    Engine::RealtimeNotificationQueue* queue = nullptr;

    void post(const Engine::Module* module, const Text16& text) const noexcept;
    void print(const Engine::Module* module, std::string_view value) const noexcept;
    void print(const Engine::Module* module, double value) const noexcept;
    void print(const Engine::Module* module, long long value) const noexcept;
    void print(const Engine::Module* module, bool value) const noexcept;
    void print(const Engine::Module* module, Nil) const noexcept;
};

// A sorted vector of unique keys with lookup by bisection; string keys are
// looked up by view, so a key from Lua is never copied.
template <class Key, class Value>
class FlatMap
{
public:
    using Entry = std::pair<Key, Value>;

    template <class K>
    const Value* find(const K& key) const noexcept
    {
        auto it = lowerBound(key);
        return it != entries_.end() && !(key < it->first) ? &it->second : nullptr;
    }
    // Keeps the existing entry when the key is present; returns whether it
    // inserted.
    template <class K>
    bool insert(const K& key, Value value)
    {
        auto it = lowerBound(key);
        if (it != entries_.end() && !(key < it->first))
            return false;
        entries_.emplace(it, Key(key), std::move(value));
        return true;
    }
    void reserve(std::size_t n) { entries_.reserve(n); }
    std::size_t size() const noexcept { return entries_.size(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

private:
    template <class K>
    auto lowerBound(const K& key) const noexcept
    {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry& e, const K& k) { return e.first < k; });
    }
    std::vector<Entry> entries_;
};

class ScriptableProcessor
{
public:
    enum class Handler : std::int32_t
    {
        Init = 0,
        NoteOn = 1,
        NoteOff = 2,
        MidiCC = 3,
        Pitchbend = 4,
        TimeSignatureChange = 5,
        TempoChange = 6,
        PlayingStart = 7,
        PlayingStop = 8,
        GridDivision = 9,
        PerNoteController = 10,
        PerNotePitchbend = 11,
        PerNoteManagement = 12,
    };

    using Binder = std::function<void(StateView, Table&)>;

    // The parameter and observable lists and their elements must outlive the
    // sandbox unchanged; the sandbox writes their values in place. Throws
    // std::bad_function_call for an empty binder, std::bad_alloc when the pool
    // can't be made, ScriptError for a failing environment variable.
    ScriptableProcessor(const Engine::Module* module, std::uint32_t apiVersion, const Engine::Parameters& parameters,
                        const Engine::Observables& observables, const EnvironmentVariables& environmentVariables,
                        const Binder& binder, float sampleRate, std::uint64_t luaHeapBytes);
    ScriptableProcessor(const ScriptableProcessor&) = delete;
    ScriptableProcessor& operator=(const ScriptableProcessor&) = delete;

    // Compiles (text only) and runs the main chunk; the result of that call.
    // Throws Engine::ScriptSyntaxError {0, Lua's message} when it doesn't
    // compile.
    CallResult loadUserScript(std::string_view text);
    // The LuaError on top of the stack, or the unknown error.
    LuaError getError() const;

    // Throws std::runtime_error "A handler is already registered".
    void registerEventHandler(Handler handler, ProtectedFunction function);
    std::optional<ProtectedFunction> getEventHandler(Handler handler) const;
    std::optional<ProtectedFunction> getParameterHandler(std::string_view id) const;

    // The owner has read the parameter change handlers for good: later
    // registrations are checked but no longer stored (nothing would call them).
    void closeParameterHandlers() noexcept { parameterHandlersClosed = true; }

    // Writes the parameter's value where the script reads it, under a
    // protected call: when the state has no memory for the write, the script
    // reads the earlier value.
    void updateParameter(const Engine::BaseParameter& parameter) noexcept;
    void setTransport(const Engine::Transport::PlayheadInfo* newPlayhead) noexcept { playhead = newPlayhead; }
    void setProcessingState(ProcessingStateStub* state) noexcept { processingState = state; }

    const Engine::Module* owner;
    PrintHandler printHandler;
    RealtimeScriptEngine engine;
    Table environment;
    Table parameterReadTable;
    FlatMap<std::string, Engine::BaseParameter*> parametersById;
    FlatMap<std::string, Engine::BaseObservable*> observablesById;
    FlatMap<std::string, ProtectedFunction> parameterHandlers;
    FlatMap<Handler, ProtectedFunction> eventHandlers;
    float sampleRate;
    const Engine::Transport::PlayheadInfo* playhead = nullptr;
    ProcessingStateStub* processingState = nullptr;

private:
    bool parameterHandlersClosed = false;

    void writeParameter(lua_State* L);
    void writeObservable(lua_State* L);
    double timeInSeconds() const;
    double timeInQuarterNotes() const;
    const ProcessingState* currentState() const;
};

namespace scriptableProcessor::detail
{
// table[parameter.id] = the parameter's value as the script reads it (float,
// integer, option index or boolean); other kinds change nothing.
void updateParameterReadTable(const Table& table, const Engine::BaseParameter& parameter);
} // namespace scriptableProcessor::detail
} // namespace Vesk::ScriptEngine
