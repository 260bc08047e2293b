/*
 * Defines the settings of a dynamic range compressor and creates processors that use them. Each
 * parameter carries its own default and is reached through a pointer saved when it is added to the
 * list. The module keeps the set in a shared pointer to const, which each processor it builds also
 * receives.
 */
#include "Engine/Modules/DynamicRangeCompressionModule.h"

#include "Engine/Processors/DynamicRangeCompressionProcessor.h"

#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

// Serves Attack and Release, whose ranges start at 0. Release passes a maximum of 1000 and a
// centre of 100, equal to its default. Lookahead does not go through this helper, as it shows one
// fixed decimal instead of significant digits.
FloatParameter* milliseconds(Parameters& parameters, std::string_view name, std::string_view id, float defaultValue,
                             float maximum, float centre)
{
    return parameters
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{defaultValue}, "ms",
                                      LogScaler({0.0f, maximum}, centre), SignificantDigitsFormatter_<Decimals<4>>{})
        .get();
}

} // namespace

// The list choices are positions, so Knee 0 is `Hard` and Detection 0 is `Peak`; inserting a name
// anywhere but at the end shifts the meaning of later indexes. `Gate` and `Reverse Gate`, at 4 and
// 5, share the Knee list, so code that reads it cannot treat each value as a degree of softness.
DynamicRangeCompressionModuleSettings::DynamicRangeCompressionModuleSettings()
    : attack(milliseconds(parameters, "Attack", "ATT", 10.0f, 250.0f, 50.0f)),
      release(milliseconds(parameters, "Release", "REL", 100.0f, 1000.0f, 100.0f)),
      threshold(parameters
                    .addParameter<FloatParameter>("Threshold", "THRS", DenormalisedValue<float>{-30.0f}, "dB",
                                                  DecibelValueConversion<Decimals<0>>{{-60.0f, 12.0f}})
                    .get()),
      lookahead(parameters
                    .addParameter<FloatParameter>("Lookahead", "LKHD", DenormalisedValue<float>{0.0f}, "ms",
                                                  LogScaler({0.0f, 10.0f}, 2.0f),
                                                  FixedDecimalValueFormatter<Decimals<1>, false>())
                    .get()),
      makeUp(parameters
                 .addParameter<FloatParameter>("Make Up", "LEV", DenormalisedValue<float>{0.0f}, "dB",
                                               LinearScaler{{-48.0f, 48.0f}},
                                               FixedDecimalValueFormatter<Decimals<1>, true>())
                 .get()),
      knee(parameters
               .addParameter<EnumParameter>(
                   "Knee", "KNEE", 0u,
                   std::vector<std::string>{"Hard", "Firm", "Moderate", "Soft", "Gate", "Reverse Gate"})
               .get()),
      ratio(parameters
                .addParameter<FloatParameter>("Ratio", "RAT", DenormalisedValue<float>{4.0f}, "",
                                              LogScaler({1.0f, 16.0f}, 2.0f), RatioDisplayValue{})
                .get()),
      detection(parameters
                    .addParameter<EnumParameter>("Detection", "DET", 0u,
                                                 std::vector<std::string>{"Peak", "RMS", "Peak + RMS"})
                    .get()),
      sideChainLowCut(
          parameters.addParameter<BooleanParameter>("Reduce Low Frequency Sensitivity", "SCLC", false).get()),
      sideChainHighBoost(
          parameters.addParameter<BooleanParameter>("Boost High Frequency Sensitivity", "SCHB", false).get())
{
}

DynamicRangeCompressionModule::DynamicRangeCompressionModule()
    : DynamicRangeCompressionModule(std::make_shared<DynamicRangeCompressionModuleSettings const>())
{
}

// The base reads `settings` first; the move into `m_settings` comes after it because bases are
// initialised before members.
DynamicRangeCompressionModule::DynamicRangeCompressionModule(
    std::shared_ptr<DynamicRangeCompressionModuleSettings const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

std::shared_ptr<Processor> DynamicRangeCompressionModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<DynamicRangeCompressionProcessor>(m_settings, settings);
}

} // namespace Vesk::Engine
