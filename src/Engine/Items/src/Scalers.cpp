/*
 * Implements the linear and logarithmic mappings on a shared, clamped linear step. Input outside
 * its range is first pulled to the nearer end, while a NaN fails the comparisons and passes
 * through.
 */
#include "Engine/Scalers.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

float clampBetween(float x, float a, float b) noexcept
{
    float const lo = std::min(a, b);
    float const hi = std::max(a, b);
    return x < lo ? lo : (x > hi ? hi : x);
}

float clamp01(float x) noexcept
{
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}

// The ends must differ, as their distance is the divisor. For the range 10..0, 2.5 gives (2.5 -
// 10) / (0 - 10) = 0.75.
float linearNormalise(MinMax<float> const& r, float v) noexcept
{
    return (clampBetween(v, r.min, r.max) - r.min) / (r.max - r.min);
}

} // namespace

NormalisedValue LinearScaler::normalise(DenormalisedValue<float> v) const noexcept
{
    return NormalisedValue{linearNormalise(range, v)};
}

DenormalisedValue<float> LinearScaler::denormalise(NormalisedValue n) const noexcept
{
    return DenormalisedValue<float>{clamp01(n) * (range.max - range.min) + range.min};
}

// For -72..18 centred on -12 the ratio is 30 / 60 = 0.5, so `exponent` is about -0.602 and
// `logRange` is 1..0.25. Normalising -12 gives x = 2/3, y = 0.5 and a result of 0.5.
LogScaler::LogScaler(MinMax<float> r, float centre) noexcept
    : range(r)
    , exponent(2.0f * std::log10((r.max - centre) / (centre - r.min)))
    , logRange{1.0f, std::pow(10.0f, exponent)}
{
}

NormalisedValue LogScaler::normalise(DenormalisedValue<float> v) const noexcept
{
    float const x = linearNormalise(range, v);
    float const y = (logRange.max - 1.0f) * clamp01(x) + 1.0f;
    return NormalisedValue{std::log10(y) / exponent};
}

DenormalisedValue<float> LogScaler::denormalise(NormalisedValue n) const noexcept
{
    float const t = std::pow(10.0f, clamp01(n) * exponent);
    // `logRange.max` may be below 1, hence the clamp that accepts its ends in either order.
    float const x = (clampBetween(t, 1.0f, logRange.max) - 1.0f) / (logRange.max - 1.0f);
    return DenormalisedValue<float>{(range.max - range.min) * clamp01(x) + range.min};
}

} // namespace Vesk::Engine
