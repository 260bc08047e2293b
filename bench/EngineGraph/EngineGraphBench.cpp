// Commit time of a module-graph edit for graphs of 20, 100 and 300 instances:
// a chain MIDI input -> instrument -> effects -> audio output with extra
// forward audio wires and control-signal connections between effects. The
// valid-connections graph is also built by boost's transitive closure and a
// complementing depth-first search, as the reference for the bitset closure.

#include "Engine/ModuleGraph.h"
#include "Engine/ModuleGraphAccess.h"
#include "Engine/Testing/FakeModuleBase.h"

#include <benchmark/benchmark.h>

#include <boost/graph/depth_first_search.hpp>
#include <boost/graph/transitive_closure.hpp>

#include <random>
#include <string>
#include <vector>

namespace Vesk::SampleManagement {
// An empty definition is enough here: it makes the type complete, so Setup can hold a registry by
// value and hand it to the EngineContext.
class SampleDataRegistryInterface {};
} // namespace Vesk::SampleManagement

namespace {

using namespace Vesk::Engine;

class BenchModule : public Testing::FakeModuleBase {
public:
    // Derives the pins from the category. All but the MIDI input get an "In" pin, and all but the
    // audio output get an "Out" pin. An instrument is where the signal changes type: it takes MIDI
    // on MI1 and gives audio on AO1. The pin ids must match the ones Setup names in its Wire
    // edits.
    BenchModule(std::string id, ModuleCategory category) : m_id(std::move(id)), m_category(category)
    {
        if (category != ModuleCategory::MidiInput) {
            inputs.emplace_back(category == ModuleCategory::Instrument ? ModulePinType::Midi : ModulePinType::Audio,
                                "In", category == ModuleCategory::Instrument ? "MI1" : "AI1");
        }
        if (category != ModuleCategory::AudioOutput) {
            outputs.emplace_back(category == ModuleCategory::MidiInput ? ModulePinType::Midi : ModulePinType::Audio,
                                 "Out", category == ModuleCategory::MidiInput ? "MO1" : "AO1");
        }
        // The ids "gain" and "follow" are the ends of the mappings made in Setup: "follow" is the
        // source of a signal connection, "gain" the target of signal, CC and host-automation
        // mappings. Renaming one here means renaming it there.
        if (category == ModuleCategory::AudioEffect || category == ModuleCategory::Instrument) {
            parameters.addParameter<FloatParameter>("Gain", "gain", DenormalisedValue<float>(0.5f), ParameterUnit{},
                                                    LinearScaler{{0.0f, 1.0f}});
            parameters.addParameter<BooleanParameter>("Bypass", "bypass", false);
            signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("Follow", "follow");
        }
    }
    std::string moduleId() const override { return m_id; }
    std::string moduleName() const override { return m_id; }
    ModuleCategory moduleCategory() const override { return m_category; }
    std::uint32_t version() const override { return 1; }
    // The benchmarks in this program edit graphs and render no audio, so the module has no
    // processor to offer.
    std::shared_ptr<Processor> getProcessor() const override { return nullptr; }
    void updateProcessorConfiguration(ProcessingSettings) override {}

private:
    std::string m_id;
    ModuleCategory m_category;
};

// Module factory for the graph edits. The kind string selects the category and also serves as
// module id and name. A kind that matches none of the three tests becomes an audio effect, which
// is how "AudioEffect/Gain" gets its category. The version tag is ignored.
std::unique_ptr<Module> create(std::string const& kind, ModuleVersionTag const&)
{
    auto const category = kind == "Io/MidiIn"    ? ModuleCategory::MidiInput
                          : kind == "Io/AudioOut" ? ModuleCategory::AudioOutput
                          : kind == "Instrument/Synth" ? ModuleCategory::Instrument
                                                       : ModuleCategory::AudioEffect;
    return std::make_unique<BenchModule>(kind, category);
}

// Hands the descriptor back unchanged; the edits need a migration function, but these modules have
// a single version.
ModuleInstanceDescriptor migrate(std::string const&, ModuleInstanceDescriptor const& d) { return d; }

struct Setup {
    // The registry has to stay declared before the context: members are initialised in declaration
    // order, and the context's initialiser uses it.
    Vesk::SampleManagement::SampleDataRegistryInterface registry;
    EngineContext context{"bench", nullptr, nullptr, registry, [] {}, {}, {}};
    ModuleGraph graph;

