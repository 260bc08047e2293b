#pragma once

#include "Engine/Modules/WavetableSynthModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"

#include "DSP/WavetableSynth.h"
#include "Memory/RtAllocator.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// The audio-thread side of the wave synth: MIDI and parameter changes are
/// applied in time order between stretches, and each stretch copies frames
/// out of the synth's 16-frame output block, so events act from the next
/// 16-frame boundary.
class WavetableSynthProcessor final : public Processor {
public:
    /// Runs on the message thread: fills the wavetable store, draws the voices'
    /// seeds from the random device, allocates voices and buffers and applies
    /// every parameter's current value.
    WavetableSynthProcessor(std::shared_ptr<WavetableSynthParameters const> settings, ProcessingSettings processing,
                            std::size_t voices);

    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::uint32_t numMidiInputPins() const override { return 1; }
    std::string name() const override { return "WavetableSynthProcessor"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return &m_settings->parameters; }

    void processMidiEvent(UniversalMidiPacket const& packet) noexcept;
    DSP::WavetableSynth<2> const& synth() const noexcept { return m_synth; }

private:
    void apply(BaseParameter const& parameter) noexcept;

    ProcessingSettings m_processing;
    std::shared_ptr<WavetableSynthParameters const> m_settings;
    InstrumentFrame m_frame;
    DSP::WavetableSynth<2> m_synth;
    std::vector<float, Memory::private_detail::RtAllocator<float, 64>> m_scratch;
};

} // namespace Vesk::Engine
