#pragma once

// The source side of a sample voice: fetches the frames of its play range
// from a stream reader, looping with a crossfade.
//
// Source: readSamples(start, InterleavedStaticBufferView<float, N>) copies the
// frames held contiguously from start, zero-fills the rest and returns how
// many it copied; framesAt(frame) views the frames held contiguously from a
// frame (empty when none). Predictor: a public `position`, kept on the next
// frame to fetch.

#include "Audio/BufferView.h"
#include "DSP/Sampler/LoopRange.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace Vesk::DSP {

template <class Source, class Predictor>
class SampleVoiceStraight {
public:
    SampleVoiceStraight(Source& source, Predictor& predictor, std::uint64_t playStart, std::uint64_t playEnd,
                        LoopRange const& loop) noexcept
        : source_(&source), predictor_(&predictor), playEnd_(playEnd), playStart_(playStart), position_(playStart),
          loop_(loop)
    {
        // A loop that ends before it starts plays as no loop.
        looping_ = loop.mode == LoopMode::loop && loop.start <= loop.end;
        if (looping_)
            crossfadeLength_ = std::min({loop.start, loop.windowSize, loop.end - loop.start + 1});
        float const k = loop.windowCurveFactor;
        curve_ = {k, 0.0706984997F * k, -0.640510678F * k, 1.56981218F * k};
        predictor_->position = playStart;
    }

    /// The crossfade gain G(x) = (1 − k) x + k S(x), S a polynomial for sin(πx/2).
    [[nodiscard]] float crossfadeGain(float x) const noexcept
    {
        float const x2 = x * x;
        return (1.0F - curve_[0]) * x + x * (curve_[3] + x2 * (curve_[2] + x2 * curve_[1]));
    }

    /// Fills `out` with the next source frames: zeros (and playing() false)
    /// once the play range ends or the reader lacks data.
    template <std::size_t N>
    void fetch(Audio::InterleavedStaticBufferView<float, N> out) noexcept
    {
        if (looping_) {
            fetchFramesLoop(out);
            return;
        }
        std::uint64_t got = 0;
        if (playing_ && position_ <= playEnd_) {
            auto const wanted = std::min<std::uint64_t>(out.frames, playEnd_ - position_ + 1);
            got = source_->readSamples(position_, Audio::InterleavedStaticBufferView<float, N>{wanted, out.data});
            advance(got);
        }
        if (got < out.frames) {
            std::fill(out.data + got * N, out.data + out.frames * N, 0.0F);
            playing_ = false;
        }
    }

    [[nodiscard]] bool playing() const noexcept { return playing_; }
    [[nodiscard]] bool sourceFailed() const noexcept { return sourceFailed_; }
    [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
    [[nodiscard]] std::uint64_t playStart() const noexcept { return playStart_; }
    [[nodiscard]] bool crossfadeIdle() const noexcept { return crossfadeIdle_; }
    [[nodiscard]] std::uint64_t crossfadeLength() const noexcept { return crossfadeLength_; }
    [[nodiscard]] LoopRange const& loop() const noexcept { return loop_; }

private:
    void advance(std::uint64_t frames) noexcept
    {
        position_ += frames;
        predictor_->position += frames;
    }
    void jumpToLoopStart() noexcept
    {
        position_ = loop_.start;
        predictor_->position = loop_.start;
    }

    void fail(float* rest, float* end) noexcept
    {
        std::fill(rest, end, 0.0F);
        playing_ = false;
        sourceFailed_ = true;
    }

    // Reads `count` frames plainly; false (and the rest zeroed) when the
    // reader lacked some.
    template <std::size_t N>
    bool readPlain(float* at, std::uint64_t count, float* end) noexcept
    {
        auto const got = source_->readSamples(position_, Audio::InterleavedStaticBufferView<float, N>{count, at});
        advance(got);
        if (got < count) {
            fail(at + got * N, end);
            return false;
        }
        return true;
    }

    template <std::size_t N>
    void fetchFramesLoop(Audio::InterleavedStaticBufferView<float, N> out) noexcept
    {
        float* const end = out.data + out.frames * N;
        if (!playing_) {
            std::fill(out.data, end, 0.0F);
            return;
        }
        auto const length = crossfadeLength_;
        auto const regionStart = loop_.end - length + 1;
        std::uint64_t done = 0;
        while (done < out.frames) {
            float* const at = out.data + done * N;
            auto const asked = out.frames - done;
            if (position_ > loop_.end) {
                jumpToLoopStart();
                continue;
            }
            if (position_ < regionStart) {
                auto const count = std::min(asked, regionStart - position_);
                if (!readPlain<N>(at, count, end))
                    return;
                done += count;
                if (position_ > loop_.end) {
                    jumpToLoopStart();
                } else if (position_ == regionStart) {
                    crossfadeLeft_ = length;
                    fadeOut_ = 1.0F;
                    fadeIn_ = 0.0F;
                    fadeStep_ = 1.0F / static_cast<float>(length + 1);
                    crossfadeIdle_ = false;
                }
                continue;
            }
            auto const toLoopEnd = loop_.end - position_ + 1;
            if (crossfadeLeft_ == 0) {
                // A pass that entered the region without arming the crossfade
                // (it started inside it, or the crossfade spans the whole
                // loop) plays plainly to the loop end.
                auto const count = std::min(asked, toLoopEnd);
                if (!readPlain<N>(at, count, end))
                    return;
                done += count;
                continue;
            }
            auto const pre = loop_.start - toLoopEnd;
            auto const tail = source_->framesAt(position_);
            auto const before = source_->framesAt(pre);
            if (tail.frames == 0 || before.frames == 0 || tail.channels != N || before.channels != N) {
                advance(std::min(toLoopEnd, asked));
                fail(at, end);
                return;
            }
            auto const count = std::min({crossfadeLeft_, asked, toLoopEnd, tail.frames, before.frames});
            for (std::uint64_t i = 0; i < count; ++i) {
                fadeIn_ += fadeStep_;
                fadeOut_ -= fadeStep_;
                float const gainIn = crossfadeGain(fadeIn_);
                float const gainOut = crossfadeGain(fadeOut_);
                for (std::size_t c = 0; c < N; ++c)
                    at[i * N + c] = gainIn * before.data[i * N + c] + gainOut * tail.data[i * N + c];
            }
            crossfadeLeft_ -= count;
            if (crossfadeLeft_ == 0)
                crossfadeIdle_ = true;
            advance(count);
            done += count;
        }
    }

    Source* source_;
    Predictor* predictor_;
    std::uint64_t playEnd_;
    std::uint64_t playStart_;
    std::uint64_t position_;
    std::uint64_t crossfadeLength_ = 0;
    bool playing_ = true;
    bool sourceFailed_ = false;
    bool looping_ = false;
    LoopRange loop_;
    bool crossfadeIdle_ = true;
    float fadeOut_ = 1.0F;
    float fadeIn_ = 0.0F;
    float fadeStep_ = 0.0F;
    std::uint64_t crossfadeLeft_ = 0;
    std::array<float, 4> curve_{};
};

} // namespace Vesk::DSP
