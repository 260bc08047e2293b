#pragma once

#include "DSP/Biquad.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// Cut filters of 12, 24 or 48 dB per octave: 1, 2 or 4 identical Butterworth
// second-order sections (Q 0.70710677) in series, as a kernel of
// BiquadFilterRenderer, so that their cut-off changes warm up and cross-fade
// like those of the peaks and shelves.
namespace Vesk::DSP::Filter
{
// The number of second-order sections of a cut filter.
enum class Steepness : std::uint8_t
{
    Cut12dB = 1,
    Cut24dB = 2,
    Cut48dB = 4,
};

enum class CutType : int
{
    HighPass = 0, // a low cut
    LowPass = 1,  // a high cut
};

template <CutType Type>
struct BiquadCascadeKernel
{
    static constexpr bool kUsesQ = false;
    static constexpr float kQ = 0.70710677f;
    static constexpr std::size_t kMaxSections = 4;

    BiquadCascadeKernel() noexcept = default;
    explicit BiquadCascadeKernel(Steepness steepness) noexcept : sections(static_cast<std::size_t>(steepness)) {}

    // Biquad's single-precision low-pass and high-pass sections; gain and Q are not used.
    void compute(float sampleRate, float, float cutoff, float) noexcept
    {
        const float K = std::tan(cutoff / sampleRate * detail::kPiF);
        const float k2 = K * K;
        const float n = 1.0f / (1.0f + K / kQ + k2);
        b0 = Type == CutType::LowPass ? k2 * n : n;
        a1 = 2.0f * (k2 - 1.0f) * n;
        a2 = (1.0f - K / kQ + k2) * n;
    }

    float b1() const noexcept { return Type == CutType::LowPass ? 2.0f * b0 : -2.0f * b0; }

    float process(std::size_t channel, float x) noexcept
    {
        const float c1 = b1();
        for (std::size_t s = 0; s < sections; ++s)
        {
            float& s1 = state[s][channel][0];
            float& s2 = state[s][channel][1];
            const float y = b0 * x + s1;
            s1 = c1 * x - a1 * y + s2;
            s2 = b0 * x - a2 * y;
            x = y;
        }
        return x;
    }

    // b2 equals b0.
    float b0 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    std::size_t sections = 1;
    float state[kMaxSections][2][2] = {};
};
} // namespace Vesk::DSP::Filter
