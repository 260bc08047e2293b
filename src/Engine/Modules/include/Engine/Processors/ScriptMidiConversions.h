#pragma once

// The value conversions V3 scripts call through `midi`: MIDI 1.0 to MIDI 2.0
// by the min-center-max rule, MIDI 2.0 to MIDI 1.0 by dropping low bits, and
// normalised values to 32-bit controller values. Inputs are clamped first.

#include "Engine/Midi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Vesk::Engine::script {

constexpr std::int64_t clampTo(std::int64_t v, std::int64_t low, std::int64_t high) noexcept
{
    return std::clamp(v, low, high);
}

/// 0 below 0 and for NaN; 4294967295 from 1 (and just below) up.
inline std::uint32_t controllerFromNormalised(double x) noexcept
{
    if (!(x >= 0.0)) {
        return 0;
    }
    double const t = std::min(x, 1.0) * 4294967296.0;
    return t >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::floor(t + 0.5));
}

inline double normalisedVelocity(std::int64_t v) noexcept
{
    return static_cast<double>(clampTo(v, 0, 65535)) / 65535.0;
}

constexpr std::uint32_t velocityToMidi1(std::int64_t v) noexcept
{
    return static_cast<std::uint32_t>(clampTo(v, 0, 65535)) >> 9;
}

constexpr std::uint32_t velocityFromMidi1(std::int64_t v) noexcept
{
    return MIDI::ump::upscale(static_cast<std::uint32_t>(clampTo(v, 0, 127)), 7, 16);
}

constexpr std::uint32_t ccValueToMidi1(std::int64_t v) noexcept
{
    return static_cast<std::uint32_t>(clampTo(v, 0, 4294967295)) >> 25;
}

constexpr std::uint32_t ccValueFromMidi1(std::int64_t v) noexcept
{
    return MIDI::ump::upscale(static_cast<std::uint32_t>(clampTo(v, 0, 127)), 7, 32);
}

constexpr std::uint32_t pitchbendToMidi1(std::int64_t v) noexcept
{
    return static_cast<std::uint32_t>(clampTo(v, 0, 4294967295)) >> 18;
}

constexpr std::uint32_t pitchbendFromMidi1(std::int64_t v) noexcept
{
    return MIDI::ump::upscale(static_cast<std::uint32_t>(clampTo(v, 0, 16383)), 14, 32);
}

} // namespace Vesk::Engine::script
