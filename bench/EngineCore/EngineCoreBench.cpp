// Message-thread time of one engine rebuild (translation of the module graph
// and the build of its processing plan, with the hand-over) for instruments
// of 20, 100 and 300 modules: MIDI input -> synth -> a chain of gains ->
// audio output, every fifth gain also wired to the output (so mixers are
// inserted) and every gain's parameter mapped to a host slot.

#include "EngineCoreFakes.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace Vesk::Engine;
using Testing::EngineHarness;
using Type = Commands::GridChange::Vertex::Type;

Commands::GridChange instrument(int modules)
{
    Commands::GridChange change;
    change.vertices = {EngineHarness::vertex(Type::Io, Testing::midiInputId, "Io/MidiIn"),
                       EngineHarness::vertex(Type::NewInstance, "synth", "Fake/Synth"),
                       EngineHarness::vertex(Type::Io, Testing::audioOutputId, "Io/AudioOut")};
    change.edges.midi = {{Testing::midiInputId, "synth", "MO1", "MI1"}};
    std::string previous = "synth";
    for (int i = 0; i < modules - 3; ++i) {
        std::string const id = "gain" + std::to_string(i);
        change.vertices.push_back(EngineHarness::vertex(Type::NewInstance, id, "Fake/Gain"));
        change.edges.audio.push_back({previous, id, "AO1", "AI1"});
        if (i % 5 == 4) {
            change.edges.audio.push_back({id, Testing::audioOutputId, "AO1", "AI1"});
        }
        previous = id;
    }
    change.edges.audio.push_back({previous, Testing::audioOutputId, "AO1", "AI1"});
    return change;
}

void BM_Rebuild(benchmark::State& state)
{
    int const modules = static_cast<int>(state.range(0));
    EngineHarness h;
    h.change(instrument(modules));
    for (int i = 0; i < modules - 3; ++i) {
        h.core.onAssignHostParameterMessage("gain" + std::to_string(i), "GAIN", static_cast<std::uint16_t>(i));
    }
    if (!h.errors->records.empty() || h.core.getInstantiatedModules().size() != static_cast<std::size_t>(modules)) {
        state.SkipWithError("the instrument was not built");
        return;
    }
    h.settle();
    for (auto _ : state) {
        h.core.updateGraph(false);
        state.PauseTiming();
        h.block(); // the audio thread takes the new engine
        h.core.onTimer(); // and the old one is destroyed
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(modules) + " modules: translate + plan + hand-over");
}

BENCHMARK(BM_Rebuild)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
