#pragma once

#include <cstdint>

namespace Vesk::DSP::detail
{
// The minimal-standard linear congruential generator (multiplier 48271,
// modulus 2^31 - 1): lock-free and per object, so it may run on the audio
// thread. Outputs lie in [1, 2^31 - 2].
class MinimalStandardRandom
{
public:
    static constexpr std::uint32_t modulus = 2147483647u;

    explicit MinimalStandardRandom(std::uint32_t seed = 1) noexcept
        : state_(seed % modulus == 0 ? 1u : seed % modulus)
    {
    }

    std::uint32_t next() noexcept
    {
        state_ = std::uint32_t(std::uint64_t(state_) * 48271u % modulus);
        return state_;
    }

    // A uniform integer in [low, high] (low <= high) by rejection, so no value
    // is favoured.
    std::uint64_t uniform(std::uint64_t low, std::uint64_t high) noexcept
    {
        if (low >= high)
            return low;
        constexpr std::uint64_t outcomes = modulus - 1; // next() - 1 is uniform in [0, outcomes)
        const std::uint64_t span = high - low + 1;
        if (span >= outcomes)
            return low + (next() - 1);
        const std::uint64_t limit = outcomes - outcomes % span;
        std::uint64_t value;
        do
            value = next() - 1;
        while (value >= limit);
        return low + value % span;
    }

    std::uint32_t state() const noexcept { return state_; }

private:
    std::uint32_t state_;
};
} // namespace Vesk::DSP::detail
