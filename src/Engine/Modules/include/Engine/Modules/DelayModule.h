#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace Vesk::Engine {

namespace delay::param_ids {
inline constexpr std::string_view leftTime = "TL";
inline constexpr std::string_view rightTime = "TR";
inline constexpr std::string_view tempoSync = "TSYN";
inline constexpr std::string_view stereoLinkCrossFeedback = "STLC";
inline constexpr std::string_view highPass = "HP";
} // namespace delay::param_ids

/// The stereo delay's eighteen parameters in pin order, and one pointer per
/// parameter through which the processor reaches it by role.
struct DelayParameters {
    DelayParameters();

    Parameters parameters;
    FloatParameter* mix;
    FloatParameter* leftTime;
    FloatParameter* rightTime;
    BooleanParameter* tempoSync;
    EnumParameter* leftDivision;
    EnumParameter* rightDivision;
    BooleanParameter* linkTime;
    FloatParameter* feedbackLeftToLeft;
    FloatParameter* feedbackRightToRight;
    BooleanParameter* linkFeedback;
    FloatParameter* feedbackLeftToRight;
    FloatParameter* feedbackRightToLeft;
    BooleanParameter* linkCrossfeed;
    FloatParameter* modulationDepth;
    FloatParameter* modulationSpeed;
    FloatParameter* lowPass;  ///< "Bass"
    FloatParameter* highPass; ///< "Treble"
    FloatParameter* diffuse;
};

/// "AudioEffect/Delay": the stereo diffused delay.
class DelayModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/Delay";
    /// The longest time the processor's lines hold: 100 ms above the times' maximum.
    static constexpr std::uint64_t maximumDelayMs = 10100;

    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag) { return createWithVersion<DelayModule>(tag); }

    DelayModule();

    std::shared_ptr<DelayParameters const> const& settings() const noexcept { return m_settings; }

private:
    explicit DelayModule(std::shared_ptr<DelayParameters const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<DelayParameters const> m_settings;
};

} // namespace Vesk::Engine
