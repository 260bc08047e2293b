/*
 * Builds the runnable plan from a processor graph. The graph is sorted to rule out loops, its
 * edges become buffers shared by the nodes at both ends, open pins get buffers of their own, and
 * nodes are linked to their distinct successors with predecessor counts. The Processing
 * constructor then takes over nodes and buffers, lays out the counters that the audio threads
 * count down, reserves their lists and starts the worker pool. Nodes refer to buffers and to each
 * other by raw pointer, so the lists that own them must live as long as the plan.
 */
#include "Engine/Processing.h"

#include <boost/graph/topological_sort.hpp>
#include <boost/property_map/property_map.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace Vesk::Engine {

using GraphTranslation::ProcessorHandle;
using GraphTranslation::ProcessorTranslationGraph;

namespace ProcessingBuildSteps {

// Creates the node on first use, unlike the standard at(), which throws. A new processor gets the
// current size as its index, which is exactly where push_back then puts it, so m_index and m_nodes
// must grow together.
BuilderNode& NodeMap::at(ProcessorHandle const& processor)
{
    auto const [it, added] = m_index.try_emplace(processor.get(), m_nodes.size());
    if (added) {
        m_nodes.push_back(BuilderNode{});
        m_nodes.back().processor = processor;
    }
    return m_nodes[it->second];
}

// Looks up without creating; the result is null for a processor that at() has not seen.
BuilderNode* NodeMap::find(Processor const* processor)
{
    auto const it = m_index.find(processor);
    return it == m_index.end() ? nullptr : &m_nodes[it->second];
}

namespace {

// Keeps the list in ascending pin order. Inserting pin 2 into pins 0, 1, 4 puts it before 4. A pin
// already present is allowed, and the new buffer then goes in front of the old one.
template <typename T>
void insertSorted(PinBuffers<T>& list, std::uint32_t pin, T* buffer)
{
    // Edges mostly come in pin order: then the buffer goes last.
    auto const position = list.empty() || list.back().index < pin
                              ? list.end()
                              : std::find_if(list.begin(), list.end(),
                                             [pin](IndexedBuffer<T> const& b) { return !(b.index < pin); });
    list.insert(position, IndexedBuffer<T>{pin, buffer});
}

std::unique_ptr<MidiEventBuffer> makeMidiBuffer() { return std::make_unique<MidiEventBuffer>(); }
std::unique_ptr<ParameterEventBuffer> makeParameterBuffer() { return std::make_unique<ParameterEventBuffer>(); }
std::unique_ptr<AudioBuffer> makeAudioBuffer() { return std::make_unique<AudioBuffer>(); }

} // namespace

// Makes one buffer per edge and enters it at the source's output pin and the target's input pin,
// so what one node writes the other reads without a copy. The lists in the result own the buffers;
// the nodes just point to them.
PreparedWires prepareWiresAndInitialNodeMap(ProcessorTranslationGraph const& graph)
{
    PreparedWires wires;
    // Every vertex gets its builder node up front, so that the map follows
    // the vertex order.
    for (auto [it, end] = graph.vertices(); it != end; ++it) {
        wires.nodeMap.at(*it);
    }
    for (auto [it, end] = graph.edges(); it != end; ++it) {
        GraphTranslation::Edge const& edge = *it;
        // Both endpoints already have nodes from the loop above, so the second lookup inserts
        // nothing that could move the first node.
        BuilderNode& source = wires.nodeMap.at(edge.source);
        BuilderNode& target = wires.nodeMap.at(edge.target);
        switch (edge.type) {
        case WireType::Audio: {
            auto buffer = makeAudioBuffer();
            insertSorted(source.audioOutputs, edge.sourcePin, buffer.get());
            // The element type is spelled out because the list holds const buffers and the pointer
            // is non-const, which would make the deduction ambiguous.
            insertSorted<AudioBuffer const>(target.audioInputs, edge.targetPin, buffer.get());
            wires.audioBuffers.push_back(std::move(buffer));
            break;
        }
        case WireType::Midi: {
            auto buffer = makeMidiBuffer();
            insertSorted(source.midiOutputs, edge.sourcePin, buffer.get());
            insertSorted(target.midiInputs, edge.targetPin, buffer.get());
            wires.midiBuffers.push_back(std::move(buffer));
            break;
        }
        case WireType::Parameter: {
            auto buffer = makeParameterBuffer();
            insertSorted(source.parameterOutputs, edge.sourcePin, buffer.get());
            insertSorted(target.parameterInputs, edge.targetPin, buffer.get());
            wires.parameterBuffers.push_back(std::move(buffer));
            break;
        }
        default: throw std::runtime_error("invalid wire type!");
        }
    }
    return wires;
}

namespace {

template <typename T, typename List, typename Make>
void terminate(PinBuffers<T>& pins, std::uint32_t count, std::set<std::uint32_t> const& used, List& owned,
               Make make)
{
    // With four pins of which 1 and 2 are wired, pins 0 and 3 get a new buffer here, each inserted
    // at its sorted place.
    for (std::uint32_t pin = 0; pin < count; ++pin) {
        if (used.contains(pin)) {
            continue;
        }
        auto buffer = make();
        insertSorted<T>(pins, pin, buffer.get());
        owned.push_back(std::move(buffer));
    }
}

} // namespace

// Afterwards each pin of a processor has at least one buffer, so a processor needs no null test
// for open pins. An open input has no writer and stays at the silence or emptiness the Processing
// constructor gives it; an open output is written and read by nobody. Must run once, after the
// wires: the used pins come from the graph's edges, so a second call would add the same pins
// again.
void terminateUnusedProcessorPins(ProcessorTranslationGraph const& graph, NodeMap& nodeMap,
                                  AudioBufferList& audioBuffers, MidiBufferList& midiBuffers,
                                  ParameterBufferList& parameterBuffers)
{
    for (auto [it, end] = graph.vertices(); it != end; ++it) {
        ProcessorHandle const& p = *it;
        BuilderNode& node = nodeMap.at(p);
        terminate(node.midiInputs, p->numMidiInputPins(), graph.inPinsUsed(p, WireType::Midi), midiBuffers,
                  makeMidiBuffer);
        terminate(node.midiOutputs, p->numMidiOutputPins(), graph.outPinsUsed(p, WireType::Midi), midiBuffers,
                  makeMidiBuffer);
        terminate<AudioBuffer const>(node.audioInputs, p->numAudioInputPins(), graph.inPinsUsed(p, WireType::Audio),
                                     audioBuffers, makeAudioBuffer);
        terminate(node.audioOutputs, p->numAudioOutputPins(), graph.outPinsUsed(p, WireType::Audio), audioBuffers,
                  makeAudioBuffer);
        terminate(node.parameterInputs, p->numParameterInputPins(), graph.inPinsUsed(p, WireType::Parameter),
                  parameterBuffers, makeParameterBuffer);
        terminate(node.parameterOutputs, p->numParameterOutputPins(), graph.outPinsUsed(p, WireType::Parameter),
                  parameterBuffers, makeParameterBuffer);
    }
}

// Sorts each successor list so that the longest chain of single-successor nodes comes first. At
// run time a thread carries on with the first successor that becomes ready and offers the others
// to the queue, so the long chain tends to stay on the thread that has its data.
void optimizeSuccessorListOrdering(std::vector<ProcessorHandle> order, NodeList const& nodes)
{
    std::unordered_map<Processor const*, StatefulProcessingNode*> nodeOf;
    nodeOf.reserve(nodes.size());
    for (auto const& n : nodes) {
        nodeOf.emplace(n->processor.get(), n.get());
    }
    // The nodes a chain walks have a single successor, so they are never
    // reordered themselves: each node is looked at once, and each chain is
    // walked once, from the one predecessor of its first node.
    for (ProcessorHandle const& processor : order) {
        auto const found = nodeOf.find(processor.get());
        if (found == nodeOf.end() || found->second->successors.size() < 2) {
            continue;
        }
        StatefulProcessingNode* node = found->second;
        std::vector<std::pair<std::size_t, ProcessingNode*>> ranked;
        for (ProcessingNode* s : node->successors) {
            std::size_t length = 0;
            // Counts the nodes that just hand on to one follower. For successors X, which feeds
            // nothing, and Y in the chain Y, Z, W, X scores 0 and Y scores 2, as W has no
            // successor; the order becomes Y, X. Equal scores keep their order through the stable
            // sort.
            for (ProcessingNode* c = s; c->numPredecessors == 1 && c->successors.size() == 1;
                 c = c->successors.front()) {
                ++length;
            }
            ranked.emplace_back(length, s);
        }
        std::stable_sort(ranked.begin(), ranked.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            node->successors[i] = ranked[i].second;
        }
    }
}

} // namespace ProcessingBuildSteps

