/*
 * Generates test tones: a sine from a two-state recursion, random impulses, and saw, triangle,
 * shark-fin and pulse shapes from a phase with smoothed edges. generate works in pieces of up to
 * 16 samples, and generatePiece picks the method by waveform. setFrequency keeps the values for
 * all methods current whichever is selected, so a change of waveform keeps the pitch. The
 * phase-based shapes also pass a filter that removes their constant part, except at very low
 * frequencies.
 */
#include "Engine/Processors/TestToneOscillator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Vesk::Engine {
namespace {

// width is the part of the cycle spent at -1. edgeOffset is 1 minus width, so that adding it to
// the phase makes the second edge fall on the wrap, as 0.7 + 0.3 does.
struct PulseShape {
    float width;
    float edgeOffset;
};

/// Width and edge offset per shape (triangle, saw, shark, square, pulse 70 %, pulse 85 %).
constexpr PulseShape pulseShapes[] = {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f},
                                      {0.5f, 0.5f}, {0.7f, 0.3f}, {0.85f, 0.15f}};

} // namespace

TestToneOscillator::TestToneOscillator(float sampleRate)
    : m_sampleRate(sampleRate),
      m_inverseSampleRate(1.0f / sampleRate),
      m_increment(440.0f * m_inverseSampleRate),
      m_inverseIncrement(1.0f / m_increment),
      m_dcCoefficient(sampleRate * 0.5f <= 50.0f
                          ? 0.0f
                          : std::exp(-2.0f * std::numbers::pi_v<float> * 50.0f / sampleRate)),
      m_randomIncrement(440.0f / sampleRate),
      m_highestFrequency(highestFrequencyRatio * sampleRate)
{
    // The initialisers cover only the increments of the shapes and impulses; the sine is tuned
    // through this call.
    setFrequency(440.0f);
}

void TestToneOscillator::setWaveForm(DSP::WaveForm waveform) noexcept
{
    m_wave.setWaveForm(waveform);
    // Clamped so that no shape number can index outside the table's six entries.
    auto const shape = static_cast<std::size_t>(std::clamp(m_wave.shape(), 0, 5));
    m_width = pulseShapes[shape].width;
    m_edgeOffset = pulseShapes[shape].edgeOffset;
    if (waveform == DSP::WaveForm::RandomDoublets) {
        m_impulses.seed_(m_wave.randomState());
    }
}

void TestToneOscillator::setFrequency(float hertz) noexcept
{
    hertz = std::min(hertz, m_highestFrequency);
    // An unchanged frequency skips the trigonometry and leaves the sine's state untouched.
    if (hertz == m_frequency) {
        return;
    }
    m_frequency = hertz;
    retuneSine(std::numbers::pi_v<float> * hertz / m_sampleRate);
    // The increment is inverted below, so the shapes need a frequency above zero. The sine has no
    // such division and takes the frequency as given.
    float const shapeFrequency = std::max(hertz, 0.001f);
    if (shapeFrequency != m_shapeFrequency) {
        m_shapeFrequency = shapeFrequency;
        m_increment = shapeFrequency * m_inverseSampleRate;
        m_inverseIncrement = 1.0f / m_increment;
    }
    if (shapeFrequency != m_randomFrequency) {
        m_randomFrequency = shapeFrequency;
        m_randomIncrement = shapeFrequency / m_sampleRate;
    }
}

void TestToneOscillator::retuneSine(float halfAngle) noexcept
{
    // With k = 2 sin(w/2) the recursion's output is y = A cos(theta) and its
    // other state x = -A sin(theta - w/2), for the angle w per sample. The new
    // state keeps the phase theta and puts the output on the orbit of
    // amplitude 1 for the new angle; near half the sample rate the old rule
    // (dividing the pair by its length) left an orbit far larger than 1.
    float const y = m_s2;
    // Solves x = -A sin(theta - w/2) for A sin(theta) with the old half angle, so it must come
    // before the new sine and cosine are stored.
    float const sine = (y * m_sineHalfSine - m_s1) / m_sineHalfCosine; // A sin(theta)
    float const amplitude = std::sqrt(y * y + sine * sine);
    // With zero amplitude there is no phase to keep, and the sine starts at its peak.
    float const cosTheta = amplitude > 0.0f ? y / amplitude : 1.0f;
    float const sinTheta = amplitude > 0.0f ? sine / amplitude : 0.0f;
    m_sineHalfSine = std::sin(halfAngle);
    m_sineHalfCosine = std::cos(halfAngle);
    m_sineCoefficient = 2.0f * m_sineHalfSine;
    m_s2 = cosTheta;
    m_s1 = cosTheta * m_sineHalfSine - sinTheta * m_sineHalfCosine;
}

