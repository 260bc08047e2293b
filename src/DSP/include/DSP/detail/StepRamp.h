#pragma once

#include <cstdint>

namespace Vesk::DSP::detail
{
// A linear ramp advanced once per control step; its last step lands exactly
// on the target.
struct StepRamp
{
    float target = 0.0f;
    float current = 0.0f;
    float increment = 0.0f;
    std::uint64_t remaining = 0;

    // Heads for `to` over `steps` steps (0: there at once).
    void start(float to, std::uint64_t steps) noexcept
    {
        target = to;
        remaining = steps;
        if (steps == 0)
            current = to;
        else
            increment = (to - current) / static_cast<float>(steps);
    }

    // One step; false when the ramp had already ended.
    bool step() noexcept
    {
        if (remaining == 0)
            return false;
        --remaining;
        current = remaining == 0 ? target : current + increment;
        return true;
    }
};
} // namespace Vesk::DSP::detail
