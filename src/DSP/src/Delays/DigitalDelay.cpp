/*
 * Delays a signal through a circular buffer with a fractional, modulated read position. step()
 * advances the oscillator, reads the output, then stores the new input. A new delay time does not
 * move the read position at once: a second one fades in while the old one fades out, and a request
 * made during a fade waits until it ends. Only the latest waiting request is kept.
 */
#include "DSP/Delays/DigitalDelay.h"

#include "DSP/Delays/Prefault.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Vesk::DSP
{
namespace
{
constexpr std::uint64_t modulationMargin = 1000;
constexpr float minimumPendingTime = 0.002f;

std::uint64_t lineLength(std::uint64_t maximumDelayMs, float sampleRate)
{
    // Written as a negated comparison so that NaN is rejected too.
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate))
        throw std::invalid_argument("digital delay needs a positive sample rate");
    const float length = (float(maximumDelayMs) + 100.0f) * sampleRate / 1000.0f;
    if (!(length >= float(modulationMargin + 4)) || length > 1e9f)
        throw std::invalid_argument("digital delay length out of range");
    return std::uint64_t(length);
}
} // namespace

DigitalDelay::DigitalDelay(std::uint64_t maximumDelayMs, float sampleRate)
    : sampleRate_(sampleRate)
    , length_(lineLength(maximumDelayMs, sampleRate))
    , buffer_(detail::prefaultedBuffer(length_ + 5))
    , currentDelay_(std::min(sampleRate / 4.0f, float(length_ - modulationMargin)))
{
}

// Limits the new delay to between 4 samples and the line length less the modulation margin. It
// overwrites newDelay_, so calling it during a fade would make the incoming signal jump.
void DigitalDelay::startFade(float seconds) noexcept
{
    const float wanted = std::max(std::ceil(seconds * sampleRate_), float(minimumOffset + 3));
    newDelay_ = std::min(wanted - float(minimumOffset) + 1.0f, float(length_ - modulationMargin));
    fadeRemaining_ = fadeLength;
    fadeInGain_ = 0.0f;
    fadeOutGain_ = 1.0f;
    fadeStep_ = 1.0f / float(fadeLength);
}

void DigitalDelay::setDelayTime(float seconds) noexcept
{
    if (std::isnan(seconds))
        return;
    if (fadeRemaining_ > 0)
        pendingTime_ = std::max(seconds, minimumPendingTime);
    else
        startFade(seconds);
}

void DigitalDelay::updateDepth() noexcept
{
    modulationDepth_ = modulationRate_ == 0.0f ? 0.0f : std::min(0.1f * sampleRate_, modulationAmount_ / modulationRate_ * 1000.0f);
}

void DigitalDelay::setModulationRate(float hz) noexcept
{
    if (!std::isfinite(hz))
        return;
    modulationRate_ = hz;
    oscillatorCoefficient_ = 2.0f * std::sin(std::numbers::pi_v<float> * hz / sampleRate_);
    updateDepth();
}

void DigitalDelay::setModulationAmount(float amount) noexcept
{
    if (!std::isfinite(amount))
        return;
    modulationAmount_ = amount;
    updateDepth();
}

float DigitalDelay::read(float delay) const noexcept
{
    // The offset may swing the read by up to delay - 3 either way, but never
    // further back than the oldest sample the ring still holds.
    const float longest = float(length_) - 2.0f - delay;
    // The outer maximum keeps the bounds in order, as std::clamp requires, when delay is below 3.
    const float offset = std::clamp(offset_, 3.0f - delay, std::max(3.0f - delay, std::min(delay - 3.0f, longest)));
    float position = float(writeIndex_) - offset - delay;
    if (position < 0.0f)
        position += float(length_);
    auto index = std::uint64_t(position);
    const float t = position - float(index);
    // Adding the length to a tiny negative position can round up to the length itself, so the
    // index may need one more wrap.
    if (index >= length_)
        index -= length_;
    const float a = buffer_[index];
    return a + (buffer_[index + 1] - a) * t;
}

float DigitalDelay::step(float x) noexcept
{
    oscillatorX_ -= oscillatorCoefficient_ * oscillatorY_;
    // Uses the x just updated, not the old one; this order keeps the oscillator's amplitude from
    // drifting.
    oscillatorY_ += oscillatorCoefficient_ * oscillatorX_;
    const float modulation = modulationDepth_ * oscillatorY_;
    // Hides jumps in the modulation, such as after a change of depth. If it leaps from 0 to 100
    // with the state at 0, the state becomes -100 and the offset stays 0, then follows as the
    // state decays.
    smoothingState_ = smoothingPole_ * smoothingState_ + (previousModulation_ - modulation);
    previousModulation_ = modulation;
    offset_ = modulation + smoothingState_;

    float out;
    if (fadeRemaining_ == 0)
    {
        out = read(currentDelay_);
    }
    else
    {
        out = fadeOutGain_ * read(currentDelay_) + fadeInGain_ * read(newDelay_);
        fadeOutGain_ -= fadeStep_;
        fadeInGain_ += fadeStep_;
        if (--fadeRemaining_ == 0)
        {
            currentDelay_ = newDelay_;
            if (pendingTime_ > 0.0f)
            {
                startFade(pendingTime_);
                pendingTime_ = 0.0f;
            }
        }
    }

    buffer_[writeIndex_] = x;
    // Repeats the first samples behind the end, so that interpolation can read index + 1 at the
    // last position without wrapping.
    if (writeIndex_ <= 4)
        buffer_[writeIndex_ + length_] = x;
    if (++writeIndex_ == length_)
        writeIndex_ = 0;
    return out;
}
} // namespace Vesk::DSP
