// The delay and the tape delay against their references, 48 kHz stereo noise
// in 64-frame blocks, in ns per channel sample:
// - the delay against TAP Stereo Echo, against its own two lines and two
//   diffusion chains run alone, and with its silence gate closed;
// - the tape delay against two mono SWH Tape Delay Simulations with four taps
//   each, and against the tape machine with the same four heads and hiss;
// - the tape's vari-speed recording against libsamplerate's fastest sinc
//   converter driven with the same ratio sequence.
// Our rows run with denormals flushed, as the engine's audio thread does.
#include "Bench/Comparison.h"
#include "EffectBlocks.h"
#include "Bench/ReferencePlugin.h"

#include "Concurrency/FloatingPointMode.h"

#include "DSP/Delays/DiffusorDelayChain.h"
#include "DSP/Delays/DigitalDelay.h"
#include "DSP/Delays/SincFilter.h"
#include "DSP/Delays/VariSpeedTapeDelay.h"
#include "Engine/Modules/DelayModule.h"
#include "Engine/Modules/TapeDelayModule.h"
#include "Engine/Processors/DelayProcessor.h"
#include "Engine/Processors/TapeDelayProcessor.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace
{

using Vesk::Bench::benchBlockFrames;
using Vesk::Bench::benchFramesPerIteration;
using namespace Vesk::Engine;

constexpr ProcessingSettings settings{48000.0f, benchBlockFrames}; // for the parts run alone

// Turns a meaningless run into an error instead of a timing. Normally the energy must be finite
// and above zero; with `silent` it must be exactly 0.0, so a single non-zero sample is enough to
// fail. Infinity and NaN fail in both modes.
void checkSound(benchmark::State& state, double energy, bool silent = false)
{
    if (!std::isfinite(energy) || (silent ? energy != 0.0 : !(energy > 0.0)))
        state.SkipWithError(silent ? "the gate did not close" : "silent or non-finite output");
}

// The energy of the last block's output: a finite, sounding (or silent) check
// that costs next to nothing beside the effect.
double lastBlockEnergy(Vesk::Bench::EffectBlocks const& blocks)
{
    // Summed in double, where the square of even the largest float still fits, so an infinite
    // result comes from the samples and not from the summing.
    double energy = 0.0;
    for (std::size_t c = 0; c < 2; ++c)
        for (float v : blocks.output(c))
            energy += double(v) * v;
    return energy;
}

// A module's processor over one second of stereo noise per iteration.
void runEffect(benchmark::State& state, Vesk::Bench::EffectBlocks& blocks)
{
    // The energy adds up over all iterations. A NaN or infinity in any iteration's last block
    // stays in the sum and is caught by the one check after the loop.
    const Vesk::Bench::StereoNoise input;
    double energy = 0.0;
    for (auto _ : state)
    {
        blocks.second(input);
        energy += lastBlockEnergy(blocks);
    }
    checkSound(state, energy);
    Vesk::Bench::reportPerChannelSample(state);
}

// Feedback and diffusion on, so that every part of the loop works.
void configureDelay(DelayModule& module)
{
    // Shared by DelayEffect and DelayEffectGated, so both measure the same settings and differ in
    // their input and gate state. Whatever is not set here keeps the module's default.
    auto const& s = *module.settings();
    setParameterValue(*s.mix, DenormalisedValue<float>{50.0f});
    setParameterValue(*s.rightTime, DenormalisedValue<float>{375.0f});
    setParameterValue(*s.feedbackLeftToLeft, DenormalisedValue<float>{50.0f});
    setParameterValue(*s.feedbackRightToRight, DenormalisedValue<float>{50.0f});
    setParameterValue(*s.diffuse, DenormalisedValue<float>{50.0f});
    setParameterValue(*s.modulationDepth, DenormalisedValue<float>{20.0f});
}

void DelayEffect(benchmark::State& state)
{
    // Scoped to the whole function, so it must come before any audio runs. A decaying feedback
    // tail sinks into the denormal range, where arithmetic can be many times slower and would
    // distort the timing.
    Vesk::concurrency::ScopedFlushDenormals const flush;
    DelayModule module;
    configureDelay(module);
    Vesk::Bench::EffectBlocks blocks(module);
    runEffect(state, blocks);
}
BENCHMARK(DelayEffect)->Unit(benchmark::kMillisecond);

void DelayEffectGated(benchmark::State& state)
{
    Vesk::concurrency::ScopedFlushDenormals const flush;
    DelayModule module;
    configureDelay(module);
    Vesk::Bench::EffectBlocks blocks(module);
    // The static_cast is unchecked and relies on this module's processor being a DelayProcessor.
    // The reference does not own the processor; `module` has to outlive its use below.
    auto const& delay = static_cast<DelayProcessor const&>(*module.getProcessor());
    const Vesk::Bench::StereoNoise input;
    Vesk::Bench::StereoNoise silence;
    // Overwrites the generated noise with zeros, which gives a silent input of the same length for
    // `blocks.second`.
    for (auto& channel : silence.channel)
        std::fill(channel.begin(), channel.end(), 0.0f);
    // One second of noise fills the lines first, so the gate has a real tail to wait for instead
    // of closing on a delay that never sounded.
    blocks.second(input);
    // Feeds silence until the gate reports closed, for at most 30 seconds of audio. Running out of
    // tries is not handled here; the check after the timed loop reports it.
    for (int s = 0; s < 30 && !delay.engine().gated(); ++s)
        blocks.second(silence);
    double energy = 0.0;
    for (auto _ : state)
    {
        blocks.second(silence);
        energy += lastBlockEnergy(blocks);
    }
    checkSound(state, energy, true);
    // Zero output alone does not prove that the gate closed, since an open delay with empty lines
    // is silent as well. So the gate's own state is asked in addition to the energy.
    if (!delay.engine().gated())
        state.SkipWithError("the gate did not close");
    Vesk::Bench::reportPerChannelSample(state);
}
BENCHMARK(DelayEffectGated)->Unit(benchmark::kMillisecond);

// The delay's two lines and two chains alone, in its 16-sample blocks.
void DelayLinesAndChainsAlone(benchmark::State& state)
{
    Vesk::concurrency::ScopedFlushDenormals const flush;
    using Chain = Vesk::DSP::DiffusorDelayChain<3200, 6>;
    // One chain per channel, built by the same helper the delay uses, with the channel index as
    // its second argument.
    std::array<Chain, 2> chains{VeskDelay::makeChain(settings, 0), VeskDelay::makeChain(settings, 1)};
    std::array<Vesk::DSP::DigitalDelay, 2> lines{Vesk::DSP::DigitalDelay(10100, 48000.0f),
                                                 Vesk::DSP::DigitalDelay(10100, 48000.0f)};
    // The second time is the 375 that configureDelay sets for the right side, given here as 0.375.
    lines[0].setDelayTime(0.25f);
    lines[1].setDelayTime(0.375f);
    for (auto& line : lines)
    {
        line.setModulationRate(0.2f);
        line.setModulationAmount(0.08f);
    }
    const Vesk::Bench::StereoNoise input;
    // One 16-sample scratch block per channel. It is cleared once and then refilled from the noise
    // before each use.
    std::array<std::array<float, 16>, 2> block{};
    double energy = 0.0;
    for (auto _ : state)
    {
        // Steps through one second in 3000 blocks of 16. The frame count must stay a multiple of
        // 16, or the last copy would read past the end of the noise.
        for (std::size_t start = 0; start < benchFramesPerIteration; start += 16)
            for (std::size_t c = 0; c < 2; ++c)
            {
                std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), 16, block[c].begin());
                // Input and output are the same buffer, so the diffused samples replace the noise
                // and the line then reads them one by one. Nothing is fed back from the line to
                // the chain: this is the cost of the parts without the loop around them.
                chains[c].processBlock(block[c].data(), block[c].data(), 16);
                for (float& x : block[c])
                {
                    x = lines[c].step(x);
                    // Every sample enters the sum here, unlike lastBlockEnergy, so this small cost
                    // is part of the measured time. It also makes each result used, which stops
                    // the compiler from dropping the work.
                    energy += double(x) * x;
                }
            }
        benchmark::ClobberMemory();
    }
    checkSound(state, energy);
    Vesk::Bench::reportPerChannelSample(state);
}
BENCHMARK(DelayLinesAndChainsAlone)->Unit(benchmark::kMillisecond);

