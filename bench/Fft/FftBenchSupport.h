// Shared by the translation units of the FFT benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace FftBench
{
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

// n complex values with the real and imaginary parts of noise(2 n).
template <typename T>
std::vector<std::complex<T>> complexNoise(std::size_t n)
{
    const auto raw = noise<T>(2 * n);
    std::vector<std::complex<T>> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = {raw[2 * i], raw[2 * i + 1]};
    return v;
}

inline void setSizeCounters(benchmark::State& state, std::uint64_t e)
{
    const double n = static_cast<double>(std::uint64_t{1} << e);
    // Time per N log2 N, printed as seconds with an SI prefix.
    state.counters["per N log2 N"] = benchmark::Counter(
        n * static_cast<double>(e), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Times transform() writing to out, for a transform of 2^e points.
template <typename Transform>
void timeTransform(benchmark::State& state, std::uint64_t e, void* out, Transform&& transform)
{
    for (auto _ : state)
    {
        transform();
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    setSizeCounters(state, e);
}

// N = 2^4 ... 2^16.
inline void sizes(benchmark::internal::Benchmark* b)
{
    for (int e = 4; e <= 16; ++e)
        b->Arg(e);
}
} // namespace FftBench
