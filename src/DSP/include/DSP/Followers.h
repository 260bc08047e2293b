#pragma once

#include "DSP/detail/BlockLoop.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// Level detectors: attack/release followers of the rectified signal, and a
// sliding-window mean-square meter whose running sum is kept in integers so
// that it never drifts.
namespace Vesk::DSP
{
namespace detail
{
// base^(1 / (ms * fs / 1000)): after `ms` the distance to a constant input
// has shrunk to `base`. 0 ms gives 0 (follow at once).
inline float followerCoefficient(float base, float ms, float sampleRate) noexcept
{
    return std::pow(base, 1.0f / (ms * sampleRate / 1000.0f));
}

inline float followStep(float& envelope, float x, float attack, float release) noexcept
{
    const float r = std::fabs(x);
    const float c = envelope < r ? attack : release;
    envelope = r + (envelope - r) * c;
    return envelope;
}
} // namespace detail

class EnvelopeFollower
{
public:
    explicit EnvelopeFollower(float sampleRate) noexcept : m_sampleRate(sampleRate) {}

    void setAttackInMsecs(float ms, float base) noexcept { m_attack = detail::followerCoefficient(base, ms, m_sampleRate); }
    void setReleaseInMsecs(float ms, float base) noexcept { m_release = detail::followerCoefficient(base, ms, m_sampleRate); }

    float step(float x) noexcept { return detail::followStep(m_envelope, x, m_attack, m_release); }
    void blockAnalyze(const float* in, float* out, std::size_t count) noexcept { detail::processEach(*this, in, out, count); }
    float getEnvelope() const noexcept { return m_envelope; }

private:
    float m_sampleRate;
    float m_attack = 0.999f;
    float m_release = 0.999f;
    float m_envelope = 0.0f;
};

// The follower with its base fixed to -N dB.
template <unsigned N>
class PeakEnvelopeFollower
{
public:
    explicit PeakEnvelopeFollower(float sampleRate) noexcept
        : m_sampleRate(sampleRate), m_base(N == 12 ? 0.25118864f : std::pow(10.0f, -static_cast<float>(N) / 20.0f))
    {
    }

    void setAttackInMsecs(float ms) noexcept { m_attack = detail::followerCoefficient(m_base, ms, m_sampleRate); }
    void setReleaseInMsecs(float ms) noexcept { m_release = detail::followerCoefficient(m_base, ms, m_sampleRate); }

    float step(float x) noexcept { return detail::followStep(m_envelope, x, m_attack, m_release); }
    float getEnvelope() const noexcept { return m_envelope; }
    float base() const noexcept { return m_base; }
    float attackCoefficient() const noexcept { return m_attack; }
    float releaseCoefficient() const noexcept { return m_release; }

private:
    float m_sampleRate;
    float m_base;
    float m_attack = 0.999f;
    float m_release = 0.999f;
    float m_envelope = 0.0f;
};

// Mean square over a sliding window of up to `capacity` samples. Each sample
// is stored as x^2 * 2^24 truncated to an integer, so the running sum is exact.
class RmsFollower
{
public:
    // Capacity at least 1 (0 is taken as 1).
    explicit RmsFollower(std::size_t capacity)
        : m_ring(capacity == 0 ? 1 : capacity, 0), m_window(m_ring.size()), m_reciprocalWindow(1.0f / static_cast<float>(m_window))
    {
    }

    // Clamped to [1, capacity]; a growing window takes the older samples
    // still held in the ring in at once.
    void setWindowSize(std::size_t samples) noexcept
    {
        const std::size_t n = m_ring.size();
        std::size_t w = samples < n ? samples : n;
        if (w == 0)
            w = 1;
        const std::size_t newRead = (n + m_write - w) % n;
        if (w < m_window)
        {
            while (m_read != newRead)
            {
                m_sum -= m_ring[m_read];
                m_read = m_read + 1 == n ? 0 : m_read + 1;
            }
        }
        else
        {
            for (std::size_t k = m_window; k < w; ++k)
            {
                m_read = m_read == 0 ? n - 1 : m_read - 1;
                m_sum += m_ring[m_read];
            }
        }
        m_window = w;
        m_reciprocalWindow = 1.0f / static_cast<float>(w);
    }

    void feed(const float* values, std::size_t count) noexcept
    {
        const std::size_t n = m_ring.size();
        for (std::size_t i = 0; i < count; ++i)
        {
            m_sum -= m_ring[m_read];
            const std::uint64_t e = square(values[i]);
            m_ring[m_write] = e;
            m_sum += e;
            m_read = m_read + 1 == n ? 0 : m_read + 1;
            m_write = m_write + 1 == n ? 0 : m_write + 1;
        }
    }

    // Replaces the `count` oldest window elements by new ones without moving
    // the window (indices wrap around the ring).
    void addValues(const float* values, std::size_t count) noexcept
    {
        const std::size_t n = m_ring.size();
        for (std::size_t i = 0; i < count; ++i)
            m_sum -= m_ring[(m_read + i) % n];
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::uint64_t e = square(values[i]);
            m_ring[(m_write + i) % n] = e;
            m_sum += e;
        }
    }

    float getMs() const noexcept { return m_reciprocalWindow * (static_cast<float>(m_sum) * 0x1p-24f); }
    float getRms() const noexcept { return std::sqrt(getMs()); }
    // sqrt(1/window * sum * 2^-24) in double.
    float getRmsPrecise() const noexcept
    {
        return static_cast<float>(std::sqrt(static_cast<double>(m_reciprocalWindow) * static_cast<double>(m_sum) * 0x1p-24));
    }

    std::uint64_t sum() const noexcept { return m_sum; }
    std::size_t windowSize() const noexcept { return m_window; }
    std::size_t capacity() const noexcept { return m_ring.size(); }
    std::uint64_t element(std::size_t i) const noexcept { return m_ring[i % m_ring.size()]; }

    // x^2 * 2^24 truncated. Magnitudes of 256 and more (and NaN, as 0) are
    // limited so that the conversion is defined and the sum cannot overflow.
    static std::uint64_t square(float x) noexcept
    {
        const float e = x * x * 16777216.0f;
        constexpr float kLimit = 0x1p40f;
        if (e < kLimit)
            return static_cast<std::uint64_t>(e);
        return e >= kLimit ? static_cast<std::uint64_t>(kLimit) : 0;
    }

private:
    std::vector<std::uint64_t> m_ring;
    std::uint64_t m_sum = 0;
    std::size_t m_read = 0;
    std::size_t m_write = 0;
    std::size_t m_window;
    float m_reciprocalWindow;
};
} // namespace Vesk::DSP
