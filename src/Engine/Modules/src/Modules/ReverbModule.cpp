/*
 * Lists the controls of a reverb, from room type and decay to pitch effects and shelving filters,
 * and builds the processor that uses them. ReverbModuleSettings fills its container through two
 * small helpers, one for linear and one for logarithmic ranges. The module shares the result with
 * ModuleFrame and ReverbProcessor. Descriptors from before Predelay was added receive it in
 * migrateDescriptor.
 */
#include "Engine/Modules/ReverbModule.h"

#include "Engine/Processors/ReverbProcessor.h"

#include <optional>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

using Value = DenormalisedValue<float>;

FloatParameter* linear(Parameters& list, std::string_view name, std::string_view id, float value, MinMax<float> range,
                       ParameterUnit unit, ValueFormatter<Value> formatter)
{
    return list.addParameter<FloatParameter>(name, id, Value{value}, std::move(unit), LinearScaler{range},
                                             std::move(formatter))
        .get();
}

// `centre` is the value at mid travel, not the middle of the range: 10 to 400 with centre 100
// reads 100 halfway, where a linear scale would read 205.
FloatParameter* logarithmic(Parameters& list, std::string_view name, std::string_view id, float value,
                            MinMax<float> range, float centre, ParameterUnit unit, ValueFormatter<Value> formatter)
{
    return list.addParameter<FloatParameter>(name, id, Value{value}, std::move(unit), LogScaler(range, centre),
                                             std::move(formatter))
        .get();
}

// Functions rather than shared objects, so callers get a fresh formatter they can move from. The
// signed one suits ranges that cross zero.
auto const signedOneDecimal = [] { return FixedDecimalValueFormatter<Decimals<1>, true>(); };
auto const oneDecimal = [] { return FixedDecimalValueFormatter<Decimals<1>, false>(); };

} // namespace

// Assigns in the body, so parameters join the list in the order of these statements, whatever
// order the class declares its pointers in. Moving a line therefore reorders the list.
ReverbModuleSettings::ReverbModuleSettings()
{
    namespace ids = reverbmodule::param_ids;
    auto& p = parameters;
    mix = linear(p, "Mix", "MIX1", 30.0f, {0.0f, 100.0f}, "%", FixedDecimalValueFormatter<Decimals<0>, false>());
    // Default 1 is "Chamber", counting from zero.
    roomType = p.addParameter<EnumParameter>("Room Type", ids::topos, 1u,
                                             std::vector<std::string>{"Room", "Chamber", "Plate", "Natural hall",
                                                                      "Dark hall", "Planetary", "Ambient"})
                   .get();
    // Bypasses the helpers because DecibelValueConversion is a single argument that takes the
    // place of both scaler and formatter.
    earlyReflection = p.addParameter<FloatParameter>("Early Reflection", "EARL", Value{0.0f}, "dB",
                                                     DecibelValueConversion<Decimals<1>>{{-90.0f, 18.0f}})
                          .get();
    growth = linear(p, "Growth", "WGH1", 0.0f, {-100.0f, 100.0f}, NoUnit, signedOneDecimal());
    size = logarithmic(p, "Size", "SZA1", 100.0f, {10.0f, 400.0f}, 100.0f, "%", oneDecimal());
    decay = linear(p, "Decay", "DEC1", 0.0f, {-100.0f, 100.0f}, NoUnit, signedOneDecimal());
    modulationDepth = linear(p, "Modulation Depth", "MOD1", 4.0f, {0.0f, 100.0f}, NoUnit, oneDecimal());
    tone = logarithmic(p, "Tone", "TON1", 100.0f, {10.0f, 400.0f}, 100.0f, "%", oneDecimal());
    // The number selects a text by position, with 0 for "None", so inserting an entry in the
    // middle would give later numbers a different effect.
    effectType = p.addParameter<EnumParameter>(
                      "Effect Type", ids::effect, 0u,
                      std::vector<std::string>{"None", "Shimmer", "Shimmer Bright", "Shimmer Mega", "5th", "Organ",
                                               "Organ Deep", "Organ Bright", "Darkness", "Eerie Up", "Eerie Down",
                                               "Detune Slight", "Detune Strong", "Tolm #1", "Tolm #2", "Chromazone",
                                               "Cluster"})
                     .get();
    effectDepth = linear(p, "Effect Depth", ids::effectDepth, 0.0f, {0.0f, 100.0f}, "%", oneDecimal());
    // The two shelf frequencies default to opposite ends of the same range, 20 and 20000 Hz, and
    // both shelf gains start at 0 dB.
    frequencyLow = logarithmic(p, "Frequency Low", ids::lowShelfFrequency, 20.0f, {20.0f, 20000.0f}, 1000.0f, "Hz",
                               SignificantDigitsFormatter_<Decimals<4>>{});
    gainLow = linear(p, "Gain Low", "LSG", 0.0f, {-24.0f, 24.0f}, "dB", signedOneDecimal());
    frequencyHigh = logarithmic(p, "Frequency High", ids::highShelfFrequency, 20000.0f, {20.0f, 20000.0f}, 1000.0f,
                                "Hz", SignificantDigitsFormatter_<Decimals<4>>{});
    gainHigh = linear(p, "Gain High", "HSG", 0.0f, {-24.0f, 24.0f}, "dB", signedOneDecimal());
    wetAdjust = linear(p, "Wet Adjust", "WAD", 0.0f, {-32.0f, 32.0f}, "dB", signedOneDecimal());
    predelay = linear(p, "Predelay", "PDL", 0.0f, {0.0f, 250.0f}, "ms", SignificantDigitsFormatter_<Decimals<4>>{});
}

ReverbModule::ReverbModule() : ReverbModule(std::make_shared<ReverbModuleSettings const>()) {}

// parametersOf must read `settings` in the base initialiser, which runs ahead of the move into
// m_settings.
ReverbModule::ReverbModule(std::shared_ptr<ReverbModuleSettings const> settings)
    : ModuleFrame(kindId, parametersOf(settings)), m_settings(std::move(settings))
{
}

// The entry mirrors the `predelay` parameter: id "PDL", 0 to 250 ms, default 0. A migrated
// descriptor thus starts without added delay. A change to that range or id in ReverbModuleSettings
// needs a look here as well.
ModuleInstanceDescriptor ReverbModule::migrateDescriptor(ModuleInstanceDescriptor const& descriptor)
{
    return migrateVersion1To2(descriptor, kindId, [](ModuleInstanceDescriptor& migrated) {
        migrated.parameters.emplace_back(FloatParameterDescriptor("PDL", "Predelay", std::nullopt, Value{0.0f},
                                                                  Value{0.0f}, Value{250.0f}, "0", "250", "ms", "0"));
    });
}

std::shared_ptr<Processor> ReverbModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<ReverbProcessor>(m_settings, settings);
}

} // namespace Vesk::Engine
