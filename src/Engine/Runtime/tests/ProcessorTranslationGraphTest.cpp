/*
 * Exercises the translation graph by wiring fake processors together and comparing its queries
 * with answers worked out by hand or by a plain scan of the edge list. The tests lean on three
 * properties: vertices and edges have a stable order, repeated edges are kept as separate copies,
 * and adding an edge also adds its ends. Most graphs are built in one go and then only queried;
 * the creation order test instead passes the order of one graph on to a second before filling it.
 */
#include "Engine/ProcessorTranslationGraph.h"

#include "Engine/InsertedProcessors.h"
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace Vesk::Engine::GraphTranslation {
namespace {

using Testing::FakeProcessor;

std::shared_ptr<FakeProcessor> fake(std::string name) { return std::make_shared<FakeProcessor>(std::move(name)); }

// A parameter listed by two processors belongs to the one that was added first. Both fakes list
// the shared parameter, and its details must keep pointing at the first even after the second has
// been added.
TEST(ProcessorTranslationGraph, FirstAdditionClaimsParametersAndSignals)
{
    auto shared = std::make_shared<BooleanParameter>("Shared", "S", false);
    auto own = std::make_shared<BooleanParameter>("Own", "O", false);
    auto signal = std::make_shared<ParameterControlSignal<BooleanParameter>>("Gate", "G");
    auto a = fake("a");
    auto b = fake("b");
    a->parameters.push_back(own);
    // Pushed after the own parameter, so it sits at index 1 of this list and its expected pin is
    // 1. The other fake lists it at index 0, so the pin also shows whose list was used.
    a->parameters.push_back(shared);
    a->signals.push_back(signal);
    b->parameters.push_back(shared);

    ProcessorTranslationGraph g;
    g.addVertex(a);
    g.addVertex(b);
    // Adding a known processor again must change nothing, hence two vertices and not three.
    g.addVertex(a);
    EXPECT_EQ(g.num_vertices(), 2u);
    EXPECT_EQ(g.getParameterVertexDetails(shared.get()).processor, a);
    EXPECT_EQ(g.getParameterVertexDetails(shared.get()).pin, 1u);
    EXPECT_EQ(g.getSignalVertexDetails(signal.get()).processor, a);
    BooleanParameter stranger("X", "X", false);
    // A lookup that finds nothing gives a null processor and pin 0. Pin 0 is also a valid pin, so
    // only the processor tells a miss from a hit.
    auto const none = g.getParameterVertexDetails(&stranger);
    EXPECT_EQ(none.processor, nullptr);
    EXPECT_EQ(none.pin, 0u);
    EXPECT_EQ(g.obtainProcessor(b.get()), b);
    auto const outsider = fake("c");
    EXPECT_EQ(g.obtainProcessor(outsider.get()), nullptr);
}

TEST(ProcessorTranslationGraph, EdgesAddTheirEndsAndQueriesCountEveryCopy)
{
    auto a = fake("a");
    auto b = fake("b");
    auto c = fake("c");
    ProcessorTranslationGraph g;
    // No vertex is added by hand here, so the count of three below comes from the edges alone.
    g.addEdge(a, b, 0, 1, WireType::Midi);
    // An exact repeat of the previous edge. It counts as a second wire in the edge total and in
    // the degrees, but not in the sets of used pins.
    g.addEdge(a, b, 0, 1, WireType::Midi);
    g.addEdge(a, c, 3, 0, WireType::Midi);
    g.addEdge(c, b, 0, 0, WireType::Audio);
    EXPECT_EQ(g.num_vertices(), 3u);
    EXPECT_EQ(g.num_edges(), 4u);
    EXPECT_EQ(g.out_degree(a), 3u);
    EXPECT_EQ(g.out_degree(a, 0, WireType::Midi), 2u);
    EXPECT_EQ(g.in_degree(b, 1, WireType::Midi), 2u);
    // Without a pin and type the degree spans both: two MIDI edges on pin 1 plus one audio edge on
    // pin 0 make three.
    EXPECT_EQ(g.in_degree(b), 3u);
    EXPECT_EQ(g.outPinsUsed(a, WireType::Midi), (std::set<std::uint32_t>{0, 3}));
    EXPECT_TRUE(g.outPinsUsed(a, WireType::Audio).empty());
    EXPECT_EQ(g.inPinsUsed(b, WireType::Audio), (std::set<std::uint32_t>{0}));

    std::vector<std::uint32_t> outPins;
    // Uses the free function found through the graph's namespace, while the incoming edges below
    // go through the member of the graph. Both are expected to yield the edges in the order they
    // were added.
    for (auto [it, end] = out_edges(a, g); it != end; ++it) {
        outPins.push_back(it->sourcePin);
    }
    EXPECT_EQ(outPins, (std::vector<std::uint32_t>{0, 0, 3}));
    std::vector<std::string> inSources;
    for (auto [it, end] = g.in_edges(b); it != end; ++it) {
        inSources.push_back(it->source->name());
    }
    EXPECT_EQ(inSources, (std::vector<std::string>{"a", "a", "c"}));
}

TEST(ProcessorTranslationGraph, EdgeQueriesOfEveryVertexMatchAScanOfTheEdgeList)
{
    // Random multigraphs, self-loops and an unwired vertex included; a copy
    // of the graph must answer the same.
    for (unsigned seed : {1u, 2u, 3u}) {
        // A fixed seed makes the engine repeat the same numbers, so a failure can be reproduced
        // from the seed in its message.
        std::mt19937 random(seed);
        std::vector<std::shared_ptr<FakeProcessor>> processors;
        for (int i = 0; i < 9; ++i) {
            processors.push_back(fake(std::to_string(i)));
        }
        ProcessorTranslationGraph built;
        // The ninth processor is added by hand because the edges below draw from the first eight
        // only. It stays the vertex without wires, for which each query must come back empty or
        // zero.
        built.addVertex(processors.back());
        for (int e = 0; e < 60; ++e) {
            // Source and target are drawn independently, so they can be the same processor and
            // form a self-loop.
            auto const& source = processors[random() % 8];
            auto const& target = processors[random() % 8];
            auto const sourcePin = static_cast<std::uint32_t>(random() % 3);
            auto const targetPin = static_cast<std::uint32_t>(random() % 3);
            built.addEdge(source, target, sourcePin, targetPin, static_cast<WireType>(random() % 3));
        }
        // Taken while the first graph stays alive, so both can be put through the same checks.
        ProcessorTranslationGraph const copy = built;
        ProcessorTranslationGraph const* const graphs[] = {&built, &copy};
        for (ProcessorTranslationGraph const* g : graphs) {
            for (ProcessorHandle const v : processors) {
                std::vector<Edge> outgoing;
                std::vector<Edge> incoming;
                // The reference answer: a linear pass over all edges, in their list order. A
                // self-loop matches both tests and lands in both vectors.
                for (auto [it, end] = g->edges(); it != end; ++it) {
                    if (it->source == v) {
                        outgoing.push_back(*it);
                    }
                    if (it->target == v) {
                        incoming.push_back(*it);
                    }
                }
                auto const [outBegin, outEnd] = g->out_edges(v);
                auto const [inBegin, inEnd] = g->in_edges(v);
                // Comparing vectors also compares order, so the per-vertex ranges must list edges
                // in the same relative order as the full edge list.
                EXPECT_EQ(std::vector<Edge>(outBegin, outEnd), outgoing) << "seed " << seed << ", " << v->name();
                EXPECT_EQ(std::vector<Edge>(inBegin, inEnd), incoming) << "seed " << seed << ", " << v->name();
                EXPECT_EQ(g->out_degree(v), outgoing.size());
                EXPECT_EQ(g->in_degree(v), incoming.size());
                for (auto type : {WireType::Audio, WireType::Midi, WireType::Parameter}) {
                    std::set<std::uint32_t> outPins;
                    std::set<std::uint32_t> inPins;
                    // Pins are drawn from 0 to 2, so three counters cover them and the indexing
                    // below stays in range.
                    std::vector<std::size_t> outCount(3, 0);
                    std::vector<std::size_t> inCount(3, 0);
                    for (Edge const& e : outgoing) {
                        if (e.type == type) {
                            outPins.insert(e.sourcePin);
                            ++outCount[e.sourcePin];
                        }
                    }
                    for (Edge const& e : incoming) {
                        if (e.type == type) {
                            inPins.insert(e.targetPin);
                            ++inCount[e.targetPin];
                        }
                    }
                    EXPECT_EQ(g->outPinsUsed(v, type), outPins);
                    EXPECT_EQ(g->inPinsUsed(v, type), inPins);
                    // Pins without an edge of this type are asked for too, and must give zero.
                    for (std::uint32_t pin = 0; pin < 3; ++pin) {
                        EXPECT_EQ(g->out_degree(v, pin, type), outCount[pin]);
                        EXPECT_EQ(g->in_degree(v, pin, type), inCount[pin]);
                    }
                }
            }
        }
    }
}

TEST(ProcessorTranslationGraph, VerticesKeepTheirCreationOrderAcrossRebuiltGraphs)
{
    std::vector<std::shared_ptr<FakeProcessor>> processors;
    for (int i = 0; i < 8; ++i) {
        processors.push_back(fake(std::to_string(i)));
    }
    ProcessorTranslationGraph first;
    for (auto const& p : processors) {
        first.addVertex(p);
    }
    ProcessorTranslationGraph second;
    // Called while the second graph is still empty, so the inherited order applies to each vertex
    // added afterwards.
    second.inheritCreationOrder(first);
    auto extra = fake("extra");
    second.addVertex(extra);
    // Added in reverse, and after the extra one. The expected order is still 0 to 7 as in the
    // first graph, with the extra processor last because the first graph never saw it.
    for (auto it = processors.rbegin(); it != processors.rend(); ++it) {
        second.addVertex(*it);
    }
    std::vector<std::string> order;
    for (auto [it, end] = vertices(second); it != end; ++it) {
        order.push_back((*it)->name());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "extra"}));
}

