#pragma once

// The resampler of a sample voice: plays source frames at a speed through the
// four-point Catmull-Rom interpolator, gliding linearly to a new speed over
// 480 output frames.
//
// Source: fetch(InterleavedStaticBufferView<float, N>) fills the view with the
// next source frames (zeros past the end), as SampleVoiceStraight does.

#include "Audio/BufferView.h"
#include "DSP/detail/CatmullRom.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Vesk::DSP {

/// The fastest a voice plays: four octaves above the sample's own pitch. A
/// voice reads at most this many source frames per output frame, so a
/// mapping (or a script's pitch) can't make one voice's block cost more than
/// 16 blocks of unpitched playback; keys further up play at this speed.
inline constexpr float maximumSpeed = 16.0F;

/// A playback speed held in [2^-24, maximumSpeed] (NaN plays at 1): the
/// interpolation step must end, the frame counts derived from it must stay
/// finite and the frames a voice reads per block stay bounded. The preload of
/// a zone holds its fastest speed the same way.
constexpr float clampSpeed(float speed) noexcept
{
    constexpr float slowest = 1.0F / 16777216.0F;
    if (!(speed == speed))
        return 1.0F;
    return speed < slowest ? slowest : speed > maximumSpeed ? maximumSpeed : speed;
}

class StereoPitchedPlayer {
public:
    static constexpr std::uint64_t fetchFrames = 16;
    static constexpr std::uint64_t glideFrames = 480;
    /// Source frames a steady-speed stretch reads at most in one request.
    static constexpr std::uint64_t steadyWindowFrames = 256;

    /// `pitchFactor` is the inverse speed: 2 plays one octave lower.
    explicit StereoPitchedPlayer(float pitchFactor) noexcept
        : phase_(pitchFactor == 1.0F ? 0.0F : clampSpeed(1.0F / pitchFactor)), pitchFactor_(pitchFactor),
          targetSpeed_(pitchFactor == 1.0F ? 1.0F : clampSpeed(1.0F / pitchFactor)), speed_(targetSpeed_)
    {
    }

    /// Glides to the speed of the inverse bend ratio `bend` over 480 output frames.
    void retargetSpeed(float bend) noexcept
    {
        bendFactor_ = bend;
        float const target = clampSpeed(1.0F / (pitchFactor_ * bend));
        if (target != speed_) {
            targetSpeed_ = target;
            speedStep_ = (target - speed_) / static_cast<float>(glideFrames);
            glideFramesLeft_ = glideFrames;
        } else {
            glideFramesLeft_ = 0;
        }
    }

    /// Renders n interleaved frames of N channels into `out`. At speed 1
    /// with the phase settled on a source frame (and more than 4 frames) the
    /// source frames are copied instead of interpolated, with the same result.
    template <std::size_t N, class Source>
    void render(float* out, std::uint64_t n, Source& source) noexcept
    {
        if (glideFramesLeft_ == 0) {
            if (speed_ == 1.0F && phase_ == 1.0F && n >= 5) {
                renderUnity<N>(out, n, source);
                return;
            }
            // Steady speeds read the frames a stretch of outputs consumes in
            // one request and interpolate over them in place.
            // m outputs consume fewer than 1 + (m + 1) × speed frames.
            auto const perSpeed = static_cast<std::uint64_t>(static_cast<float>(steadyWindowFrames - 2) / std::ceil(speed_));
            auto const stretch = perSpeed > 1 ? perSpeed - 1 : 0;
            for (; n != 0 && stretch != 0;) {
                auto const m = std::min(n, stretch);
                renderSteady<N>(out, m, source);
                out += m * N;
                n -= m;
            }
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            while (phase_ >= 1.0F) {
                shiftIn<N>(source);
                phase_ -= 1.0F;
            }
            for (std::size_t c = 0; c < N; ++c)
                out[i * N + c] = detail::catmullRom(history_[c], history_[N + c], history_[2 * N + c],
                                                    history_[3 * N + c], phase_);
            if (glideFramesLeft_ != 0) {
                speed_ = glideFramesLeft_ == 1 ? targetSpeed_ : speed_ + speedStep_;
                --glideFramesLeft_;
            }
            phase_ += speed_;
        }
    }

    [[nodiscard]] float speed() const noexcept { return speed_; }
    [[nodiscard]] float targetSpeed() const noexcept { return targetSpeed_; }
    [[nodiscard]] float phase() const noexcept { return phase_; }
    [[nodiscard]] float bendFactor() const noexcept { return bendFactor_; }
    [[nodiscard]] std::uint64_t glideFramesLeft() const noexcept { return glideFramesLeft_; }

private:
    // At t = 0 the interpolator gives y[0]: the outputs are y[1] and y[2] of
    // the window, then n − 2 source frames as they are; two more frames are
    // taken as the look-ahead of the next window.
    template <std::size_t N, class Source>
    void renderUnity(float* out, std::uint64_t n, Source& source) noexcept
    {
        for (std::size_t c = 0; c < 2 * N; ++c)
            out[c] = history_[2 * N + c];
        std::array<float, 2 * N> lookAhead{};
        take<N>(out + 2 * N, n - 2, source);
        take<N>(lookAhead.data(), 2, source);
        for (std::size_t c = 0; c < 2 * N; ++c) {
            history_[c] = out[(n - 2) * N + c];
            history_[2 * N + c] = lookAhead[c];
        }
    }

