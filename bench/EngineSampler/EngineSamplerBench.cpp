// Sample voices that one core keeps in real time: the sampler's stereo voice
// player against FluidSynth playing the same looping stereo sample, in
// 128-frame blocks at 48 kHz, 64 and 256 voices, at speeds 1.0 and 1.37,
// with a 1024-frame loop crossfade and with none.
//
// Both sides get a 48 kHz stereo noise sample of one second whose loop is
// the 0.1 s from frame 24000 to frame 28799, every voice started at once and
// looping for the whole run. FluidSynth gets it as two mono 16-bit samples,
// one voice panned hard left and one hard right per stereo voice (it has no
// loop crossfade), the same loop points, the pitch as coarse and fine tune
// (545 cents for 1.37, 0.04 cent off), fourth-order interpolation, reverb and
// chorus off, one core, and a polyphony above the voice count. Our figure
// includes, per voice and block, the stream request step's look-ups over the
// voice's cache, whose data is all preloaded (pinned), so it never requests.
//
// Rows report "per_sample" as thread CPU seconds per stereo voice frame and
// "realtime_voices" as voices × rendered audio seconds ÷ thread CPU seconds.
#include "Bench/Comparison.h"

#include "Engine/Processors/Sampler/StereoSamplePlayer.h"
#include "Engine/Testing/CacheReader.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

using namespace Vesk::Engine;
using Vesk::Engine::Testing::CacheReader;

namespace {

constexpr std::size_t blockFrames = 128;
constexpr double sampleRate = 48000.0;
constexpr std::uint64_t sampleFrames = 48000;
constexpr std::uint64_t loopStart = 24000;
constexpr std::uint64_t loopEnd = 28799; // inclusive
constexpr std::size_t blocksPerIteration = 375; // one second of audio

// The same stereo noise for both sides.
std::vector<float> const& stereoSample()
{
    static std::vector<float> const samples = Vesk::Bench::interleavedStereoNoise(sampleFrames, 31);
    return samples;
}

void reportRows(benchmark::State& state, std::size_t voices)
{
    Vesk::Bench::reportPerChannelSample(state, voices * blocksPerIteration * blockFrames);
    state.counters["realtime_voices"] =
        benchmark::Counter(static_cast<double>(voices) * blocksPerIteration * blockFrames / sampleRate,
                           benchmark::Counter::kIsIterationInvariantRate);
}

// The request step's look-ups with everything pinned: the gap check over the
// urgent window (A frames ahead of the voice at its rate) and the eviction
// scan behind it.
bool requestStep(CacheReader& reader) noexcept
{
    auto const& cache = reader.cache;
    auto const total = cache.totalFrames();
    if (total == 0 || reader.position >= total)
        return false;
    auto const window = std::max(2.0F * blockFrames / static_cast<float>(sampleRate), 0.07F);
    auto const ahead = static_cast<std::uint64_t>(std::ceil(window * static_cast<float>(sampleRate) / reader.rate));
    auto const near = std::min(reader.position + ahead, total - 1);
    bool gap = false;
    std::uint64_t p = reader.position;
    for (auto entry = cache.firstEndingAfter(p); p < near; ++entry) {
        if (entry == cache.end() || entry->second.start > p) {
            gap = true;
            break;
        }
        p = entry->first;
    }
    // Eviction: loaded entries behind the voice or beyond the refill window
    // go unless pinned (all of them are).
    auto& entries = reader.cache;
    auto const far = std::min(near + static_cast<std::uint64_t>(std::ceil((reader.requestSpread + 8192.0F) / reader.rate)), total);
    for (auto entry = entries.begin(); entry != entries.end();) {
        bool const evict = !entry->second.payload.isPreload && !entry->second.payload.isPending() &&
                           (entry->first <= reader.position || entry->second.start >= far);
        entry = evict ? entries.erase(entry) : std::next(entry);
    }
    return gap;
}

void Ours(benchmark::State& state)
{
    auto const voices = static_cast<std::size_t>(state.range(0));
    float const speed = static_cast<float>(state.range(1)) / 100.0F;
    auto const window = static_cast<std::uint64_t>(state.range(2));
    auto const cache = Vesk::Engine::Testing::cacheOf(stereoSample(), 2, {{0, sampleFrames}});
    StereoSamplePlayer<CacheReader> player(voices);
    player.reset(static_cast<float>(sampleRate), blockFrames);
    SampleVoiceSetup setup;
    setup.playEnd = sampleFrames - 1;
    setup.pitchFactor = 1.0F / speed;
    setup.loop = {Vesk::DSP::LoopMode::loop, loopStart, loopEnd, window, 1.0F};
    for (std::size_t v = 0; v < voices; ++v)
        player.triggerVoice(0, setup, CacheReader(cache), 1);
    std::vector<float> left(blockFrames), right(blockFrames);
    float* channels[] = {left.data(), right.data()};
    std::size_t failed = 0;
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocksPerIteration; ++b) {
            player.blockFillStereo(channels, blockFrames, failed);
            for (auto* slot : player.voices())
                benchmark::DoNotOptimize(requestStep(*slot->reader));
            benchmark::DoNotOptimize(left.data());
        }
    }
    if (player.voices().size() != voices || failed != 0)
        state.SkipWithError("a voice ended");
    reportRows(state, voices);
}

