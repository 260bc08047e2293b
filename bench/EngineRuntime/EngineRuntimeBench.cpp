// Costs of the engine runtime on the audio thread: the scheduling overhead of
// a plan against a plain serial loop over the same nodes, the speed-up of two
// heavy branches with one worker, and the throughput of the audio mixer and
// splitter against memcpy.
#include "Engine/InsertedProcessors.h"
#include "Engine/Processing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace Vesk::Engine;
using GraphTranslation::ProcessorHandle;
using GraphTranslation::ProcessorTranslationGraph;

namespace {

// Shared by plan building and process calls, so the block size rendered is the one the plan was
// built for.
ProcessingSettings const settings{48000.0f, 128};

// Does no work, so the measured time is what surrounds the process calls. Two pins per direction
// are needed because the Random shape wires pins 0 and 1.
class NoOp final : public Processor {
public:
    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::string name() const override { return "noop"; }
    void process(ProcessingInfo const&) noexcept override {}
};

/// Spends a fixed amount of arithmetic per block.
class Heavy final : public Processor {
public:
    explicit Heavy(int iterations) : m_iterations(iterations) {}
    std::uint32_t numAudioInputPins() const override { return 1; }
    std::uint32_t numAudioOutputPins() const override { return 1; }
    std::string name() const override { return "heavy"; }
    void process(ProcessingInfo const& info) noexcept override
    {
        float x = 0.5f;
        for (int i = 0; i < m_iterations; ++i) {
            // Each step needs the previous x, so the steps cannot run in parallel. All terms are
            // positive, which keeps the root's argument positive. The result is written to the
            // output below so that the loop is not removed as unused.
            x = x * 0.999f + 0.0001f * std::sqrt(x + float(i & 7));
        }
        (*(*info.audioOutputs)[0].buffer)[0] = x;
    }

private:
    int m_iterations;
};

// The values travel as benchmark arguments and are cast back, so rows print 0 for Chain, 1 for Fan
// and 2 for Random.
enum Shape { Chain, Fan, Random };

// Creates n nodes and wires them by shape. Every edge runs from a lower to a higher index, so
// creation order is also a topological order; serialLoop depends on this.
ProcessorGraph makeGraph(int n, Shape shape)
{
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    auto& g = *graph.translationGraph;
    std::vector<ProcessorHandle> nodes;
    for (int i = 0; i < n; ++i) {
        nodes.push_back(std::make_shared<NoOp>());
        g.addVertex(nodes.back());
    }
    switch (shape) {
    case Chain:
        for (int i = 1; i < n; ++i) {
            g.addEdge(nodes[i - 1], nodes[i], 0, 0, WireType::Audio);
        }
        break;
    case Fan: // 1 -> k -> 1
        // All middle nodes read the first node's output 0 and feed the last node's input 0. Ten
        // nodes give eight branches and 16 edges.
        for (int i = 1; i + 1 < n; ++i) {
            g.addEdge(nodes[0], nodes[i], 0, 0, WireType::Audio);
            g.addEdge(nodes[i], nodes[n - 1], 0, 0, WireType::Audio);
        }
        break;
    case Random: {
        std::mt19937 random(42);
        // Each node after the first gets two inputs from earlier nodes, one on pin 0 and one on
        // pin 1. The modulo by j keeps the source below j, and node 1 takes both from node 0. The
        // fixed seed yields the same graph for planBlock and serialLoop.
        for (int j = 1; j < n; ++j) {
            for (int e = 0; e < 2; ++e) {
                g.addEdge(nodes[random() % j], nodes[j], e, e, WireType::Audio);
            }
        }
        break;
    }
    }
    return graph;
}

// Turns the "workers" argument into what the plan builder takes. For 1 no workgroup is given,
// which leaves the thread count to the builder; any other value, in practice 0, gives a workgroup
// limited to a single thread.
std::optional<Vesk::concurrency::Workgroup> workgroupFor(int workers)
{
    if (workers == 1) {
        return std::nullopt;
    }
    // A host that allows one thread: the plan gets no worker.
    struct OneThread {
        void join(Vesk::concurrency::detail::NoOsWorkgroupToken&) const noexcept {}
        void reset() noexcept {}
        int getMaxParallelThreadCount() const noexcept { return 1; }
        explicit operator bool() const noexcept { return true; }
        bool operator==(OneThread const&) const noexcept { return true; }
    };
    return Vesk::concurrency::Workgroup::wrap<OneThread, Vesk::concurrency::detail::NoOsWorkgroupToken>(OneThread{});
}

// One iteration is one block through the plan. Graph and plan are built once beforehand, so their
// cost is not measured.
void planBlock(benchmark::State& state)
{
    auto const graph = makeGraph(int(state.range(0)), Shape(state.range(1)));
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, workgroupFor(int(state.range(2))));
    Transport::PlayheadInfo const playhead;
    for (auto _ : state) {
        plan->process(settings.blockSize, playhead, false);
    }
}

