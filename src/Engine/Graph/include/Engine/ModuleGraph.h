#pragma once

// The control-side model of one instrument: its module instances, the item
// indexes that find any parameter, property, control signal or observable by
// key, the typed wires between instances and the three mapping tables. A graph
// is never edited in place (bar instance-id renaming): an edit builds a new
// graph in a GraphChangeVisitor, verifies it and swaps it in. Message thread only.

#include "Engine/Annotation.h"
#include "Engine/ControlSignals.h"
#include "Engine/MappingKey.h"
#include "Engine/Module.h"
#include "Engine/ModuleDescriptors.h"
#include "Engine/ModulePin.h"
#include "Engine/Observables.h"
#include "Engine/Parameters.h"
#include "Engine/Properties.h"
#include "Engine/Records.h"

#include <boost/any.hpp>
#include <boost/bimap.hpp>
#include <boost/bimap/multiset_of.hpp>
#include <boost/bimap/set_of.hpp>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Vesk::Engine {

/// One module instance: a vertex of the graph. Held through shared pointers,
/// so the current graph and a graph under construction share kept instances.
class ModuleSlot {
public:
    std::string instanceID;
    std::unique_ptr<Module> module;
    Annotation vertexAnnotation;   ///< the grid vertex's data; not in the instance descriptor
    Annotation instanceAnnotation; ///< travels in the instance descriptor
};

/// The wires of a graph as a boost.graph multigraph over slots.
template <typename Slot>
struct ModuleGraphAdjacency {
    /// One wire. Audio (0) and MIDI (1) wires name an output pin of the source
    /// and an input pin of the drain; a control-signal wire (2) names the
    /// signal id and the driven parameter's id.
    struct GraphPropertyModuleEdge {
        std::string sourcePin;
        std::string drainPin;
        ModulePinType type{};
    };

    using Graph = boost::adjacency_list<boost::listS, boost::vecS, boost::bidirectionalS, Slot const*,
                                        GraphPropertyModuleEdge, boost::no_property, boost::listS>;
    /// The derived valid-connections graph: vertices numbered as in `connections`,
    /// each vertex's out-edges in ascending target order, nothing on them.
    /// A compressed graph: it is dense (up to n × (n − 1) edges) and rebuilt at
    /// every edit, and it costs no allocation per edge.
    using ValidConnectionsGraph = boost::compressed_sparse_row_graph<boost::directedS>;
    using Vertex = typename boost::graph_traits<Graph>::vertex_descriptor;
    using Edge = typename boost::graph_traits<Graph>::edge_descriptor;

    Graph connections;
    /// An edge u -> v for every ordered pair of distinct vertices where v does
    /// not reach u in `connections`; same vertex numbering, null properties.
    ValidConnectionsGraph validConnections;
    std::map<Slot const*, std::size_t> vertexForSlot;

    /// The slot's vertex, added when it has none.
    std::size_t vertexFor(Slot const* slot)
    {
        auto const [it, inserted] = vertexForSlot.try_emplace(slot, 0);
        if (inserted) {
            try {
                auto const vertex = boost::add_vertex(connections);
                connections[vertex] = slot;
                it->second = vertex;
            } catch (...) {
                vertexForSlot.erase(it);
                throw;
            }
        }
        return it->second;
    }

    /// Adds one wire; the same wire twice gives two parallel edges.
    void addConnection(Slot const* source, Slot const* drain, std::string const& sourcePin,
                       std::string const& drainPin, ModulePinType type)
    {
        auto const s = vertexFor(source);
        auto const d = vertexFor(drain);
        boost::add_edge(s, d, GraphPropertyModuleEdge{sourcePin, drainPin, type}, connections);
    }

    void buildValidConnectionsGraph();

