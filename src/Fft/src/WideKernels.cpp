// AVX2 + FMA stages of the complex transform: four complex floats or two
// complex doubles per 256-bit vector, complex products by fused multiply-add.
// This file alone is compiled for that target, and it includes nothing but
// the intrinsics and its own declarations, so no inline function built here
// for AVX2 can stand in for the baseline copy of another translation unit.

#include "SmallRealFftKernel.h"
#include "WideKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace Vesk::Fft::detail::wide
{
namespace
{
// a * w, or a * conj(w) for the inverse direction, on interleaved complex
// lanes: [ar*wr -+ ai*wi, ai*wr +- ar*wi].
template <bool Inverse>
inline __m256 multiply(__m256 a, __m256 w) noexcept
{
    const __m256 swapped = _mm256_permute_ps(a, 0xB1);
    const __m256 cross = _mm256_mul_ps(swapped, _mm256_movehdup_ps(w));
    const __m256 wr = _mm256_moveldup_ps(w);
    return Inverse ? _mm256_fmsubadd_ps(a, wr, cross) : _mm256_fmaddsub_ps(a, wr, cross);
}

template <bool Inverse>
inline __m128 multiply(__m128 a, __m128 w) noexcept
{
    const __m128 swapped = _mm_permute_ps(a, 0xB1);
    const __m128 cross = _mm_mul_ps(swapped, _mm_movehdup_ps(w));
    const __m128 wr = _mm_moveldup_ps(w);
    return Inverse ? _mm_fmsubadd_ps(a, wr, cross) : _mm_fmaddsub_ps(a, wr, cross);
}

template <bool Inverse>
inline __m256d multiply(__m256d a, __m256d w) noexcept
{
    const __m256d swapped = _mm256_permute_pd(a, 0x5);
    const __m256d cross = _mm256_mul_pd(swapped, _mm256_permute_pd(w, 0xF));
    const __m256d wr = _mm256_movedup_pd(w);
    return Inverse ? _mm256_fmsubadd_pd(a, wr, cross) : _mm256_fmaddsub_pd(a, wr, cross);
}

// a * r with r = -i (forward: (im, -re)) or +i (inverse: (-im, re)).
template <bool Inverse>
inline __m256 rotate(__m256 a) noexcept
{
    const __m256 sign = Inverse ? _mm256_setr_ps(-0.0f, 0, -0.0f, 0, -0.0f, 0, -0.0f, 0)
                                : _mm256_setr_ps(0, -0.0f, 0, -0.0f, 0, -0.0f, 0, -0.0f);
    return _mm256_xor_ps(_mm256_permute_ps(a, 0xB1), sign);
}

template <bool Inverse>
inline __m128 rotate(__m128 a) noexcept
{
    const __m128 sign = Inverse ? _mm_setr_ps(-0.0f, 0, -0.0f, 0) : _mm_setr_ps(0, -0.0f, 0, -0.0f);
    return _mm_xor_ps(_mm_permute_ps(a, 0xB1), sign);
}

template <bool Inverse>
inline __m256d rotate(__m256d a) noexcept
{
    const __m256d sign = Inverse ? _mm256_setr_pd(-0.0, 0, -0.0, 0) : _mm256_setr_pd(0, -0.0, 0, -0.0);
    return _mm256_xor_pd(_mm256_permute_pd(a, 0x5), sign);
}

inline __m256 add(__m256 a, __m256 b) noexcept
{
    return _mm256_add_ps(a, b);
}
inline __m128 add(__m128 a, __m128 b) noexcept
{
    return _mm_add_ps(a, b);
}
inline __m256d add(__m256d a, __m256d b) noexcept
{
    return _mm256_add_pd(a, b);
}
inline __m256 sub(__m256 a, __m256 b) noexcept
{
    return _mm256_sub_ps(a, b);
}
inline __m128 sub(__m128 a, __m128 b) noexcept
{
    return _mm_sub_ps(a, b);
}
inline __m256d sub(__m256d a, __m256d b) noexcept
{
    return _mm256_sub_pd(a, b);
}

// One complex float (two floats) without an aliasing cast on float data.
inline __m128 loadPair(const float* p) noexcept
{
    return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
}

// Complex entries k0, k1 (low lane), k2, k3 (high lane) of a float table.
inline __m256 gather4(const float* table, std::uint64_t k0, std::uint64_t k1, std::uint64_t k2,
                      std::uint64_t k3) noexcept
{
    const __m128 low = _mm_loadh_pi(loadPair(table + 2 * k0), reinterpret_cast<const __m64*>(table + 2 * k1));
    const __m128 high = _mm_loadh_pi(loadPair(table + 2 * k2), reinterpret_cast<const __m64*>(table + 2 * k3));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// The vector types as the radix-4 stage sees them: Width complex values per
// vector, the twiddle w(k) spread over every lane.
struct Float8
{
    using T = float;
    using V = __m256;
    static constexpr std::uint64_t width = 4;
    static V load(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) noexcept { _mm256_storeu_ps(p, v); }
    static V broadcast(const float* table, std::uint64_t k) noexcept
    {
        return _mm256_castpd_ps(_mm256_broadcastsd_pd(_mm_castps_pd(loadPair(table + 2 * k))));
    }
};

struct Float4
{
    using T = float;
    using V = __m128;
    static constexpr std::uint64_t width = 2;
    static V load(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void store(float* p, V v) noexcept { _mm_storeu_ps(p, v); }
    static V broadcast(const float* table, std::uint64_t k) noexcept
    {
        return _mm_castpd_ps(_mm_movedup_pd(_mm_castps_pd(loadPair(table + 2 * k))));
    }
};

struct Double4
{
    using T = double;
    using V = __m256d;
    static constexpr std::uint64_t width = 2;
    static V load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) noexcept { _mm256_storeu_pd(p, v); }
    static V broadcast(const double* table, std::uint64_t k) noexcept
    {
        return _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(table + 2 * k));
    }
};

template <bool Inverse, typename V>
inline void butterfly4(V a0, V a1, V a2, V a3, V w1, V w2, V w3, V& y0, V& y1, V& y2, V& y3) noexcept
{
    const V s02 = add(a0, a2);
    const V d02 = sub(a0, a2);
    const V s13 = add(a1, a3);
    const V r = rotate<Inverse>(sub(a1, a3));
    y0 = add(s02, s13);
    y1 = multiply<Inverse>(add(d02, r), w1);
    y2 = multiply<Inverse>(sub(s02, s13), w2);
    y3 = multiply<Inverse>(sub(d02, r), w3);
}

// Radix-4 stage with stride s, a multiple of the vector width: the twiddles
// are fixed for each i and the inner loop runs over contiguous columns j.
template <typename Vec, bool Inverse>
void radix4Columns(typename Vec::T* __restrict y, const typename Vec::T* __restrict x,
                   const typename Vec::T* __restrict table, std::uint64_t m, std::uint64_t s) noexcept
{
    using V = typename Vec::V;
    for (std::uint64_t i = 0; i < m; ++i)
    {
        const std::uint64_t t = i * s;
        const V w1 = Vec::broadcast(table, t);
        const V w2 = Vec::broadcast(table, 2 * t);
        const V w3 = Vec::broadcast(table, 3 * t);
        const auto* x0 = x + 2 * (i * s);
        const auto* x1 = x + 2 * ((i + m) * s);
        const auto* x2 = x + 2 * ((i + 2 * m) * s);
        const auto* x3 = x + 2 * ((i + 3 * m) * s);
        auto* y0 = y + 2 * (4 * i * s);
        auto* y1 = y0 + 2 * s;
        auto* y2 = y1 + 2 * s;
        auto* y3 = y2 + 2 * s;
        for (std::uint64_t j = 0; j < 2 * s; j += 2 * Vec::width)
        {
            V o0, o1, o2, o3;
            butterfly4<Inverse>(Vec::load(x0 + j), Vec::load(x1 + j), Vec::load(x2 + j), Vec::load(x3 + j), w1, w2, w3,
                                o0, o1, o2, o3);
            Vec::store(y0 + j, o0);
            Vec::store(y1 + j, o1);
            Vec::store(y2 + j, o2);
            Vec::store(y3 + j, o3);
        }
    }
}

// Stride 2 (the first radix-4 stage after a radix-2 one) in full vectors: the
// two columns of butterfly i and of i + 1 are adjacent in every input, so one
// vector holds both, with twiddles w(2i) in its low and w(2i + 2) in its high half.
template <bool Inverse>
void radix4StrideTwo(float* __restrict y, const float* __restrict x, const float* __restrict table,
                     std::uint64_t m) noexcept
{
    auto twiddles = [table](std::uint64_t k0, std::uint64_t k1) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(Float4::broadcast(table, k0)), Float4::broadcast(table, k1),
                                    1);
    };
    for (std::uint64_t i = 0; i < m; i += 2)
    {
        const std::uint64_t t = 2 * i;
        __m256 o0, o1, o2, o3;
        butterfly4<Inverse>(_mm256_loadu_ps(x + 4 * i), _mm256_loadu_ps(x + 4 * (i + m)),
                            _mm256_loadu_ps(x + 4 * (i + 2 * m)), _mm256_loadu_ps(x + 4 * (i + 3 * m)),
                            twiddles(t, t + 2), twiddles(2 * t, 2 * t + 4), twiddles(3 * t, 3 * t + 6), o0, o1, o2, o3);
        // Butterfly i writes y[8i .. 8i + 7] as (o0 o1 o2 o3) low halves, i + 1 the high halves after it.
        float* out = y + 16 * i;
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(o0, o1, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(o2, o3, 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(o0, o1, 0x31));
        _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(o2, o3, 0x31));
    }
}
} // namespace

