#include "Fft/ComplexFft.h"

#include "Detail.h"
#include "WideKernels.h"

#include <climits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vesk::Fft
{
namespace
{
// Multiplication by r = -i (forward) or +i (inverse).
template <bool Inverse, typename T>
inline void rotate(T re, T im, T& outRe, T& outIm) noexcept
{
    if constexpr (Inverse)
    {
        outRe = -im;
        outIm = re;
    }
    else
    {
        outRe = im;
        outIm = -re;
    }
}

// Twiddle w(k): the stored root, conjugated for the inverse direction.
template <bool Inverse, typename T>
inline void twiddle(const T* table, std::uint64_t k, T& re, T& im) noexcept
{
    re = table[2 * k];
    im = Inverse ? -table[2 * k + 1] : table[2 * k + 1];
}

#if defined(__SSE2__)
// Two complex floats per vector, [re0 im0 re1 im1]. The products and sums are
// the same operations as the scalar code, so results are identical.
namespace sse
{
inline __m128 signMask(bool oddLanes) noexcept
{
    return oddLanes ? _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0))
                    : _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
}

// a * w for two complex values each; w conjugated for the inverse direction
// (the caller passes conjugated twiddles instead, see load helpers).
inline __m128 multiply(__m128 a, __m128 w) noexcept
{
    const __m128 wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 swapped = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
    // [ar*wr - ai*wi, ai*wr + ar*wi]
    return _mm_add_ps(_mm_mul_ps(a, wr), _mm_xor_ps(_mm_mul_ps(swapped, wi), signMask(false)));
}

// a * r with r = -i (forward) or +i (inverse).
template <bool Inverse>
inline __m128 rotate(__m128 a) noexcept
{
    const __m128 swapped = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_xor_ps(swapped, signMask(!Inverse)); // forward (im, -re), inverse (-im, re)
}

template <bool Inverse>
inline __m128 conjugateIf(__m128 w) noexcept
{
    return Inverse ? _mm_xor_ps(w, signMask(true)) : w;
}

// Twiddles k0 and k1 of the table into one vector.
template <bool Inverse>
inline __m128 loadTwiddles(const float* table, std::uint64_t k0, std::uint64_t k1) noexcept
{
    __m128 w = _mm_setzero_ps();
    w = _mm_loadl_pi(w, reinterpret_cast<const __m64*>(table + 2 * k0));
    w = _mm_loadh_pi(w, reinterpret_cast<const __m64*>(table + 2 * k1));
    return conjugateIf<Inverse>(w);
}

template <bool Inverse>
inline void butterfly4(__m128 a0, __m128 a1, __m128 a2, __m128 a3, __m128 w1, __m128 w2, __m128 w3, __m128& y0,
                       __m128& y1, __m128& y2, __m128& y3) noexcept
{
    const __m128 s02 = _mm_add_ps(a0, a2);
    const __m128 d02 = _mm_sub_ps(a0, a2);
    const __m128 s13 = _mm_add_ps(a1, a3);
    const __m128 r = rotate<Inverse>(_mm_sub_ps(a1, a3));
    y0 = _mm_add_ps(s02, s13);
    y1 = multiply(_mm_add_ps(d02, r), w1);
    y2 = multiply(_mm_sub_ps(s02, s13), w2);
    y3 = multiply(_mm_sub_ps(d02, r), w3);
}

template <bool Inverse>
void radix2Stage(float* y, const float* x, const float* table, std::uint64_t n) noexcept
{
    const std::uint64_t half = n / 2;
    for (std::uint64_t i = 0; i < half; i += 2)
    {
        const __m128 a = _mm_loadu_ps(x + 2 * i);
        const __m128 b = _mm_loadu_ps(x + 2 * (i + half));
        const __m128 w = conjugateIf<Inverse>(_mm_loadu_ps(table + 2 * i));
        const __m128 sum = _mm_add_ps(a, b);
        const __m128 product = multiply(_mm_sub_ps(a, b), w);
        _mm_storeu_ps(y + 4 * i, _mm_movelh_ps(sum, product));
        _mm_storeu_ps(y + 4 * i + 4, _mm_movehl_ps(product, sum));
    }
}

template <bool Inverse>
void radix4FirstStage(float* y, const float* x, const float* table, std::uint64_t m) noexcept
{
    for (std::uint64_t i = 0; i < m; i += 2)
    {
        const __m128 w1 = conjugateIf<Inverse>(_mm_loadu_ps(table + 2 * i));
        const __m128 w2 = loadTwiddles<Inverse>(table, 2 * i, 2 * i + 2);
        const __m128 w3 = loadTwiddles<Inverse>(table, 3 * i, 3 * i + 3);
        __m128 y0, y1, y2, y3;
        butterfly4<Inverse>(_mm_loadu_ps(x + 2 * i), _mm_loadu_ps(x + 2 * (i + m)), _mm_loadu_ps(x + 2 * (i + 2 * m)),
                            _mm_loadu_ps(x + 2 * (i + 3 * m)), w1, w2, w3, y0, y1, y2, y3);
        float* out = y + 8 * i; // outputs 4i .. 4i + 3 take the low halves, 4i + 4 .. 4i + 7 the high ones
        _mm_storeu_ps(out, _mm_movelh_ps(y0, y1));
        _mm_storeu_ps(out + 4, _mm_movelh_ps(y2, y3));
        _mm_storeu_ps(out + 8, _mm_movehl_ps(y1, y0));
        _mm_storeu_ps(out + 12, _mm_movehl_ps(y3, y2));
    }
}

// The kernel of the radix-4 stages with stride >= 2: two columns j per step.
struct Kernel
{
    static constexpr std::uint64_t width = 2;
    template <bool Inverse>
    static __m128 twiddle(const float* table, std::uint64_t k) noexcept
    {
        return loadTwiddles<Inverse>(table, k, k);
    }
    template <bool Inverse>
    static void butterfly(const float* x0, const float* x1, const float* x2, const float* x3, __m128 w1, __m128 w2,
                          __m128 w3, float* y0, float* y1, float* y2, float* y3) noexcept
    {
        __m128 o0, o1, o2, o3;
        butterfly4<Inverse>(_mm_loadu_ps(x0), _mm_loadu_ps(x1), _mm_loadu_ps(x2), _mm_loadu_ps(x3), w1, w2, w3, o0, o1,
                            o2, o3);
        _mm_storeu_ps(y0, o0);
        _mm_storeu_ps(y1, o1);
        _mm_storeu_ps(y2, o2);
        _mm_storeu_ps(y3, o3);
    }
};
} // namespace sse