    // Builds the whole graph in one edit. It needs at least four instances, because the first and
    // last effect are wired without a check that an effect exists.
    explicit Setup(int instances)
    {
        // Three instances are taken by the MIDI input, the instrument and the audio output, so 20
        // instances leave 17 effects.
        auto const effects = instances - 3;
        graph.applyEdit<&create, &migrate>(context, [effects](ModuleGraph::GraphChangeVisitor& v) {
            // The offset of 1000 keeps all ids equally long, so their string order equals their
            // numeric order: 297 effects run from fx1000 to fx1296.
            auto fx = [](int i) { return "fx" + std::to_string(1000 + i); };
            v(GraphEditAPI::Create, "in", "Io/MidiIn", std::nullopt);
            v(GraphEditAPI::Create, "syn", "Instrument/Synth", std::nullopt);
            v(GraphEditAPI::Create, "out", "Io/AudioOut", std::nullopt);
            for (int i = 0; i < effects; ++i) {
                v(GraphEditAPI::Create, fx(i), "AudioEffect/Gain", std::nullopt);
            }
            v(GraphEditAPI::Wire, "in", "syn", "MO1", "MI1", ModulePinType::Midi);
            v(GraphEditAPI::Wire, "syn", fx(0), "AO1", "AI1", ModulePinType::Audio);
            // The fixed seed makes each run with the same standard library draw the same extra
            // wires, so timings of separate runs describe the same graph.
            std::mt19937 random(7);
            for (int i = 0; i + 1 < effects; ++i) {
                v(GraphEditAPI::Wire, fx(i), fx(i + 1), "AO1", "AI1", ModulePinType::Audio);
                // The target is drawn from i + 1 to the last effect, so wires and signal
                // connections point forward and cannot close a cycle. The draw may hit i + 1 and
                // ask for the chain wire a second time; for the last i, effects - 2, this is the
                // only possible result.
                auto const later = std::uniform_int_distribution<int>(i + 1, effects - 1)(random);
                v(GraphEditAPI::Wire, fx(i), fx(later), "AO1", "AI1", ModulePinType::Audio);
                // Every fifth effect drives the gain of a later one. With 17 effects i runs from 0
                // to 15, which gives four connections, at 0, 5, 10 and 15.
                if (i % 5 == 0) {
                    v(GraphEditAPI::ConnectSignal, ParameterControlSignalMappingKey(fx(i), "follow"),
                      ParameterMappingKey(fx(later), "gain"));
                }
            }
            v(GraphEditAPI::Wire, fx(effects - 1), "out", "AO1", "AI1", ModulePinType::Audio);
            // These two mappings give the CC and host-automation steps of copyAndReapply something
            // to carry over.
            v(GraphEditAPI::MapMidiCc, ParameterMappingKey("syn", "gain"), 7);
            v(GraphEditAPI::MapHostAutomation, ParameterMappingKey(fx(0), "gain"), 0);
        });
    }
};

// The edit shared by the commit and copy benchmarks. It copies the current graph first and then
// carries over wires, CC mappings, signal mappings and host automation. It adds no change of its
// own, so repeating it does not make the graph grow from one iteration to the next.
void copyAndReapply(ModuleGraph::GraphChangeVisitor& v)
{
    v(GraphEditAPI::CopyGraph);
    v(GraphEditAPI::ReapplyWires);
    v(GraphEditAPI::ReapplyCCMappings);
    v(GraphEditAPI::ReapplySignalMappings);
    v(GraphEditAPI::ReapplyHostAutomation);
}

/// The valid-connections graph built the first way it was described, as the
/// reference: boost's transitive closure, then a depth-first search over it
/// whose finish events add the complement edges to a fresh adjacency list of
/// the wiring graph's type.
ModuleGraph::Adjacency::Graph referenceValidConnections(ModuleGraph::Adjacency::Graph const& connections)
{
    using Graph = ModuleGraph::Adjacency::Graph;
    using Closure = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
    auto const n = boost::num_vertices(connections);
    Graph result(n);
    // Without a pair of vertices there is no edge to propose; the result keeps its n vertices and
    // stays without edges.
    if (n < 2) {
        return result;
    }
    Closure closure;
    boost::transitive_closure(connections, closure);
    // Value-initialised entries are white_color, the enumerator with value zero, so every vertex
    // starts as unvisited.
    std::vector<boost::default_color_type> colors(n);
    auto colorMap = boost::make_iterator_property_map(colors.begin(), boost::get(boost::vertex_index, closure));

    // Boost passes visitors by value. Holding pointers lets all copies write to the one result and
    // read the same live colours.
    struct Complement : boost::default_dfs_visitor {
        Graph* result;
        Closure const* closure;
        std::vector<boost::default_color_type> const* colors;
        // Called when c and everything reachable from it is done. Adds an edge from c to each
        // vertex that does not itself reach c, since only such an edge leaves the graph free of
        // cycles. For the chain 0 -> 1 -> 2, vertex 2 finishes first and gets no edge, 1 gets 1 ->
        // 2, and 0 gets 0 -> 1 and 0 -> 2.
        void finish_vertex(std::size_t c, Closure const&) const
        {
            for (std::size_t i = 0; i < colors->size(); ++i) {
                auto const color = (*colors)[i];
                // A gray vertex is an ancestor on the current search path and therefore reaches c.
                // Vertex c needs its own test, because Boost has already coloured it black and it
                // would otherwise receive an edge to itself.
                if (i == c || color == boost::gray_color) {
                    continue;
                }
                // A black vertex finished before c, so in an acyclic graph it cannot reach c and
                // needs no look-up. A white one has not been visited yet and may still lead to c,
                // which the closure has to answer.
                if (color == boost::black_color || !boost::edge(i, c, *closure).second) {
                    boost::add_edge(c, i, *result);
                }
            }
        }
    };
    Complement visitor;
    visitor.result = &result;
    visitor.closure = &closure;
    visitor.colors = &colors;
    // One visit covers only what its start vertex reaches, so each vertex still white starts
    // another. The colours carry over between visits, which keeps vertices finished under an
    // earlier root black.
    for (std::size_t v = 0; v < n; ++v) {
        if (colors[v] == boost::white_color) {
            boost::depth_first_visit(closure, v, visitor, colorMap);
        }
    }
    return result;
}

/// verifyGraph + verifySignals + swapGraph of a copied graph.
void BM_Commit(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Building the visitor and filling its copy stays out of the timing. Each iteration needs
        // a new visitor because the commit uses up the prepared edit.
        state.PauseTiming();
        auto visitor = std::make_unique<ModuleGraph::GraphChangeVisitor>(setup.graph, &create, &migrate, setup.context);
        copyAndReapply(*visitor);
        state.ResumeTiming();
        visitor->commitGraph();
        // The visitor's destruction is kept out as well, so that only commitGraph is measured.
        state.PauseTiming();
        visitor.reset();
        state.ResumeTiming();
    }
    // Read after the loop from the committed graph, to show the problem size beside the time.
    state.counters["wires"] = static_cast<double>(boost::num_edges(setup.graph.adjacency.connections));
    state.counters["validConnections"] = static_cast<double>(boost::num_edges(setup.graph.adjacency.validConnections));
}

