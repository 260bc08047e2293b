#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

namespace reverbmodule::param_ids {
inline constexpr std::string_view topos = "TPS1";
inline constexpr std::string_view effect = "FX1";
inline constexpr std::string_view effectDepth = "FXD1";
inline constexpr std::string_view lowShelfFrequency = "LSF";
inline constexpr std::string_view highShelfFrequency = "HSF";
} // namespace reverbmodule::param_ids

/// The reverb's sixteen parameters in display order, the level floor of
/// "Early Reflection" and one pointer per parameter.
struct ReverbModuleSettings {
    ReverbModuleSettings();

    Parameters parameters;
    float levelFloor = -72.0f; ///< an early-reflection level at or below it is silence
    FloatParameter* mix;
    EnumParameter* roomType;
    FloatParameter* earlyReflection;
    FloatParameter* growth;
    FloatParameter* size;
    FloatParameter* decay;
    FloatParameter* modulationDepth;
    FloatParameter* tone;
    EnumParameter* effectType;
    FloatParameter* effectDepth;
    FloatParameter* frequencyLow;
    FloatParameter* gainLow;
    FloatParameter* frequencyHigh;
    FloatParameter* gainHigh;
    FloatParameter* wetAdjust;
    FloatParameter* predelay;
};

/// "AudioEffect/Reverb": the algorithmic stereo reverb. Version 2 added "Predelay".
class ReverbModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/Reverb";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<ReverbModule>(tag);
    }

    /// A version-1 descriptor gets "Predelay" (0 ms) appended and version 2;
    /// versions 0 and 2 pass; a higher version throws ModuleMigrationException.
    static ModuleInstanceDescriptor migrateDescriptor(ModuleInstanceDescriptor const& descriptor);

    ReverbModule();

    std::shared_ptr<ReverbModuleSettings const> const& settings() const noexcept { return m_settings; }

private:
    explicit ReverbModule(std::shared_ptr<ReverbModuleSettings const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<ReverbModuleSettings const> m_settings;
};

} // namespace Vesk::Engine
