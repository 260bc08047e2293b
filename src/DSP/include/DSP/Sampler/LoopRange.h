#pragma once

#include <cstdint>

namespace Vesk::DSP {

/// How a sample voice plays its range: once, or looping. Stored as a plain
/// 32-bit number; every value other than `loop` plays the range once.
enum class LoopMode : std::uint32_t {
    noLoop = 0,
    loop = 1,
};

/// The loop of a zone, in source frames; `end` is the last frame of the loop.
struct LoopRange {
    LoopMode mode = LoopMode::noLoop;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    /// Length of the crossfade window before the loop end, in frames.
    std::uint64_t windowSize = 0;
    /// Shape of the crossfade window (1 equal power, 0 linear).
    float windowCurveFactor = 1.0F;

    friend bool operator==(LoopRange const&, LoopRange const&) = default;
};

} // namespace Vesk::DSP
