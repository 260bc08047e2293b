/*
 * Holds a processor graph as one list of edges plus, for each processor, the indices of the edges
 * leaving and entering it, so that queries about a vertex touch only its own edges. New edges come
 * in through addEdge, which also registers both ends as vertices. Vertices are kept sorted by a
 * rank given on first insertion, and inheritCreationOrder lets a graph built from another one keep
 * that graph's order, provided it is called before vertices are added. Registering a vertex also
 * fills the maps that lead from a parameter or signal back to its processor and pin.
 */
#include "Engine/ProcessorTranslationGraph.h"

#include "Engine/InsertedProcessors.h"

#include <algorithm>
#include <ostream>

namespace Vesk::Engine::GraphTranslation {

namespace {

template <typename Map, typename Key>
ProcessorTranslationGraph::PinDetails lookUp(Map const& map, Key key)
{
    auto const it = map.find(key);
    return it == map.end() ? ProcessorTranslationGraph::PinDetails{} : it->second;
}

// An item's pin is its position in the list, and an item already claimed keeps its first owner
// while the count still moves on: with the middle one of three items taken, the others get pins 0
// and 2.
template <typename Items, typename Map>
void claimItems(Items const* items, ProcessorHandle const& p, Map& map)
{
    if (items == nullptr) {
        return;
    }
    std::uint32_t pin = 0;
    for (auto const& item : *items) {
        map.try_emplace(item.get(), ProcessorTranslationGraph::PinDetails{p, pin});
        ++pin;
    }
}

char const* colourOf(WireType type)
{
    switch (type) {
    case WireType::Audio: return "red";
    case WireType::Midi: return "blue";
    default: return "green";
    }
}

} // namespace

// Uses find and a shared empty entry, so asking about an unknown or unconnected processor neither
// inserts into the map nor returns a dangling reference.
auto ProcessorTranslationGraph::incidenceOf(Processor const* v) const -> Incidence const&
{
    static Incidence const none;
    auto const it = m_incidence.find(v);
    return it == m_incidence.end() ? none : it->second;
}

// Pairs the edge list with a range of indices, so edges come out in the order they were added. The
// iterators refer to both containers, and adding an edge in mid-walk can invalidate them.
auto ProcessorTranslationGraph::walk(EdgeIndices const& indices) const
    -> std::pair<out_edge_iterator, out_edge_iterator>
{
    return {out_edge_iterator(m_edgeList.begin(), indices.begin()),
            out_edge_iterator(m_edgeList.begin(), indices.end())};
}

auto ProcessorTranslationGraph::out_edges(ProcessorHandle const& v) const
    -> std::pair<out_edge_iterator, out_edge_iterator>
{
    return walk(incidenceOf(v.get()).out);
}

auto ProcessorTranslationGraph::in_edges(ProcessorHandle const& v) const
    -> std::pair<in_edge_iterator, in_edge_iterator>
{
    return walk(incidenceOf(v.get()).in);
}

std::size_t ProcessorTranslationGraph::out_degree(ProcessorHandle const& v) const
{
    return incidenceOf(v.get()).out.size();
}

std::size_t ProcessorTranslationGraph::in_degree(ProcessorHandle const& v) const
{
    return incidenceOf(v.get()).in.size();
}

std::size_t ProcessorTranslationGraph::out_degree(ProcessorHandle const& v, std::uint32_t pin, WireType type) const
{
    auto const [begin, end] = out_edges(v);
    return static_cast<std::size_t>(
        std::count_if(begin, end, [&](Edge const& e) { return e.sourcePin == pin && e.type == type; }));
}

std::size_t ProcessorTranslationGraph::in_degree(ProcessorHandle const& v, std::uint32_t pin, WireType type) const
{
    auto const [begin, end] = in_edges(v);
    return static_cast<std::size_t>(
        std::count_if(begin, end, [&](Edge const& e) { return e.targetPin == pin && e.type == type; }));
}

// A pin with several edges appears once, and the set yields pins in ascending order.
std::set<std::uint32_t> ProcessorTranslationGraph::outPinsUsed(ProcessorHandle const& v, WireType type) const
{
    std::set<std::uint32_t> pins;
    for (auto [it, end] = out_edges(v); it != end; ++it) {
        if (it->type == type) {
            pins.insert(it->sourcePin);
        }
    }
    return pins;
}

std::set<std::uint32_t> ProcessorTranslationGraph::inPinsUsed(ProcessorHandle const& v, WireType type) const
{
    std::set<std::uint32_t> pins;
    for (auto [it, end] = in_edges(v); it != end; ++it) {
        if (it->type == type) {
            pins.insert(it->targetPin);
        }
    }
    return pins;
}

// Linear search over the vertices; a pointer that is not in the graph gives an empty handle.
ProcessorHandle ProcessorTranslationGraph::obtainProcessor(Processor const* p) const
{
    auto const it = std::find_if(m_vertexSet.begin(), m_vertexSet.end(),
                                 [p](ProcessorHandle const& v) { return v.get() == p; });
    return it == m_vertexSet.end() ? ProcessorHandle{} : *it;
}

void ProcessorTranslationGraph::addVertex(ProcessorHandle const& p)
{
    // Null and repeated vertices are dropped here, which is why addEdge can pass both its ends
    // without checking.
    if (!p || m_vertexRank.contains(p.get())) {
        return;
    }
    std::uint64_t rank = 0;
    if (auto const inherited = m_inheritedRank.find(p.get()); inherited != m_inheritedRank.end()) {
        rank = inherited->second;
    } else {
        rank = m_nextRank++;
    }
    m_vertexRank.emplace(p.get(), rank);
    // Mostly a new vertex comes last; an inherited one may go further in.
    auto const position = m_ranks.empty() || m_ranks.back() < rank
                              ? m_ranks.end()
                              : std::upper_bound(m_ranks.begin(), m_ranks.end(), rank);
    // m_vertexSet and m_ranks stay parallel, entry for entry. With ranks 0, 1, 5 an inherited rank
    // 3 goes to index 2 in both. The vertex goes in first because inserting into m_ranks may
    // invalidate position.
    m_vertexSet.insert(m_vertexSet.begin() + (position - m_ranks.begin()), p);
    m_ranks.insert(position, rank);

    // The last vertex added that qualifies wins for these two roles, whereas for parameter and
    // signal pins the first one wins.
    if (p->getEventInProcessorInterface() != nullptr) {
        m_eventInputProcessor = p;
    }
    if (dynamic_cast<AutomationProcessor const*>(p.get()) != nullptr) {
        m_automationProcessor = p;
    }
    claimItems(p->getParameters(), p, m_parameterPins);
    claimItems(p->getSignals(), p, m_signalPins);
}

void ProcessorTranslationGraph::addEdge(ProcessorHandle const& source, ProcessorHandle const& target,
                                        std::uint32_t sourcePin, std::uint32_t targetPin, WireType type)
{
    auto const index = static_cast<std::uint32_t>(m_edgeList.size());
    m_edgeList.push_back(Edge{source, target, sourcePin, targetPin, type});
    m_incidence[source.get()].out.push_back(index);
    m_incidence[target.get()].in.push_back(index);
    // Source before target, so when both are new the source gets the lower rank.
    addVertex(source);
    addVertex(target);
}

auto ProcessorTranslationGraph::getParameterVertexDetails(BaseParameter const* parameter) const -> PinDetails
{
    return lookUp(m_parameterPins, parameter);
}

auto ProcessorTranslationGraph::getSignalVertexDetails(ControlSignal const* signal) const -> PinDetails
{
    return lookUp(m_signalPins, signal);
}

// Raising m_nextRank puts vertices unknown to the other graph after all of its own: if that graph
// would hand out 7 next, the first newcomer here gets 7. Ranks already given in this graph are not
// changed.
void ProcessorTranslationGraph::inheritCreationOrder(ProcessorTranslationGraph const& from)
{
    m_inheritedRank = from.m_vertexRank;
    m_nextRank = std::max(m_nextRank, from.m_nextRank);
}

void ProcessorTranslationGraph::printGraphViz(std::ostream& out) const
{
    std::unordered_map<Processor const*, std::size_t> number;
    out << "digraph G {\n";
    for (ProcessorHandle const& v : m_vertexSet) {
        // Taken before the emplace, so numbers run from 0 in vertex order. The at() calls below
        // rely on addEdge having registered both ends of each edge.
        auto const n = number.size();
        number.emplace(v.get(), n);
        out << n << "[label=\"" << v->name() << "\" shape=box];\n";
    }
    for (Edge const& e : m_edgeList) {
        out << number.at(e.source.get()) << "->" << number.at(e.target.get()) << " [color=" << colourOf(e.type)
            << "][taillabel=\"" << e.sourcePin << "\"][headlabel=\"" << e.targetPin << "\"];\n";
    }
    out << "}\n";
}

} // namespace Vesk::Engine::GraphTranslation
