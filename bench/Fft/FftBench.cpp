// Times our complex and real FFTs against FFTW 3 and prints, after the
// Google Benchmark table, the ratio of times (ours / FFTW) per size and the
// staged complex FFT's total and largest step against its one-shot transform.
#include "Fft/ComplexFft.h"
#include "Fft/RealFft.h"
#include "Fft/StagedFft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Vesk::Fft;

template <typename T>
std::vector<T> noise(std::size_t n)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<T> value(-1, 1);
    std::vector<T> v(n);
    for (auto& x : v)
        x = value(random);
    return v;
}

void setSizeCounters(benchmark::State& state, std::uint64_t e)
{
    const double n = static_cast<double>(std::uint64_t{1} << e);
    // Time per N log2 N, printed as seconds with an SI prefix.
    state.counters["per N log2 N"] = benchmark::Counter(
        n * static_cast<double>(e), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename T>
void oursComplex(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    ComplexFft<T> fft(e);
    const auto raw = noise<T>(2 * fft.size());
    std::vector<std::complex<T>> in(fft.size()), out(fft.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = {raw[2 * i], raw[2 * i + 1]};
    for (auto _ : state)
    {
        fft.forward(out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setSizeCounters(state, e);
}

template <typename T>
void oursReal(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    RealFft<T> fft(e);
    const auto in = noise<T>(fft.size());
    std::vector<std::complex<T>> out(fft.spectrumSize());
    for (auto _ : state)
    {
        fft.forward(out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setSizeCounters(state, e);
}

template <typename T>
struct Fftw;

template <>
struct Fftw<float>
{
    using Complex = fftwf_complex;
    using Plan = fftwf_plan;
    static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* p) { fftwf_free(p); }
    static Plan complexPlan(int n, Complex* in, Complex* out)
    {
        return fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    }
    static Plan realPlan(int n, float* in, Complex* out) { return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE); }
    static void execute(Plan p) { fftwf_execute(p); }
    static void destroy(Plan p) { fftwf_destroy_plan(p); }
};

template <>
struct Fftw<double>
{
    using Complex = fftw_complex;
    using Plan = fftw_plan;
    static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void release(void* p) { fftw_free(p); }
    static Plan complexPlan(int n, Complex* in, Complex* out)
    {
        return fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    }
    static Plan realPlan(int n, double* in, Complex* out) { return fftw_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE); }
    static void execute(Plan p) { fftw_execute(p); }
    static void destroy(Plan p) { fftw_destroy_plan(p); }
};

template <typename T, bool Real>
void fftw(benchmark::State& state)
{
    using F = Fftw<T>;
    const auto e = static_cast<std::uint64_t>(state.range(0));
    const int n = 1 << e;
    auto* in = static_cast<T*>(F::alloc(sizeof(T) * 2 * static_cast<std::size_t>(n)));
    auto* out = static_cast<typename F::Complex*>(F::alloc(sizeof(typename F::Complex) * static_cast<std::size_t>(n)));
    typename F::Plan plan = Real ? F::realPlan(n, in, out)
                                 : F::complexPlan(n, reinterpret_cast<typename F::Complex*>(in), out);
    const auto raw = noise<T>(2 * static_cast<std::size_t>(n)); // planning may clobber the arrays
    std::copy(raw.begin(), raw.end(), in);
    for (auto _ : state)
    {
        F::execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    setSizeCounters(state, e);
    F::destroy(plan);
    F::release(in);
    F::release(out);
}

// All steps of a staged forward transform, one after the other.
void stagedComplexAllSteps(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    const auto budget = static_cast<std::uint64_t>(state.range(1));
    StagedComplexFft<float> fft(e, budget);
    const auto raw = noise<float>(2 * fft.size());
    std::vector<std::complex<float>> in(fft.size()), out(fft.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = {raw[2 * i], raw[2 * i + 1]};
    for (auto _ : state)
    {
        for (std::uint64_t s = 0; s < fft.stepCount(); ++s)
            fft.forwardStep(s, out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["steps"] = static_cast<double>(fft.stepCount());
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int e = 4; e <= 16; ++e)
        b->Arg(e);
}

void stagedArgs(benchmark::internal::Benchmark* b)
{
    for (int e = 9; e <= 16; e += 1)
        for (int budget : {300, 2000, 10000, 40000})
            b->Args({e, budget});
}

BENCHMARK(oursComplex<float>)->Name("complex/float/ours")->Apply(sizes);
BENCHMARK(fftw<float, false>)->Name("complex/float/fftw")->Apply(sizes);
BENCHMARK(oursComplex<double>)->Name("complex/double/ours")->Apply(sizes);
BENCHMARK(fftw<double, false>)->Name("complex/double/fftw")->Apply(sizes);
BENCHMARK(oursReal<float>)->Name("real/float/ours")->Apply(sizes);
BENCHMARK(fftw<float, true>)->Name("real/float/fftw")->Apply(sizes);
BENCHMARK(oursReal<double>)->Name("real/double/ours")->Apply(sizes);
BENCHMARK(fftw<double, true>)->Name("real/double/fftw")->Apply(sizes);
BENCHMARK(stagedComplexAllSteps)->Name("staged/float/allSteps")->Apply(stagedArgs);
BENCHMARK(oursComplex<float>)->Name("staged/float/oneShot")->DenseRange(9, 16);

// Collects the real time of every run so the comparison can be printed.
class Collector : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

template <typename... Args>
std::string key(const char* format, Args... args)
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

void printRatios(const Collector& c)
{
    std::printf("\nTime ratio ours / FFTW (FFTW_MEASURE), forward transforms; < 1 means we are faster\n");
    std::printf("%6s %14s %14s %14s %14s\n", "N", "complex float", "complex double", "real float", "real double");
    for (int e = 4; e <= 16; ++e)
    {
        std::printf("%6d", 1 << e);
        for (const char* kind : {"complex/float", "complex/double", "real/float", "real/double"})
        {
            const auto ours = c.times.find(key("%s/ours/%d", kind, e));
            const auto ref = c.times.find(key("%s/fftw/%d", kind, e));
            if (ours == c.times.end() || ref == c.times.end())
                std::printf(" %14s", "-");
            else
                std::printf(" %14.2f", ours->second / ref->second);
        }
        std::printf("\n");
    }
    std::printf("\nStaged complex float FFT: all steps / one-shot transform\n");
    std::printf("%6s %8s %8s %8s %8s\n", "N", "b=300", "b=2000", "b=10000", "b=40000");
    for (int e = 9; e <= 16; ++e)
    {
        std::printf("%6d", 1 << e);
        const auto one = c.times.find(key("staged/float/oneShot/%d", e));
        for (int budget : {300, 2000, 10000, 40000})
        {
            const auto all = c.times.find(key("staged/float/allSteps/%d/%d", e, budget));
            if (one == c.times.end() || all == c.times.end())
                std::printf(" %8s", "-");
            else
                std::printf(" %8.2f", all->second / one->second);
        }
        std::printf("\n");
    }
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printRatios(collector);
    benchmark::Shutdown();
    return 0;
}