// Wow and flutter stay off, so that the recording runs at the ratio the
// machine alone runs at (the converter's cost depends on it).
void TapeDelayEffect(benchmark::State& state)
{
    Vesk::concurrency::ScopedFlushDenormals const flush;
    TapeDelayModule module;
    auto const& s = *module.settings();
    // Index 0 of the levels and feedbacks is set; the remaining entries keep the module's
    // defaults.
    setParameterValue(*s.levels[0], DenormalisedValue<float>{0.0f});
    setParameterValue(*s.feedbacks[0], DenormalisedValue<float>{30.0f});
    setParameterValue(*s.noiseFloor, DenormalisedValue<float>{20.0f});
    setParameterValue(*s.hysteresis, DenormalisedValue<float>{30.0f});
    Vesk::Bench::EffectBlocks blocks(module);
    runEffect(state, blocks);
}
BENCHMARK(TapeDelayEffect)->Unit(benchmark::kMillisecond);

// Two mono SWH tape delays with four taps each, one per channel.
void SwhTapeDelayPair(benchmark::State& state)
{
    Vesk::concurrency::ScopedFlushDenormals const flush;
    // Each plug-in instance has its own tape and one input, so the stereo signal needs two
    // instances with separate buffers.
    std::array<std::unique_ptr<Vesk::Bench::LadspaPlugin>, 2> tapes;
    const Vesk::Bench::StereoNoise input;
    std::array<std::vector<float>, 2> in{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    std::array<std::vector<float>, 2> out{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    for (std::size_t c = 0; c < 2; ++c)
    {
        tapes[c] = std::make_unique<Vesk::Bench::LadspaPlugin>("tape_delay_1211.so", "tapeDelay");
        tapes[c]->setControl("Dry level (dB)", -6.0f);
        // Spaces the taps evenly and lowers each by 6 dB: tap 1 sits at 0.5 inches and 0 dB, tap 2
        // at 1.0 and -6, tap 3 at 1.5 and -12, tap 4 at 2.0 and -18.
        for (int t = 1; t <= 4; ++t)
        {
            tapes[c]->setControl("Tap " + std::to_string(t) + " distance (inches)", 0.5f * float(t));
            tapes[c]->setControl("Tap " + std::to_string(t) + " level (dB)", -6.0f * float(t - 1));
        }
        // LADSPA ports are bound to raw addresses. The vectors were sized above and must not be
        // resized afterwards; the loop only replaces their contents.
        tapes[c]->connectAudio("Input", in[c].data());
        tapes[c]->connectAudio("Output", out[c].data());
        tapes[c]->activate();
    }
    double energy = 0.0;
    for (auto _ : state)
    {
        for (std::size_t start = 0; start < benchFramesPerIteration; start += benchBlockFrames)
            for (std::size_t c = 0; c < 2; ++c)
            {
                std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), benchBlockFrames, in[c].begin());
                // Must follow the copy, since the plug-in reads its input from the connected
                // buffer at the time of the call.
                tapes[c]->run(static_cast<std::uint32_t>(benchBlockFrames));
                for (float v : out[c])
                    energy += double(v) * v;
            }
        benchmark::ClobberMemory();
    }
    checkSound(state, energy);
    Vesk::Bench::reportPerChannelSample(state);
}
BENCHMARK(SwhTapeDelayPair)->Unit(benchmark::kMillisecond);