bool available() noexcept
{
    return true;
}

// y[2i] = x[i] + x[i + N/2], y[2i + 1] = (x[i] - x[i + N/2]) * w(i), a vector
// of i a step.

template <bool Inverse, typename T>
bool radix2Stage(T* __restrict y, const T* __restrict x, const T* __restrict table, std::uint64_t n) noexcept
{
    const std::uint64_t half = n / 2;
    if constexpr (sizeof(T) == sizeof(float))
    {
        if (half % 4 != 0)
            return false;
        for (std::uint64_t i = 0; i < half; i += 4)
        {
            const __m256 a = _mm256_loadu_ps(x + 2 * i);
            const __m256 b = _mm256_loadu_ps(x + 2 * (i + half));
            const __m256 sum = _mm256_add_ps(a, b);
            const __m256 product = multiply<Inverse>(_mm256_sub_ps(a, b), _mm256_loadu_ps(table + 2 * i));
            // [s0 d0 | s2 d2] and [s1 d1 | s3 d3] as 64-bit lanes, then the halves in
            // order.
            const __m256d low = _mm256_unpacklo_pd(_mm256_castps_pd(sum), _mm256_castps_pd(product));
            const __m256d high = _mm256_unpackhi_pd(_mm256_castps_pd(sum), _mm256_castps_pd(product));
            _mm256_storeu_ps(y + 4 * i, _mm256_castpd_ps(_mm256_permute2f128_pd(low, high, 0x20)));
            _mm256_storeu_ps(y + 4 * i + 8, _mm256_castpd_ps(_mm256_permute2f128_pd(low, high, 0x31)));
        }
    }
    else
    {
        if (half % 2 != 0)
            return false;
        for (std::uint64_t i = 0; i < half; i += 2)
        {
            const __m256d a = _mm256_loadu_pd(x + 2 * i);
            const __m256d b = _mm256_loadu_pd(x + 2 * (i + half));
            const __m256d sum = _mm256_add_pd(a, b);
            const __m256d product = multiply<Inverse>(_mm256_sub_pd(a, b), _mm256_loadu_pd(table + 2 * i));
            _mm256_storeu_pd(y + 4 * i, _mm256_permute2f128_pd(sum, product, 0x20));
            _mm256_storeu_pd(y + 4 * i + 4, _mm256_permute2f128_pd(sum, product, 0x31));
        }
    }
    return true;
}

