// Input: one option byte, then the script text.
//   bit 0: script API version 3 (else 2)
//   bit 1: outputs allowed (declaration pass)
//   bit 2: run the text as a processor's script in a sandbox on a locked pool
//          instead of the declaration pass
//   bit 3: the text's first line is the expression of the environment
//          variable "v", the rest the script
//   bit 4: (with bit 2) the script is a sequence of chunks separated by lines
//          "--next", run one after another on one sandbox; after each chunk
//          that fails, a trivial call of a function compiled beforehand must
//          succeed
#include "ScriptEngine/ScriptableAttributes.h"
#include "ScriptEngine/ScriptableProcessor.h"

#include "Engine/Records.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace
{
using namespace Vesk::ScriptEngine;

// Whether the chunk ran without error (a chunk that doesn't compile counts as
// not run).
bool runChunk(ScriptableProcessor& sandbox, std::string_view chunk)
{
    try
    {
        CallResult result = sandbox.loadUserScript(chunk);
        if (!result)
            (void)sandbox.getError();
        return result.valid();
    }
    catch (const Vesk::Engine::ScriptSyntaxError&)
    {
        return true;
    }
}

void runInSandbox(std::string_view script, const EnvironmentVariables& variables, std::uint32_t api, bool sequence)
{
    static const Vesk::Engine::Parameters parameters;
    static const Vesk::Engine::Observables observables;
    ScriptableProcessor sandbox(nullptr, api, parameters, observables, variables, [](StateView, Table&) {}, 48000.0f,
                                1048576);
    Vesk::Engine::RealtimeNotificationQueue queue;
    sandbox.printHandler.queue = &queue;
    if (!sequence)
    {
        runChunk(sandbox, script);
        return;
    }
    // Compiled before any chunk runs, so that calling it needs no memory
    // that the chunks may legitimately keep.
    StateView state = sandbox.engine.state();
    if (state.loadText("return 1", "=trivial") != LUA_OK)
        __builtin_trap();
    ProtectedFunction trivial = state.makeProtected(Reference::pop(state));
    constexpr std::string_view separator = "\n--next\n";
    for (int chunks = 0; chunks < 8 && !script.empty(); ++chunks)
    {
        std::size_t end = script.find(separator);
        std::string_view chunk = script.substr(0, end);
        script = end == std::string_view::npos ? std::string_view() : script.substr(end + separator.size());
        if (runChunk(sandbox, chunk))
            continue;
        CallResult after = trivial();
        if (!after.valid() || after.get<lua_Integer>() != 1)
            __builtin_trap(); // a failed call cost the next one
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The declaration pass's print is the base library's: keep scripts' output away.
    std::FILE* sink = std::freopen("/dev/null", "w", stdout);
    (void)sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::uint8_t options = data[0];
    std::string_view script(reinterpret_cast<const char*>(data + 1), size - 1);
    std::uint32_t api = (options & 1) != 0 ? 3 : 2;
    EnvironmentVariables variables;
    if ((options & 8) != 0)
    {
        std::size_t end = script.find('\n');
        std::string_view expression = script.substr(0, end);
        script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
        boost::json::object object;
        object["v"] = boost::json::string(expression);
        variables.updateTable(object);
    }
    try
    {
        if ((options & 4) != 0)
        {
            runInSandbox(script, variables, api, (options & 16) != 0);
            return 0;
        }
        ScriptableAttributes result(script, variables, (options & 2) != 0, api);
        if (result.ok && (!result.parameters || !result.signals || !result.observables))
            __builtin_trap();
    }
    catch (const ScriptError&)
    {
        // an environment variable that fails: the pass publishes nothing
    }
    return 0;
}
