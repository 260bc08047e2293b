// Times every block of the zero-latency partitioned convolution engine, of a
// plain uniformly partitioned overlap-save convolver (every partition the size
// of the block, all work done in the block it belongs to) and of zita-convolver
// on the same responses and input, and prints mean, 99.9th percentile and
// maximum cost per block as a fraction of the block's duration at 48 kHz.
//
// Times are the calling thread's CPU time per call (CLOCK_THREAD_CPUTIME_ID).
// zita-convolver computes its longer partitions on its own background threads
// (SCHED_OTHER here), so its per-block figures are what the audio thread pays;
// its mean over all of its threads (CLOCK_PROCESS_CPUTIME_ID over the whole
// run) is printed beside them. The blocks are fed faster than real time, so it
// runs in its synchronous (freewheeling) mode, process(true): the audio thread
// waits for a background partition that is not yet done instead of dropping
// it; waiting costs no CPU time, so the per-block figures are those of a
// real-time run. Its smallest partition is the block, but at least 64 frames
// (its minimum); when that exceeds the block, the first partition also runs in
// background and adds latency.
//
// The audio runs for the response length plus --extra_seconds (default 4), so
// every partition is in steady state. Every output is compared with the
// engine's over half a second (best alignment), which checks that the
// references convolve the same responses. Restrict with --benchmark_filter
// (keep the engine in: the comparison needs it). With --benchmark_repetitions=N
// (and --benchmark_enable_random_interleaving=true) the tables and the goal
// lines give medians over the repetitions, the goal lines with their range.
#include "DSP/Convolution/ConvolutionEngine.h"
#include "Fft/Bits.h"
#include "Fft/RealFft.h"

#include <benchmark/benchmark.h>
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using namespace Vesk;
using Clock = std::chrono::steady_clock;

constexpr double sampleRate = 48000.0;
double extraSeconds = 4.0;

// Uniformly partitioned overlap-save: partitions of B samples, FFTs of 2B,
// a frequency-domain delay line of input spectra per input.
class UniformConvolver
{
public:
    UniformConvolver(const DSP::ResponseMatrix& matrix, std::uint64_t blockSize)
        : inputs_(matrix.inputs()), outputs_(matrix.outputs()), b_(blockSize), bins_(b_ + 1),
          fft_(Fft::floorLog2(2 * b_)), partitions_((matrix.length() + b_ - 1) / b_)
    {
        std::vector<float> time(2 * b_);
        for (std::uint64_t o = 0; o < outputs_; ++o)
            for (std::uint64_t i = 0; i < inputs_; ++i)
            {
                std::vector<std::complex<float>> spectra;
                if (const auto& response = matrix.response(i, o))
                {
                    spectra.resize(partitions_ * bins_);
                    for (std::uint64_t k = 0; k < partitions_; ++k)
                    {
                        std::fill(time.begin(), time.end(), 0.0f);
                        for (std::uint64_t t = 0; t < b_ && k * b_ + t < response->size(); ++t)
                            time[t] = static_cast<float>((*response)[k * b_ + t] / static_cast<double>(2 * b_));
                        fft_.forward(spectra.data() + k * bins_, time.data());
                    }
                }
                paths_.push_back(std::move(spectra));
            }
        for (std::uint64_t i = 0; i < inputs_; ++i)
        {
            history_.emplace_back(2 * b_, 0.0f);
            delayLine_.emplace_back(partitions_ * bins_);
        }
        accumulator_.resize(bins_);
        outputTime_.resize(2 * b_);
    }

