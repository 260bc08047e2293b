#pragma once

#include "Engine/ModuleGraph.h"

#include <string>

namespace Vesk::Engine::detail {

/// Enters every property, parameter, control signal and observable of `module`
/// into the graph's four indexes under (instance id, item id); an entry whose
/// key or item is already present is skipped.
void indexModuleItems(ModuleGraph& graph, std::string const& instanceId, Module const& module);

/// The first parameter (or control signal) of the module with that id, or null.
BaseParameter* findModuleParameter(Module const& module, std::string_view id) noexcept;
ControlSignal* findModuleSignal(Module const& module, std::string_view id) noexcept;

} // namespace Vesk::Engine::detail
