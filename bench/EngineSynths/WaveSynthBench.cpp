// Wave synth voices per core at 48 kHz in 64-frame blocks with a full patch,
// beside Csound (through its API, no audio device, ksmps 16) playing an
// equivalent instrument per voice; and the worst block of a 16-note steal
// burst into a full synth.
#include "Bench/Comparison.h"
#include "SynthBlock.h"

#include "Engine/Modules/WavetableSynthModule.h"
#include "Engine/Processors/WavetableSynthProcessor.h"

#include <csound/csound.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <stdexcept>
#include <string>

using namespace Vesk::Engine;

namespace {

using Vesk::Bench::Block;
using Vesk::Bench::blockFrames;
using Vesk::Bench::noteOn;

constexpr double blockBudget = 64.0 / 48000.0; // seconds
constexpr std::size_t blocksPerIteration = Vesk::Bench::benchFramesPerIteration / blockFrames;

/// Three waves morphing under generator 1, soft PWM, "Low Pass 24dB" with its
/// envelope and generator 2 on the cutoff.
std::shared_ptr<WavetableSynthParameters> fullPatch()
{
    auto s = std::make_shared<WavetableSynthParameters>();
    setParameterValue(*s->pwmMode, 1u);
    setParameterValue(*s->filterMode, 3u);
    setParameterValue(*s->modulation1.target, 2u); // Morph
    setParameterValue(*s->modulation1.speed, DenormalisedValue<float>{2.5f});
    setParameterValue(*s->modulation1.depth, DenormalisedValue<float>{60.0f});
    setParameterValue(*s->modulation2.type, 1u); // Triangle
    setParameterValue(*s->modulation2.target, 4u); // Cutoff
    setParameterValue(*s->modulation2.speed, DenormalisedValue<float>{0.7f});
    setParameterValue(*s->modulation2.depth, DenormalisedValue<float>{40.0f});
    setParameterValue(*s->randomWidth, DenormalisedValue<float>{50.0f});
    return s;
}

std::uint32_t noteOf(std::size_t voice) { return static_cast<std::uint32_t>(36 + (voice * 7) % 60); }

void reportVoices(benchmark::State& state, std::size_t voices)
{
    Vesk::Bench::reportPerChannelSample(state, voices * Vesk::Bench::benchFramesPerIteration);
    state.counters["voices_per_core"] =
        benchmark::Counter(static_cast<double>(voices), benchmark::Counter::kIsIterationInvariantRate);
}

void waveSynthVoices(benchmark::State& state)
{
    auto const voices = static_cast<std::size_t>(state.range(0));
    WavetableSynthProcessor processor(fullPatch(), {48000.0f, blockFrames}, 128);
    Block block(processor);
    for (std::size_t v = 0; v < voices; ++v) {
        block.midi[0].push_back(0, noteOn(noteOf(v)));
    }
    block.run(processor);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocksPerIteration; ++b) {
            block.run(processor);
        }
        benchmark::DoNotOptimize(block.audio[0].data());
    }
    reportVoices(state, voices);
}

/// The worst 64-frame block of 16 note-ons into 64 sounding voices: each one
/// steals, and the stolen voices' 480-frame tails render in that block.
void waveSynthStealBurst(benchmark::State& state)
{
    WavetableSynthProcessor processor(fullPatch(), {48000.0f, blockFrames}, 64);
    Block block(processor);
    for (std::size_t v = 0; v < 64; ++v) {
        block.midi[0].push_back(0, noteOn(noteOf(v)));
    }
    for (int b = 0; b < 20; ++b) {
        block.run(processor);
    }
    double worst = 0.0;
    std::uint32_t round = 0;
    for (auto _ : state) {
        for (std::uint32_t k = 0; k < 16; ++k) {
            block.midi[0].push_back(k * 4, noteOn(40 + (round * 16 + k) % 50));
        }
        auto const start = std::chrono::steady_clock::now();
        block.run(processor);
        auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        ++round;
        for (int b = 0; b < 4; ++b) { // untimed: the tails drain
            block.run(processor);
        }
    }
    state.counters["worst_block_budget_share"] = worst / blockBudget;
}

/// Csound's messages are not the benchmark's output.
void quiet(CSOUND*, int, char const*, va_list) {}

