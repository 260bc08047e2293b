// Decode throughput (frames per second) of our WAV and FLAC readers and of
// libsndfile on the same 60 s stereo 24-bit files, read from the page cache.

#include "Codecs/FlacDecoder.h"
#include "Codecs/Transcoding.h"
#include "Codecs/WavDecoder.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem/fstream.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
constexpr int sampleRate = 48000;
constexpr int channels = 2;
// This comes to 2,880,000 frames, which is 703 full chunks of 4096 and a last one of 512, so the
// loops below must cope with a short final block.
constexpr sf_count_t frames = 60 * sampleRate;
constexpr std::uint64_t chunkFrames = 4096;

// The two test files, written once per run into a temporary folder.
struct Files
{
    std::filesystem::path folder;
    std::filesystem::path wav;
    std::filesystem::path flac;

    Files()
    {
        // mkdtemp overwrites the trailing X characters in place, so the path has to sit in a
        // mutable string, which afterwards holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "morvel-codecs-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder");
        folder = pattern;
        wav = folder / "noise.wav";
        flac = folder / "noise.flac";

        SF_INFO info{};
        info.samplerate = sampleRate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        // Band-limited noise compresses like real material rather than like white noise.
        std::mt19937 random(1);
        std::normal_distribution<double> normal(0.0, 0.1);
        std::vector<int> block(chunkFrames * channels);
        // One filter memory per channel, kept outside the block loop so that the signal runs on
        // smoothly from one block to the next.
        double state[channels] = {};
        for (sf_count_t done = 0; done < frames; done += chunkFrames)
        {
            for (std::size_t i = 0; i < block.size(); ++i)
            {
                double& s = state[i % channels];
                // One-pole low-pass: each sample keeps 98% of the previous one and adds noise with
                // a deviation of 0.02. The result settles at a deviation of about 0.1, so the
                // clamp below rarely acts.
                s = 0.98 * s + 0.02 * normal(random) * 10;
                // The factor is 8388607 * 256, the largest 24-bit sample placed in the upper bits
                // of a 32-bit int. With the clamp, the cast cannot overflow.
                block[i] = static_cast<int>(std::clamp(s, -1.0, 1.0) * 2147483392.0);
            }
            sf_writef_int(file, block.data(), static_cast<sf_count_t>(std::min<sf_count_t>(chunkFrames, frames - done)));
        }
        // Closing flushes the data and completes the WAV header, so it has to come before the
        // transcoder opens the file.
        sf_close(file);

        // The FLAC file is made from the WAV file, not from a second run of the generator, so both
        // formats carry the same material.
        Vesk::Codecs::transcoding::wavToFlac(
            Vesk::Streams::SeekableIStream(boost::filesystem::ifstream(wav.string(), std::ios::binary)),
            Vesk::Streams::SeekableOStream(boost::filesystem::ofstream(flac.string(), std::ios::binary)));
    }
    ~Files()
    {
        // The error_code overload reports a failed removal without throwing, which matters inside
        // a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const Files& files()
{
    // Built on the first call and destroyed at normal program exit, so the benchmarks share one
    // pair of files.
    static const Files instance;
    return instance;
}

// Touches the files before timing starts: writing them is not part of any measurement.
void prepare() { (void)files(); }

// Expects the frames of a single iteration, because the counter multiplies by the iteration count
// itself before dividing by time: 2,880,000 frames over 10 iterations in 0.5 s gives 57.6 million
// frames/s.
void report(benchmark::State& state, std::uint64_t framesPerIteration)
{
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(framesPerIteration), benchmark::Counter::kIsIterationInvariantRate);
}

void ourWav(benchmark::State& state)
{
    prepare();
    std::vector<std::uint8_t> buffer(chunkFrames * channels * 3);
    std::uint64_t decoded = 0;
    for (auto _ : state)
    {
        auto wav = Vesk::Codecs::openWavFileDecoder(files().wav.string());
        // Reset on each pass so that report() receives one iteration's frames, not a running
        // total.
        decoded = 0;
        while (const std::uint64_t n = wav.decode(buffer.data(), chunkFrames))
            decoded += n;
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, decoded);
}

void sndfileWavRaw(benchmark::State& state)
{
    prepare();
    std::vector<std::uint8_t> buffer(chunkFrames * channels * 3);
    std::uint64_t decoded = 0;
    for (auto _ : state)
    {
        SF_INFO info{};
        SNDFILE* file = sf_open(files().wav.c_str(), SFM_READ, &info);
        decoded = 0;
        // sf_read_raw counts bytes, not frames: a full buffer of 24,576 bytes divided by 6 bytes
        // per frame gives 4096. Samples stay packed in 3 bytes, without conversion to int.
        while (const sf_count_t n = sf_read_raw(file, buffer.data(), static_cast<sf_count_t>(buffer.size())))
            decoded += static_cast<std::uint64_t>(n) / (channels * 3);
        sf_close(file);
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, decoded);
}

// The member pointer picks the WAV or FLAC path at compile time, so one body serves both formats.
// Unlike the raw read, the timing includes conversion to 32-bit ints.
template <const std::filesystem::path Files::*Path>
void sndfileInt(benchmark::State& state)
{
    prepare();
    std::vector<int> buffer(chunkFrames * channels);
    std::uint64_t decoded = 0;
    for (auto _ : state)
    {
        SF_INFO info{};
        SNDFILE* file = sf_open((files().*Path).c_str(), SFM_READ, &info);
        decoded = 0;
        while (const sf_count_t n = sf_readf_int(file, buffer.data(), chunkFrames))
            decoded += static_cast<std::uint64_t>(n);
        sf_close(file);
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, decoded);
}

void ourFlac(benchmark::State& state)
{
    prepare();
    std::vector<std::int32_t> buffer(chunkFrames * channels);
    std::uint64_t decoded = 0;
    for (auto _ : state)
    {
        // Opening stays inside the timed loop, as in the libsndfile counterpart, so both results
        // include setup cost.
        auto flac = Vesk::Codecs::openFlacFileDecoder(files().flac.string());
        decoded = 0;
        while (const std::uint64_t n = flac.decode(buffer.data(), chunkFrames))
            decoded += n;
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, decoded);
}

// Random seek plus 4096 frames, as streaming does.
void ourFlacSeek(benchmark::State& state)
{
    prepare();
    // Opened once outside the loop, so only seeking and decoding are timed.
    auto flac = Vesk::Codecs::openFlacFileDecoder(files().flac.string());
    std::vector<std::int32_t> buffer(chunkFrames * channels);
    std::mt19937 random(3);
    for (auto _ : state)
    {
        // Positions run from 0 to 2,875,903, which leaves at least a whole chunk after each one.
        // The fixed seed repeats the same sequence on every run.
        flac.seek(random() % (frames - chunkFrames));
        benchmark::DoNotOptimize(flac.decode(buffer.data(), chunkFrames));
    }
}
} // namespace

BENCHMARK(ourWav)->Name("WAV 24-bit stereo 60 s/ours (raw frames)")->Unit(benchmark::kMillisecond);
BENCHMARK(sndfileWavRaw)->Name("WAV 24-bit stereo 60 s/libsndfile sf_read_raw")->Unit(benchmark::kMillisecond);
BENCHMARK(sndfileInt<&Files::wav>)->Name("WAV 24-bit stereo 60 s/libsndfile sf_readf_int")->Unit(benchmark::kMillisecond);
BENCHMARK(ourFlac)->Name("FLAC 24-bit stereo 60 s/ours (s32)")->Unit(benchmark::kMillisecond);
BENCHMARK(sndfileInt<&Files::flac>)->Name("FLAC 24-bit stereo 60 s/libsndfile sf_readf_int")->Unit(benchmark::kMillisecond);
BENCHMARK(ourFlacSeek)->Name("FLAC 24-bit stereo 60 s/ours seek + 4096 frames")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
