/*
 * Sets up an equaliser with a low band, a row of peak bands, a high band and a final gain.
 * Continuous controls are parameters that the processor receives through the shared settings. The
 * slope types of the two outer bands are properties instead: changing one updates m_low or m_high
 * and builds a new ParametricEqProcessor, because shelving and steepness are constructor
 * arguments. Older descriptors gain the Post Gain entry through migrateDescriptor.
 */
#include "Engine/Modules/ParametricEqModule.h"

#include "Engine/Processors/ParametricEqProcessor.h"

#include <algorithm>

namespace Vesk::Engine {
namespace {

// A template because the callers pass formatters of different types, one with significant digits
// and others with fixed decimals.
template <typename Formatter>
FloatParameter* addFloat(Parameters& parameters, std::string const& name, std::string_view id, float defaultValue,
                         ParameterUnit unit, Scaler<float> scaler, Formatter formatter)
{
    return parameters
        .addParameter<FloatParameter>(name, id, DenormalisedValue<float>{defaultValue}, std::move(unit), std::move(scaler),
                                      std::move(formatter))
        .get();
}

// The curve puts 1000 Hz at mid travel of the 20 to 20000 Hz range.
FloatParameter* addFrequency(Parameters& parameters, std::string const& name, std::string_view id, float defaultValue)
{
    return addFloat(parameters, name, id, defaultValue, "Hz", LogScaler({20.0f, 20000.0f}, 1000.0f),
                    SignificantDigitsFormatter_<Decimals<4>>{});
}

FloatParameter* addShelfGain(Parameters& parameters, std::string const& name, std::string_view id)
{
    return addFloat(parameters, name, id, 0.0f, "dB", LinearScaler{{-20.0f, 20.0f}},
                    FixedDecimalValueFormatter<Decimals<0>, true>());
}

} // namespace

ParametricEqParameters::ParametricEqParameters()
{
    gainLow = addShelfGain(parameters, "Gain Low", "GL");
    frequencyLow = addFrequency(parameters, "Frequency Low", parametriceq::param_ids::frequencyLow, 50.0f);
    // Names and ids count from 1 while the arrays count from 0: b = 0 registers "Gain 1" as "GP1".
    // Three separate loops add the gains first, then the frequencies, then the Qs; merging them
    // would change the order of the parameter list.
    for (std::size_t b = 0; b < peakBands; ++b) {
        auto const n = std::to_string(b + 1);
        peakGain[b] = addFloat(parameters, "Gain " + n, "GP" + n, 0.0f, "dB", LinearScaler{{-40.0f, 40.0f}},
                               FixedDecimalValueFormatter<Decimals<1>, true>());
    }
    // Needs one value per peak band. If peakBands grew without a new entry here, the extra band
    // would default to 0 Hz, below the 20 Hz minimum.
    constexpr std::array<float, peakBands> peakFrequencies{370.0f, 740.0f, 1500.0f, 4500.0f};
    for (std::size_t b = 0; b < peakBands; ++b) {
        auto const n = std::to_string(b + 1);
        peakFrequency[b] = addFrequency(parameters, "Frequency " + n, "FP" + n, peakFrequencies[b]);
    }
    for (std::size_t b = 0; b < peakBands; ++b) {
        auto const n = std::to_string(b + 1);
        peakQ[b] = addFloat(parameters, "Q " + n, "QP" + n, 1.0f, "", LogScaler({0.1f, 5.0f}, 1.0f),
                            FixedDecimalValueFormatter<Decimals<2>, false>());
    }
    gainHigh = addShelfGain(parameters, "Gain High", "GH");
    frequencyHigh = addFrequency(parameters, "Frequency High", parametriceq::param_ids::frequencyHigh, 12000.0f);
    postGain = addFloat(parameters, "Post Gain", "GF", 0.0f, "dB", LinearScaler{{-24.0f, 24.0f}},
                        FixedDecimalValueFormatter<Decimals<1>, true>());
}

ParametricEqModule::ParametricEqModule() : ParametricEqModule(std::make_shared<ParametricEqParameters const>()) {}

// makeProperties runs while the base is being initialised, before m_low, m_high and m_settings
// exist. It may store the module pointer in the handlers but must not use the module's members
// yet.
ParametricEqModule::ParametricEqModule(std::shared_ptr<ParametricEqParameters const> settings)
    : ModuleFrame(kindId, parametersOf(settings), makeProperties(this)), m_settings(std::move(settings))
{
}

std::shared_ptr<Properties const> ParametricEqModule::makeProperties(ParametricEqModule* module)
{
    auto properties = std::make_shared<Properties>();
    auto const& options = ParametricEqModuleProperties::typeDbOctave;
    properties->addProperty<EnumProperty>("Low", "LowTypeDbOctave", 0u, options)->onChange =
        [module](unsigned int const& option, PropertyChangeContext const& context, auto const&) {
            return module->onLowFilterDbOctaveChanged(option, context);
        };
    properties->addProperty<EnumProperty>("High", "HighTypeDbOctave", 0u, options)->onChange =
        [module](unsigned int const& option, PropertyChangeContext const& context, auto const&) {
            return module->onHighFilterDbOctaveChanged(option, context);
        };
    return properties;
}

bool ParametricEqModule::onLowFilterDbOctaveChanged(unsigned int option, PropertyChangeContext const& context)
{
    return rebuildFor(m_low, option, context);
}

bool ParametricEqModule::onHighFilterDbOctaveChanged(unsigned int option, PropertyChangeContext const& context)
{
    return rebuildFor(m_high, option, context);
}

bool ParametricEqModule::rebuildFor(EqBandType& band, unsigned int option, PropertyChangeContext const& context)
{
    auto const& list = ParametricEqModuleProperties::typeDbConversionList;
    // An option past the end selects the last entry: with three entries, option 7 reads index 2.
    // The band refers to m_low or m_high and is set first, since buildProcessor reads both.
    band = list[std::min<std::size_t>(option, list.size() - 1)];
    // Built for the module's own settings: the next graph translation replaces
    // it when the engine runs with others.
    setProcessor(buildProcessor(m_processingSettings), m_processingSettings);
    context.pushPropertyChanged(option);
    return true;
}

std::shared_ptr<Processor> ParametricEqModule::buildProcessor(ProcessingSettings const& settings)
{
    return std::make_shared<ParametricEqProcessor>(m_settings, settings, m_low.shelving, m_low.steepness,
                                                   m_high.shelving, m_high.steepness);
}

// The added entry repeats the id, unit, default of 0 dB and range of -24 to 24 dB that postGain
// has in ParametricEqParameters, so the two places have to agree.
ModuleInstanceDescriptor ParametricEqModule::migrateDescriptor(ModuleInstanceDescriptor const& descriptor)
{
    return migrateVersion1To2(descriptor, kindId, [](ModuleInstanceDescriptor& d) {
        d.parameters.emplace_back(FloatParameterDescriptor("GF", "Post Gain", std::nullopt, DenormalisedValue<float>{0.0f},
                                                           DenormalisedValue<float>{-24.0f},
                                                           DenormalisedValue<float>{24.0f}, "-24", "+24", "dB", "+0"));
    });
}

} // namespace Vesk::Engine