    // Exactly one block of B samples per call.
    void process(const float* const* in, float* const* out) noexcept
    {
        head_ = (head_ + partitions_ - 1) % partitions_;
        for (std::uint64_t i = 0; i < inputs_; ++i)
        {
            auto& h = history_[i];
            std::copy(h.begin() + static_cast<std::ptrdiff_t>(b_), h.end(), h.begin());
            std::copy(in[i], in[i] + b_, h.begin() + static_cast<std::ptrdiff_t>(b_));
            fft_.forward(delayLine_[i].data() + head_ * bins_, h.data());
        }
        for (std::uint64_t o = 0; o < outputs_; ++o)
        {
            std::fill(accumulator_.begin(), accumulator_.end(), std::complex<float>());
            float* acc = reinterpret_cast<float*>(accumulator_.data());
            for (std::uint64_t i = 0; i < inputs_; ++i)
            {
                const auto& spectra = paths_[o * inputs_ + i];
                if (spectra.empty())
                    continue;
                for (std::uint64_t k = 0; k < partitions_; ++k)
                {
                    const float* x = reinterpret_cast<const float*>(delayLine_[i].data() +
                                                                    ((head_ + k) % partitions_) * bins_);
                    const float* h = reinterpret_cast<const float*>(spectra.data() + k * bins_);
                    for (std::uint64_t j = 0; j < 2 * bins_; j += 2)
                    {
                        acc[j] += x[j] * h[j] - x[j + 1] * h[j + 1];
                        acc[j + 1] += x[j] * h[j + 1] + x[j + 1] * h[j];
                    }
                }
            }
            fft_.inverse(outputTime_.data(), accumulator_.data());
            std::copy(outputTime_.begin() + static_cast<std::ptrdiff_t>(b_), outputTime_.end(), out[o]);
        }
    }

private:
    std::uint64_t inputs_, outputs_, b_, bins_;
    Fft::RealFft<float> fft_;
    std::uint64_t partitions_;
    std::uint64_t head_ = 0;
    std::vector<std::vector<std::complex<float>>> paths_;
    std::vector<std::vector<float>> history_;
    std::vector<std::vector<std::complex<float>>> delayLine_;
    std::vector<std::complex<float>> accumulator_;
    std::vector<float> outputTime_;
};

// zita-convolver in its synchronous mode; process copies one block in and
// out of its buffers.
class ZitaConvolver
{
public:
    ZitaConvolver(const DSP::ResponseMatrix& matrix, std::uint64_t blockSize)
        : inputs_(static_cast<std::uint32_t>(matrix.inputs())), outputs_(static_cast<std::uint32_t>(matrix.outputs())),
          blockSize_(blockSize)
    {
        // Options before configure: they are given to the partition levels it creates.
        convolver_.set_options(Convproc::OPT_FFTW_MEASURE | Convproc::OPT_LATE_CONTIN);
        const auto quantum = static_cast<std::uint32_t>(blockSize);
        const auto minimum = static_cast<std::uint32_t>(firstPartition(blockSize));
        if (convolver_.configure(inputs_, outputs_, static_cast<std::uint32_t>(matrix.length()), quantum, minimum,
                                 Convproc::MAXPART, 1.0f) != 0)
            throw std::runtime_error("zita-convolver refuses the configuration");
        std::vector<float> data;
        for (std::uint32_t o = 0; o < outputs_; ++o)
            for (std::uint32_t i = 0; i < inputs_; ++i)
                if (const auto& response = matrix.response(i, o))
                {
                    data.assign(std::begin(*response), std::end(*response));
                    if (convolver_.impdata_create(i, o, 1, data.data(), 0, static_cast<std::int32_t>(data.size())) != 0)
                        throw std::runtime_error("zita-convolver refuses the response");
                }
        if (convolver_.start_process(0, SCHED_OTHER) != 0)
            throw std::runtime_error("zita-convolver does not start");
    }

    ~ZitaConvolver()
    {
        convolver_.stop_process();
        while (!convolver_.check_stop())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        convolver_.cleanup();
    }

    // Its smallest partition: the block, but at least its minimum.
    static std::uint64_t firstPartition(std::uint64_t blockSize)
    {
        return std::max<std::uint64_t>(blockSize, Convproc::MINPART);
    }

    ZitaConvolver(const ZitaConvolver&) = delete;
    ZitaConvolver& operator=(const ZitaConvolver&) = delete;

    void process(const float* const* in, float* const* out) noexcept
    {
        for (std::uint32_t i = 0; i < inputs_; ++i)
            std::copy(in[i], in[i] + blockSize_, convolver_.inpdata(i));
        convolver_.process(true);
        for (std::uint32_t o = 0; o < outputs_; ++o)
            std::copy(convolver_.outdata(o), convolver_.outdata(o) + blockSize_, out[o]);
    }


private:
    Convproc convolver_;
    std::uint32_t inputs_, outputs_;
    std::uint64_t blockSize_;
};

