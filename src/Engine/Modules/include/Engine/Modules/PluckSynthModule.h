/*
 * Declares a polyphonic plucked-string instrument as a module. Its settings object owns the
 * parameter list and keeps typed pointers into it, so code can reach a parameter without looking
 * up its id. The module shares those settings as const data and keeps the voice limit separately
 * in a WavetableGenerator, next to its own fixed ceiling on allocation.
 */
#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Modules/WavetableGenerator.h"
#include "Engine/Parameters.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace Vesk::Engine {

namespace karplusstrongmodule::param_ids {
inline constexpr std::string_view pluckMode = "PLUCKMODE";
inline constexpr std::string_view resonance = "TRANSIENTRESO";
inline constexpr std::string_view offset = "TRANSIENTFREQ";
inline constexpr std::string_view attackTime = "SWELL";
inline constexpr std::string_view energyFeed = "ENERGY";
// The quoted text is the id, and it often differs from the constant's name: hold is "DECAY" here,
// and volume below is "LEVEL".
inline constexpr std::string_view hold = "DECAY";
inline constexpr std::string_view damper = "DAMPER";
inline constexpr std::string_view releaseTime = "RELEASE";
inline constexpr std::string_view fineTune = "DETUNE";
inline constexpr std::string_view transpose = "TRANSPOSE";
inline constexpr std::string_view volume = "LEVEL";
inline constexpr std::string_view dynamicRange = "DYNKEYRNG";
} // namespace karplusstrongmodule::param_ids

/// The twelve parameters of the pluck synth, in display order.
struct KarplusStrongGeneratorModuleSettings {
    KarplusStrongGeneratorModuleSettings();

    Parameters parameters;
    EnumParameter* pluckMode;
    FloatParameter* resonance;
    FloatParameter* offset;
    FloatParameter* attack;
    FloatParameter* excitation;
    FloatParameter* hold;
    FloatParameter* damper;
    FloatParameter* release;
    IntegerParameter* fineTune;
    IntegerParameter* interval;
    FloatParameter* volume;
    FloatParameter* dynamicRange;
};

/// "Instrument/PluckSynth": polyphonic plucked strings.
class KarplusStrongGeneratorModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "Instrument/PluckSynth";
    /// The most voices a processor allocates, whatever "MaxVoices" holds (each
    /// voice holds a string line of about 40 KB).
    static constexpr std::size_t MaxAllocatedVoices = 256;

    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<KarplusStrongGeneratorModule>(tag);
    }

    KarplusStrongGeneratorModule();

    // Returns a reference to the module's own pointer; copy the shared_ptr if the settings must
    // outlive the module.
    std::shared_ptr<KarplusStrongGeneratorModuleSettings const> const& settings() const noexcept { return m_settings; }
    // Passes on the number m_voices reports without applying MaxAllocatedVoices, so it must not be
    // taken as the count of voices a processor has allocated.
    std::uint64_t maxVoices() const noexcept { return m_voices.maxVoices(); }

private:
    KarplusStrongGeneratorModule(std::shared_ptr<KarplusStrongGeneratorModuleSettings const> settings,
                                 WavetableGenerator voices);
    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<KarplusStrongGeneratorModuleSettings const> m_settings;
    WavetableGenerator m_voices;
};

} // namespace Vesk::Engine
