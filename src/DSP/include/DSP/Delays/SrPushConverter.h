#pragma once

#include "DSP/Delays/SincFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Vesk::DSP
{
namespace detail
{
// Fixed-point filter index with 12 fractional bits, as the libsamplerate sinc
// converter keeps it.
inline constexpr int sincShiftBits = 12;
inline constexpr std::int64_t sincFractionMask = (std::int64_t{1} << sincShiftBits) - 1;
inline constexpr float sincFractionScale = 1.0f / float(std::int64_t{1} << sincShiftBits);

// Nearest fixed-point value of a non-negative number (inline, unlike lrint).
inline std::int64_t toFixedPoint(double value) noexcept
{
    return std::int64_t(value * double(1 << sincShiftBits) + 0.5);
}

// Largest filter index of the left wing (its start is kept below one increment,
// so the centre tap always belongs to exactly one wing).
inline std::int64_t sincStartIndex(double position, double floatIncrement, std::int64_t increment) noexcept
{
    return std::min(toFixedPoint(position * floatIncrement), increment - 1);
}

// One output frame of band-limited interpolation at `position` (in [0, 1))
// after the input frame `data` points at, for any ratio: the kernel is read at
// the fractional filter index 128 * min(1, ratio) per input sample, each
// coefficient interpolated linearly from the difference table, and the sum is
// scaled by min(1, ratio). `data` must have lastIndex / (increment * ratio)
// frames before it and one more than that after it.
template <std::size_t Channels>
void sincFrameGeneric(const SincFilter& filter, const float* data, double position, double ratio, float* out) noexcept
{
    const float* coefficients = filter.coefficients().data();
    const float* differences = filter.differences().data();
    const double floatIncrement = double(filter.increment()) * std::min(1.0, ratio);
    const std::int64_t increment = toFixedPoint(floatIncrement);
    const std::int64_t start = sincStartIndex(position, floatIncrement, increment);
    const std::int64_t maxIndex = std::int64_t(filter.lastIndex()) << sincShiftBits;

    std::array<float, Channels> sum{};
    auto tap = [&](std::int64_t filterIndex, const float* frame) {
        const auto index = std::size_t(filterIndex >> sincShiftBits);
        const float fraction = float(filterIndex & sincFractionMask) * sincFractionScale;
        const float coefficient = coefficients[index] + fraction * differences[index];
        for (std::size_t c = 0; c < Channels; ++c)
            sum[c] += coefficient * frame[c];
    };

    // Left wing: the current frame and those before it, farthest first.
    std::int64_t filterIndex = start;
    std::int64_t count = (maxIndex - filterIndex) / increment;
    filterIndex += count * increment;
    const float* frame = data - count * std::int64_t(Channels);
    do
    {
        tap(filterIndex, frame);
        filterIndex -= increment;
        frame += Channels;
    } while (filterIndex >= 0);

    // Right wing: the frames after the current one, farthest first.
    filterIndex = increment - start;
    count = (maxIndex - filterIndex) / increment;
    filterIndex += count * increment;
    frame = data + (1 + count) * std::int64_t(Channels);
    do
    {
        tap(filterIndex, frame);
        filterIndex -= increment;
        frame -= Channels;
    } while (filterIndex > 0);

    const float scale = float(floatIncrement / double(filter.increment()));
    for (std::size_t c = 0; c < Channels; ++c)
        out[c] = sum[c] * scale;
}

// The same frame for ratios of 1 or more, where the filter index moves by whole
// input samples: the taps of each wing are contiguous in the phase-ordered
// tables. Equal to sincFrameGeneric for kernels whose last two entries are 0.
template <std::size_t Channels>
void sincFramePhased(const SincFilter& filter, const float* data, double position, float* out) noexcept
{
    const auto taps = std::int64_t(filter.halfLength());
    const float* phaseCoefficients = filter.phaseCoefficients().data();
    const float* phaseDifferences = filter.phaseDifferences().data();
    const std::int64_t increment = std::int64_t(filter.increment()) << sincShiftBits;
    const std::int64_t start = sincStartIndex(position, double(filter.increment()), increment);

    std::array<float, Channels> sum{};
    auto wing = [&](std::int64_t filterIndex, std::int64_t firstTap, const float* frame, std::int64_t stride) {
        const std::int64_t row = (filterIndex >> sincShiftBits) * taps;
        const float fraction = float(filterIndex & sincFractionMask) * sincFractionScale;
        for (std::int64_t k = firstTap; k < taps; ++k, frame += stride)
        {
            const float coefficient = phaseCoefficients[row + k] + fraction * phaseDifferences[row + k];
            for (std::size_t c = 0; c < Channels; ++c)
                sum[c] += coefficient * frame[c];
        }
    };
    const auto channels = std::int64_t(Channels);
    wing(start, 0, data, -channels);
    const std::int64_t right = increment - start;
    if (right == increment) // the first right tap is a whole input sample away: phase 0, tap 1
        wing(0, 1, data + channels, channels);
    else
        wing(right, 0, data + channels, channels);

    for (std::size_t c = 0; c < Channels; ++c)
        out[c] = sum[c];
}
} // namespace detail

// A push-mode variable-ratio sample-rate converter: band-limited interpolation
// with a windowed-sinc kernel in the manner of libsamplerate's sinc converter.
// The owner pushes interleaved input frames with a ratio (output rate / input
// rate) and receives as many output frames as the ratio yields so far. The
// input is kept in an internal ring until the kernel has passed it; the
// fractional input position and the ratio carry over to the next call. When the
// ratio differs from the previous call's, it moves linearly across the call:
// output frame k uses previous + k * (ratio - previous) / outputCapacity.
template <std::size_t Channels>
class SrPushConverter
{
public:
    static constexpr double minimumRatio = 1.0 / 128.0;
    static constexpr double maximumRatio = 128.0;

    struct Result
    {
        std::size_t framesUsed = 0;
        std::size_t framesGenerated = 0;
    };

    // Throws std::invalid_argument for a null filter.
    explicit SrPushConverter(std::shared_ptr<const SincFilter> filter)
        : filter_(checked(std::move(filter)))
        , ring_(Channels * std::max<std::size_t>(3 * (filter_->coefficients().size() / filter_->increment()) * 128 + 1, 4096) + 3, 0.0f)
        , ringFrames_(ring_.size() / Channels)
        , historyFrames_(lookaheadFrames(minimumRatio))
    {
        if (ringFrames_ < 2 * historyFrames_ + 2)
            throw std::invalid_argument("sinc filter too long for the converter's ring");
        current_ = end_ = historyFrames_;
    }

    // Converts as much of `input` (interleaved, inputFrames frames) as the ring
    // takes into at most outputCapacity frames at `output`. The ratio is clamped
    // to [1/128, 128]; a NaN ratio repeats the previous one. Never allocates.
    Result process(const float* input, std::size_t inputFrames, float* output, std::size_t outputCapacity, double ratio) noexcept
    {
        if (std::isnan(ratio))
            ratio = previousRatio_ >= minimumRatio ? previousRatio_ : 1.0;
        ratio = std::clamp(ratio, minimumRatio, maximumRatio);
        if (previousRatio_ < minimumRatio)
            previousRatio_ = ratio;

        const double previous = previousRatio_;
        const bool ramping = std::fabs(ratio - previous) > 1e-10 && outputCapacity > 0;
        const std::size_t lookahead = lookaheadFrames(std::min(previous, ratio));

        Result result;
        for (;;)
        {
            result.framesUsed += load(input + result.framesUsed * Channels, inputFrames - result.framesUsed);
            while (result.framesGenerated < outputCapacity && end_ - current_ > lookahead)
            {
                const double r = ramping ? previous + double(result.framesGenerated) * (ratio - previous) / double(outputCapacity) : ratio;
                const float* frame = ring_.data() + current_ * Channels;
                float* out = output + result.framesGenerated * Channels;
                if (r >= 1.0)
                    detail::sincFramePhased<Channels>(*filter_, frame, position_, out);
                else
                    detail::sincFrameGeneric<Channels>(*filter_, frame, position_, r, out);
                ++result.framesGenerated;

                position_ += 1.0 / r;
                const double whole = std::floor(position_);
                current_ += std::size_t(whole);
                position_ -= whole;
            }
            if (result.framesGenerated == outputCapacity || result.framesUsed == inputFrames)
                break;
        }
        previousRatio_ = ratio;
        return result;
    }

    double previousRatio() const noexcept { return previousRatio_; }
    std::size_t ringLength() const noexcept { return ring_.size(); }
    const SincFilter& filter() const noexcept { return *filter_; }

private:
    static std::shared_ptr<const SincFilter> checked(std::shared_ptr<const SincFilter> filter)
    {
        if (!filter)
            throw std::invalid_argument("sample-rate converter needs a sinc filter");
        return filter;
    }

    // Input frames that must lie ahead of the current one before a frame is
    // produced at the given (smallest) ratio of the call; also the history
    // the left wing reaches back at that ratio.
    std::size_t lookaheadFrames(double ratio) const noexcept
    {
        double count = double(filter_->lastIndex() + 2) / double(filter_->increment());
        if (ratio < 1.0)
            count /= ratio;
        return std::size_t(std::lrint(count)) + 1;
    }

    // Appends up to `frames` input frames, first moving the live part of the
    // ring (the history the kernel still needs and the unread input) to its
    // start when the end is reached.
    std::size_t load(const float* input, std::size_t frames) noexcept
    {
        if (frames == 0)
            return 0;
        if (end_ + frames > ringFrames_)
        {
            const std::size_t from = current_ - historyFrames_;
            std::memmove(ring_.data(), ring_.data() + from * Channels, (end_ - from) * Channels * sizeof(float));
            current_ -= from;
            end_ -= from;
        }
        const std::size_t count = std::min(frames, ringFrames_ - end_);
        std::memcpy(ring_.data() + end_ * Channels, input, count * Channels * sizeof(float));
        end_ += count;
        return count;
    }

    std::shared_ptr<const SincFilter> filter_;
    std::vector<float> ring_;
    std::size_t ringFrames_;
    std::size_t historyFrames_;
    std::size_t current_ = 0; // frame the fractional position counts from
    std::size_t end_ = 0;     // one past the last input frame
    double position_ = 0.0;   // fractional input position after current_, in [0, 1)
    double previousRatio_ = 0.0;
};
} // namespace Vesk::DSP
