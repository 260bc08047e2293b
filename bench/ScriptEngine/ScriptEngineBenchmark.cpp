// Cost of the script host's audio-thread paths: a trivial Lua handler called
// per MIDI event (three integer arguments) and per block (no argument), and a
// timed callback scheduled and run. Reference: a plain C++ call through a
// std::function, the floor any binding adds to. Beside them, what a failure
// costs: a handler that recurses without end (stopped by the call-depth
// limit, then recovered), and the recovery alone after such a failure.
#include "ScriptEngine/ScriptCallbacks.h"
#include "ScriptEngine/ScriptableProcessor.h"

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>

#include <functional>
#include <memory>

using namespace Vesk::ScriptEngine;

namespace
{
struct Host
{
    Vesk::Engine::Parameters parameters;
    Vesk::Engine::Observables observables;
    ScriptableProcessor sandbox{nullptr, 3, parameters, observables, EnvironmentVariables(),
                                [](StateView, Table&) {}, 48000.0f, 1048576};
    ProtectedFunction function(const char* name)
    {
        return sandbox.engine.state().makeProtected(sandbox.environment.get(name));
    }
};

void luaHandlerPerMidiEvent(benchmark::State& state)
{
    Host host;
    CallResult loaded = host.sandbox.loadUserScript("count = 0 function onNoteOn(channel, note, velocity) count = count + 1 end");
    ProtectedFunction handler = host.function("onNoteOn");
    for (auto _ : state)
    {
        CallResult r = handler(std::int64_t(0), std::int64_t(60), std::int64_t(100));
        benchmark::DoNotOptimize(r.status());
    }
}
BENCHMARK(luaHandlerPerMidiEvent);

void luaHandlerPerBlock(benchmark::State& state)
{
    Host host;
    CallResult loaded = host.sandbox.loadUserScript("blocks = 0 function onBlock() blocks = blocks + 1 end");
    ProtectedFunction handler = host.function("onBlock");
    for (auto _ : state)
    {
        CallResult r = handler();
        benchmark::DoNotOptimize(r.status());
    }
}
BENCHMARK(luaHandlerPerBlock);

void timedCallbackScheduledAndRun(benchmark::State& state)
{
    Host host;
    CallResult loaded = host.sandbox.loadUserScript("n = 0 function tick(by) n = n + by end");
    ProtectedFunction tick = host.function("tick");
    ScriptCallbacks callbacks;
    ProcessingState now;
    ProcessingStateStub stub{&now};
    lua_State* L = host.sandbox.engine.get();
    for (auto _ : state)
    {
        lua_pushinteger(L, 1);
        callbacks.insert(stub, 1000000.0 / 48000.0, 0.0, tick, VariadicArgs(L, lua_gettop(L)));
        lua_pop(L, 1);
        auto error = callbacks.callCallbacksUpTo(0, now.blockStart, now);
        benchmark::DoNotOptimize(error);
        ++now.blockStart;
    }
}
BENCHMARK(timedCallbackScheduledAndRun);

constexpr const char* kRunaway = "function runaway(n) return runaway(n + 1) + 1 end";

void luaRunawayRecursionFailsAndRecovers(benchmark::State& state)
{
    Host host;
    CallResult loaded = host.sandbox.loadUserScript(kRunaway);
    ProtectedFunction handler = host.function("runaway");
    for (auto _ : state)
    {
        CallResult r = handler(std::int64_t(1));
        benchmark::DoNotOptimize(r.status());
    }
}
BENCHMARK(luaRunawayRecursionFailsAndRecovers);

// The same failure made without the recovery, which is then timed alone.
void recoveryAfterRunawayRecursion(benchmark::State& state)
{
    Host host;
    CallResult loaded = host.sandbox.loadUserScript(kRunaway);
    ProtectedFunction runaway = host.function("runaway");
    lua_State* L = host.sandbox.engine.get();
    std::int64_t collections = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::size_t before = memoryInUse(L);
        runaway.function().push();
        lua_pushinteger(L, 1);
        startInstructionBudget(L);
        int status = lua_pcall(L, 1, 0, 0);
        lua_pop(L, 1);
        state.ResumeTiming();
        collections += detail::recoverAfterFailedCall(L, before);
        benchmark::DoNotOptimize(status);
    }
    state.counters["collections"] = benchmark::Counter(static_cast<double>(collections), benchmark::Counter::kAvgIterations);
}
BENCHMARK(recoveryAfterRunawayRecursion);

void referenceStdFunctionCall(benchmark::State& state)
{
    int count = 0;
    std::function<void(int, int, int)> f = [&count](int, int, int) { ++count; };
    for (auto _ : state)
    {
        f(0, 60, 100);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(referenceStdFunctionCall);
} // namespace

BENCHMARK_MAIN();
