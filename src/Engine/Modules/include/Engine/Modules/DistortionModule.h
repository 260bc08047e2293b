#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

namespace distortion::param_ids {
inline constexpr std::string_view level = "LVL";
inline constexpr std::string_view eqStyle = "ST";
} // namespace distortion::param_ids

/// Mix, Pre Boost, Level, Tone, DC Bias, Shape (the curve table's names) and
/// Tone Stack, with the level floor below which "Level" is silence.
struct DistortionParameters {
    DistortionParameters();

    Parameters parameters;
    float levelFloor = -90.0f;
    FloatParameter* mix;
    FloatParameter* preBoost;
    FloatParameter* level;
    FloatParameter* tone;
    FloatParameter* dcBias;
    EnumParameter* shape;
    EnumParameter* toneStack;
};

/// "AudioEffect/Distortion": a stereo wave-shaping distortion.
class DistortionModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/Distortion";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<DistortionModule>(tag);
    }

    DistortionModule();

    std::shared_ptr<DistortionParameters const> const& settings() const noexcept { return m_settings; }

private:
    explicit DistortionModule(std::shared_ptr<DistortionParameters const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<DistortionParameters const> m_settings;
};

} // namespace Vesk::Engine
