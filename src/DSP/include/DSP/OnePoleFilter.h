/*
 * Each filter turns a cut-off in Hz into a feedback coefficient, using the sample rate fixed at
 * construction, and step() then runs one sample through a single stored state. The constructors
 * set a default coefficient, so a filter can run before setCutoff is called. The plain class uses
 * a new coefficient from the next step on, whereas the smoothed class stores it as a target that
 * step() approaches.
 */
#pragma once

#include "DSP/detail/BlockLoop.h"

#include <cmath>
#include <cstddef>

// Single-coefficient first-order sections: low-pass, high-pass (input minus
// the low-pass) and all-pass, optionally clamping their stored state to
// [-1, 1]. The smoothed form glides every coefficient change exponentially
// (factor 0.9999 per sample) instead of jumping.
namespace Vesk::DSP
{
enum class FilterOnePoleCharacteristic : int
{
    LowPass = 0,
    HighPass = 1,
    AllPass = 2,
};

namespace detail
{
// Compares with -1 first, then with 1; NaN passes unchanged.
inline float clampUnit(float v) noexcept
{
    if (v < -1.0f)
        return -1.0f;
    if (v > 1.0f)
        return 1.0f;
    return v;
}

template <bool Clamp>
inline float maybeClampUnit(float v) noexcept
{
    if constexpr (Clamp)
        return clampUnit(v);
    else
        return v;
}
} // namespace detail

template <FilterOnePoleCharacteristic Characteristic, bool ClampState>
class OnePoleFilter
{
public:
    explicit OnePoleFilter(float sampleRate) noexcept : m_sampleRate(sampleRate), m_coefficient(defaultCoefficient(sampleRate)) {}

    void setCutoff(float hz) noexcept
    {
        // From half the sample rate upwards the coefficient is 0: the low-pass state simply
        // becomes the input, and the all-pass becomes a one-sample delay. Below that, hz must not
        // be negative, as the exponential would exceed 1 and the state would grow.
        if (hz >= m_sampleRate * 0.5f)
        {
            m_coefficient = 0.0f;
            return;
        }
        if constexpr (Characteristic == FilterOnePoleCharacteristic::AllPass)
        {
            // Places the 90 degree phase shift at hz. At 12000 Hz and a 48000 Hz sample rate, t is
            // 1 and the coefficient 0.
            const float t = std::tan(hz * 6.2831855f / m_sampleRate * 0.5f);
            m_coefficient = (t - 1.0f) / (t + 1.0f);
        }
        else
        {
            // 1000 Hz at 48000 Hz gives about 0.877; 0 Hz gives 1, which freezes the state.
            m_coefficient = std::exp(hz * -6.2831855f / m_sampleRate);
        }
    }

    // Stored without a range check; the recursion decays only while the magnitude stays below 1.
    void setFeedback(float coefficient) noexcept { m_coefficient = coefficient; }
    float coefficient() const noexcept { return m_coefficient; }
    float state() const noexcept { return m_state; }
    void reset() noexcept { m_state = 0.0f; }

    float step(float x) noexcept
    {
        const float c = m_coefficient;
        if constexpr (Characteristic == FilterOnePoleCharacteristic::LowPass)
        {
            // Keeps the share c of the old state and takes 1 - c of the input: state 0, input 1
            // and c = 0.9 give 0.1.
            m_state = detail::maybeClampUnit<ClampState>((m_state - x) * c + x);
            return m_state;
        }
        else if constexpr (Characteristic == FilterOnePoleCharacteristic::HighPass)
        {
            m_state = detail::maybeClampUnit<ClampState>((m_state - x) * c + x);
            // Clamping limits only the subtracted low-pass part: with c = 0, an input of 1.5
            // leaves state 1 and returns 0.5.
            return x - m_state;
        }
        else
        {
            // The output needs the state left by the previous sample, so it is computed before the
            // update; clamping therefore shows only from the next sample on.
            const float y = c * x + m_state;
            m_state = detail::maybeClampUnit<ClampState>(x - c * y);
            return y;
        }
    }

