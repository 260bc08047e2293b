// The graph container: slot order, lookups, DOT text, the valid-connections
// graph against a brute-force oracle, teardown and instance-id reindexing.

#include "FakeModules.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace Vesk::Engine::Testing {
namespace {

using namespace GraphEditAPI;

// Lookups on a graph with nothing in it answer null or an empty optional instead of throwing, and
// a null pointer is accepted as a key. The DOT text still has its header and closing brace.
TEST_F(GraphFixture, EmptyGraphAnswersNoneAndPrintsTwoLines)
{
    EXPECT_TRUE(graph.slots.empty());
    EXPECT_EQ(boost::num_vertices(graph.adjacency.connections), 0u);
    EXPECT_EQ(graph.parameterForId({"a", "b"}), nullptr);
    EXPECT_EQ(graph.signalForId({"a", "b"}), nullptr);
    EXPECT_FALSE(graph.idForParameter(nullptr));
    EXPECT_FALSE(graph.idForObservable(nullptr));
    EXPECT_EQ(graph.getParameterForHostParameterIndex(0), nullptr);
    EXPECT_FALSE(graph.getHostParameterIndexForParameter({"a", "b"}));
    EXPECT_EQ(graph.findInstanceForId("a"), nullptr);
    EXPECT_EQ(graph.findInstanceForModule(nullptr), nullptr);
    std::ostringstream dot;
    printModuleGraph(dot, graph);
    EXPECT_EQ(dot.str(), "digraph G {\n}\n");
}

TEST_F(GraphFixture, SlotsIterateInBytewiseIdOrder)
{
    edit([](Visitor& v) {
        // Created out of order, so the sorted result can't come from insertion order. Comparison
        // is by unsigned byte: 'B' (0x42) precedes 'a' (0x61), a prefix precedes the longer id,
        // and the last id starts with 0xC3, which sorts after 'z' (0x7A); compared as signed chars
        // it would come first.
        for (auto const* id : {"abc", "a", "\xC3\xA9t\xC3\xA9", "B", "ab", "z"}) {
            v(Create, id, "AudioEffect/Gain", std::nullopt);
        }
    });
    std::vector<std::string> ids;
    for (auto const& slot : graph.slots) {
        ids.push_back(ModuleGraph::getModuleSlot(slot).instanceID);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "abc", "z", "\xC3\xA9t\xC3\xA9"}));
}

TEST_F(GraphFixture, LookupsFollowTheIndexes)
{
    buildChain();
    auto& synth = module("syn");
    auto* cutoff = synth.parameters[0].get();
    EXPECT_EQ(graph.parameterForId({"syn", "cutoff"}), cutoff);
    EXPECT_EQ(graph.idForParameter(cutoff), ParameterMappingKey("syn", "cutoff"));
    EXPECT_EQ(graph.signalForId({"syn", "env"}), synth.signals[0].get());
    EXPECT_EQ(graph.idForObservable(synth.observables[1].get()), ObservableMappingKey("syn", "active"));
    EXPECT_EQ(graph.findInstanceForModule(&synth), graph.findInstanceForId("syn"));

    // Items of a module that is not in the graph are not found.
    auto stray = fakeCreate("Instrument/Synth", std::nullopt);
    // Reverse lookups go by the item's address, not by its id text, so a parameter of a separately
    // built synth must not match anything indexed for "syn".
    EXPECT_FALSE(graph.idForParameter(stray->getParameters()[0].get()));
    EXPECT_EQ(graph.findInstanceForModule(stray.get()), nullptr);

    // A host index mapped to a key whose parameter is not indexed answers null.
    graph.hostAutomation.insert({5, ParameterMappingKey("syn", "gone")});
    // The lookup takes two steps, host index to key and then key to parameter; here the first
    // succeeds and the second finds nothing. The reverse direction needs just the key, so it still
    // answers 5.
    EXPECT_EQ(graph.getParameterForHostParameterIndex(5), nullptr);
    EXPECT_EQ(graph.getHostParameterIndexForParameter({"syn", "gone"}), std::uint16_t{5});
}