// The lower bound: the same nodes, visited once in a fixed topological order.
void serialLoop(benchmark::State& state)
{
    auto const graph = makeGraph(int(state.range(0)), Shape(state.range(1)));
    // The plan is built only for its nodes with their connected buffers; its own process function
    // is not called here.
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, workgroupFor(0));
    std::vector<StatefulProcessingNode*> order; // nodes follow creation order, which is topological here
    for (auto const& node : plan->nodes) {
        order.push_back(node.get());
    }
    RealtimeNotificationQueue notifications;
    std::atomic<std::uint64_t> voices{0};
    Transport::PlayheadInfo const playhead;
    for (auto _ : state) {
        for (StatefulProcessingNode* node : order) {
            // Filled anew for each node because the pin tables differ, while notifications, voice
            // counter and playhead are shared by all.
            ProcessingInfo const info{.midiInputs = &node->midiInputs,
                                      .midiOutputs = &node->midiOutputs,
                                      .audioInputs = &node->audioInputs,
                                      .audioOutputs = &node->audioOutputs,
                                      .parameterInputs = &node->parameterInputs,
                                      .parameterOutputs = &node->parameterOutputs,
                                      .notifications = notifications,
                                      .numFrames = settings.blockSize,
                                      .activeVoices = &voices,
                                      .playhead = &playhead,
                                      .nonRealtime = false};
            node->processor->process(info);
        }
        benchmark::ClobberMemory();
    }
}

// Registers three sizes for each of three shapes: nine rows, or 18 when each is run both without
// and with a worker. The order of the arguments must match the ArgNames and the range indices read
// in the benchmarks.
void shapes(benchmark::internal::Benchmark* b, bool withWorkers)
{
    for (int shape : {Chain, Fan, Random}) {
        for (int n : {10, 50, 200}) {
            if (withWorkers) {
                b->Args({n, shape, 0})->Args({n, shape, 1});
            } else {
                b->Args({n, shape});
            }
        }
    }
}

// Wall-clock time is needed because part of the work may run on a worker, which the calling
// thread's CPU time would not show.
BENCHMARK(planBlock)->ArgNames({"nodes", "shape", "workers"})->Apply([](auto* b) { shapes(b, true); })->UseRealTime();
BENCHMARK(serialLoop)->ArgNames({"nodes", "shape"})->Apply([](auto* b) { shapes(b, false); });

// Two equal heavy branches between a source and a sink; with one worker the
// limit is twice as fast as without.
void twoHeavyBranches(benchmark::State& state)
{
    ProcessorGraph graph{std::make_unique<ProcessorTranslationGraph>()};
    auto& g = *graph.translationGraph;
    // With zero iterations source and sink cost next to nothing, so the two branches dominate the
    // block. Both branches end at the sink's only input.
    auto source = std::make_shared<Heavy>(0);
    auto sink = std::make_shared<Heavy>(0);
    auto left = std::make_shared<Heavy>(int(state.range(1)));
    auto right = std::make_shared<Heavy>(int(state.range(1)));
    g.addEdge(source, left, 0, 0, WireType::Audio);
    g.addEdge(source, right, 0, 0, WireType::Audio);
    g.addEdge(left, sink, 0, 0, WireType::Audio);
    g.addEdge(right, sink, 0, 0, WireType::Audio);
    auto plan = Processing::BuildWithProcessorGraph(graph, settings, workgroupFor(int(state.range(0))));
    Transport::PlayheadInfo const playhead;
    for (auto _ : state) {
        plan->process(settings.blockSize, playhead, false);
    }
}
// Compare rows with equal iterations. The larger load shows how much the fixed cost of sharing
// work weighs against the gain.
BENCHMARK(twoHeavyBranches)
    ->ArgNames({"workers", "iterations"})
    ->Args({0, 100000})
    ->Args({1, 100000})
    ->Args({0, 400000})
    ->Args({1, 400000})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Buffers and pin tables for calling a processor directly, without a plan. Each buffer is
