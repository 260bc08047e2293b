// Cost of the delay-effect, tape and reverb blocks at 48 kHz in blocks of 64
// frames (1 s of audio per iteration), reported as time per frame ("per
// sample" of the stereo stream; mono blocks per mono sample). The vari-speed
// converter is compared with libsamplerate's SRC_SINC_MEDIUM at the same
// varying ratio.
#include "DSP/Delays/DiffusorDelayChain.h"
#include "DSP/Delays/DigitalDelay.h"
#include "DSP/Delays/FDNReverbModulation.h"
#include "DSP/Delays/PitchshiftDelayTD.h"
#include "DSP/Delays/SincFilter.h"
#include "DSP/Delays/SrPushConverter.h"
#include "DSP/Delays/VariSpeedTapeDelay.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace
{
constexpr float sampleRate = 48000.0f;
constexpr std::size_t frames = 48000;
constexpr std::size_t block = 64;

std::vector<float> noise(std::size_t n)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = sample(random);
    return x;
}

void perFrame(benchmark::State& state)
{
    state.counters["per_sample"] = benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void DigitalDelayStereo(benchmark::State& state)
{
    Vesk::DSP::DigitalDelay left(10100, sampleRate), right(10100, sampleRate);
    left.setModulationRate(0.8f);
    right.setModulationRate(0.8f * 0.99f);
    left.setModulationAmount(0.2f);
    right.setModulationAmount(0.2f);
    const auto input = noise(2 * frames);
    std::vector<float> output(2 * frames);
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += block)
        {
            if (at % 24000 == 0) // a time change (and its cross-fade) twice a second
            {
                left.setDelayTime(0.3f + float(at) * 1e-6f);
                right.setDelayTime(0.4f + float(at) * 1e-6f);
            }
            for (std::size_t n = at; n < at + block; ++n)
            {
                output[2 * n] = left.step(input[2 * n]);
                output[2 * n + 1] = right.step(input[2 * n + 1]);
            }
        }
        benchmark::DoNotOptimize(output.data());
    }
    perFrame(state);
}
BENCHMARK(DigitalDelayStereo)->Unit(benchmark::kMillisecond);

void PitchShifterMono(benchmark::State& state)
{
    auto shifter = std::make_unique<Vesk::DSP::PitchshiftDelayTD<96000, 16>>(sampleRate);
    shifter->setFeedback(0.4f);
    for (std::size_t v = 0; v < 16; ++v)
    {
        auto& voice = shifter->voices()[v];
        voice.speed = std::exp2(float(v % 4) - 1.0f);
        voice.setGrainLength(2400 + 300 * v);
    }
    const auto input = noise(frames);
    std::vector<float> output(frames);
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += block)
        {
            shifter->advanceReadOffsets();
            for (std::size_t n = at; n < at + block; ++n)
                output[n] = shifter->step(input[n]);
        }
        benchmark::DoNotOptimize(output.data());
    }
    perFrame(state);
}
BENCHMARK(PitchShifterMono)->Unit(benchmark::kMillisecond);

void TapeDelayStereo(benchmark::State& state)
{
    using Tape = Vesk::DSP::VariSpeedTapeDelay<1920000, 2, 8>;
    auto tape = std::make_unique<Tape>(sampleRate, std::make_shared<const Vesk::DSP::SincFilter>(Vesk::DSP::sinc4));
    tape->setNoiseTrack(noise(2 * 1920000));
    tape->setNoiseFilter(0, 0.2f, 0.1f, 0.05f, 0.3f);
    tape->setNoiseFilter(1, 0.2f, 0.1f, 0.05f, 0.3f);
    tape->setNoiseLevel(0.01f);
    const auto input = noise(2 * frames);
    std::vector<float> output(2 * frames);
    std::size_t blocks = 0;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += 8, ++blocks)
        {
            if (blocks % 12000 == 0)
                tape->setRatio(blocks % 24000 == 0 ? 1.5f : 0.75f);
            tape->advanceRatioRamp();
            const float wow = 1.0f + 0.003f * std::sin(float(blocks) * 0.002f);
            tape->writeBlock(std::span<const float, 16>(input.data() + 2 * at, 16), wow);
            Tape::Frames heads{};
            std::array<float, 16> mix{};
            for (std::size_t h = 0; h < Tape::headCount; ++h)
            {
                tape->readBlock(h, heads);
                for (std::size_t i = 0; i < 16; ++i)
                    mix[i] += heads[i];
            }
            std::copy(mix.begin(), mix.end(), output.begin() + std::ptrdiff_t(2 * at));
        }
        benchmark::DoNotOptimize(output.data());
    }
    perFrame(state);
}
BENCHMARK(TapeDelayStereo)->Unit(benchmark::kMillisecond);