/// Csound through its API: one instance of instrument 1 per voice.
class CsoundVoices {
public:
    explicit CsoundVoices(std::size_t voices) : m_csound((csoundSetDefaultMessageCallback(quiet), csoundCreate(nullptr)))
    {
        csoundSetMessageCallback(m_csound, quiet);
        for (char const* option : {"-n", "-d", "-m0", "--nodisplays", "-+msg_color=0"}) {
            csoundSetOption(m_csound, option);
        }
        csoundSetMessageLevel(m_csound, 0);
        if (csoundCompileOrc(m_csound, orchestra) != 0 || csoundStart(m_csound) != 0) {
            throw std::runtime_error("Csound refused the orchestra");
        }
        std::string score;
        for (std::size_t v = 0; v < voices; ++v) {
            score += "i 1 0 36000 " + std::to_string(noteOf(v)) + " " + std::to_string((v % 9) / 8.0) + "\n";
        }
        csoundReadScore(m_csound, score.c_str());
        csoundPerformKsmps(m_csound); // every instance running
    }
    ~CsoundVoices() { csoundDestroy(m_csound); }
    CsoundVoices(CsoundVoices const&) = delete;
    CsoundVoices& operator=(CsoundVoices const&) = delete;

    /// 64 frames: four control periods of 16.
    void block()
    {
        for (int k = 0; k < 4; ++k) {
            csoundPerformKsmps(m_csound);
        }
    }
    MYFLT const* output() const { return csoundGetSpout(m_csound); }

private:
    // Two interpolating band-limited tables cross-faded by a sine LFO, the
    // four-pole moogvcf with an envelope and a triangle LFO on its cutoff, a
    // curved amplitude envelope and constant-power pan.
    static constexpr char const* orchestra = R"(
sr = 48000
ksmps = 16
nchnls = 2
0dbfs = 1
giSaw ftgen 1, 0, 2048, 10, 1, 1/2, 1/3, 1/4, 1/5, 1/6, 1/7, 1/8, 1/9, 1/10, 1/11, 1/12, 1/13, 1/14, 1/15, 1/16
giSquare ftgen 2, 0, 2048, 10, 1, 0, 1/3, 0, 1/5, 0, 1/7, 0, 1/9, 0, 1/11, 0, 1/13, 0, 1/15, 0
instr 1
  ifreq = cpsmidinn(p4)
  kmorph lfo 0.3, 2.5, 0
  kwobble lfo 0.4, 0.7, 1
  a1 oscili 1, ifreq, 1
  a2 oscili 1, ifreq, 2
  amix = a1 * (0.5 - kmorph) + a2 * (0.5 + kmorph)
  kfilter transeg 0.5, 0.1, 0, 1, 0.05, 0, 1, 0.1, -2, 0.75
  afiltered moogvcf amix, ifreq * 4 * kfilter * (1 + kwobble), 0.25
  aamp transeg 0, 0.1, 0, 1, 0.05, 0, 1, 0.1, -2, 0.75
  aleft, aright pan2 afiltered * aamp * 0.1, p5
  outs aleft, aright
endin
)";
    CSOUND* m_csound;
};

void csoundVoices(benchmark::State& state)
{
    auto const voices = static_cast<std::size_t>(state.range(0));
    CsoundVoices csound(voices);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocksPerIteration; ++b) {
            csound.block();
        }
        benchmark::DoNotOptimize(csound.output());
    }
    reportVoices(state, voices);
}

void voiceCounts(benchmark::internal::Benchmark* b)
{
    for (int voices : {1, 16, 64, 128}) {
        b->Arg(voices);
    }
}

BENCHMARK(waveSynthVoices)->Name("WaveSynth")->Apply(voiceCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(csoundVoices)->Name("CsoundWave")->Apply(voiceCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(waveSynthStealBurst)->Name("WaveSynthStealBurst/64")->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

// The goal: at least as many voices per core as Csound's equivalent.
Vesk::Bench::Comparison const wave1{"WaveSynth/1", "CsoundWave/1", 1.0};
Vesk::Bench::Comparison const wave16{"WaveSynth/16", "CsoundWave/16", 1.0};
Vesk::Bench::Comparison const wave64{"WaveSynth/64", "CsoundWave/64", 1.0};
Vesk::Bench::Comparison const wave128{"WaveSynth/128", "CsoundWave/128", 1.0};
// The steal burst's worst block: at most a quarter of the block's time.
Vesk::Bench::CounterGoal const stealBurst{"WaveSynthStealBurst/64/iterations:200/manual_time", "worst_block_budget_share", 0.25};

} // namespace
