#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

/// Attack, Release, Threshold, Lookahead, Make Up, Knee, Ratio, Detection and
/// the two side-chain switches.
struct DynamicRangeCompressionModuleSettings {
    DynamicRangeCompressionModuleSettings();

    Parameters parameters;
    float makeUpFloor = -60.0f; ///< a Make Up at or below it is a gain of 0
    FloatParameter* attack;
    FloatParameter* release;
    FloatParameter* threshold;
    FloatParameter* lookahead;
    FloatParameter* makeUp;
    EnumParameter* knee;
    FloatParameter* ratio;
    EnumParameter* detection;
    BooleanParameter* sideChainLowCut;
    BooleanParameter* sideChainHighBoost;
};

/// "AudioEffect/Compressor": compressor, gate and reverse gate with
/// look-ahead and a filtered side chain.
class DynamicRangeCompressionModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/Compressor";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<DynamicRangeCompressionModule>(tag);
    }

    DynamicRangeCompressionModule();

    std::shared_ptr<DynamicRangeCompressionModuleSettings const> const& settings() const noexcept { return m_settings; }

private:
    explicit DynamicRangeCompressionModule(std::shared_ptr<DynamicRangeCompressionModuleSettings const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<DynamicRangeCompressionModuleSettings const> m_settings;
};

} // namespace Vesk::Engine
