/*
 * Wraps libsamplerate for streaming conversion of interleaved float frames. A handle owns the
 * library state together with its deleter, and ConverterState drives it block by block while
 * keeping its own account of how many input frames the library still holds. That account rests on
 * the ratio in effect for each output frame, so process() carries the last ratio from call to
 * call. A library error blocks further processing until reset().
 */
#include "DSP/SampleRateConverter.h"

#include <samplerate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace Vesk::DSP
{
namespace LibSampleRateSRC_detail
{
namespace
{
// libsamplerate accepts ratios from 1/256 to 256.
constexpr double kMaxRatio = 256.0;

int libraryConverter(SampleRateConverterType type) noexcept
{
    switch (type)
    {
    case SampleRateConverterType::Linear: return SRC_LINEAR;
    case SampleRateConverterType::SincFastest: return SRC_SINC_FASTEST;
    case SampleRateConverterType::SincMedium: return SRC_SINC_MEDIUM_QUALITY;
    case SampleRateConverterType::SincBest: return SRC_SINC_BEST_QUALITY;
    case SampleRateConverterType::ZeroOrderHold:
    default: return SRC_ZERO_ORDER_HOLD;
    }
}

std::size_t kindIndex(SampleRateConverterType type) noexcept
{
    const int v = static_cast<int>(type);
    // Values outside the five kinds share entry 0, so the delay table is never indexed past its
    // end.
    return v >= 0 && v <= 4 ? static_cast<std::size_t>(v) : 0;
}

// Frames a fresh converter of this kind keeps back at ratio 1: fed minus
// produced once it runs steadily, measured on a mono converter fed silence.
double measureDelayAtUnitRatio(SampleRateConverterType type)
{
    int error = 0;
    SRC_STATE* state = src_new(libraryConverter(type), 1, &error);
    if (state == nullptr)
        return 0.0;
    // The output has four times the room of the input, so at ratio 1 output space does not limit a
    // call.
    std::array<float, 64> in{};
    std::array<float, 256> out{};
    double held = std::numeric_limits<double>::max();
    long fed = 0, produced = 0;
    for (int call = 0; call < 64; ++call)
    {
        SRC_DATA data{};
        data.data_in = in.data();
        data.input_frames = static_cast<long>(in.size());
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = 1.0;
        if (src_process(state, &data) != 0)
            break;
        fed += data.input_frames_used;
        produced += data.output_frames_gen;
        // The first 32 calls are warm-up. After that the smallest difference counts, because fed
        // minus produced can vary from call to call.
        if (call >= 32)
            held = std::min(held, static_cast<double>(fed - produced));
    }
    src_delete(state);
    // If no call got past the warm-up, held still has its start value and the delay is reported as
    // 0.
    return held == std::numeric_limits<double>::max() ? 0.0 : std::max(held, 0.0);
}

double delayAtUnitRatio(SampleRateConverterType type)
{
    static std::once_flag once;
    static std::array<double, 5> delays{};
    // The first caller pays for measuring all five kinds; concurrent callers wait, and later ones
    // just read the table.
    std::call_once(once, [] {
        for (std::size_t k = 0; k < delays.size(); ++k)
            delays[k] = measureDelayAtUnitRatio(static_cast<SampleRateConverterType>(k));
    });
    return delays[kindIndex(type)];
}

bool overlaps(const float* a, std::size_t aSamples, const float* b, std::size_t bSamples) noexcept
{
    if (aSamples == 0 || bSamples == 0)
        return false;
    // Compared as integers because ordering pointers into different arrays is unspecified. The
    // ranges are half open, so buffers that merely touch do not overlap.
    const auto pa = reinterpret_cast<std::uintptr_t>(a);
    const auto pb = reinterpret_cast<std::uintptr_t>(b);
    return pa < pb + bSamples * sizeof(float) && pb < pa + aSamples * sizeof(float);
}
} // namespace

void destroy_SRC_STATE_tag(void* state) noexcept
{
    src_delete(static_cast<SRC_STATE*>(state));
}

LibSampleRateSRC_tag construct_SRC_STATE_tag(std::size_t channels, SampleRateConverterType type)
{
    int error = 0;
    // libsamplerate asserts on 0 channels instead of reporting an error.
    SRC_STATE* state = channels != 0 && channels <= static_cast<std::size_t>(std::numeric_limits<int>::max())
                           ? src_new(libraryConverter(type), static_cast<int>(channels), &error)
                           : nullptr;
    if (state == nullptr || error != 0)
    {
        if (state != nullptr)
            src_delete(state);
        throw std::runtime_error("Unable to create sample rate converter");
    }
    return LibSampleRateSRC_tag(state, &destroy_SRC_STATE_tag);
}

ConverterState::ConverterState(LibSampleRateSRC_tag handle, std::size_t channels, SampleRateConverterType type)
    : m_handle(std::move(handle)), m_channels(channels), m_delayAtUnitRatio(delayAtUnitRatio(type))
{
}

std::pair<std::size_t, std::size_t> ConverterState::process(const float* in, std::size_t inFrames, float* out,
                                                            std::size_t outFrames, double ratio) noexcept
{
    auto* state = static_cast<SRC_STATE*>(get(m_handle));
    // The ratio test is negated so that NaN is refused too. Refusals up to the library call return
    // {0, 0} without setting m_error, so a later valid call still works.
    if (state == nullptr || m_error || (in == nullptr && inFrames > 0) || (out == nullptr && outFrames > 0) ||
        !(ratio >= 1.0 / kMaxRatio && ratio <= kMaxRatio))
        return {0, 0};
    constexpr std::size_t kMaxFrames = static_cast<std::size_t>(std::numeric_limits<long>::max());
    // Dividing the limit by the channel count keeps frames times channels from overflowing; the
    // max() avoids dividing by zero.
    if (inFrames > kMaxFrames / std::max<std::size_t>(m_channels, 1) || outFrames > kMaxFrames / std::max<std::size_t>(m_channels, 1))
        return {0, 0};
    if (overlaps(in, inFrames * m_channels, out, outFrames * m_channels))
        return {0, 0};
    // After reset() there is no previous ratio, so the first call starts at its own ratio instead
    // of ramping.
    if (m_lastRatio < 1.0 / kMaxRatio)
        m_lastRatio = ratio;

    SRC_DATA data{};
    data.data_in = in;
    data.data_out = out;
    data.input_frames = static_cast<long>(inFrames);
    data.output_frames = static_cast<long>(outFrames);
    // The stream is treated as endless: the converter keeps its tail for the next call.
    data.end_of_input = 0;
    data.src_ratio = ratio;
    if (src_process(state, &data) != 0)
    {
        // Stays set until reset(), so every later call returns {0, 0}.
        m_error = true;
        return {0, 0};
    }
    const auto used = static_cast<std::size_t>(std::max(data.input_frames_used, 0L));
    const auto generated = static_cast<std::size_t>(std::max(data.output_frames_gen, 0L));

    // Each output frame moves the converter's input position by 1/ratio; a
    // changed ratio ramps across the call's output capacity.
    double consumed = 0.0;
    double r = m_lastRatio;
    if (std::fabs(m_lastRatio - ratio) < 1e-15)
    {
        consumed = static_cast<double>(generated) / ratio;
    }
    else
    {
        for (std::size_t k = 0; k < generated; ++k)
        {
            // Going from ratio 1 to 2 with room for 4 frames gives 1, 1.25, 1.5 and 1.75, so 4
            // generated frames consume 1 + 0.8 + 0.667 + 0.571 = 3.04 input frames.
            r = m_lastRatio + static_cast<double>(k) * (ratio - m_lastRatio) / static_cast<double>(outFrames);
            consumed += 1.0 / r;
        }
    }
    m_bufferedFrames += static_cast<double>(used) - consumed;
    // After a ramp the ratio of the last generated frame is kept, not the target: 1.75 in the
    // example above. The next call ramps on from there.
    m_lastRatio = generated != 0 && std::fabs(m_lastRatio - ratio) >= 1e-15 ? r : ratio;
    return {used, generated};
}

void ConverterState::reset() noexcept
{
    if (auto* state = static_cast<SRC_STATE*>(get(m_handle)))
        src_reset(state);
    // Zero lies below the smallest valid ratio and so marks that no ratio has been used yet.
    m_lastRatio = 0.0;
    m_bufferedFrames = 0.0;
    m_error = false;
}

int ConverterState::channels() const noexcept
{
    auto* state = static_cast<SRC_STATE*>(get(m_handle));
    return state != nullptr ? src_get_channels(state) : -2;
}

int ConverterState::inputDelay() const noexcept
{
    // Below ratio 1 the delay grows by 1/ratio: 20 frames at ratio 1 become 40 at 0.5. Higher
    // ratios, and a converter that has not run yet, use the unit value.
    const double r = m_lastRatio >= 1.0 / kMaxRatio ? std::min(m_lastRatio, 1.0) : 1.0;
    return static_cast<int>(m_delayAtUnitRatio / r);
}

int ConverterState::bufferedCount() const noexcept
{
    // Counts samples, not frames: 10.5 frames in stereo give 21. Rounding in the running sum can
    // push it slightly below zero, hence the max().
    const double samples = std::max(m_bufferedFrames, 0.0) * static_cast<double>(m_channels);
    return static_cast<int>(std::min(std::lround(samples), static_cast<long>(std::numeric_limits<int>::max())));
}
} // namespace LibSampleRateSRC_detail

LibSampleRateSRC::LibSampleRateSRC(std::size_t channels, SampleRateConverterType type)
    : m_state(LibSampleRateSRC_detail::construct_SRC_STATE_tag(channels, type), channels, type)
{
}

PullConverter::PullConverter(unsigned channels, SampleRateConverterType type)
    : m_state(LibSampleRateSRC_detail::construct_SRC_STATE_tag(channels, type), channels, type), m_channels(channels)
{
}
} // namespace Vesk::DSP
