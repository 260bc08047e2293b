#pragma once

#include "DSP/Generators.h"

#include <cstddef>
#include <cstdint>

namespace Vesk::Engine {

/// The signal generator's oscillator: a recursive sine, polynomial
/// band-limited triangle, saw, shark fin, square and pulse shapes behind a
/// 50 Hz DC blocker, and random single-sample impulses. `DSP::WaveGenerator`
/// keeps the waveform selection; this class holds the running state.
class TestToneOscillator {
public:
    /// Starts at 440 Hz; seeds the impulse source from the process's rand()
    /// (through `DSP::WaveGenerator`): build it off the audio thread.
    explicit TestToneOscillator(float sampleRate);

    /// Keeps the phase and every other state; "Random Doublets" reseeds the
    /// impulse source from the oscillator's own generator.
    void setWaveForm(DSP::WaveForm waveform) noexcept;

    /// The highest frequency it plays, as a fraction of the sample rate: far
    /// enough below half the rate that every shape keeps its level there.
    static constexpr float highestFrequencyRatio = 0.48f;

    /// `hertz` is already clamped to 0.001..22000; it is lowered to
    /// `highestFrequencyRatio` × the sample rate. Nothing happens when the
    /// result is unchanged. The sine keeps its phase and its amplitude 1.
    void setFrequency(float hertz) noexcept;

    /// Writes `count` samples (at most 16 at a time keeps the DC blocker per piece).
    void generate(float* out, std::size_t count) noexcept;

    float frequency() const noexcept { return m_frequency; }

private:
    void retuneSine(float halfAngle) noexcept;
    float edgeCorrection(float x) const noexcept;
    float pulse(float t) const noexcept;
    void generatePiece(float* out, std::size_t count) noexcept;
    template <DSP::WaveForm Shape>
    void shapePiece(float* out, std::size_t count) noexcept;

    DSP::WaveGenerator m_wave;
    float m_sampleRate;
    float m_inverseSampleRate;
    float m_frequency = 0.0f;
    float m_width = 0.5f;
    float m_edgeOffset = 0.5f;
    float m_increment;
    float m_inverseIncrement;
    float m_phase = 0.0f;
    float m_shapeFrequency = 440.0f;
    float m_triangle = 0.0f;
    float m_dcCoefficient;
    float m_dcState = 0.0f;
    float m_sineCoefficient = 0.0f;
    float m_sineHalfSine = 0.0f;   // sin(w/2) for the angle w per sample of the coefficient
    float m_sineHalfCosine = 1.0f; // cos(w/2)
    float m_s1 = 0.0f;
    float m_s2 = 1.0f;
    float m_randomIncrement;
    float m_randomPhase = 0.0f;
    float m_randomFrequency = 440.0f;
    DSP::MinimalStandardGenerator m_impulses;
    DSP::NoiseRange m_impulseRange;
    float m_highestFrequency;
};

} // namespace Vesk::Engine