    // m outputs at a fixed speed. The phase steps as in the loop of render
    // (phase − floor(phase) is exact below 2^24, as repeated subtraction of
    // 1 is, and subtracting 0 changes nothing); a first pass steps it alone
    // and notes each output's window and fraction, so that the second,
    // interpolating over the window followed by the frames consumed, carries
    // no dependency from one output to the next.
    template <std::size_t N, class Source>
    void renderSteady(float* out, std::uint64_t m, Source& source) noexcept
    {
        std::array<std::uint32_t, steadyWindowFrames> first;
        std::array<float, steadyWindowFrames> fraction;
        float const speed = speed_;
        float phase = phase_;
        auto consumed = static_cast<std::uint32_t>(phase); // floor: the phase is not negative
        phase -= static_cast<float>(consumed);
        first[0] = consumed;
        fraction[0] = phase;
        phase += speed;
        // From here on the phase lies in [speed, speed + 1], so its whole part
        // is floor(speed) or one more: both next phases are computed at once
        // and one is chosen, which keeps the chain from one output to the
        // next short. Should a sum ever round up to floor(speed) + 2, the
        // stretch is stepped again with the whole part taken directly.
        auto const base = static_cast<std::uint32_t>(speed);
        auto const baseValue = static_cast<float>(base);
        float const start = phase;
        bool outside = false;
        for (std::uint64_t i = 1; i < m; ++i) {
            float const above = phase - baseValue;
            bool const carry = above >= 1.0F;
            float const carried = above - 1.0F;
            float const next = above + speed;
            float const nextCarried = carried + speed;
            outside |= carried >= 1.0F;
            consumed += base + static_cast<std::uint32_t>(carry);
            first[i] = consumed;
            fraction[i] = carry ? carried : above;
            phase = carry ? nextCarried : next;
        }
        if (outside) {
            consumed = first[0];
            phase = start;
            for (std::uint64_t i = 1; i < m; ++i) {
                auto const whole = static_cast<std::uint32_t>(phase);
                consumed += whole;
                phase -= static_cast<float>(whole);
                first[i] = consumed;
                fraction[i] = phase;
                phase += speed;
            }
        }
        phase_ = phase;
        std::array<float, (4 + steadyWindowFrames) * N> window;
        std::copy_n(history_.data(), 4 * N, window.data());
        take<N>(window.data() + 4 * N, consumed, source);
        for (std::uint64_t i = 0; i < m; ++i) {
            float const* y = window.data() + std::size_t{first[i]} * N;
            for (std::size_t c = 0; c < N; ++c)
                out[i * N + c] = detail::catmullRom(y[c], y[N + c], y[2 * N + c], y[3 * N + c], fraction[i]);
        }
        std::copy_n(window.data() + std::size_t{consumed} * N, 4 * N, history_.data());
    }

    // The next `count` source frames: the unread rest of the fetch block
    // first, then straight from the source.
    template <std::size_t N, class Source>
    void take(float* into, std::uint64_t count, Source& source) noexcept
    {
        auto const buffered = std::min(count, fetchFrames - fetchIndex_);
        std::copy_n(fetchBlock_.data() + fetchIndex_ * N, buffered * N, into);
        fetchIndex_ += buffered;
        if (count > buffered)
            source.fetch(Audio::InterleavedStaticBufferView<float, N>{count - buffered, into + buffered * N});
    }

    template <std::size_t N, class Source>
    void shiftIn(Source& source) noexcept
    {
        static_assert(N == 1 || N == 2);
        if (fetchIndex_ == fetchFrames) {
            source.fetch(Audio::InterleavedStaticBufferView<float, N>{fetchFrames, fetchBlock_.data()});
            fetchIndex_ = 0;
        }
        for (std::size_t k = 0; k < 3 * N; ++k)
            history_[k] = history_[k + N];
        for (std::size_t c = 0; c < N; ++c)
            history_[3 * N + c] = fetchBlock_[fetchIndex_ * N + c];
        ++fetchIndex_;
    }

    std::array<float, fetchFrames * 2> fetchBlock_{};
    std::uint64_t fetchIndex_ = fetchFrames;
    std::array<float, 4 * 2> history_{}; ///< y[-1], y[0], y[1], y[2], oldest first
    float phase_;
    float pitchFactor_;
    float targetSpeed_;
    float speed_;
    float speedStep_ = 0.0F;
    std::uint64_t glideFramesLeft_ = 0;
    float bendFactor_ = 1.0F;
};

} // namespace Vesk::DSP
