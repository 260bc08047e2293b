#pragma once

#include "Engine/Modules/NoiseGeneratorModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"

#include "DSP/Generators.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine {

/// Writes the selected noise class to both outputs while active; falls
/// silent on all notes off (123) and all sound off (120).
class NoiseGeneratorProcessor final : public Processor {
public:
    /// Seeds the noise from the process's rand(): build it off the audio thread.
    NoiseGeneratorProcessor(std::shared_ptr<NoiseGeneratorModuleSettings const> settings,
                            ProcessingSettings processing);

    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::uint32_t numMidiInputPins() const override { return 1; }
    std::string name() const override { return "Noise Generator"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return &m_settings->parameters; }

    void processMidiEvent(UniversalMidiPacket const& packet) noexcept;
    /// The gain of the Level parameter's current value.
    float readLinearGain() const noexcept;

private:
    void render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept;
    void react(BaseParameter const& parameter) noexcept;

    ProcessingSettings m_processing;
    float m_sampleRate;
    float m_levelFloor;
    std::shared_ptr<NoiseGeneratorModuleSettings const> m_settings;
    InstrumentFrame m_frame;
    DSP::NoiseGenerator m_noise;
    std::vector<float> m_scratch;
    bool m_active;
    bool m_phaseInvert;
    float m_gain;
};

} // namespace Vesk::Engine
