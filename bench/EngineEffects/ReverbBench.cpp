// The reverb processor at 48 kHz stereo in 64-frame blocks, for every room
// program with the effect stage off and with "Shimmer Mega" at 50 % depth,
// beside the same DSP blocks run one after the other on their own (the
// processor's floor) and two LV2 reverbs: Dragonfly Hall Reverb (the goals: no
// slower with the effect off, at most 1.5 times its time with "Shimmer Mega")
// and fomp's reverb (8 delay lines against 64 here, for scale).
//
// Each row also reports "core_pct": the share of one core that one second of
// stereo audio takes (goals: 6 % with the effect off, 8 % with "Shimmer Mega").
#include "Bench/Comparison.h"
#include "Bench/ReferencePlugin.h"

#include "Engine/Modules/ReverbModule.h"
#include "Engine/Processors/ReverbProcessor.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace Vesk::Engine;
using Vesk::Bench::benchBlockFrames;
using Vesk::Bench::benchFramesPerIteration;
using Engine = ReverbProcessor::Engine;

constexpr unsigned shimmerMega = 3;

struct Variant
{
    unsigned program;
    unsigned effect;
    std::string suffix() const
    {
        std::string name(Vesk::Reverb::c_progSet[program].name);
        std::erase(name, ' ');
        return name + (effect != 0 ? "/ShimmerMega" : "");
    }
};

