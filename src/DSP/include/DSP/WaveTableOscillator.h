#pragma once

#include "DSP/WaveTableStore.h"
#include "DSP/detail/StepRamp.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

// Morphing wavetable oscillator: three wave slots, a crossfade between two
// adjacent slots chosen by the morph position, a phase-shifted second read for
// pulse-width modulation, and white noise mixed in for a slot holding "White".
// A slot points at the store's read-only table set, so changing a wave on the
// audio thread only moves a pointer. Table bands are chosen at note start and
// kept until the next.
namespace Vesk::DSP
{
class WaveTableOscillator
{
public:
    enum PulseWidthMode : std::int32_t
    {
        PulseWidthOff = 0,
        PulseWidthSoft = 1,
        PulseWidthStrong = 2,
    };

    // Fills the wavetable store if it is not filled yet (message thread);
    // every slot starts on "Sine".
    WaveTableOscillator(float sampleRate, std::uint32_t noiseSeed);

    // Points a slot (0, 1, 2) at the store's set for the wave and recomputes
    // pair, fraction and noise flags. No allocation; a slot or wave out of
    // range is ignored.
    void setWaveset(std::size_t slot, BasicWave wave) noexcept;

    // Sets the morph position (nominally -1..1) and recomputes pair, fraction
    // and noise flags.
    void setMorphPosition(float position) noexcept;

    // Frequency, increment and period together.
    void setFrequency(float hertz) noexcept;

    // Chooses for both crossfaded slots the first table whose top frequency
    // exceeds 2 x frequency / sample rate (the last when none does).
    void chooseBands() noexcept;

    // Starts a ramp of the pulse-width offset towards target over
    // truncate(sample rate x 0.01) control steps; nothing when it is there.
    void setPulseWidthTarget(float target) noexcept;

    // One control step of the pulse-width ramp; while it moves, the offset
    // phase is set to phase + offset (wrapped) when the mode is on.
    void stepPulseWidthRamp() noexcept;

    float getOutput() const noexcept { return read(phase_); }
    float getOutputOffset() const noexcept { return read(offsetPhase_); }

    // Renders count samples: table read, pulse-width subtraction, noise.
    void render(float* out, std::size_t count) noexcept;

    // The table set a slot points at.
    const WaveTableSet& waveset(std::size_t slot) const noexcept { return *slots_[slot]; }
    std::size_t pairIndex() const noexcept { return pairIndex_; }
    float morphFraction() const noexcept { return fraction_; }
    float morphPosition() const noexcept { return morphPosition_; }
    bool noiseOn() const noexcept { return noiseOn_; }
    float noiseMix() const noexcept { return noiseMix_; }
    std::size_t lowerBand() const noexcept { return lowerBand_; }
    std::size_t upperBand() const noexcept { return upperBand_; }
    float frequency() const noexcept { return frequency_; }
    float increment() const noexcept { return increment_; }
    float period() const noexcept { return period_; }
    float phase() const noexcept { return phase_; }
    float offsetPhase() const noexcept { return offsetPhase_; }
    float pulseWidthOffset() const noexcept { return pulseWidth_.current; }
    std::uint64_t pulseWidthRampSteps() const noexcept { return pulseWidth_.remaining; }

    void setPhase(float phase, float offsetPhase) noexcept
    {
        phase_ = wrap(phase);
        offsetPhase_ = wrap(offsetPhase);
    }
    void setPulseWidthMode(std::int32_t mode) noexcept { pulseWidthMode_ = mode; }
    std::int32_t pulseWidthMode() const noexcept { return pulseWidthMode_; }

    // Linear interpolation of p and q at t by the rule that keeps t = 1 on q
    // exactly and avoids cancellation across a zero crossing.
    static float interpolate(float p, float q, float t) noexcept
    {
        const bool sameSign = (p > 0.0f && q > 0.0f) || (p < 0.0f && q < 0.0f);
        return sameSign ? p + t * (q - p) : t * q + (1.0f - t) * p;
    }

    // Into [0, 1); also a phase that ran past 1 by more than one cycle.
    static float wrap(float phase) noexcept
    {
        if (phase >= 1.0f)
        {
            phase -= 1.0f;
            if (phase >= 1.0f)
                phase -= std::floor(phase);
        }
        else if (phase < 0.0f)
        {
            phase -= std::floor(phase);
            if (phase >= 1.0f)
                phase = 0.0f;
        }
        return phase;
    }

private:
    float read(float phase) const noexcept;
    // Both bands' tables at `phase` (linear interpolation), mixed keep : fraction.
    static float readTables(const float* lower, const float* upper, float keep, float fraction, float phase) noexcept;
    void updateMorph() noexcept;
    static std::size_t bandFor(const WaveTableSet& set, float limit) noexcept;

    float sampleRate_;
    float phase_ = 0.0f;
    float offsetPhase_ = 0.0f;
    float increment_ = 0.0f;
    float period_ = 0.0f;
    float frequency_ = 0.0f;
    float morphPosition_ = 0.0f;
    std::size_t pairIndex_ = 0;
    std::size_t lowerBand_ = 0;
    std::size_t upperBand_ = 0;
    std::array<const WaveTableSet*, 3> slots_{};
    bool noiseOn_ = false;
    float noiseMix_ = 0.0f;
    std::int32_t pulseWidthMode_ = PulseWidthOff;
    detail::StepRamp pulseWidth_;
    float fraction_ = 0.0f;
    std::mt19937 noise_;
};
} // namespace Vesk::DSP