DSP::ResponseMatrix makeMatrix(std::uint64_t channels, std::uint64_t length)
{
    std::mt19937 random(static_cast<unsigned>(length));
    std::uniform_real_distribution<double> value(-1, 1);
    DSP::ResponseMatrix matrix(channels, channels);
    for (std::uint64_t o = 0; o < channels; ++o)
        for (std::uint64_t i = 0; i < channels; ++i)
        {
            auto response = std::make_shared<std::valarray<double>>(length);
            for (std::uint64_t k = 0; k < length; ++k)
                (*response)[k] = value(random) * std::exp(-6.9 * static_cast<double>(k) / static_cast<double>(length));
            matrix.set(i, o, std::move(response));
        }
    return matrix;
}

// CPU time of this thread: on a shared machine wall-clock times per block are
// dominated by preemption, which says nothing about the convolver.
double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Output kept for the comparison with the engine: from 1 s on, half a second
// plus room for the reference's latency.
constexpr std::uint64_t checkStart = 48000, checkLength = 24000, checkLatency = 4096;

struct Figures
{
    double mean = 0, p999 = 0, max = 0, allThreadsMean = 0, constructionMs = 0;
    std::vector<std::vector<float>> window; // per output channel
};

enum class Kind
{
    engine,
    uniform,
    zita
};

struct Result
{
    Figures figures;
    double relativeError = -1; // RMS of the difference to the engine / RMS of the engine, best alignment
    std::uint64_t latency = 0; // that alignment, in samples
};

// One benchmarked configuration, ordered as the tables list them.
struct Config
{
    std::int64_t tenthsOfSeconds, blockSize, channels;
    auto operator<=>(const Config&) const = default;
};
std::map<Config, Result> results[3];

// Every repetition's figures, for medians and spreads.
struct Costs
{
    double mean, p999, max, allThreadsMean;
};
std::map<Config, std::vector<Costs>> repetitions[3];

struct Spread
{
    double median = std::nan(""), low = std::nan(""), high = std::nan("");
};

Spread spreadOf(Kind kind, const Config& config, double Costs::*field)
{
    const auto& map = repetitions[static_cast<int>(kind)];
    const auto it = map.find(config);
    if (it == map.end() || it->second.empty())
        return {};
    std::vector<double> values;
    for (const Costs& c : it->second)
        values.push_back(c.*field);
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    return {median, values.front(), values.back()};
}

const Result* find(Kind kind, const Config& config)
{
    const auto& map = results[static_cast<int>(kind)];
    const auto it = map.find(config);
    return it == map.end() ? nullptr : &it->second;
}

template <typename Process>
Figures timeBlocks(Process&& process, std::uint64_t channels, std::uint64_t blockSize, std::uint64_t samples)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1, 1);
    const std::uint64_t blocks = samples / blockSize;
    std::vector<std::vector<float>> input(channels, std::vector<float>(blocks * blockSize));
    for (auto& channel : input)
        for (auto& v : channel)
            v = value(random);
    std::vector<std::vector<float>> output(channels, std::vector<float>(blockSize));
    std::vector<const float*> in(channels);
    std::vector<float*> out(channels);
    for (std::uint64_t c = 0; c < channels; ++c)
        out[c] = output[c].data();
    Figures f;
    f.window.assign(channels, std::vector<float>(checkLength + checkLatency));
    std::vector<double> seconds(blocks);
    const double allThreadsStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (std::uint64_t k = 0; k < blocks; ++k)
    {
        for (std::uint64_t c = 0; c < channels; ++c)
            in[c] = input[c].data() + k * blockSize;
        const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        process(in.data(), out.data());
        seconds[k] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        for (std::uint64_t t = 0; t < blockSize; ++t)
        {
            const std::uint64_t at = k * blockSize + t;
            if (at >= checkStart && at < checkStart + checkLength + checkLatency)
                for (std::uint64_t c = 0; c < channels; ++c)
                    f.window[c][at - checkStart] = output[c][t];
        }
    }
    const double period = static_cast<double>(blockSize) / sampleRate;
    f.allThreadsMean =
        (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - allThreadsStart) / (static_cast<double>(blocks) * period);
    for (const double s : seconds)
        f.mean += s;
    f.mean /= static_cast<double>(blocks) * period;
    std::sort(seconds.begin(), seconds.end());
    f.p999 = seconds[std::min<std::size_t>(blocks - 1, static_cast<std::size_t>(0.999 * static_cast<double>(blocks)))] /
             period;
    f.max = seconds.back() / period;
    return f;
}

