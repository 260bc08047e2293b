#pragma once

#include "Engine/Modules/SignalGeneratorModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/Gain.h"
#include "Engine/Processors/TestToneOscillator.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine {

/// Writes the test tone to both outputs while active. Pitch bend shifts it by
/// up to 12 semitones either way; all notes off (123) and all sound off (120)
/// silence it until Level changes.
class SignalGeneratorProcessor final : public Processor {
public:
    /// Seeds the impulse source from the process's rand(): build it off the audio thread.
    SignalGeneratorProcessor(std::shared_ptr<SignalGeneratorModuleSettings const> settings,
                             ProcessingSettings processing);

    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::uint32_t numMidiInputPins() const override { return 1; }
    std::string name() const override { return "Signal Generator"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return &m_settings->parameters; }

    void processMidiEvent(UniversalMidiPacket const& packet) noexcept;
    /// The gain of the Level parameter's current value.
    float readLinearGain() const noexcept;

private:
    void render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept;
    void react(BaseParameter const& parameter) noexcept;
    void updateFrequency() noexcept;

    ProcessingSettings m_processing;
    float m_sampleRate;
    float m_levelFloor;
    std::shared_ptr<SignalGeneratorModuleSettings const> m_settings;
    InstrumentFrame m_frame;
    TestToneOscillator m_oscillator;
    float m_baseFrequency = 440.0f;
    float m_detuneRatio = 1.0f;
    float m_bendRatio = 1.0f;
    std::vector<float> m_scratch;
    bool m_active;
    bool m_phaseInvert;
    LinearRamp m_gain;
};

} // namespace Vesk::Engine
