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

auto ProcessorTranslationGraph::out_edges(ProcessorHandle const& v) const
    -> std::pair<out_edge_iterator, out_edge_iterator>
{
    EdgesForSource const filter{v.get()};
    return {out_edge_iterator(filter, m_edgeList.begin(), m_edgeList.end()),
            out_edge_iterator(filter, m_edgeList.end(), m_edgeList.end())};
}

auto ProcessorTranslationGraph::in_edges(ProcessorHandle const& v) const
    -> std::pair<in_edge_iterator, in_edge_iterator>
{
    EdgesForTarget const filter{v.get()};
    return {in_edge_iterator(filter, m_edgeList.begin(), m_edgeList.end()),
            in_edge_iterator(filter, m_edgeList.end(), m_edgeList.end())};
}

std::size_t ProcessorTranslationGraph::out_degree(ProcessorHandle const& v) const
{
    return static_cast<std::size_t>(
        std::count_if(m_edgeList.begin(), m_edgeList.end(), [&](Edge const& e) { return e.source == v; }));
}

std::size_t ProcessorTranslationGraph::in_degree(ProcessorHandle const& v) const
{
    return static_cast<std::size_t>(
        std::count_if(m_edgeList.begin(), m_edgeList.end(), [&](Edge const& e) { return e.target == v; }));
}

std::size_t ProcessorTranslationGraph::out_degree(ProcessorHandle const& v, std::uint32_t pin, WireType type) const
{
    return static_cast<std::size_t>(std::count_if(m_edgeList.begin(), m_edgeList.end(), [&](Edge const& e) {
        return e.source == v && e.sourcePin == pin && e.type == type;
    }));
}

std::size_t ProcessorTranslationGraph::in_degree(ProcessorHandle const& v, std::uint32_t pin, WireType type) const
{
    return static_cast<std::size_t>(std::count_if(m_edgeList.begin(), m_edgeList.end(), [&](Edge const& e) {
        return e.target == v && e.targetPin == pin && e.type == type;
    }));
}

std::set<std::uint32_t> ProcessorTranslationGraph::outPinsUsed(ProcessorHandle const& v, WireType type) const
{
    std::set<std::uint32_t> pins;
    for (Edge const& e : m_edgeList) {
        if (e.source == v && e.type == type) {
            pins.insert(e.sourcePin);
        }
    }
    return pins;
}

std::set<std::uint32_t> ProcessorTranslationGraph::inPinsUsed(ProcessorHandle const& v, WireType type) const
{
    std::set<std::uint32_t> pins;
    for (Edge const& e : m_edgeList) {
        if (e.target == v && e.type == type) {
            pins.insert(e.targetPin);
        }
    }
    return pins;
}

ProcessorHandle ProcessorTranslationGraph::obtainProcessor(Processor const* p) const
{
    auto const it = std::find_if(m_vertexSet.begin(), m_vertexSet.end(),
                                 [p](ProcessorHandle const& v) { return v.get() == p; });
    return it == m_vertexSet.end() ? ProcessorHandle{} : *it;
}

void ProcessorTranslationGraph::addVertex(ProcessorHandle const& p)
{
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
    auto const position = std::upper_bound(m_vertexSet.begin(), m_vertexSet.end(), rank,
                                           [this](std::uint64_t r, ProcessorHandle const& v) {
                                               return r < m_vertexRank.at(v.get());
                                           });
    m_vertexSet.insert(position, p);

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
    m_edgeList.push_back(Edge{source, target, sourcePin, targetPin, type});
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
