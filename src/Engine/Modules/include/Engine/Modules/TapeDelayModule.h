/*
 * Declares a tape echo's parameter ids, its parameter set and the module that owns that set and
 * builds a processor on request. The module keeps the set behind a shared pointer to const, so
 * whoever copies that pointer keeps the parameters alive independently of the module.
 */
#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"

#include <array>
#include <memory>
#include <string_view>

namespace Vesk::Engine {

namespace TapeDelayParamIds {
inline constexpr std::string_view tapeSpeed = "TPSPD";
inline constexpr std::string_view tempoSync = "TSYN";
inline constexpr std::string_view wow = "WOW";
inline constexpr std::string_view wowVariance = "WOWVAR";
inline constexpr std::string_view flutter = "FLTTR";
inline constexpr std::string_view hysteresis = "HYSTRSS";
inline constexpr std::string_view saturation = "STRTN";
inline constexpr std::string_view noiseFloor = "NSFLR";
inline constexpr std::string_view delayTime2 = "DLYFC2";
inline constexpr std::string_view delayTime3 = "DLYFC3";
inline constexpr std::string_view delayTime4 = "DLYFC4";
inline constexpr std::string_view feedback1 = "FDBCK1";
inline constexpr std::string_view feedback2 = "FDBCK2";
inline constexpr std::string_view feedback3 = "FDBCK3";
inline constexpr std::string_view feedback4 = "FDBCK4";
} // namespace TapeDelayParamIds

/// The tape echo's thirty-four parameters in pin order, and one pointer per
/// parameter; the head rows are indexed by head (0 is head 1).
class TapeDelayParameters {
public:
    TapeDelayParameters();

    // Declared ahead of the pointers, so the list is constructed before them and destroyed after
    // them. The pointers below have no default value, so the constructor must set each one.
    Parameters parameters;
    FloatParameter* mix;
    FloatParameter* gainAdjust;
    FloatParameter* wetAdjust;
    FloatParameter* tapeSpeed;
    BooleanParameter* tempoSync;
    EnumParameter* tempoDivision;
    FloatParameter* wow;
    FloatParameter* wowRate;
    FloatParameter* wowVariance;
    FloatParameter* wowDrift;
    FloatParameter* flutter;
    FloatParameter* flutterRate;
    FloatParameter* hysteresis;
    FloatParameter* saturation;
    FloatParameter* noiseFloor;
    FloatParameter* noiseDistribution;
    FloatParameter* delayTime1;
    // Index 0 is head 2 here, unlike the rows below: the third head uses headFactors[1] but
    // levels[2].
    std::array<FloatParameter*, 3> headFactors; ///< heads 2 to 4
    std::array<FloatParameter*, 4> levels;
    std::array<FloatParameter*, 4> feedbacks;
    std::array<FloatParameter*, 4> pans;
    FloatParameter* toneIn;
    FloatParameter* toneOut;
};

/// "AudioEffect/TapeDelay": the four-head tape echo.
class TapeDelayModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/TapeDelay";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<TapeDelayModule>(tag);
    }

    TapeDelayModule();

    // The const covers the pointers, not the parameters they point to, which stay writable. Copy
    // the shared pointer to keep the set beyond the module's lifetime.
    std::shared_ptr<TapeDelayParameters const> const& settings() const noexcept { return m_settings; }

private:
    // The base is constructed before m_settings, so anything it needs from the set must come from
    // this argument.
    explicit TapeDelayModule(std::shared_ptr<TapeDelayParameters const> settings);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<TapeDelayParameters const> m_settings;
};

} // namespace Vesk::Engine
