#pragma once
// Rows measured side by side with a reference in the same run.
//
// A row reports its time per channel sample with `reportPerChannelSample`;
// a `Comparison` declares that one row is measured against another with a
// goal for the ratio. `runBenchmarks` (the benchmark's main) runs the
// selected rows as usual and then prints each declared comparison whose two
// rows ran: both times (the median of the repetitions, so that
// --benchmark_repetitions=N steadies the ratio on a busy machine), the ratio
// and whether it meets its goal.
//
//     const Vesk::Bench::Comparison delayVsEcho{"Delay/noise", "TapStereoEcho/noise", 7.0};
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace Vesk::Bench
{

// The effects' measuring conditions: 48 kHz stereo in host blocks of 64 frames.
inline constexpr std::size_t benchChannels = 2;
inline constexpr std::size_t benchBlockFrames = 64;
// One iteration of a row is one second of audio.
inline constexpr std::size_t benchFramesPerIteration = 48000;
static_assert(benchFramesPerIteration % benchBlockFrames == 0);

// Reports the "per_sample" counter: seconds of processing per channel
// sample, from the number of channel samples one iteration processes.
void reportPerChannelSample(benchmark::State& state,
                            std::size_t channelSamplesPerIteration = benchChannels * benchFramesPerIteration);

// Uniform white noise in [-1, 1), reproducible for a seed.
std::vector<float> noise(std::size_t frames, unsigned seed);

// Interleaved stereo noise at half scale: channel 0 from `seed`, channel 1
// from `seed + 1`.
std::vector<float> interleavedStereoNoise(std::size_t frames, unsigned seed);

// One iteration's worth of stereo noise, one vector per channel.
struct StereoNoise
{
    std::array<std::vector<float>, benchChannels> channel{noise(benchFramesPerIteration, 11),
                                                          noise(benchFramesPerIteration, 12)};
};

// Declares, at namespace scope, that `row` is measured against `reference`
// (benchmark names as Google Benchmark prints them) with `goal` as the
// largest acceptable ratio row / reference of their "per_sample" times.
struct Comparison
{
    Comparison(std::string row, std::string reference, double goal);
};

// Declares that `counter` of `row` (a user counter such as a worst block's
// share of its budget) must stay at or below `goal`; printed after the
// comparisons with the median of the repetitions.
struct CounterGoal
{
    CounterGoal(std::string row, std::string counter, double goal);
};

// Google Benchmark's main with the comparison table printed at the end.
// Returns the process's exit code.
int runBenchmarks(int argc, char** argv);

} // namespace Vesk::Bench
