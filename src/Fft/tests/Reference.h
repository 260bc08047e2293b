#pragma once

#include "Fft/KernelSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace Vesk::Fft::Testing
{
using LongComplex = std::complex<long double>;

// Runs `body` once for every kernel set this processor runs, the baseline
// SSE2 set included, with that set forced on the transforms `body` builds.
template <typename Body>
void forEachKernelSet(Body&& body)
{
    for (const KernelSet set : {KernelSet::Sse2, KernelSet::Avx2Fma})
    {
        if (!isSupported(set))
            continue;
        SCOPED_TRACE(std::string("kernel set ") + name(set));
        ASSERT_TRUE(forceKernelSet(set));
        body();
        forceKernelSet(std::nullopt);
    }
}

// Naive DFT in long double, evaluated only at the requested bins:
// X[k] = sum_n x[n] * e^(sign * 2*pi*i*n*k/N).
class NaiveDft
{
public:
    explicit NaiveDft(std::size_t n)
        : roots_(n)
    {
        const long double pi = 3.141592653589793238462643383279502884L;
        for (std::size_t k = 0; k < n; ++k)
        {
            const long double theta = -2.0L * pi * static_cast<long double>(k) / static_cast<long double>(n);
            roots_[k] = {cosl(theta), sinl(theta)};
        }
    }

    template <typename T>
    LongComplex bin(const std::vector<std::complex<T>>& x, std::size_t k, bool inverse) const
    {
        const std::size_t n = roots_.size();
        LongComplex sum = 0;
        std::size_t index = 0; // (n * k) mod N
        for (std::size_t i = 0; i < n; ++i)
        {
            const LongComplex w = inverse ? std::conj(roots_[index]) : roots_[index];
            sum += LongComplex(x[i].real(), x[i].imag()) * w;
            index = (index + k) % n;
        }
        return sum;
    }

private:
    std::vector<LongComplex> roots_;
};

// Every bin for small sizes; a fixed random selection (always with 0, 1,
// N/2 and N-1) for large ones, so the reference stays linear in N.
inline std::vector<std::size_t> binsToCheck(std::size_t n, std::size_t limit = 1024)
{
    std::vector<std::size_t> bins;
    if (n <= limit)
    {
        for (std::size_t k = 0; k < n; ++k)
            bins.push_back(k);
        return bins;
    }
    bins = {0, 1, n / 2, n - 1};
    std::mt19937_64 random(n);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    while (bins.size() < 64)
        bins.push_back(pick(random));
    return bins;
}

template <typename T>
std::vector<std::complex<T>> randomComplex(std::size_t n, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<std::complex<T>> x(n);
    for (auto& v : x)
        v = {static_cast<T>(value(random)), static_cast<T>(value(random))};
    return x;
}

template <typename T>
std::vector<T> randomReal(std::size_t n, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<T> x(n);
    for (auto& v : x)
        v = static_cast<T>(value(random));
    return x;
}

template <typename T>
long double norm2(const std::vector<std::complex<T>>& x)
{
    long double sum = 0;
    for (const auto& v : x)
        sum += static_cast<long double>(std::norm(v));
    return std::sqrt(sum);
}

template <typename T>
long double normReal(const std::vector<T>& x)
{
    long double sum = 0;
    for (const T v : x)
        sum += static_cast<long double>(v) * v;
    return std::sqrt(sum);
}

// The accuracy bound of the whole library: c * log2 N * epsilon, relative to
// the input's 2-norm (which is the size of a typical bin).
template <typename T>
long double fftBound(std::uint64_t exponent)
{
    return 2.0L * static_cast<long double>(std::max<std::uint64_t>(exponent, 1)) *
           static_cast<long double>(std::numeric_limits<T>::epsilon());
}
} // namespace Vesk::Fft::Testing