TEST(ProcessorTranslationGraph, RemembersTheMidiInputAndTheAutomationProcessor)
{
    struct MidiInput : FakeProcessor, EventInProcessorInterface {
        MidiInput() : FakeProcessor("in", {.midiOut = 1}) {}
        // Returning itself is how this fake presents itself as the event input; the graph must
        // then report it.
        EventInProcessorInterface* getEventInProcessorInterface() override { return this; }
        void setReadCallback(ReadCallback) override {}
    };
    auto input = std::make_shared<MidiInput>();
    auto automation = std::make_shared<AutomationProcessor>(AutomationProcessor::ReadCallback{}, AutomationPinMap{},
                                                            MuteParameters{});
    ProcessorTranslationGraph g;
    EXPECT_EQ(g.eventInputProcessor(), nullptr);
    // Both special processors enter as ends of an edge, so they have to be noticed on that path
    // and not just through a direct addVertex call.
    g.addEdge(automation, input, 0, 0, WireType::Parameter);
    EXPECT_EQ(g.eventInputProcessor(), input);
    EXPECT_EQ(g.automationProcessor(), automation);
}

TEST(ProcessorTranslationGraph, PrintsGraphvizText)
{
    ProcessorTranslationGraph g;
    std::ostringstream empty;
    g.printGraphViz(empty);
    EXPECT_EQ(empty.str(), "digraph G {\n}\n");

    auto a = fake("Source");
    auto b = fake("Sink");
    g.addEdge(a, b, 1, 2, WireType::Audio);
    g.addEdge(a, b, 0, 0, WireType::Midi);
    g.addEdge(b, a, 3, 4, WireType::Parameter);
    std::ostringstream text;
    g.printGraphViz(text);
    // Vertices are numbered in creation order, so the source is 0 and the sink 1. The tail label
    // is the source pin and the head label the target pin, while the colour gives the wire type:
    // red for audio, blue for MIDI, green for parameters.
    EXPECT_EQ(text.str(), "digraph G {\n"
                          "0[label=\"Source\" shape=box];\n"
                          "1[label=\"Sink\" shape=box];\n"
                          "0->1 [color=red][taillabel=\"1\"][headlabel=\"2\"];\n"
                          "0->1 [color=blue][taillabel=\"0\"][headlabel=\"0\"];\n"
                          "1->0 [color=green][taillabel=\"3\"][headlabel=\"4\"];\n"
                          "}\n");
}

} // namespace
} // namespace Vesk::Engine::GraphTranslation