// Stride 1: a_q = x[i + q m], outputs y[4i + q]; a block of vectors of
// consecutive i is transposed on the way out.
template <bool Inverse, typename T>
bool radix4FirstStage(T* __restrict y, const T* __restrict x, const T* __restrict table, const T* __restrict squared,
                      const T* __restrict cubed, std::uint64_t m) noexcept
{
    if constexpr (sizeof(T) == sizeof(float))
    {
        if (m % 4 != 0)
            return false;
        for (std::uint64_t i = 0; i < m; i += 4)
        {
            const __m256 w1 = _mm256_loadu_ps(table + 2 * i);
            __m256 w2, w3;
            if (squared != nullptr && cubed != nullptr)
            {
                // The same entries, stored contiguously.
                w2 = _mm256_loadu_ps(squared + 2 * i);
                w3 = _mm256_loadu_ps(cubed + 2 * i);
            }
            else
            {
                // w(2i) .. w(2i + 6): the even entries of two consecutive vectors.
                const __m256d even = _mm256_unpacklo_pd(_mm256_castps_pd(_mm256_loadu_ps(table + 4 * i)),
                                                        _mm256_castps_pd(_mm256_loadu_ps(table + 4 * i + 8)));
                w2 = _mm256_castpd_ps(_mm256_permute4x64_pd(even, _MM_SHUFFLE(3, 1, 2, 0)));
                w3 = gather4(table, 3 * i, 3 * i + 3, 3 * i + 6, 3 * i + 9);
            }
            __m256 o0, o1, o2, o3;
            butterfly4<Inverse>(_mm256_loadu_ps(x + 2 * i), _mm256_loadu_ps(x + 2 * (i + m)),
                                _mm256_loadu_ps(x + 2 * (i + 2 * m)), _mm256_loadu_ps(x + 2 * (i + 3 * m)), w1, w2, w3,
                                o0, o1, o2, o3);
            // 4 x 4 transpose of complex values (64-bit lanes).
            const __m256d t0 = _mm256_unpacklo_pd(_mm256_castps_pd(o0), _mm256_castps_pd(o1));
            const __m256d t1 = _mm256_unpackhi_pd(_mm256_castps_pd(o0), _mm256_castps_pd(o1));
            const __m256d t2 = _mm256_unpacklo_pd(_mm256_castps_pd(o2), _mm256_castps_pd(o3));
            const __m256d t3 = _mm256_unpackhi_pd(_mm256_castps_pd(o2), _mm256_castps_pd(o3));
            float* out = y + 8 * i;
            _mm256_storeu_ps(out, _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20)));
            _mm256_storeu_ps(out + 8, _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20)));
            _mm256_storeu_ps(out + 16, _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31)));
            _mm256_storeu_ps(out + 24, _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31)));
        }
    }
    else
    {
        if (m % 2 != 0 || squared == nullptr || cubed == nullptr)
            return false;
        for (std::uint64_t i = 0; i < m; i += 2)
        {
            __m256d o0, o1, o2, o3;
            butterfly4<Inverse>(_mm256_loadu_pd(x + 2 * i), _mm256_loadu_pd(x + 2 * (i + m)),
                                _mm256_loadu_pd(x + 2 * (i + 2 * m)), _mm256_loadu_pd(x + 2 * (i + 3 * m)),
                                _mm256_loadu_pd(table + 2 * i), _mm256_loadu_pd(squared + 2 * i),
                                _mm256_loadu_pd(cubed + 2 * i), o0, o1, o2, o3);
            double* out = y + 8 * i;
            _mm256_storeu_pd(out, _mm256_permute2f128_pd(o0, o1, 0x20));
            _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(o2, o3, 0x20));
            _mm256_storeu_pd(out + 8, _mm256_permute2f128_pd(o0, o1, 0x31));
            _mm256_storeu_pd(out + 12, _mm256_permute2f128_pd(o2, o3, 0x31));
        }
    }
    return true;
}

template <bool Inverse, typename T>
bool radix4Stage(T* y, const T* x, const T* table, std::uint64_t m, std::uint64_t s) noexcept
{
    if constexpr (sizeof(T) == sizeof(float))
    {
        if (s % 4 == 0)
            radix4Columns<Float8, Inverse>(y, x, table, m, s);
        else if (s == 2 && m % 2 == 0)
            radix4StrideTwo<Inverse>(y, x, table, m);
        else if (s % 2 == 0)
            radix4Columns<Float4, Inverse>(y, x, table, m, s);
        else
            return false;
    }
    else
    {
        if (s % 2 != 0)
            return false;
        radix4Columns<Double4, Inverse>(y, x, table, m, s);
    }
    return true;
}

// The last two radix-4 stages in one pass: the stage with m = 4 and stride s
// and the final one (m = 1, stride 4s). For each column j the sixteen values
// x[r s + j] go through four butterflies with the twiddles w(i s), w(2 i s),
// w(3 i s) and then four without any (the final stage's twiddles are 1); the
// sixteen results land at y[(4 q + a) s + j]. The same operations as the two
// stages one after the other, without the pass over the array between them.
template <typename Vec, bool Inverse>
bool lastTwoStages(typename Vec::T* __restrict y, const typename Vec::T* __restrict x,
                   const typename Vec::T* __restrict table, std::uint64_t s) noexcept
{
    using V = typename Vec::V;
    if (s % Vec::width != 0)
        return false;
    V w[4][3];
    for (std::uint64_t i = 1; i < 4; ++i)
        for (std::uint64_t q = 1; q < 4; ++q)
            w[i][q - 1] = Vec::broadcast(table, q * i * s);
    for (std::uint64_t j = 0; j < 2 * s; j += 2 * Vec::width)
    {
        V b[4][4]; // b[i][q]: output q of butterfly i of the first of the two stages
        for (std::uint64_t i = 0; i < 4; ++i)
        {
            const V a0 = Vec::load(x + 2 * i * s + j);
            const V a1 = Vec::load(x + 2 * (i + 4) * s + j);
            const V a2 = Vec::load(x + 2 * (i + 8) * s + j);
            const V a3 = Vec::load(x + 2 * (i + 12) * s + j);
            const V s02 = add(a0, a2), d02 = sub(a0, a2);
            const V s13 = add(a1, a3);
            const V r = rotate<Inverse>(sub(a1, a3));
            b[i][0] = add(s02, s13);
            b[i][1] = add(d02, r);
            b[i][2] = sub(s02, s13);
            b[i][3] = sub(d02, r);
            if (i != 0) // butterfly 0 has the twiddles 1
                for (std::uint64_t q = 1; q < 4; ++q)
                    b[i][q] = multiply<Inverse>(b[i][q], w[i][q - 1]);
        }
        for (std::uint64_t a = 0; a < 4; ++a)
        {
            const V s02 = add(b[0][a], b[2][a]), d02 = sub(b[0][a], b[2][a]);
            const V s13 = add(b[1][a], b[3][a]);
            const V r = rotate<Inverse>(sub(b[1][a], b[3][a]));
            Vec::store(y + 2 * a * s + j, add(s02, s13));
            Vec::store(y + 2 * (4 + a) * s + j, add(d02, r));
            Vec::store(y + 2 * (8 + a) * s + j, sub(s02, s13));
            Vec::store(y + 2 * (12 + a) * s + j, sub(d02, r));
        }
    }
    return true;
}

template <bool Inverse, typename T>
bool radix4LastTwoStages(T* y, const T* x, const T* table, std::uint64_t s) noexcept
{
    if constexpr (sizeof(T) == sizeof(float))
        return lastTwoStages<Float8, Inverse>(y, x, table, s);
    else
        return lastTwoStages<Double4, Inverse>(y, x, table, s);
}

