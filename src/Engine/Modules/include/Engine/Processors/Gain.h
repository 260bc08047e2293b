#pragma once

#include <cmath>
#include <cstdint>

namespace Vesk::Engine {

/// A level in decibels as a gain: 0 at or below `floor`, else 10^(dB / 20).
inline float levelGain(float decibels, float floor) noexcept
{
    return decibels <= floor ? 0.0f : std::pow(10.0f, decibels / 20.0f);
}

/// A gain that moves in equal steps to a target and lands exactly on it.
struct LinearRamp {
    float current = 0.0f;
    float end = 0.0f;
    float step = 0.0f;
    std::uint64_t remaining = 0;

    /// Goes to `gain` at once.
    void jumpTo(float gain) noexcept
    {
        current = gain;
        end = gain;
        remaining = 0;
    }

    /// Ramps from the current gain to `target` in floor(`length`) steps of
    /// (target − current) / `length`; a length below one step jumps.
    void start(float target, float length) noexcept
    {
        end = target;
        remaining = static_cast<std::uint64_t>(std::floor(length));
        if (remaining == 0) {
            current = target;
            return;
        }
        step = (target - current) / length;
    }

    /// As `start`, except that a target equal to the current gain only stops
    /// the ramp where it is.
    void retarget(float target, float length) noexcept
    {
        if (target == current) {
            end = target;
            remaining = 0;
            return;
        }
        start(target, length);
    }

    /// Stops where the ramp is.
    void stop() noexcept { remaining = 0; }

    /// Moves `frames` samples along at once: lands on the target when they
    /// cover the rest of the ramp.
    void advance(std::uint64_t frames) noexcept
    {
        if (remaining == 0) {
            return;
        }
        if (frames >= remaining) {
            current = end;
            remaining = 0;
            return;
        }
        current += static_cast<float>(frames) * step;
        remaining -= frames;
    }

    /// The gain of the next sample.
    float next() noexcept
    {
        if (remaining != 0) {
            current += step;
            if (--remaining == 0) {
                current = end;
            }
        }
        return current;
    }
};

} // namespace Vesk::Engine
