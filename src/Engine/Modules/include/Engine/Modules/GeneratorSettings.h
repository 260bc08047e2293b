#pragma once

#include "Engine/Parameters.h"

namespace Vesk::Engine {

/// How the settings of both generators begin: the parameter list, opened by
/// "OnOff", "OutOfPhase" and "Volume" (-90..+18 dB, default -40 dB, "-inf" at
/// the floor), and pointers to those three. A kind appends its own parameters.
struct GeneratorSettings {
    GeneratorSettings()
        : active(parameters.addParameter<BooleanParameter>("Active", "OnOff", false).get()),
          phaseInvert(parameters.addParameter<BooleanParameter>("Phase Invert", "OutOfPhase", false).get()),
          level(parameters
                    .addParameter<FloatParameter>("Level", "Volume", DenormalisedValue<float>{-40.0f}, "dB",
                                                  DecibelValueConversion<Decimals<1>>{{-90.0f, 18.0f}})
                    .get())
    {
    }

    Parameters parameters;
    BooleanParameter* active;
    BooleanParameter* phaseInvert;
    FloatParameter* level;
};

} // namespace Vesk::Engine
