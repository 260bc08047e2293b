// Built for AVX2 + FMA; called only when the processor has both (the
// engine checks the FFT library's kernel set when it is built).
#include "WideProducts.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace Vesk::DSP::Convolution::detail
{
#if defined(__AVX2__) && defined(__FMA__)
namespace
{
// Four complex products a * b, interleaved.
inline __m256 product(__m256 a, __m256 b) noexcept
{
    // With a = (ar, ai) and b = (br, bi), the last step subtracts in even lanes and adds in odd
    // ones, giving ar*br - ai*bi and ai*br + ar*bi. For 1+2j times 3+4j that is 3 - 8 = -5 and 6 +
    // 4 = 10.
    const __m256 bRe = _mm256_moveldup_ps(b);
    const __m256 bIm = _mm256_movehdup_ps(b);
    const __m256 aSwapped = _mm256_permute_ps(a, 0xB1);
    return _mm256_fmaddsub_ps(a, bRe, _mm256_mul_ps(aSwapped, bIm));
}

// Handles eight complex values per round and the remainder one by one: 17 bins take two rounds and
// one scalar step. Loads and stores are unaligned, so the arrays need no special alignment.
// Products are complete before their results are stored, so acc may be the same array as a or b.
template <bool Accumulate>
void multiplyWide(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b,
                  std::uint64_t bins) noexcept
{
    float* out = reinterpret_cast<float*>(acc);
    const float* x = reinterpret_cast<const float*>(a);
    const float* y = reinterpret_cast<const float*>(b);
    const std::uint64_t floats = 2 * bins;
    std::uint64_t k = 0;
    for (; k + 16 <= floats; k += 16)
    {
        __m256 p0 = product(_mm256_loadu_ps(x + k), _mm256_loadu_ps(y + k));
        __m256 p1 = product(_mm256_loadu_ps(x + k + 8), _mm256_loadu_ps(y + k + 8));
        if constexpr (Accumulate)
        {
            p0 = _mm256_add_ps(_mm256_loadu_ps(out + k), p0);
            p1 = _mm256_add_ps(_mm256_loadu_ps(out + k + 8), p1);
        }
        _mm256_storeu_ps(out + k, p0);
        _mm256_storeu_ps(out + k + 8, p1);
    }
    for (; k < floats; k += 2)
    {
        const float re = x[k] * y[k] - x[k + 1] * y[k + 1];
        const float im = x[k] * y[k + 1] + x[k + 1] * y[k];
        out[k] = Accumulate ? out[k] + re : re;
        out[k + 1] = Accumulate ? out[k + 1] + im : im;
    }
}
} // namespace

bool wideProductsBuilt() noexcept
{
    return true;
}

void multiplySpectraWide(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b,
                         std::uint64_t bins, bool accumulate) noexcept
{
    // The choice is made once per call, which keeps it out of the loop.
    if (accumulate)
        multiplyWide<true>(acc, a, b, bins);
    else
        multiplyWide<false>(acc, a, b, bins);
}
#else
bool wideProductsBuilt() noexcept
{
    return false;
}

// Leaves acc untouched, so callers have to ask wideProductsBuilt() first.
void multiplySpectraWide(std::complex<float>*, const std::complex<float>*, const std::complex<float>*, std::uint64_t,
                         bool) noexcept
{
}
#endif
} // namespace Vesk::DSP::Convolution::detail