namespace {

// Throws ProcessingGraphContainsLoopsError if the graph has a loop, so a returned order is proof
// that the graph is acyclic.
std::vector<ProcessorHandle> topologicalOrder(ProcessorTranslationGraph const& graph)
{
    // The vertices are handles rather than integers, so the sort can't use its default colour
    // storage and gets a map keyed by handle.
    std::unordered_map<ProcessorHandle, boost::default_color_type> colours;
    colours.reserve(graph.num_vertices());
    std::vector<ProcessorHandle> reversed;
    try {
        boost::topological_sort(graph, std::back_inserter(reversed),
                                boost::color_map(boost::make_assoc_property_map(colours)));
    } catch (boost::not_a_dag const& e) {
        throw ProcessingGraphContainsLoopsError(e.what());
    }
    // boost emits finished vertices; the order list has each at its front.
    return {reversed.rbegin(), reversed.rend()};
}

// The thread that calls process does work as well, so the result is one less than the thread
// total, which is capped at 2. No workgroup or a limit of 4 gives one worker; a limit of 1 or 0
// gives none.
std::uint32_t workerCountFor(std::optional<concurrency::Workgroup> const& workgroup)
{
    std::uint32_t w = 2;
    if (workgroup && static_cast<bool>(*workgroup)) {
        w = std::min(static_cast<std::uint32_t>(workgroup->getMaxParallelThreadCount()), 2u);
    }
    return w == 0 ? 0 : w - 1;
}

} // namespace

