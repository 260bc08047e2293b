// The builder's rows that write descriptors and the graph: module kinds,
// instances, the MIDI-CC and host automation tables and the graph state.

#include "communication/NotificationBuilder.h"

#include "communication/DescriptorJson.h"
#include "communication/GraphJson.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>

namespace Vesk::communication {

namespace json = boost::json;

void NotificationBuilder::operator()(Engine::AvailableModulesDescriptor const& record)
{
    // The value is built on `storage` because Boost.JSON hands over memory on a move just when
    // both sides use the same resource, and makes a deep copy otherwise.
    auto modules = communication::toJson(record.modules, storage);
    update(Keys::contentDomain, Keys::availableModulesAction).addParameter("moduleList", std::move(modules));
}

void NotificationBuilder::operator()(Engine::MidiCCMappingChanged const& record)
{
    auto mapping = communication::toJson(record.ccMapping, storage);
    update(Keys::structureDomain, Keys::midiCCMappingChangedAction).addParameter("ccMapping", std::move(mapping));
}

void NotificationBuilder::operator()(Engine::HostAutomationMappingChanged const& record)
{
    // The array and each entry share `storage`, so moving an entry into the array takes over its
    // memory. Entries follow the iteration order of the record's mapping, and an empty mapping
    // gives [].
    json::array mapping(storage);
    mapping.reserve(record.mapping.size());
    for (auto const& [index, key] : record.mapping) {
        json::object entry(storage);
        // The braces turn a signed index type into a compile error and fix the JSON number as
        // unsigned.
        entry.emplace("hostParameterIndex", std::uint64_t{index});
        entry.emplace("parameter", communication::toJson(key, storage));
        mapping.emplace_back(std::move(entry));
    }
    update(Keys::gridDomain, Keys::hostAutomationMappingChangedAction)
        .addParameter("hostAutomationMap", json::value(std::move(mapping)));
}

void NotificationBuilder::operator()(Engine::ModuleInstancesChanged const& record)
{
    auto instances = communication::toJson(record.instances, storage);
    update(Keys::structureDomain, Keys::instancesAction).addParameter("instances", std::move(instances));
}

void NotificationBuilder::operator()(Engine::ModuleDescriptorChanged const& record)
{
    auto instance = json::value(communication::toJson(record.descriptor, storage));
    update(Keys::moduleDomain, Keys::stateAction).addParameter("instance", std::move(instance));
}

// Vertices and edges are written as arrays, downstreams as an object keyed by instance. All three
// are complete before update() is called, so an exception from one of the toJson calls leaves
// before the action is begun.
void NotificationBuilder::operator()(Engine::ModuleGraphChanged const& record)
{
    auto const& graph = record.graph;
    json::array vertices(storage);
    vertices.reserve(graph.vertices.size());
    for (auto const& vertex : graph.vertices)
        vertices.emplace_back(communication::toJson(vertex, storage));
    json::value edges = communication::toJson(graph.edges, storage);
    // Member names must be unique here: emplace on a JSON object keeps the first value of a
    // repeated key and drops later ones.
    json::object downstreams(storage);
    downstreams.reserve(graph.downstreams.size());
    for (auto const& [instance, reachable] : graph.downstreams)
        downstreams.emplace(instance, communication::toJson(reachable));

    update(Keys::gridDomain, Keys::stateAction)
        .addParameter("vertices", json::value(std::move(vertices)))
        .addParameter("edges", std::move(edges))
        .addParameter("downstreams", json::value(std::move(downstreams)));
}

} // namespace Vesk::communication
