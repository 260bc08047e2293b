// The whole convolution processor at 48 kHz stereo in 64-frame blocks
// (zita-convolver's smallest partition, so that it too runs without latency)
// against zita-convolver convolving the same paths in the same run: direct
// mode (two paths) and true stereo (four), responses of 1, 5 and 10 s. Per
// row: the CPU time of all threads (zita computes its long partitions on its
// own threads) per second of audio, the mean and the worst block's
// calling-thread CPU time as a share of the block's duration, and the ratio.
//
// Beside it, the message-thread time of loadImpulseResponse for a 10 s
// stereo 24-bit WAV and its FLAC against libsndfile reading the same file
// into doubles (sf_readf_double); the best of 20 alternating runs each.
#include "Engine/Modules/Convolution/ConvolutionModule.h"
#include "Engine/Modules/Convolution/ImpulseResponse.h"
#include "Engine/Processors/ConvolutionProcessor.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <zita-convolver.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Vesk;
using namespace Vesk::Engine;

// One constant sets zita's quantum and smallest partition, the size of the pin buffers, the count
// of every copy and the block length used for timing, so these cannot drift apart.
constexpr std::uint64_t blockSize = 64;
constexpr double sampleRate = 48000.0;
// Audio fed beyond the response length, so that blocks are also timed once the whole response is
// in use. A 1 s response gives 3 s of audio: 144000 samples, or 2250 blocks.
constexpr double extraSeconds = 2.0;

// The clock id decides whose CPU time is read: CLOCK_THREAD_CPUTIME_ID for the caller alone,
// CLOCK_PROCESS_CPUTIME_ID for every thread of the process. Only differences between two readings
// of the same clock are used.
double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Fills the four slots with decaying noise; slot e holds the path from input e % 2 to output e /
// 2. The seed is the length, so a given length and mode reproduce the same responses. The envelope
// falls to exp(-6.9), about 0.001, at the end, which keeps the late partitions from being silent.
ConvolutionModule::Matrix makeResponses(bool trueStereo, std::uint64_t length)
{
    std::mt19937 random(static_cast<unsigned>(length));
    std::uniform_real_distribution<double> value(-1, 1);
    ConvolutionModule::Matrix m;
    for (std::size_t e = 0; e < 4; ++e)
    {
        // Direct mode keeps only left to left (0) and right to right (3). The cross slots stay
        // null, and Zita's constructor skips them.
        if (!trueStereo && e != 0 && e != 3)
            continue;
        auto response = std::make_shared<std::valarray<double>>(length);
        for (std::uint64_t k = 0; k < length; ++k)
            (*response)[k] = value(random) * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(length));
        m[e] = std::move(response);
    }
    return m;
}

class Zita
{
public:
    // The length must be the one the responses were made with, since it sizes the convolver before
    // any response is added. A failing step throws, so a constructed object is one that is already
    // running.
    Zita(const ConvolutionModule::Matrix& m, std::uint64_t length)
    {
        convolver_.set_options(Convproc::OPT_FFTW_MEASURE | Convproc::OPT_LATE_CONTIN);
        if (convolver_.configure(2, 2, static_cast<std::uint32_t>(length), blockSize, blockSize, Convproc::MAXPART,
                                 1.0f) != 0)
            throw std::runtime_error("zita-convolver refuses the configuration");
        // zita takes floats, so each double response is narrowed into this one buffer, reused from
        // slot to slot.
        std::vector<float> data;
        for (std::uint32_t e = 0; e < 4; ++e)
            if (m[e])
            {
                data.assign(std::begin(*m[e]), std::end(*m[e]));
                // Slot 1 becomes input 1 to output 0, and slot 2 input 0 to output 1. Swapping the
                // two expressions would exchange the cross paths in true stereo and go unnoticed
                // in direct mode, where e % 2 equals e / 2.
                if (convolver_.impdata_create(e % 2, e / 2, 1, data.data(), 0, static_cast<std::int32_t>(data.size())) != 0)
                    throw std::runtime_error("zita-convolver refuses the response");
            }
        if (convolver_.start_process(0, SCHED_OTHER) != 0)
            throw std::runtime_error("zita-convolver does not start");
    }
    ~Zita()
    {
        // Stopping only asks the background threads to finish. The loop waits until they have,
        // because cleanup releases the buffers they work on.
        convolver_.stop_process();
        while (!convolver_.check_stop())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        convolver_.cleanup();
    }
    Zita(const Zita&) = delete;
    Zita& operator=(const Zita&) = delete;

    void process(const float* left, const float* right, float* outLeft, float* outRight) noexcept
    {
        // Input has to be in place before process and output is read after it. The pointers are
        // asked for again in each block because zita moves through its buffers as it advances.
        std::copy_n(left, blockSize, convolver_.inpdata(0));
        std::copy_n(right, blockSize, convolver_.inpdata(1));
        convolver_.process(true);
        std::copy_n(convolver_.outdata(0), blockSize, outLeft);
        std::copy_n(convolver_.outdata(1), blockSize, outRight);
    }

private:
    Convproc convolver_;
};