std::unique_ptr<Processing> Processing::BuildWithProcessorGraph(ProcessorGraph const& graph,
                                                                ProcessingSettings settings,
                                                                std::optional<concurrency::Workgroup> workgroup)
{
    // A missing translation graph is treated as an empty one, which yields a plan without nodes.
    static ProcessorTranslationGraph const empty;
    ProcessorTranslationGraph const& g = graph.translationGraph ? *graph.translationGraph : empty;

    // Comes first so that a loop is reported before buffers are made. Nodes in a loop would wait
    // for each other's counters, and a block would not end.
    auto order = topologicalOrder(g);
    auto wires = ProcessingBuildSteps::prepareWiresAndInitialNodeMap(g);
    ProcessingBuildSteps::terminateUnusedProcessorPins(g, wires.nodeMap, wires.audioBuffers, wires.midiBuffers,
                                                       wires.parameterBuffers);

    NodeList nodes;
    std::unordered_map<Processor const*, StatefulProcessingNode*> nodeOf;
    // The pin lists are moved out of the builder nodes, which are spent after this loop. Node
    // order stays the vertex order of the graph.
    for (BuilderNode& b : wires.nodeMap.nodes()) {
        auto node = std::make_unique<StatefulProcessingNode>();
        node->processor = b.processor;
        node->audioInputs = std::move(b.audioInputs);
        node->audioOutputs = std::move(b.audioOutputs);
        node->midiInputs = std::move(b.midiInputs);
        node->midiOutputs = std::move(b.midiOutputs);
        node->parameterInputs = std::move(b.parameterInputs);
        node->parameterOutputs = std::move(b.parameterOutputs);
        nodeOf.emplace(node->processor.get(), node.get());
        nodes.push_back(std::move(node));
    }

    for (auto const& node : nodes) {
        // Distinct targets in the order their first edge names them; wires
        // between the same two nodes count once.
        std::vector<ProcessingNode*> targets;
        for (auto [it, end] = g.out_edges(node->processor); it != end; ++it) {
            // Takes two audio edges from A to B as an example: B is listed once and its count
            // rises by one. The count has to match the list, because a finished node lowers the
            // counter once per list entry; counting both edges would leave B waiting for good.
            ProcessingNode* target = nodeOf.at(it->target.get());
            if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
                targets.push_back(target);
            }
        }
        for (ProcessingNode* target : targets) {
            ++target->numPredecessors;
        }
        node->successors = std::move(targets);
    }

    ProcessingBuildSteps::optimizeSuccessorListOrdering(std::move(order), nodes);

    std::uint32_t const workers = workerCountFor(workgroup);
    return std::make_unique<Processing>(std::move(nodes), std::move(wires.midiBuffers), std::move(wires.audioBuffers),
                                        std::move(wires.parameterBuffers), settings, std::move(workgroup), workers);
}

