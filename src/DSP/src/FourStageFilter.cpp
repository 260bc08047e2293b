#include "DSP/FourStageFilter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Vesk::DSP
{

namespace
{
constexpr double kTwoPi = 6.283185307179586;
// 2 pi times the default pre-warped cut-off of 1000 Hz.
constexpr double kDefaultPrewarpTimesTwoPi = 5927.823701353195;
constexpr float kHighFrequencyLimitStart = 12936.0f;

float resonanceLimit(float f) noexcept
{
    return (2.9221155e-8f * f - 0.0012846212f) * f + 15.726147f;
}
} // namespace

Filter1Pole4StageSmooth::Filter1Pole4StageSmooth(float sampleRate) noexcept
    : m_sampleRate(sampleRate),
      m_coefficient(static_cast<float>(std::exp(-kDefaultPrewarpTimesTwoPi / static_cast<double>(sampleRate)))),
      m_coefficientTarget(m_coefficient),
      // Character 0; the weights (0, -1, 0, 0, 0) would invert the one-stage
      // low-pass until another character was chosen.
      m_weights(FourStageFilter::m_coefficients[0]),
      m_targetWeights(FourStageFilter::m_coefficients[0])
{
}

inline float Filter1Pole4StageSmooth::tick(float x) noexcept
{
    const float k = m_resonance;
    const float a = m_coefficient;
    float u = m_modern ? x - k * (2.0f * m_s3 - m_s2 - m_s4) : x - k * m_s4;
    u = u / std::sqrt(u * u + 1.0f);
    m_s1 = (m_s1 - u) * a + u;
    m_s2 = (m_s2 - m_s1) * a + m_s1;
    m_s3 = (m_s3 - m_s2) * a + m_s2;
    m_s4 = (m_s4 - m_s3) * a + m_s3;
    const Weights& w = m_weights;
    return (w[0] * u + w[1] * m_s1 + w[2] * m_s2 + w[3] * m_s3 + w[4] * m_s4) * m_gain;
}

inline void Filter1Pole4StageSmooth::advanceRamps() noexcept
{
    if (m_resonanceRemaining != 0)
    {
        --m_resonanceRemaining;
        m_resonance += m_resonanceStep;
        m_gain += m_gainStep;
    }
    if (m_coefficientRemaining != 0)
    {
        --m_coefficientRemaining;
        m_coefficient += m_coefficientStep;
    }
}

void Filter1Pole4StageSmooth::finishRamps() noexcept
{
    if (m_coefficientRemaining == 0)
        m_coefficient = m_coefficientTarget;
    if (m_resonanceRemaining == 0)
    {
        m_gain = m_gainTarget;
        m_resonance = m_resonanceTarget;
        if (m_frequency >= kHighFrequencyLimitStart)
            m_resonance = std::min(m_resonanceTarget, resonanceLimit(m_frequency));
    }
}

void Filter1Pole4StageSmooth::adaptCoefficients(const float* in, float* out, std::size_t count) noexcept
{
    if (count != 0)
    {
        Weights step;
        for (std::size_t k = 0; k < step.size(); ++k)
            step[k] = (m_targetWeights[k] - m_weights[k]) / static_cast<float>(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            for (std::size_t k = 0; k < step.size(); ++k)
                m_weights[k] += step[k];
            out[i] = tick(in[i]);
        }
    }
    m_weights = m_targetWeights;
    m_blend = false;
}

template <bool Silent>
void Filter1Pole4StageSmooth::processBlockImpl(const float* in, float* out, std::size_t count) noexcept
{
    if (m_blend)
    {
        if constexpr (Silent)
        {
            m_weights = m_targetWeights;
            m_blend = false;
        }
        else
        {
            adaptCoefficients(in, out, count);
        }
        return;
    }

    std::size_t i = 0;
    if (rampsRunning())
    {
        for (; i < count; ++i)
        {
            advanceRamps();
            if constexpr (!Silent)
                out[i] = tick(in[i]);
            if (!rampsRunning())
            {
                m_coefficient = m_coefficientTarget;
                ++i;
                break;
            }
        }
        finishRamps();
    }
    if constexpr (!Silent)
    {
        for (; i < count; ++i)
            out[i] = tick(in[i]);
    }
}

template void Filter1Pole4StageSmooth::processBlockImpl<false>(const float*, float*, std::size_t) noexcept;
template void Filter1Pole4StageSmooth::processBlockImpl<true>(const float*, float*, std::size_t) noexcept;

FourStageFilter::FourStageFilter(float sampleRate) noexcept : m_stages(sampleRate), m_sampleRate(sampleRate) {}

float FourStageFilter::prewarp(float f, bool modern) noexcept
{
    if (!modern)
        return ((3.2375209e-9f * f - 6.4876847e-5f) * f + 1.0055867f) * f - 0.50500762f;
    if (f <= 2800.0f)
        return ((3.6457937e-9f * f - 3.9712104e-6f) * f + 1.0055883f) * f - 0.032237917f;
    return ((3.4962969e-8f * f - 0.00073323399f) * f + 6.8069172f) * f - 11224.374f;
}

float FourStageFilter::coefficientFor(float hz, bool modern, float sampleRate) noexcept
{
    const float warped = std::clamp(prewarp(hz, modern), 10.0f, 22000.0f);
    return static_cast<float>(std::exp(-kTwoPi * warped / static_cast<double>(sampleRate)));
}

void FourStageFilter::updateEffectiveResonance() noexcept
{
    const float limit = m_sampleRate * 0.125f;
    float r = m_scaledResonance;
    if (m_cutoffCopy > limit)
        r = m_scaledResonance * limit / m_cutoffCopy;
    m_effectiveResonance = r;
    m_stages.m_resonanceTarget = r;
    m_stages.m_gainTarget = std::clamp(1.0f + m_stages.m_boostFactor * r, 1.0f, 8.0f);
    restartResonanceRamp();
}

void FourStageFilter::restartResonanceRamp() noexcept
{
    Filter1Pole4StageSmooth& s = m_stages;
    s.m_resonanceRemaining = s.m_rampLength;
    if (s.m_rampLength != 0)
    {
        const float length = static_cast<float>(s.m_rampLength);
        s.m_resonanceStep = (s.m_resonanceTarget - s.m_resonance) / length;
        s.m_gainStep = (s.m_gainTarget - s.m_gain) / length;
    }
    else
    {
        s.m_resonance = s.m_resonanceTarget;
        s.m_gain = s.m_gainTarget;
    }
}

void FourStageFilter::setCutoffFrequency(float f) noexcept
{
    if (f == m_cutoff)
        return;
    m_cutoff = f;
    m_cutoffCopy = f;
    updateEffectiveResonance();

    m_stages.m_cutoff = f;
    m_stages.m_frequency = f;
    restartCoefficientRamp();
}

void FourStageFilter::setModern(bool modern) noexcept
{
    m_stages.m_modern = modern;
    restartCoefficientRamp();
}

void FourStageFilter::restartCoefficientRamp() noexcept
{
    Filter1Pole4StageSmooth& s = m_stages;
    s.m_coefficientTarget = coefficientFor(m_cutoff, s.m_modern, m_sampleRate);
    s.m_coefficientRemaining = s.m_rampLength;
    if (s.m_rampLength != 0)
        s.m_coefficientStep = (s.m_coefficientTarget - s.m_coefficient) / static_cast<float>(s.m_rampLength);
    else
        s.m_coefficient = s.m_coefficientTarget;
}

void FourStageFilter::setResonance(float resonance) noexcept
{
    if (resonance == m_resonance)
        return;
    m_resonance = resonance;
    m_scaledResonance = 3.9f * resonance;
    updateEffectiveResonance();
}

void FourStageFilter::setResonanceBoost(float linearGain) noexcept
{
    const float factor = 0.25f * linearGain;
    if (factor == m_boostFactor)
        return;
    m_boostFactor = factor;
    m_stages.m_boostFactor = factor;
    m_stages.m_gainTarget = std::clamp(1.0f + factor * m_stages.m_resonanceTarget, 1.0f, 8.0f);
    restartResonanceRamp();
}

void FourStageFilter::setSmoothingTime(float seconds) noexcept
{
    if (seconds == m_smoothingTime)
        return;
    m_smoothingTime = seconds;
    const float samples = seconds * m_rampRate;
    // Negative or NaN times mean no smoothing.
    m_stages.m_rampLength = samples > 0.0f ? static_cast<std::uint64_t>(samples) : 0;
}

bool FourStageFilter::setFilterCharacter(int character) noexcept
{
    if (!isValidFilterCharacter(character))
        return false;
    if (character == m_character)
        return true;
    m_character = character;
    m_stages.m_targetWeights = m_coefficients[character];
    m_stages.m_blend = true;
    return true;
}

void FourStageFilter::checkFilterCharacter(int character)
{
    if (!isValidFilterCharacter(character))
        throw std::invalid_argument(kCharacterOutOfRange);
}
} // namespace Vesk::DSP