TEST_F(GraphFixture, DotTextPrintsEveryVertexAndParallelEdgeWithEscapedLabels)
{
    // "out" is created before "in" and gets vertex 0, so the numbers in this text follow creation
    // order, not the sorted slot order. The two identical MIDI wires must stay two edges.
    edit([](Visitor& v) {
        v(Create, "out", "Io/AudioOut", std::nullopt);
        v(Create, "in", "Io/MidiIn", std::nullopt);
        // The id holds a quote, a backslash and the letter n, not a newline. The expected text
        // escapes the first two, while the line break between module name and id is a real,
        // unescaped newline.
        v(Create, "s\"y\\n", "Instrument/Synth", std::nullopt);
        v(Wire, "in", "s\"y\\n", "MO1", "MI1", ModulePinType::Midi);
        v(Wire, "in", "s\"y\\n", "MO1", "MI1", ModulePinType::Midi);
        v(Wire, "s\"y\\n", "out", "AO1", "AI2", ModulePinType::Audio);
    });
    std::ostringstream dot;
    printModuleGraph(dot, graph);
    EXPECT_EQ(dot.str(), "digraph G {\n"
                         "0[label=\"Audio output\nout\" shape=box];\n"
                         "1[label=\"MIDI input\nin\" shape=box];\n"
                         "2[label=\"Synth\ns\\\"y\\\\n\" shape=box];\n"
                         "1->2 [taillabel=\"MO1\"][headlabel=\"MI1\"][color=red];\n"
                         "1->2 [taillabel=\"MO1\"][headlabel=\"MI1\"][color=red];\n"
                         "2->0 [taillabel=\"AO1\"][headlabel=\"AI2\"][color=blue];\n"
                         "}\n");
}

// ---- valid connections ---------------------------------------------------------------

/// Out-edge targets of every vertex, in out-edge order.
std::vector<std::vector<std::size_t>> successors(ModuleGraph::Adjacency::ValidConnectionsGraph const& g)
{
    std::vector<std::vector<std::size_t>> out(boost::num_vertices(g));
    for (std::size_t u = 0; u < out.size(); ++u) {
        for (auto [e, end] = boost::out_edges(u, g); e != end; ++e) {
            // Targets are not sorted here, so comparisons against this result also pin the order
            // in which the graph stores its out-edges.
            out[u].push_back(boost::target(*e, g));
        }
    }
    return out;
}