// The members take over nodes and buffers, and the later initialisers read nodes.size(), so nodes
// has to be initialised first. The size check sits inside the initialiser so that too large a
// graph throws before the queue is built: 65534 nodes pass, 65535 do not. There is one thread slot
// more than there are workers, slot 0 being for the thread that calls process.
Processing::Processing(NodeList nodesIn, MidiBufferList midiBuffersIn, AudioBufferList audioBuffersIn,
                       ParameterBufferList parameterBuffersIn, ProcessingSettings settings,
                       std::optional<concurrency::Workgroup> workgroup, std::uint32_t workerCount)
    : nodes(std::move(nodesIn)),
      pendingCounts(std::make_unique<std::atomic<std::uint32_t>[]>(nodes.size())),
      initialPendingCounts(nodes.size(), 0),
      readyQueue((nodes.size() > 65534 ? throw std::runtime_error(
                                             "boost.lockfree: freelist size is limited to a maximum of 65535 objects")
                                       : nodes.size())),
      midiBuffers(std::move(midiBuffersIn)), audioBuffers(std::move(audioBuffersIn)),
      parameterBuffers(std::move(parameterBuffersIn)),
      activityHoldBlocks(detail::wireActivityHoldBlocks(settings)),
      spinBudgetNanos(detail::workerSpinBudgetNanos(settings)), threadSlots(workerCount + 1u)
{
    if (workgroup) {
        // Has to happen before the workgroup is moved into the thread factory further down.
        workerWorkgroups.seed(*workgroup); // the worker joins it as it starts
    }
    for (auto& buffer : audioBuffers) {
        buffer->resize(settings.blockSize);
        buffer->setToZero();
    }
    for (auto& buffer : midiBuffers) {
        buffer->clear();
    }
    for (auto& buffer : parameterBuffers) {
        buffer->clear();
    }

    // Counters in discovery order: a node's successors mostly sit next to it.
    std::unordered_map<ProcessingNode const*, std::size_t> index;
    std::vector<ProcessingNode*> stack;
    // Walks depth first from start and numbers nodes as they are first met. Successors are pushed
    // in reverse, so the first one is popped next: a start node 0 with successors A and B gives B
    // number 1 and A number 2, then goes on into A.
    auto discover = [&](StatefulProcessingNode* start) {
        if (index.contains(start)) {
            return;
        }
        index.emplace(start, index.size());
        stack.push_back(start);
        while (!stack.empty()) {
            ProcessingNode* n = stack.back();
            stack.pop_back();
            for (auto s = n->successors.rbegin(); s != n->successors.rend(); ++s) {
                if (index.try_emplace(*s, index.size()).second) {
                    stack.push_back(*s);
                }
            }
        }
    };
    for (auto const& node : nodes) {
        if (node->numPredecessors == 0) {
            sourceNodes.push_back(node.get());
            discover(node.get());
        }
    }
    bool fanOut = false;
    for (auto const& node : nodes) {
        // In an acyclic graph each node can be reached from a source and is numbered by now. The
        // call makes sure that index.at below finds every node regardless.
        discover(node.get());
        fanOut = fanOut || node->successors.size() >= 2;
    }
    for (auto const& node : nodes) {
        // The node keeps a pointer into the counter array, and the start value is stored at the
        // same position, so a block can reset the counters in one pass without visiting the nodes.
        std::size_t const k = index.at(node.get());
        node->pendingPredecessors = &pendingCounts[k];
        initialPendingCounts[k] = static_cast<std::uint32_t>(node->numPredecessors);
    }
    // With a single source and no node that has two successors, there is never a second node to
    // run at the same time.
    parallelismPossible = sourceNodes.size() > 1 || fanOut;

    for (ThreadSlot& slot : threadSlots) {
        // A node runs once per block, so these capacities cover the worst case, and the push_back
        // calls during a block don't allocate.
        slot.localReadyNodes.reserve(nodes.size());
        slot.wireActivityReports.reserve(nodes.size());
    }

    detail::RealtimeThreadInitialiserFactory const factory{detail::blockPeriodNanos(settings), std::move(workgroup)};
    // The pool comes last because its threads run workerFunction on this object and use the nodes,
    // counters and slots set up above.
    workerPool = std::make_unique<concurrency::WorkerThreadPool>(
        workerCount, [this](std::size_t i, detail::ThreadToken& token) { workerFunction(i, token); }, factory);
}

// The workers are stopped before the members go, since they may still be reading nodes, buffers
// and queues.
Processing::~Processing()
{
    if (workerPool) {
        workerPool->shutdown();
        workerPool.reset();
    }
}

} // namespace Vesk::Engine
