// Cost of the delay-effect, tape and reverb blocks at 48 kHz, stereo, in host
// blocks of 64 frames. A mono block runs as two instances (left and right);
// the tape machine and the converter use their own stereo form. Blocks with a
// fixed internal block length are driven as their owner drives them: each
// host block is 8 calls of 8 frames.
//
// One iteration is one second of audio (750 host blocks). The "per_sample"
// counter is the time per channel sample, i.e. the time of a host block
// divided by 64 x 2. The vari-speed converter is compared with libsamplerate's
// SRC_SINC_MEDIUM at the same varying ratio.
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
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace
{
constexpr float sampleRate = 48000.0f;
constexpr std::size_t channels = 2;
constexpr std::size_t hostBlock = 64;
constexpr std::size_t frames = 48000; // per iteration
constexpr std::size_t fixedBlock = 8; // internal block of the tape machine and its converter
// The sample loops step through the signals by hostBlock and fixedBlock and touch a whole block
// from each start. If either division left a remainder, the last block would run past the end of
// the buffers.
static_assert(frames % hostBlock == 0 && hostBlock % fixedBlock == 0);

// White noise of n samples in [-1, 1). The fixed seed gives a build the same input on each run, so
// timings are taken over the same data.
std::vector<float> noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = sample(random);
    return x;
}

// One second of stereo noise, as separate channels for the mono blocks and
// interleaved for the stereo ones.
struct StereoSignal
{
    // Two different seeds, so left and right carry unrelated noise.
    std::array<std::vector<float>, channels> channel{noise(frames, 11), noise(frames, 12)};
    // Must stay declared after channel: members are initialised in declaration order and
    // interleave() reads channel.
    std::vector<float> interleaved = interleave();

    // Sample n of channel c goes to index 2n + c, so frame 3 of the right channel lands at 7.
    std::vector<float> interleave() const
    {
        std::vector<float> x(channels * frames);
        for (std::size_t n = 0; n < frames; ++n)
            for (std::size_t c = 0; c < channels; ++c)
                x[channels * n + c] = channel[c][n];
        return x;
    }
};

// Call it after the timing loop. The counter takes the 96000 channel samples of one iteration,
// multiplies by the iteration count, divides by the elapsed time and then inverts, which yields
// time per sample: an iteration of 1.92 ms reports 20 ns.
void reportPerSample(benchmark::State& state)
{
    state.counters["per_sample"] =
        benchmark::Counter(double(frames * channels), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void DigitalDelayStereo(benchmark::State& state)
{
    std::array<Vesk::DSP::DigitalDelay, channels> delays{Vesk::DSP::DigitalDelay(10100, sampleRate), Vesk::DSP::DigitalDelay(10100, sampleRate)};
    for (std::size_t c = 0; c < channels; ++c)
    {
        // The right channel modulates at 0.8 x 0.99 = 0.792, so the two modulations drift apart
        // instead of running in step.
        delays[c].setModulationRate(c == 0 ? 0.8f : 0.8f * 0.99f);
        delays[c].setModulationAmount(0.2f);
    }
    const StereoSignal input;
    // Starts out filled with noise like the input, but each iteration overwrites both separate
    // channels completely. Building it happens before the timed loop.
    StereoSignal output;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += hostBlock)
        {
            // Works because 24000 is a multiple of hostBlock (375 blocks), so at takes exactly the
            // values 0 and 24000. With a block size that does not divide 24000, the second change
            // would be skipped.
            if (at % 24000 == 0) // a time change (and its cross-fade) twice a second
            {
                // Left alternates between 0.3 and 0.324, right between 0.4 and 0.424. The at term
                // makes each call differ from the one before it, also across iterations, so no
                // call merely repeats the current time.
                delays[0].setDelayTime(0.3f + float(at) * 1e-6f);
                delays[1].setDelayTime(0.4f + float(at) * 1e-6f);
            }
            for (std::size_t c = 0; c < channels; ++c)
                for (std::size_t n = at; n < at + hostBlock; ++n)
                    output.channel[c][n] = delays[c].step(input.channel[c][n]);
        }
        // Passing the buffer's address makes the compiler assume the samples are read, so it
        // cannot drop the processing as dead code.
        benchmark::DoNotOptimize(output.channel[0].data());
        benchmark::DoNotOptimize(output.channel[1].data());
    }
    reportPerSample(state);
}
BENCHMARK(DigitalDelayStereo)->Unit(benchmark::kMillisecond);

