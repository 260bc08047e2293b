// The filter lanes with AVX: eight filters side by side. Built with AVX only
// (no FMA: a fused multiply-add would round differently from the scalar
// filter); called only where the processor has AVX.
#include "FilterLanes.h"

#include <immintrin.h>

namespace Vesk::DSP::detail
{
bool cpuHasAvx() noexcept
{
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}

void filterLanes8(FilterLaneState& s, std::size_t count) noexcept
{
    const auto select = [](__m256 mask, __m256 yes, __m256 no) { return _mm256_blendv_ps(no, yes, mask); };
    __m256 k = _mm256_load_ps(s.resonance), kStep = _mm256_load_ps(s.resonanceStep);
    __m256 g = _mm256_load_ps(s.gain), gStep = _mm256_load_ps(s.gainStep);
    __m256 a = _mm256_load_ps(s.coefficient), aStep = _mm256_load_ps(s.coefficientStep);
    __m256 s1 = _mm256_load_ps(s.state[0]), s2 = _mm256_load_ps(s.state[1]), s3 = _mm256_load_ps(s.state[2]),
           s4 = _mm256_load_ps(s.state[3]);
    const __m256 w0 = _mm256_load_ps(s.weights[0]), w1 = _mm256_load_ps(s.weights[1]),
                 w2 = _mm256_load_ps(s.weights[2]), w3 = _mm256_load_ps(s.weights[3]),
                 w4 = _mm256_load_ps(s.weights[4]);
    const __m256 modern = _mm256_load_ps(s.modern);
    const __m256 kCount = _mm256_load_ps(s.resonanceCount), aCount = _mm256_load_ps(s.coefficientCount);
    const __m256 end = _mm256_load_ps(s.endAt);
    const __m256 aTarget = _mm256_load_ps(s.coefficientTarget), gTarget = _mm256_load_ps(s.gainTarget),
                 kFinal = _mm256_load_ps(s.resonanceFinal);
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    alignas(32) float x[8] = {};
    alignas(32) float y[8];
    for (std::size_t i = 0; i < count; ++i)
    {
        const __m256 index = _mm256_set1_ps(static_cast<float>(i));
        if (s.anyRamp)
        {
            const __m256 kRunning = _mm256_cmp_ps(index, kCount, _CMP_LT_OQ);
            const __m256 aRunning = _mm256_cmp_ps(index, aCount, _CMP_LT_OQ);
            k = select(kRunning, _mm256_add_ps(k, kStep), k);
            g = select(kRunning, _mm256_add_ps(g, gStep), g);
            a = select(aRunning, _mm256_add_ps(a, aStep), a);
        }
        for (std::size_t j = 0; j < s.lanes; ++j)
            x[j] = s.in[j][i];
        const __m256 in = _mm256_load_ps(x);
        const __m256 uModern =
            _mm256_sub_ps(in, _mm256_mul_ps(k, _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(two, s3), s2), s4)));
        const __m256 uClassic = _mm256_sub_ps(in, _mm256_mul_ps(k, s4));
        __m256 u = select(modern, uModern, uClassic);
        u = _mm256_div_ps(u, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(u, u), one)));
        s1 = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(s1, u), a), u);
        s2 = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(s2, s1), a), s1);
        s3 = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(s3, s2), a), s2);
        s4 = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(s4, s3), a), s3);
        __m256 mix = _mm256_add_ps(_mm256_mul_ps(w0, u), _mm256_mul_ps(w1, s1));
        mix = _mm256_add_ps(mix, _mm256_mul_ps(w2, s2));
        mix = _mm256_add_ps(mix, _mm256_mul_ps(w3, s3));
        mix = _mm256_add_ps(mix, _mm256_mul_ps(w4, s4));
        _mm256_store_ps(y, _mm256_mul_ps(mix, g));
        for (std::size_t j = 0; j < s.lanes; ++j)
            s.out[j][i] = y[j];
        if (s.anyRamp)
        {
            const __m256 ended = _mm256_cmp_ps(end, index, _CMP_EQ_OQ);
            a = select(ended, aTarget, a);
            g = select(ended, gTarget, g);
            k = select(ended, kFinal, k);
        }
    }
    a = select(_mm256_load_ps(s.settleCoefficient), aTarget, a);
    const __m256 settle = _mm256_load_ps(s.settleResonance);
    g = select(settle, gTarget, g);
    k = select(settle, kFinal, k);
    _mm256_store_ps(s.resonance, k);
    _mm256_store_ps(s.gain, g);
    _mm256_store_ps(s.coefficient, a);
    _mm256_store_ps(s.state[0], s1);
    _mm256_store_ps(s.state[1], s2);
    _mm256_store_ps(s.state[2], s3);
    _mm256_store_ps(s.state[3], s4);
}
} // namespace Vesk::DSP::detail