TEST(ValidConnections, EqualsABruteForceReachabilityOracleOnRandomGraphs)
{
    // A fixed seed gives the same graphs on each run with the same standard library, so the round
    // number in a failure message is enough to reproduce it.
    std::mt19937 random(20261221);
    // The adjacency is keyed by slot address. This vector is never resized, so the addresses stay
    // valid through all rounds.
    std::vector<ModuleSlot> slots(150);
    // Many small graphs, and some whose reachability rows span several 64-bit words.
    for (int round = 0; round < 330; ++round) {
        // Rounds 0 to 299 draw 0 to 14 vertices, the empty graph included; rounds 300 to 329 draw
        // 60 to 150. A row of 150 bits takes three 64-bit words, which exercises the word
        // boundaries.
        std::size_t const most = round < 300 ? 14 : slots.size();
        auto const n = std::uniform_int_distribution<std::size_t>(round < 300 ? 0 : 60, most)(random);
        bool const acyclic = round % 2 == 0;
        ModuleGraph::Adjacency adjacency;
        for (std::size_t v = 0; v < n; ++v) {
            // Registering the slots in index order makes vertex v stand for slots[v], which lets
            // the oracle's indexes be compared directly with vertex numbers. It also gives unwired
            // slots a vertex.
            adjacency.vertexFor(&slots[v]);
        }
        // reach[u][v]: v is reachable from u by one or more wires (Floyd–Warshall).
        std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
        // With no vertices there must be no wires, because n - 1 in the draws below would wrap
        // around to a huge upper bound.
        auto const wireCount = n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, 2 * n)(random);
        for (std::size_t w = 0; w < wireCount; ++w) {
            auto u = std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
            auto v = std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
            if (acyclic && u == v) {
                continue;
            }
            // Pointing each wire from the lower to the higher index rules out cycles: a draw of
            // (5, 2) becomes the wire 2 to 5. Self-wires were skipped above; odd rounds keep both
            // self-wires and backward wires.
            if (acyclic && u > v) {
                std::swap(u, v);
            }
            // Cycles through audio, MIDI and signal, since an edge of each type has to count
            // towards reachability.
            auto const type = static_cast<ModulePinType>(w % 3);
            adjacency.addConnection(&slots[u], &slots[v], "o", "i", type);
            reach[u][v] = true;
        }
        // The intermediate vertex k must be the outermost loop; otherwise a single pass can miss
        // paths that need several intermediates.
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    reach[i][j] = reach[i][j] || (reach[i][k] && reach[k][j]);
                }
            }
        }
        std::vector<std::vector<std::size_t>> expected(n);
        for (std::size_t u = 0; u < n; ++u) {
            for (std::size_t v = 0; v < n; ++v) {
                // A new wire from u to v closes a cycle exactly when v already reaches u. With the
                // single wire 0 to 1, vertex 0 may still connect to 1, but 1 may not connect to 0.
                // Module categories play no part here.
                if (u != v && !reach[v][u]) {
                    expected[u].push_back(v);
                }
            }
        }
        adjacency.buildValidConnectionsGraph();
        ASSERT_EQ(successors(adjacency.validConnections), expected) << "round " << round << ", " << n << " vertices";
    }
}

// ---- teardown ----------------------------------------------------------------------------

/// Reads through every pointer the graph holds into slots, modules and items:
/// under AddressSanitizer one that outlived its module fails here.
std::size_t touchEveryPointer(ModuleGraph const& g)
{
    // Summing what is read gives callers a result to check, so the reads have a visible use and
    // aren't dead code.
    std::size_t bytes = 0;
    for (auto const& entry : g.propertyIndex.left) {
        bytes += entry.second->id.size();
    }
    for (auto const& entry : g.parameterIndex.left) {
        bytes += entry.second->id.size();
    }
    for (auto const& entry : g.signalIndex.left) {
        bytes += entry.second->id.size();
    }
    for (auto const& entry : g.observableIndex.left) {
        bytes += entry.second->id.size();
    }
    auto const& c = g.adjacency.connections;
    for (std::size_t v = 0; v < boost::num_vertices(c); ++v) {
        bytes += c[v]->instanceID.size() + c[v]->module->moduleId().size();
    }
    for (auto const& [slot, vertex] : g.adjacency.vertexForSlot) {
        bytes += slot->module->moduleName().size() + vertex;
    }
    // These two tables are generated from the graph on the spot and hold raw parameter pointers,
    // so a mapping that leads to a destroyed module would surface while they are walked.
    auto const ccTable = ModuleGraphAccess::generateCCMapping(g);
    for (auto const& list : *ccTable) {
        for (auto const* parameter : list) {
            bytes += parameter->id.size();
        }
    }
    for (auto const& [signal, parameters] : ModuleGraphAccess::generateSignalMapping(g)) {
        bytes += signal->id.size();
        for (auto const* parameter : parameters) {
            bytes += parameter->id.size();
        }
    }
    return bytes;
}

class Teardown : public GraphFixture {
protected:
    /// The chain with a CC mapping, a host assignment and a signal connection;
    /// every module labelled with its instance id.
    void SetUp() override
    {
        buildChain();
        edit([](Visitor& v) {
            v(CopyGraph);
            v(ReapplyWires);
            v(MapMidiCc, ParameterMappingKey("fx", "gain"), 7);
            v(MapHostAutomation, ParameterMappingKey("syn", "cutoff"), 2);
            v(ConnectSignal, ParameterControlSignalMappingKey("syn", "env"), ParameterMappingKey("fx", "gain"));
        });
        for (auto const& slot : graph.slots) {
            // The destruction log records this label. It is set once and doesn't follow a later
            // rename, so the log keeps showing the original ids.
            module(slot->instanceID).label = slot->instanceID;
        }
        // Cleared last, so modules destroyed during setup or by an earlier test don't count in the
        // test's expectations.
        destroyedModules().clear();
    }

