// Commit time of a module-graph edit for graphs of 20, 100 and 300 instances:
// a chain MIDI input -> instrument -> effects -> audio output with extra
// forward audio wires and control-signal connections between effects.

#include "Engine/ModuleGraph.h"
#include "Engine/ModuleGraphAccess.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace Vesk::SampleManagement {
class SampleDataRegistryInterface {};
} // namespace Vesk::SampleManagement

namespace {

using namespace Vesk::Engine;

class BenchModule : public Module {
public:
    BenchModule(std::string id, ModuleCategory category) : m_id(std::move(id)), m_category(category)
    {
        if (category != ModuleCategory::MidiInput) {
            m_inputs.emplace_back(category == ModuleCategory::Instrument ? ModulePinType::Midi : ModulePinType::Audio,
                                  "In", category == ModuleCategory::Instrument ? "MI1" : "AI1");
        }
        if (category != ModuleCategory::AudioOutput) {
            m_outputs.emplace_back(category == ModuleCategory::MidiInput ? ModulePinType::Midi : ModulePinType::Audio,
                                   "Out", category == ModuleCategory::MidiInput ? "MO1" : "AO1");
        }
        if (category == ModuleCategory::AudioEffect || category == ModuleCategory::Instrument) {
            m_parameters.addParameter<FloatParameter>("Gain", "gain", DenormalisedValue<float>(0.5f), ParameterUnit{},
                                                      LinearScaler{{0.0f, 1.0f}});
            m_parameters.addParameter<BooleanParameter>("Bypass", "bypass", false);
            m_signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("Follow", "follow");
        }
    }
    std::string moduleId() const override { return m_id; }
    std::string moduleName() const override { return m_id; }
    ModuleCategory moduleCategory() const override { return m_category; }
    std::uint32_t version() const override { return 1; }
    std::shared_ptr<Processor> getProcessor() const override { return nullptr; }
    void updateProcessorConfiguration(ProcessingSettings) override {}
    Parameters const& getParameters() const override { return m_parameters; }
    ParameterControlSignals const& getParameterControlSignals() const override { return m_signals; }
    Properties const& getProperties() const override { return m_properties; }
    Observables const& getObservables() const override { return m_observables; }
    std::vector<ModulePin> const& getInputs() const override { return m_inputs; }
    std::vector<ModulePin> const& getOutputs() const override { return m_outputs; }
    SampleSetInterface const* getSampleSetInterface() const override { return nullptr; }

private:
    std::string m_id;
    ModuleCategory m_category;
    Parameters m_parameters;
    ParameterControlSignals m_signals;
    Properties m_properties;
    Observables m_observables;
    std::vector<ModulePin> m_inputs;
    std::vector<ModulePin> m_outputs;
};

std::unique_ptr<Module> create(std::string const& kind, ModuleVersionTag const&)
{
    auto const category = kind == "Io/MidiIn"    ? ModuleCategory::MidiInput
                          : kind == "Io/AudioOut" ? ModuleCategory::AudioOutput
                          : kind == "Instrument/Synth" ? ModuleCategory::Instrument
                                                       : ModuleCategory::AudioEffect;
    return std::make_unique<BenchModule>(kind, category);
}

ModuleInstanceDescriptor migrate(std::string const&, ModuleInstanceDescriptor const& d) { return d; }

struct Setup {
    Vesk::SampleManagement::SampleDataRegistryInterface registry;
    EngineContext context{"bench", nullptr, nullptr, registry, [] {}, {}, {}};
    ModuleGraph graph;

    explicit Setup(int instances)
    {
        auto const effects = instances - 3;
        graph.applyEdit<&create, &migrate>(context, [effects](ModuleGraph::GraphChangeVisitor& v) {
            auto fx = [](int i) { return "fx" + std::to_string(1000 + i); };
            v(GraphEditAPI::Create, "in", "Io/MidiIn", std::nullopt);
            v(GraphEditAPI::Create, "syn", "Instrument/Synth", std::nullopt);
            v(GraphEditAPI::Create, "out", "Io/AudioOut", std::nullopt);
            for (int i = 0; i < effects; ++i) {
                v(GraphEditAPI::Create, fx(i), "AudioEffect/Gain", std::nullopt);
            }
            v(GraphEditAPI::Wire, "in", "syn", "MO1", "MI1", ModulePinType::Midi);
            v(GraphEditAPI::Wire, "syn", fx(0), "AO1", "AI1", ModulePinType::Audio);
            std::mt19937 random(7);
            for (int i = 0; i + 1 < effects; ++i) {
                v(GraphEditAPI::Wire, fx(i), fx(i + 1), "AO1", "AI1", ModulePinType::Audio);
                auto const later = std::uniform_int_distribution<int>(i + 1, effects - 1)(random);
                v(GraphEditAPI::Wire, fx(i), fx(later), "AO1", "AI1", ModulePinType::Audio);
                if (i % 5 == 0) {
                    v(GraphEditAPI::ConnectSignal, ParameterControlSignalMappingKey(fx(i), "follow"),
                      ParameterMappingKey(fx(later), "gain"));
                }
            }
            v(GraphEditAPI::Wire, fx(effects - 1), "out", "AO1", "AI1", ModulePinType::Audio);
            v(GraphEditAPI::MapMidiCc, ParameterMappingKey("syn", "gain"), 7);
            v(GraphEditAPI::MapHostAutomation, ParameterMappingKey(fx(0), "gain"), 0);
        });
    }
};

void copyAndReapply(ModuleGraph::GraphChangeVisitor& v)
{
    v(GraphEditAPI::CopyGraph);
    v(GraphEditAPI::ReapplyWires);
    v(GraphEditAPI::ReapplyCCMappings);
    v(GraphEditAPI::ReapplySignalMappings);
    v(GraphEditAPI::ReapplyHostAutomation);
}

/// verifyGraph + verifySignals + swapGraph of a copied graph.
void BM_Commit(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto visitor = std::make_unique<ModuleGraph::GraphChangeVisitor>(setup.graph, &create, &migrate, setup.context);
        copyAndReapply(*visitor);
        state.ResumeTiming();
        visitor->commitGraph();
        state.PauseTiming();
        visitor.reset();
        state.ResumeTiming();
    }
    state.counters["wires"] = static_cast<double>(boost::num_edges(setup.graph.adjacency.connections));
    state.counters["validConnections"] = static_cast<double>(boost::num_edges(setup.graph.adjacency.validConnections));
}

/// The whole single-step edit: copy, carry-over, commit and the old graph's teardown.
void BM_CopyEdit(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        setup.graph.applyEdit<&create, &migrate>(setup.context, copyAndReapply);
    }
}

/// The valid-connections graph alone (transitive closure and its complement).
void BM_ValidConnections(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        setup.graph.adjacency.buildValidConnectionsGraph();
        benchmark::DoNotOptimize(setup.graph.adjacency.validConnections);
    }
}

BENCHMARK(BM_Commit)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyEdit)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidConnections)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