// One complex double per vector, [re im]; same operations as the scalar loops.
namespace sse2
{
inline __m128d negateLane(bool imaginary) noexcept
{
    return imaginary ? _mm_set_pd(-0.0, 0.0) : _mm_set_pd(0.0, -0.0);
}

inline __m128d multiply(__m128d a, __m128d w) noexcept
{
    const __m128d wr = _mm_unpacklo_pd(w, w);
    const __m128d wi = _mm_unpackhi_pd(w, w);
    const __m128d swapped = _mm_shuffle_pd(a, a, 1);
    return _mm_add_pd(_mm_mul_pd(a, wr), _mm_xor_pd(_mm_mul_pd(swapped, wi), negateLane(false)));
}

template <bool Inverse>
inline __m128d rotate(__m128d a) noexcept
{
    return _mm_xor_pd(_mm_shuffle_pd(a, a, 1), negateLane(!Inverse));
}

template <bool Inverse>
inline __m128d twiddle(const double* table, std::uint64_t k) noexcept
{
    const __m128d w = _mm_loadu_pd(table + 2 * k);
    return Inverse ? _mm_xor_pd(w, negateLane(true)) : w;
}

template <bool Inverse>
inline void butterfly4(const double* a0, const double* a1, const double* a2, const double* a3, __m128d w1,
                       __m128d w2, __m128d w3, double* y0, double* y1, double* y2, double* y3) noexcept
{
    const __m128d x0 = _mm_loadu_pd(a0), x1 = _mm_loadu_pd(a1), x2 = _mm_loadu_pd(a2), x3 = _mm_loadu_pd(a3);
    const __m128d s02 = _mm_add_pd(x0, x2);
    const __m128d d02 = _mm_sub_pd(x0, x2);
    const __m128d s13 = _mm_add_pd(x1, x3);
    const __m128d r = rotate<Inverse>(_mm_sub_pd(x1, x3));
    _mm_storeu_pd(y0, _mm_add_pd(s02, s13));
    _mm_storeu_pd(y1, multiply(_mm_add_pd(d02, r), w1));
    _mm_storeu_pd(y2, multiply(_mm_sub_pd(s02, s13), w2));
    _mm_storeu_pd(y3, multiply(_mm_sub_pd(d02, r), w3));
}

template <bool Inverse>
void radix2Stage(double* y, const double* x, const double* table, std::uint64_t n) noexcept
{
    const std::uint64_t half = n / 2;
    for (std::uint64_t i = 0; i < half; ++i)
    {
        const __m128d a = _mm_loadu_pd(x + 2 * i);
        const __m128d b = _mm_loadu_pd(x + 2 * (i + half));
        _mm_storeu_pd(y + 4 * i, _mm_add_pd(a, b));
        _mm_storeu_pd(y + 4 * i + 2, multiply(_mm_sub_pd(a, b), twiddle<Inverse>(table, i)));
    }
}

template <bool Inverse>
void radix4FirstStage(double* y, const double* x, const double* table, const double* squared, const double* cubed,
                      std::uint64_t m) noexcept
{
    for (std::uint64_t i = 0; i < m; ++i)
    {
        const __m128d w1 = twiddle<Inverse>(table, i);
        const __m128d w2 = squared ? twiddle<Inverse>(squared, i) : twiddle<Inverse>(table, 2 * i);
        const __m128d w3 = cubed ? twiddle<Inverse>(cubed, i) : twiddle<Inverse>(table, 3 * i);
        butterfly4<Inverse>(x + 2 * i, x + 2 * (i + m), x + 2 * (i + 2 * m), x + 2 * (i + 3 * m), w1, w2, w3,
                            y + 8 * i, y + 8 * i + 2, y + 8 * i + 4, y + 8 * i + 6);
    }
}

struct Kernel
{
    static constexpr std::uint64_t width = 1;
    template <bool Inverse>
    static __m128d twiddle(const double* table, std::uint64_t k) noexcept
    {
        return sse2::twiddle<Inverse>(table, k);
    }
    template <bool Inverse>
    static void butterfly(const double* x0, const double* x1, const double* x2, const double* x3, __m128d w1,
                          __m128d w2, __m128d w3, double* y0, double* y1, double* y2, double* y3) noexcept
    {
        butterfly4<Inverse>(x0, x1, x2, x3, w1, w2, w3, y0, y1, y2, y3);
    }
};
} // namespace sse2
#endif

