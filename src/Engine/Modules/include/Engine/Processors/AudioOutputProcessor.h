#pragma once

#include "Engine/Modules/AudioOutputSettings.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/Gain.h"

#include "Audio/GenericAudioBuffer.h"
#include "Memory/RtAllocator.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace Vesk::Engine {

/// The instrument's host end for audio: applies the main volume and the
/// engine's hand-over fades to the main input pair, adds the preview-bus pair,
/// meters the sum and hands each finished channel to the write callback.
/// Inputs 0..C−1 are the main pair, C..2C−1 the preview bus; no outputs.
template <std::size_t Channels>
class AudioOutputProcessor final : public Processor, public AudioOutProcessorInterface {
public:
    AudioOutputProcessor(std::shared_ptr<AudioOutputParameters const> settings,
                         std::shared_ptr<AudioOutputObservables const> observables, ProcessingSettings processing);

    std::uint32_t numAudioInputPins() const override { return 2 * Channels; }
    std::string name() const override { return "AudioOutput"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return &m_settings->parameters; }
    std::optional<std::uint32_t> previewBusInputPin() const override { return Channels; }
    AudioOutProcessorInterface* getAudioOutProcessorInterface() override { return this; }

    void setWriteCallback(WriteCallback const& callback) override { m_write = callback; }

private:
    enum class MuteTransition : std::int32_t { None = 0, FadeIn = 1, FadeOut = 2 };

    using ChannelBuffer = Audio::GenericAudioBuffer<float, Memory::private_detail::RtAllocator<float, 64>>;
    using ChannelPair = std::array<ChannelBuffer, Channels>;

    /// The main volume's ramp: keeps the last requested gain.
    struct VolumeRamp {
        float sampleRate;
        float requested = 0.0f;
        float rampTime = 0.03f;
        LinearRamp ramp{};

        void jumpTo(float gain) noexcept;
        void request(float gain) noexcept;
    };

    void render(ProcessingInfo const& info, bool withPreview, std::uint64_t start, std::uint64_t count) noexcept;
    void react(BaseParameter const& parameter) noexcept;
    /// Meters the block (`silent`: it is zeros) and stores the levels that
    /// moved into their observables; true when one did.
    bool meter(std::size_t frames, bool silent) noexcept;
    void deliver(std::size_t frames) noexcept;

    float m_sampleRate;
    std::shared_ptr<AudioOutputParameters const> m_settings;
    std::shared_ptr<AudioOutputObservables const> m_observables;
    ParameterFrame m_frame;
    WriteCallback m_write;
    MuteTransition m_muteTransition = MuteTransition::None;
    ChannelPair m_main;
    ChannelPair m_preview;
    /// Whether m_preview holds zeros from the start up to this many frames
    /// (it keeps them while no preview bus is wired).
    std::size_t m_previewZeros = 0;
    /// The same for m_main, which holds the delivered block otherwise.
    std::size_t m_mainZeros = 0;
    VolumeRamp m_mainRamp;
    VolumeRamp m_previewRamp;
    float m_levelFloor = -100.0f;
    float m_peakDecay = 0.9999f;
    std::array<std::int32_t, Channels> m_holdCounters{};
    std::array<float, Channels> m_peaks{};
    /// The decay over the last block's frame count, kept for the next block of that length.
    std::size_t m_decayFrames = 0;
    double m_blockDecay = 1.0;
    /// The peak each level was last computed from, and that level (rounded
    /// up to 0.01 dB); a level at the floor stays there while the peak falls.
    std::array<float, Channels> m_levelPeaks{};
    std::array<float, Channels> m_levels{};
    std::array<bool, Channels> m_levelAtFloor{};
    std::array<bool, Channels> m_levelKnown{};
};

extern template class AudioOutputProcessor<2>;

} // namespace Vesk::Engine
