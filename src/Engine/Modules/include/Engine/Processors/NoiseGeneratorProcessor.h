#pragma once

#include "Engine/Modules/NoiseGeneratorModule.h"
#include "Engine/Processors/GeneratorProcessor.h"

#include "DSP/Generators.h"

#include <cstdint>
#include <memory>

namespace Vesk::Engine {

/// Writes the selected noise class to both outputs while active.
class NoiseGeneratorProcessor final
    : public GeneratorProcessor<NoiseGeneratorProcessor, NoiseGeneratorModuleSettings> {
public:
    /// Seeds the noise from the process's rand(): build it off the audio thread.
    NoiseGeneratorProcessor(std::shared_ptr<NoiseGeneratorModuleSettings const> settings,
                            ProcessingSettings processing);

    std::string name() const override { return "Noise Generator"; }

    void processMidiEvent(UniversalMidiPacket const& packet) noexcept;

private:
    friend GeneratorProcessor;
    void render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept;
    void reactToOwn(BaseParameter const& parameter) noexcept;

    DSP::NoiseGenerator m_noise;
    float m_gain;
};

} // namespace Vesk::Engine
