#pragma once

// The resampler of a sample voice: plays source frames at a speed through the
// four-point Catmull-Rom interpolator, gliding linearly to a new speed over
// 480 output frames.
//
// Source: fetch(InterleavedStaticBufferView<float, N>) fills the view with the
// next source frames (zeros past the end), as SampleVoiceStraight does.

#include "Audio/BufferView.h"
#include "DSP/detail/CatmullRom.h"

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

    /// Renders n interleaved frames of N channels into `out`.
    template <std::size_t N, class Source>
    void render(float* out, std::uint64_t n, Source& source) noexcept
    {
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
