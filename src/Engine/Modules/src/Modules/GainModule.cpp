/*
 * Registers the five controls of a gain stage and hands them to the processor that applies them.
 * GainModuleSettings creates the parameters inside its `parameters` container and keeps raw
 * pointers to them, so those pointers last no longer than the objects the container owns.
 * GainModule gives the container to ModuleFrame, holds on to the settings object, and passes that
 * same object to the GainProcessor that buildProcessor makes.
 */
#include "Engine/Modules/GainModule.h"

#include "Engine/Processors/GainProcessor.h"

namespace Vesk::Engine {
namespace {

FloatParameter* signedUnitParameter(Parameters& parameters, std::string_view name, std::string_view id,
                                    float defaultValue)
{
    return parameters
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{defaultValue}, NoUnit,
                                      LinearScaler{{-1.0f, 1.0f}}, FixedDecimalValueFormatter<Decimals<2>, true>())
        .get();
}

} // namespace

// Members initialise in the order the class declares them, not the order listed here, so
// `parameters` has to be constructed before these pointers. Smoothing Time uses a curve that
// reaches 100 ms of its 1000 ms at mid travel.
GainModuleSettings::GainModuleSettings()
    : level(parameters
                .addParameter<FloatParameter>("Level", "G1", DenormalisedValue<float>{0.0f}, "dB",
                                              LogDecibelValueConversion<Decimals<1>>{{-72.0f, 18.0f}, -32.129f})
                .get()),
      smoothingTime(parameters
                        .addParameter<FloatParameter>("Smoothing Time", "T1", DenormalisedValue<float>{10.0f}, "ms",
                                                      LogScaler({0.0f, 1000.0f}, 100.0f),
                                                      SignificantDigitsFormatter_<Decimals<4>>{})
                        .get()),
      pan(signedUnitParameter(parameters, "Pan", "PAN1", 0.0f)),
      stereoMix(signedUnitParameter(parameters, "Stereo Mix", "ST1", 1.0f)),
      phaseInvert(parameters.addParameter<BooleanParameter>("Phase Invert R", "PH1", false).get())
{
}

GainModule::GainModule() : GainModule(std::make_shared<GainModuleSettings const>()) {}

GainModule::GainModule(std::shared_ptr<GainModuleSettings const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

std::shared_ptr<Processor> GainModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<GainProcessor>(m_settings, settings);
}

} // namespace Vesk::Engine
