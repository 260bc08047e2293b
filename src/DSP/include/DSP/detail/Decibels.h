#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

// Level <-> decibel conversions of whole blocks, written as branch-free
// loops over plain arrays so that the compiler turns them into vector code
// (SSE2 and up): no libm call per sample. Both work in base 2: a float is
// split into its exponent and mantissa, and short polynomials do the rest.
// Relative error about 2e-7 (a few float ulps).
namespace Vesk::DSP::detail
{
// 20 log10(x) for each x of `in`: -infinity for x not above 0 (NaN
// included), +infinity for +infinity.
inline void decibelsOf(const float* in, float* out, std::size_t count) noexcept
{
    constexpr std::uint32_t kSqrtHalf = 0x3f3504f3u; // the mantissa range is [sqrt(1/2), sqrt(2))
    constexpr float kDbPerOctave = 6.0205999f;       // 20 log10(2)
    constexpr float kDbPerNeper = 8.6858896f;        // 20 / ln(10)
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < count; ++i)
    {
        const float x = in[i];
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
        const std::int32_t exponent = static_cast<std::int32_t>(bits - kSqrtHalf) >> 23;
        const float m = std::bit_cast<float>(bits - (static_cast<std::uint32_t>(exponent) << 23));
        // ln(m) = 2 atanh(t) with t = (m - 1) / (m + 1), |t| <= 0.1716.
        const float t = (m - 1.0f) / (m + 1.0f);
        const float t2 = t * t;
        const float series =
            1.0f + t2 * (1.0f / 3.0f + t2 * (1.0f / 5.0f + t2 * (1.0f / 7.0f + t2 * (1.0f / 9.0f))));
        const float db = static_cast<float>(exponent) * kDbPerOctave + (2.0f * kDbPerNeper) * (t * series);
        out[i] = x > 0.0f ? (x < kInfinity ? db : kInfinity) : -kInfinity;
    }
}

// 10^(x / 20) for each x of `in`: exactly 1 for 0, 0 at and below about
// -764 dB, +infinity from about +764 dB, NaN for NaN.
inline void gainsOf(const float* in, float* out, std::size_t count) noexcept
{
    constexpr float kOctavesPerDb = 0.16609640f; // log2(10) / 20
    constexpr float kRound = 0x1.8p23f;         // adding and subtracting it rounds to an integer
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    // 2^f = e^(f ln 2), Taylor terms to the 7th for |f| <= 1/2.
    constexpr float c1 = 0.69314718f, c2 = 0.24022651f, c3 = 0.055504109f, c4 = 0.0096181291f,
                    c5 = 0.0013333558f, c6 = 0.00015403530f, c7 = 0.000015252734f;
    for (std::size_t i = 0; i < count; ++i)
    {
        const float y = in[i] * kOctavesPerDb;
        const float clamped = y > -127.0f ? (y < 127.0f ? y : 127.0f) : -127.0f;
        const float n = (clamped + kRound) - kRound;
        const float f = clamped - n;
        const float p = 1.0f + f * (c1 + f * (c2 + f * (c3 + f * (c4 + f * (c5 + f * (c6 + f * c7))))));
        const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23);
        const float g = y > -127.0f ? (y < 127.0f ? p * scale : kInfinity) : 0.0f;
        out[i] = y == y ? g : y;
    }
}
} // namespace Vesk::DSP::detail