void PitchShifterStereo(benchmark::State& state)
{
    using Shifter = Vesk::DSP::PitchshiftDelayTD<96000, 16>;
    std::array<std::unique_ptr<Shifter>, channels> shifters;
    for (auto& shifter : shifters)
    {
        shifter = std::make_unique<Shifter>(sampleRate);
        shifter->setFeedback(0.4f);
        for (std::size_t v = 0; v < 16; ++v)
        {
            auto& voice = shifter->voices()[v];
            // v % 4 runs 0 to 3, which gives speeds 0.5, 1, 2 and 4, each shared by four of the 16
            // voices.
            voice.speed = std::exp2(float(v % 4) - 1.0f);
            // Lengths run from 2400 for voice 0 to 6900 for voice 15, so no two voices have the
            // same grain length.
            voice.setGrainLength(2400 + 300 * v);
        }
    }
    const StereoSignal input;
    StereoSignal output;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += hostBlock)
            for (std::size_t c = 0; c < channels; ++c)
            {
                // Runs once per shifter and host block, ahead of its 64 steps, so its cost is
                // spread over 64 samples in the result.
                shifters[c]->advanceReadOffsets();
                for (std::size_t n = at; n < at + hostBlock; ++n)
                    output.channel[c][n] = shifters[c]->step(input.channel[c][n]);
            }
        benchmark::DoNotOptimize(output.channel[0].data());
        benchmark::DoNotOptimize(output.channel[1].data());
    }
    reportPerSample(state);
}
BENCHMARK(PitchShifterStereo)->Unit(benchmark::kMillisecond);

void TapeDelayStereo(benchmark::State& state)
{
    using Tape = Vesk::DSP::VariSpeedTapeDelay<1920000, channels, fixedBlock>;
    constexpr std::size_t callSamples = fixedBlock * channels;
    auto tape = std::make_unique<Tape>(sampleRate, std::make_shared<const Vesk::DSP::SincFilter>(Vesk::DSP::sinc4));
    // 3.84 million random samples are generated here, which is slow but lies outside the timed
    // loop.
    tape->setNoiseTrack(noise(channels * 1920000, 13));
    tape->setNoiseFilter(0, 0.2f, 0.1f, 0.05f, 0.3f);
    tape->setNoiseFilter(1, 0.2f, 0.1f, 0.05f, 0.3f);
    tape->setNoiseLevel(0.01f);
    const StereoSignal input;
    std::vector<float> output(channels * frames);
    // Counts 8-frame calls and is not reset between iterations, so the speed changes and the wow
    // carry on from one simulated second to the next. An iteration adds 6000.
    std::size_t calls = 0;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += hostBlock)
            for (std::size_t call = at; call < at + hostBlock; call += fixedBlock, ++calls)
            {
                // 12000 calls x 8 frames are 96000 frames, or two seconds, so only every other
                // iteration contains a change. Call 0 sets 1.5, call 12000 sets 0.75, call 24000
                // sets 1.5 again.
                if (calls % 12000 == 0) // a speed change every two seconds
                    tape->setRatio(calls % 24000 == 0 ? 1.5f : 0.75f);
                tape->advanceRatioRamp();
                // Swings between 0.997 and 1.003. One cycle takes 2 pi / 0.002, about 3142 calls
                // or 0.52 s, which is a wow of roughly 1.9 Hz.
                const float wow = 1.0f + 0.003f * std::sin(float(calls) * 0.002f);
                // call counts frames while the buffer is interleaved, hence the factor channels:
                // the call at frame 8 reads samples 16 to 31. The last call starts at frame 47992
                // and ends exactly at sample 96000.
                tape->writeBlock(std::span<const float, callSamples>(input.interleaved.data() + channels * call, callSamples), wow);
                Tape::Frames heads{};
                // Has to start at zero in each call, since the head loop below adds every head's
                // block into it.
                std::array<float, callSamples> mix{};
                for (std::size_t h = 0; h < Tape::headCount; ++h)
                {
                    tape->readBlock(h, heads);
                    for (std::size_t i = 0; i < callSamples; ++i)
                        mix[i] += heads[i];
                }
                std::copy(mix.begin(), mix.end(), output.begin() + std::ptrdiff_t(channels * call));
            }
        benchmark::DoNotOptimize(output.data());
    }
    reportPerSample(state);
}
BENCHMARK(TapeDelayStereo)->Unit(benchmark::kMillisecond);

// The converter alone, ratio swinging 0.7 .. 1.3 from call to call. The output
// capacity per call is the one the tape machine gives it.
double varyingRatio(std::size_t call) { return 1.0 + 0.3 * std::sin(double(call) * 0.001); }
constexpr std::size_t converterCapacity = 1024;

void SrPushConverterStereo(benchmark::State& state)
{
    Vesk::DSP::SrPushConverter<channels> converter(std::make_shared<const Vesk::DSP::SincFilter>(Vesk::DSP::sinc4));
    const StereoSignal input;
    // Each call writes from the start of this buffer again. The converted audio is not kept, as
    // only the time counts.
    std::vector<float> output(channels * converterCapacity);
    // Runs on across iterations so that the ratio moves without a jump. A full swing takes about
    // 6283 calls, so one iteration of 6000 calls covers some 95 percent of it.
    std::size_t calls = 0;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += hostBlock)
            for (std::size_t call = at; call < at + hostBlock; call += fixedBlock, ++calls)
                converter.process(input.interleaved.data() + channels * call, fixedBlock, output.data(), converterCapacity, varyingRatio(calls));
        benchmark::DoNotOptimize(output.data());
    }
    reportPerSample(state);
}
BENCHMARK(SrPushConverterStereo)->Unit(benchmark::kMillisecond);

