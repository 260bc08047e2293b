#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The resonant multimode filter: four cascaded one-pole low-pass stages with
// resonance feedback through a soft clipper; the output mixes the input and
// the four stage outputs with the weights of one of twelve characters.
// Cut-off, resonance and output gain ramp to new values over the smoothing
// time; a change of character blends the weights over one block.
namespace Vesk::DSP
{
// The per-sample engine: four stages, ramps and mix weights.
class Filter1Pole4StageSmooth
{
public:
    using Weights = std::array<float, 5>; // input, stage 1 … stage 4

    explicit Filter1Pole4StageSmooth(float sampleRate) noexcept;

    // Silent == false filters `in` into `out`; Silent == true only advances
    // the smoothing by `count` samples (the owner writes the silence).
    template <bool Silent>
    void processBlockImpl(const float* in, float* out, std::size_t count) noexcept;

    // Filters several filters side by side, each `count` samples of its own
    // block in place, one filter per vector lane (four with SSE2, eight with
    // AVX where the processor has it; more filters go in turns): every lane
    // gives exactly what processBlockImpl<false> gives for that filter alone.
    // No filter may be blending its weights (isBlending()); run those alone.
    static constexpr std::size_t kLanes = 4;
    static constexpr std::size_t kMaxLanes = 8;
    static void processLanes(Filter1Pole4StageSmooth* const* filters, float* const* blocks, std::size_t lanes,
                             std::size_t count) noexcept;
    // The number of filters one turn of processLanes takes on this processor.
    static std::size_t preferredLanes() noexcept;
    bool isBlending() const noexcept { return m_blend; }

    // The blending pass: weights move linearly to their targets over the block.
    void adaptCoefficients(const float* in, float* out, std::size_t count) noexcept;

    float resonance() const noexcept { return m_resonance; }
    float coefficient() const noexcept { return m_coefficient; }
    float outputGain() const noexcept { return m_gain; }
    const Weights& weights() const noexcept { return m_weights; }
    bool rampsRunning() const noexcept { return m_resonanceRemaining != 0 || m_coefficientRemaining != 0; }

private:
    friend class FourStageFilter;

    float tick(float x) noexcept;
    void finishRamps() noexcept;

    float m_sampleRate;
    float m_cutoff = 1000.0f;
    std::uint64_t m_rampLength = 48000;
    std::uint64_t m_resonanceRemaining = 48000;
    float m_resonance = 0.0f, m_resonanceTarget = 0.0f, m_resonanceStep = 0.0f;
    float m_boostFactor = 0.0f;
    float m_frequency = 1000.0f;
    std::uint64_t m_coefficientRemaining = 48000;
    float m_coefficient, m_coefficientTarget, m_coefficientStep = 0.0f;
    float m_gain = 1.0f, m_gainTarget = 1.0f, m_gainStep = 0.0f;
    float m_s1 = 0.0f, m_s2 = 0.0f, m_s3 = 0.0f, m_s4 = 0.0f;
    Weights m_weights;
    bool m_blend = false;
    Weights m_targetWeights;
    bool m_modern = false;
};

class FourStageFilter
{
public:
    enum FilterCharacter : int
    {
        LowPass6 = 0,
        LowPass12 = 1,
        LowPass18 = 2,
        LowPass24 = 3,
        BandPass = 4,
        BandPassSteep = 5,
        HighPass6 = 6,
        HighPass12 = 7,
        HighPass18 = 8,
        HighPass24 = 9,
        Notch = 10,
        AllPass = 11,
    };
    static constexpr int kCharacterCount = 12;
    // Mix weights per character: input, stage 1, stage 2, stage 3, stage 4.
    static constexpr Filter1Pole4StageSmooth::Weights m_coefficients[kCharacterCount] = {
        {0, 1, 0, 0, 0},   {0, 0, 1, 0, 0},   {0, 0, 0, 1, 0},     {0, 0, 0, 0, 1},
        {0, -2, 2, 0, 0},  {0, 0, 4, -8, 4},  {1, -1, 0, 0, 0},    {1, -2, 1, 0, 0},
        {1, -3, 3, -1, 0}, {1, -4, 6, -4, 1}, {1, -4, 12, -16, 8}, {1, -8, 24, -32, 16},
    };
    static constexpr const char* kCharacterOutOfRange = "Trying to set Filter character out of range";

    explicit FourStageFilter(float sampleRate) noexcept;

    void setCutoffFrequency(float hz) noexcept;
    void setResonance(float resonance) noexcept;
    void setResonanceBoost(float linearGain) noexcept;
    void setSmoothingTime(float seconds) noexcept;
    // Out-of-range characters are ignored here (this runs on the audio
    // thread); false tells the caller. Validate at the parameter layer with
    // checkFilterCharacter.
    bool setFilterCharacter(int character) noexcept;
    // The style switch: Modern (true) or Classic (false) pre-warp and feedback
    // tap. Always restarts the coefficient ramp towards the present cut-off's
    // coefficient under that style, also when the style is unchanged.
    void setModern(bool modern) noexcept;
    // Clears the four stage states (a new note on a reused voice); ramps and
    // coefficients carry on.
    void clearStageStates() noexcept { m_stages.m_s1 = m_stages.m_s2 = m_stages.m_s3 = m_stages.m_s4 = 0.0f; }
    bool isModern() const noexcept { return m_stages.m_modern; }

    static bool isValidFilterCharacter(int character) noexcept { return character >= 0 && character < kCharacterCount; }
    // Throws std::invalid_argument "Trying to set Filter character out of range".
    static void checkFilterCharacter(int character);

    void processBlock(const float* in, float* out, std::size_t count) noexcept { m_stages.processBlockImpl<false>(in, out, count); }
    // Advances the smoothing over a block the owner renders as silence.
    void skipBlock(std::size_t count) noexcept { m_stages.processBlockImpl<true>(nullptr, nullptr, count); }

    Filter1Pole4StageSmooth& stages() noexcept { return m_stages; }
    const Filter1Pole4StageSmooth& stages() const noexcept { return m_stages; }
    float effectiveResonance() const noexcept { return m_effectiveResonance; }
    int filterCharacter() const noexcept { return m_character; }

    // Cut-off pre-warp of the given style (single precision, before the clamp).
    static float prewarp(float hz, bool modern) noexcept;
    // The one-pole coefficient of a cut-off: pre-warped, limited to 10..22000 Hz,
    // exp(-2 pi w / fs) in double precision.
    static float coefficientFor(float hz, bool modern, float sampleRate) noexcept;

private:
    void updateEffectiveResonance() noexcept;
    void restartResonanceRamp() noexcept;
    void restartCoefficientRamp() noexcept;

    float m_rampRate = 48000.0f;
    float m_cutoff = 1000.0f;
    float m_resonance = 0.0f;
    float m_boostFactor = 0.0f;
    float m_smoothingTime = 1.0f;
    int m_character = 0;
    Filter1Pole4StageSmooth m_stages;
    float m_sampleRate;
    float m_cutoffCopy = 1000.0f;
    float m_effectiveResonance = 0.0f;
    float m_scaledResonance = 0.0f;
};
} // namespace Vesk::DSP
