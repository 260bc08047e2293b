// Rate conversion of the plug-in shell: `ResampleProcessor::process` with a
// render that only copies a prepared signal into the engine outputs, against
// libsamplerate's `src_process` (medium sinc) converting the same frames, at
// 44.1, 96 and 192 kHz in host blocks of 64 and 512 frames; and the per-block
// poll of the 512 host parameters.

#include "Plugin/Testing/BlockTestSupport.h"

#include "Bench/Comparison.h"
#include "Plugin/HostAutomationSource.h"
#include "Plugin/ResampleProcessor.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Vesk::Engine;
using Vesk::Plugin::Testing::HostAudio;
using Vesk::Plugin::Testing::HostMidi;

// A sine of amplitude 0.5 sampled at 48 kHz, starting at phase zero; at 440 Hz one period is about
// 109 frames.
std::vector<float> signal(std::size_t frames, double frequency)
{
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / 48000.0));
    }
    return out;
}

void BM_ResampleProcess(benchmark::State& state)
{
    auto const rate = static_cast<double>(state.range(0));
    auto const frames = static_cast<int>(state.range(1));
    ResampleProcessor converter;
    EngineBlockIo io;
    auto const largest = prepareBlockProcessing(converter, io, rate, frames);
    // Without a prepared size there is no length for the signals below, and a benchmark that
    // reports an error must leave before its timing loop.
    if (!largest) {
        state.SkipWithError("prepare failed");
        return;
    }
    std::vector<float> const left = signal(*largest, 440.0), right = signal(*largest, 660.0);
    // Each call copies the first m frames again, so m must not exceed *largest, the length of both
    // signals. The sine restarts with every call; only the time matters here, not the sound.
    auto render = [&](std::size_t m) {
        io.writeAudioOutput(left.data(), m, 0);
        io.writeAudioOutput(right.data(), m, 1);
    };
    HostAudio host(2, static_cast<std::size_t>(frames));
    host.frames = frames;
    HostMidi const midi(0);
    for (auto _ : state) {
        converter.process(render, host, midi, io, nullptr);
        benchmark::DoNotOptimize(host.samples[0].data());
    }
    // Two channels times the host frames, the same divisor as in BM_SrcProcess, so the two figures
    // can be set side by side.
    Vesk::Bench::reportPerChannelSample(state, 2 * static_cast<std::size_t>(frames));
}

void BM_SrcProcess(benchmark::State& state)
{
    auto const rate = static_cast<double>(state.range(0));
    auto const frames = static_cast<long>(state.range(1));
    // Output frames per input frame, that is the host rate over 48000: 2 at 96 kHz and 0.91875 at
    // 44.1 kHz.
    double const ratio = static_cast<double>(1.0f / (48000.0f / static_cast<float>(rate)));
    int error = 0;
    std::unique_ptr<SRC_STATE, decltype(&src_delete)> src(src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error), &src_delete);
    // One more than the whole frames a block needs, as room for the carried fraction. For 64
    // frames at 44.1 kHz, 64 / 0.91875 = 69.66 gives 70.
    auto const engineFrames = static_cast<long>(static_cast<double>(frames) / ratio) + 1;
    std::vector<float> const left = signal(static_cast<std::size_t>(engineFrames), 440.0),
                             right = signal(static_cast<std::size_t>(engineFrames), 660.0);
    std::vector<float> input(static_cast<std::size_t>(2 * engineFrames)), output(static_cast<std::size_t>(2 * frames));
    // libsamplerate expects interleaved channels: frame 3 has its left sample at index 6 and its
    // right one at 7.
    for (long i = 0; i < engineFrames; ++i) {
        input[static_cast<std::size_t>(2 * i)] = left[static_cast<std::size_t>(i)];
        input[static_cast<std::size_t>(2 * i + 1)] = right[static_cast<std::size_t>(i)];
    }
    // The same frames per block as the shell: alternate one frame fewer to follow the ratio.
    double owed = 0.0;
    for (auto _ : state) {
        // The fraction left over is carried to the next block. At 44.1 kHz and 64 frames the
        // blocks take 69, 70, 69 and 70 frames, with 0.66, 0.32, 0.98 and 0.64 left. The rest
        // stays below one frame, so take fits the input buffer.
        owed += static_cast<double>(frames) / ratio;
        long const take = std::min(engineFrames, static_cast<long>(owed));
        owed -= static_cast<double>(take);
        // Zeroing also clears end_of_input, so the converter treats every block as part of a
        // stream that goes on, and its state in src carries over.
        SRC_DATA data{};
        data.data_in = input.data();
        data.input_frames = take;
        data.data_out = output.data();
        data.output_frames = frames;
        data.src_ratio = ratio;
        src_process(src.get(), &data);
        benchmark::DoNotOptimize(output.data());
    }
    Vesk::Bench::reportPerChannelSample(state, 2 * static_cast<std::size_t>(frames));
}

// Six rows, each rate with each block size. Both benchmarks use it, so every row of one has its
// counterpart in the other.
void rateRows(benchmark::internal::Benchmark* b)
{
    for (long rate : {44100L, 96000L, 192000L}) {
        for (long frames : {64L, 512L}) {
            b->Args({rate, frames});
        }
    }
}
BENCHMARK(BM_ResampleProcess)->Apply(rateRows);
BENCHMARK(BM_SrcProcess)->Apply(rateRows);

Vesk::Bench::Comparison const comparisons[] = {
    {"BM_ResampleProcess/44100/64", "BM_SrcProcess/44100/64", 1.05},
    {"BM_ResampleProcess/44100/512", "BM_SrcProcess/44100/512", 1.05},
    {"BM_ResampleProcess/96000/64", "BM_SrcProcess/96000/64", 1.05},
    {"BM_ResampleProcess/96000/512", "BM_SrcProcess/96000/512", 1.05},
    {"BM_ResampleProcess/192000/64", "BM_SrcProcess/192000/64", 1.05},
    {"BM_ResampleProcess/192000/512", "BM_SrcProcess/192000/512", 1.05},
};

/// One block's poll of the 512 host parameters; `changes` of them moved since the last block.
void BM_HostParameterPoll(benchmark::State& state)
{
    // Adds up what it receives, so that the delivered values are used and the calls cannot be
    // dropped as dead work.
    struct Sink final : Vesk::Plugin::HostAutomationSink {
        void onAutomationEvent(std::uint16_t, std::int32_t, float value) noexcept override { sum += value; }
        float sum = 0.0f;
    } sink;
    auto const changes = static_cast<std::uint16_t>(state.range(0));
    Vesk::Plugin::HostParameterPoll poll;
    float value = 0.0f;
    for (auto _ : state) {
        // Flips between 0.5 and 0, so each block stores something other than the block before.
        // With a constant value nothing would have moved after the first pass.
        value = value == 0.0f ? 0.5f : 0.0f;
        // The stores are inside the timed loop, so the rows with 8 and 512 changes include their
        // cost, while the row with 0 shows the poll almost alone.
        for (std::uint16_t k = 0; k < changes; ++k) {
            poll.store(k, value);
        }
        poll.copyEvents(sink);
        benchmark::DoNotOptimize(sink.sum);
    }
    state.SetLabel("ns per block, " + std::to_string(changes) + " changed");
}
// No change, a few changes, and all 512 parameters changed at once.
BENCHMARK(BM_HostParameterPoll)->Arg(0)->Arg(8)->Arg(512)->Unit(benchmark::kNanosecond);

} // namespace

int main(int argc, char** argv)
{
    return Vesk::Bench::runBenchmarks(argc, argv);
}