    /// Exchanges the contents with `other`'s; allocates nothing, so it cannot fail.
    void swap(ModuleGraphAdjacency& other) noexcept
    {
        // adjacency_list::swap copies both graphs; its storage (a vertex vector
        // and an edge list that the vertices' edge lists point into) is
        // exchanged instead, which keeps every stored edge iterator valid.
        connections.m_vertices.swap(other.connections.m_vertices);
        connections.m_edges.swap(other.connections.m_edges);
        connections.m_property.swap(other.connections.m_property);
        std::swap(validConnections, other.validConnections);
        vertexForSlot.swap(other.vertexForSlot);
    }
};

extern template struct ModuleGraphAdjacency<ModuleSlot>;

/// The command tags of a graph edit: one empty type and one constant per command.
namespace GraphEditAPI {
#define VESK_GRAPH_EDIT_TAG(name)                                                                                     \
    struct name##_tag {};                                                                                              \
    inline constexpr name##_tag name{};
VESK_GRAPH_EDIT_TAG(CopyGraph)
VESK_GRAPH_EDIT_TAG(Use)
VESK_GRAPH_EDIT_TAG(Restore)
VESK_GRAPH_EDIT_TAG(Create)
VESK_GRAPH_EDIT_TAG(CreateFromPreset)
VESK_GRAPH_EDIT_TAG(SetVertexAnnotation)
VESK_GRAPH_EDIT_TAG(SetInstanceAnnotation)
VESK_GRAPH_EDIT_TAG(SetProperty)
VESK_GRAPH_EDIT_TAG(Wire)
VESK_GRAPH_EDIT_TAG(ReapplyWires)
VESK_GRAPH_EDIT_TAG(ReapplyCCMappings)
VESK_GRAPH_EDIT_TAG(ReapplySignalMappings)
VESK_GRAPH_EDIT_TAG(ReapplyHostAutomation)
VESK_GRAPH_EDIT_TAG(ConnectSignal)
VESK_GRAPH_EDIT_TAG(MapMidiCc)
VESK_GRAPH_EDIT_TAG(UnmapMidiCc)
VESK_GRAPH_EDIT_TAG(MapHostAutomation)
VESK_GRAPH_EDIT_TAG(UnmapHostAutomation)
#undef VESK_GRAPH_EDIT_TAG
} // namespace GraphEditAPI

class ModuleGraph {
public:
    using CreateFunction = std::unique_ptr<Module> (*)(std::string const& moduleId, ModuleVersionTag const& version);
    using MigrateFunction = ModuleInstanceDescriptor (*)(std::string const& moduleId,
                                                         ModuleInstanceDescriptor const& descriptor);

    /// Orders slot handles by instance id, byte-wise; also against a plain id.
    /// A null handle on either side is not less.
    struct ModuleSlotCompare {
        using is_transparent = void;
        bool operator()(std::shared_ptr<ModuleSlot> const& a, std::shared_ptr<ModuleSlot> const& b) const noexcept
        {
            return a && b && a->instanceID < b->instanceID;
        }
        bool operator()(std::shared_ptr<ModuleSlot> const& a, std::string_view b) const noexcept
        {
            return a && std::string_view(a->instanceID) < b;
        }
        bool operator()(std::string_view a, std::shared_ptr<ModuleSlot> const& b) const noexcept
        {
            return b && a < std::string_view(b->instanceID);
        }
    };

    using Slots = std::set<std::shared_ptr<ModuleSlot>, ModuleSlotCompare>;
    using PropertyIndex = boost::bimap<PropertyMappingKey, BaseProperty*>;
    using ParameterIndex = boost::bimap<ParameterMappingKey, BaseParameter*>;
    using SignalIndex = boost::bimap<ParameterControlSignalMappingKey, ControlSignal*>;
    using ObservableIndex = boost::bimap<ObservableMappingKey, BaseObservable*>;
    using Adjacency = ModuleGraphAdjacency<ModuleSlot>;
    /// A signal drives any number of parameters; a parameter has at most one signal.
    using SignalConnections = boost::bimap<boost::bimaps::multiset_of<ParameterControlSignalMappingKey>,
                                           boost::bimaps::set_of<ParameterMappingKey>>;
    using CCMappings = std::map<ParameterMappingKey, std::uint8_t>;
    using HostAutomation = boost::bimap<std::uint16_t, ParameterMappingKey>;

