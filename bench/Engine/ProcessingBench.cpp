// Per-block costs of the processing vocabulary: publishing parameters and
// observables, and aligning a block's events (against std::stable_sort).
#include "Engine/Events.h"
#include "Engine/ParameterEvents.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

using namespace Vesk::Engine;

namespace {

// Holds 500 parameters, 100 observables and the queue that both publish calls write to. Each
// benchmark builds its own fixture before its loop, so registration is not timed and no state
// passes from one benchmark to the other.
struct PublicationFixture {
    Parameters parameters;
    Observables observables;
    RealtimeNotificationQueue queue;

    PublicationFixture()
    {
        for (int i = 0; i < 500; ++i) {
            parameters.addParameter<FloatParameter>("P", std::to_string(i), DenormalisedValue<float>{0.0f},
                                                    NoUnit, LinearScaler{{0.0f, 1.0f}});
        }
        for (int i = 0; i < 100; ++i) {
            observables.addObservable<FloatObservable>("O", std::to_string(i), DenormalisedValue<float>{0.0f},
                                                       NoUnit, LinearScaler{{0.0f, 1.0f}},
                                                       DefaultValueFormatter<DenormalisedValue<float>>{});
        }
    }
};

void publishUnchanged(benchmark::State& state)
{
    PublicationFixture f;
    for (auto _ : state) {
        // Nothing stores a new value between iterations, so this times the passes over entries
        // that stay as they are. The clear at the end gives every iteration an empty queue.
        publishParameters(f.parameters, f.queue);
        publishObservables(f.observables, f.queue);
        f.queue.clear();
    }
}
BENCHMARK(publishUnchanged);

void publishAllChanged(benchmark::State& state)
{
    PublicationFixture f;
    float v = 0.0f;
    for (auto _ : state) {
        // Climbs from 0 in steps of 0.001 until it has passed 0.5, then returns to 0. Two
        // successive iterations therefore differ in value, and v stays inside the 0 to 1 range of
        // the scalers.
        v = v > 0.5f ? 0.0f : v + 0.001f;
        for (auto& p : f.parameters) {
            // The unchecked cast holds because the fixture adds nothing but FloatParameter.
            // Relaxed order is enough, as the same thread stores and then publishes. These 600
            // stores are part of the measured time.
            static_cast<FloatParameter&>(*p).audioValue.store(v, std::memory_order_relaxed);
        }
        for (auto& o : f.observables) {
            static_cast<FloatObservable&>(*o).audioValue.store(v, std::memory_order_relaxed);
        }
        publishParameters(f.parameters, f.queue);
        publishObservables(f.observables, f.queue);
        f.queue.clear();
    }
}
BENCHMARK(publishAllChanged);

// 128 parameter changes and 128 MIDI events make 256 entries, exactly the capacity of `out`. With
// more events the circular buffer could not hold them all, so raise its capacity together with the
// loop count.
struct AlignFixture {
    ParameterChangeBuffer changes;
    MidiEventBuffer midi;
    // Stores the address of the `midi` member, so a copied or moved fixture would still point at
    // the old one.
    PinBuffers<MidiEventBuffer> inputs{{0, &midi}};
    boost::circular_buffer<Changes> out{256};

    explicit AlignFixture(bool sorted)
    {
        // The fixed seed gives every run the same shuffled times. Drawing 128 times from 0 to 127
        // is bound to leave the order random and makes equal times likely, so ties are exercised
        // too.
        std::mt19937 random(1);
        for (std::uint64_t i = 0; i < 128; ++i) {
            changes.push_back(sorted ? i : random() % 128, ParameterChange{});
            midi.push_back(sorted ? i : random() % 128, UniversalMidiPacket{});
        }
    }
};

void alignEventsBench(benchmark::State& state)
{
    AlignFixture f(state.range(0) != 0);
    for (auto _ : state) {
        f.out.clear();
        alignEvents(f.changes, f.inputs, f.out);
        benchmark::DoNotOptimize(f.out.front());
    }
}
BENCHMARK(alignEventsBench)->Arg(1)->Arg(0)->ArgNames({"presortedInputs"});

void stableSortReference(benchmark::State& state)
{
    AlignFixture f(state.range(0) != 0);
    std::vector<Changes> list;
    // Room for all 128 + 128 events, so that push_back does not allocate inside the timed loop.
    list.reserve(256);
    for (auto _ : state) {
        list.clear();
        // Parameter changes go in before MIDI events, and a stable sort keeps that order at equal
        // times. The entries are built from addresses inside the fixture, which is not modified
        // while the loop runs.
        for (auto const& e : f.changes) {
            list.push_back(Changes(&e));
        }
        for (auto const& e : f.midi) {
            list.push_back(Changes(&e));
        }
        std::stable_sort(list.begin(), list.end(),
                         [](Changes const& a, Changes const& b) { return changeTime(a) < changeTime(b); });
        benchmark::DoNotOptimize(list.front());
    }
}
BENCHMARK(stableSortReference)->Arg(1)->Arg(0)->ArgNames({"presortedInputs"});

} // namespace

BENCHMARK_MAIN();
