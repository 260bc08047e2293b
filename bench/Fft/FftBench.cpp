// Times our complex and real FFTs against FFTW 3 and KissFFT (KissFftBench.cpp)
// and prints, after the Google Benchmark table, one line per size with the
// three times and the ratios ours / FFTW and ours / KissFFT, then the staged
// complex FFT's total against its one-shot transform, and last the goal rows:
// each worst ratio beside its goal and its verdict. Our transforms run with the kernel set the
// processor selects ("ours") and with the baseline SSE2 set forced ("sse2"),
// so the gain of the wide kernels is measured in the same run. On a shared machine run
// it with --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// so that load changes spread over all transforms alike.
#include "FftBenchSupport.h"
#include "Fft/ComplexFft.h"
#include "Fft/KernelSet.h"
#include "Fft/RealFft.h"
#include "Fft/StagedFft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

namespace
{
using namespace Vesk::Fft;
using FftBench::complexNoise;
using FftBench::noise;
using FftBench::sizes;
using FftBench::timeTransform;

// Builds the transform with `set` forced (the selected set when null).
template <typename Transform>
Transform build(std::uint64_t e, std::optional<KernelSet> set)
{
    // The override is shared state, set only while the constructor runs and undone before any
    // timing. The sse2 figures therefore rely on a transform choosing its kernels when it is
    // built, not at each call.
    forceKernelSet(set);
    Transform fft(e);
    forceKernelSet(std::nullopt);
    return fft;
}

// Baseline selects the row: false times the processor's own kernel set, true the forced SSE2 set.
// Building happens before timeTransform, so setup cost stays out of the figure.
template <typename T, bool Baseline = false>
void oursComplex(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    auto fft = build<ComplexFft<T>>(e, Baseline ? std::optional(KernelSet::Sse2) : std::nullopt);
    const auto in = complexNoise<T>(fft.size());
    std::vector<std::complex<T>> out(fft.size());
    timeTransform(state, e, out.data(), [&] { fft.forward(out.data(), in.data()); });
}

template <typename T, bool Baseline = false>
void oursReal(benchmark::State& state)
{
    const auto e = static_cast<std::uint64_t>(state.range(0));
    auto fft = build<RealFft<T>>(e, Baseline ? std::optional(KernelSet::Sse2) : std::nullopt);
    const auto in = noise<T>(fft.size());
    // A real transform returns only the non-redundant half of the spectrum, so the output is sized
    // by spectrumSize() and not by size().
    std::vector<std::complex<T>> out(fft.spectrumSize());
    timeTransform(state, e, out.data(), [&] { fft.forward(out.data(), in.data()); });
}

// Left undefined on purpose of use: only the float and double specialisations exist, and another
// type fails to compile.
template <typename T>
struct Fftw;

// FFTW has separate C functions and types per precision (fftwf_ and fftw_). These wrappers give
// both the same names so that one benchmark template serves them.
template <>
struct Fftw<float>
{
    using Complex = fftwf_complex;
    using Plan = fftwf_plan;
    static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* p) { fftwf_free(p); }
    static Plan complexPlan(int n, Complex* in, Complex* out)
    {
        // FFTW_MEASURE runs trial transforms on the given arrays to pick a plan. That is slow and
        // overwrites them, so planning stays outside the timed loop and input is written
        // afterwards.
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
    // Two scalars per point fit n complex values, since FFTW's complex type is an array of two
    // scalars. The real transform reads just the first n of them.
    auto* in = static_cast<T*>(F::alloc(sizeof(T) * 2 * static_cast<std::size_t>(n)));
    // Large enough for either kind: the complex transform writes n values, the real one n/2 + 1,
    // for example 9 of 16 when e is 4.
    auto* out = static_cast<typename F::Complex*>(F::alloc(sizeof(typename F::Complex) * static_cast<std::size_t>(n)));
    typename F::Plan plan = Real ? F::realPlan(n, in, out)
                                 : F::complexPlan(n, reinterpret_cast<typename F::Complex*>(in), out);
    // The generator's seed is fixed, so these are the values complexNoise gives our complex
    // transform, and the first n equal the noise(n) of the real one. Both libraries thus work on
    // the same input.
    const auto raw = noise<T>(2 * static_cast<std::size_t>(n)); // planning may clobber the arrays
    std::copy(raw.begin(), raw.end(), in);
    timeTransform(state, e, out, [&] { F::execute(plan); });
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
    const auto in = complexNoise<float>(fft.size());
    std::vector<std::complex<float>> out(fft.size());
    for (auto _ : state)
    {
        // One pass of the timed loop runs steps 0 to stepCount() - 1 in order, which is one whole
        // transform, so its time compares directly with the one-shot row.
        for (std::uint64_t s = 0; s < fft.stepCount(); ++s)
            fft.forwardStep(s, out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["steps"] = static_cast<double>(fft.stepCount());
}

// Used to register the runs and again to look them up. The column titles of the staged table in
// printRatios are written out by hand and must follow any change here.
const int stagedBudgets[] = {300, 2000, 10000, 40000};

// Eight sizes by four budgets give 32 runs, named like staged/float/allSteps/9/300, size exponent
// first.
void stagedArgs(benchmark::internal::Benchmark* b)
{
    for (int e = 9; e <= 16; e += 1)
        for (const int budget : stagedBudgets)
            b->Args({e, budget});
}

// These names are also lookup keys: the library appends the argument, as in complex/float/ours/10,
// and the printing code rebuilds the same text. A renamed row is no longer found and counts as
// unmeasured.
BENCHMARK(oursComplex<float>)->Name("complex/float/ours")->Apply(sizes);
BENCHMARK(oursComplex<float, true>)->Name("complex/float/sse2")->Apply(sizes);
BENCHMARK(fftw<float, false>)->Name("complex/float/fftw")->Apply(sizes);
BENCHMARK(oursComplex<double>)->Name("complex/double/ours")->Apply(sizes);
BENCHMARK(oursComplex<double, true>)->Name("complex/double/sse2")->Apply(sizes);
BENCHMARK(fftw<double, false>)->Name("complex/double/fftw")->Apply(sizes);
BENCHMARK(oursReal<float>)->Name("real/float/ours")->Apply(sizes);
BENCHMARK(oursReal<float, true>)->Name("real/float/sse2")->Apply(sizes);
BENCHMARK(fftw<float, true>)->Name("real/float/fftw")->Apply(sizes);
BENCHMARK(oursReal<double>)->Name("real/double/ours")->Apply(sizes);
BENCHMARK(oursReal<double, true>)->Name("real/double/sse2")->Apply(sizes);
BENCHMARK(fftw<double, true>)->Name("real/double/fftw")->Apply(sizes);
BENCHMARK(stagedComplexAllSteps)->Name("staged/float/allSteps")->Apply(stagedArgs);
// The same function as complex/float/ours, registered again next to the staged rows so that their
// ratio has its own reference, for e = 9 to 16.
BENCHMARK(oursComplex<float>)->Name("staged/float/oneShot")->DenseRange(9, 16);

// Collects the CPU time of every run so the comparison can be printed; on a
// shared machine it is less disturbed by preemption than the real time. Of
// several repetitions the fastest counts.
class Collector : public benchmark::ConsoleReporter
{
public:
    // Colours only on a terminal, as the library's own reporter does by default.
    Collector() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    // Benchmark name to fastest CPU time per iteration. The unit is nanoseconds because no
    // benchmark here sets another; giving one a Unit would distort its ratios.
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Aggregates such as mean and median arrive here too and are skipped. For repeats of 120,
        // 110 and 115 ns the first is inserted, the second lowers the entry to 110 and the third
        // leaves it.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
            {
                const auto [it, added] = times.emplace(run.benchmark_name(), run.GetAdjustedCPUTime());
                if (!added)
                    it->second = std::min(it->second, run.GetAdjustedCPUTime());
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Names longer than 95 characters would be cut and then not found; the longest built here,
// staged/float/allSteps/16/40000, has 30.
template <typename... Args>
std::string key(const char* format, Args... args)
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// Zero stands for a benchmark that did not run, for example under a filter, and the callers below
// test for it before dividing.
double find(const Collector& c, const std::string& name)
{
    const auto it = c.times.find(name);
    return it == c.times.end() ? 0.0 : it->second;
}

// Both branches print ten characters, so the columns stay aligned when a time is absent.
void printRatio(double ours, double ref)
{
    if (ours > 0 && ref > 0)
        std::printf(" %9.2f", ours / ref);
    else
        std::printf(" %9s", "-");
}

// The worst ratio ours / reference over N = 2^first .. 2^last, 0 when unmeasured.
double worstRatio(const Collector& c, const char* kind, const char* reference, int first, int last)
{
    // A size counts only if both times exist. Ratios of 1.2, 0.9 and 1.4 give 1.4, and a filtered
    // run gives the worst of what it measured, not of the full range.
    double worst = 0;
    for (int e = first; e <= last; ++e)
    {
        const double ours = find(c, key("%s/ours/%d", kind, e));
        const double ref = find(c, key("%s/%s/%d", kind, reference, e));
        if (ours > 0 && ref > 0)
            worst = std::max(worst, ours / ref);
    }
    return worst;
}

// All steps of the staged transform / its one-shot transform for N = 2^e and
// a budget, 0 when unmeasured.
double stagedRatio(const Collector& c, int e, int budget)
{
    const double one = find(c, key("staged/float/oneShot/%d", e));
    const double all = find(c, key("staged/float/allSteps/%d/%d", e, budget));
    // For example, 130 ns for all steps against 100 ns for one shot gives 1.3, the overhead of
    // splitting the work.
    return one > 0 && all > 0 ? all / one : 0.0;
}

// The worst of those ratios over every size and budget measured.
double worstStaged(const Collector& c)
{
    // An unmeasured pair yields 0 and so cannot raise the maximum.
    double worst = 0;
    for (int e = 9; e <= 16; ++e)
        for (const int budget : stagedBudgets)
            worst = std::max(worst, stagedRatio(c, e, budget));
    return worst;
}

void printGoal(const char* what, double worst, double goal)
{
    // The verdict uses the unrounded ratio, and equality passes: against a goal of 1.5, a worst of
    // 1.504 prints as 1.50 and is still not met.
    if (worst == 0)
        std::printf("%-58s %9s %9.2f   (not measured)\n", what, "-", goal);
    else
        std::printf("%-58s %9.2f %9.2f   %s\n", what, worst, goal, worst <= goal ? "met" : "NOT met");
}

void printGoals(const Collector& c)
{
    // The title has 47 characters; the 11 padding spaces bring it to the 58-wide label column of
    // printGoal.
    std::printf("\nGoals (worst ratio of this run beside its goal)%*s %9s %9s\n", 11, "", "worst", "goal");
    // The range arguments are exponents: 6 and 12 mean N = 64 to 4096.
    printGoal("complex float ours / FFTW, N = 64 .. 4096", worstRatio(c, "complex/float", "fftw", 6, 12), 1.5);
    double any = 0;
    for (const char* kind : {"complex/float", "complex/double", "real/float", "real/double"})
        any = std::max(any, worstRatio(c, kind, "fftw", 4, 16));
    printGoal("every kind ours / FFTW, N = 16 .. 65536", any, 2.0);
    // A goal of 0.25 asks for at most a quarter of KissFFT's time at every measured size.
    printGoal("real float ours / KissFFT, N = 16 .. 65536", worstRatio(c, "real/float", "kiss", 4, 16), 0.25);
    printGoal("real double ours / KissFFT C++, N = 16 .. 65536", worstRatio(c, "real/double", "kisspp", 4, 16),
              0.25);
    printGoal("staged complex float all steps / one-shot, N = 512 .. 65536", worstStaged(c), 1.5);
}

void printRatios(const Collector& c)
{
    std::printf("\nForward transforms: CPU time per transform in ns, and ratios; < 1 means ours is faster.\n"
                "FFTW 3 with FFTW_MEASURE plans. KissFFT: the C library (kiss_fft, kiss_fftr) in float; Debian has\n"
                "no double build of it, so double uses KissFFT's header-only C++ template (kissfft<double>).\n");
    struct Kind
    {
        const char* name;
        const char* kiss;
    };
    for (const Kind kind : {Kind{"complex/float", "kiss"}, Kind{"complex/double", "kisspp"},
                            Kind{"real/float", "kiss"}, Kind{"real/double", "kisspp"}})
    {
        // The fifth character tells the two KissFFT variants apart: in "kiss" it is the
        // terminating zero, in "kisspp" a letter, which selects the C++ title.
        std::printf("\n%-14s %6s %11s %11s %11s %11s %9s %9s %9s\n", kind.name, "N", "ours", "SSE2 set", "FFTW",
                    kind.kiss[4] ? "KissFFT C++" : "KissFFT", "/FFTW", "SSE2/FFTW", "/KissFFT");
        for (int e = 4; e <= 16; ++e)
        {
            const double ours = find(c, key("%s/ours/%d", kind.name, e));
            const double baseline = find(c, key("%s/sse2/%d", kind.name, e));
            const double fftw = find(c, key("%s/fftw/%d", kind.name, e));
            const double kiss = find(c, key("%s/%s/%d", kind.name, kind.kiss, e));
            // A row appears once one of these three times exists. Times still absent from it print
            // as 0.0 and their ratios as a dash.
            if (ours == 0 && fftw == 0 && kiss == 0)
                continue; // filtered out
            std::printf("%-14s %6d %11.1f %11.1f %11.1f %11.1f", "", 1 << e, ours, baseline, fftw, kiss);
            printRatio(ours, fftw);
            printRatio(baseline, fftw);
            printRatio(ours, kiss);
            std::printf("\n");
        }
    }
    std::printf("\nKissFFT's C++ template / its C library, float (to read the double column)\n");
    std::printf("%6s %9s %9s\n", "N", "complex", "real");
    for (int e = 4; e <= 16; ++e)
    {
        std::printf("%6d", 1 << e);
        // Here the template's time is divided by the C library's, so 1.50 means the template takes
        // half as long again. Only float has both.
        for (const char* kind : {"complex/float", "real/float"})
            printRatio(find(c, key("%s/kisspp/%d", kind, e)), find(c, key("%s/kiss/%d", kind, e)));
        std::printf("\n");
    }
    std::printf("\nStaged complex float FFT: all steps / one-shot transform\n");
    std::printf("%6s %8s %8s %8s %8s\n", "N", "b=300", "b=2000", "b=10000", "b=40000");
    for (int e = 9; e <= 16; ++e)
    {
        std::printf("%6d", 1 << e);
        for (const int budget : stagedBudgets)
        {
            const double ratio = stagedRatio(c, e, budget);
            if (ratio == 0)
                std::printf(" %8s", "-");
            else
                std::printf(" %8.2f", ratio);
        }
        std::printf("\n");
    }
    printGoals(c);
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Collector collector;
    // The collector replaces the default console reporter and fills its map during this call, so
    // the ratios can be printed only afterwards.
    benchmark::RunSpecifiedBenchmarks(&collector);
    printRatios(collector);
    benchmark::Shutdown();
    return 0;
}
