/*
 * Turns a module graph into the tables, notifications and descriptors that other parts consume,
 * without changing the graph. The functions walk slots, wires or key mappings and resolve keys to
 * parameters and signals where pointers are wanted. Results that hold such pointers are usable
 * only while the modules live, while those built from ids and descriptors stand on their own. The
 * descriptor and notification functions read through each slot's module, so the slots have to be
 * filled first.
 */
#include "Engine/ModuleGraphAccess.h"

#include "GraphIndexing.h"

#include "Logging/Logging.h"

#include <stdexcept>

namespace Vesk::Engine::ModuleGraphAccess {

namespace {

constexpr std::string_view scriptableSamplerKindId = "Instrument/ScriptableSampler";
constexpr std::string_view sampleMappingsPropertyId = "SampleMappings";

// Decides whether an instance is shown as an Io vertex. A category not listed here counts as an
// ordinary instance.
bool isIoCategory(ModuleCategory category) noexcept
{
    switch (category) {
    case ModuleCategory::AudioSourceIo:
    case ModuleCategory::AudioOutput:
    case ModuleCategory::MidiInput:
    case ModuleCategory::EventSinkIo: return true;
    default: return false;
    }
}

// Inputs come first in the pair and outputs second, each in the module's own order. The slot must
// hold a module.
std::pair<std::vector<ModulePinDescriptor>, std::vector<ModulePinDescriptor>> getInputAndOutputDescriptors(
    ModuleSlot const& slot)
{
    std::pair<std::vector<ModulePinDescriptor>, std::vector<ModulePinDescriptor>> pins;
    for (auto const& pin : slot.module->getInputs()) {
        pins.first.push_back(describeModulePin(pin));
    }
    for (auto const& pin : slot.module->getOutputs()) {
        pins.second.push_back(describeModulePin(pin));
    }
    return pins;
}

/// Appends the graph's audio and MIDI wires, in the order they were added.
template <typename Edges>
void collectWires(ModuleGraph const& graph, Edges& edges)
{
    // Edges can be any type with audio and midi lists, which lets the saved form and the
    // notification share this code. Both ends of each wire must have a slot, as their ids are read
    // directly.
    auto const& wires = graph.adjacency.connections;
    // One pass for each type; a wire of another type appears in neither list.
    for (auto const type : {ModulePinType::Audio, ModulePinType::Midi}) {
        for (auto [e, end] = boost::edges(wires); e != end; ++e) {
            auto const& wire = wires[*e];
            if (wire.type != type) {
                continue;
            }
            auto const& source = wires[boost::source(*e, wires)]->instanceID;
            auto const& drain = wires[boost::target(*e, wires)]->instanceID;
            if (type == ModulePinType::Audio) {
                edges.audio.emplace_back(source, drain, wire.sourcePin, wire.drainPin);
            } else {
                edges.midi.emplace_back(source, drain, wire.sourcePin, wire.drainPin);
            }
        }
    }
}

} // namespace

// ---- mapping tables ------------------------------------------------------------------

BaseParameter* findInputParameter(ModuleGraph const& graph, std::string_view instanceId, std::string_view parameterId)
{
    // Searches the module found by id, not parameterIndex. An unknown instance and an unknown
    // parameter both give null.
    auto const* slot = graph.findInstanceForId(instanceId);
    return slot == nullptr ? nullptr : detail::findModuleParameter(*slot->module, parameterId);
}

std::unique_ptr<CCMapping> generateCCMapping(ModuleGraph const& graph)
{
    auto table = std::make_unique<CCMapping>();
    for (auto const& [key, cc] : graph.ccMappings) {
        // The controller number is used as an index into the table, so one beyond its size is
        // skipped here. Several parameters may share a number: two mapped to 7 both end up in
        // entry 7.
        if (cc >= table->size()) {
            continue;
        }
        if (auto* parameter = findInputParameter(graph, key.instanceId, key.itemId)) {
            (*table)[cc].push_back(parameter);
        }
    }
    return table;
}

SignalMapping generateSignalMapping(ModuleGraph const& graph)
{
    SignalMapping mapping;
    for (auto const& [signalKey, parameterKey] : graph.signalConnections.left) {
        auto* signal = graph.signalForId(signalKey);
        auto* parameter = graph.parameterForId(parameterKey);
        // A connection can name an item that is not in the indexes. It is logged and left out, and
        // the others are still mapped.
        if (signal == nullptr || parameter == nullptr) {
            VESK_LOG_ERROR << "Invalid signal connection found";
            continue;
        }
        mapping[signal].insert(parameter);
    }
    return mapping;
}

std::map<std::uint16_t, ParameterMappingKey> generateHostAutomationMappingTable(ModuleGraph const& graph)
{
    std::map<std::uint16_t, ParameterMappingKey> table;
    for (auto const& [index, key] : graph.hostAutomation.left) {
        // The hint makes insertion cheap when indexes arrive in ascending order; in another order
        // the table comes out the same.
        table.emplace_hint(table.end(), index, key);
    }
    return table;
}

ParameterControlConnectionsDescriptor getParameterControlConnections(ModuleGraph const& graph)
{
    ParameterControlConnectionsDescriptor connections;
    for (auto const& [signalKey, signal] : graph.signalIndex.left) {
        // Indexing creates the entry at once, so a signal that drives nothing still appears with
        // an empty list. generateSignalMapping, in contrast, lists only connected signals.
        auto& parameters = connections[signalKey];
        // One signal can drive several parameters, so the whole range of equal keys is read.
        // Connections whose signal is not indexed do not show up.
        auto const [first, last] = graph.signalConnections.left.equal_range(signalKey);
        for (auto it = first; it != last; ++it) {
            parameters.push_back(it->second);
        }
    }
    return connections;
}

// ---- grid forms -------------------------------------------------------------------------

GridState<Notifications::Notification_tag> getGridSaveState(ModuleGraph const& graph)
{
    GridState<Notifications::Notification_tag> state;
    // Saves ids, annotations and wires only; signal connections are not part of this form.
    for (auto const& slot : graph.slots) {
        state.vertices.push_back({slot->instanceID, slot->vertexAnnotation});
    }
    collectWires(graph, state.edges);
    return state;
}

Notifications::GridChange getGridChangeNotification(ModuleGraph const& graph)
{
    using Notifications::GridChange;
    GridChange change;
    for (auto const& slot : graph.slots) {
        auto const& module = *slot->module;
        change.vertices.push_back({isIoCategory(module.moduleCategory()) ? GridChange::VertexType::Io
                                                                         : GridChange::VertexType::Instance,
                                   slot->instanceID, module.moduleId(), slot->vertexAnnotation});
    }
    collectWires(graph, change.edges);
    // Signal connections are kept by key outside the adjacency, so collectWires does not see them
    // and they are added here.
    for (auto const& [signal, parameter] : graph.signalConnections.left) {
        change.edges.signals.emplace_back(signal.instanceId, parameter.instanceId, signal.itemId, parameter.itemId);
    }
    auto const& adjacency = graph.adjacency;
    auto const& valid = adjacency.validConnections;
    for (auto const& slot : graph.slots) {
        // The entry is created before the checks below, so each instance has a list even if it
        // stays empty. The list names instances it could be wired to without closing a loop, not
        // those it is wired to. With A wired to B and C free, A gets B and C, B gets C, and C gets
        // A and B, provided none is the audio output.
        auto& downstream = change.downstreams[slot->instanceID];
        auto const vertex = adjacency.vertexForSlot.find(slot.get());
        // The derived graph may be older than the wires and have fewer vertices. A vertex beyond
        // its end has no edges to read there, so its list stays empty.
        if (vertex == adjacency.vertexForSlot.end() || vertex->second >= boost::num_vertices(valid)) {
            continue;
        }
        for (auto [e, end] = boost::out_edges(vertex->second, valid); e != end; ++e) {
            // Both graphs number their vertices alike, so a target in the derived graph finds its
            // slot in connections.
            auto const* successor = adjacency.connections[boost::target(*e, valid)];
            // Modules of the audio output kind are left out of the lists, although their wires are
            // still reported among the edges.
            if (successor != nullptr && successor->module->moduleId() != audioOutputKindId) {
                downstream.push_back(successor->instanceID);
            }
        }
    }
    return change;
}

// ---- descriptors ------------------------------------------------------------------------

ModuleInstanceDescriptor getModuleInstanceDescriptor(ModuleSlot const& slot)
{
    auto const& module = *slot.module;
    ModuleInstanceDescriptor descriptor;
    auto const& parameters = module.getParameters();
    auto const& properties = module.getProperties();
    auto const& signals = module.getParameterControlSignals();
    auto const& observables = module.getObservables();
    descriptor.parameters.reserve(parameters.size());
    descriptor.properties.reserve(properties.size());
    descriptor.parameterControlSignals.reserve(signals.size());
    descriptor.observables.reserve(observables.size());
    for (auto const& parameter : parameters) {
        descriptor.parameters.push_back(describeParameter(*parameter));
    }
    for (auto const& property : properties) {
        descriptor.properties.push_back(describeProperty(*property));
    }
    for (auto const& signal : signals) {
        descriptor.parameterControlSignals.push_back(describeParameterControlSignal(*signal));
    }
    for (auto const& observable : observables) {
        descriptor.observables.push_back(describeObservable(*observable));
    }
    // Assigns both lists from one pair; the order in the tie has to match the pair, inputs before
    // outputs.
    std::tie(descriptor.inputs, descriptor.outputs) = getInputAndOutputDescriptors(slot);
    descriptor.moduleID = module.moduleId();
    descriptor.instanceID = slot.instanceID;
    descriptor.moduleName = module.moduleName();
    descriptor.moduleVersion = module.version();
    descriptor.annotation = slot.instanceAnnotation;
    return descriptor;
}

ModuleDescriptor getModuleDescriptorForInstance(ModuleSlot const& slot)
{
    // Describes the kind of module rather than the instance, so the instance id, annotations and
    // parameters are absent.
    auto const [inputs, outputs] = getInputAndOutputDescriptors(slot);
    auto const& module = *slot.module;
    return ModuleDescriptor(module.moduleName(), module.moduleId(), module.moduleCategory(), inputs, outputs);
}

std::vector<ModuleInstanceDescriptor> getInstantiatedModuleDescriptors(ModuleGraph const& graph)
{
    std::vector<ModuleInstanceDescriptor> descriptors;
    descriptors.reserve(graph.slots.size());
    for (auto const& slot : graph.slots) {
        descriptors.push_back(getModuleInstanceDescriptor(*slot));
    }
    return descriptors;
}

std::vector<ModuleInstanceDescriptor> getInstantiatedModuleDescriptorsForPatch(ModuleGraph const& graph)
{
    // Starts from the full descriptors and removes what a patch does not carry. Parameters, ids,
    // name, version and annotation remain.
    auto descriptors = getInstantiatedModuleDescriptors(graph);
    for (auto& descriptor : descriptors) {
        descriptor.parameterControlSignals.clear();
        descriptor.observables.clear();
        descriptor.inputs.clear();
        descriptor.outputs.clear();
        // Only the scriptable sampler keeps a property, and just the one with its sample mappings.
        if (descriptor.moduleID != scriptableSamplerKindId) {
            descriptor.properties.clear();
            continue;
        }
        auto const it = findPropertyById(descriptor.properties, sampleMappingsPropertyId);
        // A sampler without that property makes the whole call fail, so no partial list is
        // returned.
        if (it == descriptor.properties.end()) {
            VESK_LOG_ERROR << "No SampleMappings property found on sampler. InstanceID: " << descriptor.instanceID;
            throw std::runtime_error("No SampleMappings property found on sampler");
        }
        // The property is moved out first because assign replaces the vector's elements, including
        // the one that it refers to.
        auto sampleMappings = std::move(*it);
        descriptor.properties.assign(1, std::move(sampleMappings));
    }
    return descriptors;
}

DeviceDescriptor getDeviceDescriptor(ModuleSlot const& slot)
{
    // A module without a sample set interface gives null here and is described with an empty set.
    auto const* samples = slot.module->getSampleSetInterface();
    return DeviceDescriptor(slot.instanceID, slot.module->moduleId(), slot.instanceAnnotation,
                            samples != nullptr ? samples->getSampleSet() : std::set<std::string>{});
}

std::vector<DeviceDescriptor> getDevicesWithAssets(ModuleGraph const& graph)
{
    std::vector<DeviceDescriptor> devices;
    devices.reserve(graph.slots.size());
    // Lists one device for each slot, including those whose sample set is empty.
    for (auto const& slot : graph.slots) {
        devices.push_back(getDeviceDescriptor(*slot));
    }
    return devices;
}

} // namespace Vesk::Engine::ModuleGraphAccess
