/*
 * Declares a signal generator module whose parameters live in one settings object, held through a
 * shared pointer to const. The registry-facing factory creates the module from a version tag, and
 * buildProcessor makes its processor for given processing settings.
 */
#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Modules/GeneratorSettings.h"
#include "Engine/Parameters.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

namespace signalgeneratormodule::param_ids {
inline constexpr std::string_view onOff = "OnOff";
inline constexpr std::string_view outOffPhase = "OutOfPhase";
inline constexpr std::string_view volume = "Volume";
inline constexpr std::string_view waveForm = "WaveForm";
inline constexpr std::string_view frequency = "Frequency";
} // namespace signalgeneratormodule::param_ids

/// Active, Phase Invert, Level, Waveform, Frequency and Detune.
struct SignalGeneratorModuleSettings : GeneratorSettings {
    SignalGeneratorModuleSettings();

    // These three pointers have no initialisers, so the constructor must set each one. Constness
    // of the settings object fixes the pointers, not the parameters they point to.
    EnumParameter* waveForm;
    FloatParameter* frequency;
    FloatParameter* detune;
};

/// "Instrument/SignalGenerator": a free-running test tone.
class SignalGeneratorModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "Instrument/SignalGenerator";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<SignalGeneratorModule>(tag);
    }

    SignalGeneratorModule();

    // Returns a reference to the member, so copy the shared pointer to keep the settings beyond
    // the module's lifetime.
    std::shared_ptr<SignalGeneratorModuleSettings const> const& settings() const noexcept { return m_settings; }

private:
    explicit SignalGeneratorModule(std::shared_ptr<SignalGeneratorModuleSettings const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<SignalGeneratorModuleSettings const> m_settings;
};

} // namespace Vesk::Engine
