#pragma once

#include "DSP/DelayLines.h"
#include "DSP/Delays/Prefault.h"
#include "DSP/Modulation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace Vesk::DSP
{
// One Schroeder all-pass stage, (g + z^-D) / (1 + g z^-D), over a delay line of
// N samples at 48 kHz (scaled with the sample rate). Inside its loop sit a
// one-pole damping low-pass and an optional first-order all-pass; the read
// position is moved slowly by a triangle LFO; the gain ramps and delay changes
// cross-fade between the old and the new read position. Gain ramp, LFO tick
// and the start of a cross-fade run on a 16-sample control grid.
template <std::size_t N>
class ModulatingAllPassDelay : private detail::FadingDelayPositions
{
public:
    static constexpr std::uint64_t minDelaySize = 51;
    static constexpr std::uint64_t controlInterval = 16;
    static constexpr std::uint64_t maxFadeLength = kMaxFadeLength;

    // Throws std::invalid_argument when the line would be shorter than the
    // shortest stage delay.
    explicit ModulatingAllPassDelay(float sampleRate) : ModulatingAllPassDelay(sampleRate, checkedCapacity(sampleRate)) {}

    float step(float x) noexcept { return step(x, damperState_, allPassState_); }

    // step over x[0], …, x[n - 1] in place, with the loop filters' states in
    // locals (registers) rather than written back after every sample.
    void processBlock(float* x, std::size_t n) noexcept
    {
        float damper = damperState_;
        float allPass = allPassState_;
        for (std::size_t i = 0; i < n; ++i)
            x[i] = step(x[i], damper, allPass);
        damperState_ = damper;
        allPassState_ = allPass;
    }

    // d is clamped to [minDelaySize, capacity]. Immediate: jump now; otherwise
    // cross-fade at the next control tick (or queue behind a pending change,
    // where only the latest request survives).
    void setDelay(std::uint64_t d, bool immediate) noexcept
    {
        if (FadingDelayPositions::setDelay(d, immediate))
            applyDepth();
    }

    // The LFO's swing in samples, kept at most capacity - 3 and at most the
    // current delay - 3 (so the read never passes the write position).
    void setModulationDepth(float samples) noexcept
    {
        modulation_.setRequestedDepth(samples);
        applyDepth();
    }
    void setModulationRate(float hz) noexcept { modulation_.setRate(hz); }

    // Damper on below 20001 Hz; no damping (coefficient 0) from half the
    // sample rate on.
    void setDamperFrequency(float hz) noexcept
    {
        damperEnabled_ = hz < 20001.0f;
        damperCoefficient_ = hz >= 0.5f * damperSampleRate_ ? 0.0f : float(std::exp(-2.0 * std::numbers::pi * double(hz) / double(sampleRate_)));
    }
    // The loop all-pass is on below 20001 Hz.
    void setAllPassFrequency(float hz) noexcept
    {
        allPassEnabled_ = hz < 20001.0f;
        allPassCoefficient_ = allPassCoefficientFor(hz);
    }

    void setGain(float g) noexcept
    {
        gainTarget_ = currentGain_ = g;
        gainStep_ = 0.0f;
        gainRampRemaining_ = 0;
    }
    // Ramps the gain to g in 100 ms (on the control grid).
    void rampGainTo(float g) noexcept
    {
        if (g == currentGain_)
        {
            gainRampRemaining_ = 0;
            return;
        }
        gainTarget_ = g;
        const float length = 0.1f * sampleRate_;
        gainRampRemaining_ = std::uint64_t(std::floor(length));
        if (gainRampRemaining_ > 0)
            gainStep_ = (g - currentGain_) / length;
        else
            currentGain_ = g;
    }

    using FadingDelayPositions::capacity;
    using FadingDelayPositions::currentDelay;
    using FadingDelayPositions::fadeRemaining;
    using FadingDelayPositions::pendingDelay;
    using FadingDelayPositions::queuedDelay;
    float gain() const noexcept { return currentGain_; }
    float gainTarget() const noexcept { return gainTarget_; }
    bool damperEnabled() const noexcept { return damperEnabled_; }
    float damperCoefficient() const noexcept { return damperCoefficient_; }
    bool allPassEnabled() const noexcept { return allPassEnabled_; }
    float allPassCoefficient() const noexcept { return allPassCoefficient_; }
    const Modulation& modulation() const noexcept { return modulation_; }

private:
    ModulatingAllPassDelay(float sampleRate, std::uint64_t capacity)
        : FadingDelayPositions(capacity, minDelaySize, capacity, 400, 0)
        , sampleRate_(sampleRate)
        , damperSampleRate_(sampleRate)
        , allPassSampleRate_(sampleRate)
        , modulation_(sampleRate / float(controlInterval), 1.0f, 100.0f)
        , buffer_(detail::prefaultedBuffer(capacity + 2))
    {
        setDamperFrequency(8000.0f);
        damperEnabled_ = true;
        allPassCoefficient_ = allPassCoefficientFor(1000.0f);
    }

    static std::uint64_t checkedCapacity(float sampleRate)
    {
        const float capacity = sampleRate * float(N) / 48000.0f;
        if (!(capacity >= float(minDelaySize + 3)) || capacity > 1e9f)
            throw std::invalid_argument("all-pass stage too short for its sample rate");
        return std::uint64_t(capacity);
    }

    float allPassCoefficientFor(float hz) const noexcept
    {
        if (hz >= 0.5f * allPassSampleRate_)
            return 0.0f;
        const float t = std::tan(std::numbers::pi_v<float> * hz / allPassSampleRate_);
        return (t - 1.0f) / (t + 1.0f);
    }

    void applyDepth() noexcept
    {
        const float limit = float(std::min(m_capacity, m_currentDelay)) - 3.0f;
        modulation_.setDepth(std::min(modulation_.requestedDepth(), limit));
    }

    void controlTick() noexcept
    {
        if (gainRampRemaining_ > 0)
        {
            const std::uint64_t was = gainRampRemaining_;
            gainRampRemaining_ = was > controlInterval ? was - controlInterval : 0;
            currentGain_ += float(controlInterval) * gainStep_;
            if (was <= controlInterval)
                currentGain_ = gainTarget_;
        }
        controlCounter_ = 0;
        modulation_.tick();
        if (startFadeIfPending())
            applyDepth();
    }

    float read(std::uint64_t p) const noexcept { return readModulated(buffer_.data(), p, modulation_); }

    float step(float x, float& damperState, float& allPassState) noexcept
    {
        if (++controlCounter_ == controlInterval)
            controlTick();

        float delayed;
        if (m_fadeRemaining == 0)
        {
            delayed = read(advance(m_readIndex));
        }
        else
        {
            const float oldValue = read(advance(m_readIndex));
            const float newValue = read(advance(m_fadeReadIndex));
            delayed = fadeMix(oldValue, newValue);
        }

        const float g = currentGain_;
        const float v = x - g * delayed;
        float w = v;
        if (damperEnabled_)
        {
            damperState = v + damperCoefficient_ * (damperState - v);
            w = damperState;
        }
        if (allPassEnabled_)
        {
            const float r = allPassCoefficient_ * w + allPassState;
            allPassState = w - allPassCoefficient_ * r;
            w = r;
        }
        writeMirrored(buffer_.data(), w);
        return g * v + delayed;
    }

    float sampleRate_;
    float damperSampleRate_;
    float damperCoefficient_ = 0.0f;
    float damperState_ = 0.0f;
    float allPassSampleRate_;
    float allPassCoefficient_ = 0.0f;
    float allPassState_ = 0.0f;
    bool damperEnabled_ = true;
    bool allPassEnabled_ = false;
    float gainTarget_ = 0.0f;
    float currentGain_ = 0.0f;
    float gainStep_ = 0.0f;
    std::uint64_t gainRampRemaining_ = 0;
    std::uint64_t controlCounter_ = 0;
    Modulation modulation_;
    std::vector<float> buffer_;
};
} // namespace Vesk::DSP
