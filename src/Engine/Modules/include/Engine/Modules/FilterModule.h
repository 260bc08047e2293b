#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"
#include "Engine/Properties.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

/// The options of the filter's "Style" property, index 0 and 1.
inline std::vector<std::string> const filterStyle{"Classic", "Modern"};

/// Frequency, Resonance, Auto Resonance Boost, Smoothing Time and Type.
struct FilterModuleSettings {
    FilterModuleSettings();

    Parameters parameters;
    FloatParameter* frequency;
    FloatParameter* resonance;
    FloatParameter* autoResonanceBoost;
    FloatParameter* smoothingTime;
    EnumParameter* type;
};

/// "AudioEffect/Filter": the resonant four-stage filter in twelve characters,
/// with the "Style" property (Classic or Modern), which version 2 added.
class FilterModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/Filter";
    static constexpr std::string_view styleId = "CM";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<FilterModule>(tag);
    }
    /// Version 1 gains the "Style" property at "Classic".
    static ModuleInstanceDescriptor migrateDescriptor(ModuleInstanceDescriptor const& descriptor);

    FilterModule();

    std::shared_ptr<FilterModuleSettings const> const& settings() const noexcept { return m_settings; }
    /// The "Style" option in use: 0 Classic, 1 Modern.
    std::uint32_t style() const noexcept { return m_style; }

    /// The change function of "Style": stores the style, switches the current
    /// processor (if any) and pushes a property-changed record.
    bool onFilterStyleChanged(unsigned int value, PropertyChangeContext const& context);

private:
    explicit FilterModule(std::shared_ptr<FilterModuleSettings const> settings);
    static std::shared_ptr<Properties const> makeProperties(FilterModule* module);
    /// A new processor always takes the module's style.
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<FilterModuleSettings const> m_settings;
    std::uint32_t m_style = 0;
};

} // namespace Vesk::Engine