namespace
{
// 4 x 4 transpose of complex floats: row r of the result holds entry r of a, b, c, d.
inline void transpose4(__m256& a, __m256& b, __m256& c, __m256& d) noexcept
{
    const __m256d t0 = _mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b));
    const __m256d t1 = _mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b));
    const __m256d t2 = _mm256_unpacklo_pd(_mm256_castps_pd(c), _mm256_castps_pd(d));
    const __m256d t3 = _mm256_unpackhi_pd(_mm256_castps_pd(c), _mm256_castps_pd(d));
    a = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20));
    b = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20));
    c = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31));
    d = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31));
}

// A radix-4 butterfly whose twiddles are all 1 (a last stage).
template <bool Inverse, typename V>
inline void butterfly4(V a0, V a1, V a2, V a3, V& y0, V& y1, V& y2, V& y3) noexcept
{
    const V s02 = add(a0, a2), d02 = sub(a0, a2);
    const V s13 = add(a1, a3);
    const V r = rotate<Inverse>(sub(a1, a3));
    y0 = add(s02, s13);
    y1 = add(d02, r);
    y2 = sub(s02, s13);
    y3 = sub(d02, r);
}

// 16 points: the radix-4 stage with stride 1 on four vectors (lane i holds
// butterfly i), a transpose, and the last stage.
template <bool Inverse>
void complex16(float* __restrict y, const float* __restrict x, const float* __restrict table) noexcept
{
    const __m256 w1 = _mm256_loadu_ps(table);
    const __m256 w2 = gather4(table, 0, 2, 4, 6);
    const __m256 w3 = gather4(table, 0, 3, 6, 9);
    __m256 o0, o1, o2, o3;
    butterfly4<Inverse>(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8), _mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24),
                        w1, w2, w3, o0, o1, o2, o3);
    transpose4(o0, o1, o2, o3);
    __m256 r0, r1, r2, r3;
    butterfly4<Inverse>(o0, o1, o2, o3, r0, r1, r2, r3);
    _mm256_storeu_ps(y, r0);
    _mm256_storeu_ps(y + 8, r1);
    _mm256_storeu_ps(y + 16, r2);
    _mm256_storeu_ps(y + 24, r3);
}

// 32 points: the radix-2 stage on four pairs of vectors, the stride-2 radix-4
// stage with lane i holding butterfly i (the even outputs of the first stage
// for column 0, the odd ones for column 1), two transposes and the last stage.
template <bool Inverse>
void complex32(float* __restrict y, const float* __restrict x, const float* __restrict table) noexcept
{
    __m256 even[4], odd[4];
    for (int k = 0; k < 4; ++k)
    {
        const __m256 a = _mm256_loadu_ps(x + 8 * k);
        const __m256 b = _mm256_loadu_ps(x + 8 * (k + 4));
        even[k] = _mm256_add_ps(a, b);
        odd[k] = multiply<Inverse>(_mm256_sub_ps(a, b), _mm256_loadu_ps(table + 8 * k));
    }
    const __m256 w1 = gather4(table, 0, 2, 4, 6);
    const __m256 w2 = gather4(table, 0, 4, 8, 12);
    const __m256 w3 = gather4(table, 0, 6, 12, 18);
    __m256 p[4], q[4];
    butterfly4<Inverse>(even[0], even[1], even[2], even[3], w1, w2, w3, p[0], p[1], p[2], p[3]);
    butterfly4<Inverse>(odd[0], odd[1], odd[2], odd[3], w1, w2, w3, q[0], q[1], q[2], q[3]);
    // Lane i of p[q] is z[8i + 2q], of q[q] z[8i + 2q + 1]; the last stage
    // reads z[8q' + jj] as vectors of jj = 0..3 and 4..7.
    transpose4(p[0], q[0], p[1], q[1]);
    transpose4(p[2], q[2], p[3], q[3]);
    const __m256 low[4] = {p[0], q[0], p[1], q[1]};  // low[i]: z[8i .. 8i + 3]
    const __m256 high[4] = {p[2], q[2], p[3], q[3]}; // high[i]: z[8i + 4 .. 8i + 7]
    __m256 r0, r1, r2, r3;
    butterfly4<Inverse>(low[0], low[1], low[2], low[3], r0, r1, r2, r3);
    _mm256_storeu_ps(y, r0);
    _mm256_storeu_ps(y + 16, r1);
    _mm256_storeu_ps(y + 32, r2);
    _mm256_storeu_ps(y + 48, r3);
    butterfly4<Inverse>(high[0], high[1], high[2], high[3], r0, r1, r2, r3);
    _mm256_storeu_ps(y + 8, r0);
    _mm256_storeu_ps(y + 24, r1);
    _mm256_storeu_ps(y + 40, r2);
    _mm256_storeu_ps(y + 56, r3);
}
// Complex doubles k0 (low half) and k1 (high half) of a table.
inline __m256d pair(const double* table, std::uint64_t k0, std::uint64_t k1) noexcept
{
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(table + 2 * k0)), _mm_loadu_pd(table + 2 * k1), 1);
}

// 16 doubles points: the stride-1 radix-4 stage in two halves of two
// butterflies (lane l of half h is butterfly 2h + l), then the last stage on
// pairs of columns.
template <bool Inverse>
void complex16(double* __restrict y, const double* __restrict x, const double* __restrict table) noexcept
{
    __m256d o[2][4]; // o[h][q], lane l: z[4 (2h + l) + q]
    for (std::uint64_t h = 0; h < 2; ++h)
        butterfly4<Inverse>(_mm256_loadu_pd(x + 4 * h), _mm256_loadu_pd(x + 4 * h + 8),
                            _mm256_loadu_pd(x + 4 * h + 16), _mm256_loadu_pd(x + 4 * h + 24),
                            pair(table, 2 * h, 2 * h + 1), pair(table, 4 * h, 4 * h + 2),
                            pair(table, 6 * h, 6 * h + 3), o[h][0], o[h][1], o[h][2], o[h][3]);
    // The last stage reads z[4q' + j]: columns j = 0, 1 (low) and 2, 3 (high).
    __m256d low[4], high[4];
    for (std::uint64_t qq = 0; qq < 4; ++qq)
    {
        const std::uint64_t h = qq / 2;
        low[qq] = qq % 2 == 0 ? _mm256_permute2f128_pd(o[h][0], o[h][1], 0x20)
                              : _mm256_permute2f128_pd(o[h][0], o[h][1], 0x31);
        high[qq] = qq % 2 == 0 ? _mm256_permute2f128_pd(o[h][2], o[h][3], 0x20)
                               : _mm256_permute2f128_pd(o[h][2], o[h][3], 0x31);
    }
    __m256d r0, r1, r2, r3;
    butterfly4<Inverse>(low[0], low[1], low[2], low[3], r0, r1, r2, r3);
    _mm256_storeu_pd(y, r0);
    _mm256_storeu_pd(y + 8, r1);
    _mm256_storeu_pd(y + 16, r2);
    _mm256_storeu_pd(y + 24, r3);
    butterfly4<Inverse>(high[0], high[1], high[2], high[3], r0, r1, r2, r3);
    _mm256_storeu_pd(y + 4, r0);
    _mm256_storeu_pd(y + 12, r1);
    _mm256_storeu_pd(y + 20, r2);
    _mm256_storeu_pd(y + 28, r3);
}
} // namespace