    void TearDown() override { destroyedModules().clear(); }
};

TEST_F(Teardown, ModulesDieWithTheLastGraphThatHoldsTheirSlotAndNothingPointsIntoThemAfterwards)
{
    using Log = std::vector<std::string>;

    // A failed edit destroys only what it created, when its visitor goes.
    EXPECT_THROW(edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
        v(Create, "fx2", "AudioEffect/Gain", std::nullopt);
        dynamic_cast<FakeModule&>(*v.newGraph.findInstanceForId("fx2")->module).label = "fx2";
        v(Wire, "fx", "fx2", "AO1", "AI1", ModulePinType::Audio);
        // The wire before this one is legal; this one closes the loop fx to fx2 to fx and makes
        // the edit throw. By then "fx2" exists solely in the visitor's new graph, while the reused
        // modules are still held by the fixture's graph.
        v(Wire, "fx2", "fx", "AO1", "AI1", ModulePinType::Audio);
    }),
                 std::invalid_argument);
    EXPECT_EQ(destroyedModules(), Log{"fx2"});
    EXPECT_GT(touchEveryPointer(graph), 0u);

    // An edit that drops "fx": not at the swap, but with the visitor that holds the old contents.
    auto v = visitor();
    // Each instance to keep is named, and "fx" is left out. The wires are then made afresh, with
    // "syn" going straight to "out" where "fx" used to sit between them.
    for (auto const* id : {"in", "out", "syn"}) {
        (*v)(Use, id);
    }
    (*v)(Wire, "in", "syn", "MO1", "MI1", ModulePinType::Midi);
    (*v)(Wire, "syn", "out", "AO1", "AI1", ModulePinType::Audio);
    (*v)(ReapplyCCMappings);
    (*v)(ReapplyHostAutomation);
    v->commitGraph();
    EXPECT_EQ(destroyedModules(), Log{"fx2"});
    // The commit swapped the old contents into the visitor, so "fx" lives until the visitor is
    // destroyed here.
    v.reset();
    EXPECT_EQ(destroyedModules(), (Log{"fx2", "fx"}));
    EXPECT_GT(touchEveryPointer(graph), 0u);

    // Renaming moves the modules into new slots and releases the old slots: no module dies.
    graph.reindexInstances({{"in", "in2"}, {"syn", "syn2"}, {"out", "out2"}}, changes);
    EXPECT_EQ(destroyedModules().size(), 2u);
    EXPECT_GT(touchEveryPointer(graph), 0u);
    EXPECT_NE(graph.getParameterForHostParameterIndex(2), nullptr);

    // A graph sharing the slots keeps them alive; the last holder destroys each module once.
    auto other = std::make_unique<ModuleGraph>();
    other->slots = graph.slots;
    {
        // The swap hands the graph's contents to this local, which releases them at the closing
        // brace. The log must not grow, because `other` still shares the slots.
        ModuleGraph emptied;
        graph.swapContents(emptied);
    }
    EXPECT_EQ(destroyedModules().size(), 2u);
    other.reset();
    auto destroyed = destroyedModules();
    // The first two deaths happened in a known order and stay in place. The last three depend on
    // how the slot container tears down, so they are sorted before comparing.
    std::sort(destroyed.begin() + 2, destroyed.end());
    EXPECT_EQ(destroyed, (Log{"fx2", "fx", "in", "out", "syn"}));
}

