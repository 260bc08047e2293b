// The multi-sampler's voice script on the audio thread: one call of the
// built-in script's onVoiceStart (without and with per-note controllers and
// a bend) and its onVoiceRelease, beside an empty protected Lua call of the
// same host for scale. Times are per call. Part of the sampler's benchmark
// (its main is there).

#include "Bench/Comparison.h"

#include "Engine/Modules/Sampler/BuiltInVoiceScript.h"
#include "Engine/Processors/Sampler/VoiceScriptApi.h"

#include "ScriptEngine/ScriptableAttributes.h"
#include "ScriptEngine/ScriptableProcessor.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace Vesk::Engine;
using namespace Vesk::ScriptEngine;
using Vesk::Engine::MIDI::perNote::PerNoteControllers;
using Vesk::Engine::MIDI::perNote::PerNoteControllerStore;
using Vesk::Engine::scriptableSampler::detail::SampleVoiceReleaseParameters;
using Vesk::Engine::scriptableSampler::detail::SampleVoiceSetupProxy;

namespace {

/// The set-up fields a voice script reaches, as a zone fills them.
struct Setup {
    std::uint64_t playStart = 0;
    std::uint64_t playEnd = 48000;
    float volume = 1.0F;
    float dynamicRange = 0.0F;
    float detune = 0.0F;
    float pan = 0.0F;
    Vesk::DSP::AhdsParameters envelope;
    Vesk::DSP::LoopRange loop;
};

/// The built-in script in a processor's Lua host, over its declared parameters.
struct Host {
    Host()
        : parameters(ScriptableAttributes(scriptableSampler::builtInVoiceScript, EnvironmentVariables(), false, 1)
                         .parameters),
          host(nullptr, 1, *parameters, observables, EnvironmentVariables(), &scriptableSampler::bindVoiceScriptApi,
               48000.0F, 1u << 20)
    {
        std::string const script = std::string(scriptableSampler::builtInVoiceScript) + "\nfunction empty() end";
        if (!host.loadUserScript(script).valid()) {
            throw std::runtime_error("the built-in script does not run");
        }
        callbacks = scriptableSampler::VoiceScriptCallbacks(host.engine.state(), host.environment);
        empty = host.engine.state().makeProtected(host.environment.get("empty"));
    }

    std::shared_ptr<Parameters> parameters;
    Observables observables;
    ScriptableProcessor host;
    scriptableSampler::VoiceScriptCallbacks callbacks;
    ProtectedFunction empty;
};

/// A block's budget for every call: refilled well before it can run out.
void refillEvery(Host& h, std::int64_t iteration)
{
    if (iteration % 256 == 0) {
        startInstructionBudget(h.host.engine.get());
    }
}

void emptyProtectedCall(benchmark::State& state)
{
    Host h;
    std::int64_t i = 0;
    for (auto _ : state) {
        refillEvery(h, i++);
        auto result = h.empty.invoke([](lua_State*) { return 0; }, InstructionBudget::Continue);
        benchmark::DoNotOptimize(result.valid());
    }
    Vesk::Bench::reportPerChannelSample(state, 1);
}

void onVoiceStart(benchmark::State& state)
{
    Host h;
    PerNoteControllerStore::Values values;
    if (state.range(0) != 0) {
        values.index = {100, 101, 109};
        values.value = {0.5F, 0.25F, 0.75F};
        values.count = 3;
        values.hasPitchBend = true;
        values.pitchBend = 0.5F;
    }
    NoteRange const notes{36, 72, 60};
    VelocityRange const velocities{1, 127};
    std::int64_t i = 0;
    for (auto _ : state) {
        refillEvery(h, i++);
        Setup setup;
        SampleVoiceSetupProxy proxy(setup);
        auto error = h.callbacks.voiceStart(proxy, notes, velocities, 0, 60, 100, PerNoteControllers(values));
        benchmark::DoNotOptimize(error.has_value());
        benchmark::DoNotOptimize(setup.volume);
    }
    Vesk::Bench::reportPerChannelSample(state, 1);
}

void onVoiceRelease(benchmark::State& state)
{
    Host h;
    std::int64_t i = 0;
    for (auto _ : state) {
        refillEvery(h, i++);
        SampleVoiceReleaseParameters release;
        auto error = h.callbacks.voiceRelease(release, 0, 60, 100, PerNoteControllers());
        benchmark::DoNotOptimize(error.has_value());
        benchmark::DoNotOptimize(release.releaseTime);
    }
    Vesk::Bench::reportPerChannelSample(state, 1);
}

BENCHMARK(emptyProtectedCall);
BENCHMARK(onVoiceStart)->Arg(0)->Arg(1);
BENCHMARK(onVoiceRelease);

// For scale: a callback against the bare call it is built on. The goals are
// loose bounds that show a regression of the binding layer, not targets.
Vesk::Bench::Comparison const startVsEmpty{"onVoiceStart/0", "emptyProtectedCall", 120.0};
Vesk::Bench::Comparison const perNoteVsEmpty{"onVoiceStart/1", "emptyProtectedCall", 150.0};
Vesk::Bench::Comparison const releaseVsEmpty{"onVoiceRelease", "emptyProtectedCall", 40.0};

} // namespace
