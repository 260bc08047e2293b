/*
 * Complex products of spectra written as plain float arithmetic: the first two functions run over
 * arrays of bins and the last handles a single pair, with real and imaginary parts combined by the
 * textbook formula.
 */
#pragma once

#include <complex>
#include <cstdint>

namespace Vesk::DSP::Convolution::detail
{
// acc[k] = a[k] * b[k] (overwrite) or acc[k] += a[k] * b[k], on interleaved
// floats, written so that the compiler vectorises it (no NaN-recovery calls).
template <bool Accumulate>
inline void multiplySpectra(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b,
                            std::uint64_t bins) noexcept
{
    // The compiler may assume that acc overlaps neither a nor b. To multiply a spectrum into
    // itself, use multiplySpectraInPlace, which has one restricted pointer for both roles.
    float* __restrict out = reinterpret_cast<float*>(acc);
    const float* __restrict x = reinterpret_cast<const float*>(a);
    const float* __restrict y = reinterpret_cast<const float*>(b);
    for (std::uint64_t k = 0; k < 2 * bins; k += 2)
    {
        const float re = x[k] * y[k] - x[k + 1] * y[k + 1];
        const float im = x[k] * y[k + 1] + x[k + 1] * y[k];
        if constexpr (Accumulate)
        {
            out[k] += re;
            out[k + 1] += im;
        }
        else
        {
            out[k] = re;
            out[k + 1] = im;
        }
    }
}

// acc[k] = acc[k] * b[k].
inline void multiplySpectraInPlace(std::complex<float>* acc, const std::complex<float>* b, std::uint64_t bins) noexcept
{
    float* __restrict out = reinterpret_cast<float*>(acc);
    const float* __restrict y = reinterpret_cast<const float*>(b);
    for (std::uint64_t k = 0; k < 2 * bins; k += 2)
    {
        // Both old parts are needed for both results, so they are read before out[k] is
        // overwritten.
        const float xr = out[k], xi = out[k + 1];
        out[k] = xr * y[k] - xi * y[k + 1];
        out[k + 1] = xr * y[k + 1] + xi * y[k];
    }
}

inline std::complex<float> multiply(std::complex<float> a, std::complex<float> b) noexcept
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
} // namespace Vesk::DSP::Convolution::detail
