/*
 * Computes a real transform of N values through a complex one of N/2. Forward reads the reals as
 * (re, im) pairs, transforms them into scratch_ and separates the result into N/2 + 1 bins;
 * inverse packs the bins into scratch_ and transforms that into the output. Because scratch_ is
 * shared, one object must not run two calls at once.
 */
#include "Fft/RealFft.h"

#include "Detail.h"
#include "SmallRealFft.h"
#include "WideKernels.h"

namespace Vesk::Fft
{
template <typename T>
RealFft<T>::RealFft(std::uint64_t exponent)
    : exponent_(detail::checkedRealExponent(exponent))
    , size_(detail::countForExponent(exponent))
    , half_(exponent - 1)
    , twiddles_(detail::realTwiddles<T>(size_))
    , laneTwiddles_(detail::small::laneTwiddles<T>(size_))
    , scratch_(size_ / 2)
{
}

template <typename T>
void RealFft<T>::forward(std::complex<T>* spectrum, const T* in) noexcept
{
    T* x = reinterpret_cast<T*>(spectrum);
    // The table is filled just for N = 16 and 32 on SSE2 builds, so its presence doubles as the
    // size test.
    if (!laneTwiddles_.empty())
    {
        if (half_.kernelSet() == KernelSet::Avx2Fma &&
            detail::wide::smallRealForward(size_, x, in, laneTwiddles_.data()))
            return;
        return detail::small::realForward(size_, x, in, laneTwiddles_.data());
    }

    const std::uint64_t half = size_ / 2;
    T* z = reinterpret_cast<T*>(scratch_.data());
    half_.template transform<false>(z, in);

    const T* w = reinterpret_cast<const T*>(twiddles_.data());
    // Z[0] holds the sum of the even samples and, as imaginary part, that of the odd ones. For
    // input 1, 2, 3, 4 it is (4, 6), giving bins 10 and -2.
    x[0] = z[0] + z[1];
    x[1] = T(0);
    x[2 * half] = z[0] - z[1];
    x[2 * half + 1] = T(0);
    const std::uint64_t from =
        half_.kernelSet() == KernelSet::Avx2Fma ? detail::wide::unpackRealSpectrum(x, z, w, half) : 1;
    for (std::uint64_t k = from; k < half; ++k)
    {
        const T zr = z[2 * k], zi = z[2 * k + 1];
        const T cr = z[2 * (half - k)], ci = -z[2 * (half - k) + 1]; // conj(Z[N/2 - k])
        const T ar = zr + cr, ai = zi + ci;
        const T br = zr - cr, bi = zi - ci;
        const T wr = w[2 * k], wi = w[2 * k + 1];
        const T pr = wr * br - wi * bi, pi = wr * bi + wi * br;
        // (A - i * W * B) / 2
        x[2 * k] = T(0.5) * (ar + pi);
        x[2 * k + 1] = T(0.5) * (ai - pr);
    }
}

// Unscaled: 3, 1 has bins 4 and 2, which come back as 6, 2, N times the input.
template <typename T>
void RealFft<T>::inverse(T* out, const std::complex<T>* spectrum) noexcept
{
    T* z = reinterpret_cast<T*>(scratch_.data());
    const T* x = reinterpret_cast<const T*>(spectrum);
    const T* w = reinterpret_cast<const T*>(twiddles_.data());
    const std::uint64_t half = size_ / 2;
    const std::uint64_t from =
        half_.kernelSet() == KernelSet::Avx2Fma ? detail::wide::packRealSpectrum(z, x, w, half) : 1;
    detail::packRealSpectrum(z, x, w, half, from);
    half_.template transform<true>(out, z);
}

template class RealFft<float>;
template class RealFft<double>;
} // namespace Vesk::Fft
