#pragma once

#include "Engine/Parameters.h"

namespace Vesk::Engine {

/// The first three parameters of both generators: "OnOff", "OutOfPhase" and
/// "Volume" (-90..+18 dB, default -40 dB, "-inf" at the floor).
struct GeneratorParameters {
    BooleanParameter* active;
    BooleanParameter* phaseInvert;
    FloatParameter* level;
};

inline GeneratorParameters addGeneratorParameters(Parameters& parameters)
{
    return {parameters.addParameter<BooleanParameter>("Active", "OnOff", false).get(),
            parameters.addParameter<BooleanParameter>("Phase Invert", "OutOfPhase", false).get(),
            parameters
                .addParameter<FloatParameter>("Level", "Volume", DenormalisedValue<float>{-40.0f}, "dB",
                                              DecibelValueConversion<Decimals<1>>{{-90.0f, 18.0f}})
                .get()};
}

} // namespace Vesk::Engine