/// The whole single-step edit: copy, carry-over, commit and the old graph's teardown.
void BM_CopyEdit(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Nothing is paused here, unlike in BM_Commit. Each iteration edits the graph that the
        // previous one left behind.
        setup.graph.applyEdit<&create, &migrate>(setup.context, copyAndReapply);
    }
}

/// A change collection that only takes the records: the commit builds every payload.
struct DiscardingChanges : ChangeCollectionWritable {
    // Passing the address to DoNotOptimize makes the record count as used, so the compiler cannot
    // drop the work of building it.
    void push(ChangeRecord const& record) override { benchmark::DoNotOptimize(&record); }
};

/// The commit of a grid-change-like edit (every instance kept, every wire re-added)
/// into a context with a change collection: the grid, instance and table records
/// are built as well.
void BM_CommitReported(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    DiscardingChanges changes;
    // Attached after Setup has built its graph, so the records of the initial edit do not reach
    // it.
    setup.context.changes = &changes;
    for (auto _ : state) {
        state.PauseTiming();
        auto visitor = std::make_unique<ModuleGraph::GraphChangeVisitor>(setup.graph, &create, &migrate, setup.context);
        copyAndReapply(*visitor);
        // The edit carries everything over unchanged, so both flags are set by hand to make the
        // commit treat the grid and the instances as changed.
        visitor->graphChanged = true;
        visitor->instancesChanged = true;
        state.ResumeTiming();
        visitor->commitGraph();
        state.PauseTiming();
        visitor.reset();
        state.ResumeTiming();
    }
}

/// The valid-connections graph alone (transitive closure and its complement).
void BM_ValidConnections(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Recomputed from the same wiring in each iteration; the loop makes no edits in between.
        setup.graph.adjacency.buildValidConnectionsGraph();
        benchmark::DoNotOptimize(setup.graph.adjacency.validConnections);
    }
}

/// The reference computation of the same graph; checked equal before timing.
void BM_ValidConnectionsReference(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    auto const& adjacency = setup.graph.adjacency;
    auto const reference = referenceValidConnections(adjacency.connections);
    // Equal counts are checked first as the cheap test; the loop below then compares the edges
    // themselves.
    bool same = boost::num_vertices(reference) == boost::num_vertices(adjacency.validConnections) &&
                boost::num_edges(reference) == boost::num_edges(adjacency.validConnections);
    for (std::size_t u = 0; same && u < boost::num_vertices(reference); ++u) {
        auto [r, rEnd] = boost::out_edges(u, reference);
        auto [o, oEnd] = boost::out_edges(u, adjacency.validConnections);
        // Targets are compared pairwise in iteration order, so the two graphs must list their
        // edges in the same order, not merely hold the same set. The reference adds them by
        // ascending target.
        for (; same && r != rEnd && o != oEnd; ++r, ++o) {
            same = boost::target(*r, reference) == boost::target(*o, adjacency.validConnections);
        }
        // Catches a vertex whose edge lists agree up to the point where one of them ends.
        same = same && r == rEnd && o == oEnd;
    }
    if (!same) {
        // Returning before the timing loop keeps a time for a wrong reference out of the results.
        state.SkipWithError("the reference differs from the valid-connections graph");
        return;
    }
    for (auto _ : state) {
        auto graph = referenceValidConnections(adjacency.connections);
        benchmark::DoNotOptimize(graph);
    }
}

// The argument is the instance count given to Setup, so the rows have 17, 97 and 297 effects.
BENCHMARK(BM_Commit)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitReported)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyEdit)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidConnections)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidConnectionsReference)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
