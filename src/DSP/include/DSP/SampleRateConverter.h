#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Owners of a libsamplerate converter. Only the library's public interface is
// used; what the converter holds internally (its buffered input and its
// filter delay) is tracked here with our own counters.
namespace Vesk::DSP
{
enum class SampleRateConverterType : int
{
    ZeroOrderHold = 0,
    Linear = 1,
    SincFastest = 2,
    SincMedium = 3,
    SincBest = 4,
};

namespace LibSampleRateSRC_detail
{
using DestroyFunction = void (*)(void*) noexcept;
void destroy_SRC_STATE_tag(void* state) noexcept;
} // namespace LibSampleRateSRC_detail

// Move-only handle: the converter state and the function that destroys it.
class LibSampleRateSRC_tag
{
public:
    LibSampleRateSRC_tag() noexcept = default;
    LibSampleRateSRC_tag(void* state, LibSampleRateSRC_detail::DestroyFunction destroy) noexcept : m_state(state), m_destroy(destroy) {}
    LibSampleRateSRC_tag(LibSampleRateSRC_tag&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)), m_destroy(other.m_destroy) {}
    LibSampleRateSRC_tag& operator=(LibSampleRateSRC_tag&& other) noexcept
    {
        if (this != &other)
        {
            release();
            m_state = std::exchange(other.m_state, nullptr);
            m_destroy = other.m_destroy;
        }
        return *this;
    }
    LibSampleRateSRC_tag(const LibSampleRateSRC_tag&) = delete;
    LibSampleRateSRC_tag& operator=(const LibSampleRateSRC_tag&) = delete;
    ~LibSampleRateSRC_tag() { release(); }

    void* state() const noexcept { return m_state; }

private:
    void release() noexcept
    {
        if (m_state != nullptr && m_destroy != nullptr)
            m_destroy(m_state);
        m_state = nullptr;
    }

    void* m_state = nullptr;
    LibSampleRateSRC_detail::DestroyFunction m_destroy = nullptr;
};

namespace LibSampleRateSRC_detail
{
// Throws std::runtime_error "Unable to create sample rate converter".
LibSampleRateSRC_tag construct_SRC_STATE_tag(std::size_t channels, SampleRateConverterType type);
inline void* get(const LibSampleRateSRC_tag& tag) noexcept
{
    return tag.state();
}

// The converter's state as seen from outside: the last ratio it ran at, an
// error latch, and the input frames it has taken in but not yet turned into
// output (fed frames minus the input positions of the frames it produced).
class ConverterState
{
public:
    ConverterState(LibSampleRateSRC_tag handle, std::size_t channels, SampleRateConverterType type);

    std::pair<std::size_t, std::size_t> process(const float* in, std::size_t inFrames, float* out, std::size_t outFrames,
                                                double ratio) noexcept;
    void reset() noexcept;
    int channels() const noexcept;
    int inputDelay() const noexcept;
    int bufferedCount() const noexcept;
    double lastRatio() const noexcept { return m_lastRatio; }

private:
    LibSampleRateSRC_tag m_handle;
    std::size_t m_channels;
    double m_delayAtUnitRatio; // input frames held by this converter kind at ratio 1
    double m_lastRatio = 0.0;
    double m_bufferedFrames = 0.0;
    bool m_error = false;
};
} // namespace LibSampleRateSRC_detail

class LibSampleRateSRC
{
public:
    LibSampleRateSRC(std::size_t channels, SampleRateConverterType type);

    // Converts interleaved frames; returns (input frames used, output frames
    // generated), or (0, 0) for bad arguments (no state, a latched error,
    // null buffers, overlapping buffers, a ratio outside [1/256, 256]).
    std::pair<std::size_t, std::size_t> process(const float* in, std::size_t inFrames, float* out, std::size_t outFrames,
                                                double ratio) noexcept
    {
        return m_state.process(in, inFrames, out, outFrames, ratio);
    }
    void reset() noexcept { m_state.reset(); }
    int getNumChannels() const noexcept { return m_state.channels(); }
    // Input frames the converter lags behind (filter half length over the
    // ratio when below 1); measured once per converter kind.
    int sinc_get_input_delay() const noexcept { return m_state.inputDelay(); }
    // Input samples (frames x channels) taken in but not yet used up by output.
    int sinc_get_buffered_count() const noexcept { return m_state.bufferedCount(); }
    double lastRatio() const noexcept { return m_state.lastRatio(); }

private:
    LibSampleRateSRC_detail::ConverterState m_state;
};

// The converter of a pulling resampler, with the data kept next to it.
class PullConverter
{
public:
    PullConverter(unsigned channels, SampleRateConverterType type);

    std::pair<std::size_t, std::size_t> SRCProcess(const float* in, std::size_t inFrames, float* out, std::size_t outFrames,
                                                   double ratio) noexcept
    {
        return m_state.process(in, inFrames, out, outFrames, ratio);
    }
    int SRC_sinc_get_buffered_count() const noexcept { return m_state.bufferedCount(); }
    int sinc_get_input_delay() const noexcept { return m_state.inputDelay(); }
    void reset() noexcept { m_state.reset(); }

    unsigned channels() const noexcept { return m_channels; }
    double ratio() const noexcept { return m_ratio; }
    void setRatio(double ratio) noexcept { m_ratio = ratio; }
    std::uint64_t latencyThreshold() const noexcept { return m_latencyThreshold; }
    void setLatencyThreshold(std::uint64_t samples) noexcept { m_latencyThreshold = samples; }
    std::vector<float>& stagingBuffer() noexcept { return m_staging; }

private:
    LibSampleRateSRC_detail::ConverterState m_state;
    unsigned m_channels;
    double m_ratio = 1.0;
    std::uint64_t m_latencyThreshold = 0;
    std::vector<float> m_staging;
};
} // namespace Vesk::DSP
