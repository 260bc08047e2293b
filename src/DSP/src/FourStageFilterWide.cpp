// The filter lanes with AVX: eight filters side by side. Built with AVX only
// (no FMA: a fused multiply-add would round differently from the scalar
// filter); called only where the processor has AVX.
#include "FilterLanesKernel.h"

#include <immintrin.h>

namespace Vesk::DSP::detail
{
bool cpuHasAvx() noexcept
{
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}

namespace
{
struct AvxLanes
{
    using Vector = __m256;
    static constexpr std::size_t width = 8;
    static Vector load(const float* p) noexcept { return _mm256_load_ps(p); }
    static void store(float* p, Vector v) noexcept { _mm256_store_ps(p, v); }
    static Vector set(float v) noexcept { return _mm256_set1_ps(v); }
    static Vector add(Vector a, Vector b) noexcept { return _mm256_add_ps(a, b); }
    static Vector sub(Vector a, Vector b) noexcept { return _mm256_sub_ps(a, b); }
    static Vector mul(Vector a, Vector b) noexcept { return _mm256_mul_ps(a, b); }
    static Vector div(Vector a, Vector b) noexcept { return _mm256_div_ps(a, b); }
    static Vector sqrt(Vector a) noexcept { return _mm256_sqrt_ps(a); }
    static Vector less(Vector a, Vector b) noexcept { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static Vector equal(Vector a, Vector b) noexcept { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static Vector select(Vector mask, Vector yes, Vector no) noexcept { return _mm256_blendv_ps(no, yes, mask); }
};
} // namespace

void filterLanes8(FilterLaneState& s, std::size_t count) noexcept { runFilterLanes<AvxLanes>(s, count); }
} // namespace Vesk::DSP::detail
