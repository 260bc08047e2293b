#pragma once

// The directed multigraph of processors in which a module graph becomes a
// processing graph, with the free functions that let boost.graph's searches
// run on it.

#include "Engine/Processor.h"

#include <boost/graph/graph_traits.hpp>
#include <boost/iterator/permutation_iterator.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vesk::Engine {

enum class WireType : std::uint32_t {
    Audio = 0,     ///< one audio channel
    Midi = 1,      ///< a MIDI event stream
    Parameter = 2, ///< a parameter-event stream
};

namespace GraphTranslation {

using ProcessorHandle = std::shared_ptr<Processor>;

struct Edge {
    ProcessorHandle source;
    ProcessorHandle target;
    std::uint32_t sourcePin = 0;
    std::uint32_t targetPin = 0;
    WireType type = WireType::Audio;
    friend bool operator==(Edge const&, Edge const&) = default;
};

/// Vertices are walked in the order they first entered the graph (or the
/// graph it was made from, see `inheritCreationOrder`), never by address, so
/// that every translation of the same module graph comes out the same. A
/// vertex's edges are walked in the order they were added; each vertex keeps
/// the positions of its own, so that a walk costs its degree, not the graph.
class ProcessorTranslationGraph {
public:
    struct PinDetails {
        ProcessorHandle processor; ///< empty when no vertex owns the item
        std::uint32_t pin = 0;
    };

    using VertexSet = std::vector<ProcessorHandle>;
    using EdgeList = std::vector<Edge>;
    using vertex_iterator = VertexSet::const_iterator;
    using edge_iterator = EdgeList::const_iterator;

    using EdgeIndices = std::vector<std::uint32_t>;
    using out_edge_iterator = boost::permutation_iterator<edge_iterator, EdgeIndices::const_iterator>;
    using in_edge_iterator = out_edge_iterator;

    std::pair<edge_iterator, edge_iterator> edges() const { return {m_edgeList.begin(), m_edgeList.end()}; }
    std::pair<vertex_iterator, vertex_iterator> vertices() const { return {m_vertexSet.begin(), m_vertexSet.end()}; }
    std::size_t num_vertices() const { return m_vertexSet.size(); }
    std::size_t num_edges() const { return m_edgeList.size(); }

    std::pair<out_edge_iterator, out_edge_iterator> out_edges(ProcessorHandle const& v) const;
    std::size_t out_degree(ProcessorHandle const& v) const;
    std::size_t out_degree(ProcessorHandle const& v, std::uint32_t pin, WireType type) const;
    std::set<std::uint32_t> outPinsUsed(ProcessorHandle const& v, WireType type) const;

    std::pair<in_edge_iterator, in_edge_iterator> in_edges(ProcessorHandle const& v) const;
    std::size_t in_degree(ProcessorHandle const& v) const;
    std::size_t in_degree(ProcessorHandle const& v, std::uint32_t pin, WireType type) const;
    std::set<std::uint32_t> inPinsUsed(ProcessorHandle const& v, WireType type) const;

    static ProcessorHandle null_vertex() { return {}; }
    ProcessorHandle obtainProcessor(Processor const* p) const;
    bool containsVertex(Processor const* p) const { return m_vertexRank.contains(p); }

    /// Adds `p` once; its parameters and signals are claimed unless an earlier
    /// vertex holds them already.
    void addVertex(ProcessorHandle const& p);
    /// Appends the edge, then adds both ends as vertices (source first).
    void addEdge(ProcessorHandle const& source, ProcessorHandle const& target, std::uint32_t sourcePin,
                 std::uint32_t targetPin, WireType type);

    PinDetails getParameterVertexDetails(BaseParameter const* parameter) const;
    PinDetails getSignalVertexDetails(ControlSignal const* signal) const;

    ProcessorHandle const& eventInputProcessor() const noexcept { return m_eventInputProcessor; }
    ProcessorHandle const& automationProcessor() const noexcept { return m_automationProcessor; }

