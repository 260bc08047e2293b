#pragma once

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
class ModulatingAllPassDelay
{
public:
    static constexpr std::uint64_t minDelaySize = 51;
    static constexpr std::uint64_t controlInterval = 16;
    static constexpr std::uint64_t maxFadeLength = 8192;

    // Throws std::invalid_argument when the line would be shorter than the
    // shortest stage delay.
    explicit ModulatingAllPassDelay(float sampleRate)
        : sampleRate_(sampleRate)
        , damperSampleRate_(sampleRate)
        , allPassSampleRate_(sampleRate)
        , modulation_(sampleRate / float(controlInterval), 1.0f, 100.0f)
        , capacity_(checkedCapacity(sampleRate))
        , buffer_(detail::prefaultedBuffer(capacity_ + 2))
    {
        setDamperFrequency(8000.0f);
        damperEnabled_ = true;
        allPassCoefficient_ = allPassCoefficientFor(1000.0f);
    }

    float step(float x) noexcept
    {
        if (++controlCounter_ == controlInterval)
            controlTick();

        float delayed;
        if (fadeRemaining_ == 0)
        {
            delayed = read(readIndex_);
            advance(readIndex_);
        }
        else
        {
            delayed = read(readIndex_) * fadeOutGain_ + read(fadeReadIndex_) * fadeInGain_;
            advance(readIndex_);
            advance(fadeReadIndex_);
            fadeOutGain_ -= fadeStep_;
            fadeInGain_ += fadeStep_;
            if (--fadeRemaining_ == 0)
            {
                readIndex_ = fadeReadIndex_;
                pendingDelay_ = queuedDelay_;
                queuedDelay_ = 0;
            }
        }

        const float g = currentGain_;
        const float v = x - g * delayed;
        float w = v;
        if (damperEnabled_)
        {
            damperState_ = v + damperCoefficient_ * (damperState_ - v);
            w = damperState_;
        }
        if (allPassEnabled_)
        {
            const float r = allPassCoefficient_ * w + allPassState_;
            allPassState_ = w - allPassCoefficient_ * r;
            w = r;
        }
        buffer_[writeIndex_] = w;
        if (writeIndex_ < 2)
            buffer_[writeIndex_ + capacity_] = w;
        advance(writeIndex_);
        return g * v + delayed;
    }

    // d is clamped to [minDelaySize, capacity]. Immediate: jump now; otherwise
    // cross-fade at the next control tick (or queue behind a pending change,
    // where only the latest request survives).
    void setDelay(std::uint64_t d, bool immediate) noexcept
    {
        d = std::clamp<std::uint64_t>(d, minDelaySize, capacity_);
        if (d == currentDelay_)
            return;
        if (immediate)
        {
            currentDelay_ = d;
            pendingDelay_ = 0;
            queuedDelay_ = 0;
            fadeRemaining_ = 0;
            writeIndex_ = d % capacity_;
            readIndex_ = 0;
            applyDepth();
        }
        else if (pendingDelay_ != 0)
        {
            queuedDelay_ = d;
        }
        else
        {
            pendingDelay_ = d;
        }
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

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t currentDelay() const noexcept { return currentDelay_; }
    std::uint64_t pendingDelay() const noexcept { return pendingDelay_; }
    std::uint64_t queuedDelay() const noexcept { return queuedDelay_; }
    std::uint64_t fadeRemaining() const noexcept { return fadeRemaining_; }
    float gain() const noexcept { return currentGain_; }
    float gainTarget() const noexcept { return gainTarget_; }
    bool damperEnabled() const noexcept { return damperEnabled_; }
    float damperCoefficient() const noexcept { return damperCoefficient_; }
    bool allPassEnabled() const noexcept { return allPassEnabled_; }
    float allPassCoefficient() const noexcept { return allPassCoefficient_; }
    const Modulation& modulation() const noexcept { return modulation_; }

private:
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
        const float limit = float(std::min(capacity_, currentDelay_)) - 3.0f;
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
        if (pendingDelay_ != 0 && fadeRemaining_ == 0)
        {
            const std::uint64_t length = std::max<std::uint64_t>(1, std::min(currentDelay_ / 2, maxFadeLength));
            fadeInGain_ = 0.0f;
            fadeOutGain_ = 1.0f;
            fadeStep_ = 1.0f / float(length);
            fadeReadIndex_ = (writeIndex_ + capacity_ - pendingDelay_) % capacity_;
            currentDelay_ = pendingDelay_;
            fadeRemaining_ = length;
            applyDepth();
        }
    }

    void advance(std::uint64_t& index) const noexcept
    {
        if (++index == capacity_)
            index = 0;
    }

    float read(std::uint64_t p) const noexcept
    {
        if (!modulation_.isActive())
            return buffer_[p];
        std::uint64_t i = p + std::uint64_t(std::clamp<std::int64_t>(modulation_.integerOffset(), 0, std::int64_t(capacity_) - 1));
        if (i >= capacity_)
            i -= capacity_;
        const float a = buffer_[i];
        return a + (buffer_[i + 1] - a) * modulation_.fractionalOffset();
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
    std::uint64_t writeIndex_ = 0;
    std::uint64_t readIndex_ = 0;
    std::uint64_t fadeReadIndex_ = 0;
    std::uint64_t fadeRemaining_ = 0;
    float fadeInGain_ = 0.0f;
    float fadeOutGain_ = 1.0f;
    float fadeStep_ = 0.0f;
    std::uint64_t pendingDelay_ = 0;
    std::uint64_t queuedDelay_ = 0;
    std::uint64_t currentDelay_ = 400;
    std::uint64_t controlCounter_ = 0;
    Modulation modulation_;
    std::uint64_t capacity_;
    std::vector<float> buffer_;
};
} // namespace Vesk::DSP
