#pragma once

#include "Engine/Observables.h"
#include "Engine/Parameters.h"

#include <array>
#include <memory>
#include <string_view>

namespace Vesk::Engine {

/// The audio output's parameters: Main Volume, then Mute.
struct AudioOutputParameters {
    static constexpr std::string_view mainVolumeId = "MAIN_VOLUME";
    static constexpr std::string_view muteId = "MUTE";

    AudioOutputParameters();

    Parameters parameters;
    float volumeFloor = -72.0f; ///< a Main Volume at or below it is silence
    FloatParameter* mainVolume;
    BooleanParameter* mute;
};

/// The two output level meters, "LVL_0" and "LVL_1" (index = channel).
struct AudioOutputObservables {
    static constexpr std::size_t Channels = 2;

    AudioOutputObservables();

    Observables observables;
    std::array<FloatObservable*, Channels> levels;
};

} // namespace Vesk::Engine