void FluidSynth(benchmark::State& state)
{
    auto const voices = static_cast<std::size_t>(state.range(0));
    double const speed = static_cast<double>(state.range(1)) / 100.0;
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", sampleRate);
    fluid_settings_setint(settings, "synth.polyphony", static_cast<int>(2 * voices + 64));
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_settings_setint(settings, "synth.threadsafe-api", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_4THORDER);

    auto const& samples = stereoSample();
    std::vector<std::vector<short>> pcm(2, std::vector<short>(sampleFrames));
    for (std::uint64_t i = 0; i < sampleFrames; ++i)
        for (int c = 0; c < 2; ++c)
            pcm[c][i] = static_cast<short>(std::lround(samples[2 * i + c] * 32767.0F));
    fluid_sample_t* mono[2];
    for (int c = 0; c < 2; ++c) {
        mono[c] = new_fluid_sample();
        fluid_sample_set_sound_data(mono[c], pcm[c].data(), nullptr, sampleFrames, static_cast<unsigned>(sampleRate), 1);
        fluid_sample_set_loop(mono[c], loopStart, loopEnd + 1); // the first frame after the loop
        fluid_sample_set_pitch(mono[c], 60, 0);
    }
    auto const cents = static_cast<int>(std::lround(1200.0 * std::log2(speed)));
    for (std::size_t v = 0; v < voices; ++v)
        for (int c = 0; c < 2; ++c) {
            fluid_voice_t* voice = fluid_synth_alloc_voice(synth, mono[c], 0, 60, 127);
            if (voice == nullptr) {
                state.SkipWithError("FluidSynth allocated no voice");
                break;
            }
            fluid_voice_gen_set(voice, GEN_SAMPLEMODE, 1);
            fluid_voice_gen_set(voice, GEN_PAN, c == 0 ? -500.0F : 500.0F);
            fluid_voice_gen_set(voice, GEN_COARSETUNE, static_cast<float>(cents / 100));
            fluid_voice_gen_set(voice, GEN_FINETUNE, static_cast<float>(cents % 100));
            fluid_synth_start_voice(synth, voice);
        }
    std::vector<float> left(blockFrames), right(blockFrames);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocksPerIteration; ++b) {
            fluid_synth_write_float(synth, blockFrames, left.data(), 0, 1, right.data(), 0, 1);
            benchmark::DoNotOptimize(left.data());
        }
    }
    if (static_cast<std::size_t>(fluid_synth_get_active_voice_count(synth)) != 2 * voices)
        state.SkipWithError("a FluidSynth voice ended");
    reportRows(state, voices);
    delete_fluid_synth(synth);
    for (auto* sample : mono)
        delete_fluid_sample(sample);
    delete_fluid_settings(settings);
}

// voices, speed × 100, crossfade window (FluidSynth has none and ignores it)
void rows(benchmark::internal::Benchmark* b)
{
    for (long voices : {64, 256})
        for (long speed : {100, 137})
            for (long window : {1024, 0})
                b->Args({voices, speed, window});
}

BENCHMARK(Ours)->Apply(rows)->Unit(benchmark::kMillisecond);
BENCHMARK(FluidSynth)->Apply(rows)->Unit(benchmark::kMillisecond);

std::string row(char const* side, long voices, long speed, long window)
{
    return std::string(side) + "/" + std::to_string(voices) + "/" + std::to_string(speed) + "/" + std::to_string(window);
}

// Ahead of FluidSynth in every row, at least twice as fast at speed 1.
struct Goals {
    Goals()
    {
        for (long voices : {64, 256})
            for (long speed : {100, 137})
                for (long window : {1024, 0})
                    comparisons.emplace_back(row("Ours", voices, speed, window), row("FluidSynth", voices, speed, window),
                                             speed == 100 ? 0.5 : 1.0);
    }
    std::vector<Vesk::Bench::Comparison> comparisons;
} const goals;

} // namespace

int main(int argc, char** argv)
{
    std::printf("FluidSynth %s: two mono 16-bit voices panned hard left and right per stereo voice, same loop points,\n"
                "pitch as coarse + fine tune (within 0.1 cent), 4th-order interpolation, reverb and chorus off,\n"
                "one core, polyphony above the voice count. 128-frame blocks at 48 kHz.\n",
                fluid_version_str());
    return Vesk::Bench::runBenchmarks(argc, argv);
}