TEST_F(Teardown, TheSwapExchangesWholeGraphsWithoutAllocating)
{
    // Without the trap installed the counts below could be zero for the wrong reason, so the test
    // stops here.
    ASSERT_TRUE(Morvel::Testing::allocationTrapInstalled());
    ModuleGraph other;
    {
        Visitor v(other, &fakeCreate, &fakeMigrate, context);
        v(Create, "x", "Instrument/Synth", std::nullopt);
        v(Create, "y", "AudioEffect/Gain", std::nullopt);
        v(Wire, "x", "y", "AO1", "AI1", ModulePinType::Audio);
        v(MapMidiCc, ParameterMappingKey("y", "gain"), 1);
        v.commitGraph();
    }
    // Taken before the guarded scope, since building these strings may allocate.
    auto const before = wires(graph);
    {
        Morvel::Testing::NoAllocationGuard guard;
        graph.swapContents(other);
        EXPECT_EQ(guard.allocations(), 0u) << "nothing can fail half-way through the exchange";
        EXPECT_EQ(guard.deallocations(), 0u);
    }
    EXPECT_EQ(wires(graph), std::vector<std::string>{"x.AO1->y.AI1/0"});
    EXPECT_EQ(wires(other), before);
    EXPECT_EQ(other.ccMappings.size(), 1u);
    EXPECT_EQ(other.hostAutomation.size(), 1u);
    EXPECT_EQ(other.signalConnections.size(), 1u);
    EXPECT_NE(graph.parameterForId({"x", "cutoff"}), nullptr);
    EXPECT_EQ(other.parameterForId({"x", "cutoff"}), nullptr);
    EXPECT_GT(touchEveryPointer(graph) + touchEveryPointer(other), 0u);

    // The exchanged wiring keeps working: edges are removed through the iterators
    // the vertices store, and a copy-based edit carries the wires over.
    auto const syn = other.adjacency.vertexForSlot.at(other.findInstanceForId("syn"));
    // Removes the edges into and out of "syn" but keeps its vertex: the MIDI wire from "in", the
    // audio wire to "fx" and the signal edge to fx's gain go, leaving fx to out.
    boost::clear_vertex(syn, other.adjacency.connections);
    EXPECT_EQ(wires(other), std::vector<std::string>{"fx.AO1->out.AI1/0"});
    edit([](Visitor& v) {
        v(CopyGraph);
        v(ReapplyWires);
    });
    EXPECT_EQ(wires(graph), std::vector<std::string>{"x.AO1->y.AI1/0"});
}

// ---- instance-id reindexing --------------------------------------------------------------

class Reindexing : public GraphFixture {
protected:
    /// "a" (synth) -> "b" (gain), a's envelope drives b's gain, CC 7 on a's
    /// cutoff, host index 3 on b's gain.
    void SetUp() override
    {
        edit([](Visitor& v) {
            v(Create, "a", "Instrument/Synth", std::nullopt);
            v(Create, "b", "AudioEffect/Gain", std::nullopt);
            v(Wire, "a", "b", "AO1", "AI1", ModulePinType::Audio);
            v(ConnectSignal, ParameterControlSignalMappingKey("a", "env"), ParameterMappingKey("b", "gain"));
            v(MapMidiCc, ParameterMappingKey("a", "cutoff"), 7);
            v(MapHostAutomation, ParameterMappingKey("b", "gain"), 3);
        });
    }
};

