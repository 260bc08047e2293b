#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace Vesk::Engine::MIDI::perNote {

/// A per-note controller the Multi Sampler reacts to. `registered` is what
/// MIDI scripts pass on as the controller's kind (false: assignable);
/// `releaseFamily` marks the controllers the sampler applies at release.
struct SamplerController {
    std::string_view name;
    std::uint8_t index;
    bool registered;
    bool releaseFamily;
};

/// The sampler's per-note controllers, in table order (indices 100 to 112).
inline constexpr std::array<SamplerController, 13> samplerControllers{{
    {"Volume", 100, false, false},
    {"Pan", 101, false, false},
    {"AttackTime", 102, false, false},
    {"DecayTime", 103, false, false},
    {"ReleaseTime", 104, false, true},
    {"AttackStartVolume", 105, false, false},
    {"AttackCurve", 106, false, false},
    {"HoldTime", 107, false, false},
    {"DecayCurve", 108, false, false},
    {"SustainVolume", 109, false, false},
    {"DynamicRange", 110, false, false},
    {"ReleaseVolume", 111, false, true},
    {"ReleaseCurve", 112, false, true},
}};

} // namespace Vesk::Engine::MIDI::perNote
