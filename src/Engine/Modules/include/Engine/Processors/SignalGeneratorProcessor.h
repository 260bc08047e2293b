#pragma once

#include "Engine/Modules/SignalGeneratorModule.h"
#include "Engine/Processors/GeneratorProcessor.h"
#include "Engine/Processors/TestToneOscillator.h"

#include <cstdint>
#include <memory>

namespace Vesk::Engine {

/// Writes the test tone to both outputs while active. Pitch bend shifts it by
/// up to 12 semitones either way; all notes off (123) and all sound off (120)
/// silence it until Level changes.
class SignalGeneratorProcessor final
    : public GeneratorProcessor<SignalGeneratorProcessor, SignalGeneratorModuleSettings> {
public:
    /// Seeds the impulse source from the process's rand(): build it off the audio thread.
    SignalGeneratorProcessor(std::shared_ptr<SignalGeneratorModuleSettings const> settings,
                             ProcessingSettings processing);

    std::string name() const override { return "Signal Generator"; }

    void processMidiEvent(UniversalMidiPacket const& packet) noexcept;

private:
    friend GeneratorProcessor;
    void render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept;
    void reactToOwn(BaseParameter const& parameter) noexcept;
    void updateFrequency() noexcept;

    TestToneOscillator m_oscillator;
    float m_baseFrequency = 440.0f;
    float m_detuneRatio = 1.0f;
    float m_bendRatio = 1.0f;
    LinearRamp m_gain;
};

} // namespace Vesk::Engine
