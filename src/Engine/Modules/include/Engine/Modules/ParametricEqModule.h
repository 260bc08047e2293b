#pragma once

#include "DSP/Filter/BiquadCascadeKernel.h"
#include "Engine/ModuleFrame.h"
#include "Engine/Parameters.h"
#include "Engine/Properties.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vesk::Engine {

namespace parametriceq::param_ids {
inline constexpr std::string_view frequencyLow = "FL";
inline constexpr std::string_view frequencyHigh = "FH";
} // namespace parametriceq::param_ids

/// The low band, four peaks, the high band and the post gain.
struct ParametricEqParameters {
    static constexpr std::size_t peakBands = 4;

    ParametricEqParameters();

    Parameters parameters;
    FloatParameter* gainLow;
    FloatParameter* frequencyLow;
    std::array<FloatParameter*, peakBands> peakGain;
    std::array<FloatParameter*, peakBands> peakFrequency;
    std::array<FloatParameter*, peakBands> peakQ;
    FloatParameter* gainHigh;
    FloatParameter* frequencyHigh;
    FloatParameter* postGain;
};

/// What a band of the EQ is: a cut filter of a steepness, or a shelf.
struct EqBandType {
    DSP::Filter::Steepness steepness;
    bool shelving;
};

struct ParametricEqModuleProperties {
    /// The options of "Low" and "High".
    static inline std::vector<std::string> const typeDbOctave{"Cut 12 dB/oct", "Cut 24 dB/oct", "Cut 48 dB/oct",
                                                              "Shelving"};
    /// The band type of each option, in option order.
    static constexpr std::array<EqBandType, 4> typeDbConversionList{{
        {DSP::Filter::Steepness::Cut12dB, false},
        {DSP::Filter::Steepness::Cut24dB, false},
        {DSP::Filter::Steepness::Cut48dB, false},
        {DSP::Filter::Steepness::Cut12dB, true},
    }};
};

/// "AudioEffect/ParametricEq": four peaks between a low and a high band, each
/// band a 12, 24 or 48 dB/oct cut or a shelf (the properties "Low" and
/// "High"), and a post gain, which version 2 added.
class ParametricEqModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "AudioEffect/ParametricEq";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<ParametricEqModule>(tag);
    }
    /// Version 1 gains "Post Gain" at 0 dB, last.
    static ModuleInstanceDescriptor migrateDescriptor(ModuleInstanceDescriptor const& descriptor);

    ParametricEqModule();

    std::shared_ptr<ParametricEqParameters const> const& settings() const noexcept { return m_settings; }
    EqBandType lowBand() const noexcept { return m_low; }
    EqBandType highBand() const noexcept { return m_high; }

    /// The change functions of "Low" and "High": store the band type, build a
    /// new processor for the module's own processing settings (48000 Hz, 128
    /// frames) and push a property-changed record; always, also for the
    /// option already chosen.
    bool onLowFilterDbOctaveChanged(unsigned int option, PropertyChangeContext const& context);
    bool onHighFilterDbOctaveChanged(unsigned int option, PropertyChangeContext const& context);

private:
    explicit ParametricEqModule(std::shared_ptr<ParametricEqParameters const> settings);
    static std::shared_ptr<Properties const> makeProperties(ParametricEqModule* module);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;
    bool rebuildFor(EqBandType& band, unsigned int option, PropertyChangeContext const& context);

    std::shared_ptr<ParametricEqParameters const> m_settings;
    ProcessingSettings m_processingSettings{48000.0f, 128};
    EqBandType m_low = ParametricEqModuleProperties::typeDbConversionList[0];
    EqBandType m_high = ParametricEqModuleProperties::typeDbConversionList[0];
};

} // namespace Vesk::Engine