template <bool Inverse, typename T>
void radix2Stage(T* __restrict y, const T* __restrict x, const T* __restrict table, std::uint64_t n) noexcept
{
    const std::uint64_t half = n / 2;
    for (std::uint64_t i = 0; i < half; ++i)
    {
        const T ar = x[2 * i], ai = x[2 * i + 1];
        const T br = x[2 * (i + half)], bi = x[2 * (i + half) + 1];
        T wr, wi;
        twiddle<Inverse>(table, i, wr, wi);
        const T dr = ar - br, di = ai - bi;
        y[4 * i] = ar + br;
        y[4 * i + 1] = ai + bi;
        y[4 * i + 2] = dr * wr - di * wi;
        y[4 * i + 3] = dr * wi + di * wr;
    }
}

// One radix-4 butterfly: inputs a0..a3, twiddles w1..w3 (re, im pairs), outputs
// written at y0..y3.
template <bool Inverse, typename T>
inline void butterfly4(const T* a0, const T* a1, const T* a2, const T* a3, T w1r, T w1i, T w2r, T w2i, T w3r,
                       T w3i, T* y0, T* y1, T* y2, T* y3) noexcept
{
    const T s02r = a0[0] + a2[0], s02i = a0[1] + a2[1];
    const T d02r = a0[0] - a2[0], d02i = a0[1] - a2[1];
    const T s13r = a1[0] + a3[0], s13i = a1[1] + a3[1];
    T rr, ri;
    rotate<Inverse>(a1[0] - a3[0], a1[1] - a3[1], rr, ri);
    y0[0] = s02r + s13r;
    y0[1] = s02i + s13i;
    const T b1r = d02r + rr, b1i = d02i + ri;
    y1[0] = b1r * w1r - b1i * w1i;
    y1[1] = b1r * w1i + b1i * w1r;
    const T b2r = s02r - s13r, b2i = s02i - s13i;
    y2[0] = b2r * w2r - b2i * w2i;
    y2[1] = b2r * w2i + b2i * w2r;
    const T b3r = d02r - rr, b3i = d02i - ri;
    y3[0] = b3r * w3r - b3i * w3i;
    y3[1] = b3r * w3i + b3i * w3r;
}

