// Message-thread time of one engine rebuild (translation of the module graph
// and the build of its processing plan, with the hand-over) for instruments
// of 20, 100 and 300 modules: MIDI input -> synth -> a chain of gains ->
// audio output, every fifth gain also wired to the output (so mixers are
// inserted) and every gain's parameter mapped to a host slot. The scaling row
// sets the 300-module rebuild beside the 100-module one of the same run.

#include "Engine/Testing/EngineCoreFakes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using namespace Vesk::Engine;
using Testing::EngineHarness;
using Type = Commands::GridChange::Vertex::Type;

Commands::GridChange instrument(int modules)
{
    Commands::GridChange change;
    change.vertices = {gridVertex(Type::Io, Testing::midiInputId, "Io/MidiIn"),
                       gridVertex(Type::NewInstance, "synth", "Fake/Synth"),
                       gridVertex(Type::Io, Testing::audioOutputId, "Io/AudioOut")};
    change.edges.midi = {{Testing::midiInputId, "synth", "MO1", "MI1"}};
    std::string previous = "synth";
    for (int i = 0; i < modules - 3; ++i) {
        std::string const id = "gain" + std::to_string(i);
        change.vertices.push_back(gridVertex(Type::NewInstance, id, "Fake/Gain"));
        change.edges.audio.push_back({previous, id, "AO1", "AI1"});
        if (i % 5 == 4) {
            change.edges.audio.push_back({id, Testing::audioOutputId, "AO1", "AI1"});
        }
        previous = id;
    }
    change.edges.audio.push_back({previous, Testing::audioOutputId, "AO1", "AI1"});
    return change;
}

/// Builds the instrument in `h` and maps every gain to a host slot; false when that failed.
bool build(EngineHarness& h, int modules)
{
    h.change(instrument(modules));
    for (int i = 0; i < modules - 3; ++i) {
        h.core.onAssignHostParameterMessage("gain" + std::to_string(i), "GAIN", static_cast<std::uint16_t>(i));
    }
    if (!h.errors->records.empty() || h.core.getInstantiatedModules().size() != static_cast<std::size_t>(modules)) {
        return false;
    }
    h.settle();
    return true;
}

/// Seconds of one rebuild; the audio thread then takes the new engine and the old one is destroyed.
double rebuild(EngineHarness& h)
{
    auto const start = std::chrono::steady_clock::now();
    h.core.updateGraph(false);
    std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - start;
    h.block();
    h.core.onTimer();
    return elapsed.count();
}

void BM_Rebuild(benchmark::State& state)
{
    int const modules = static_cast<int>(state.range(0));
    EngineHarness h;
    if (!build(h, modules)) {
        state.SkipWithError("the instrument was not built");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(rebuild(h));
    }
    state.SetLabel(std::to_string(modules) + " modules: translate + plan + hand-over");
}

// The goal row: 300 modules against 100 in the same run, rebuilt in turn so
// that both see the same machine. Linear growth is 3.0; the goal is <= 3.3.
void BM_RebuildScaling(benchmark::State& state)
{
    EngineHarness small;
    EngineHarness large;
    if (!build(small, 100) || !build(large, 300)) {
        state.SkipWithError("the instruments were not built");
        return;
    }
    double smallSeconds = 0.0;
    double largeSeconds = 0.0;
    for (auto _ : state) {
        double const s = rebuild(small);
        double const l = rebuild(large);
        smallSeconds += s;
        largeSeconds += l;
        state.SetIterationTime(s + l);
    }
    auto const n = static_cast<double>(state.iterations());
    state.counters["us_100"] = 1e6 * smallSeconds / n;
    state.counters["us_300"] = 1e6 * largeSeconds / n;
    state.counters["ratio_300_100"] = largeSeconds / smallSeconds;
    state.SetLabel("goal: ratio_300_100 <= 3.3 (linear = 3.0)");
}

BENCHMARK(BM_Rebuild)->Arg(20)->Arg(100)->Arg(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RebuildScaling)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