void LibsamplerateSincMediumStereo(benchmark::State& state)
{
    int error = 0;
    // Returns null and sets error on failure; in that case the benchmark is reported as skipped
    // and there is nothing to release. Otherwise the state must be freed with src_delete after the
    // loop.
    SRC_STATE* converter = src_new(SRC_SINC_MEDIUM_QUALITY, int(channels), &error);
    if (converter == nullptr)
    {
        state.SkipWithError(src_strerror(error));
        return;
    }
    const StereoSignal input;
    std::vector<float> output(channels * converterCapacity);
    std::size_t calls = 0;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += hostBlock)
            for (std::size_t call = at; call < at + hostBlock; call += fixedBlock, ++calls)
            {
                // Zeroed for each call, so the fields libsamplerate fills in start clean.
                SRC_DATA data{};
                data.data_in = input.interleaved.data() + channels * call;
                data.input_frames = long(fixedBlock);
                data.data_out = output.data();
                data.output_frames = long(converterCapacity);
                // For libsamplerate the ratio is output rate over input rate, so 8 input frames
                // give about 5.6 to 10.4 output frames, far below the capacity of 1024.
                data.src_ratio = varyingRatio(calls);
                // Zero says that more input follows, so the converter keeps its filter history
                // between calls instead of flushing its tail.
                data.end_of_input = 0;
                src_process(converter, &data);
            }
        benchmark::DoNotOptimize(output.data());
    }
    src_delete(converter);
    reportPerSample(state);
}
BENCHMARK(LibsamplerateSincMediumStereo)->Unit(benchmark::kMillisecond);

// Two networks as the reverb runs them: each takes one channel and adds into
// both outputs, the second with the outputs swapped.
void FeedbackDelayNetworkStereo(benchmark::State& state)
{
    using Network = Vesk::DSP::FDNReverbModulation<96000, 32>;
    std::array<std::unique_ptr<Network>, channels> networks;
    // One generator serves both networks in turn, so they get different line lengths, while the
    // fixed seed repeats the same set of 64 on each run.
    std::mt19937 random(3);
    // Both bounds are inclusive.
    std::uniform_int_distribution<std::uint64_t> length(1500, 9000);
    for (auto& network : networks)
    {
        network = std::make_unique<Network>(sampleRate);
        for (std::size_t k = 0; k < 32; ++k)
            network->setLineLength(k, length(random), true);
        network->setDecayInMilliseconds(2500.0f);
        network->setDamping(7000.0f);
    }
    const StereoSignal input;
    StereoSignal output;
    auto& left = output.channel[0];
    auto& right = output.channel[1];
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += hostBlock)
        {
            // The networks add into their outputs, so both blocks must be cleared first. Otherwise
            // the second iteration would pile its signal on top of the first.
            std::fill_n(left.begin() + std::ptrdiff_t(at), hostBlock, 0.0f);
            std::fill_n(right.begin() + std::ptrdiff_t(at), hostBlock, 0.0f);
            networks[0]->processBlockSplitAndSum(input.channel[0].data() + at, left.data() + at, right.data() + at, hostBlock);
            networks[1]->processBlockSplitAndSum(input.channel[1].data() + at, right.data() + at, left.data() + at, hostBlock);
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    reportPerSample(state);
}
BENCHMARK(FeedbackDelayNetworkStereo)->Unit(benchmark::kMillisecond);

void DiffusorChain25000x20Stereo(benchmark::State& state)
{
    using Chain = Vesk::DSP::DiffusorDelayChain<25000, 20>;
    std::array<std::unique_ptr<Chain>, channels> chains;
    for (auto& chain : chains)
    {
        chain = std::make_unique<Chain>(sampleRate, hostBlock);
        // The count of 20 matches the second template argument of Chain; change them together.
        chain->resetDiffusorImpl<true>(20, 0.6f, 0.5f, 150.0f, 12000.0f);
        chain->setModulationDepth(0.08f);
        chain->setDamper(9000.0f);
    }
    const StereoSignal input;
    StereoSignal output;
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < frames; at += hostBlock)
            for (std::size_t c = 0; c < channels; ++c)
                chains[c]->processBlock(input.channel[c].data() + at, output.channel[c].data() + at, hostBlock);
        benchmark::DoNotOptimize(output.channel[0].data());
        benchmark::DoNotOptimize(output.channel[1].data());
    }
    reportPerSample(state);
}
BENCHMARK(DiffusorChain25000x20Stereo)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