    /// Host parameters the plug-in exposes: indexes 0 to 511.
    static constexpr std::uint16_t hostParameterCount = 512;

    class GraphChangeVisitor;

    ModuleGraph() = default;
    ModuleGraph(ModuleGraph const&) = delete;
    ModuleGraph& operator=(ModuleGraph const&) = delete;

    // Members in declaration order; they are torn down in reverse, so every
    // table that points into slots is gone before the slots are released.
    Slots slots;
    PropertyIndex propertyIndex;
    ParameterIndex parameterIndex;
    SignalIndex signalIndex;
    ObservableIndex observableIndex;
    Adjacency adjacency;
    SignalConnections signalConnections;
    CCMappings ccMappings;
    HostAutomation hostAutomation;

    BaseParameter* parameterForId(ParameterMappingKey const& key) const noexcept;
    std::optional<ParameterMappingKey> idForParameter(BaseParameter const* parameter) const;
    std::optional<ObservableMappingKey> idForObservable(BaseObservable const* observable) const;
    ControlSignal* signalForId(ParameterControlSignalMappingKey const& key) const noexcept;
    BaseParameter* getParameterForHostParameterIndex(std::uint16_t index) const noexcept;
    std::optional<std::uint16_t> getHostParameterIndexForParameter(ParameterMappingKey const& key) const noexcept;
    ModuleSlot* findInstanceForId(std::string_view instanceId) const noexcept;
    /// The first slot, in slot order, that holds `module`; null when none.
    ModuleSlot* findInstanceForModule(Module const* module) const noexcept;

    static ModuleSlot& getModuleSlot(std::shared_ptr<ModuleSlot> const& slot) noexcept { return *slot; }

    /// The graph's own forwarders to the module registry. The registry lives in
    /// a higher layer, which installs its two operations at start-up; until then
    /// creation yields null and migration fails as for an unknown kind.
    static std::unique_ptr<Module> createModuleForUUID(std::string const& moduleId, ModuleVersionTag const& version);
    static ModuleInstanceDescriptor migrateModuleForUUID(std::string const& moduleId,
                                                         ModuleInstanceDescriptor const& descriptor);
    static void installModuleRegistry(CreateFunction create, MigrateFunction migrate) noexcept;

    /// Runs one single-step edit: a visitor over this graph, the edit callable,
    /// then verification and the swap. Returns true; exceptions pass, and the
    /// graph is then unchanged.
    template <CreateFunction Create, MigrateFunction Migrate, typename Edit>
    bool applyEdit(EngineContext const& context, Edit const& edit);

    /// Renames instances in place (same modules, wires and mappings under new
    /// ids) and reports the result into `changes`. Every instance must have an
    /// entry and no two instances may get the same new id; otherwise
    /// std::invalid_argument and nothing changes.
    void reindexInstances(std::map<std::string, std::string> const& idMap, ChangeCollectionWritable& changes);

    /// Exchanges every member with `other`'s; allocates nothing.
    void swapContents(ModuleGraph& other) noexcept;
};

/// Writes the attributes of one vertex or one edge of the graph's DOT text.
class ModuleGraphPrinter {
public:
    explicit ModuleGraphPrinter(ModuleGraph::Adjacency::Graph const& graph) : m_graph(graph) {}

    void printVertex(std::ostream& out, std::size_t vertex) const;
    void printEdge(std::ostream& out, ModuleGraph::Adjacency::Edge edge) const;

private:
    ModuleGraph::Adjacency::Graph const& m_graph;
};

/// The whole Graphviz document of the graph's wires.
void printModuleGraph(std::ostream& out, ModuleGraph const& graph);

} // namespace Vesk::Engine

#include "Engine/GraphChangeVisitor.h"