// Radix-4 stage with stride s = 1 (first stage of an even exponent). The
// twiddles w(2i) and w(3i) come from `squared` and `cubed` when given.
template <bool Inverse, typename T>
void radix4FirstStage(T* __restrict y, const T* __restrict x, const T* __restrict table,
                      const T* __restrict squared, const T* __restrict cubed, std::uint64_t m) noexcept
{
    for (std::uint64_t i = 0; i < m; ++i)
    {
        T w1r, w1i, w2r, w2i, w3r, w3i;
        twiddle<Inverse>(table, i, w1r, w1i);
        if (squared != nullptr)
        {
            twiddle<Inverse>(squared, i, w2r, w2i);
            twiddle<Inverse>(cubed, i, w3r, w3i);
        }
        else
        {
            twiddle<Inverse>(table, 2 * i, w2r, w2i);
            twiddle<Inverse>(table, 3 * i, w3r, w3i);
        }
        butterfly4<Inverse>(x + 2 * i, x + 2 * (i + m), x + 2 * (i + 2 * m), x + 2 * (i + 3 * m), w1r, w1i, w2r,
                            w2i, w3r, w3i, y + 8 * i, y + 8 * i + 2, y + 8 * i + 4, y + 8 * i + 6);
    }
}

// The scalar kernel of the radix-4 stages with stride >= 2: one column per step.
template <typename T>
struct ScalarKernel
{
    struct Twiddle
    {
        T re, im;
    };
    static constexpr std::uint64_t width = 1;
    template <bool Inverse>
    static Twiddle twiddle(const T* table, std::uint64_t k) noexcept
    {
        Twiddle w;
        Vesk::Fft::twiddle<Inverse>(table, k, w.re, w.im);
        return w;
    }
    template <bool Inverse>
    static void butterfly(const T* x0, const T* x1, const T* x2, const T* x3, Twiddle w1, Twiddle w2, Twiddle w3,
                          T* y0, T* y1, T* y2, T* y3) noexcept
    {
        butterfly4<Inverse>(x0, x1, x2, x3, w1.re, w1.im, w2.re, w2.im, w3.re, w3.im, y0, y1, y2, y3);
    }
};

// Radix-4 stage with stride s >= 2: for each i the twiddles are fixed and the
// inner loop runs over j, contiguous in both arrays, Kernel::width values a step.
template <typename Kernel, bool Inverse, typename T>
void radix4Stage(T* y, const T* x, const T* table, std::uint64_t m, std::uint64_t s) noexcept
{
    for (std::uint64_t i = 0; i < m; ++i)
    {
        const std::uint64_t t = i * s;
        const auto w1 = Kernel::template twiddle<Inverse>(table, t);
        const auto w2 = Kernel::template twiddle<Inverse>(table, 2 * t);
        const auto w3 = Kernel::template twiddle<Inverse>(table, 3 * t);
        const T* x0 = x + 2 * (i * s);
        const T* x1 = x + 2 * ((i + m) * s);
        const T* x2 = x + 2 * ((i + 2 * m) * s);
        const T* x3 = x + 2 * ((i + 3 * m) * s);
        T* y0 = y + 2 * (4 * i * s);
        T* y1 = y0 + 2 * s;
        T* y2 = y1 + 2 * s;
        T* y3 = y2 + 2 * s;
        for (std::uint64_t j = 0; j < 2 * s; j += 2 * Kernel::width)
            Kernel::template butterfly<Inverse>(x0 + j, x1 + j, x2 + j, x3 + j, w1, w2, w3, y0 + j, y1 + j, y2 + j,
                                                y3 + j);
    }
}