// The radix-2 first stage of an odd exponent and the stride-2 radix-4 stage
// after it in one pass, four butterflies i a step (m = N/8, a multiple of 4):
// butterfly i of the radix-4 stage reads the sums (column 0) and the twiddled
// differences (column 1) of x[i + q m] and x[i + q m + N/2], q = 0 .. 3, and
// writes z[8i .. 8i + 7].
template <bool Inverse>
bool radix2AndStrideTwo(float* __restrict y, const float* __restrict x, const float* __restrict table,
                        std::uint64_t n) noexcept
{
    const std::uint64_t m = n / 8, half = n / 2;
    if (m % 4 != 0)
        return false;
    for (std::uint64_t i = 0; i < m; i += 4)
    {
        __m256 sums[4], differences[4];
        for (std::uint64_t q = 0; q < 4; ++q)
        {
            const std::uint64_t k = i + q * m;
            const __m256 a = _mm256_loadu_ps(x + 2 * k);
            const __m256 b = _mm256_loadu_ps(x + 2 * (k + half));
            sums[q] = _mm256_add_ps(a, b);
            differences[q] = multiply<Inverse>(_mm256_sub_ps(a, b), _mm256_loadu_ps(table + 2 * k));
        }
        // w(2i) .. w(2i + 6): the even entries of two consecutive vectors.
        const __m256d even = _mm256_unpacklo_pd(_mm256_castps_pd(_mm256_loadu_ps(table + 4 * i)),
                                                _mm256_castps_pd(_mm256_loadu_ps(table + 4 * i + 8)));
        const __m256 w1 = _mm256_castpd_ps(_mm256_permute4x64_pd(even, _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 w2 = gather4(table, 4 * i, 4 * i + 4, 4 * i + 8, 4 * i + 12);
        const __m256 w3 = gather4(table, 6 * i, 6 * i + 6, 6 * i + 12, 6 * i + 18);
        __m256 p[4], r[4];
        butterfly4<Inverse>(sums[0], sums[1], sums[2], sums[3], w1, w2, w3, p[0], p[1], p[2], p[3]);
        butterfly4<Inverse>(differences[0], differences[1], differences[2], differences[3], w1, w2, w3, r[0], r[1],
                            r[2], r[3]);
        // Lane l of p[q] is z[8(i + l) + 2q], of r[q] z[8(i + l) + 2q + 1].
        transpose4(p[0], r[0], p[1], r[1]);
        transpose4(p[2], r[2], p[3], r[3]);
        float* out = y + 16 * i;
        const __m256 low[4] = {p[0], r[0], p[1], r[1]};
        const __m256 high[4] = {p[2], r[2], p[3], r[3]};
        for (std::uint64_t l = 0; l < 4; ++l)
        {
            _mm256_storeu_ps(out + 16 * l, low[l]);
            _mm256_storeu_ps(out + 16 * l + 8, high[l]);
        }
    }
    return true;
}

template <bool Inverse>
bool smallComplex(std::uint64_t n, double* y, const double* x, const double* table) noexcept
{
    if (n != 16)
        return false;
    complex16<Inverse>(y, x, table);
    return true;
}

template <bool Inverse>
bool smallComplex(std::uint64_t n, float* y, const float* x, const float* table) noexcept
{
    if (n == 16)
        complex16<Inverse>(y, x, table);
    else if (n == 32)
        complex32<Inverse>(y, x, table);
    else
        return false;
    return true;
}

namespace
{
// Complex values k .. k + width - 1 of one array and, reversed and
// conjugated, h - k - width + 1 .. h - k of another: the pairs the real
// transform's packing combines.
inline __m256 mirrored(const float* v, std::uint64_t index) noexcept
{
    const __m256d reversed =
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_loadu_ps(v + 2 * index)), _MM_SHUFFLE(0, 1, 2, 3));
    return _mm256_xor_ps(_mm256_castpd_ps(reversed), _mm256_setr_ps(0, -0.0f, 0, -0.0f, 0, -0.0f, 0, -0.0f));
}

inline __m256d mirrored(const double* v, std::uint64_t index) noexcept
{
    const __m256d values = _mm256_loadu_pd(v + 2 * index);
    return _mm256_xor_pd(_mm256_permute2f128_pd(values, values, 0x01), _mm256_setr_pd(0, -0.0, 0, -0.0));
}

template <typename T>
struct RealVector;
template <>
struct RealVector<float> : Float8
{
    static V multiplyByHalf(V a) noexcept { return _mm256_mul_ps(a, _mm256_set1_ps(0.5f)); }
};
template <>
struct RealVector<double> : Double4
{
    static V multiplyByHalf(V a) noexcept { return _mm256_mul_pd(a, _mm256_set1_pd(0.5)); }
};
} // namespace

// bin k = (A - i W B) / 2, A = Z[k] + conj(Z[h - k]), B = Z[k] - conj(Z[h - k]).
template <typename T>
std::uint64_t unpackRealSpectrum(T* __restrict spectrum, const T* __restrict z, const T* __restrict twiddles,
                                 std::uint64_t half) noexcept
{
    using Vec = RealVector<T>;
    using V = typename Vec::V;
    // The last vector ends at bin half - 1 and may overlap the one before it,
    // which then writes the same values again (the output is not an input).
    if (half <= Vec::width)
        return 1;
    auto step = [&](std::uint64_t k)
    {
        const V value = Vec::load(z + 2 * k);
        const V partner = mirrored(z, half - k - (Vec::width - 1));
        const V product = multiply<false>(sub(value, partner), Vec::load(twiddles + 2 * k));
        Vec::store(spectrum + 2 * k, Vec::multiplyByHalf(add(add(value, partner), rotate<false>(product))));
    };
    for (std::uint64_t k = 1; k + Vec::width <= half; k += Vec::width)
        step(k);
    step(half - Vec::width);
    return half;
}