struct Figures
{
    double allThreads = 0; // CPU seconds of all threads per second of audio
    double mean = 0;       // calling thread's CPU per block / block duration
    double worst = 0;
};

// Both convolvers go through this loop with the same seed, hence the same input. The noise is
// generated before any clock is read, so it costs neither of them anything. The process-wide
// reading spans the whole loop, including the small cost of the clock calls, while mean and worst
// cover only the calls to process.
template <typename Process>
Figures timeBlocks(Process&& process, std::uint64_t samples)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1, 1);
    const std::uint64_t blocks = samples / blockSize;
    // Left and right blocks alternate: block k has its left samples at 128k and its right ones at
    // 128k + 64, so block 1 starts at 128 and 192.
    std::vector<float> input(2 * blocks * blockSize);
    for (auto& v : input)
        v = value(random);
    const double period = static_cast<double>(blockSize) / sampleRate;
    Figures f;
    const double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (std::uint64_t k = 0; k < blocks; ++k)
    {
        const double t = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        process(input.data() + 2 * k * blockSize, input.data() + (2 * k + 1) * blockSize);
        const double s = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t;
        f.mean += s;
        f.worst = std::max(f.worst, s);
    }
    // The summed block times are divided by the whole audio duration, the worst one by a single
    // period of 64 / 48000 s, about 1.33 ms. Over 2250 blocks (3 s), a sum of 0.03 s gives a mean
    // of 0.01, and a worst block of 0.2 ms gives 0.15.
    const double audio = static_cast<double>(blocks) * period;
    f.allThreads = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start) / audio;
    f.mean /= audio;
    f.worst /= period;
    return f;
}

struct Row
{
    Figures processor, zita;
};
// Keyed by response seconds and true stereo, so the table comes out by length, direct before
// stereo. An entry appears only when its benchmark runs, and a repeated run overwrites it.
std::map<std::pair<int, bool>, Row> rows;

void processorRow(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const bool trueStereo = state.range(1) != 0;
    const auto length = static_cast<std::uint64_t>(seconds * sampleRate);
    const auto samples = static_cast<std::uint64_t>((seconds + extraSeconds) * sampleRate);
    const auto m = makeResponses(trueStereo, length);
    Row& row = rows[{seconds, trueStereo}];
    for (auto _ : state)
    {
        auto settings = std::make_shared<ConvolutionModuleSettings const>();
        ConvolutionProcessor processor(m, {static_cast<float>(sampleRate), blockSize}, settings, 1.0f, false);
        std::deque<AudioBuffer> in(2, AudioBuffer(blockSize)), out(2, AudioBuffer(blockSize));
        // The pins hold the addresses of the buffers, so the deques must stay alive and unchanged
        // while the processor runs.
        PinBuffers<AudioBuffer const> inPins{{0, &in[0]}, {1, &in[1]}};
        PinBuffers<AudioBuffer> outPins{{0, &out[0]}, {1, &out[1]}};
        RealtimeNotificationQueue notifications;
        row.processor = timeBlocks(
            [&](const float* left, const float* right)
            {
                // Copying into the pin buffers is part of the timed call, as copying into zita's
                // own buffers is on the other side.
                std::copy_n(left, blockSize, in[0].data());
                std::copy_n(right, blockSize, in[1].data());
                ProcessingInfo info{.audioInputs = &inPins, .audioOutputs = &outPins, .notifications = notifications,
                                    .numFrames = blockSize};
                processor.process(info);
            },
            samples);

        // Built only after the processor has been timed: zita's background threads would otherwise
        // count in the processor's process-wide CPU time.
        Zita zita(m, length);
        std::vector<float> outLeft(blockSize), outRight(blockSize);
        row.zita = timeBlocks([&](const float* left, const float* right)
                              { zita.process(left, right, outLeft.data(), outRight.data()); },
                              samples);
        // Turns the mean share back into the calling thread's CPU seconds for the run: 0.01 over
        // 144000 samples is 0.03 s.
        state.SetIterationTime(row.processor.mean * static_cast<double>(samples) / sampleRate);
    }
    state.counters["all threads"] = row.processor.allThreads;
    state.counters["zita all"] = row.zita.allThreads;
    state.counters["ratio"] = row.processor.allThreads / row.zita.allThreads;
    state.counters["worst"] = row.processor.worst;
}

// ---- loading ------------------------------------------------------------------------

struct LoadRow
{
    double load = 0, sndfile = 0;
};
std::map<std::string, LoadRow> loads;
constexpr int runs = 20;

