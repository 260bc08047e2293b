#pragma once

// The words of a zone audition shared by the multi-sampler's audio side and
// the engine's audition coordinator: mode, end reason, commit transition and
// the audio side's state.

#include <cstdint>

namespace Vesk::Engine {

enum class ZonePreviewMode : std::uint8_t {
    zone = 0,
    loop = 1,
};

/// Why an audition ended, as the module is told and the audio side reports it.
enum class ZonePreviewEndReason : std::uint8_t {
    none = 0,
    requested = 1,
    naturalEnd = 2,
    zoneInvalid = 3,
    sampleError = 4,
    engineReset = 5,
};

/// What a mapping commit does to a running audition; a larger value is the
/// stronger transition.
enum class ZonePreviewTransition : std::uint8_t {
    keep = 0,
    resume = 1,
    restart = 2,
    stop = 3,
};

/// The audio side's audition state.
enum class ZonePreviewState : std::uint8_t {
    idle = 0,
    playing = 1,
    ended = 2,
};

} // namespace Vesk::Engine