using Machine = TapeDelay::Machine;

// Builds a new shared kernel on each call. Both machine benchmarks call it before their loops, so
// its cost is not measured.
std::shared_ptr<Vesk::DSP::SincFilter const> sinc4Kernel()
{
    return std::make_shared<Vesk::DSP::SincFilter const>(Vesk::DSP::sinc4);
}

// The tape machine with the engine's four heads and its hiss, run alone.
void TapeMachineAlone(benchmark::State& state)
{
    Vesk::concurrency::ScopedFlushDenormals const flush;
    auto machine = std::make_unique<Machine>(48000.0f, sinc4Kernel());
    // A fixed seed, so the noise track is identical in every run.
    std::uint32_t seed = 3;
    machine->fillNoiseTrack([&] {
        // A linear congruential generator that relies on unsigned 32-bit wrap-around. Scaling by
        // 2^-32 brings the seed to 0 to 1, and the rest maps that to -0.001 to 0.001. The first
        // call turns 3 into 1018897798, about 0.237 of the range, which gives roughly -0.00053.
        seed = seed * 1664525u + 1013904223u;
        return float(seed) * 0x1p-32f * 0.002f - 0.001f;
    });
    for (std::size_t c = 0; c < 2; ++c)
        machine->setNoiseFilter(c, 1.0f, -1.9f, 0.9f, 0.9f);
    machine->setNoiseLevel(0.2f);
    // Places the heads at equal spacing: 24000, 48000, 72000 and 96000.
    for (std::size_t h = 0; h < 4; ++h)
        machine->setHeadTargetDistance(h, 24000.0 * double(h + 1));
    const Vesk::Bench::StereoNoise input;
    // Eight stereo frames, interleaved: channel c of frame f is at 2 * f + c, so the right sample
    // of frame 3 is at index 7.
    Machine::Frames block{}, head{};
    double energy = 0.0;
    for (auto _ : state)
    {
        for (std::size_t start = 0; start < benchFramesPerIteration; start += 8)
        {
            for (std::size_t f = 0; f < 8; ++f)
                for (std::size_t c = 0; c < 2; ++c)
                    block[2 * f + c] = input.channel[c][start + f];
            // Each group of 8 frames takes one ramp step, one write at ratio 1 and then one read
            // per head. Keep all three in the loop, as together they are the work that
            // TapeDelayEffect is set against.
            machine->advanceRatioRamp();
            machine->writeBlock(block, 1.0f);
            for (std::size_t h = 0; h < 4; ++h)
            {
                machine->readBlock(h, head);
                // One value per head and block is enough for the sound check. It keeps the summing
                // cheap while still using a result of each read.
                energy += double(head[0]) * head[0];
            }
        }
        benchmark::ClobberMemory();
    }
    checkSound(state, energy);
    Vesk::Bench::reportPerChannelSample(state);
}
BENCHMARK(TapeMachineAlone)->Unit(benchmark::kMillisecond);

