// Input: one option byte, then the script text.
//   bit 0: script API version 3 (else 2)
//   bit 1: outputs allowed (declaration pass)
//   bit 2: run the text as a processor's script in a sandbox on a locked pool
//          instead of the declaration pass
#include "ScriptEngine/ScriptableAttributes.h"
#include "ScriptEngine/ScriptableProcessor.h"

#include "Engine/Records.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace
{
using namespace Vesk::ScriptEngine;

void runInSandbox(std::string_view script, std::uint32_t api)
{
    static const Vesk::Engine::Parameters parameters;
    static const Vesk::Engine::Observables observables;
    static const EnvironmentVariables none;
    ScriptableProcessor sandbox(nullptr, api, parameters, observables, none, [](StateView, Table&) {}, 48000.0f,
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
    if ((options & 4) != 0)
    {
        runInSandbox(script, api);
        return 0;
    }
    static const EnvironmentVariables none;
    ScriptableAttributes result(script, none, (options & 2) != 0, api);
    if (result.ok && (!result.parameters || !result.signals || !result.observables))
        __builtin_trap();
    return 0;
}
