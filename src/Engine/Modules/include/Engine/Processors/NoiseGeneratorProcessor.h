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
    /// Seeds the noise, and the generator of later reseeds, from the process's
    /// rand(): build it off the audio thread.
    NoiseGeneratorProcessor(std::shared_ptr<NoiseGeneratorModuleSettings const> settings,
                            ProcessingSettings processing);

    std::string name() const override { return "Noise Generator"; }

    void processMidiEvent(UniversalMidiPacket const& packet) noexcept;

private:
    friend GeneratorProcessor;
    void render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept;
    void reactToOwn(BaseParameter const& parameter) noexcept;

    DSP::NoiseGenerator m_noise;
    DSP::MinimalStandardGenerator m_reseeds; ///< the seeds of Noise Class changes, drawn without rand()
    float m_gain;
};

} // namespace Vesk::Engine