    void processBlock(float* buffer, std::size_t count) noexcept { detail::processEach(*this, buffer, buffer, count); }
    void processBlock(const float* in, float* out, std::size_t count) noexcept { detail::processEach(*this, in, out, count); }

private:
    static float defaultCoefficient(float fs) noexcept
    {
        // The defaults correspond to 8000 Hz for low-pass, 50 Hz for high-pass and 1000 Hz for
        // all-pass, or coefficient 0 where half the sample rate does not exceed them.
        if constexpr (Characteristic == FilterOnePoleCharacteristic::LowPass)
            return fs * 0.5f > 8000.0f ? std::exp(-50265.484f / fs) : 0.0f;
        else if constexpr (Characteristic == FilterOnePoleCharacteristic::HighPass)
            return fs * 0.5f > 50.0f ? std::exp(-314.15927f / fs) : 0.0f;
        else
        {
            if (!(fs * 0.5f > 1000.0f))
                return 0.0f;
            const float t = std::tan(6283.1855f / fs * 0.5f);
            return (t - 1.0f) / (t + 1.0f);
        }
    }

    float m_sampleRate;
    float m_coefficient;
    float m_state = 0.0f;
};

template <FilterOnePoleCharacteristic Characteristic, bool ClampState>
class OnePoleFilterSmoothed
{
    // step() and defaultCoefficient() treat everything but LowPass as high-pass, so an all-pass
    // would silently become one.
    static_assert(Characteristic != FilterOnePoleCharacteristic::AllPass, "there is no smoothed all-pass");

public:
    static constexpr float kGlideFactor = 0.9999f;

    explicit OnePoleFilterSmoothed(float sampleRate) noexcept
        : m_sampleRate(sampleRate), m_target(defaultCoefficient(sampleRate))
    {
    }

    // Raised to at least 0.5 Hz; computed in double.
    void setCutoff(float hz) noexcept
    {
        if (hz >= m_sampleRate * 0.5f)
        {
            m_target = 0.0f;
            return;
        }
        // The floor keeps the target below 1 at ordinary audio rates, so the state cannot freeze;
        // fmax also turns a NaN cut-off into 0.5 Hz.
        const double f = std::fmax(hz, 0.5f);
        m_target = static_cast<float>(std::exp(f * -6.283185307179586 / static_cast<double>(m_sampleRate)));
    }

    void setFeedback(float coefficient) noexcept { m_target = coefficient; }
    float target() const noexcept { return m_target; }
    float effectiveCoefficient() const noexcept { return m_residual + m_target; }

    float step(float x) noexcept
    {
        // Adding the target's jump to the residual keeps their sum continuous. Going from a
        // settled 0.5 to 0.3 makes the residual 0.2, so this step still uses 0.5 and the next
        // 0.49998; about 37 % of the jump remains after 10000 samples.
        m_residual = kGlideFactor * m_residual + (m_previousTarget - m_target);
        m_previousTarget = m_target;
        const float e = m_residual + m_target;
        m_state = detail::maybeClampUnit<ClampState>((m_state - x) * e + x);
        if constexpr (Characteristic == FilterOnePoleCharacteristic::LowPass)
            return m_state;
        else
            return x - m_state;
    }

    void processBlock(float* buffer, std::size_t count) noexcept { detail::processEach(*this, buffer, buffer, count); }
    void processBlock(const float* in, float* out, std::size_t count) noexcept { detail::processEach(*this, in, out, count); }

private:
    static float defaultCoefficient(float fs) noexcept
    {
        if constexpr (Characteristic == FilterOnePoleCharacteristic::LowPass)
            return fs * 0.5f > 8000.0f ? static_cast<float>(std::exp(-50265.48245743669 / static_cast<double>(fs))) : 0.0f;
        else
            return fs * 0.5f > 50.0f ? static_cast<float>(std::exp(-314.1592653589793 / static_cast<double>(fs))) : 0.0f;
    }

    float m_sampleRate;
    float m_target;
    float m_state = 0.0f;
    float m_residual = 0.0f;
    // Starting at 0 makes the first step's residual cancel the target, so the coefficient glides
    // up from 0.
    float m_previousTarget = 0.0f;
};
} // namespace Vesk::DSP
