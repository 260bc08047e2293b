/*
 * Runs a script once in a temporary Lua state to find out which parameters, signals, observables
 * and outputs it declares. The constructor publishes the declaration tables for the API version,
 * copies the permitted names into a separate environment and runs the chunk there. Callback
 * registrations that play no part in declaring are functions that do nothing. What the script
 * declares is collected in local lists and reaches the members only if the whole chunk succeeds.
 */
#include "ScriptEngine/ScriptableAttributes.h"

#include "ScriptEngine/DeclarationBindings.h"
#include "ScriptEngine/Keys.h"
#include "ScriptEngine/ScriptTools.h"

#include <cstdlib>
#include <initializer_list>

namespace Vesk::ScriptEngine
{
namespace
{
// The system heap with a ceiling on what the state holds.
struct CappedHeap
{
    // Bytes currently held by the state, kept in step with every successful allocation and free.
    std::size_t used = 0;

    static void* allocate(void* userData, void* block, std::size_t oldSize, std::size_t newSize)
    {
        auto* heap = static_cast<CappedHeap*>(userData);
        // For a new block Lua passes a type code in oldSize rather than a size, so it must not be
        // counted.
        std::size_t old = block != nullptr ? oldSize : 0;
        if (newSize == 0)
        {
            std::free(block);
            heap->used -= old;
            return nullptr;
        }
        // Only growth is checked, so a block can still shrink at the limit. With 1000 bytes used,
        // growing a block from 100 to 300 compares 1200 with the limit. Lua treats the null result
        // as a memory error.
        if (newSize > old && heap->used - old + newSize > kDeclarationPassMemoryLimit)
            return nullptr;
        void* result = std::realloc(block, newSize);
        // When realloc fails the old block is still valid, so used keeps counting it.
        if (result != nullptr)
            heap->used = heap->used - old + newSize;
        return result;
    }
};

// Copies the globals as they are now, so it must run after the tables are published: replacing a
// global later would not change the environment.
void fillEnvironment(scriptableAttributesDetail::DeclarationContext& context, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        context.environment.rawSet(name, context.state.get(name));
}

void publishNoOps(StateView state, const char* table, std::initializer_list<const char*> names)
{
    setTableReadonly(state, table, [&](Table& t) {
        // Accepts any arguments and returns nothing, so a script can make its usual calls in this
        // pass without effect.
        for (const char* name : names)
            t.rawSet(name, makeFunction([](VariadicArgs) {}));
    });
}

void publishDeclarations(scriptableAttributesDetail::DeclarationContext& context, bool withOnChange)
{
    using namespace scriptableAttributesDetail;
    // Stays empty unless onChange is wanted, and is handed to the parameter binding either way.
    Filler onChange;
    if (withOnChange)
        onChange = [](Table& t) { t.rawSet(Keys::Parameters::onChange, makeFunction([](VariadicArgs) {})); };
    setTableReadonly(context.state, Keys::Parameters::table,
                     bindParameterDeclarations(context.state, context.parameters, context.observables, onChange));
    setTableReadonly(context.state, Keys::Signals::table, bindSignalDeclarations(context.state, context.signals));
    setTableReadonly(context.state, Keys::Observables::table,
                     bindObservableDeclarations(context.state, context.observables, context.parameters));
    // Without allowOutputs the table is not published, and the outputs list stays empty.
    if (context.allowOutputs)
        setTableReadonly(context.state, Keys::Outputs::table, bindPinoutDeclarations(context.state, context.outputs));
}
} // namespace

namespace scriptableAttributesDetail
{
void bindCommonDeclarations(DeclarationContext& context)
{
    // The types come first because the expressions evaluated by loadIntoState may refer to them.
    setTableReadonly(context.state, Keys::Types::table, [](Table& t) {
        // Scripts see plain integers with the values of the C++ enumerators, so the two sides stay
        // in step.
        t.rawSet("Continuous", static_cast<int>(ScriptParameterType::Continuous));
        t.rawSet("Integral", static_cast<int>(ScriptParameterType::Integral));
        t.rawSet("Enumeration", static_cast<int>(ScriptParameterType::Enumeration));
        t.rawSet("Boolean", static_cast<int>(ScriptParameterType::Boolean));
        t.rawSet("Gain", static_cast<int>(ScriptParameterType::Gain));
        t.rawSet("Logarithmic", static_cast<int>(ScriptParameterType::Logarithmic));
    });
    context.environmentVariables.loadIntoState(context.state);
}

void bindDeclarationsV2(DeclarationContext& context)
{
    bindCommonDeclarations(context);
    publishDeclarations(context, false);
    // Comes last, after everything above has been published. The chunk sees this table instead of
    // the globals, so a name left out here is nil for the script.
    fillEnvironment(context, {"assert", "error", "ipairs", "math", "next", "pairs", "print", "table", "tostring", "type",
                              "instance", "indicators", "outputs", "parameters", "script", "signals", "types"});
}

// Differs from version 2 by offering onChange and by the midi and transport names.
void bindDeclarationsV3(DeclarationContext& context)
{
    bindCommonDeclarations(context);
    publishDeclarations(context, true);
    publishNoOps(context.state, Keys::Midi::table,
                 {"onNoteOn", "onNoteOff", "onMidiCC", "onPitchbend", "onPerNoteController", "onPerNotePitchbend",
                  "onPerNoteManagement"});
    publishNoOps(context.state, Keys::Transport::table,
                 {"onTimeSignatureChange", "onTempoChange", "onPlayingStart", "onPlayingStop", "onGridDivision",
                  "setGridDivision", "setGridOffset"});
    // onInit can be called to register a function, but that function is not run in this pass.
    publishNoOps(context.state, Keys::Script::table, {Keys::Script::onInit});
    fillEnvironment(context, {"assert", "error", "ipairs", "math", "next", "pairs", "print", "table", "tostring", "type",
                              "instance", "midi", "indicators", "outputs", "parameters", "script", "signals",
                              "transport", "types"});
}
} // namespace scriptableAttributesDetail

ScriptableAttributes::ScriptableAttributes(std::string_view script, const EnvironmentVariables& environmentVariables,
                                           bool allowOutputs, std::uint32_t version)
    : parameters(std::make_shared<Engine::Parameters>()), signals(std::make_shared<Engine::ParameterControlSignals>()),
      observables(std::make_shared<Engine::Observables>()), apiVersion(version), errorMessage(kUnknownErrorMessage)
{
    // Kept apart from the members: a script that fails halfway leaves the members' lists empty,
    // not partly filled.
    auto declaredParameters = std::make_shared<Engine::Parameters>();
    auto declaredSignals = std::make_shared<Engine::ParameterControlSignals>();
    auto declaredObservables = std::make_shared<Engine::Observables>();
    std::vector<Engine::ModulePin> declaredOutputs;

    // Declared before the state, so it is destroyed after it: closing the state still frees
    // through this heap. The references declared further down are released before the state
    // closes.
    CappedHeap heap;
    State owned(&CappedHeap::allocate, &heap);
    StateView state = owned.view();
    // Set before anything is run, so that errorOf can recover a message and a line from a failed
    // call.
    state.setDefaultMessageHandler(&error_handler);
    Table environment = state.createTable();
    openScriptLibraries(state);

    scriptableAttributesDetail::DeclarationContext context{state,           environment,         environmentVariables,
                                                           declaredParameters, declaredSignals, declaredObservables,
                                                           declaredOutputs, allowOutputs};
    // Every version other than 3 gets the version 2 bindings.
    if (apiVersion == 3)
        scriptableAttributesDetail::bindDeclarationsV3(context);
    else
        scriptableAttributesDetail::bindDeclarationsV2(context);

    ChunkName name = chunkNameFor(script);
    if (state.loadText(script, name.data()) != LUA_OK)
    {
        const char* message = lua_tostring(state, -1);
        // Copied before the pop, since the text belongs to Lua. A syntax error sets no errorLine;
        // any position is only in the message.
        errorMessage = message != nullptr ? message : kUnknownErrorMessage;
        lua_pop(state, 1);
        return;
    }
    // Has to happen before the chunk runs, or the script would work on the real globals.
    setChunkEnvironment(state, -1, environment);
    ProtectedFunction chunk = state.makeProtected(Reference::pop(state));
    CallResult result = chunk();
    if (!result)
    {
        LuaError error = errorOf(result);
        errorMessage = std::move(error.message);
        errorLine = error.line;
        return;
    }
    // Reached only when the chunk ran to its end; both failure paths return earlier, with a
    // message set.
    ok = true;
    parameters = std::move(declaredParameters);
    signals = std::move(declaredSignals);
    observables = std::move(declaredObservables);
    outputs = std::move(declaredOutputs);
}
} // namespace Vesk::ScriptEngine