TEST_F(Reindexing, RenamesEverythingAndReportsTheFourRecords)
{
    // Held across the rename to show that the items themselves survive and that just the keys
    // leading to them change.
    auto* cutoff = graph.parameterForId({"a", "cutoff"});
    auto* env = graph.signalForId({"a", "env"});
    auto* tune = graph.propertyIndex.left.at(PropertyMappingKey("a", "tune"));
    auto* count = graph.observableIndex.left.at(ObservableMappingKey("a", "count"));
    auto* gain = graph.parameterForId({"b", "gain"});

    // "b" maps to itself because each instance in the graph needs an entry; the entry for "unused"
    // matches no instance and is ignored.
    graph.reindexInstances({{"a", "z"}, {"b", "b"}, {"unused", "x"}}, changes);

    std::vector<std::string> ids;
    for (auto const& slot : graph.slots) {
        ids.push_back(slot->instanceID);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "z"}));
    // Renaming "a" to "z" moves it behind "b" in slot order, and the vertices are renumbered to
    // match: "b" is now 0 and "z" is 1.
    EXPECT_EQ(graph.adjacency.connections[0]->instanceID, "b");
    EXPECT_EQ(graph.parameterForId({"a", "cutoff"}), nullptr);
    EXPECT_EQ(graph.parameterForId({"z", "cutoff"}), cutoff);
    EXPECT_EQ(graph.signalForId({"z", "env"}), env);
    EXPECT_EQ(graph.propertyIndex.left.at(PropertyMappingKey("z", "tune")), tune);
    EXPECT_EQ(graph.idForObservable(count), ObservableMappingKey("z", "count"));
    EXPECT_EQ(graph.ccMappings, (ModuleGraph::CCMappings{{ParameterMappingKey("z", "cutoff"), 7}}));
    EXPECT_EQ(graph.getParameterForHostParameterIndex(3), gain);
    ASSERT_EQ(graph.signalConnections.size(), 1u);
    EXPECT_EQ(graph.signalConnections.left.begin()->first, ParameterControlSignalMappingKey("z", "env"));
    EXPECT_EQ(wires(graph), (std::vector<std::string>{"z.AO1->b.AI1/0", "z.env->b.gain/2"}));
    // Vertex 1 (z) already drives vertex 0 (b), so b may not connect back, while z may be wired to
    // b again.
    EXPECT_EQ(successors(graph.adjacency.validConnections), (std::vector<std::vector<std::size_t>>{{}, {0}}));

    EXPECT_EQ(changes.names(), (std::vector<std::string>{"graph", "instances", "cc", "host"}));
    auto const& instances = changes.all<ModuleInstancesChanged>()[0]->instances;
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances[0].instanceID, "b");
    EXPECT_EQ(instances[1].instanceID, "z");
    EXPECT_EQ(changes.all<HostAutomationMappingChanged>()[0]->mapping.at(3), ParameterMappingKey("b", "gain"));
}

TEST_F(Reindexing, RefusesAnIncompleteOrCollidingMapAndChangesNothing)
{
    struct Case {
        std::map<std::string, std::string> map;
        std::string message;
    };
    // The entry for "a" would be fine by itself in both cases, so a rename applied before the
    // whole map was checked would show up as a missing "a" below.
    for (auto const& c : {Case{{{"a", "x"}}, "no remapped instance id for b"},
                          Case{{{"a", "x"}, {"b", "x"}}, "more than one instance would be renamed to x"}}) {
        try {
            graph.reindexInstances(c.map, changes);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_NE(graph.parameterForId({"a", "cutoff"}), nullptr);
        EXPECT_NE(graph.findInstanceForId("b"), nullptr);
        EXPECT_EQ(graph.ccMappings.size(), 1u);
        EXPECT_EQ(wires(graph).size(), 2u);
        // A refused rename must not notify listeners either.
        EXPECT_TRUE(changes.records.empty());
    }
}

TEST_F(GraphFixture, ReindexingAnEmptyGraphReportsEmptyPayloads)
{
    // An empty map is complete when there are no instances, so this succeeds and still sends the
    // four records, each with an empty payload.
    graph.reindexInstances({}, changes);
    EXPECT_EQ(changes.names(), (std::vector<std::string>{"graph", "instances", "cc", "host"}));
    EXPECT_TRUE(changes.all<ModuleGraphChanged>()[0]->graph.vertices.empty());
    EXPECT_TRUE(changes.all<ModuleInstancesChanged>()[0]->instances.empty());
    EXPECT_TRUE(changes.all<MidiCCMappingChanged>()[0]->ccMapping.empty());
    EXPECT_TRUE(changes.all<HostAutomationMappingChanged>()[0]->mapping.empty());
}

} // namespace
} // namespace Vesk::Engine::Testing
