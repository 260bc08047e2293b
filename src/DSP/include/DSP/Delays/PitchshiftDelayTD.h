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

#if defined(__SSE2__)
#include <xmmintrin.h>
#include <emmintrin.h>
#endif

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

    float step(float x) noexcept { return sampleStep<false>(x); }

    // step over in[0], …, in[n - 1] into out (which may be in): the same
    // values, with the voices' history reads four at a time.
    void processBlock(const float* in, float* out, std::size_t n) noexcept
    {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = sampleStep<true>(in[i]);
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

    static constexpr std::size_t laneCount = (VoiceCount + 3) / 4 * 4;

    // One sample: every voice's read positions and fade gains are taken as
    // they stand, the voices move on (in voice order, which keeps the grain
    // jitter's random sequence), then the history is read at the taken
    // positions (it changes only after the voices) and the outputs are summed
    // in voice order with alternating signs.
    template <bool Wide>
    float sampleStep(float x) noexcept
    {
        alignas(16) std::array<float, laneCount> current{}, previous{}, fadeIn{}, fadeOut{};
        std::array<bool, VoiceCount> fading{};
        bool anyFading = false;
        for (std::size_t index = 0; index < VoiceCount; ++index)
        {
            Voice& v = voices_[index];
            current[index] = v.currentPosition + v.readOffset;
            fading[index] = v.fading;
            if (v.fading)
            {
                anyFading = true;
                previous[index] = v.previousPosition + v.readOffset;
                fadeOut[index] = v.fadeOutGain;
                fadeIn[index] = v.fadeInGain;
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
                previous[index] = current[index]; // read, not used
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
        }

        alignas(16) std::array<float, laneCount> now{}, before{};
        readAll<Wide>(current.data(), now.data());
        if (anyFading)
            readAll<Wide>(previous.data(), before.data());
        float sum = 0.0f;
        for (std::size_t index = 0; index < VoiceCount; ++index)
        {
            const float out = fading[index] ? before[index] * fadeOut[index] + now[index] * fadeIn[index] : now[index];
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

    // read at each of the voices' positions (laneCount of them).
    template <bool Wide>
    void readAll(const float* positions, float* values) const noexcept
    {
#if defined(__SSE2__)
        constexpr std::size_t wide = Wide ? VoiceCount / 4 * 4 : 0;
        for (std::size_t first = 0; first < wide; first += 4)
            if (!readFour(positions + first, values + first))
                for (std::size_t k = first; k < first + 4; ++k)
                    values[k] = read(positions[k]);
#else
        constexpr std::size_t wide = 0;
#endif
        for (std::size_t k = wide; k < VoiceCount; ++k)
            values[k] = read(positions[k]);
    }

#if defined(__SSE2__)
    // read at four positions with the same operations lane by lane. Declines
    // (false) where a position lies far outside the history, for read's
    // modulo to take it.
    bool readFour(const float* positions, float* values) const noexcept
    {
        const __m128 p = _mm_load_ps(positions);
        const __m128 limit = _mm_set1_ps(1073741824.0f); // 2^30: exact in int32 with room to wrap
        const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), p);
        if (_mm_movemask_ps(_mm_cmplt_ps(magnitude, limit)) != 0xF)
            return false; // far out, or NaN
        // floor(p): the truncation, one less where it lies above p.
        const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(p));
        const __m128 whole = _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, p), _mm_set1_ps(1.0f)));
        const __m128 t = _mm_sub_ps(p, whole);
        const __m128i length = _mm_set1_epi32(int(BufferLength));
        __m128i i = _mm_cvttps_epi32(whole);
        const __m128i above = _mm_cmpgt_epi32(i, _mm_sub_epi32(length, _mm_set1_epi32(1)));
        const __m128i below = _mm_cmplt_epi32(i, _mm_setzero_si128());
        i = _mm_sub_epi32(i, _mm_and_si128(above, length));
        i = _mm_add_epi32(i, _mm_and_si128(below, length));
        alignas(16) std::int32_t cell[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(cell), i);
        for (const std::int32_t c : cell)
            if (c < 0 || c >= std::int32_t(BufferLength))
                return false;
        __m128 y0 = _mm_loadu_ps(history_.data() + cell[0]);
        __m128 y1 = _mm_loadu_ps(history_.data() + cell[1]);
        __m128 y2 = _mm_loadu_ps(history_.data() + cell[2]);
        __m128 y3 = _mm_loadu_ps(history_.data() + cell[3]);
        _MM_TRANSPOSE4_PS(y0, y1, y2, y3); // now y_k holds tap k of the four voices
        const __m128 sixth = _mm_set1_ps(1.0f / 6.0f);
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 outer = _mm_add_ps(y0, y2);
        const __m128 c0 = _mm_add_ps(_mm_mul_ps(outer, sixth), _mm_mul_ps(y1, _mm_set1_ps(2.0f / 3.0f)));
        const __m128 c1 = _mm_mul_ps(_mm_sub_ps(y2, y0), half);
        const __m128 c2 = _mm_sub_ps(_mm_mul_ps(outer, half), y1);
        const __m128 c3 = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(y1, y2), half), _mm_mul_ps(_mm_sub_ps(y3, y0), sixth));
        const __m128 value = _mm_add_ps(c0, _mm_mul_ps(t, _mm_add_ps(c1, _mm_mul_ps(t, _mm_add_ps(c2, _mm_mul_ps(t, c3))))));
        _mm_store_ps(values, value);
        return true;
    }
#endif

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
