/*
 * Declares a noise generator module on top of the settings common to the generators. The base
 * struct creates the parameter list and its first entries, the derived struct adds the noise
 * class, and the module holds the result as shared const data.
 */
#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Modules/GeneratorSettings.h"
#include "Engine/Parameters.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

namespace noisegeneratormodule::param_ids {
// This id and the next two repeat literals that GeneratorSettings passes to addParameter, so both
// places have to change together.
inline constexpr std::string_view onOff = "OnOff";
inline constexpr std::string_view outOffPhase = "OutOfPhase";
inline constexpr std::string_view volume = "Volume";
inline constexpr std::string_view waveForm = "WaveForm";
} // namespace noisegeneratormodule::param_ids

/// Active, Phase Invert, Level and Noise Class.
struct NoiseGeneratorModuleSettings : GeneratorSettings {
    // The base constructor has already run when this one starts adding, so whatever it appends
    // comes after the three common parameters.
    NoiseGeneratorModuleSettings();

    EnumParameter* noiseClass;
};

/// "Instrument/NoiseGenerator": white, pink, brown or very quiet white noise.
class NoiseGeneratorModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "Instrument/NoiseGenerator";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<NoiseGeneratorModule>(tag);
    }

    NoiseGeneratorModule();

    std::shared_ptr<NoiseGeneratorModuleSettings const> const& settings() const noexcept { return m_settings; }

private:
    explicit NoiseGeneratorModule(std::shared_ptr<NoiseGeneratorModuleSettings const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<NoiseGeneratorModuleSettings const> m_settings;
};

} // namespace Vesk::Engine
