#pragma once

#include "Engine/Modules/ReverbModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/Reverb/VeskReverb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// The reverb's audio-thread side: turns the sixteen parameters into engine
/// settings and renders the engine between change points. "Mix" and "Early
/// Reflection" are read before every stretch; every other change is applied
/// after the block. Once the input has stayed below 1e-6 for 48000 samples
/// and the wet tail has fallen below 1e-6, it writes zeros and runs no DSP
/// until the input returns.
class ReverbProcessor final : public Processor {
public:
    using Engine = VeskReverb<96000, 32>;
    static constexpr std::uint64_t silenceThreshold = 48000;
    static constexpr float inputSilence = 1e-6f;

    /// Builds the engine and applies every parameter's current value; the
    /// predelay starts at its value at once. Message thread.
    ReverbProcessor(std::shared_ptr<ReverbModuleSettings const> settings, ProcessingSettings processing);

    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::string name() const override { return "ReverbProcessor"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return &m_settings->parameters; }

    ProcessingSettings const& processingSettings() const noexcept { return m_processing; }
    Engine const& engine() const noexcept { return m_engine; }
    std::uint64_t silentInputCount() const noexcept { return m_silentCount; }
    bool tailSilent() const noexcept { return m_tailSilent; }

private:
    enum class When { Construction, BlockEnd };

    void render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept;
    void readSubBlockTargets() noexcept;
    void apply(BaseParameter const& parameter, When when) noexcept;

    ProcessingSettings m_processing;
    float m_sampleRate;
    std::shared_ptr<ReverbModuleSettings const> m_settings;
    ParameterFrame m_frame;
    Engine m_engine;
    std::vector<float> m_silence; ///< stands in for a missing input pin
    std::uint64_t m_silentCount = 0;
    bool m_tailSilent = false;
};

} // namespace Vesk::Engine
