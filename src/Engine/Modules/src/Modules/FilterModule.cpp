/*
 * Sets up a filter effect with a list of parameters and a separate Style property. A change of
 * Style reaches onFilterStyleChanged, which stores the value and updates the current processor if
 * there is one. buildProcessor applies the stored value to each new processor, so a choice made
 * before one exists is not lost. migrateDescriptor adds the same property to descriptors that lack
 * it.
 */
#include "Engine/Modules/FilterModule.h"

#include "Engine/Processors/FilterProcessor.h"

namespace Vesk::Engine {

FilterModuleSettings::FilterModuleSettings()
    : frequency(parameters
                    .addParameter<FloatParameter>("Frequency", "F1", DenormalisedValue<float>{1000.0f}, "Hz",
                                                  LogScaler({20.0f, 20000.0f}, 1000.0f),
                                                  SignificantDigitsFormatter_<Decimals<4>>{})
                    .get()),
      resonance(parameters
                    .addParameter<FloatParameter>("Resonance", "R1", DenormalisedValue<float>{0.0f}, "%",
                                                  LinearScaler{{0.0f, 150.0f}},
                                                  FixedDecimalValueFormatter<Decimals<0>, false>())
                    .get()),
      autoResonanceBoost(parameters
                             .addParameter<FloatParameter>("Auto Resonance Boost", "ARB", DenormalisedValue<float>{0.0f},
                                                           "dB", LinearScaler{{0.0f, 24.0f}},
                                                           FixedDecimalValueFormatter<Decimals<1>, false>())
                             .get()),
      smoothingTime(parameters
                        .addParameter<FloatParameter>("Smoothing Time", "ST1", DenormalisedValue<float>{10.0f}, "ms",
                                                      LogScaler({0.0f, 1000.0f}, 100.0f),
                                                      FixedDecimalValueFormatter<Decimals<1>, false>())
                        .get()),
      type(parameters
               .addParameter<EnumParameter>(
                   "Type", "T1", 0u,
                   std::vector<std::string>{"Low Pass 6dB", "Low Pass 12dB", "Low Pass 18dB", "Low Pass 24dB",
                                            "Band Pass 6dB", "Band Pass 12dB", "High Pass 6dB", "High Pass 12dB",
                                            "High Pass 18dB", "High Pass 24dB", "Double Notch C", "Phaser 4 Pole"})
               .get())
{
}

FilterModule::FilterModule() : FilterModule(std::make_shared<FilterModuleSettings const>()) {}

// makeProperties runs while the module's own members are still uninitialised. That works because
// it stores `this` in a handler and does not read the module.
FilterModule::FilterModule(std::shared_ptr<FilterModuleSettings const> settings)
    : ModuleFrame(kindId, parametersOf(settings), makeProperties(this)), m_settings(std::move(settings))
{
}

std::shared_ptr<Properties const> FilterModule::makeProperties(FilterModule* module)
{
    auto properties = std::make_shared<Properties>();
    auto style = properties->addProperty<EnumProperty>("Style", styleId, 0u, filterStyle);
    // The handler holds a plain pointer, so it must not run after the module is destroyed.
    style->onChange = [module](unsigned int const& value, PropertyChangeContext const& context, auto const&) {
        return module->onFilterStyleChanged(value, context);
    };
    return properties;
}

bool FilterModule::onFilterStyleChanged(unsigned int value, PropertyChangeContext const& context)
{
    // Stored even when there is no processor, since buildProcessor reads it later.
    m_style = value;
    if (auto const processor = getProcessor()) {
        static_cast<FilterProcessor&>(*processor).setModern(value != 0);
    }
    context.pushPropertyChanged(value);
    return true;
}

std::shared_ptr<Processor> FilterModule::buildProcessor(ProcessingSettings const& settings)
{
    auto processor = std::make_shared<FilterProcessor>(m_settings, settings);
    // The constructor is not given the style, so without this call a rebuilt processor would miss
    // the user's choice. 0 turns modern off; other values turn it on.
    processor->setModern(m_style != 0);
    return processor;
}

ModuleInstanceDescriptor FilterModule::migrateDescriptor(ModuleInstanceDescriptor const& descriptor)
{
    // The added value 0 equals the default in makeProperties, so a migrated descriptor starts with
    // the same style as a new module. `styleId` must be the same in both places for the value to
    // match its property.
    return migrateVersion1To2(descriptor, kindId, [](ModuleInstanceDescriptor& d) {
        d.properties.emplace_back(EnumPropertyDescriptor{std::string(styleId), "Style", filterStyle, 0});
    });
}

} // namespace Vesk::Engine
