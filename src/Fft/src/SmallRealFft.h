#pragma once

// Straight-line forward real transforms of 16 and 32 values, in registers,
// on the 128-bit instructions every x86-64 CPU has. At these sizes the
// general path (a half-size complex transform through scratch memory, then
// the unpacking) costs more in calls, stores and reloads than in arithmetic.
//
// With N = 4K and n = 4a + b (a = 0 .. K-1, b = 0 .. 3), k = k1 + K k2:
//   X[k] = sum_b W_4^(b k2) W_N^(b k1) Y_k1[b],  Y_k1[b] = sum_a x[4a + b] W_K^(a k1).
// Each vector holds the four lanes b: the K-point transforms Y run lane by
// lane straight from the rows of the input, the twiddles W_N^(b k1) are one
// multiplication per lane, and after a 4x4 transpose (lanes k1) the 4-point
// transforms over b give bins 0 .. N/2 - 1 (k2 = 0, 1) and N/2 (k1 = 0, k2 = 2).

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <vector>

#include "Detail.h"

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

// Y_k1 (real parts yr, imaginary parts yi) of the K-point transforms, lane by lane.
template <typename T, int K>
inline void rowTransforms(const T* x, Lanes<T>* yr, Lanes<T>* yi) noexcept
{
    using V = Lanes<T>;
    const V zero = V::zero();
    if constexpr (K == 4)
    {
        const V r0 = V::load(x), r1 = V::load(x + 4), r2 = V::load(x + 8), r3 = V::load(x + 12);
        const V s02 = r0 + r2, d02 = r0 - r2, s13 = r1 + r3, d13 = r1 - r3;
        yr[0] = s02 + s13;
        yi[0] = zero;
        yr[1] = d02;
        yi[1] = zero - d13;
        yr[2] = s02 - s13;
        yi[2] = zero;
        yr[3] = d02;
        yi[3] = d13;
    }
    else
    {
        static_assert(K == 8);
        V r[8];
        for (int a = 0; a < 8; ++a)
            r[a] = V::load(x + 4 * a);
        // Four-point transforms of the even rows (e) and the odd rows (o).
        const V es02 = r[0] + r[4], ed02 = r[0] - r[4], es13 = r[2] + r[6], ed13 = r[2] - r[6];
        const V os02 = r[1] + r[5], od02 = r[1] - r[5], os13 = r[3] + r[7], od13 = r[3] - r[7];
        const V e0 = es02 + es13, e2 = es02 - es13, o0 = os02 + os13, o2 = os02 - os13;
        // W_8 times the odd rows' bin 1 is p - i q, W_8^3 times their bin 3 is -p - i q.
        const V h = V::all(static_cast<T>(0.70710678118654752440L));
        const V p = h * (od02 - od13), q = h * (od02 + od13);
        yr[0] = e0 + o0;
        yi[0] = zero;
        yr[1] = ed02 + p;
        yi[1] = zero - ed13 - q;
        yr[2] = e2;
        yi[2] = zero - o2;
        yr[3] = ed02 - p;
        yi[3] = ed13 - q;
        yr[4] = e0 - o0;
        yi[4] = zero;
        yr[5] = ed02 - p; // the conjugates of bins 3, 2 and 1
        yi[5] = q - ed13;
        yr[6] = e2;
        yi[6] = o2;
        yr[7] = ed02 + p;
        yi[7] = ed13 + q;
    }
}

// spectrum[k] for k = 0 .. N/2 of the N = 4K reals x; `twiddles` from laneTwiddles(N).
template <typename T, int K>
inline void realForward(T* spectrum, const T* x, const T* twiddles) noexcept
{
    using V = Lanes<T>;
    V zr[K], zi[K];
    rowTransforms<T, K>(x, zr, zi);
    for (int k1 = 1; k1 < K; ++k1)
    {
        const V c = V::load(twiddles + 8 * k1), s = V::load(twiddles + 8 * k1 + 4);
        const V yr = zr[k1], yi = zi[k1];
        if (k1 == K / 2) // a real row transform
        {
            zr[k1] = c * yr;
            zi[k1] = s * yr;
        }
        else
        {
            zr[k1] = c * yr - s * yi;
            zi[k1] = c * yi + s * yr;
        }
    }
    T nyquist = 0;
    for (int g = 0; g < K / 4; ++g)
    {
        V t0 = zr[4 * g], t1 = zr[4 * g + 1], t2 = zr[4 * g + 2], t3 = zr[4 * g + 3];
        V u0 = zi[4 * g], u1 = zi[4 * g + 1], u2 = zi[4 * g + 2], u3 = zi[4 * g + 3];
        V::transpose(t0, t1, t2, t3);
        V::transpose(u0, u1, u2, u3);
        const V ts02 = t0 + t2, td02 = t0 - t2, ts13 = t1 + t3, td13 = t1 - t3;
        const V us02 = u0 + u2, ud02 = u0 - u2, us13 = u1 + u3, ud13 = u1 - u3;
        V::storeInterleaved(spectrum + 8 * g, ts02 + ts13, us02 + us13);          // k2 = 0
        V::storeInterleaved(spectrum + 2 * K + 8 * g, td02 + ud13, ud02 - td13); // k2 = 1
        if (g == 0)
            nyquist = (ts02 - ts13).first();
    }
    spectrum[1] = T(0);
    spectrum[4 * K] = nyquist;
    spectrum[4 * K + 1] = T(0);
}

template <typename T>
inline void realForward(std::uint64_t n, T* spectrum, const T* x, const T* twiddles) noexcept
{
    if (n == 16)
        realForward<T, 4>(spectrum, x, twiddles);
    else
        realForward<T, 8>(spectrum, x, twiddles);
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
