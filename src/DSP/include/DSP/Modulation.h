#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace Vesk::DSP
{
// Triangle LFO giving a modulated delay line its read offset in samples, as an
// integer and a fractional part. The offset sweeps up by `depth` samples over
// half a period and back down over the next half. Rate and depth changes are
// taken over only at the bottom of the triangle, never in mid-sweep, so a
// change never makes the read position jump.
class Modulation
{
public:
    Modulation() noexcept = default;
    Modulation(float controlRate, float rate, float depth) noexcept
        : m_controlRate(controlRate), m_rate(rate), m_depth(depth)
    {
    }

    // One control-rate step.
    void tick() noexcept
    {
        ++m_stepCount;
        if (m_stepCount < m_halfPeriod)
        {
            m_fraction += m_increment;
        }
        else
        {
            m_increment = -m_increment;
            if (m_updatePending && m_falling)
            {
                applyUpdate();
                m_falling = false;
            }
            else
            {
                m_falling = !m_falling;
            }
            m_stepCount = 0;
            m_fraction += m_increment;
        }

        if (!m_falling)
        {
            while (m_fraction >= 1.0f)
            {
                m_fraction -= 1.0f;
                ++m_integer;
            }
        }
        else
        {
            while (m_fraction < 0.0f)
            {
                m_fraction += 1.0f;
                --m_integer;
            }
        }
    }

    void setControlRate(float hz) noexcept { m_controlRate = hz; }

    // Taken over at the next bottom of the triangle.
    void setRate(float hz) noexcept
    {
        m_rate = hz;
        m_updatePending = true;
    }

    // Taken over at the next bottom of the triangle; an unchanged depth
    // requests nothing.
    void setDepth(float samples) noexcept
    {
        if (samples != m_depth)
        {
            m_depth = samples;
            m_updatePending = true;
        }
    }

    // The depth an owner was last asked for, before it clamped it.
    void setRequestedDepth(float samples) noexcept { m_requestedDepth = samples; }
    float requestedDepth() const noexcept { return m_requestedDepth; }

    std::int32_t integerOffset() const noexcept { return m_integer; }
    float fractionalOffset() const noexcept { return m_fraction; }
    bool isActive() const noexcept { return m_active; }
    bool isUpdatePending() const noexcept { return m_updatePending; }
    bool isFalling() const noexcept { return m_falling; }
    float controlRate() const noexcept { return m_controlRate; }
    float rate() const noexcept { return m_rate; }
    float depth() const noexcept { return m_depth; }
    std::int32_t halfPeriod() const noexcept { return m_halfPeriod; }
    float increment() const noexcept { return m_increment; }

private:
    void applyUpdate() noexcept
    {
        m_active = m_depth > 0.0f;
        m_updatePending = false;
        if (!(m_rate > 0.0f) || !(m_controlRate > 0.0f))
        {
            // A frozen LFO: the offset stays where it is, and every tick is a
            // turning point so that the next change is taken within two ticks.
            m_increment = 0.0f;
            m_halfPeriod = 0;
            return;
        }
        m_increment = 2.0f * m_depth * m_rate / m_controlRate;
        const float half = std::round(m_controlRate / (2.0f * m_rate));
        constexpr float kMax = 2147483520.0f; // largest float below 2^31
        m_halfPeriod = half >= kMax ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(half);
    }

    float m_controlRate = 0.0f;
    bool m_falling = false;
    std::int32_t m_stepCount = 0;
    std::int32_t m_halfPeriod = 0;
    std::int32_t m_integer = 1;
    float m_fraction = 0.0f;
    float m_increment = 0.0f;
    float m_rate = 0.0f;
    float m_depth = 0.0f;
    bool m_active = false;
    bool m_updatePending = false;
    float m_requestedDepth = 0.0f;
};
} // namespace Vesk::DSP
