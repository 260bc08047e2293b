#pragma once

#include "Engine/Modules/DistortionModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/Gain.h"
#include "Engine/Processors/StereoEffectPins.h"

#include "DSP/Biquad.h"
#include "DSP/WaveShaper.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine {

/// One channel of the distortion: input peak, pre-gain and DC bias, a
/// transfer curve of the curve table (cross-faded over 16384 samples when it
/// changes), a tone stack, a tone blend with the 50 to 1200 Hz band, the
/// output level and the dry/wet mix. The bias point's curve value is taken
/// off again after the curve, so silence stays silent.
class VeskDistortion {
public:
    static constexpr std::uint64_t fadeSamples = 16384;
    struct PeakSpec {
        float frequency, gainDb, q;
    };
    static constexpr std::array<PeakSpec, 4> peakSpecs{
        {{1200.0f, 10.0f, 0.1f}, {80.0f, 10.0f, 0.25f}, {1500.0f, 5.0f, 0.70710677f}, {3000.0f, 12.0f, 0.15f}}};

    VeskDistortion(float sampleRate, std::uint64_t blockSize);

    /// Renders `n` samples (at most the block size); `output` may be `input`.
    void processBlock(float const* input, float* output, std::uint64_t n) noexcept;

    /// Ramp setters: while the engine is dormant the value is taken at once.
    void setMix(float mix, bool dormant) noexcept;
    void setPreGain(float decibels, bool dormant) noexcept;
    void setLevel(float gain, bool dormant) noexcept;
    void setBias(float bias, bool dormant) noexcept;
    void setTone(float tone) noexcept { m_tone = tone; }
    /// Starts a cross-fade to `index` unless the channel is already heading there.
    void setShape(std::uint64_t index) noexcept;
    /// 1 "Guitar", 0 "None"; other values are stored and change no filter.
    void setEqStyle(std::int32_t style) noexcept;

    /// Construction: bias and curve without a ramp or fade.
    void jumpBias(float bias) noexcept { m_bias.jumpTo(bias); }
    void jumpShape(std::uint64_t index) noexcept;

    std::uint64_t currentShape() const noexcept { return m_currentShape; }
    std::uint64_t nextShape() const noexcept { return m_nextShape; }
    bool shapeSettled() const noexcept { return m_shapeSettled; }
    std::int32_t eqStyle() const noexcept { return m_eqStyle; }

private:
    void setRamp(LinearRamp& ramp, float value, float seconds, bool dormant) const noexcept;
    void shapeSettledBlock(std::uint64_t n, bool biasRamps) noexcept;
    void shapeFadingBlock(std::uint64_t n, bool biasRamps) noexcept;
    /// Tone stack of `Style`, band blend, level and mix, into `y`.
    template <int Style>
    void finishBlock(float const* x, float* y, std::uint64_t n) noexcept;

    float m_tone = 0.0f;
    float m_sampleRate;
    std::uint64_t m_currentShape = 0;
    std::uint64_t m_nextShape = 0;
    bool m_shapeSettled = true;
    float m_fadeInGain = 0.0f;
    float m_fadeInStep = 0.0f;
    bool m_fadeOutDone = true;
    float m_fadeOutGain = 0.0f;
    float m_fadeOutStep = 0.0f;
    LinearRamp m_dry{1.0f, 1.0f};
    LinearRamp m_wet{1.0f, 1.0f};
    LinearRamp m_preGain{1.0f, 1.0f};
    LinearRamp m_level{1.0f, 1.0f};
    LinearRamp m_bias{0.0f, 0.0f};
    std::vector<float> m_w; ///< the processed signal
    DSP::PeakBiquad m_inputPeak;
    std::array<DSP::PeakBiquad, 3> m_stackPeaks;
    DSP::Biquad m_presenceLowPass;
    DSP::Biquad m_bandLowPass;
    DSP::HighPassBiquad m_bandHighPass;
    std::vector<DSP::WaveShaper> m_shapers;
    std::vector<float> m_u; ///< the bias of each sample while its ramp runs
    std::int32_t m_eqStyle = 1;
};

/// The two channels and the silence state they share: a channel whose input
/// has been silent for 48000 channel-samples, with silent output, is not
/// computed (its output is zeros), and ramps jump while the engine is dormant.
class VeskDistortionStereo {
public:
    static constexpr std::uint64_t silenceThreshold = 48000;

    VeskDistortionStereo(float sampleRate, std::uint64_t blockSize);

    /// Renders `n` samples of channel 0 or 1; call channel 0 first.
    void renderChannel(std::size_t channel, float const* input, float* output, std::uint64_t n) noexcept;

    bool dormant() const noexcept
    {
        return m_outputSilent && m_inputSilent && m_silentSamples >= silenceThreshold;
    }

    void setMix(float mix) noexcept;
    void setPreGain(float decibels) noexcept;
    void setLevel(float gain) noexcept;
    void setBias(float bias) noexcept;
    void setTone(float tone) noexcept;
    void setShape(std::uint64_t index) noexcept;
    void setEqStyle(std::int32_t style) noexcept;
    void jumpBias(float bias) noexcept;
    void jumpShape(std::uint64_t index) noexcept;

    VeskDistortion const& channel(std::size_t c) const noexcept { return c == 0 ? m_left : m_right; }

private:
    template <typename F>
    void both(F&& f) noexcept
    {
        f(m_left);
        f(m_right);
    }

    VeskDistortion m_left;
    VeskDistortion m_right;
    std::uint64_t m_silentSamples = 0;
    bool m_outputSilent = false;
    bool m_inputSilent = false;
    bool m_leftEndedSilent = false; ///< channel 0's result in the current call
};

/// The audio-thread side of the "Distortion" module.
class DistortionProcessor final : public Processor {
public:
    DistortionProcessor(std::shared_ptr<DistortionParameters const> parameters, ProcessingSettings settings);
    ~DistortionProcessor() override;

    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::string name() const override { return "DistortionProcessor"; }
    Parameters const* getParameters() const override { return &m_parameters->parameters; }
    void process(ProcessingInfo const& info) noexcept override;

    VeskDistortionStereo const& engine() const noexcept { return m_engine; }

private:
    void react(BaseParameter const& parameter) noexcept;

    ProcessingSettings m_settings;
    std::shared_ptr<DistortionParameters const> m_parameters;
    ParameterFrame m_frame;
    VeskDistortionStereo m_engine;
    StereoEffectPins m_pins;
};

} // namespace Vesk::Engine