// packed k = A + i conj(W) B, A = X[k] + conj(X[h - k]), B = X[k] - conj(X[h - k]).
template <typename T>
std::uint64_t packRealSpectrum(T* __restrict packed, const T* __restrict spectrum, const T* __restrict twiddles,
                               std::uint64_t half) noexcept
{
    using Vec = RealVector<T>;
    using V = typename Vec::V;
    // The last vector ends at bin half - 1 and may overlap the one before it,
    // which then writes the same values again (the output is not an input).
    if (half <= Vec::width)
        return 1;
    auto step = [&](std::uint64_t k)
    {
        const V value = Vec::load(spectrum + 2 * k);
        const V partner = mirrored(spectrum, half - k - (Vec::width - 1));
        const V product = multiply<true>(sub(value, partner), Vec::load(twiddles + 2 * k));
        Vec::store(packed + 2 * k, add(add(value, partner), rotate<true>(product)));
    };
    for (std::uint64_t k = 1; k + Vec::width <= half; k += Vec::width)
        step(k);
    step(half - Vec::width);
    return half;
}
namespace
{
// Four doubles per vector: the lanes of the straight-line real transforms.
struct WideDoubles
{
    __m256d v;
    static WideDoubles load(const double* p) noexcept { return {_mm256_loadu_pd(p)}; }
    static WideDoubles zero() noexcept { return {_mm256_setzero_pd()}; }
    static WideDoubles all(double x) noexcept { return {_mm256_set1_pd(x)}; }
    friend WideDoubles operator+(WideDoubles a, WideDoubles b) noexcept { return {_mm256_add_pd(a.v, b.v)}; }
    friend WideDoubles operator-(WideDoubles a, WideDoubles b) noexcept { return {_mm256_sub_pd(a.v, b.v)}; }
    friend WideDoubles operator*(WideDoubles a, WideDoubles b) noexcept { return {_mm256_mul_pd(a.v, b.v)}; }
    double first() const noexcept { return _mm256_cvtsd_f64(v); }
    static void transpose(WideDoubles& a, WideDoubles& b, WideDoubles& c, WideDoubles& d) noexcept
    {
        const __m256d ab0 = _mm256_unpacklo_pd(a.v, b.v), ab1 = _mm256_unpackhi_pd(a.v, b.v); // a0 b0 a2 b2, a1 b1 a3 b3
        const __m256d cd0 = _mm256_unpacklo_pd(c.v, d.v), cd1 = _mm256_unpackhi_pd(c.v, d.v);
        a.v = _mm256_permute2f128_pd(ab0, cd0, 0x20);
        b.v = _mm256_permute2f128_pd(ab1, cd1, 0x20);
        c.v = _mm256_permute2f128_pd(ab0, cd0, 0x31);
        d.v = _mm256_permute2f128_pd(ab1, cd1, 0x31);
    }
    static void storeInterleaved(double* out, WideDoubles re, WideDoubles im) noexcept
    {
        const __m256d low = _mm256_unpacklo_pd(re.v, im.v), high = _mm256_unpackhi_pd(re.v, im.v);
        _mm256_storeu_pd(out, _mm256_permute2f128_pd(low, high, 0x20));
        _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(low, high, 0x31));
    }
};

// Four floats per 128-bit vector, in the three-operand encoding.
struct NarrowFloats
{
    __m128 v;
    static NarrowFloats load(const float* p) noexcept { return {_mm_loadu_ps(p)}; }
    static NarrowFloats zero() noexcept { return {_mm_setzero_ps()}; }
    static NarrowFloats all(float x) noexcept { return {_mm_set1_ps(x)}; }
    friend NarrowFloats operator+(NarrowFloats a, NarrowFloats b) noexcept { return {_mm_add_ps(a.v, b.v)}; }
    friend NarrowFloats operator-(NarrowFloats a, NarrowFloats b) noexcept { return {_mm_sub_ps(a.v, b.v)}; }
    friend NarrowFloats operator*(NarrowFloats a, NarrowFloats b) noexcept { return {_mm_mul_ps(a.v, b.v)}; }
    float first() const noexcept { return _mm_cvtss_f32(v); }
    static void transpose(NarrowFloats& a, NarrowFloats& b, NarrowFloats& c, NarrowFloats& d) noexcept
    {
        _MM_TRANSPOSE4_PS(a.v, b.v, c.v, d.v);
    }
    static void storeInterleaved(float* out, NarrowFloats re, NarrowFloats im) noexcept
    {
        _mm_storeu_ps(out, _mm_unpacklo_ps(re.v, im.v));
        _mm_storeu_ps(out + 4, _mm_unpackhi_ps(re.v, im.v));
    }
};
} // namespace

bool smallRealForward(std::uint64_t n, float* spectrum, const float* x, const float* twiddles) noexcept
{
    if (n == 16)
        small::realForward<NarrowFloats, float, 4>(spectrum, x, twiddles);
    else if (n == 32)
        small::realForward<NarrowFloats, float, 8>(spectrum, x, twiddles);
    else
        return false;
    return true;
}

bool smallRealForward(std::uint64_t n, double* spectrum, const double* x, const double* twiddles) noexcept
{
    if (n == 16)
        small::realForward<WideDoubles, double, 4>(spectrum, x, twiddles);
    else if (n == 32)
        small::realForward<WideDoubles, double, 8>(spectrum, x, twiddles);
    else
        return false;
    return true;
}

