/*
 * Prepares a filter table for interpolated lookup: the differences between neighbouring
 * coefficients, and copies of both tables regrouped by phase so that the taps of one phase lie
 * side by side.
 */
#include "DSP/Delays/SincFilter.h"

#include <stdexcept>

namespace Vesk::DSP
{
SincFilter::SincFilter(const InitParam& parameters)
    : increment_(parameters.increment)
    , halfLength_(0)
    , lastIndex_(0)
    , coefficients_(parameters.coefficients.begin(), parameters.coefficients.end())
{
    const std::uint64_t count = coefficients_.size();
    if (increment_ == 0 || count < increment_ + 2)
        throw std::invalid_argument("sinc filter needs a positive increment and more than one input sample of coefficients");

    // Counts the taps of phase 0, the longest: 10 coefficients with increment 4 give 3, at indices
    // 0, 4 and 8.
    halfLength_ = (count - 1) / increment_ + 1;
    lastIndex_ = count - 2;

    differences_.resize(count);
    for (std::uint64_t i = 0; i + 1 < count; ++i)
        differences_[i] = coefficients_[i + 1] - coefficients_[i];
    // Beyond the table the filter counts as zero.
    differences_[count - 1] = -coefficients_[count - 1];

    phaseCoefficients_.assign(halfLength_ * increment_, 0.0f);
    phaseDifferences_.assign(halfLength_ * increment_, 0.0f);
    for (std::uint64_t phase = 0; phase < increment_; ++phase)
    {
        for (std::uint64_t tap = 0; tap < halfLength_; ++tap)
        {
            const std::uint64_t index = phase + tap * increment_;
            // Later phases can have fewer taps; in that example phase 2 has only indices 2 and 6,
            // and its third slot stays zero.
            if (index >= count)
                break;
            phaseCoefficients_[phase * halfLength_ + tap] = coefficients_[index];
            phaseDifferences_[phase * halfLength_ + tap] = differences_[index];
        }
    }
}
} // namespace Vesk::DSP
