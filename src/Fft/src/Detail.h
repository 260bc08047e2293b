#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Vesk::Fft::detail
{
// 2^exponent as an element count; exponents whose count cannot be an array
// length are refused with std::length_error (never a shift by 64 or more).
inline std::uint64_t countForExponent(std::uint64_t exponent)
{
    if (exponent >= 62)
        throw std::length_error("FFT exponent too large");
    return std::uint64_t{1} << exponent;
}

// Real transforms pack N reals into N/2 complex values: exponent 0 is outside
// their domain and is refused with std::length_error before anything shifts by e - 1.
inline std::uint64_t checkedRealExponent(std::uint64_t exponent)
{
    if (exponent == 0)
        throw std::length_error("real FFT needs an exponent of at least 1");
    return exponent;
}

// W_N^k = e^(-2*pi*i*k/N): angle (k * c) / N in double, c the double nearest -2*pi.
template <typename T>
std::complex<T> root(std::uint64_t k, std::uint64_t n)
{
    constexpr double minusTwoPi = -6.283185307179586;
    const double theta = (static_cast<double>(k) * minusTwoPi) / static_cast<double>(n);
    return {static_cast<T>(std::cos(theta)), static_cast<T>(std::sin(theta))};
}

// W_N^k for k = 0 .. N/2 (the twiddles of the real transform's packing).
template <typename T>
std::vector<std::complex<T>> realTwiddles(std::uint64_t n)
{
    std::vector<std::complex<T>> twiddles(n / 2 + 1);
    for (std::uint64_t k = 0; k <= n / 2; ++k)
        twiddles[k] = root<T>(k, n);
    return twiddles;
}

// Packs N/2 + 1 bins of a real spectrum into N/2 complex values whose
// unscaled inverse complex transform, read as N reals, is N times the signal.
// `packed` and `spectrum` are interleaved (re, im); half = N/2. Bins 1 ..
// from - 1 are left alone (a vector loop has packed them).
template <typename T>
void packRealSpectrum(T* packed, const T* spectrum, const T* twiddles, std::uint64_t half,
                      std::uint64_t from = 1) noexcept
{
    const T dc = spectrum[0];
    const T nyquist = spectrum[2 * half];
    packed[0] = dc + nyquist;
    packed[1] = dc - nyquist;
    for (std::uint64_t k = from; k < half; ++k)
    {
        const T xr = spectrum[2 * k], xi = spectrum[2 * k + 1];
        const T yr = spectrum[2 * (half - k)], yi = -spectrum[2 * (half - k) + 1]; // conj(X[N/2 - k])
        const T ar = xr + yr, ai = xi + yi;
        const T br = xr - yr, bi = xi - yi;
        const T wr = twiddles[2 * k], wi = -twiddles[2 * k + 1]; // conj(W_N^k)
        const T pr = wr * br - wi * bi, pi = wr * bi + wi * br;
        // A + i * conj(W) * B
        packed[2 * k] = ar - pi;
        packed[2 * k + 1] = ai + pr;
    }
}
} // namespace Vesk::Fft::detail
