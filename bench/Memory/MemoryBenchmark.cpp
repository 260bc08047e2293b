// Latency per operation of the real-time pool (TLSF in page-locked memory)
// against glibc's malloc and mimalloc, over one fixed random sequence of
// 10^6 allocations and frees of 16 B to 4 KiB. For real-time use the maximum
// matters more than the mean. Each operation is timed on its own with the
// monotonic clock; the clock's own cost ("timer_ns") is in every figure.

#include "Memory/MemoryPool.h"

#include <benchmark/benchmark.h>
#include <mimalloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <random>
#include <vector>

// glibc's own allocator, reachable even when another malloc is interposed.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* p);

namespace {

constexpr std::size_t operationCount = 1'000'000;
constexpr std::size_t maximumLive = 2048;

struct Operation {
    std::uint32_t size; // 0: free the block in `slot`
    std::uint32_t slot;
};

// The shared sequence: allocate into a free slot or free a random live one,
// keeping at most `maximumLive` blocks alive.
std::vector<Operation> const& operations() {
    static std::vector<Operation> const ops = [] {
        std::mt19937 rng(12345);
        std::uniform_int_distribution<std::uint32_t> size(16, 4096);
        std::vector<std::uint32_t> live, freeSlots;
        for (std::uint32_t i = 0; i < maximumLive; ++i)
            freeSlots.push_back(maximumLive - 1 - i);
        std::vector<Operation> out;
        out.reserve(operationCount);
        while (out.size() < operationCount) {
            bool const allocate = live.empty() || (!freeSlots.empty() && rng() % 2 == 0);
            if (allocate) {
                std::uint32_t const slot = freeSlots.back();
                freeSlots.pop_back();
                live.push_back(slot);
                out.push_back({size(rng), slot});
            } else {
                std::size_t const i = rng() % live.size();
                std::uint32_t const slot = live[i];
                live[i] = live.back();
                live.pop_back();
                freeSlots.push_back(slot);
                out.push_back({0, slot});
            }
        }
        return out;
    }();
    return ops;
}

using Clock = std::chrono::steady_clock;

double timerOverheadNs() {
    double best = 1e9;
    for (int i = 0; i < 10000; ++i) {
        auto const a = Clock::now();
        auto const b = Clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(b - a).count());
    }
    return best;
}

template <typename Allocator>
void runSequence(benchmark::State& state) {
    Allocator allocator;
    auto const& ops = operations();
    std::vector<void*> slots(maximumLive, nullptr);
    double total = 0, worst = 0;
    std::size_t timed = 0, failures = 0;
    std::vector<float> latencies;
    latencies.reserve(ops.size() * static_cast<std::size_t>(state.max_iterations));

    for (auto _ : state) {
        for (auto const& op : ops) {
            auto const start = Clock::now();
            if (op.size != 0) {
                slots[op.slot] = allocator.malloc(op.size);
            } else {
                allocator.free(slots[op.slot]);
            }
            auto const end = Clock::now();
            if (op.size != 0) {
                if (slots[op.slot] == nullptr)
                    ++failures;
                else
                    *static_cast<volatile char*>(slots[op.slot]) = 1;
            } else {
                slots[op.slot] = nullptr;
            }
            double const ns = std::chrono::duration<double, std::nano>(end - start).count();
            total += ns;
            worst = std::max(worst, ns);
            latencies.push_back(static_cast<float>(ns));
            ++timed;
        }
        state.PauseTiming();
        for (auto& p : slots) {
            allocator.free(p);
            p = nullptr;
        }
        state.ResumeTiming();
    }
    state.counters["mean_ns"] = total / static_cast<double>(timed);
    state.counters["max_ns"] = worst;
    // The maximum mostly shows the scheduler; the 99.99th percentile shows the allocator's tail.
    auto const tail = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 9999 / 10000);
    std::nth_element(latencies.begin(), tail, latencies.end());
    state.counters["p9999_ns"] = *tail;
    state.counters["timer_ns"] = timerOverheadNs();
    state.counters["failed_allocs"] = static_cast<double>(failures);
    state.SetItemsProcessed(static_cast<std::int64_t>(timed));
}

struct TlsfPool {
    // Room for every block alive at once, with slack for the size classes.
    Vesk::Memory::MemoryPool pool{maximumLive * 4096 * 2};
    void* malloc(std::size_t n) noexcept { return pool.malloc(n); }
    void free(void* p) noexcept { pool.free(p); }
};

struct GlibcMalloc {
    void* malloc(std::size_t n) noexcept { return __libc_malloc(n); }
    void free(void* p) noexcept { __libc_free(p); }
};

struct Mimalloc {
    void* malloc(std::size_t n) noexcept { return mi_malloc(n); }
    void free(void* p) noexcept { mi_free(p); }
};

