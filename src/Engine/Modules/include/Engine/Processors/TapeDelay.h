#pragma once

#include "DSP/Delays/SincFilter.h"
#include "DSP/Delays/VariSpeedTapeDelay.h"
#include "Engine/Processors/DelayLoop.h"
#include "Engine/Processors/Gain.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <random>

namespace Vesk::Engine {

/// The stereo tape echo: the input, coloured by hysteresis, a tone stage and
/// a soft saturation, is recorded onto a 40-second tape whose speed wobbles
/// with wow, flutter and drift; four heads play it back, each with a level, a
/// pan and a feedback into the recording, over a tape hiss; an output tone
/// stage and the dry mix follow. Works in blocks of 8 frames, so every path
/// lags 8 frames; render calls of any length join seamlessly.
class TapeDelay {
public:
    static constexpr std::uint64_t tapeLength = 1920000;
    static constexpr std::size_t channels = 2;
    static constexpr std::size_t blockLength = 8;
    static constexpr std::size_t headCount = 4;
    static constexpr double shortestDistance = 1000.0;
    static constexpr double longestDistance = 1918999.0;
    using Machine = DSP::VariSpeedTapeDelay<tapeLength, channels, blockLength>;

    /// The seeds of the Gaussian, uniform and hiss generators; absent: each
    /// from the system's random device.
    struct Seeds {
        std::uint32_t gaussian;
        std::uint32_t uniform;
        std::uint32_t hiss;
    };

    /// The head mix of one role: four values smoothed towards their targets.
    struct HeadVector {
        std::array<float, headCount> current{};
        std::array<float, headCount> target{};
    };

    /// Allocates and fills the tape and hiss tracks (about 30 MB): off the audio thread.
    TapeDelay(float sampleRate, std::shared_ptr<DSP::SincFilter const> kernel, std::optional<Seeds> seeds = std::nullopt);

    /// Processes `frames` interleaved stereo frames in place.
    void render(float* interleaved, std::size_t frames) noexcept;

    // Settings (values as the processor maps its parameters).
    void setDelayTime1(float ms) noexcept;
    void setDelayTime(std::size_t head, float factor) noexcept; ///< heads 1 to 3 (2 to 4 for the user)
    void setSaturation(float amount) noexcept;
    void setHysteresis(float amount) noexcept;
    void setNoiseDistribution(float amount) noexcept;
    void setToneIn(float tone) noexcept { setTone(m_toneIn, tone, true); }
    void setToneOut(float tone) noexcept { setTone(m_toneOut, tone, false); }
    void setFlutterRate(float hertz) noexcept;
    void setWowRate(float hertz) noexcept;
    void setSpeedRatio(float ratio) noexcept { m_machine.setRatio(ratio); }
    void setInputGain(float gain) noexcept { m_inputGain.retarget(gain, 0.1f * m_sampleRate); }
    void setWetAdjust(float gain) noexcept { m_wetAdjust.retarget(gain, 0.1f * m_sampleRate); }
    void setDryWet(float dry, float wet) noexcept;
    void setWowDepth(float depth) noexcept { m_wowDepthTarget = depth; }
    void setWowVariance(float variance) noexcept { m_wowVariance.retarget(variance, 0.01f * m_controlRate); }
    void setWowDrift(float amount) noexcept { m_driftAmount = amount; }
    void setFlutterDepth(float depth) noexcept { m_flutterDepth.retarget(depth, 0.1f * m_controlRate); }
    void setNoiseLevel(float level) noexcept { m_machine.setNoiseLevel(level); }
    void setHeadLevel(std::size_t head, float gain) noexcept { m_level.target[head] = gain; }
    void setHeadFeedback(std::size_t head, float amount) noexcept { m_feedback.target[head] = amount; }
    void setHeadPan(std::size_t head, float left, float right) noexcept
    {
        m_left.target[head] = left;
        m_right.target[head] = right;
    }
    /// Clears the silence counter and the output-silent flag.
    void resetSilence() noexcept
    {
        m_silentSamples = 0;
        m_outputSilent = false;
    }

