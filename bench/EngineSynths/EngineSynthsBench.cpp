// Pluck synth voices at 48 kHz in 64-frame blocks against STK's Karplus-Strong
// string (stk::Plucked) sounding the same notes, both reported per voice
// sample; and the pattern player's cost per block at 16 events a block.
#include "Bench/Comparison.h"
#include "SynthBlock.h"

#include "Engine/Modules/MidiPatternPlayerModule.h"
#include "Engine/Modules/PluckSynthModule.h"
#include "Engine/Processors/MidiPatternPlayerProcessor.h"
#include "Engine/Processors/PluckSynthProcessor.h"

#include <Plucked.h>
#include <Stk.h>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace Vesk::Engine;

namespace {

using Vesk::Bench::Block;
using Vesk::Bench::blockFrames;
using Vesk::Bench::noteOn;

// About 1.33 ms, the playing time of one block. The 64 is written out here and again in the tick
// arithmetic of patternPlayer, so a change of block size has to reach both.
constexpr double blockBudget = 64.0 / 48000.0; // seconds

/// The note at the pitch limit: 127 with "Interval" +24.
constexpr std::uint32_t limitNote = 151;

// Takes the note from range(0) and the voice count from range(1), strikes that many equal notes
// and times the blocks that follow.
void pluckVoices(benchmark::State& state)
{
    auto const note = static_cast<std::uint32_t>(state.range(0));
    auto const voices = static_cast<std::size_t>(state.range(1));
    auto settings = std::make_shared<KarplusStrongGeneratorModuleSettings>();
    std::uint32_t played = note;
    // 151 lies above MIDI's top note, 127, so it is reached as 127 plus an interval of 24
    // semitones.
    if (note == limitNote) {
        setParameterValue(*settings->interval, 24);
        played = 127;
    }
    WavetableGeneratorProcessor processor(settings, {48000.0f, blockFrames}, voices);
    Block block(processor);
    for (std::size_t v = 0; v < voices; ++v) {
        block.midi[0].push_back(0, noteOn(played));
    }
    // This run, the first to see the note-ons, stays outside the timed loop.
    block.run(processor);
    for (auto _ : state) {
        // The division drops a remainder, while the reports below count the full
        // benchFramesPerIteration; the figures hold only while that is a multiple of blockFrames.
        for (std::size_t b = 0; b < Vesk::Bench::benchFramesPerIteration / blockFrames; ++b) {
            block.run(processor);
        }
        benchmark::DoNotOptimize(block.audio[0].data());
    }
    Vesk::Bench::reportPerChannelSample(state, voices * Vesk::Bench::benchFramesPerIteration);
    // The rate multiplies by the iterations and divides by the elapsed time, giving voices times
    // seconds of audio per second of work. If 24 voices rendered 0.1 s of audio in 2 ms, it would
    // read 24 * 0.1 / 0.002 = 1200.
    state.counters["voices_per_core"] = benchmark::Counter(
        static_cast<double>(voices * Vesk::Bench::benchFramesPerIteration) / 48000.0,
        benchmark::Counter::kIsIterationInvariantRate);
}

void stkPlucked(benchmark::State& state)
{
    auto const note = static_cast<double>(state.range(0) == limitNote ? 151 : state.range(0));
    auto const voices = static_cast<std::size_t>(state.range(1));
    // Has to come before the strings are built: stk::Plucked sizes its delay line from the global
    // rate and the lowest frequency passed, here 48000 / 10, about 4800 samples.
    stk::Stk::setSampleRate(48000.0);
    std::vector<std::unique_ptr<stk::Plucked>> strings;
    for (std::size_t v = 0; v < voices; ++v) {
        strings.push_back(std::make_unique<stk::Plucked>(10.0));
        // Equal temperament from A4: note 57 gives 220 Hz. Note 151 would give about 50 kHz,
        // beyond half the sample rate, so it is capped at 20 kHz.
        strings.back()->noteOn(std::min(440.0 * std::pow(2.0, (note - 69.0) / 12.0), 20000.0), 1.0);
    }
    std::vector<float> out(blockFrames);
    for (auto _ : state) {
        for (std::size_t b = 0; b < Vesk::Bench::benchFramesPerIteration / blockFrames; ++b) {
            // The strings add into the buffer, so it must be cleared for each block.
            std::fill(out.begin(), out.end(), 0.0f);
            for (auto& string : strings) {
                for (auto& x : out) {
                    x += static_cast<float>(string->tick());
                }
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    Vesk::Bench::reportPerChannelSample(state, voices * Vesk::Bench::benchFramesPerIteration);
}

// Shared by both benchmarks, so each Pluck case has an StkPlucked case with the same note and
// voice count.
void voiceArguments(benchmark::internal::Benchmark* b)
{
    for (int note : {33, 57, 81, static_cast<int>(limitNote)}) {
        for (int voices : {1, 24, 128}) {
            b->Args({note, voices});
        }
    }
}

BENCHMARK(pluckVoices)->Name("Pluck")->Apply(voiceArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(stkPlucked)->Name("StkPlucked")->Apply(voiceArguments)->Unit(benchmark::kMillisecond);

// The names are the registered name, note and voice count joined by slashes; they must follow any
// change to Name() or voiceArguments.
Vesk::Bench::Comparison const pluck57{"Pluck/57/24", "StkPlucked/57/24", 25.0};
Vesk::Bench::Comparison const pluck33{"Pluck/33/24", "StkPlucked/33/24", 25.0};
Vesk::Bench::Comparison const pluck81{"Pluck/81/24", "StkPlucked/81/24", 25.0};

/// 16 note messages in every 64-frame block, looping.
void patternPlayer(benchmark::State& state)
{
    boost::json::array messages;
    // 120 bpm at 9600 ticks per quarter is 19200 ticks per second, or 0.4 per sample; 64 frames
    // make 25.6, cut to 25.
    constexpr std::uint64_t blockTicks = 25; // 64 frames at 0.4 ticks per sample, about
    for (std::uint64_t k = 0; k < 16 * 64; ++k) {
        // Integer division spreads 16 messages over 25 ticks in rising order: k = 0, 1, 2 give 0,
        // 1, 3, and k = 16 starts the next block at 25.
        auto const tick = k * blockTicks / 16;
        messages.push_back({{"timestamp", tick}, {"status", k % 2 ? "80" : "90"}, {"note", 40 + k % 48}, {"velocity", 100}});
    }
    // The selection ends at tick 1600, just after the last message at 1023 * 25 / 16 = 1598.
    boost::json::object header{{"bpm", 120.0},     {"tpqn", 9600},       {"numerator", 4},
                               {"denominator", 4}, {"sequenceName", ""}, {"keySignature", 0},
                               {"selectionEndInTicks", 64 * blockTicks}};
    auto const pattern = MidiPatternPlayer::readPattern(boost::json::serialize(
        boost::json::object{{"version", 1}, {"midiHeader", header}, {"timedMidiMessages", messages}}));
    auto settings = std::make_shared<MidiPatternPlayerModuleSettings const>(100);
    MidiPatternPlayerProcessor processor(settings, pattern.midiHeader, pattern.timedMidiMessages, {48000.0f, blockFrames});
    Block block(processor);
    block.parameters[0].push_back(0, 1u);
    block.run(processor);
    for (auto _ : state) {
        // One iteration is a single block here, so the reported time is the cost per block.
        block.run(processor);
        benchmark::DoNotOptimize(block.midiOut.size());
    }
    state.counters["budget_share"] = benchmark::Counter(1.0 / blockBudget, benchmark::Counter::kIsIterationInvariantRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(patternPlayer)->Name("PatternPlayer/16EventsPerBlock")->Unit(benchmark::kNanosecond);

} // namespace

int main(int argc, char** argv) { return Vesk::Bench::runBenchmarks(argc, argv); }
