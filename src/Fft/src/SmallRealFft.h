#pragma once

// The straight-line real transforms of 16 and 32 values (SmallRealFftKernel.h)
// on the 128-bit instructions every x86-64 CPU has. At these sizes the
// general path (a half-size complex transform through scratch memory, then
// the unpacking) costs more in calls, stores and reloads than in arithmetic.

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <vector>

#include "Detail.h"
#include "SmallRealFftKernel.h"

namespace Vesk::Fft::detail::small
{
// Four lanes of T: one vector of floats or two of doubles.
template <typename T>
struct Lanes;

template <>
struct Lanes<float>
{
    __m128 v;
    static Lanes load(const float* p) noexcept { return {_mm_loadu_ps(p)}; }
    static Lanes zero() noexcept { return {_mm_setzero_ps()}; }
    static Lanes all(float x) noexcept { return {_mm_set1_ps(x)}; }
    friend Lanes operator+(Lanes a, Lanes b) noexcept { return {_mm_add_ps(a.v, b.v)}; }
    friend Lanes operator-(Lanes a, Lanes b) noexcept { return {_mm_sub_ps(a.v, b.v)}; }
    friend Lanes operator*(Lanes a, Lanes b) noexcept { return {_mm_mul_ps(a.v, b.v)}; }
    float first() const noexcept { return _mm_cvtss_f32(v); }
    static void transpose(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept { _MM_TRANSPOSE4_PS(a.v, b.v, c.v, d.v); }
    // (re[i], im[i]) for i = 0 .. 3 at out[0 .. 7].
    static void storeInterleaved(float* out, Lanes re, Lanes im) noexcept
    {
        _mm_storeu_ps(out, _mm_unpacklo_ps(re.v, im.v));
        _mm_storeu_ps(out + 4, _mm_unpackhi_ps(re.v, im.v));
    }
};

template <>
struct Lanes<double>
{
    __m128d lo, hi;
    static Lanes load(const double* p) noexcept { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
    static Lanes zero() noexcept { return {_mm_setzero_pd(), _mm_setzero_pd()}; }
    static Lanes all(double x) noexcept { return {_mm_set1_pd(x), _mm_set1_pd(x)}; }
    friend Lanes operator+(Lanes a, Lanes b) noexcept { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
    friend Lanes operator-(Lanes a, Lanes b) noexcept { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
    friend Lanes operator*(Lanes a, Lanes b) noexcept { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
    double first() const noexcept { return _mm_cvtsd_f64(lo); }
    static void transpose(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept
    {
        const Lanes ta{_mm_unpacklo_pd(a.lo, b.lo), _mm_unpacklo_pd(c.lo, d.lo)};
        const Lanes tb{_mm_unpackhi_pd(a.lo, b.lo), _mm_unpackhi_pd(c.lo, d.lo)};
        const Lanes tc{_mm_unpacklo_pd(a.hi, b.hi), _mm_unpacklo_pd(c.hi, d.hi)};
        const Lanes td{_mm_unpackhi_pd(a.hi, b.hi), _mm_unpackhi_pd(c.hi, d.hi)};
        a = ta;
        b = tb;
        c = tc;
        d = td;
    }
    static void storeInterleaved(double* out, Lanes re, Lanes im) noexcept
    {
        _mm_storeu_pd(out, _mm_unpacklo_pd(re.lo, im.lo));
        _mm_storeu_pd(out + 2, _mm_unpackhi_pd(re.lo, im.lo));
        _mm_storeu_pd(out + 4, _mm_unpacklo_pd(re.hi, im.hi));
        _mm_storeu_pd(out + 6, _mm_unpackhi_pd(re.hi, im.hi));
    }
};

// The sizes with straight-line code: N = 16 and 32.
inline bool hasStraightLine(std::uint64_t n) noexcept { return n == 16 || n == 32; }

// W_N^(b k1) for k1 = 0 .. N/4 - 1: four real parts (lanes b), then four imaginary parts.
template <typename T>
std::vector<T> laneTwiddles(std::uint64_t n)
{
    if (!hasStraightLine(n))
        return {};
    std::vector<T> table;
    for (std::uint64_t k1 = 0; k1 < n / 4; ++k1)
    {
        for (std::uint64_t b = 0; b < 4; ++b)
            table.push_back(root<T>(b * k1, n).real());
        for (std::uint64_t b = 0; b < 4; ++b)
            table.push_back(root<T>(b * k1, n).imag());
    }
    return table;
}

template <typename T>
inline void realForward(std::uint64_t n, T* spectrum, const T* x, const T* twiddles) noexcept
{
    if (n == 16)
        realForward<Lanes<T>, T, 4>(spectrum, x, twiddles);
    else
        realForward<Lanes<T>, T, 8>(spectrum, x, twiddles);
}
} // namespace Vesk::Fft::detail::small
#else
#include <cstdint>
#include <vector>

namespace Vesk::Fft::detail::small
{
inline bool hasStraightLine(std::uint64_t) noexcept { return false; }
template <typename T>
std::vector<T> laneTwiddles(std::uint64_t)
{
    return {};
}
template <typename T>
inline void realForward(std::uint64_t, T*, const T*, const T*) noexcept
{
}
} // namespace Vesk::Fft::detail::small
#endif