void reportCosts(benchmark::State& state)
{
    Vesk::Bench::reportPerChannelSample(state);
    // One iteration is one second of audio: its time, in percent of that second.
    state.counters["core_pct"] =
        benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One second of stereo noise per iteration through `process(inL, inR, outL,
// outR)` in 64-frame blocks; the output must stay finite and not silent.
template <typename Process>
void runSecond(benchmark::State& state, Process&& process)
{
    const Vesk::Bench::StereoNoise input;
    std::array<std::vector<float>, 2> output{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    double energy = 0.0;
    bool finite = true;
    for (auto _ : state)
    {
        for (std::size_t start = 0; start < benchFramesPerIteration; start += benchBlockFrames)
        {
            process(input.channel[0].data() + start, input.channel[1].data() + start, output[0].data(), output[1].data());
            for (const auto& channel : output)
                for (float v : channel)
                {
                    energy += double(v) * v;
                    finite = finite && std::isfinite(v);
                }
        }
        benchmark::ClobberMemory();
    }
    if (!finite || !(energy > 0.0))
        state.SkipWithError("silent or non-finite output");
    reportCosts(state);
}

// The processor as the engine runs it: pins, an empty parameter input per
// parameter and the notification ring.
void reverbProcessor(benchmark::State& state, Variant variant)
{
    ReverbModule module;
    const auto& s = *module.settings();
    setParameterValue(*s.roomType, variant.program);
    setParameterValue(*s.effectType, variant.effect);
    setParameterValue(*s.effectDepth, DenormalisedValue<float>{variant.effect != 0 ? 50.0f : 0.0f});
    module.updateProcessorConfiguration({48000.0f, benchBlockFrames});
    const auto processor = module.getProcessor();

    std::deque<AudioBuffer> in(2, AudioBuffer(benchBlockFrames)), out(2, AudioBuffer(benchBlockFrames));
    std::deque<ParameterEventBuffer> parameters(processor->numParameterInputPins());
    PinBuffers<AudioBuffer const> inPins{{0, &in[0]}, {1, &in[1]}};
    PinBuffers<AudioBuffer> outPins{{0, &out[0]}, {1, &out[1]}};
    PinBuffers<ParameterEventBuffer> parameterPins;
    for (std::uint32_t i = 0; i < parameters.size(); ++i)
        parameterPins.push_back({i, &parameters[i]});
    RealtimeNotificationQueue notifications;
    const ProcessingInfo info{.audioInputs = &inPins,
                              .audioOutputs = &outPins,
                              .parameterInputs = &parameterPins,
                              .notifications = notifications,
                              .numFrames = benchBlockFrames};

    runSecond(state, [&](const float* inL, const float* inR, float* outL, float* outR) {
        std::copy_n(inL, benchBlockFrames, in[0].data());
        std::copy_n(inR, benchBlockFrames, in[1].data());
        processor->process(info);
        std::copy_n(out[0].data(), benchBlockFrames, outL);
        std::copy_n(out[1].data(), benchBlockFrames, outR);
    });
}

// The DSP blocks the engine runs for the variant, configured by an engine
// and then run on their own, one after the other over each block.
void reverbBlocks(benchmark::State& state, Variant variant)
{
    const auto engine = std::make_unique<Engine>(48000.0f, benchBlockFrames);
    engine->setProgramImpl<true>(variant.program);
    engine->setEffectType(variant.effect);
    std::array inputDiffusor{engine->inputDiffusor(0), engine->inputDiffusor(1)};
    std::array predelay{engine->predelay(0), engine->predelay(1)};
    auto effectDiffusor = engine->effectDiffusor();
    auto shifter = std::make_unique<Engine::PitchShifter>(engine->pitchShifter());
    auto networks = std::make_unique<std::array<Engine::Network, 2>>(
        std::array<Engine::Network, 2>{engine->network(0), engine->network(1)});
    std::array outputDiffusor{engine->outputDiffusor(0), engine->outputDiffusor(1)};
    auto lowShelf = engine->lowShelf();
    auto highShelf = engine->highShelf();
    const bool effect = variant.effect != 0;

    std::array<std::vector<float>, 2> diffused{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    std::array<std::vector<float>, 2> sums{std::vector<float>(benchBlockFrames), std::vector<float>(benchBlockFrames)};
    std::vector<float> mono(benchBlockFrames);
    runSecond(state, [&](const float* inL, const float* inR, float* outL, float* outR) {
        const float* in[2] = {inL, inR};
        float* out[2] = {outL, outR};
        for (std::size_t c = 0; c < 2; ++c)
        {
            inputDiffusor[c].processBlock(in[c], diffused[c].data(), benchBlockFrames);
            predelay[c].processBlock(diffused[c].data(), benchBlockFrames);
        }
        for (std::size_t i = 0; i < benchBlockFrames; ++i)
            mono[i] = 0.25f * (diffused[0][i] + diffused[1][i]);
        if (effect)
        {
            shifter->advanceReadOffsets();
            for (float& v : mono)
                v = shifter->step(v);
            effectDiffusor.processBlock(mono.data(), mono.data(), benchBlockFrames);
        }
        std::fill(sums[0].begin(), sums[0].end(), 0.0f);
        std::fill(sums[1].begin(), sums[1].end(), 0.0f);
        (*networks)[0].processBlockSplitAndSum(mono.data(), sums[0].data(), sums[1].data(), benchBlockFrames);
        (*networks)[1].processBlockSplitAndSum(mono.data(), sums[1].data(), sums[0].data(), benchBlockFrames);
        for (std::size_t c = 0; c < 2; ++c)
            outputDiffusor[c].processBlock(sums[c].data(), out[c], benchBlockFrames);
        for (std::size_t i = 0; i < benchBlockFrames; ++i)
        {
            lowShelf.renderFrame(outL[i], outR[i]);
            highShelf.renderFrame(outL[i], outR[i]);
        }
    });
}

// An LV2 reverb with its stereo ports connected to the block buffers.
void lv2Reverb(benchmark::State& state, const char* uri, std::array<const char*, 4> ports)
{
    Vesk::Bench::Lv2Plugin plugin(uri);
    std::array<std::vector<float>, 4> buffers;
    for (std::size_t p = 0; p < 4; ++p)
    {
        buffers[p].resize(benchBlockFrames);
        plugin.connectAudio(ports[p], buffers[p].data());
    }
    plugin.activate();
    runSecond(state, [&](const float* inL, const float* inR, float* outL, float* outR) {
        std::copy_n(inL, benchBlockFrames, buffers[0].data());
        std::copy_n(inR, benchBlockFrames, buffers[1].data());
        plugin.run(static_cast<std::uint32_t>(benchBlockFrames));
        std::copy_n(buffers[2].data(), benchBlockFrames, outL);
        std::copy_n(buffers[3].data(), benchBlockFrames, outR);
    });
}

void Lv2DragonflyHall(benchmark::State& state)
{
    lv2Reverb(state, "https://github.com/michaelwillis/dragonfly-reverb",
              {"lv2_audio_in_1", "lv2_audio_in_2", "lv2_audio_out_1", "lv2_audio_out_2"});
}
BENCHMARK(Lv2DragonflyHall)->Unit(benchmark::kMillisecond);

void Lv2FompReverb(benchmark::State& state)
{
    lv2Reverb(state, "http://drobilla.net/plugins/fomp/reverb", {"in_l", "in_r", "out_l", "out_r"});
}
BENCHMARK(Lv2FompReverb)->Unit(benchmark::kMillisecond);

// Every variant's rows and its comparisons, registered before main runs.
[[maybe_unused]] const bool registered = [] {
    static std::vector<Vesk::Bench::Comparison> comparisons;
    for (unsigned program = 0; program < Vesk::Reverb::c_progSet.size(); ++program)
        for (unsigned effect : {0u, shimmerMega})
        {
            const Variant variant{program, effect};
            const std::string processor = "Reverb/" + variant.suffix();
            const std::string blocks = "ReverbBlocks/" + variant.suffix();
            benchmark::RegisterBenchmark(processor.c_str(), reverbProcessor, variant)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(blocks.c_str(), reverbBlocks, variant)->Unit(benchmark::kMillisecond);
            comparisons.emplace_back(processor, "Lv2DragonflyHall", effect == 0 ? 1.0 : 1.5);
            comparisons.emplace_back(processor, blocks, 1.1);
            comparisons.emplace_back(processor, "Lv2FompReverb", 10.0);
        }
    return true;
}();

} // namespace
