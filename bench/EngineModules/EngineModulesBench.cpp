// Cost per sample of the audio output and the two generators, blocks of 128
// frames at 48 kHz, against a plain copy of the same block as the floor.
#include "Engine/Modules/AudioOutputModule.h"
#include "Engine/Modules/NoiseGeneratorModule.h"
#include "Engine/Modules/SignalGeneratorModule.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <memory>

using namespace Vesk::Engine;

namespace {

// Used for the buffers, the processor configuration and the divisor of per_sample, which must
// agree for the figure to hold.
constexpr std::size_t BlockSize = 128;

// Owns one buffer per pin of a processor, together with the pin tables that point to them. The
// deques get their final size in the constructor and are not resized later, so the stored pointers
// stay valid.
struct Block {
    explicit Block(Processor const& p)
        : audioIn(p.numAudioInputPins(), AudioBuffer(BlockSize)),
          audioOut(p.numAudioOutputPins(), AudioBuffer(BlockSize)),
          midiIn(p.numMidiInputPins()),
          parametersIn(p.numParameterInputPins())
    {
        for (std::uint32_t i = 0; i < audioIn.size(); ++i) {
            std::fill(audioIn[i].begin(), audioIn[i].end(), 0.25f);
            audioInPins.push_back({i, &audioIn[i]});
        }
        for (std::uint32_t i = 0; i < audioOut.size(); ++i) {
            audioOutPins.push_back({i, &audioOut[i]});
        }
        for (std::uint32_t i = 0; i < midiIn.size(); ++i) {
            midiInPins.push_back({i, &midiIn[i]});
        }
        for (std::uint32_t i = 0; i < parametersIn.size(); ++i) {
            parameterPins.push_back({i, &parametersIn[i]});
        }
    }
    // The result points into this object, so the block must outlive it. Parameter inputs and
    // outputs share one table, and the MIDI output table stays empty.
    ProcessingInfo info()
    {
        return {.midiInputs = &midiInPins,
                .midiOutputs = &midiOutPins,
                .audioInputs = &audioInPins,
                .audioOutputs = &audioOutPins,
                .parameterInputs = &parameterPins,
                .parameterOutputs = &parameterPins,
                .notifications = notifications,
                .numFrames = BlockSize};
    }
    std::deque<AudioBuffer> audioIn, audioOut;
    std::deque<MidiEventBuffer> midiIn;
    std::deque<ParameterEventBuffer> parametersIn;
    PinBuffers<AudioBuffer const> audioInPins;
    PinBuffers<AudioBuffer> audioOutPins;
    PinBuffers<MidiEventBuffer> midiInPins, midiOutPins;
    PinBuffers<ParameterEventBuffer> parameterPins;
    RealtimeNotificationQueue notifications;
};

void perSample(benchmark::State& state)
{
    // Samples per second, inverted: the time per sample frame (both channels), printed as "…ns".
    state.counters["per_sample"] = benchmark::Counter(static_cast<double>(state.iterations() * BlockSize),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Configures the module before fetching its processor, then times one process call per iteration.
void run(benchmark::State& state, Module& module)
{
    module.updateProcessorConfiguration({48000.0f, BlockSize});
    auto const processor = module.getProcessor();
    Block block(*processor);
    // Only a processor with an audio output interface gets a callback; it marks the samples as
    // used without copying them anywhere.
    if (auto* out = processor->getAudioOutProcessorInterface()) {
        out->setWriteCallback([](float const* samples, std::size_t, std::size_t) { benchmark::DoNotOptimize(samples); });
    }
    for (auto _ : state) {
        processor->process(block.info());
        // Emptied after each block so that notifications cannot pile up over a long run.
        block.notifications.clear();
        benchmark::ClobberMemory();
    }
    perSample(state);
}

// One input goes to two outputs, so the floor covers a stereo block like the per-frame figure
// does.
void BM_CopyBlockFloor(benchmark::State& state)
{
    AudioBuffer in(BlockSize), left(BlockSize), right(BlockSize);
    std::fill(in.begin(), in.end(), 0.25f);
    for (auto _ : state) {
        std::copy(in.begin(), in.end(), left.begin());
        std::copy(in.begin(), in.end(), right.begin());
        benchmark::ClobberMemory();
    }
    perSample(state);
}

void BM_AudioOutput(benchmark::State& state)
{
    AudioOutputModule module;
    run(state, module);
}

void BM_NoiseGenerator(benchmark::State& state)
{
    NoiseGeneratorModule module;
    // Switched on before run, so that the generator is measured while active.
    setParameterValue(*module.settings()->active, true);
    setParameterValue(*module.settings()->noiseClass, static_cast<unsigned>(state.range(0)));
    run(state, module);
}

void BM_SignalGenerator(benchmark::State& state)
{
    SignalGeneratorModule module;
    setParameterValue(*module.settings()->active, true);
    setParameterValue(*module.settings()->waveForm, static_cast<unsigned>(state.range(0)));
    run(state, module);
}

} // namespace

BENCHMARK(BM_CopyBlockFloor);
BENCHMARK(BM_AudioOutput);
// DenseRange includes both ends: four noise classes here and eight waveforms below, each passed on
// as the parameter's value.
BENCHMARK(BM_NoiseGenerator)->DenseRange(0, 3)->ArgName("class");
BENCHMARK(BM_SignalGenerator)->DenseRange(0, 7)->ArgName("waveform");
BENCHMARK_MAIN();