    /// Vertices this graph adds that were vertices of `from` keep their place
    /// in `from`'s order; new ones come after every one of them.
    void inheritCreationOrder(ProcessorTranslationGraph const& from);
    /// Ends the inheritance once the graph is built (its source is about to go).
    void forgetInheritedOrder() { m_inheritedRank.clear(); }

    /// Graphviz DOT text of the graph.
    void printGraphViz(std::ostream& out) const;

private:
    /// The positions in the edge list of the edges leaving and entering a vertex.
    struct Incidence {
        EdgeIndices out;
        EdgeIndices in;
    };
    Incidence const& incidenceOf(Processor const* v) const;
    std::pair<out_edge_iterator, out_edge_iterator> walk(EdgeIndices const& indices) const;

    VertexSet m_vertexSet;
    std::vector<std::uint64_t> m_ranks; ///< of m_vertexSet's vertices, ascending
    EdgeList m_edgeList;
    std::unordered_map<Processor const*, Incidence> m_incidence;
    std::unordered_map<BaseParameter const*, PinDetails> m_parameterPins;
    std::unordered_map<ControlSignal const*, PinDetails> m_signalPins;
    ProcessorHandle m_eventInputProcessor;
    ProcessorHandle m_automationProcessor;

    std::unordered_map<Processor const*, std::uint64_t> m_vertexRank;
    std::unordered_map<Processor const*, std::uint64_t> m_inheritedRank;
    std::uint64_t m_nextRank = 0;
};

using GraphPtr = std::unique_ptr<ProcessorTranslationGraph>;

// boost.graph access; each exists for const and mutable graphs alike.
inline auto vertices(ProcessorTranslationGraph const& g) { return g.vertices(); }
inline std::size_t num_vertices(ProcessorTranslationGraph const& g) { return g.num_vertices(); }
inline auto edges(ProcessorTranslationGraph const& g) { return g.edges(); }
inline std::size_t num_edges(ProcessorTranslationGraph const& g) { return g.num_edges(); }
inline ProcessorHandle source(Edge const& e, ProcessorTranslationGraph const&) { return e.source; }
inline ProcessorHandle target(Edge const& e, ProcessorTranslationGraph const&) { return e.target; }
inline auto out_edges(ProcessorHandle const& v, ProcessorTranslationGraph const& g) { return g.out_edges(v); }
inline std::size_t out_degree(ProcessorHandle const& v, ProcessorTranslationGraph const& g) { return g.out_degree(v); }

} // namespace GraphTranslation

/// The finished result of a translation, read by the plan build.
struct ProcessorGraph {
    std::unique_ptr<GraphTranslation::ProcessorTranslationGraph> translationGraph;
};

} // namespace Vesk::Engine

namespace boost {

template <>
struct graph_traits<Vesk::Engine::GraphTranslation::ProcessorTranslationGraph> {
    using Graph = Vesk::Engine::GraphTranslation::ProcessorTranslationGraph;
    using vertex_descriptor = Vesk::Engine::GraphTranslation::ProcessorHandle;
    using edge_descriptor = Vesk::Engine::GraphTranslation::Edge;
    using directed_category = directed_tag;
    using edge_parallel_category = allow_parallel_edge_tag;
    struct traversal_category : incidence_graph_tag, vertex_list_graph_tag, edge_list_graph_tag {};
    using vertex_iterator = Graph::vertex_iterator;
    using edge_iterator = Graph::edge_iterator;
    using out_edge_iterator = Graph::out_edge_iterator;
    using degree_size_type = std::size_t;
    using vertices_size_type = std::size_t;
    using edges_size_type = std::size_t;
    static vertex_descriptor null_vertex() { return {}; }
};

template <>
struct graph_traits<Vesk::Engine::GraphTranslation::ProcessorTranslationGraph const>
    : graph_traits<Vesk::Engine::GraphTranslation::ProcessorTranslationGraph> {};

} // namespace boost
