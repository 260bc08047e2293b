// Times every block of the zero-latency partitioned convolution engine and of
// a plain uniformly partitioned overlap-save convolver (every partition the
// size of the block, all work done in the block it belongs to) on the same
// responses and input, and prints mean, 99.9th percentile and maximum cost per
// block as a fraction of the block's duration at 48 kHz, plus max / mean.
//
// Times are the thread's CPU time per call (CLOCK_THREAD_CPUTIME_ID).
// The audio runs for the response length plus --extra_seconds (default 4), so
// every partition is in steady state. Restrict the set with --benchmark_filter.
#include "DSP/Convolution/ConvolutionEngine.h"
#include "Fft/Bits.h"
#include "Fft/RealFft.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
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
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Figures
{
    double mean = 0, p999 = 0, max = 0, constructionMs = 0;
};
std::map<std::string, Figures> results;

template <typename Convolver>
Figures timeBlocks(Convolver& convolver, std::uint64_t channels, std::uint64_t blockSize, std::uint64_t samples)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<std::vector<float>> input(channels, std::vector<float>(blockSize)), output = input;
    std::vector<const float*> in(channels);
    std::vector<float*> out(channels);
    for (std::uint64_t c = 0; c < channels; ++c)
    {
        in[c] = input[c].data();
        out[c] = output[c].data();
    }
    const std::uint64_t blocks = samples / blockSize;
    std::vector<double> seconds(blocks);
    for (std::uint64_t k = 0; k < blocks; ++k)
    {
        for (auto& channel : input)
            for (auto& v : channel)
                v = value(random);
        const double start = threadSeconds();
        if constexpr (std::is_same_v<Convolver, DSP::ConvolutionEngine>)
            convolver.process(in.data(), out.data(), blockSize);
        else
            convolver.process(in.data(), out.data());
        seconds[k] = threadSeconds() - start;
        benchmark::DoNotOptimize(output[0].data());
    }
    const double period = static_cast<double>(blockSize) / sampleRate;
    Figures f;
    for (const double s : seconds)
        f.mean += s;
    f.mean /= static_cast<double>(blocks) * period;
    std::sort(seconds.begin(), seconds.end());
    f.p999 = seconds[std::min<std::size_t>(blocks - 1, static_cast<std::size_t>(0.999 * static_cast<double>(blocks)))] /
             period;
    f.max = seconds.back() / period;
    return f;
}

template <bool Engine>
void convolution(benchmark::State& state)
{
    const auto seconds = static_cast<double>(state.range(0)) / 10.0;
    const auto blockSize = static_cast<std::uint64_t>(state.range(1));
    const auto channels = static_cast<std::uint64_t>(state.range(2));
    const auto length = static_cast<std::uint64_t>(seconds * sampleRate);
    const auto samples = static_cast<std::uint64_t>((seconds + extraSeconds) * sampleRate);
    const DSP::ResponseMatrix matrix = makeMatrix(channels, length);
    Figures f;
    for (auto _ : state)
    {
        const auto built = Clock::now();
        if constexpr (Engine)
        {
            DSP::ConvolutionEngine engine(matrix, blockSize);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - built).count();
            f = timeBlocks(engine, channels, blockSize, samples);
            f.constructionMs = ms;
        }
        else
        {
            UniformConvolver convolver(matrix, blockSize);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - built).count();
            f = timeBlocks(convolver, channels, blockSize, samples);
            f.constructionMs = ms;
        }
        state.SetIterationTime(f.mean * static_cast<double>(samples) / sampleRate);
    }
    state.counters["mean"] = f.mean;
    state.counters["p99.9"] = f.p999;
    state.counters["max"] = f.max;
    state.counters["build ms"] = f.constructionMs;
    char key[64];
    std::snprintf(key, sizeof key, "%4.1f %5llu %llux%llu", seconds, static_cast<unsigned long long>(blockSize),
                  static_cast<unsigned long long>(channels), static_cast<unsigned long long>(channels));
    results[std::string(Engine ? "E " : "U ") + key] = f;
}

void configurations(benchmark::internal::Benchmark* b)
{
    for (const int tenths : {5, 20, 50, 100})
        for (const int block : {32, 64, 128, 512, 1024})
            for (const int channels : {1, 2})
                b->Args({tenths, block, channels});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(convolution<true>)->Name("engine")->Apply(configurations);
BENCHMARK(convolution<false>)->Name("uniform")->Apply(configurations);

void printTable()
{
    std::printf("\nCost per block as a fraction of the block's duration (48 kHz); flat = max / mean\n");
    std::printf("%-18s | %8s %8s %8s %6s %9s | %8s %8s %8s %6s\n", "IR s  block  paths", "mean", "p99.9", "max",
                "flat", "build ms", "mean", "p99.9", "max", "flat");
    std::printf("%-18s | %-44s | %-35s\n", "", "partitioned engine (zero latency)",
                "uniform overlap-save (partition = block)");
    for (const auto& [key, engine] : results)
    {
        if (key[0] != 'E')
            continue;
        const std::string config = key.substr(2);
        std::printf("%-18s | %8.4f %8.4f %8.4f %6.1f %9.1f |", config.c_str(), engine.mean, engine.p999, engine.max,
                    engine.max / engine.mean, engine.constructionMs);
        const auto uniform = results.find("U " + config);
        if (uniform != results.end())
            std::printf(" %8.4f %8.4f %8.4f %6.1f\n", uniform->second.mean, uniform->second.p999, uniform->second.max,
                        uniform->second.max / uniform->second.mean);
        else
            std::printf(" %8s\n", "-");
    }
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--extra_seconds=", 16) == 0)
            extraSeconds = std::atof(argv[i] + 16);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printTable();
    benchmark::Shutdown();
    return 0;
}
