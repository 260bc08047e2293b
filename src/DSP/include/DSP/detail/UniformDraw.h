#pragma once

#include <random>

namespace Vesk::DSP::detail
{
// One value of a 32-bit Mersenne twister mapped into [min, max) as
// min + u32 x 2^-32 x (max - min), independent of the standard library's
// distributions.
inline float uniformDraw(std::mt19937& engine, double min, double max) noexcept
{
    return static_cast<float>(min + static_cast<double>(engine()) * 0x1p-32 * (max - min));
}

// The same mapping for a 64-bit twister, from the top 32 bits of its output.
inline double uniformDraw(std::mt19937_64& engine, double min, double max) noexcept
{
    return min + static_cast<double>(engine() >> 32) * 0x1p-32 * (max - min);
}
} // namespace Vesk::DSP::detail
