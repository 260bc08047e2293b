#pragma once

#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace Vesk::Engine {

/// One block's stereo buffers: input pins 0 (left) and 1 (right), output pins
/// 0 and 1. Renderers index them from the stretch's start frame.
struct StereoBlock {
    float const* inLeft;
    float const* inRight;
    float* outLeft;
    float* outRight;

    /// The four buffers of `info`, or none when a pin is missing.
    static std::optional<StereoBlock> of(ProcessingInfo const& info) noexcept
    {
        if (info.audioInputs == nullptr || info.audioOutputs == nullptr || info.audioInputs->size() < 2 ||
            info.audioOutputs->size() < 2) {
            return std::nullopt;
        }
        return StereoBlock{(*info.audioInputs)[0].buffer->data(), (*info.audioInputs)[1].buffer->data(),
                           (*info.audioOutputs)[0].buffer->data(), (*info.audioOutputs)[1].buffer->data()};
    }
};

/// Parameters in the order a processor applies them when it is built.
template <typename... P>
std::array<BaseParameter const*, sizeof...(P)> parameterOrder(P const*... parameters) noexcept
{
    return {parameters...};
}

/// What every stereo effect processor shares: built on the message thread from
/// its module's shared settings (`Settings::parameters` and typed pointers) and
/// the processing settings; two audio inputs and two outputs; one parameter
/// input per parameter. `process` runs `Derived::beginBlock()`, then renders the
/// block in stretches between change points with
/// `Derived::render(StereoBlock const&, start, count)`, calls
/// `Derived::react(parameter)` after each change is stored, and publishes the
/// changed values.
template <typename Derived, typename Settings>
class EffectProcessor : public Processor {
public:
    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    Parameters const* getParameters() const override { return &m_settings->parameters; }

    /// What the processor was built for; the module's replacement rule compares it.
    ProcessingSettings const& processingSettings() const noexcept { return m_processing; }

    void process(ProcessingInfo const& info) noexcept final
    {
        auto& self = static_cast<Derived&>(*this);
        self.beginBlock();
        auto const io = StereoBlock::of(info);
        std::uint64_t const frames = io ? std::min<std::uint64_t>(info.numFrames, m_processing.blockSize) : 0;
        m_frame.renderBlock(
            info, frames,
            [&](std::uint64_t start, std::uint64_t count) {
                if (io) {
                    self.render(*io, start, count);
                }
            },
            [&](BaseParameter const& parameter) { self.react(parameter); });
        m_frame.publish(info.notifications);
    }

protected:
    EffectProcessor(std::shared_ptr<Settings const> settings, ProcessingSettings processing)
        : m_processing(processing),
          m_sampleRate(processing.sampleRate),
          m_settings(std::move(settings)),
          m_frame(m_settings->parameters)
    {
    }

    /// Nothing before the block unless the processor has something to take up.
    void beginBlock() noexcept {}

    ProcessingSettings m_processing;
    float m_sampleRate;
    std::shared_ptr<Settings const> m_settings;
    ParameterFrame m_frame;
};

} // namespace Vesk::Engine