void BM_TlsfPool(benchmark::State& state) { runSequence<TlsfPool>(state); }
void BM_GlibcMalloc(benchmark::State& state) { runSequence<GlibcMalloc>(state); }
void BM_Mimalloc(benchmark::State& state) { runSequence<Mimalloc>(state); }

BENCHMARK(BM_TlsfPool)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlibcMalloc)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mimalloc)->Iterations(3)->Unit(benchmark::kMillisecond);

// One pass over the sequence; with `latencies`, each operation is timed on
// its own, otherwise only the whole pass. Returns the pass's nanoseconds and
// leaves no block alive.
template <typename Allocator>
double pass(Allocator& allocator, std::vector<void*>& slots, std::vector<float>* latencies) {
    auto const& ops = operations();
    auto const begin = Clock::now();
    for (auto const& op : ops) {
        auto const start = latencies != nullptr ? Clock::now() : Clock::time_point{};
        if (op.size != 0) {
            slots[op.slot] = allocator.malloc(op.size);
        } else {
            allocator.free(slots[op.slot]);
        }
        if (latencies != nullptr)
            latencies->push_back(std::chrono::duration<float, std::nano>(Clock::now() - start).count());
        if (op.size != 0)
            *static_cast<volatile char*>(slots[op.slot]) = 1;
        else
            slots[op.slot] = nullptr;
    }
    double const ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    for (auto& p : slots) {
        allocator.free(p);
        p = nullptr;
    }
    return ns;
}

// Each repetition's ratios, for the goal rows printed after the run.
std::vector<double> meanRatios, tailRatios;

float percentile9999(std::vector<float>& latencies) {
    auto const tail = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 9999 / 10000);
    std::nth_element(latencies.begin(), tail, latencies.end());
    return *tail;
}

// The goal row: the pool's mean per operation against mimalloc's (whole
// passes, no clock inside, best of the rounds) and both 99.99th percentiles
// (every operation timed, clock cost included alike), the two allocators
// taking turns within one run.
void BM_GoalTlsfAgainstMimalloc(benchmark::State& state) {
    constexpr int rounds = 5;
    TlsfPool tlsf;
    Mimalloc mimalloc;
    std::vector<void*> slots(maximumLive, nullptr);
    double const opCount = static_cast<double>(operations().size());
    double tlsfMean = 0, mimallocMean = 0;
    float tlsfTail = 0, mimallocTail = 0;
    for (auto _ : state) {
        pass(tlsf, slots, nullptr); // warm-up: mimalloc takes its pages from the system here
        pass(mimalloc, slots, nullptr);
        tlsfMean = mimallocMean = 1e300;
        std::vector<float> tlsfLatencies, mimallocLatencies;
        tlsfLatencies.reserve(operations().size() * rounds);
        mimallocLatencies.reserve(operations().size() * rounds);
        for (int round = 0; round < rounds; ++round) {
            tlsfMean = std::min(tlsfMean, pass(tlsf, slots, nullptr) / opCount);
            mimallocMean = std::min(mimallocMean, pass(mimalloc, slots, nullptr) / opCount);
            pass(tlsf, slots, &tlsfLatencies);
            pass(mimalloc, slots, &mimallocLatencies);
        }
        tlsfTail = percentile9999(tlsfLatencies);
        mimallocTail = percentile9999(mimallocLatencies);
    }
    state.counters["tlsf_mean_ns"] = tlsfMean;
    state.counters["mimalloc_mean_ns"] = mimallocMean;
    state.counters["mean_ratio"] = tlsfMean / mimallocMean;
    state.counters["tlsf_p9999_ns"] = tlsfTail;
    state.counters["mimalloc_p9999_ns"] = mimallocTail;
    state.counters["p9999_ratio"] = tlsfTail / mimallocTail;
    state.SetLabel("goal: mean_ratio <= 1.3, p9999_ratio <= 1.0");
    meanRatios.push_back(tlsfMean / mimallocMean);
    tailRatios.push_back(tlsfTail / mimallocTail);
}
BENCHMARK(BM_GoalTlsfAgainstMimalloc)->Iterations(1)->Unit(benchmark::kMillisecond);

// One goal row: the median of the repetitions, their spread and the verdict.
void printGoalRow(char const* what, std::vector<double> ratios, double goal) {
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    std::size_t const n = ratios.size();
    double const median = n % 2 != 0 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    std::printf("%-34s %6.2f (%.2f-%.2f over %zu)  goal <= %.1f  %s\n", what, median, ratios.front(), ratios.back(), n,
                goal, median <= goal ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nratio rows (median of the repetitions, range)\n");
    printGoalRow("TLSF mean / mimalloc", meanRatios, 1.3);
    printGoalRow("TLSF p99.99 / mimalloc", tailRatios, 1.0);
    benchmark::Shutdown();
    return 0;
}
