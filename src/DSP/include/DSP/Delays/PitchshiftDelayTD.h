#pragma once

#include "DSP/Delays/MinimalStandardRandom.h"
#include "DSP/Delays/Prefault.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Vesk::DSP
{
// A granular time-domain pitch shifter: VoiceCount grain voices read one shared
// history of BufferLength samples backwards at their own speeds. Each voice
// starts every grain a small random distance behind the newest sample and
// cross-fades from its old grain to the new one. Voices are summed with
// alternating signs and part of the sum is fed back into the history, so
// shifted material is shifted again on every pass.
template <std::size_t BufferLength, std::size_t VoiceCount>
class PitchshiftDelayTD
{
    static_assert(BufferLength >= 8, "history too short");

public:
    static constexpr std::uint64_t maximumGrainLength = BufferLength - 1;
    static constexpr std::uint64_t minimumGrainLength = 6;

    struct Voice
    {
        float sweepRate = 1.0f;
        float sweepDepth = 10.0f;
        float sweepIncrement = 0.1f;
        float sweepPhase = 0.0f;
        float readOffset = 0.1f;
        float currentPosition = float(BufferLength) / 4.0f;
        float previousPosition = float(BufferLength) * 3.0f / 4.0f;
        float speed = 0.001f;
        std::uint64_t grainLength = BufferLength;
        float fadeInGain = 1.0f;
        float fadeOutGain = 0.0f;
        std::uint64_t fadeLength = 128;
        std::uint64_t fadeRemaining = 0;
        std::uint64_t samplesUntilNextGrain = 1;
        float fadeStep = 1.0f / 128.0f;
        bool fading = false;

        // A grain is heard for n samples (at most BufferLength - 1), fades
        // included; each fade lasts n / 3 - 1 samples. Lengths below 6 (which
        // would leave no fade) count as 6. Takes effect at the next grain.
        void setGrainLength(std::uint64_t n) noexcept
        {
            n = std::max(n, minimumGrainLength);
            grainLength = std::min(n, maximumGrainLength);
            fadeLength = n / 3 - 1;
            fadeStep = 1.0f / float(fadeLength);
        }
    };

    explicit PitchshiftDelayTD(float sampleRate)
        : sampleRate_(sampleRate)
        , history_(detail::prefaultedBuffer(BufferLength + mirrorCells))
    {
    }

    // Moves every voice's read offset along its triangle sweep; call once per
    // processed block, before its samples.
    void advanceReadOffsets() noexcept
    {
        for (Voice& v : voices_)
        {
            v.sweepPhase += v.sweepIncrement;
            if (v.sweepPhase >= 1.0f)
                v.sweepPhase = 0.0f;
            else
                v.readOffset = v.sweepDepth * (v.sweepPhase < 0.5f ? v.sweepPhase : 1.0f - v.sweepPhase);
        }
    }

    float step(float x) noexcept
    {
        float sum = 0.0f;
        for (std::size_t index = 0; index < VoiceCount; ++index)
        {
            Voice& v = voices_[index];
            float out;
            if (v.fading)
            {
                out = read(v.previousPosition + v.readOffset) * v.fadeOutGain + read(v.currentPosition + v.readOffset) * v.fadeInGain;
                v.fadeInGain += v.fadeStep;
                v.fadeOutGain -= v.fadeStep;
                v.previousPosition = wrap(v.previousPosition - v.speed);
                if (--v.fadeRemaining == 0)
                {
                    v.fading = false;
                    const auto alone = std::int64_t(v.grainLength) - 2 * std::int64_t(v.fadeLength);
                    v.samplesUntilNextGrain = alone > 0 ? std::uint64_t(alone) : 1;
                }
            }
            else
            {
                out = read(v.currentPosition + v.readOffset);
                if (--v.samplesUntilNextGrain == 0)
                {
                    v.fading = true;
                    v.previousPosition = v.currentPosition;
                    v.fadeRemaining = v.fadeLength;
                    v.fadeInGain = 0.0f;
                    v.fadeOutGain = 1.0f;
                    const std::uint64_t jitter = random_.uniform(jitterMinimum_, jitterMaximum_);
                    v.currentPosition = std::round(wrap(float(writeIndex_) - 2.0f - float(jitter)));
                    if (v.currentPosition >= float(BufferLength))
                        v.currentPosition -= float(BufferLength);
                }
            }
            v.currentPosition = wrap(v.currentPosition - v.speed);
            sum += (index % 2 == 0) ? out : -out;
        }

        const float output = sum * 0.125f;
        const float stored = x + feedback_ * output;
        history_[writeIndex_] = stored;
        if (writeIndex_ < mirrorCells)
            history_[writeIndex_ + BufferLength] = stored;
        if (++writeIndex_ == BufferLength)
            writeIndex_ = 0;
        return output;
    }

    std::span<Voice, VoiceCount> voices() noexcept { return voices_; }
    std::span<const Voice, VoiceCount> voices() const noexcept { return voices_; }

    void setFeedback(float feedback) noexcept { feedback_ = feedback; }
    float feedback() const noexcept { return feedback_; }
    // The owner's mix: shifted gain * step(x) + direct gain * x.
    void setMixGains(float direct, float shifted) noexcept
    {
        directGain_ = direct;
        shiftedGain_ = shifted;
    }
    float directGain() const noexcept { return directGain_; }
    float shiftedGain() const noexcept { return shiftedGain_; }
    // Bounds (in samples) of the random extra distance behind the newest
    // sample at which each grain starts.
    void setJitterRange(std::uint64_t minimum, std::uint64_t maximum) noexcept
    {
        jitterMinimum_ = std::min(minimum, maximum);
        jitterMaximum_ = std::min(std::max(minimum, maximum), maximumGrainLength);
        jitterMinimum_ = std::min(jitterMinimum_, jitterMaximum_);
    }
    float sampleRate() const noexcept { return sampleRate_; }
    std::uint64_t writeIndex() const noexcept { return writeIndex_; }

private:
    static constexpr std::size_t mirrorCells = 4;

    static float wrap(float position) noexcept
    {
        if (position < 0.0f)
            position += float(BufferLength);
        else if (position >= float(BufferLength))
            position -= float(BufferLength);
        return position;
    }

    // Uniform cubic B-spline through history[i .. i + 3] at fraction t.
    float read(float position) const noexcept
    {
        const float whole = std::floor(position);
        const float t = position - whole;
        // Positions lie in [0, BufferLength) plus a small read offset: one
        // conditional wrap, with a modulo only for far-out offsets.
        auto i = std::int64_t(whole);
        if (i >= std::int64_t(BufferLength))
            i -= std::int64_t(BufferLength);
        else if (i < 0)
            i += std::int64_t(BufferLength);
        if (i < 0 || i >= std::int64_t(BufferLength))
        {
            i %= std::int64_t(BufferLength);
            if (i < 0)
                i += std::int64_t(BufferLength);
        }
        const float* y = history_.data() + i;
        const float c0 = (y[0] + y[2]) * (1.0f / 6.0f) + y[1] * (2.0f / 3.0f);
        const float c1 = (y[2] - y[0]) * 0.5f;
        const float c2 = (y[0] + y[2]) * 0.5f - y[1];
        const float c3 = (y[1] - y[2]) * 0.5f + (y[3] - y[0]) * (1.0f / 6.0f);
        return c0 + t * (c1 + t * (c2 + t * c3));
    }

    std::array<Voice, VoiceCount> voices_{};
    float sampleRate_;
    float directGain_ = 0.0f;
    float shiftedGain_ = 1.0f;
    std::vector<float> history_;
    float feedback_ = 0.0f;
    std::uint64_t writeIndex_ = 0;
    detail::MinimalStandardRandom random_{1};
    std::uint64_t jitterMinimum_ = 0;
    std::uint64_t jitterMaximum_ = 200;
};
} // namespace Vesk::DSP