// The recording ratio of a wobbling tape: wow and flutter around 1, one value per 8 frames.
std::vector<double> ratioSequence()
{
    // One entry per 8-frame write: 48000 / 8 = 6000 ratios for one second.
    std::vector<double> ratios(benchFramesPerIteration / 8);
    for (std::size_t k = 0; k < ratios.size(); ++k)
    {
        // The time in seconds at the start of block k; k = 3000 gives 0.5.
        double const t = double(k) * 8.0 / 48000.0;
        // A 0.7 Hz swing of 1 % plus an 11 Hz one of 0.2 % keeps the ratio between 0.988 and
        // 1.012. The slow swing does not complete a cycle in one second, so the ratio jumps from
        // about 0.9905 back to 1 when the next iteration starts the sequence again.
        ratios[k] = 1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * 0.7 * t) + 0.002 * std::sin(2.0 * std::numbers::pi * 11.0 * t);
    }
    return ratios;
}

// Times writing alone: no noise track, no head reads and no ratio ramp. The converter benchmark
// below uses the same ratios, input and block size, so a change to one loop belongs in the other
// too.
void TapeRecording(benchmark::State& state)
{
    Vesk::concurrency::ScopedFlushDenormals const flush;
    auto machine = std::make_unique<Machine>(48000.0f, sinc4Kernel());
    const Vesk::Bench::StereoNoise input;
    auto const ratios = ratioSequence();
    Machine::Frames block{};
    for (auto _ : state)
    {
        for (std::size_t k = 0; k < ratios.size(); ++k)
        {
            for (std::size_t f = 0; f < 8; ++f)
                for (std::size_t c = 0; c < 2; ++c)
                    block[2 * f + c] = input.channel[c][8 * k + f];
            // The sequence is computed in double and narrowed here; the converter takes the same
            // ratios as double.
            machine->writeBlock(block, float(ratios[k]));
        }
        benchmark::ClobberMemory();
    }
    Vesk::Bench::reportPerChannelSample(state);
}
BENCHMARK(TapeRecording)->Unit(benchmark::kMillisecond);

