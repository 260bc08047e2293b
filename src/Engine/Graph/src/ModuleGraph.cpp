/*
 * Keeps a graph of modules in slots and answers lookups on it by key or by address. A key joins an
 * instance id and an item id and leads to a raw pointer into a module, so an index entry is good
 * only while its module lives. Wires sit in the adjacency, from which the graph of still possible
 * connections is derived; that has to be rebuilt after wires change. Renaming instances builds a
 * second graph under the new ids, moves the modules into it, swaps contents and then reports the
 * result. Creating and migrating modules needs function pointers installed beforehand.
 */
#include "Engine/ModuleGraph.h"

#include "Engine/ModuleGraphAccess.h"
#include "GraphIndexing.h"

#include "Logging/Logging.h"

#include <atomic>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Vesk::Engine {

// ---- adjacency -------------------------------------------------------------------

template <typename Slot>
void ModuleGraphAdjacency<Slot>::buildValidConnectionsGraph()
{
    // Finds which vertices reach which, then allows the edges that close no loop. The result is
    // computed from all current wires and replaces the old one whole. With no vertices, words is
    // 0, no loop runs and the result is empty.
    auto const n = boost::num_vertices(connections);
    // reaches[u]: the vertices a path of one or more wires leads to from u, as bits.
    auto const words = (n + 63) / 64;
    std::vector<std::uint64_t> reaches(n * words, 0);
    // Each start vertex owns a row of words, one bit for each target. With n = 70 a row has 2
    // words, so the bit for 3 reaching 65 is bit 1 of word 3 * 2 + 1 = 7.
    auto reached = [&](std::size_t from, std::size_t to) {
        return (reaches[from * words + to / 64] >> (to % 64)) & 1u;
    };
    std::vector<std::size_t> stack;
    stack.reserve(n);
    // A depth-first walk from each vertex. The start is not marked at the outset, so its own bit
    // is set only if a loop leads back to it. Testing the bit before pushing is what ends the walk
    // when the wires contain a loop.
    for (std::size_t start = 0; start < n; ++start) {
        stack.assign(1, start);
        while (!stack.empty()) {
            auto const u = stack.back();
            stack.pop_back();
            for (auto [e, end] = boost::out_edges(u, connections); e != end; ++e) {
                auto const v = boost::target(*e, connections);
                if (!reached(start, v)) {
                    // The one must be 64 bits wide, because the shift goes up to 63.
                    reaches[start * words + v / 64] |= std::uint64_t{1} << (v % 64);
                    stack.push_back(v);
                }
            }
        }
    }
    // An edge u -> v wherever v does not reach u; generated sorted by (u, v).
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    // With wires 0 -> 1 -> 2 this yields 0 -> 1, 0 -> 2 and 1 -> 2. The edge 2 -> 0 is refused
    // because 0 already reaches 2. Existing wires outside loops are therefore listed too, and a
    // vertex is not offered to itself.
    for (std::size_t u = 0; u < n; ++u) {
        for (std::size_t v = 0; v < n; ++v) {
            if (u != v && !reached(v, u)) {
                edges.emplace_back(u, v);
            }
        }
    }
    // The constructor relies on edges grouped by ascending source and does not sort them, so u has
    // to stay the outer loop. Vertex numbers are the same as in connections, which lets callers
    // use a number from one graph in the other.
    validConnections = ValidConnectionsGraph(boost::edges_are_sorted, edges.begin(), edges.end(), n);
}

// The member's body is visible only in this source file, so the instantiation here is what other
// translation units link against.
template struct ModuleGraphAdjacency<ModuleSlot>;

// ---- queries -----------------------------------------------------------------------

BaseParameter* ModuleGraph::parameterForId(ParameterMappingKey const& key) const noexcept
{
    auto const it = parameterIndex.left.find(key);
    return it == parameterIndex.left.end() ? nullptr : it->second;
}

