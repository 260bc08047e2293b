/*
 * Sets up the parameters of a distortion effect and connects them to its processor. The settings
 * constructor adds each parameter to a list and keeps the pointer it gets back; the module shares
 * the whole set with each processor it builds.
 */
#include "Engine/Modules/DistortionModule.h"

#include "Engine/Processors/DistortionProcessor.h"
#include "Engine/Processors/VeskDistortionPresets.h"

#include <string>
#include <vector>

namespace Vesk::Engine {

// Defaults are in displayed units, and for the two lists they are indexes: Tone Stack starts at 1,
// which is `Guitar`, and Shape at the first preset name. Reordering the names would therefore
// change both the default and what an index selects. The fixed-decimal formatters get true where
// the range runs below zero, as for Pre Boost, and false where it starts at zero.
DistortionParameters::DistortionParameters()
    : mix(parameters
              .addParameter<FloatParameter>("Mix", "MIX", DenormalisedValue<float>{100.0f}, "%",
                                            LinearScaler{{0.0f, 100.0f}},
                                            FixedDecimalValueFormatter<Decimals<0>, false>())
              .get()),
      preBoost(parameters
                   .addParameter<FloatParameter>("Pre Boost", "GN", DenormalisedValue<float>{0.0f}, "dB",
                                                 LinearScaler{{-36.0f, 36.0f}},
                                                 FixedDecimalValueFormatter<Decimals<1>, true>())
                   .get()),
      level(parameters
                .addParameter<FloatParameter>("Level", distortion::param_ids::level, DenormalisedValue<float>{0.0f},
                                              "dB", DecibelValueConversion<Decimals<1>>{{levelFloor, 18.0f}})
                .get()),
      tone(parameters
               .addParameter<FloatParameter>("Tone", "TN", DenormalisedValue<float>{0.0f}, "",
                                             LinearScaler{{-100.0f, 100.0f}},
                                             FixedDecimalValueFormatter<Decimals<1>, true>())
               .get()),
      dcBias(parameters
                 .addParameter<FloatParameter>("DC Bias", "DCB", DenormalisedValue<float>{0.0f}, NoUnit,
                                               LinearScaler{{0.0f, 100.0f}},
                                               FixedDecimalValueFormatter<Decimals<1>, false>())
                 .get()),
      shape(parameters.addParameter<EnumParameter>("Shape", "SHP", 0u, VeskDistortionPreset::getMonikers()).get()),
      toneStack(parameters
                    .addParameter<EnumParameter>("Tone Stack", distortion::param_ids::eqStyle, 1u,
                                                 std::vector<std::string>{"None", "Guitar"})
                    .get())
{
}

DistortionModule::DistortionModule() : DistortionModule(std::make_shared<DistortionParameters const>()) {}

// parametersOf runs before the move because the base class is initialised first; `settings` is
// empty afterwards.
DistortionModule::DistortionModule(std::shared_ptr<DistortionParameters const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

// Processors built by repeated calls refer to the same parameters.
std::shared_ptr<Processor> DistortionModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<DistortionProcessor>(m_settings, settings);
}

} // namespace Vesk::Engine