namespace
{
// One stage of laneTransforms: element n of the input at x + n * xs, of the
// output at y + n * ys (floats), Vectors vectors an element.
template <bool Inverse, int Vectors>
void laneRadix2(float* __restrict y, std::uint64_t ys, const float* __restrict x, std::uint64_t xs,
                const float* __restrict post, std::uint64_t ps, const float* __restrict table,
                std::uint64_t length) noexcept
{
    const std::uint64_t half = length / 2;
    for (std::uint64_t i = 0; i < half; ++i)
    {
        const __m256 w = Float8::broadcast(table, i);
        for (int v = 0; v < Vectors; ++v)
        {
            const __m256 a = _mm256_loadu_ps(x + i * xs + 8 * v);
            const __m256 b = _mm256_loadu_ps(x + (i + half) * xs + 8 * v);
            __m256 sum = _mm256_add_ps(a, b);
            __m256 product = multiply<Inverse>(_mm256_sub_ps(a, b), w);
            if (post != nullptr)
            {
                sum = multiply<Inverse>(sum, _mm256_loadu_ps(post + 2 * i * ps + 8 * v));
                product = multiply<Inverse>(product, _mm256_loadu_ps(post + (2 * i + 1) * ps + 8 * v));
            }
            _mm256_storeu_ps(y + 2 * i * ys + 8 * v, sum);
            _mm256_storeu_ps(y + (2 * i + 1) * ys + 8 * v, product);
        }
    }
}

template <bool Inverse, int Vectors>
void laneRadix4(float* __restrict y, std::uint64_t ys, const float* __restrict x, std::uint64_t xs,
                const float* __restrict post, std::uint64_t ps, const float* __restrict table, std::uint64_t m,
                std::uint64_t s) noexcept
{
    for (std::uint64_t i = 0; i < m; ++i)
    {
        const std::uint64_t t = i * s;
        const __m256 w1 = Float8::broadcast(table, t);
        const __m256 w2 = Float8::broadcast(table, 2 * t);
        const __m256 w3 = Float8::broadcast(table, 3 * t);
        for (std::uint64_t j = 0; j < s; ++j)
        {
            const std::uint64_t in0 = i * s + j, out0 = 4 * i * s + j;
            for (int v = 0; v < Vectors; ++v)
            {
                const float* x0 = x + in0 * xs + 8 * v;
                const __m256 a0 = _mm256_loadu_ps(x0);
                const __m256 a1 = _mm256_loadu_ps(x0 + m * s * xs);
                const __m256 a2 = _mm256_loadu_ps(x0 + 2 * m * s * xs);
                const __m256 a3 = _mm256_loadu_ps(x0 + 3 * m * s * xs);
                __m256 o[4];
                if (m == 1)
                {
                    // The last stage: every twiddle is 1.
                    const __m256 s02 = _mm256_add_ps(a0, a2), d02 = _mm256_sub_ps(a0, a2);
                    const __m256 s13 = _mm256_add_ps(a1, a3);
                    const __m256 r = rotate<Inverse>(_mm256_sub_ps(a1, a3));
                    o[0] = _mm256_add_ps(s02, s13);
                    o[1] = _mm256_add_ps(d02, r);
                    o[2] = _mm256_sub_ps(s02, s13);
                    o[3] = _mm256_sub_ps(d02, r);
                }
                else
                {
                    butterfly4<Inverse>(a0, a1, a2, a3, w1, w2, w3, o[0], o[1], o[2], o[3]);
                }
                for (std::uint64_t q = 0; q < 4; ++q)
                {
                    const std::uint64_t n = out0 + q * s;
                    if (post != nullptr)
                        o[q] = multiply<Inverse>(o[q], _mm256_loadu_ps(post + n * ps + 8 * v));
                    _mm256_storeu_ps(y + n * ys + 8 * v, o[q]);
                }
            }
        }
    }
}
// The last two radix-4 stages of laneTransforms in one pass (m = 4 with
// stride s, then m = 1), as radix4LastTwoStages does for one transform.
template <bool Inverse, int Vectors>
void laneLastTwoStages(float* __restrict y, std::uint64_t ys, const float* __restrict x, std::uint64_t xs,
                       const float* __restrict post, std::uint64_t ps, const float* __restrict table,
                       std::uint64_t s) noexcept
{
    __m256 w[4][3];
    for (std::uint64_t i = 1; i < 4; ++i)
        for (std::uint64_t q = 1; q < 4; ++q)
            w[i][q - 1] = Float8::broadcast(table, q * i * s);
    for (std::uint64_t j = 0; j < s; ++j)
        for (int v = 0; v < Vectors; ++v)
        {
            __m256 b[4][4];
            for (std::uint64_t i = 0; i < 4; ++i)
            {
                const float* x0 = x + (i * s + j) * xs + 8 * v;
                const __m256 a0 = _mm256_loadu_ps(x0);
                const __m256 a1 = _mm256_loadu_ps(x0 + 4 * s * xs);
                const __m256 a2 = _mm256_loadu_ps(x0 + 8 * s * xs);
                const __m256 a3 = _mm256_loadu_ps(x0 + 12 * s * xs);
                const __m256 s02 = _mm256_add_ps(a0, a2), d02 = _mm256_sub_ps(a0, a2);
                const __m256 s13 = _mm256_add_ps(a1, a3);
                const __m256 r = rotate<Inverse>(_mm256_sub_ps(a1, a3));
                b[i][0] = _mm256_add_ps(s02, s13);
                b[i][1] = _mm256_add_ps(d02, r);
                b[i][2] = _mm256_sub_ps(s02, s13);
                b[i][3] = _mm256_sub_ps(d02, r);
                if (i != 0)
                    for (std::uint64_t q = 1; q < 4; ++q)
                        b[i][q] = multiply<Inverse>(b[i][q], w[i][q - 1]);
            }
            for (std::uint64_t a = 0; a < 4; ++a)
            {
                const __m256 s02 = _mm256_add_ps(b[0][a], b[2][a]), d02 = _mm256_sub_ps(b[0][a], b[2][a]);
                const __m256 s13 = _mm256_add_ps(b[1][a], b[3][a]);
                const __m256 r = rotate<Inverse>(_mm256_sub_ps(b[1][a], b[3][a]));
                __m256 o[4] = {_mm256_add_ps(s02, s13), _mm256_add_ps(d02, r), _mm256_sub_ps(s02, s13),
                               _mm256_sub_ps(d02, r)};
                for (std::uint64_t q = 0; q < 4; ++q)
                {
                    const std::uint64_t n = (4 * q + a) * s + j;
                    if (post != nullptr)
                        o[q] = multiply<Inverse>(o[q], _mm256_loadu_ps(post + n * ps + 8 * v));
                    _mm256_storeu_ps(y + n * ys + 8 * v, o[q]);
                }
            }
        }
}
} // namespace

template <bool Inverse, int Vectors>
void laneTransforms(float* y, std::uint64_t yStride, const float* x, std::uint64_t xStride, const float* post,
                    std::uint64_t postStride, const float* table, std::uint64_t exponent, float* a,
                    float* b) noexcept
{
    constexpr std::uint64_t element = 8 * Vectors;
    const std::uint64_t stages = exponent / 2 + exponent % 2;
    const std::uint64_t n = std::uint64_t{1} << exponent;
    // Stage t writes b when t is even and a when odd, the last one y; so a
    // first stage reading a leaves it to the second.
    std::uint64_t stage = 0;
    const float* source = x;
    std::uint64_t sourceStride = xStride;
    auto run = [&](auto&& stageFunction)
    {
        const bool last = stage + 1 == stages;
        float* target = last ? y : (stage % 2 == 0 ? b : a);
        stageFunction(target, last ? yStride : element, last ? post : nullptr);
        source = target;
        sourceStride = element;
        ++stage;
    };
    std::uint64_t length = n;
    std::uint64_t stride = 1;
    if (exponent % 2 == 1)
    {
        run([&](float* target, std::uint64_t ts, const float* p)
            { laneRadix2<Inverse, Vectors>(target, ts, source, sourceStride, p, postStride, table, n); });
        length = n / 2;
        stride = 2;
    }
    while (length > 1)
    {
        const std::uint64_t m = length / 4;
        if (length == 16)
        {
            ++stage; // the pass stands for two stages and writes the last one's array
            run([&](float* target, std::uint64_t ts, const float* p)
                { laneLastTwoStages<Inverse, Vectors>(target, ts, source, sourceStride, p, postStride, table, stride); });
            break;
        }
        run([&](float* target, std::uint64_t ts, const float* p)
            { laneRadix4<Inverse, Vectors>(target, ts, source, sourceStride, p, postStride, table, m, stride); });
        length = m;
        stride *= 4;
    }
}