void LibsamplerateSincFastest(benchmark::State& state)
{
    Vesk::concurrency::ScopedFlushDenormals const flush;
    int error = 0;
    // src_new returns null on failure and puts the reason in `error`. The deleter type spells out
    // a returned pointer because src_delete returns one. unique_ptr does not call it for a null
    // converter, so the throw below is clean.
    std::unique_ptr<SRC_STATE, SRC_STATE* (*)(SRC_STATE*)> converter(src_new(SRC_SINC_FASTEST, 2, &error), src_delete);
    if (!converter)
        throw std::runtime_error(src_strerror(error));
    const Vesk::Bench::StereoNoise input;
    auto const ratios = ratioSequence();
    std::array<float, 16> block{};
    // Space for 256 stereo frames, far more than the 8 or so that a ratio near 1 yields from 8
    // input frames, so output room does not limit the converter.
    std::array<float, 2 * 256> out{};
    for (auto _ : state)
    {
        for (std::size_t k = 0; k < ratios.size(); ++k)
        {
            for (std::size_t f = 0; f < 8; ++f)
                for (std::size_t c = 0; c < 2; ++c)
                    block[2 * f + c] = input.channel[c][8 * k + f];
            // The empty braces zero every field, among them end_of_input. Zero tells the converter
            // that more input follows, so it carries its history from block to block.
            SRC_DATA data{};
            data.data_in = block.data();
            data.input_frames = 8;
            data.data_out = out.data();
            data.output_frames = 256;
            // Output rate over input rate, set anew for every 8 frames, just as the machine gets a
            // new ratio with each write.
            data.src_ratio = ratios[k];
            src_process(converter.get(), &data);
        }
        benchmark::ClobberMemory();
    }
    Vesk::Bench::reportPerChannelSample(state);
}
BENCHMARK(LibsamplerateSincFastest)->Unit(benchmark::kMillisecond);

// Pairs two benchmarks by name and gives a factor for them. The names are plain strings, so
// renaming a benchmark function means changing them here by hand; the compiler will not notice a
// mismatch.
const Vesk::Bench::Comparison delayVsEcho{"DelayEffect", "LadspaTapStereoEcho", 7.0};
const Vesk::Bench::Comparison delayVsParts{"DelayEffect", "DelayLinesAndChainsAlone", 1.1};
const Vesk::Bench::Comparison gatedVsEcho{"DelayEffectGated", "LadspaTapStereoEcho", 0.1};
const Vesk::Bench::Comparison tapeVsSwh{"TapeDelayEffect", "SwhTapeDelayPair", 12.0};
const Vesk::Bench::Comparison tapeVsMachine{"TapeDelayEffect", "TapeMachineAlone", 1.25};
const Vesk::Bench::Comparison recordingVsLibsamplerate{"TapeRecording", "LibsamplerateSincFastest", 0.4};

} // namespace