// Stage dispatch: the wide kernels when the transform took them and the
// shape fills their vectors; otherwise single precision takes the
// two-values-per-vector loops where butterflies come in pairs, double
// precision the one-value-per-vector loops, both giving the scalar results.
template <bool Inverse, typename T>
void runRadix2Stage(KernelSet set, T* y, const T* x, const T* table, std::uint64_t n) noexcept
{
    if (set == KernelSet::Avx2Fma && detail::wide::radix2Stage<Inverse>(y, x, table, n))
        return;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, float>)
        if (n >= 4)
            return sse::radix2Stage<Inverse>(y, x, table, n);
    if constexpr (std::is_same_v<T, double>)
        return sse2::radix2Stage<Inverse>(y, x, table, n);
#endif
    radix2Stage<Inverse>(y, x, table, n);
}

template <bool Inverse, typename T>
void runRadix4FirstStage(KernelSet set, T* y, const T* x, const T* table, const T* squared, const T* cubed,
                         std::uint64_t m) noexcept
{
    if (set == KernelSet::Avx2Fma && detail::wide::radix4FirstStage<Inverse>(y, x, table, squared, cubed, m))
        return;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, float>)
        if (m % 2 == 0)
            return sse::radix4FirstStage<Inverse>(y, x, table, m);
    if constexpr (std::is_same_v<T, double>)
        return sse2::radix4FirstStage<Inverse>(y, x, table, squared, cubed, m);
#endif
    radix4FirstStage<Inverse>(y, x, table, squared, cubed, m);
}

template <bool Inverse, typename T>
void runRadix4Stage(KernelSet set, T* y, const T* x, const T* table, std::uint64_t m, std::uint64_t s) noexcept
{
    if (set == KernelSet::Avx2Fma && detail::wide::radix4Stage<Inverse>(y, x, table, m, s))
        return;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, float>)
        return radix4Stage<sse::Kernel, Inverse>(y, x, table, m, s); // s is even
    if constexpr (std::is_same_v<T, double>)
        return radix4Stage<sse2::Kernel, Inverse>(y, x, table, m, s);
#endif
    radix4Stage<ScalarKernel<T>, Inverse>(y, x, table, m, s);
}
} // namespace

template <typename T>
ComplexFft<T>::ComplexFft(std::uint64_t exponent)
    : ComplexFft(exponent, std::make_shared<const Table>(exponent, Table::FirstStage::Include))
{
}

template <typename T>
ComplexFft<T>::ComplexFft(std::uint64_t exponent, std::shared_ptr<const Table> table)
    : exponent_(exponent)
    , size_(detail::countForExponent(exponent))
    , stages_(countStages(exponent))
    , radix2First_(exponent % 2 == 1)
    , kernelSet_(selectedKernelSet())
    , table_(std::move(table))
    , scratch_(size_)
{
}

template <typename T>
void ComplexFft<T>::forward(std::complex<T>* out, const std::complex<T>* in) noexcept
{
    transform<false>(reinterpret_cast<T*>(out), reinterpret_cast<const T*>(in));
}

template <typename T>
void ComplexFft<T>::inverse(std::complex<T>* out, const std::complex<T>* in) noexcept
{
    transform<true>(reinterpret_cast<T*>(out), reinterpret_cast<const T*>(in));
}

