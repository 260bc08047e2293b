// The rebuild a user's change costs on the message thread: a configured
// Multi Sampler holding 10 or 1000 committed zones takes a "MaxVoices"
// change (100 or 10000 voices, alternating by one so that every change
// builds), through its property handler, which builds and installs a whole
// new processor and releases the one it replaces. Against the engine's
// 25 ms timer tick ("tick_share"), and against building the processor alone
// (the Rebuild rows) for the module's own share.

#include "Bench/Comparison.h"
#include "Engine/Modules/Sampler/ScriptableSamplerModule.h"
#include "SampleManagement/Testing/RecordingSampleRegistry.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace Vesk::Engine;

struct Sink final : ChangeCollectionWritable, ErrorCollectionWritable {
    void push(ChangeRecord const&) override {}
    void push(ErrorRecord const&) override {}
};

BaseProperty& propertyOf(Module const& module, std::string const& id)
{
    for (auto const& property : module.getProperties())
        if (property->id == id)
            return *property;
    throw std::invalid_argument(id);
}

void ModuleRebuild(benchmark::State& state)
{
    auto const voices = static_cast<int>(state.range(0));
    auto const zones = state.range(1);
    Vesk::SampleManagement::Testing::RecordingSampleRegistry registry;
    Sink sink;
    ScriptableSamplerModule module;
    module.updateProcessorConfiguration({48000.0F, 128});
    auto const change = [&](std::string const& id, PropertyValue const& value) {
        auto& property = propertyOf(module, id);
        property.changeProperty(value, PropertyChangeContext{EngineContext("bench", &sink, &sink, registry, {}, {}, {}),
                                                             "sampler", &property, {}, true});
    };
    // Zones side by side over the keys, each of its own file (the registry
    // reports them missing: they stay in the list and start no voice).
    std::string mapping = R"({"version":1,"zones":[)";
    for (std::int64_t z = 0; z < zones; ++z) {
        auto const key = std::to_string(z % 128);
        if (z != 0)
            mapping += ',';
        mapping += R"({"id":"z)" + std::to_string(z) + R"(","sample":"user://s)" + std::to_string(z) +
                   R"(.wav","lokey":)" + key + R"(,"hikey":)" + key + R"(,"end":47999})";
    }
    mapping += R"(],"velocitycrossfades":[]})";
    change("SampleMappings", JSONString{mapping});
    if (module.zones().size() != static_cast<std::size_t>(zones))
        state.SkipWithError("the mapping was not committed");

    int n = voices;
    for (auto _ : state) {
        n = n == voices ? voices - 1 : voices;
        change("MaxVoices", n);
        benchmark::DoNotOptimize(module.getProcessor().get());
    }
    state.counters["tick_share"] =
        benchmark::Counter(0.025, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    Vesk::Bench::reportPerChannelSample(state, 1);
}

BENCHMARK(ModuleRebuild)
    ->Args({100, 10})
    ->Args({100, 1000})
    ->Args({10000, 10})
    ->Args({10000, 1000})
    ->Unit(benchmark::kMillisecond);

// The module adds little to the processor's own construction.
Vesk::Bench::Comparison const smallRebuild{"ModuleRebuild/100/10", "Rebuild/100/10", 1.5};
Vesk::Bench::Comparison const largeRebuild{"ModuleRebuild/10000/1000", "Rebuild/10000/1000", 1.5};

} // namespace
