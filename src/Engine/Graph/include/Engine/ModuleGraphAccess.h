#pragma once

// Read-only views of a module graph: the tables the engine runtime and the
// persistence need, the grid forms the UI and the archive use, and the
// descriptors of live instances. None of them changes the graph.

#include "Engine/GridChange.h"
#include "Engine/GridState.h"
#include "Engine/ModuleGraph.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

namespace ModuleGraphAccess {

/// List n holds the parameters mapped to MIDI CC n, in key order.
using CCMapping = std::array<std::vector<BaseParameter*>, 128>;
using SignalMapping = std::map<ControlSignal*, std::set<BaseParameter*>>;

/// The kind id whose successors the downstream lists leave out.
inline constexpr std::string_view audioOutputKindId = "Io/AudioOut";

BaseParameter* findInputParameter(ModuleGraph const& graph, std::string_view instanceId, std::string_view parameterId);
std::unique_ptr<CCMapping> generateCCMapping(ModuleGraph const& graph);
/// Connections that do not resolve are logged ("Invalid signal connection found") and left out.
SignalMapping generateSignalMapping(ModuleGraph const& graph);
std::map<std::uint16_t, ParameterMappingKey> generateHostAutomationMappingTable(ModuleGraph const& graph);
ParameterControlConnectionsDescriptor getParameterControlConnections(ModuleGraph const& graph);

GridState<Notifications::Notification_tag> getGridSaveState(ModuleGraph const& graph);
Notifications::GridChange getGridChangeNotification(ModuleGraph const& graph);

ModuleInstanceDescriptor getModuleInstanceDescriptor(ModuleSlot const& slot);
ModuleDescriptor getModuleDescriptorForInstance(ModuleSlot const& slot);
std::vector<ModuleInstanceDescriptor> getInstantiatedModuleDescriptors(ModuleGraph const& graph);
/// Parameters of every instance, plus the multi-sampler's "SampleMappings"
/// property; std::runtime_error when a multi-sampler lacks it.
std::vector<ModuleInstanceDescriptor> getInstantiatedModuleDescriptorsForPatch(ModuleGraph const& graph);
DeviceDescriptor getDeviceDescriptor(ModuleSlot const& slot);
std::vector<DeviceDescriptor> getDevicesWithAssets(ModuleGraph const& graph);

} // namespace ModuleGraphAccess
} // namespace Vesk::Engine
