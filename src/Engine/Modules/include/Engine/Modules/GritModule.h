/*
 * Declares a stereo saturation effect as a module: the settings object owns the parameter list and
 * keeps a pointer to each entry, while the module shares that object as const data and builds
 * processors on request.
 */
#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

struct GritParamIds {
    static constexpr std::string_view drive = "DRV";
    static constexpr std::string_view makeup = "MKUP";
    static constexpr std::string_view bias = "DCBIAS";
    static constexpr std::string_view type = "TYPE";
};

/// Drive, Make Up, DC Bias, Tone, Cutoff Low, Cutoff High and Type.
struct GritParameters {
    GritParameters();

    // Being declared first, the list is constructed before the pointers below and destroyed after
    // them. Those pointers own nothing and may be used only while the parameters they point to are
    // alive.
    Parameters parameters;
    FloatParameter* drive;
    FloatParameter* makeUp;
    FloatParameter* dcBias;
    FloatParameter* tone;
    FloatParameter* cutoffLow;
    FloatParameter* cutoffHigh;
    EnumParameter* type;
};

/// "AudioEffect/GritDistortion": a stereo saturation whose every change is
/// cross-faded.
class GritModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/GritDistortion";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag) { return createWithVersion<GritModule>(tag); }

    GritModule();

    std::shared_ptr<GritParameters const> const& settings() const noexcept { return m_settings; }

private:
    explicit GritModule(std::shared_ptr<GritParameters const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<GritParameters const> m_settings;
};

} // namespace Vesk::Engine
