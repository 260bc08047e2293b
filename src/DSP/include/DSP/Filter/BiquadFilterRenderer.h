#pragma once

#include "Audio/BufferView.h"
#include "DSP/Biquad.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// A stereo biquad whose parameter changes never click. A change is computed
// into the second coefficient set, which runs silently next to the current
// one for a warm-up (512 frames) so that its state settles; the output then
// cross-fades linearly to it (1024 frames). A change arriving meanwhile is
// stored and replayed when the cross-fade ends. Immediate changes recompute
// the active set in place and end any running transition.
namespace Vesk::DSP::Filter
{
enum class ShelvingType : int
{
    LowShelf = 0,
    HighShelf = 1,
};

// Low or high shelf: A and 2*sqrt(A) in single precision, the rest in double.
template <ShelvingType Type>
struct BiquadShelvingKernel
{
    static constexpr bool kUsesQ = false;

    void compute(float sampleRate, float gainDb, float cutoff, float q) noexcept
    {
        const float a = std::pow(10.0f, gainDb / 40.0f);
        const float twoSqrtA = 2.0f * std::sqrt(a);
        const double w0 = 2.0 * detail::kPi * cutoff / sampleRate;
        const double alpha = std::sin(w0) / (2.0 * q);
        const auto c = detail::shelfCoefficients(Type == ShelvingType::LowShelf, a, twoSqrtA, w0, alpha);
        b0 = c.b0;
        b1 = c.b1;
        b2 = c.b2;
        a1 = c.a1;
        a2 = c.a2;
    }

    float process(std::size_t channel, float x) noexcept
    {
        float& s1 = state[channel][0];
        float& s2 = state[channel][1];
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }

    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float state[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
};

// Peaking section (a1 = b1); Q is used as given.
struct BiquadPeakKernel
{
    static constexpr bool kUsesQ = true;

    void compute(float sampleRate, float gainDb, float cutoff, float q) noexcept
    {
        const float K = std::tan(static_cast<float>(static_cast<double>(cutoff / sampleRate) * detail::kPi));
        const auto c = detail::peakCoefficients(K, q, gainDb);
        b0 = c.b0;
        b1 = c.b1;
        b2 = c.b2;
        a2 = c.a2;
    }

    float process(std::size_t channel, float x) noexcept
    {
        float& s1 = state[channel][0];
        float& s2 = state[channel][1];
        const float y = b0 * x + s1;
        s1 = b1 * (x - y) + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }

    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a2 = 0.0f;
    float state[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
};

// Kernel: a coefficient set with its stereo state, offering
// compute(sampleRate, gainDb, cutoff, q) and process(channel, x).
template <class Kernel>
class BiquadFilterRenderer
{
public:
    static constexpr std::uint64_t kWarmUpLength = 512;
    static constexpr float kFadeStep = 1.0f / 1024.0f;

    explicit BiquadFilterRenderer(float sampleRate) noexcept : m_sampleRate(sampleRate)
    {
        m_sets[0].compute(m_sampleRate, m_gain, m_cutoff, m_q);
    }

    // Both coefficient sets start as copies of `prototype` (for kernels with a
    // fixed shape, such as a cascade's section count).
    BiquadFilterRenderer(float sampleRate, const Kernel& prototype) noexcept
        : m_sampleRate(sampleRate), m_sets{prototype, prototype}
    {
        m_sets[0].compute(m_sampleRate, m_gain, m_cutoff, m_q);
    }

    void setGain(float gainDb, bool immediate) noexcept { change(m_gain, gainDb, immediate); }
    void setCutoff(float hz, bool immediate) noexcept { change(m_cutoff, hz, immediate); }
    void setQ(float q, bool immediate) noexcept
        requires Kernel::kUsesQ
    {
        change(m_q, q, immediate);
    }

    // Filters interleaved stereo frames in place.
    void render(const Audio::InterleavedStaticBufferView<float, 2>& view) noexcept
    {
        float* frame = view.data;
        for (std::uint64_t f = 0; f < view.frames; ++f, frame += 2)
            renderFrame(frame[0], frame[1]);
    }