// allocated on its own, so its address stays the same while the vectors grow and the tables can
// keep plain pointers.
struct AudioPins {
    std::vector<std::unique_ptr<AudioBuffer>> inputs, outputs;
    PinBuffers<AudioBuffer const> in;
    PinBuffers<AudioBuffer> out;
    RealtimeNotificationQueue notifications;
    std::atomic<std::uint64_t> voices{0};

    AudioPins(std::size_t numIn, std::size_t numOut, std::size_t frames)
    {
        std::mt19937 random(1);
        for (std::uint32_t i = 0; i < numIn; ++i) {
            inputs.push_back(std::make_unique<AudioBuffer>(frames));
            for (auto& x : *inputs.back()) {
                // Values run from 0 to 0.999 in steps of a thousandth, the same sequence for every
                // instance because the seed is fixed.
                x = float(random() % 1000) / 1000.0f;
            }
            in.push_back({i, inputs.back().get()});
        }
        for (std::uint32_t i = 0; i < numOut; ++i) {
            outputs.push_back(std::make_unique<AudioBuffer>(frames));
            out.push_back({i, outputs.back().get()});
        }
    }
    // Points to this object's members, so the pins must outlive the result. MIDI and parameter
    // tables keep their default values.
    ProcessingInfo info(std::size_t frames)
    {
        return {.audioInputs = &in, .audioOutputs = &out, .notifications = notifications, .numFrames = frames,
                .activeVoices = &voices};
    }
};

void audioMixer(benchmark::State& state)
{
    auto const fanIn = std::uint32_t(state.range(0));
    auto const frames = std::size_t(state.range(1));
    AudioMixerProcessor mixer(fanIn, 2);
    // Each of the fanIn sources is stereo: a fan-in of 4 means eight input channels mixed down to
    // two.
    AudioPins pins(2 * fanIn, 2, frames);
    auto const info = pins.info(frames);
    for (auto _ : state) {
        mixer.process(info);
        benchmark::ClobberMemory();
    }
    // Counts the bytes read, not those written. A fan-in of 4 at 128 frames is 2 * 4 * 128 * 4 =
    // 4096 bytes per block.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(2 * fanIn * frames * sizeof(float)));
}

void audioSplitter(benchmark::State& state)
{
    auto const fanOut = std::uint32_t(state.range(0));
    auto const frames = std::size_t(state.range(1));
    AudioSplitterProcessor splitter(fanOut, 2);
    AudioPins pins(2, 2 * fanOut, frames);
    auto const info = pins.info(frames);
    for (auto _ : state) {
        splitter.process(info);
        benchmark::ClobberMemory();
    }
    // Counts the bytes written, the larger side here, so that the figure is comparable with
    // memcpyChannels at the same fan.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(2 * fanOut * frames * sizeof(float)));
}

// The reference: copying the same number of channel blocks with memcpy.
void memcpyChannels(benchmark::State& state)
{
    // Two channels per fan step, matching the inputs of the mixer and the outputs of the splitter,
    // so equal arguments give equal byte counts.
    auto const channels = std::size_t(2 * state.range(0));
    auto const frames = std::size_t(state.range(1));
    AudioPins pins(channels, channels, frames);
    for (auto _ : state) {
        for (std::size_t c = 0; c < channels; ++c) {
            std::memcpy(pins.outputs[c]->data(), pins.inputs[c]->data(), frames * sizeof(float));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(channels * frames * sizeof(float)));
}

// Six rows per benchmark, with the fan as first and the frame count as second argument, the order
// in which all three read them.
void fans(benchmark::internal::Benchmark* b)
{
    for (int frames : {128, 512}) {
        for (int fan : {2, 4, 8}) {
            b->Args({fan, frames});
        }
    }
}

BENCHMARK(audioMixer)->ArgNames({"fanIn", "frames"})->Apply(fans);
BENCHMARK(audioSplitter)->ArgNames({"fanOut", "frames"})->Apply(fans);
BENCHMARK(memcpyChannels)->ArgNames({"fan", "frames"})->Apply(fans);

} // namespace

BENCHMARK_MAIN();
