// Input: one option byte (bit 0: API version 3, bit 1: outputs allowed), then
// the script text.
#include "ScriptEngine/ScriptableAttributes.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The pass's print is the base library's: keep scripts' output away.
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
    static const Vesk::ScriptEngine::EnvironmentVariables none;
    Vesk::ScriptEngine::ScriptableAttributes result(script, none, (options & 2) != 0, (options & 1) != 0 ? 3 : 2);
    if (result.ok && (!result.parameters || !result.signals || !result.observables))
        __builtin_trap();
    return 0;
}
