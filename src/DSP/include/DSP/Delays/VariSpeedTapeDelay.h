#pragma once

#include "DSP/Delays/Prefault.h"
#include "DSP/Delays/SincFilter.h"
#include "DSP/Delays/SrPushConverter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace Vesk::DSP
{
// The tape machine of the tape delay: a long multi-channel tape ring that the
// input is recorded onto at a variable speed (through an SrPushConverter), and
// four play heads that read it back at that speed with 6-point quintic
// B-spline interpolation plus filtered tape hiss. A speed change therefore
// changes the delay and bends the pitch of what is already on the tape.
//
// Per block of BlockLength frames the owner calls advanceRatioRamp(), then
// writeBlock() with the block's input and its wow/flutter factor, then
// readBlock() for each head it mixes.
template <std::uint64_t TapeLength, std::size_t Channels, std::size_t BlockLength>
class VariSpeedTapeDelay
{
    static_assert(TapeLength >= 1000 && TapeLength < (std::uint64_t{1} << 31), "tape length out of range");

public:
    static constexpr std::size_t headCount = 4;
    static constexpr std::size_t mirrorFrames = 6;
    static constexpr float minimumRatio = 0.001f;
    static constexpr float maximumRatio = 8.0f;
    // Output frames one converter call may produce: the converter's largest
    // ratio times the block. It also sets the slope of the converter's ratio
    // ramp inside a call.
    static constexpr std::size_t converterCapacity = std::size_t(SrPushConverter<Channels>::maximumRatio) * BlockLength;

    using Frames = std::array<float, BlockLength * Channels>;

    struct Head
    {
        double sampleRate = 0.0;
        double tapeLength = double(TapeLength);
        double recordPosition = 0.0;
        double ratio = 1.0;
        double playPosition = 0.0;
        double targetDistance = 0.0;
        bool gliding = false;
        double glideStep = 0.0;
        std::int32_t glideFramesRemaining = 0;
        double glideThreshold = 1.0;
        double glideTime = 0.005;
        std::int32_t lockoutFrames = 0;

        // Frames between record and play position, in [0, tape length).
        double distance() const noexcept { return wrap(recordPosition - playPosition, tapeLength); }
    };

    // A value that follows the tape speed: base * ratio, retargeted with a
    // linear ramp whenever the ratio or the base changes.
    struct SpeedFollower
    {
        float base = 1.0f;
        float target = 1.0f;
        float current = 1.0f;
        float step = 0.0f;
        std::uint64_t remaining = 0;
        std::uint64_t rampFrames = 0;

        float value() const noexcept { return current; }
    };

    // Throws std::invalid_argument for a sample rate that is not positive or a
    // null filter. Allocates and pre-faults the tape and hiss tracks.
    VariSpeedTapeDelay(float sampleRate, std::shared_ptr<const SincFilter> filter)
        : sampleRate_(checkedRate(sampleRate))
        , tape_(detail::prefaultedBuffer((TapeLength + mirrorFrames) * Channels))
        , noise_(detail::prefaultedBuffer((TapeLength + mirrorFrames) * Channels))
        , converter_(std::move(filter))
        , converterOutput_(detail::prefaultedBuffer(converterCapacity * Channels))
    {
        for (std::size_t h = 0; h < headCount; ++h)
        {
            Head& head = heads_[h];
            head.sampleRate = double(sampleRate_);
            head.targetDistance = 4800.0 * double(h + 1);
            head.playPosition = wrap(double(recordPosition_) - head.targetDistance, head.tapeLength);
        }
        followers_[0].rampFrames = std::uint64_t(std::floor(0.1 * double(sampleRate_)));
        followers_[1].rampFrames = std::uint64_t(std::floor(0.01 * double(sampleRate_)));
    }

    // Sets the tape speed as a playback ratio, clamped to [0.001, 8] (a NaN is
    // ignored). The speed ramps linearly in the ratio at 6 octaves per second
    // when speeding up and 3 when slowing down; the speed followers retarget.
    void setRatio(float ratio) noexcept
    {
        if (std::isnan(ratio))
            return;
        const float r = std::clamp(ratio, minimumRatio, maximumRatio);
        if (r == ratio_.current)
        {
            ratio_.target = r;
            ratio_.remaining = 0;
        }
        else
        {
            ratio_.target = r;
            const float octavesPerSecond = r > ratio_.current ? 6.0f : 3.0f;
            const float length = std::fabs(std::log2(r / ratio_.current)) / octavesPerSecond * sampleRate_;
            ratio_.remaining = std::uint64_t(std::floor(length));
            if (ratio_.remaining > 0)
                ratio_.step = (r - ratio_.current) / length;
            else
                ratio_.current = r;
        }
        targetRatio_ = r;
        for (SpeedFollower& follower : followers_)
            retarget(follower);
    }

    // Sets the base of speed follower 0 (100 ms ramp) or 1 (10 ms ramp).
    void setSpeedFollowerBase(std::size_t index, float base) noexcept
    {
        if (index >= followers_.size() || !std::isfinite(base))
            return;
        followers_[index].base = base;
        retarget(followers_[index]);
    }

    // Advances the speed ramp and the speed followers by one block.
    void advanceRatioRamp() noexcept
    {
        advance(ratio_.remaining, ratio_.current, ratio_.step, ratio_.target);
        for (SpeedFollower& follower : followers_)
            advance(follower.remaining, follower.current, follower.step, follower.target);
    }

    // Records one block of interleaved input at the current speed times the
    // owner's wow/flutter factor (the converter's ratio, clamped to [1/128, 128]).
    void writeBlock(std::span<const float, BlockLength * Channels> input, float speedFactor) noexcept
    {
        double ratio = double(ratio_.current) * double(speedFactor);
        if (!std::isfinite(ratio))
            ratio = double(ratio_.current);
        const auto produced = converter_.process(input.data(), BlockLength, converterOutput_.data(), converterCapacity, ratio);
        for (std::size_t f = 0; f < produced.framesGenerated; ++f)
        {
            const float* frame = converterOutput_.data() + f * Channels;
            std::copy(frame, frame + Channels, tape_.data() + recordPosition_ * Channels);
            if (recordPosition_ < mirrorFrames)
                std::copy(frame, frame + Channels, tape_.data() + (recordPosition_ + TapeLength) * Channels);
            if (++recordPosition_ == TapeLength)
                recordPosition_ = 0;
        }
    }

    // Plays BlockLength frames of head `index` (0 to 3) into `out`, interleaved.
    void readBlock(std::size_t index, Frames& out) noexcept
    {
        if (index >= headCount)
        {
            out.fill(0.0f);
            return;
        }
        Head& head = heads_[index];
        const double length = head.tapeLength;
        head.recordPosition = std::fmod(double(recordPosition_), length);
        head.ratio = double(ratio_.current);
        const double ratio = head.ratio;

        for (std::size_t f = 0; f < BlockLength; ++f)
        {
            bool locked = false;
            if (head.lockoutFrames > 0)
                locked = --head.lockoutFrames > 0;

            if (head.gliding)
            {
                head.playPosition += ratio - head.glideStep;
                if (head.glideFramesRemaining-- <= 1)
                    head.gliding = false;
            }
            else
            {
                if (head.glideThreshold > 0.0 && !locked)
                {
                    const double distance = wrap(head.recordPosition - head.playPosition, length);
                    if (std::fabs(distance - head.targetDistance) > head.glideThreshold)
                    {
                        const double glideFrames = std::clamp(head.glideTime * head.sampleRate, 1.0, 1e9);
                        head.glideStep = (head.targetDistance - distance) / glideFrames;
                        head.glideFramesRemaining = std::int32_t(glideFrames);
                        head.lockoutFrames = std::int32_t(1.5 * glideFrames);
                        head.gliding = true;
                    }
                }
                head.playPosition += ratio;
            }
            head.recordPosition = wrap(head.recordPosition + ratio, length);
            head.playPosition = wrap(head.playPosition, length);

            const double floorPosition = std::floor(head.playPosition);
            std::size_t i = std::size_t(floorPosition);
            if (i >= TapeLength)
                i -= TapeLength;
            const float t = float(head.playPosition - floorPosition);

            // Hiss repeats with the last head's distance (at least 1000 frames).
            const auto period = std::uint32_t(std::min(std::max(1000.0, std::floor(heads_[headCount - 1].distance())), double(TapeLength)));
            const std::size_t j = std::uint32_t(i) % period;

            for (std::size_t c = 0; c < Channels; ++c)
            {
                const float* y = tape_.data() + i * Channels + c;
                const float value = quinticBSpline(y[0], y[Channels], y[2 * Channels], y[3 * Channels], y[4 * Channels], y[5 * Channels], t);
                const float n0 = noise_[j * Channels + c];
                const float n = n0 + (noise_[(j + 1) * Channels + c] - n0) * t;
                NoiseFilter& filter = noiseFilters_[c];
                const float hiss = filter.b0 * n + filter.s1;
                filter.s1 = filter.s2 + filter.b1 * (n - hiss);
                filter.s2 = filter.b2 * n - filter.a2 * hiss;
                out[f * Channels + c] = value + noiseLevel_ * hiss;
            }
        }
    }

    // Head settings (owner): distance in frames kept between record and play
    // position, the distance error that starts a glide (0 or less: never), and
    // the glide time in seconds.
    void setHeadTargetDistance(std::size_t index, double frames) noexcept
    {
        if (index < headCount && std::isfinite(frames))
            heads_[index].targetDistance = frames;
    }
    void setHeadGlideThreshold(std::size_t index, double frames) noexcept
    {
        if (index < headCount && !std::isnan(frames))
            heads_[index].glideThreshold = frames;
    }
    void setHeadGlideTime(std::size_t index, double seconds) noexcept
    {
        if (index < headCount && std::isfinite(seconds))
            heads_[index].glideTime = seconds;
    }
    // Moves head `index` to a new distance: its present distance glides
    // linearly to `frames` over `glideFrames` frames (at least 1), the head
    // plays at the tape speed minus the glide's step meanwhile, and a running
    // correction lock-out is cleared.
    void retargetHead(std::size_t index, double frames, double glideFrames) noexcept
    {
        if (index >= headCount || !std::isfinite(frames) || !(glideFrames >= 1.0))
            return;
        Head& head = heads_[index];
        const double length = std::min(glideFrames, 1e9);
        head.targetDistance = frames;
        head.glideStep = (frames - head.distance()) / length;
        head.glideFramesRemaining = std::int32_t(length);
        head.gliding = true;
        head.lockoutFrames = 0;
    }

    // Hiss (owner, off the audio thread): the noise track holds TapeLength
    // interleaved frames; the mirror frames are filled here.
    void setNoiseTrack(std::span<const float> frames)
    {
        if (frames.size() != TapeLength * Channels)
            throw std::invalid_argument("noise track must hold one frame per tape frame");
        std::copy(frames.begin(), frames.end(), noise_.begin());
        std::copy(frames.begin(), frames.begin() + mirrorFrames * Channels, noise_.begin() + TapeLength * Channels);
    }
    // Fills the noise track in place from next(), one sample per call in
    // interleaved order, and mirrors its first frames; no second buffer.
    template <typename Next>
    void fillNoiseTrack(Next&& next)
    {
        for (std::size_t i = 0; i < TapeLength * Channels; ++i)
            noise_[i] = next();
        std::copy(noise_.begin(), noise_.begin() + mirrorFrames * Channels, noise_.begin() + TapeLength * Channels);
    }
    std::span<const float> noiseTrack() const noexcept { return noise_; }

    // Second-order section y = b0 n + s1, s1 = s2 + b1 (n - y), s2 = b2 n - a2 y.
    // setNoiseFilter starts the section from rest; setNoiseFilterCoefficients
    // changes the coefficients of a running one and keeps its states.
    void setNoiseFilter(std::size_t channel, float b0, float b1, float b2, float a2) noexcept
    {
        if (channel < Channels)
            noiseFilters_[channel] = NoiseFilter{b0, b1, b2, a2, 0.0f, 0.0f};
    }
    void setNoiseFilterCoefficients(std::size_t channel, float b0, float b1, float b2, float a2) noexcept
    {
        if (channel >= Channels)
            return;
        NoiseFilter& filter = noiseFilters_[channel];
        filter.b0 = b0;
        filter.b1 = b1;
        filter.b2 = b2;
        filter.a2 = a2;
    }
    void setNoiseLevel(float level) noexcept
    {
        if (std::isfinite(level))
            noiseLevel_ = level;
    }

    float sampleRate() const noexcept { return sampleRate_; }
    float noiseLevel() const noexcept { return noiseLevel_; }
    float currentRatio() const noexcept { return ratio_.current; }
    float targetRatio() const noexcept { return targetRatio_; }
    std::uint64_t ratioRampRemaining() const noexcept { return ratio_.remaining; }
    std::uint64_t recordPosition() const noexcept { return recordPosition_; }
    const Head& head(std::size_t index) const noexcept { return heads_[std::min(index, headCount - 1)]; }
    const SpeedFollower& speedFollower(std::size_t index) const noexcept { return followers_[std::min<std::size_t>(index, 1)]; }

private:
    struct Ramp
    {
        float target = 1.0f;
        float current = 1.0f;
        float step = 0.0f;
        std::uint64_t remaining = 0;
    };
    struct NoiseFilter
    {
        float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a2 = 0.0f;
        float s1 = 0.0f, s2 = 0.0f;
    };

    static float checkedRate(float sampleRate)
    {
        if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate))
            throw std::invalid_argument("tape delay needs a positive sample rate");
        return sampleRate;
    }

    static double wrap(double position, double length) noexcept
    {
        if (position >= length)
            position -= length;
        else if (position < 0.0)
            position += length;
        if (position >= 0.0 && position < length)
            return position;
        position = std::fmod(position, length); // far out of range (or NaN)
        if (position < 0.0)
            position += length;
        return position >= 0.0 && position < length ? position : 0.0;
    }

    static void advance(std::uint64_t& remaining, float& current, float step, float target) noexcept
    {
        if (remaining == 0)
            return;
        const std::uint64_t was = remaining;
        remaining = was > BlockLength ? was - BlockLength : 0;
        current += float(BlockLength) * step;
        if (was <= BlockLength)
            current = target;
    }

    void retarget(SpeedFollower& follower) const noexcept
    {
        const float value = follower.base * targetRatio_;
        if (value == follower.current)
        {
            follower.target = value;
            follower.remaining = 0;
            return;
        }
        follower.target = value;
        follower.remaining = follower.rampFrames;
        if (follower.rampFrames > 0)
            follower.step = (value - follower.current) / float(follower.rampFrames);
        else
            follower.current = value;
    }

    // 6-point quintic B-spline between y2 and y3 at fraction t.
    static float quinticBSpline(float y0, float y1, float y2, float y3, float y4, float y5, float t) noexcept
    {
        const float c0 = (y0 + y4) * (1.0f / 120.0f) + (y1 + y3) * (13.0f / 60.0f) + y2 * (11.0f / 20.0f);
        const float c1 = (y4 - y0) * (1.0f / 24.0f) + (y3 - y1) * (5.0f / 12.0f);
        const float c2 = (y0 + y4) * (1.0f / 12.0f) + (y1 + y3) * (1.0f / 6.0f) - y2 * 0.5f;
        const float c3 = (y4 - y0) * (1.0f / 12.0f) - (y3 - y1) * (1.0f / 6.0f);
        const float c4 = (y0 + y4) * (1.0f / 24.0f) - (y1 + y3) * (1.0f / 6.0f) + y2 * 0.25f;
        const float c5 = (y5 - y0) * (1.0f / 120.0f) + (y1 - y4) * (1.0f / 24.0f) + (y3 - y2) * (1.0f / 12.0f);
        return c0 + t * (c1 + t * (c2 + t * (c3 + t * (c4 + t * c5))));
    }

    float sampleRate_;
    std::vector<float> tape_;
    std::vector<float> noise_;
    Ramp ratio_;
    std::array<Head, headCount> heads_{};
    std::uint64_t recordPosition_ = 0;
    SrPushConverter<Channels> converter_;
    std::vector<float> converterOutput_;
    std::array<SpeedFollower, 2> followers_{};
    float targetRatio_ = 1.0f;
    std::array<NoiseFilter, Channels> noiseFilters_{};
    float noiseLevel_ = 0.0f;
};
} // namespace Vesk::DSP
