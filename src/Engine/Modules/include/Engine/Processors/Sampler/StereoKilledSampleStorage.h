#pragma once

// The faded-out tails of voices stolen to make room for new ones, mixed into
// the blocks that follow the steal.

#include "Audio/BufferView.h"
#include "DSP/Sampler/AhdsrCurve.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Vesk::Engine {

template <std::size_t TailFrames>
class StereoKilledSampleStorage {
public:
    static constexpr std::size_t tailFrames = TailFrames;

    /// Allocates and zeroes the ring and fills the fade window.
    StereoKilledSampleStorage() : ring_(std::make_unique<Frame[]>(2 * TailFrames))
    {
        for (std::size_t i = 0; i < TailFrames; ++i)
            fadeWindow_[i] =
                DSP::detail::quarterSine(static_cast<float>(TailFrames - i) / static_cast<float>(TailFrames + 1));
    }

    /// Fade-out gain of tail frame i.
    [[nodiscard]] float fadeWindow(std::size_t i) const noexcept { return fadeWindow_[i]; }
    [[nodiscard]] std::uint64_t pendingFrames() const noexcept { return pendingFrames_; }

    /// Adds the next frames of a stolen voice (interleaved stereo, at most
    /// TailFrames are used) scaled by its channel gains and faded out, on top
    /// of any tail still playing; the store then plays TailFrames frames.
    void addTail(Audio::InterleavedStaticBufferView<float const, 2> tail, float gainLeft, float gainRight) noexcept
    {
        auto const frames = std::min<std::uint64_t>(tail.frames, TailFrames);
        for (std::uint64_t k = 0; k < frames; ++k) {
            auto& frame = ring_[(readPosition_ + k) % TailFrames];
            frame.left += tail(k, 0) * gainLeft * fadeWindow_[k];
            frame.right += tail(k, 1) * gainRight * fadeWindow_[k];
        }
        std::copy(ring_.get(), ring_.get() + TailFrames, ring_.get() + TailFrames);
        pendingFrames_ = TailFrames;
    }

    /// Adds pending tail frames into the first frames of the view.
    void renderInPlace(Audio::DiscreteStaticBufferView<float, 2> out) noexcept
    {
        if (pendingFrames_ == 0)
            return;
        auto const m = std::min(pendingFrames_, out.frames);
        float* left = out.channel(0);
        float* right = out.channel(1);
        Frame const* source = ring_.get() + readPosition_; // contiguous thanks to the mirror copy
        for (std::uint64_t i = 0; i < m; ++i) {
            left[i] += source[i].left;
            right[i] += source[i].right;
        }
        // Frames outside the pending window stay zero, which addTail relies on.
        for (std::uint64_t i = 0; i < m; ++i)
            ring_[(readPosition_ + i) % TailFrames] = Frame{};
        readPosition_ = (readPosition_ + m) % TailFrames;
        pendingFrames_ -= m;
    }

private:
    struct alignas(8) Frame {
        float left = 0.0F;
        float right = 0.0F;
    };

    std::unique_ptr<Frame[]> ring_; ///< TailFrames ring frames, then their mirror copy
    std::array<float, TailFrames> fadeWindow_{};
    std::uint64_t readPosition_ = 0;
    std::uint64_t pendingFrames_ = 0;
};

} // namespace Vesk::Engine
