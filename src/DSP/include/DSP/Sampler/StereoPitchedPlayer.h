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

/// A playback speed held in [2^-24, 2^16] (NaN plays at 1): the interpolation
/// step must end and the frame counts derived from it must stay finite.
constexpr float clampSpeed(float speed) noexcept
{
    constexpr float slowest = 1.0F / 16777216.0F;
    constexpr float fastest = 65536.0F;
    if (!(speed == speed))
        return 1.0F;
    return speed < slowest ? slowest : speed > fastest ? fastest : speed;
}

class StereoPitchedPlayer {
public:
    static constexpr std::uint64_t fetchFrames = 16;
    static constexpr std::uint64_t glideFrames = 480;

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
        if (glideFramesLeft_ == 0 && speed_ == 1.0F && phase_ == 1.0F && n >= 5) {
            renderUnity<N>(out, n, source);
            return;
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
