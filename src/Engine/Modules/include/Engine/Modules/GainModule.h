#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

/// Level, Smoothing Time, Pan, Stereo Mix and Phase Invert R.
struct GainModuleSettings {
    GainModuleSettings();

    Parameters parameters;
    float levelFloor = -72.0f; ///< a Level at or below it is silence
    FloatParameter* level;
    FloatParameter* smoothingTime;
    FloatParameter* pan;
    FloatParameter* stereoMix;
    BooleanParameter* phaseInvert;
};

/// "AudioEffect/Gain": level, constant-power pan, stereo width and a phase
/// flip of the right channel.
class GainModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/Gain";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag) { return createWithVersion<GainModule>(tag); }

    GainModule();

    std::shared_ptr<GainModuleSettings const> const& settings() const noexcept { return m_settings; }

private:
    explicit GainModule(std::shared_ptr<GainModuleSettings const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<GainModuleSettings const> m_settings;
};

} // namespace Vesk::Engine
