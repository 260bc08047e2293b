/*
 * Holds constants only, with no logic: the outer namespace spells names from Lua's base library,
 * and each nested one names a table and, for some, its entries. Changing a value changes what
 * scripts must write, while renaming a constant touches native code alone.
 */
#pragma once

// The names under which script states offer their entries.

namespace Vesk::ScriptEngine::Keys
{
inline constexpr const char* assert = "assert";
inline constexpr const char* error = "error";
inline constexpr const char* ipairs = "ipairs";
inline constexpr const char* math = "math";
inline constexpr const char* next = "next";
inline constexpr const char* pairs = "pairs";
inline constexpr const char* print = "print";
inline constexpr const char* table = "table";
inline constexpr const char* tostring = "tostring";
inline constexpr const char* type = "type";

namespace Instance
{
// Hides the outer constant inside this namespace: an unqualified table here is "instance", while
// Keys::table stays "table".
inline constexpr const char* table = "instance";
}
namespace Types
{
inline constexpr const char* table = "types";
}
namespace Parameters
{
inline constexpr const char* table = "parameters";
inline constexpr const char* add = "add";
inline constexpr const char* onChange = "onChange";
} // namespace Parameters
namespace Observables
{
// The script-side name differs from the namespace: scripts write indicators.add, and the global
// name observables would find nothing here.
inline constexpr const char* table = "indicators";
inline constexpr const char* add = "add";
} // namespace Observables
namespace Signals
{
inline constexpr const char* table = "signals";
inline constexpr const char* add = "add";
} // namespace Signals
namespace Outputs
{
inline constexpr const char* table = "outputs";
inline constexpr const char* add = "add";
} // namespace Outputs
namespace Script
{
inline constexpr const char* table = "script";
inline constexpr const char* onInit = "onInit";
} // namespace Script
namespace Transport
{
inline constexpr const char* table = "transport";
}
namespace Midi
{
inline constexpr const char* table = "midi";
}
} // namespace Vesk::ScriptEngine::Keys