std::optional<ParameterMappingKey> ModuleGraph::idForParameter(BaseParameter const* parameter) const
{
    // The index stores non-const pointers, hence the cast; the pointer serves only as a lookup key
    // and nothing is written through it.
    auto const it = parameterIndex.right.find(const_cast<BaseParameter*>(parameter));
    if (it == parameterIndex.right.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<ObservableMappingKey> ModuleGraph::idForObservable(BaseObservable const* observable) const
{
    auto const it = observableIndex.right.find(const_cast<BaseObservable*>(observable));
    if (it == observableIndex.right.end()) {
        return std::nullopt;
    }
    return it->second;
}

ControlSignal* ModuleGraph::signalForId(ParameterControlSignalMappingKey const& key) const noexcept
{
    auto const it = signalIndex.left.find(key);
    return it == signalIndex.left.end() ? nullptr : it->second;
}

// Goes from host index to key and from key to parameter. Null means either that the index is
// unmapped or that the mapped key has no parameter in the index.
BaseParameter* ModuleGraph::getParameterForHostParameterIndex(std::uint16_t index) const noexcept
{
    auto const it = hostAutomation.left.find(index);
    return it == hostAutomation.left.end() ? nullptr : parameterForId(it->second);
}

std::optional<std::uint16_t> ModuleGraph::getHostParameterIndexForParameter(ParameterMappingKey const& key) const noexcept
{
    auto const it = hostAutomation.right.find(key);
    if (it == hostAutomation.right.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The slot stays owned by the graph; the caller gets a plain pointer that lasts no longer than the
// slot.
ModuleSlot* ModuleGraph::findInstanceForId(std::string_view instanceId) const noexcept
{
    auto const it = slots.find(instanceId);
    return it == slots.end() ? nullptr : it->get();
}

// Scans the slots one by one and compares addresses. A null argument would match the first slot
// that holds no module.
ModuleSlot* ModuleGraph::findInstanceForModule(Module const* module) const noexcept
{
    for (auto const& slot : slots) {
        if (slot->module.get() == module) {
            return slot.get();
        }
    }
    return nullptr;
}

// Exchanges containers and leaves the slot objects where they are, so slot pointers held by the
// adjacency stay valid. The containers refer to one another by id and address and must be swapped
// together.
void ModuleGraph::swapContents(ModuleGraph& other) noexcept
{
    // A bimap view's swap exchanges the whole container it belongs to.
    slots.swap(other.slots);
    propertyIndex.left.swap(other.propertyIndex.left);
    parameterIndex.left.swap(other.parameterIndex.left);
    signalIndex.left.swap(other.signalIndex.left);
    observableIndex.left.swap(other.observableIndex.left);
    adjacency.swap(other.adjacency);
    signalConnections.left.swap(other.signalConnections.left);
    ccMappings.swap(other.ccMappings);
    hostAutomation.left.swap(other.hostAutomation.left);
}

// ---- registry forwarders ---------------------------------------------------------

namespace {
// Both pointers are null until installModuleRegistry runs, and they are shared by all graphs in
// the process.
std::atomic<ModuleGraph::CreateFunction> installedCreate{nullptr};
std::atomic<ModuleGraph::MigrateFunction> installedMigrate{nullptr};
} // namespace

std::unique_ptr<Module> ModuleGraph::createModuleForUUID(std::string const& moduleId, ModuleVersionTag const& version)
{
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread installs a new one in between.
    auto const create = installedCreate.load();
    return create == nullptr ? nullptr : create(moduleId, version);
}

ModuleInstanceDescriptor ModuleGraph::migrateModuleForUUID(std::string const& moduleId,
                                                           ModuleInstanceDescriptor const& descriptor)
{
    auto const migrate = installedMigrate.load();
    // Creation can answer a missing registry with null, but a descriptor has no such empty answer
    // here, so this throws.
    if (migrate == nullptr) {
        VESK_LOG_ERROR << "Can't migrate module descriptor: unknown moduleID: " << moduleId;
        throw std::invalid_argument("Can't migrate module descriptor: unknown moduleID");
    }
    return migrate(moduleId, descriptor);
}

void ModuleGraph::installModuleRegistry(CreateFunction create, MigrateFunction migrate) noexcept
{
    installedCreate.store(create);
    installedMigrate.store(migrate);
}

// ---- indexing ----------------------------------------------------------------------

namespace detail {

// The entries point at items owned by the module and do not keep it alive. The module need not sit
// in a slot of this graph yet, which reindexInstances relies on.
void indexModuleItems(ModuleGraph& graph, std::string const& instanceId, Module const& module)
{
    // bimap insertion skips a pair whose left or right value is already present.
    for (auto const& property : module.getProperties()) {
        graph.propertyIndex.insert({PropertyMappingKey(instanceId, property->id), property.get()});
    }
    for (auto const& parameter : module.getParameters()) {
        graph.parameterIndex.insert({ParameterMappingKey(instanceId, parameter->id), parameter.get()});
    }
    for (auto const& signal : module.getParameterControlSignals()) {
        graph.signalIndex.insert({ParameterControlSignalMappingKey(instanceId, signal->id), signal.get()});
    }
    for (auto const& observable : module.getObservables()) {
        graph.observableIndex.insert({ObservableMappingKey(instanceId, observable->id), observable.get()});
    }
}

// Reads the module's own list instead of parameterIndex, so it also works for a module that has
// not been indexed.
BaseParameter* findModuleParameter(Module const& module, std::string_view id) noexcept
{
    for (auto const& parameter : module.getParameters()) {
        if (parameter->id == id) {
            return parameter.get();
        }
    }
    return nullptr;
}

ControlSignal* findModuleSignal(Module const& module, std::string_view id) noexcept
{
    for (auto const& signal : module.getParameterControlSignals()) {
        if (signal->id == id) {
            return signal.get();
        }
    }
    return nullptr;
}

} // namespace detail

// ---- instance-id reindexing --------------------------------------------------------

namespace {
// Keeps the item id and the key type and changes only the instance part.
template <typename Key>
Key renamed(Key const& key, std::string const& newInstanceId)
{
    return Key(newInstanceId, key.itemId);
}
} // namespace

// The map must name each current instance, with an unchanged one mapped to itself. The checks
// throw before this graph is touched. Because the result is built separately, ids can be
// exchanged: a -> b with b -> a works, while a -> c with b -> c is refused.
void ModuleGraph::reindexInstances(std::map<std::string, std::string> const& idMap, ChangeCollectionWritable& changes)
{
    // Check everything before anything changes.
    std::set<std::string_view> newIds;
    for (auto const& slot : slots) {
        auto const it = idMap.find(slot->instanceID);
        if (it == idMap.end()) {
            throw std::invalid_argument("no remapped instance id for " + slot->instanceID);
        }
        if (!newIds.insert(it->second).second) {
            throw std::invalid_argument("more than one instance would be renamed to " + it->second);
        }
    }
    auto const& wires = adjacency.connections;
    for (auto [e, end] = boost::edges(wires); e != end; ++e) {
        // Both ends of each wire need a slot with a mapped id. A vertex without a slot is reported
        // with an empty id.
        for (auto const* end_ : {wires[boost::source(*e, wires)], wires[boost::target(*e, wires)]}) {
            if (end_ == nullptr || !idMap.contains(end_->instanceID)) {
                throw std::invalid_argument("No remapping found for instanceId " +
                                            (end_ == nullptr ? std::string() : end_->instanceID));
            }
        }
    }

    // Build the renamed graph beside this one; the modules move over last.
    ModuleGraph renamedGraph;
    std::map<ModuleSlot const*, ModuleSlot*> oldToNew;
    for (auto const& slot : slots) {
        auto fresh = std::make_shared<ModuleSlot>();
        // The id has to be set before the slot goes into the set, since slots are found there by
        // instance id.
        fresh->instanceID = idMap.at(slot->instanceID);
        oldToNew.emplace(slot.get(), fresh.get());
        renamedGraph.slots.insert(std::move(fresh));
    }
    // The next loop walks the new slots, so it needs the way back to the old slot that still owns
    // the module.
    std::map<ModuleSlot*, ModuleSlot*> newToOld;
    for (auto const& [o, n] : oldToNew) {
        newToOld.emplace(n, const_cast<ModuleSlot*>(o));
    }
    for (auto const& slot : renamedGraph.slots) {
        // The items are indexed while their module still belongs to the old slot. Moving ownership
        // later does not change their addresses, so these entries stay valid.
        detail::indexModuleItems(renamedGraph, slot->instanceID, *newToOld.at(slot.get())->module);
        renamedGraph.adjacency.vertexFor(slot.get());
    }
    for (auto [e, end] = boost::edges(wires); e != end; ++e) {
        auto const& wire = wires[*e];
        renamedGraph.adjacency.addConnection(oldToNew.at(wires[boost::source(*e, wires)]),
                                             oldToNew.at(wires[boost::target(*e, wires)]), wire.sourcePin,
                                             wire.drainPin, wire.type);
    }
    // Runs after all vertices and wires are in, since it reads both.
    renamedGraph.adjacency.buildValidConnectionsGraph();
    for (auto const& [signal, parameter] : signalConnections.left) {
        auto const s = idMap.find(signal.instanceId);
        auto const p = idMap.find(parameter.instanceId);
        // A connection with an unmapped instance at either end is dropped silently, unlike a slot
        // or a wire, which makes the whole call throw.
        if (s != idMap.end() && p != idMap.end()) {
            renamedGraph.signalConnections.insert({renamed(signal, s->second), renamed(parameter, p->second)});
        }
    }
    for (auto const& [key, cc] : ccMappings) {
        if (auto const it = idMap.find(key.instanceId); it != idMap.end()) {
            renamedGraph.ccMappings.emplace(renamed(key, it->second), cc);
        }
    }
    // The right view lists the parameter key first, so the pair is turned round for insertion.
    for (auto const& entry : hostAutomation.right) {
        auto const& key = entry.first;
        if (auto const it = idMap.find(key.instanceId); it != idMap.end()) {
            renamedGraph.hostAutomation.insert({entry.second, renamed(key, it->second)});
        }
    }

    // Install: nothing below allocates.
    for (auto const& [o, n] : oldToNew) {
        auto* old = const_cast<ModuleSlot*>(o);
        n->module = std::move(old->module);
        n->vertexAnnotation = std::move(old->vertexAnnotation);
        n->instanceAnnotation = std::move(old->instanceAnnotation);
    }
    // Afterwards the local graph holds the old slots, now without modules, and destroys them on
    // return.
    swapContents(renamedGraph);

    // The notifications come after the swap because they read this graph and look into its
    // modules, and so carry the new ids.
    push(changes, ModuleGraphChanged{ModuleGraphAccess::getGridChangeNotification(*this)});
    push(changes, ModuleInstancesChanged{ModuleGraphAccess::getInstantiatedModuleDescriptors(*this)});
    push(changes, MidiCCMappingChanged{ccMappings});
    push(changes, HostAutomationMappingChanged{ModuleGraphAccess::generateHostAutomationMappingTable(*this)});
}

// ---- DOT text ----------------------------------------------------------------------

namespace {
/// Writes a label's text with quotes and backslashes escaped.
void writeEscaped(std::ostream& out, std::string_view text)
{
    for (char const c : text) {
        // An unescaped quote would end the label early: a"b is written as a\"b.
        if (c == '"' || c == '\\') {
            out << '\\';
        }
        out << c;
    }
}
} // namespace

void ModuleGraphPrinter::printVertex(std::ostream& out, std::size_t vertex) const
{
    auto const* slot = m_graph[vertex];
    out << "[label=\"";
    // A vertex without a slot gets an empty label, and a slot without a module shows just its id
    // on the second line.
    if (slot != nullptr) {
        if (slot->module) {
            writeEscaped(out, slot->module->moduleName());
        }
        out << '\n';
        writeEscaped(out, slot->instanceID);
    }
    out << "\" shape=box]";
}

// The source pin is written at the tail and the drain pin at the head. Wires of a type other than
// Midi are blue.
void ModuleGraphPrinter::printEdge(std::ostream& out, ModuleGraph::Adjacency::Edge edge) const
{
    auto const& wire = m_graph[edge];
    out << "[taillabel=\"";
    writeEscaped(out, wire.sourcePin);
    out << "\"][headlabel=\"";
    writeEscaped(out, wire.drainPin);
    out << "\"][color=" << (wire.type == ModulePinType::Midi ? "red" : "blue") << "]";
}

void printModuleGraph(std::ostream& out, ModuleGraph const& graph)
{
    auto const& g = graph.adjacency.connections;
    ModuleGraphPrinter const printer(g);
    out << "digraph G {\n";
    // Vertices are named by number, which the edge lines then refer to. A wire from pin out to pin
    // in gives 0->1 [taillabel="out"][headlabel="in"][color=blue];
    for (std::size_t v = 0; v < boost::num_vertices(g); ++v) {
        out << v;
        printer.printVertex(out, v);
        out << ";\n";
    }
    for (auto [e, end] = boost::edges(g); e != end; ++e) {
        out << boost::source(*e, g) << "->" << boost::target(*e, g) << ' ';
        printer.printEdge(out, *e);
        out << ";\n";
    }
    out << "}\n";
}

} // namespace Vesk::Engine