template <int Vectors>
void transposeRows(float* y, const float* x, std::uint64_t rowStride, std::uint64_t length) noexcept
{
    for (std::uint64_t k = 0; k < length; k += 4)
        for (int v = 0; v < Vectors; ++v)
        {
            const float* row = x + (4 * v) * rowStride + 2 * k;
            const __m256d r0 = _mm256_castps_pd(_mm256_loadu_ps(row));
            const __m256d r1 = _mm256_castps_pd(_mm256_loadu_ps(row + rowStride));
            const __m256d r2 = _mm256_castps_pd(_mm256_loadu_ps(row + 2 * rowStride));
            const __m256d r3 = _mm256_castps_pd(_mm256_loadu_ps(row + 3 * rowStride));
            // 4 x 4 transpose of complex values (64-bit lanes).
            const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
            const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
            float* out = y + k * 8 * Vectors + 8 * v;
            _mm256_storeu_ps(out, _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20)));
            _mm256_storeu_ps(out + 8 * Vectors, _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20)));
            _mm256_storeu_ps(out + 16 * Vectors, _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31)));
            _mm256_storeu_ps(out + 24 * Vectors, _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31)));
        }
}
} // namespace Vesk::Fft::detail::wide

#else

namespace Vesk::Fft::detail::wide
{
// Other processors never select the wide set; these only complete the link.
bool available() noexcept
{
    return false;
}

template <bool Inverse, typename T>
bool radix2Stage(T*, const T*, const T*, std::uint64_t) noexcept
{
    return false;
}
template <bool Inverse, typename T>
bool radix4FirstStage(T*, const T*, const T*, const T*, const T*, std::uint64_t) noexcept
{
    return false;
}
template <bool Inverse, typename T>
bool radix4Stage(T*, const T*, const T*, std::uint64_t, std::uint64_t) noexcept
{
    return false;
}
template <bool Inverse, typename T>
bool radix4LastTwoStages(T*, const T*, const T*, std::uint64_t) noexcept
{
    return false;
}
template <bool Inverse>
bool smallComplex(std::uint64_t, float*, const float*, const float*) noexcept
{
    return false;
}
template <bool Inverse>
bool radix2AndStrideTwo(float*, const float*, const float*, std::uint64_t) noexcept
{
    return false;
}
template <bool Inverse>
bool smallComplex(std::uint64_t, double*, const double*, const double*) noexcept
{
    return false;
}
template <typename T>
std::uint64_t unpackRealSpectrum(T*, const T*, const T*, std::uint64_t) noexcept
{
    return 1;
}
template <typename T>
std::uint64_t packRealSpectrum(T*, const T*, const T*, std::uint64_t) noexcept
{
    return 1;
}
bool smallRealForward(std::uint64_t, float*, const float*, const float*) noexcept
{
    return false;
}
bool smallRealForward(std::uint64_t, double*, const double*, const double*) noexcept
{
    return false;
}
template <bool Inverse, int Vectors>
void laneTransforms(float*, std::uint64_t, const float*, std::uint64_t, const float*, std::uint64_t, const float*,
                    std::uint64_t, float*, float*) noexcept
{
}
template <int Vectors>
void transposeRows(float*, const float*, std::uint64_t, std::uint64_t) noexcept
{
}
} // namespace Vesk::Fft::detail::wide
#endif

namespace Vesk::Fft::detail::wide
{
#define MORVEL_FFT_WIDE_STAGES(Inverse, T)                                                                             \
    template bool radix2Stage<Inverse, T>(T*, const T*, const T*, std::uint64_t) noexcept;                             \
    template bool radix4FirstStage<Inverse, T>(T*, const T*, const T*, const T*, const T*, std::uint64_t) noexcept;    \
    template bool radix4Stage<Inverse, T>(T*, const T*, const T*, std::uint64_t, std::uint64_t) noexcept;
MORVEL_FFT_WIDE_STAGES(false, float)
MORVEL_FFT_WIDE_STAGES(true, float)
MORVEL_FFT_WIDE_STAGES(false, double)
MORVEL_FFT_WIDE_STAGES(true, double)
#undef MORVEL_FFT_WIDE_STAGES
template bool radix4LastTwoStages<false, float>(float*, const float*, const float*, std::uint64_t) noexcept;
template bool radix4LastTwoStages<true, float>(float*, const float*, const float*, std::uint64_t) noexcept;
template bool radix4LastTwoStages<false, double>(double*, const double*, const double*, std::uint64_t) noexcept;
template bool radix4LastTwoStages<true, double>(double*, const double*, const double*, std::uint64_t) noexcept;
template bool smallComplex<false>(std::uint64_t, float*, const float*, const float*) noexcept;
template bool smallComplex<true>(std::uint64_t, float*, const float*, const float*) noexcept;
template bool radix2AndStrideTwo<false>(float*, const float*, const float*, std::uint64_t) noexcept;
template bool radix2AndStrideTwo<true>(float*, const float*, const float*, std::uint64_t) noexcept;
template bool smallComplex<false>(std::uint64_t, double*, const double*, const double*) noexcept;
template bool smallComplex<true>(std::uint64_t, double*, const double*, const double*) noexcept;
template std::uint64_t unpackRealSpectrum<float>(float*, const float*, const float*, std::uint64_t) noexcept;
template std::uint64_t unpackRealSpectrum<double>(double*, const double*, const double*, std::uint64_t) noexcept;
template std::uint64_t packRealSpectrum<float>(float*, const float*, const float*, std::uint64_t) noexcept;
template std::uint64_t packRealSpectrum<double>(double*, const double*, const double*, std::uint64_t) noexcept;
#define MORVEL_FFT_LANES(Inverse, Vectors)                                                                     \
    template void laneTransforms<Inverse, Vectors>(float*, std::uint64_t, const float*, std::uint64_t, const float*,   \
                                                   std::uint64_t, const float*, std::uint64_t, float*, float*) noexcept;
MORVEL_FFT_LANES(false, 1)
MORVEL_FFT_LANES(true, 1)
MORVEL_FFT_LANES(false, 2)
MORVEL_FFT_LANES(true, 2)
#undef MORVEL_FFT_LANES
template void transposeRows<1>(float*, const float*, std::uint64_t, std::uint64_t) noexcept;
template void transposeRows<2>(float*, const float*, std::uint64_t, std::uint64_t) noexcept;
} // namespace Vesk::Fft::detail::wide
