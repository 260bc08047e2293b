// ns per sample of the filter, dynamics and converter blocks at 48 kHz,
// stereo, blocks of 64 frames ("ns_per_sample" counts one channel's sample).
#include "Audio/BufferView.h"
#include "DSP/Biquad.h"
#include "DSP/DynamicRangeCompressor.h"
#include "DSP/Filter/BiquadFilterRenderer.h"
#include "DSP/FourStageFilter.h"
#include "DSP/SampleRateConverter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace Vesk::DSP;

constexpr float kFs = 48000.0f;
constexpr std::size_t kBlock = 64;

// A sine plus a small repeating offset between 0 and just under 0.01. Since 101 is prime and does
// not divide 7919, the offset passes through all 101 steps before it repeats: i = 1 gives 41 / 101
// x 0.01, about 0.004.
std::vector<float> signal(std::size_t n, float hz, float amplitude = 0.5f)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = amplitude * std::sin(6.2831853f * hz * static_cast<float>(i) / kFs) + 0.01f * static_cast<float>((i * 7919) % 101) / 101.0f;
    return x;
}

// The caller passes the samples of both channels together, 2 x 64 = 128 for one block. An
// iteration of 1.28 us then reports 10 ns.
void perSample(benchmark::State& state, std::size_t channelSamplesPerIteration)
{
    state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(channelSamplesPerIteration),
                                                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Biquad(benchmark::State& state)
{
    const auto type = static_cast<Biquad::FilterType>(state.range(0));
    Biquad left, right;
    left.computeCoefficients(type, kFs, 1200.0f, 0.9f, 4.0f);
    // Copied after the coefficients are computed, so both channels run the same filter, each with
    // its own state from here on.
    right = left;
    const auto l = signal(kBlock, 440.0f), r = signal(kBlock, 660.0f);
    std::vector<float> ol(kBlock), orr(kBlock);
    for (auto _ : state)
    {
        left.processBlock(l.data(), ol.data(), kBlock);
        right.processBlock(r.data(), orr.data(), kBlock);
        benchmark::DoNotOptimize(ol.data());
        benchmark::DoNotOptimize(orr.data());
    }
    perSample(state, 2 * kBlock);
}
// The numbers 0 to 8 are cast straight to Biquad::FilterType, so this range has to follow the enum
// if its values change.
BENCHMARK(BM_Biquad)->DenseRange(0, 8)->ArgName("type");

// The renderer with a non-immediate change every 1536 frames, so that about
// every other block runs both coefficient sets.
void BM_PeakRenderer(benchmark::State& state)
{
    Filter::PeakRenderer renderer(kFs);
    renderer.setGain(6.0f, true);
    // Read as 64 interleaved stereo frames. Neighbouring samples of the sine go to alternate
    // channels, so each channel carries 1000 Hz rather than 500.
    auto frames = signal(2 * kBlock, 500.0f);
    std::size_t block = 0;
    for (auto _ : state)
    {
        // Without transitions the left operand is false and block never advances. With them a
        // change falls on blocks 0, 24, 48 and so on. block is already incremented when the cutoff
        // is chosen: 1 gives 900 Hz, 25 gives 1100 Hz, 49 gives 900 Hz again.
        if (state.range(0) != 0 && block++ % 24 == 0)
            renderer.setCutoff(block % 48 == 1 ? 900.0f : 1100.0f, false);
        renderer.render(Vesk::Audio::InterleavedStaticBufferView<float, 2>(kBlock, frames.data()));
        benchmark::DoNotOptimize(frames.data());
    }
    perSample(state, 2 * kBlock);
}
BENCHMARK(BM_PeakRenderer)->Arg(0)->Arg(1)->ArgName("transitions");

void BM_FourStageFilter(benchmark::State& state)
{
    auto left = std::make_unique<FourStageFilter>(kFs);
    auto right = std::make_unique<FourStageFilter>(kFs);
    for (auto* f : {left.get(), right.get()})
    {
        f->setSmoothingTime(0.05f);
        f->setResonance(0.6f);
        f->setFilterCharacter(FourStageFilter::LowPass24);
        f->setCutoffFrequency(1500.0f);
    }
    const auto l = signal(kBlock, 440.0f), r = signal(kBlock, 660.0f);
    std::vector<float> ol(kBlock), orr(kBlock);
    std::size_t block = 0;
    for (auto _ : state)
    {
        if (state.range(0) != 0 && ++block % 64 == 0) // a cut-off sweep keeps the ramps running
        {
            // Climbs in steps of 200 Hz, one every 64 blocks (about 85 ms of audio), and wraps
            // after 20 steps: block 64 gives 700 Hz, block 1216 gives 4300 Hz, block 1280 falls
            // back to 500 Hz.
            const float hz = 500.0f + static_cast<float>((block / 64) % 20) * 200.0f;
            left->setCutoffFrequency(hz);
            right->setCutoffFrequency(hz);
        }
        left->processBlock(l.data(), ol.data(), kBlock);
        right->processBlock(r.data(), orr.data(), kBlock);
        benchmark::DoNotOptimize(ol.data());
        benchmark::DoNotOptimize(orr.data());
    }
    perSample(state, 2 * kBlock);
}
BENCHMARK(BM_FourStageFilter)->Arg(0)->Arg(1)->ArgName("sweep");

// Compressor (one log10 and one pow per frame) and gate mode (neither).
void BM_Compressor(benchmark::State& state)
{
    auto c = std::make_unique<DynamicRangeCompressor>(kFs, 15.95f);
    c->setLookahead(5.0f);
    c->setDetection(static_cast<int>(state.range(1)));
    if (state.range(0) != 0)
        c->setKneeBySet(DynamicRangeCompressor::KneeGate);
    const std::size_t total = 48000;
    const auto l = signal(total, 220.0f, 0.7f), r = signal(total, 330.0f, 0.7f);
    std::vector<float> ol(kBlock), orr(kBlock);
    std::size_t pos = 0;
    for (auto _ : state)
    {
        c->processStereoBlock(l.data() + pos, r.data() + pos, ol.data(), orr.data(), kBlock);
        benchmark::DoNotOptimize(ol.data());
        // Moves on only if another whole block fits after this one. From 47872 it goes to 47936,
        // the last full block; from there 47936 + 128 exceeds 48000 and it returns to 0.
        pos = pos + 2 * kBlock > total ? 0 : pos + kBlock;
    }
    perSample(state, 2 * kBlock);
}
// The gate is measured with detection 0 only, the other mode with detection 0, 1 and 2.
BENCHMARK(BM_Compressor)->Args({0, 0})->Args({0, 1})->Args({0, 2})->Args({1, 0})->ArgNames({"gate", "detection"});

// 48000 -> 44100 Hz, stereo, 64 input frames per call.
void BM_PullConverter(benchmark::State& state)
{
    const auto type = static_cast<SampleRateConverterType>(state.range(0));
    PullConverter converter(2, type);
    const double ratio = 44100.0 / 48000.0;
    // Room for 128 stereo output frames, matching the 2 * kBlock capacity passed below. At a ratio
    // of 0.91875, 64 input frames make about 59.
    std::vector<float> in(2 * kBlock), out(2 * 2 * kBlock);
    const auto x = signal(2 * kBlock, 1000.0f);
    in = x;
    for (auto _ : state)
    {
        const auto [used, generated] = converter.SRCProcess(in.data(), kBlock, out.data(), 2 * kBlock, ratio);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(used + generated);
    }
    // Counts the input samples offered per call, not the smaller number of output samples.
    perSample(state, 2 * kBlock);
}
// Benchmark arguments are integers, so the enumerators are cast here and cast back at the top of
// the function.
BENCHMARK(BM_PullConverter)->Arg(static_cast<int>(SampleRateConverterType::Linear))
    ->Arg(static_cast<int>(SampleRateConverterType::SincFastest))
    ->Arg(static_cast<int>(SampleRateConverterType::SincMedium))
    ->Arg(static_cast<int>(SampleRateConverterType::SincBest))
    ->ArgName("type");
} // namespace

BENCHMARK_MAIN();