// Best alignment of a reference's output window with the engine's.
void compareWithEngine(Result& result, const Figures& engine)
{
    double energy = 0;
    for (const auto& channel : engine.window)
        for (std::uint64_t t = 0; t < checkLength; ++t)
            energy += static_cast<double>(channel[t]) * channel[t];
    double best = -1;
    for (std::uint64_t lag = 0; lag <= checkLatency; ++lag)
    {
        double difference = 0;
        for (std::size_t c = 0; c < engine.window.size(); ++c)
            for (std::uint64_t t = 0; t < checkLength; ++t)
            {
                const double d = static_cast<double>(result.figures.window[c][t + lag]) - engine.window[c][t];
                difference += d * d;
            }
        if (best < 0 || difference < best)
        {
            best = difference;
            result.latency = lag;
        }
    }
    result.relativeError = std::sqrt(best / energy);
}

template <Kind kind>
void convolution(benchmark::State& state)
{
    const Config config{state.range(0), state.range(1), state.range(2)};
    const auto seconds = static_cast<double>(config.tenthsOfSeconds) / 10.0;
    const auto blockSize = static_cast<std::uint64_t>(config.blockSize);
    const auto channels = static_cast<std::uint64_t>(config.channels);
    const auto length = static_cast<std::uint64_t>(seconds * sampleRate);
    const auto samples = static_cast<std::uint64_t>((seconds + extraSeconds) * sampleRate);
    const DSP::ResponseMatrix matrix = makeMatrix(channels, length);
    Figures f;
    for (auto _ : state)
    {
        const auto built = Clock::now();
        const auto buildMs = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - built).count(); };
        double ms = 0;
        if constexpr (kind == Kind::engine)
        {
            DSP::ConvolutionEngine engine(matrix, blockSize);
            ms = buildMs();
            f = timeBlocks([&](const float* const* in, float* const* out) { engine.process(in, out, blockSize); },
                           channels, blockSize, samples);
        }
        else
        {
            std::conditional_t<kind == Kind::uniform, UniformConvolver, ZitaConvolver> convolver(matrix, blockSize);
            ms = buildMs();
            f = timeBlocks([&](const float* const* in, float* const* out) { convolver.process(in, out); }, channels,
                           blockSize, samples);
        }
        f.constructionMs = ms;
        state.SetIterationTime(f.mean * static_cast<double>(samples) / sampleRate);
    }
    state.counters["mean"] = f.mean;
    state.counters["p99.9"] = f.p999;
    state.counters["max"] = f.max;
    state.counters["build ms"] = f.constructionMs;
    Result result{std::move(f)};
    repetitions[static_cast<int>(kind)][config].push_back(
        {result.figures.mean, result.figures.p999, result.figures.max, result.figures.allThreadsMean});
    results[static_cast<int>(kind)][config] = std::move(result);
}

// The three convolvers of one configuration run one after the other, so that
// they share the machine's load of the moment (or interleaved at random with
// --benchmark_enable_random_interleaving); the references are compared with
// the engine's output of the last repetition once all have run.
void registerConfigurations()
{
    for (const int tenths : {5, 20, 50, 100})
        for (const int block : {32, 64, 128, 512, 1024})
            for (const int channels : {1, 2})
                for (const auto& [name, function] : {std::pair{"engine", &convolution<Kind::engine>},
                                                     std::pair{"uniform", &convolution<Kind::uniform>},
                                                     std::pair{"zita", &convolution<Kind::zita>}})
                    benchmark::RegisterBenchmark(name, function)
                        ->Args({tenths, block, channels})
                        ->Iterations(1)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
}

