#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Vesk::DSP
{
// An immutable windowed-sinc interpolation kernel for the vari-speed
// converter: the right half of a symmetric low-pass, sampled `increment`
// times per input sample, with the tables the converter reads: successive
// differences (for linear interpolation between entries) and both tables
// rearranged by phase, so that the taps of one output frame are contiguous
// when the converter steps by whole input samples.
class SincFilter
{
public:
    struct InitParam
    {
        std::uint64_t increment;
        std::span<const float> coefficients;
    };

    // Throws std::invalid_argument unless increment > 0 and the table holds
    // more than one input sample's worth of entries.
    explicit SincFilter(const InitParam& parameters);

    std::uint64_t increment() const noexcept { return increment_; }
    // Taps per wing: (entries - 1) / increment + 1.
    std::uint64_t halfLength() const noexcept { return halfLength_; }
    // Highest entry the kernel may be evaluated at (entries - 2).
    std::uint64_t lastIndex() const noexcept { return lastIndex_; }

    std::span<const float> coefficients() const noexcept { return coefficients_; }
    std::span<const float> differences() const noexcept { return differences_; }
    // halfLength() taps per phase, phase after phase: entry [p * halfLength + k]
    // is coefficient p + k * increment (0 past the end of the table).
    std::span<const float> phaseCoefficients() const noexcept { return phaseCoefficients_; }
    std::span<const float> phaseDifferences() const noexcept { return phaseDifferences_; }

private:
    std::uint64_t increment_;
    std::uint64_t halfLength_;
    std::uint64_t lastIndex_;
    std::vector<float> coefficients_;
    std::vector<float> differences_;
    std::vector<float> phaseCoefficients_;
    std::vector<float> phaseDifferences_;
};

// The tape delay's kernel: 1254 entries, 128 per input sample, cut-off
// 0.8187043 of the input's Nyquist frequency (tools/dsp/generate_sinc4.py).
extern const SincFilter::InitParam sinc4;
} // namespace Vesk::DSP
