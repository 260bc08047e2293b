#pragma once

// The declaration pass: runs a script's top-level code once in a throw-away
// state whose API tables only record what the script declares.

#include "ScriptEngine/EnvironmentVariables.h"
#include "ScriptEngine/Lua.h"

#include "Engine/ControlSignals.h"
#include "Engine/ModulePin.h"
#include "Engine/Observables.h"
#include "Engine/Parameters.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::ScriptEngine
{
// The pass's state lives on the system heap; it may hold at most this much
// (a processor's own pool is far smaller).
inline constexpr std::size_t kDeclarationPassMemoryLimit = 64u << 20;

class ScriptableAttributes
{
public:
    // Runs the whole pass. Script errors (syntax, run time, a refused
    // declaration, memory, the instruction budget) are reported through ok,
    // errorMessage and errorLine; a failure while the API is published (an
    // environment-variable expression) throws ScriptError.
    ScriptableAttributes(std::string_view script, const EnvironmentVariables& environmentVariables, bool allowOutputs,
                         std::uint32_t apiVersion);

    std::shared_ptr<Engine::Parameters> parameters;
    std::shared_ptr<Engine::ParameterControlSignals> signals;
    std::shared_ptr<Engine::Observables> observables;
    std::uint32_t apiVersion;
    std::vector<Engine::ModulePin> outputs;
    bool ok = false;
    std::string errorMessage;
    std::int64_t errorLine = 0;
};

namespace scriptableAttributesDetail
{
struct DeclarationContext
{
    StateView state;
    Table& environment;
    const EnvironmentVariables& environmentVariables;
    std::shared_ptr<Engine::Parameters>& parameters;
    std::shared_ptr<Engine::ParameterControlSignals>& signals;
    std::shared_ptr<Engine::Observables>& observables;
    std::vector<Engine::ModulePin>& outputs;
    bool allowOutputs;
};

void bindCommonDeclarations(DeclarationContext& context);
void bindDeclarationsV2(DeclarationContext& context);
void bindDeclarationsV3(DeclarationContext& context);
} // namespace scriptableAttributesDetail
} // namespace Vesk::ScriptEngine