// Writes the same samples as WAV and as FLAC into a fresh temporary directory, so the two rows
// differ only in the file format.
boost::filesystem::path writeFixtures()
{
    auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("ir-bench-%%%%%%");
    boost::filesystem::create_directories(dir);
    const std::uint64_t frames = 10 * 48000;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> value(-1, 1);
    std::vector<double> samples(2 * frames);
    for (std::uint64_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.9 * value(random) * std::exp(-3.0 * static_cast<double>(i / 2) / static_cast<double>(frames));
    for (const auto& [name, format] : {std::pair{"ir.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                                       std::pair{"ir.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24}})
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = format;
        SNDFILE* file = sf_open((dir / name).c_str(), SFM_WRITE, &info);
        if (file == nullptr)
            throw std::runtime_error(sf_strerror(nullptr));
        sf_writef_double(file, samples.data(), static_cast<sf_count_t>(frames));
        sf_close(file);
    }
    return dir;
}

// Wall-clock time, unlike cpuSeconds, so waiting for the file counts too.
double seconds(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void loadRow(benchmark::State& state, std::string name)
{
    // Static, so the fixtures are written once, by whichever load benchmark runs first, and
    // outside the timed calls.
    static const auto dir = writeFixtures();
    const auto path = dir / name;
    LoadRow& row = loads[name];
    for (auto _ : state)
    {
        // The two alternate, so that both see the machine's load of the moment.
        row.load = row.sndfile = 1e9;
        for (int run = 0; run < runs; ++run)
        {
            row.load = std::min(row.load, seconds(
                                              [&]
                                              {
                                                  // The resolver ignores the name it is given and
                                                  // returns the fixture's path.
                                                  auto r = loadImpulseResponse(
                                                      "user://" + name, [&](std::string_view) { return path; }, {});
                                                  if (r.status != ImpulseResponse::Status::Ok || r.channels.size() != 2)
                                                      throw std::runtime_error("the fixture does not load");
                                                  benchmark::DoNotOptimize(r);
                                              }));
            row.sndfile = std::min(row.sndfile, seconds(
                                                    [&]
                                                    {
                                                        // libsndfile expects a zeroed format when reading
                                                        // and fills in the rest. The buffer, 480000 * 2
                                                        // doubles here, is allocated within the timed call.
                                                        SF_INFO info{};
                                                        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
                                                        std::vector<double> data(
                                                            static_cast<std::size_t>(info.frames * info.channels));
                                                        sf_readf_double(file, data.data(), info.frames);
                                                        sf_close(file);
                                                        benchmark::DoNotOptimize(data);
                                                    }));
        }
        // Reports the fastest of the runs, not their sum.
        state.SetIterationTime(row.load);
    }
    state.counters["ratio"] = row.load / row.sndfile;
}

void printTables()
{
    std::printf("\nConvolutionProcessor vs zita-convolver, 48 kHz stereo, %llu-frame blocks\n",
                static_cast<unsigned long long>(blockSize));
    std::printf("(all = CPU s of all threads per s of audio; mean/worst = calling thread per block / block duration)\n");
    std::printf("%-14s | %9s %9s %9s | %9s %9s %9s | %7s\n", "IR  mode", "proc all", "mean", "worst", "zita all",
                "mean", "worst", "ratio");
    for (const auto& [key, row] : rows)
        std::printf("%2d s %-9s | %9.4f %9.4f %9.4f | %9.4f %9.4f %9.4f | %7.3f\n", key.first,
                    key.second ? "stereo" : "direct", row.processor.allThreads, row.processor.mean,
                    row.processor.worst, row.zita.allThreads, row.zita.mean, row.zita.worst,
                    row.processor.allThreads / row.zita.allThreads);
    std::printf("\nloadImpulseResponse vs sf_readf_double, 10 s stereo 24-bit (best of %d, alternating)\n", runs);
    std::printf("%-8s | %9s %9s | %7s\n", "file", "load ms", "sndfile", "ratio");
    for (const auto& [name, row] : loads)
        std::printf("%-8s | %9.2f %9.2f | %7.3f\n", name.c_str(), 1e3 * row.load, 1e3 * row.sndfile,
                    row.load / row.sndfile);
}

} // namespace

// Manual timing means each benchmark must set its iteration time itself, as both functions do. The
// tables are printed last because they read the maps the benchmarks fill; a filtered-out benchmark
// simply has no row.
int main(int argc, char** argv)
{
    for (const int seconds : {1, 5, 10})
        for (const int stereo : {0, 1})
            benchmark::RegisterBenchmark("ConvolutionProcessor/vs_zita", processorRow)
                ->Args({seconds, stereo})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    for (const char* name : {"ir.wav", "ir.flac"})
        benchmark::RegisterBenchmark((std::string("loadImpulseResponse/") + name).c_str(), loadRow, std::string(name))
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTables();
    return 0;
}