    // One frame in place, for owners with other buffer layouts.
    void renderFrame(float& left, float& right) noexcept
    {
        Kernel& active = m_sets[m_active];
        Kernel& inactive = m_sets[1 - m_active];
        if (m_warmingUp)
        {
            m_done = false;
            if (m_warmUpCounter < m_warmUpLength)
                ++m_warmUpCounter;
            if (m_warmUpCounter >= m_warmUpLength)
            {
                m_fadeIn = 0.0f;
                m_fadeOut = 1.0f;
                m_warmingUp = false;
            }
            (void)inactive.process(0, left);
            (void)inactive.process(1, right);
            left = active.process(0, left);
            right = active.process(1, right);
        }
        else if (m_transition)
        {
            m_done = false;
            m_fadeIn += m_fadeStep;
            m_fadeOut -= m_fadeStep;
            const bool switchOver = m_fadeIn >= 1.0f;
            if (switchOver)
            {
                m_transition = false;
                m_done = true;
            }
            const float l = left;
            const float r = right;
            left = m_fadeOut * active.process(0, l) + m_fadeIn * inactive.process(0, l);
            right = m_fadeOut * active.process(1, r) + m_fadeIn * inactive.process(1, r);
            if (switchOver)
            {
                m_active = 1 - m_active;
                if (m_pending)
                {
                    m_pending = false;
                    startTransition();
                }
            }
        }
        else
        {
            left = active.process(0, left);
            right = active.process(1, right);
        }
    }

    float gain() const noexcept { return m_gain; }
    float cutoff() const noexcept { return m_cutoff; }
    float q() const noexcept { return m_q; }
    bool isPending() const noexcept { return m_pending; }
    bool inTransition() const noexcept { return m_transition; }
    bool isWarmingUp() const noexcept { return m_warmingUp; }
    bool isDone() const noexcept { return m_done; }
    std::uint64_t activeSet() const noexcept { return m_active; }
    const Kernel& kernel(std::uint64_t set) const noexcept { return m_sets[set & 1]; }

private:
    void change(float& stored, float v, bool immediate) noexcept
    {
        if (immediate)
        {
            stored = v;
            m_pending = false;
            // Ending the transition keeps the active coefficients equal to the
            // stored values: otherwise the set computed for the earlier values
            // would take over when the cross-fade finished.
            m_transition = false;
            m_warmingUp = false;
            m_sets[m_active].compute(m_sampleRate, m_gain, m_cutoff, m_q);
            return;
        }
        if (v == stored)
            return;
        stored = v;
        if (m_transition)
            m_pending = true;
        else
            startTransition();
    }

    void startTransition() noexcept
    {
        m_sets[1 - m_active].compute(m_sampleRate, m_gain, m_cutoff, m_q);
        m_warmUpCounter = 0;
        m_transition = true;
        m_warmingUp = true;
    }

    float m_sampleRate;
    float m_gain = 0.0f;
    float m_cutoff = 1000.0f;
    float m_q = 0.70710677f;
    bool m_pending = false;
    std::uint64_t m_active = 0;
    Kernel m_sets[2];
    float m_fadeIn = 0.0f;
    float m_fadeOut = 0.0f;
    std::uint64_t m_warmUpLength = kWarmUpLength;
    std::uint64_t m_warmUpCounter = 0;
    float m_fadeStep = kFadeStep;
    bool m_transition = false;
    bool m_warmingUp = false;
    bool m_done = false;
};

using LowShelfRenderer = BiquadFilterRenderer<BiquadShelvingKernel<ShelvingType::LowShelf>>;
using HighShelfRenderer = BiquadFilterRenderer<BiquadShelvingKernel<ShelvingType::HighShelf>>;
using PeakRenderer = BiquadFilterRenderer<BiquadPeakKernel>;
} // namespace Vesk::DSP::Filter