namespace
{
// The passes over the array that a transform makes: one per stage, except on
// the wide kernels, where some run two stages at once (see WideKernels.h).
enum class Pass
{
    Radix2,             // the radix-2 first stage of an odd exponent
    Radix2AndStrideTwo, // that stage and the radix-4 stage after it (float)
    FirstRadix4,        // the radix-4 stage with stride 1
    Radix4,             // one radix-4 stage with stride >= 2
    LastTwoRadix4       // the last two radix-4 stages
};

// The next pass for the array's state: `length` = L and `stride` = s of the
// stage plan, `radix2Left` while the radix-2 stage has not run.
template <typename T>
Pass nextPass(bool wide, bool radix2Left, std::uint64_t n, std::uint64_t length, std::uint64_t stride) noexcept
{
    constexpr std::uint64_t width = std::is_same_v<T, float> ? 4 : 2; // complex values per wide vector
    if (radix2Left)
        return wide && std::is_same_v<T, float> && n >= 64 ? Pass::Radix2AndStrideTwo : Pass::Radix2;
    if (stride == 1)
        return Pass::FirstRadix4;
    // The pass of the last two stages reads sixteen values N/16 apart; from
    // 4 KiB apart on they fall into one cache set and evict each other.
    if (wide && stride % width == 0 && length == 16 && n * sizeof(std::complex<T>) < 64 * 1024)
        return Pass::LastTwoRadix4;
    return Pass::Radix4;
}

// How a pass moves the stage plan on: L and s after it.
void advance(Pass pass, std::uint64_t& length, std::uint64_t& stride) noexcept
{
    const std::uint64_t factor = pass == Pass::Radix2                                           ? 2
                                 : pass == Pass::FirstRadix4 || pass == Pass::Radix4            ? 4
                                 : pass == Pass::Radix2AndStrideTwo                             ? 8
                                                                                                : 16;
    length /= factor;
    stride *= factor;
}
} // namespace

template <typename T>
template <bool Inverse>
void ComplexFft<T>::transform(T* out, const T* in) noexcept
{
    if (stages_ == 0)
    {
        out[0] = in[0];
        out[1] = in[1];
        return;
    }
    const T* table = reinterpret_cast<const T*>(table_->data());
    const bool wide = kernelSet_ == KernelSet::Avx2Fma;
    if (wide && detail::wide::smallComplex<Inverse>(size_, out, in, table))
        return;
    T* scratch = reinterpret_cast<T*>(scratch_.data());

    // The passes alternate between `out` and the scratch, pass p writing `out`
    // when (P - 1 - p) is even, so that the last one does; one pass per
    // stage gives the stage plan's buffers exactly.
    std::uint64_t passes = 0;
    {
        std::uint64_t length = size_, stride = 1;
        bool radix2Left = radix2First_;
        while (length > 1)
        {
            advance(nextPass<T>(wide, radix2Left, size_, length, stride), length, stride);
            radix2Left = false;
            ++passes;
        }
    }

    const T* x = in;
    std::uint64_t length = size_, stride = 1;
    bool radix2Left = radix2First_;
    for (std::uint64_t p = 0; p < passes; ++p)
    {
        T* y = (passes - 1 - p) % 2 == 0 ? out : scratch;
        const Pass pass = nextPass<T>(wide, radix2Left, size_, length, stride);
        const std::uint64_t m = length / 4;
        switch (pass)
        {
        case Pass::Radix2:
            runRadix2Stage<Inverse>(kernelSet_, y, x, table, size_);
            break;
        case Pass::Radix2AndStrideTwo:
            if constexpr (std::is_same_v<T, float>)
                detail::wide::radix2AndStrideTwo<Inverse>(y, x, table, size_);
            break;
        case Pass::FirstRadix4:
        {
            // The double-precision transform reads the contiguous first-stage
            // twiddles; so does the float one on the wide kernels (the same values).
            const bool contiguous = (std::is_same_v<T, double> || wide) && length >= 16;
            const T* squared = contiguous ? reinterpret_cast<const T*>(table_->firstStageSquared()) : nullptr;
            const T* cubed = contiguous ? reinterpret_cast<const T*>(table_->firstStageCubed()) : nullptr;
            runRadix4FirstStage<Inverse>(kernelSet_, y, x, table, squared, cubed, m);
            break;
        }
        case Pass::Radix4:
            runRadix4Stage<Inverse>(kernelSet_, y, x, table, m, stride);
            break;
        case Pass::LastTwoRadix4:
            detail::wide::radix4LastTwoStages<Inverse>(y, x, table, stride);
            break;
        }
        advance(pass, length, stride);
        radix2Left = false;
        x = y;
    }
}

template class ComplexFft<float>;
template class ComplexFft<double>;
// The real and staged transforms call these directly.
template void ComplexFft<float>::transform<false>(float*, const float*) noexcept;
template void ComplexFft<float>::transform<true>(float*, const float*) noexcept;
template void ComplexFft<double>::transform<false>(double*, const double*) noexcept;
template void ComplexFft<double>::transform<true>(double*, const double*) noexcept;
} // namespace Vesk::Fft
