// Input: one option byte, then the script text.
//   bit 0: script API version 3 (else 2)
//   bit 1: outputs allowed (declaration pass)
//   bit 2: run the text as a processor's script in a sandbox on a locked pool
//          instead of the declaration pass
//   bit 3: the text's first line is the expression of the environment
//          variable "v", the rest the script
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

void runInSandbox(std::string_view script, const EnvironmentVariables& variables, std::uint32_t api)
{
    static const Vesk::Engine::Parameters parameters;
    static const Vesk::Engine::Observables observables;
    ScriptableProcessor sandbox(nullptr, api, parameters, observables, variables, [](StateView, Table&) {}, 48000.0f,
                                1048576);
    Vesk::Engine::RealtimeNotificationQueue queue;
    sandbox.printHandler.queue = &queue;
    try
    {
        CallResult result = sandbox.loadUserScript(script);
        if (!result)
            (void)sandbox.getError();
    }
    catch (const Vesk::Engine::ScriptSyntaxError&)
    {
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
            runInSandbox(script, variables, api);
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
