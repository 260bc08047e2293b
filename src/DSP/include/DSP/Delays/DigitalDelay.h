#pragma once

#include <cstdint>
#include <vector>

namespace Vesk::DSP
{
// The main delay line of the delay effect: a ring read at a fractional
// position that a smoothed sine LFO moves. A change of the delay time never
// moves the read position: the line cross-fades from the old position to the
// new one over 8192 samples, and further changes during that fade collapse
// into one pending time that follows right after it.
class DigitalDelay
{
public:
    static constexpr std::uint64_t fadeLength = 8192;
    static constexpr std::uint64_t minimumOffset = 16;

    // Length = (maximum delay in ms + 100) * sample rate / 1000 samples.
    // Throws std::invalid_argument for a sample rate that is not positive or a
    // line too short to hold the 1000-sample modulation margin.
    DigitalDelay(std::uint64_t maximumDelayMs, float sampleRate);

    void setDelayTime(float seconds) noexcept;
    void setModulationRate(float hz) noexcept;
    void setModulationAmount(float amount) noexcept;

    float step(float x) noexcept;

    std::uint64_t length() const noexcept { return length_; }
    float currentDelay() const noexcept { return currentDelay_; }
    float newDelay() const noexcept { return newDelay_; }
    float pendingTime() const noexcept { return pendingTime_; }
    std::uint64_t fadeRemaining() const noexcept { return fadeRemaining_; }
    float modulationDepth() const noexcept { return modulationDepth_; }
    // The read offset in samples computed by the last step.
    float modulationOffset() const noexcept { return offset_; }

private:
    void startFade(float seconds) noexcept;
    void updateDepth() noexcept;
    float read(float delay) const noexcept;

    float sampleRate_;
    std::uint64_t length_;
    std::vector<float> buffer_;
    std::uint64_t writeIndex_ = 0;
    float currentDelay_;
    float newDelay_ = 0.0f;
    float pendingTime_ = 0.0f;
    std::uint64_t fadeRemaining_ = 0;
    float fadeInGain_ = 0.0f;
    float fadeOutGain_ = 1.0f;
    float fadeStep_ = 0.0f;
    float modulationDepth_ = 0.0f;
    float modulationRate_ = 1.0f;
    float modulationAmount_ = 0.0f;
    float oscillatorCoefficient_ = 0.00001f;
    float oscillatorX_ = 0.0f;
    float oscillatorY_ = 1.0f;
    float smoothingPole_ = 0.9965f;
    float smoothingState_ = 0.0f;
    float previousModulation_ = 0.0f;
    float offset_ = 0.0f;
};
} // namespace Vesk::DSP