    /// Read-only views for tests.
    struct View {
        TapeDelay const& engine;
        Machine const& machine() const noexcept { return engine.m_machine; }
        LinearRamp const& inputGain() const noexcept { return engine.m_inputGain; }
        LinearRamp const& wetAdjust() const noexcept { return engine.m_wetAdjust; }
        LinearRamp const& dry() const noexcept { return engine.m_dry; }
        LinearRamp const& wet() const noexcept { return engine.m_wet; }
        LinearRamp const& saturation() const noexcept { return engine.m_saturation; }
        LinearRamp const& wowVariance() const noexcept { return engine.m_wowVariance; }
        LinearRamp const& flutterDepth() const noexcept { return engine.m_flutterDepth; }
        float wowDepth() const noexcept { return engine.m_wowDepthTarget; }
        float wowDrift() const noexcept { return engine.m_driftAmount; }
        float hysteresisWet() const noexcept { return engine.m_hysteresisWet; }
        std::array<float, 2> hysteresisTargets() const noexcept { return engine.m_hysteresisCoefficients.target; }
        HeadVector const& level() const noexcept { return engine.m_level; }
        HeadVector const& feedback() const noexcept { return engine.m_feedback; }
        HeadVector const& left() const noexcept { return engine.m_left; }
        HeadVector const& right() const noexcept { return engine.m_right; }
        /// Coefficient targets: tone in high-pass, low-pass, tone out high-pass, low-pass.
        std::array<float, 4> toneCoefficients() const noexcept
        {
            return {engine.m_toneIn[0].highPass.target, engine.m_toneIn[0].lowPass.target,
                    engine.m_toneOut[0].highPass.target, engine.m_toneOut[0].lowPass.target};
        }
        std::array<float, 4> noiseColour() const noexcept { return engine.m_noiseColour; }
        float headOneDistance() const noexcept { return engine.m_headOneDistance; }
        std::array<float, headCount> factors() const noexcept { return engine.m_factors; }
        std::uint64_t silentSamples() const noexcept { return engine.m_silentSamples; }
        bool outputSilent() const noexcept { return engine.m_outputSilent; }
        std::uint64_t silenceThreshold() const noexcept { return engine.m_silenceThreshold; }
    };
    View view() const noexcept { return View{*this}; }

private:
    using Block = std::array<float, blockLength * channels>;

    /// The hysteresis followers' coefficients (rise, fall), smoothed towards
    /// their targets; both channels share them, having the same targets.
    struct HysteresisCoefficients {
        std::array<float, 2> current{0.1f, 0.05f};
        std::array<float, 2> target{0.1f, 0.05f};
    };
    struct Hysteresis {
        float first = 0.0f;
        float second = 0.0f;
    };
    struct ToneStage {
        SmoothedOnePole highPass; ///< its low-pass, subtracted
        SmoothedOnePole lowPass;
    };

    /// Both channels' cut-offs from the tone position and the stage's table (in or out).
    void setTone(std::array<ToneStage, channels>& stages, float tone, bool in) noexcept;
    void processBlock() noexcept;
    /// The block's modulation; returns the recording speed over the tape speed.
    float controlTick() noexcept;
    /// Retargets head `head` to d1 × factor (limited), unless that is within half a frame.
    void retarget(std::size_t head) noexcept;
    void fillHiss(std::uint32_t seed);

    float m_sampleRate;
    float m_controlRate;
    std::uint64_t m_silenceThreshold;
    std::uint64_t m_silentSamples = 0;
    bool m_outputSilent = false;

    LinearRamp m_inputGain;
    LinearRamp m_wetAdjust;
    LinearRamp m_saturation;
    float m_inverseSaturation = 1.0f;

    Machine m_machine;
    std::array<float, 4> m_noiseColour{1.0f, 0.0f, 0.0f, 0.0f}; ///< b0, b1 (= a1), b2, a2

    // Modulation, once per block.
    LinearRamp m_flutterDepth;
    std::array<float, 3> m_flutterPhase{0.0f, 3.25f * std::numbers::pi_v<float>, -0.1f * std::numbers::pi_v<float>};
    float m_wowDepthTarget = 0.0f;
    float m_wowDepth = 0.0f;
    LinearRamp m_wowVariance;
    float m_wowNoise = 0.0f;
    float m_wowNoiseSmoothed = 0.0f;
    float m_wowPhase = 0.0f;
    float m_previousWow = 0.0f;
    float m_driftAmount = 0.0f;
    float m_drift = 0.0f;
    std::mt19937 m_gaussianSource;
    std::normal_distribution<float> m_gaussian{0.0f, 0.42918456f};
    std::mt19937 m_uniformSource;
    std::uniform_real_distribution<float> m_uniform{-0.5f, 0.5f};
    float m_smoothing;  ///< exp(−2π × 10 / fc)
    float m_noiseScale; ///< 1 / √fc

    Block m_input{};
    Block m_output{};
    std::size_t m_fill = 0;
    Block m_feedbackSum{};
    std::array<Machine::Frames, headCount> m_heads{};
    Block m_record{};

    HysteresisCoefficients m_hysteresisCoefficients;
    std::array<Hysteresis, channels> m_hysteresis{};
    float m_hysteresisSmoothing;
    float m_hysteresisWet = 0.0f;

    HeadVector m_feedback;
    HeadVector m_level;
    HeadVector m_left;
    HeadVector m_right;

    LinearRamp m_dry;
    LinearRamp m_wet;
    float m_headOneDistance = 0.0f;
    std::array<float, headCount> m_factors{1.0f, 2.0f, 3.0f, 4.0f};

    std::array<ToneStage, channels> m_toneIn{};
    std::array<ToneStage, channels> m_toneOut{};
};

} // namespace Vesk::Engine