// The converter alone, 8 stereo frames per call, ratio swinging 0.7 .. 1.3.
double varyingRatio(std::size_t call) { return 1.0 + 0.3 * std::sin(double(call) * 0.001); }

void SrPushConverterStereo(benchmark::State& state)
{
    Vesk::DSP::SrPushConverter<2> converter(std::make_shared<const Vesk::DSP::SincFilter>(Vesk::DSP::sinc4));
    const auto input = noise(2 * frames);
    std::vector<float> output(2 * 1024);
    std::size_t call = 0;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += 8, ++call)
            converter.process(input.data() + 2 * at, 8, output.data(), 1024, varyingRatio(call));
        benchmark::DoNotOptimize(output.data());
    }
    perFrame(state);
}
BENCHMARK(SrPushConverterStereo)->Unit(benchmark::kMillisecond);

void LibsamplerateSincMediumStereo(benchmark::State& state)
{
    int error = 0;
    SRC_STATE* converter = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
    const auto input = noise(2 * frames);
    std::vector<float> output(2 * 1024);
    std::size_t call = 0;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += 8, ++call)
        {
            SRC_DATA data{};
            data.data_in = input.data() + 2 * at;
            data.input_frames = 8;
            data.data_out = output.data();
            data.output_frames = 1024;
            data.src_ratio = varyingRatio(call);
            data.end_of_input = 0;
            src_process(converter, &data);
        }
        benchmark::DoNotOptimize(output.data());
    }
    src_delete(converter);
    perFrame(state);
}
BENCHMARK(LibsamplerateSincMediumStereo)->Unit(benchmark::kMillisecond);

void FeedbackDelayNetwork(benchmark::State& state)
{
    auto network = std::make_unique<Vesk::DSP::FDNReverbModulation<96000, 32>>(sampleRate);
    std::mt19937 random(3);
    std::uniform_int_distribution<std::uint64_t> length(1500, 9000);
    for (std::size_t k = 0; k < 32; ++k)
        network->setLineLength(k, length(random), true);
    network->setDecayInMilliseconds(2500.0f);
    network->setDamping(7000.0f);
    const auto input = noise(frames);
    std::vector<float> left(frames), right(frames);
    for (auto _ : state)
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (std::size_t at = 0; at < frames; at += block)
            network->processBlockSplitAndSum(input.data() + at, left.data() + at, right.data() + at, block);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    perFrame(state);
}
BENCHMARK(FeedbackDelayNetwork)->Unit(benchmark::kMillisecond);

void DiffusorChain25000x20(benchmark::State& state)
{
    auto chain = std::make_unique<Vesk::DSP::DiffusorDelayChain<25000, 20>>(sampleRate, block);
    chain->resetDiffusorImpl<true>(20, 0.6f, 0.5f, 150.0f, 12000.0f);
    chain->setModulationDepth(0.08f);
    chain->setDamper(9000.0f);
    const auto input = noise(frames);
    std::vector<float> output(frames);
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += block)
            chain->processBlock(input.data() + at, output.data() + at, block);
        benchmark::DoNotOptimize(output.data());
    }
    perFrame(state);
}
BENCHMARK(DiffusorChain25000x20)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