void printConfig(const Config& c)
{
    std::printf("%4.1f %5lld %lldx%lld    ", static_cast<double>(c.tenthsOfSeconds) / 10.0,
                static_cast<long long>(c.blockSize), static_cast<long long>(c.channels),
                static_cast<long long>(c.channels));
}

// Medians over the repetitions.
void printCosts(Kind kind, const Config& config, bool allThreads)
{
    if (find(kind, config) == nullptr)
        std::printf(" | %8s %8s %8s", "-", "-", "-");
    else
        std::printf(" | %8.4f %8.4f %8.4f", spreadOf(kind, config, &Costs::mean).median,
                    spreadOf(kind, config, &Costs::p999).median, spreadOf(kind, config, &Costs::max).median);
    if (allThreads)
    {
        if (find(kind, config) == nullptr)
            std::printf(" %8s", "-");
        else
            std::printf(" %8.4f", spreadOf(kind, config, &Costs::allThreadsMean).median);
    }
}

void printTable()
{
    // The references' outputs against the engine's, whichever ran first.
    for (const Kind kind : {Kind::uniform, Kind::zita})
        for (auto& [config, result] : results[static_cast<int>(kind)])
            if (const Result* engine = find(Kind::engine, config))
                compareWithEngine(result, engine->figures);

    std::set<Config> configs;
    for (const auto& map : results)
        for (const auto& entry : map)
            configs.insert(entry.first);

    std::printf("\nCost per block as a fraction of the block's duration (48 kHz), median over the repetitions: CPU\n"
                "time of the calling thread per call. zita: process(true), longer partitions on its own threads (SCHED_OTHER); \"all\" = mean\n"
                "CPU time of all its threads per block period.\n");
    std::printf("%-18s | %-26s | %-26s | %-35s\n", "", "partitioned engine", "uniform overlap-save",
                "zita-convolver");
    std::printf("%-18s | %8s %8s %8s | %8s %8s %8s | %8s %8s %8s %8s\n", "IR s  block  paths", "mean", "p99.9",
                "max", "mean", "p99.9", "max", "mean", "p99.9", "max", "all");
    for (const auto& config : configs)
    {
        printConfig(config);
        printCosts(Kind::engine, config, false);
        printCosts(Kind::uniform, config, false);
        printCosts(Kind::zita, config, true);
        std::printf("\n");
    }

    std::printf("\nConstruction time in ms on the building thread, and each reference's output against the engine's\n"
                "(RMS of the difference / RMS, at the best alignment; the alignment is the reference's latency).\n");
    std::printf("%-18s | %9s %9s %9s | %9s %8s | %9s %8s %9s\n", "IR s  block  paths", "engine", "uniform", "zita",
                "uniform", "latency", "zita", "latency", "zita part");
    for (const auto& config : configs)
    {
        printConfig(config);
        std::printf(" |");
        for (const Kind kind : {Kind::engine, Kind::uniform, Kind::zita})
            if (const Result* r = find(kind, config))
                std::printf(" %9.1f", r->figures.constructionMs);
            else
                std::printf(" %9s", "-");
        for (const Kind kind : {Kind::uniform, Kind::zita})
        {
            std::printf(" |");
            const Result* r = find(kind, config);
            if (r != nullptr && r->relativeError >= 0)
                std::printf(" %9.1e %8llu", r->relativeError, static_cast<unsigned long long>(r->latency));
            else
                std::printf(" %9s %8s", "-", "-");
        }
        std::printf(" %9llu\n", static_cast<unsigned long long>(
                                    ZitaConvolver::firstPartition(static_cast<std::uint64_t>(config.blockSize))));
    }
}
const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// The engine's goals beside their references, from the same run; figures are
// medians over the repetitions, with their range in brackets.
void printGoals()
{
    std::printf("\nGoals (engine against its reference in this run, medians over %zu repetition(s)):\n",
                repetitions[static_cast<int>(Kind::engine)].empty()
                    ? std::size_t{0}
                    : repetitions[static_cast<int>(Kind::engine)].begin()->second.size());

    // Mean CPU against zita's mean over all its threads, blocks 512-1024.
    double worstMean = 0;
    Config worstMeanConfig{};
    bool anyMean = false;
    for (const auto& [config, runs] : repetitions[static_cast<int>(Kind::engine)])
    {
        const Spread zita = spreadOf(Kind::zita, config, &Costs::allThreadsMean);
        if (config.blockSize < 512 || !(zita.median > 0))
            continue;
        const double relative = spreadOf(Kind::engine, config, &Costs::mean).median / zita.median;
        if (!anyMean || relative > worstMean)
            worstMean = relative, worstMeanConfig = config;
        anyMean = true;
    }
    if (anyMean)
    {
        const Spread engine = spreadOf(Kind::engine, worstMeanConfig, &Costs::mean);
        const Spread zita = spreadOf(Kind::zita, worstMeanConfig, &Costs::allThreadsMean);
        std::printf("  mean CPU / zita's mean over all its threads, blocks 512-1024, largest: %.2f at ", worstMean);
        printConfig(worstMeanConfig);
        std::printf("(engine %.4f [%.4f-%.4f], zita all %.4f [%.4f-%.4f]); goal <= 1.0: %s\n", engine.median,
                    engine.low, engine.high, zita.median, zita.low, zita.high, verdict(worstMean <= 1.0));
    }

    // Worst block against the block's duration, every configuration.
    double worstBlock = -1;
    Config worstBlockConfig{};
    for (const auto& [config, runs] : repetitions[static_cast<int>(Kind::engine)])
    {
        const double max = spreadOf(Kind::engine, config, &Costs::max).median;
        if (max > worstBlock)
            worstBlock = max, worstBlockConfig = config;
    }
    if (worstBlock >= 0)
    {
        const Spread engine = spreadOf(Kind::engine, worstBlockConfig, &Costs::max);
        const Spread zita = spreadOf(Kind::zita, worstBlockConfig, &Costs::max);
        std::printf("  worst block / block duration, every configuration, largest: %.3f [%.3f-%.3f] at ", worstBlock,
                    engine.low, engine.high);
        printConfig(worstBlockConfig);
        std::printf("(zita's audio thread there: %.3f); goal <= 0.35: %s\n", zita.median, verdict(worstBlock <= 0.35));
    }
    const Config longest{100, 32, 2};
    if (find(Kind::engine, longest) != nullptr)
    {
        const Spread engine = spreadOf(Kind::engine, longest, &Costs::max);
        const Spread zita = spreadOf(Kind::zita, longest, &Costs::max);
        std::printf("  10 s 2x2, 32-frame blocks, worst block / block duration: %.3f [%.3f-%.3f] (goal <= 0.35: %s; "
                    "zita's audio thread: %.3f)\n",
                    engine.median, engine.low, engine.high, verdict(engine.median <= 0.35), zita.median);
    }

    double worstRatio = 0, zitaWorstRatio = 0;
    Config worstConfig{}, zitaWorstConfig{};
    for (const auto& [config, runs] : repetitions[static_cast<int>(Kind::engine)])
    {
        const double ratio =
            spreadOf(Kind::engine, config, &Costs::p999).median / spreadOf(Kind::engine, config, &Costs::mean).median;
        if (ratio > worstRatio)
            worstRatio = ratio, worstConfig = config;
        if (find(Kind::zita, config) != nullptr)
        {
            const double zitaRatio =
                spreadOf(Kind::zita, config, &Costs::p999).median / spreadOf(Kind::zita, config, &Costs::mean).median;
            if (zitaRatio > zitaWorstRatio)
                zitaWorstRatio = zitaRatio, zitaWorstConfig = config;
        }
    }
    if (worstRatio > 0)
    {
        std::printf("  p99.9 / mean, largest over every measured configuration: %.2f at ", worstRatio);
        printConfig(worstConfig);
        std::printf("(goal <= 4: %s; zita's audio thread: %.2f at ", verdict(worstRatio <= 4.0), zitaWorstRatio);
        printConfig(zitaWorstConfig);
        std::printf(")\n");
    }
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--extra_seconds=", 16) == 0)
            extraSeconds = std::atof(argv[i] + 16);
    registerConfigurations();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printTable();
    printGoals();
    benchmark::Shutdown();
    return 0;
}