// Rounds a jump at the wrap over one increment on either side. It is -1 just after the wrap and
// rises to 0 one increment later; just before the wrap it nears 1. Subtracted from a saw, which
// falls from 1 to -1 there, it makes both sides meet at 0.
float TestToneOscillator::edgeCorrection(float x) const noexcept
{
    if (x < m_increment) {
        float const y = x * m_inverseIncrement;
        return 2.0f * y - y * y - 1.0f;
    }
    if (x > 1.0f - m_increment) {
        float const y = (x - 1.0f) * m_inverseIncrement;
        return y * y + 2.0f * y + 1.0f;
    }
    return 0.0f;
}

float TestToneOscillator::pulse(float t) const noexcept
{
    float shifted = t + m_edgeOffset;
    if (shifted >= 1.0f) {
        shifted -= 1.0f;
    }
    // The pulse falls at phase 0 and rises at m_width. The corrections therefore have opposite
    // signs: subtracted for the fall, added for the rise.
    return (t < m_width ? -1.0f : 1.0f) - edgeCorrection(t) + edgeCorrection(shifted);
}

void TestToneOscillator::generate(float* out, std::size_t count) noexcept
{
    for (std::size_t done = 0; done < count; done += 16) {
        generatePiece(out + done, std::min<std::size_t>(16, count - done));
    }
}

template <DSP::WaveForm Shape>
void TestToneOscillator::shapePiece(float* out, std::size_t count) noexcept
{
    // The running state in locals: the output may alias any float member.
    float const dt = m_increment;
    float phase = m_phase;
    float triangle = m_triangle;
    for (std::size_t i = 0; i < count; ++i) {
        phase += dt;
        if (phase >= 1.0f) {
            phase -= 1.0f;
        }
        if constexpr (Shape == DSP::WaveForm::Saw) {
            out[i] = 2.0f * phase - 1.0f - edgeCorrection(phase);
        } else if constexpr (Shape == DSP::WaveForm::Square) {
            out[i] = pulse(phase);
        } else {
            // A leaky sum of the pulse gives the triangle, and the leak keeps it from drifting.
            // Half a cycle of a square adds up to nearly 0.5, or about ±0.25 around zero, so the
            // factor 4 brings it close to ±1.
            triangle = dt * pulse(phase) + (1.0f - dt) * triangle;
            if constexpr (Shape == DSP::WaveForm::Triangle) {
                out[i] = 4.0f * triangle;
            } else {
                out[i] = 0.5f * (4.0f * triangle) + (2.0f * phase - 1.0f - edgeCorrection(phase));
            }
        }
    }
    m_phase = phase;
    m_triangle = triangle;
}

void TestToneOscillator::generatePiece(float* out, std::size_t count) noexcept
{
    auto const waveform = m_wave.waveForm();
    if (waveform == DSP::WaveForm::Sine) {
        float const k = m_sineCoefficient;
        float s1 = m_s1;
        float s2 = m_s2;
        for (std::size_t i = 0; i < count; ++i) {
            s1 -= k * s2;
            // Uses the s1 just updated. With the old value the amplitude would grow from sample to
            // sample.
            s2 += k * s1;
            out[i] = s2;
        }
        m_s1 = s1;
        m_s2 = s2;
        return;
    }
    if (waveform == DSP::WaveForm::RandomDoublets) {
        for (std::size_t i = 0; i < count; ++i) {
            // One impulse per cycle and zeros in between: at 440 Hz and 48 kHz, about every 109
            // samples.
            m_randomPhase += m_randomIncrement;
            if (m_randomPhase >= 1.0f) {
                m_randomPhase -= 1.0f;
                out[i] = m_impulseRange.at(m_impulses.uniform());
            } else {
                out[i] = 0.0f;
            }
        }
        return;
    }
    switch (waveform) {
    case DSP::WaveForm::Triangle: shapePiece<DSP::WaveForm::Triangle>(out, count); break;
    case DSP::WaveForm::Saw: shapePiece<DSP::WaveForm::Saw>(out, count); break;
    case DSP::WaveForm::SharkFin: shapePiece<DSP::WaveForm::SharkFin>(out, count); break;
    default: shapePiece<DSP::WaveForm::Square>(out, count); break; // square and the two pulses
    }
    // At 10 Hz and below the filter is skipped, since a cut-off near 50 Hz would take away much of
    // the wave itself.
    if (m_shapeFrequency > 10.0f) {
        float const a = m_dcCoefficient;
        float state = m_dcState;
        for (std::size_t i = 0; i < count; ++i) {
            // The state is a low-passed copy of the signal, and subtracting it leaves the
            // high-passed part. It must be updated before out[i] is changed.
            state = out[i] + a * (state - out[i]);
            out[i] -= state;
        }
        m_dcState = state;
    }
}

} // namespace Vesk::Engine
