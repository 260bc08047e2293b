#pragma once

#include <cstdint>

namespace Vesk::Fft
{
// True when n is a power of two (n = 1 included, n = 0 excluded).
constexpr bool isPowerOfTwo(std::uint64_t n) noexcept
{
    return n != 0 && (n & (n - 1)) == 0;
}

// Number of times n can be halved while it is greater than 1; 0 for 0 and 1.
constexpr std::uint64_t floorLog2(std::uint64_t n) noexcept
{
    std::uint64_t result = 0;
    while (n > 1)
    {
        n >>= 1;
        ++result;
    }
    return result;
}
} // namespace Vesk::Fft
