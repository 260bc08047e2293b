#include "DSP/Delays/SincFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

using Vesk::DSP::SincFilter;
using Vesk::DSP::sinc4;

namespace
{
constexpr double cutoff = 0.8187043;

// Response of the full symmetric kernel (both wings, 128 entries per input
// sample) at f cycles per input sample, normalised so that a unit-gain
// interpolator reads 1 at DC.
double response(std::span<const float> h, double f)
{
    double sum = h[0];
    for (std::size_t n = 1; n < h.size(); ++n)
        sum += 2.0 * h[n] * std::cos(2.0 * std::numbers::pi * f * double(n) / 128.0);
    return sum / 128.0;
}
} // namespace

TEST(SincFilter, Sinc4HasTheKernelShape)
{
    ASSERT_EQ(sinc4.increment, 128u);
    ASSERT_EQ(sinc4.coefficients.size(), 1254u);
    const auto h = sinc4.coefficients;
    EXPECT_FLOAT_EQ(h[0], 0.8187043f);
    EXPECT_EQ(h[1252], 0.0f);
    EXPECT_EQ(h[1253], 0.0f);

    // The sign changes exactly after each zero crossing of sinc(cutoff * i / 128)
    // and nowhere else; the window keeps the crossings where they are.
    std::vector<std::size_t> expected;
    for (int k = 1; k * 128.0 / cutoff < 1252.0; ++k)
        expected.push_back(std::size_t(std::ceil(k * 128.0 / cutoff)));
    std::vector<std::size_t> found;
    for (std::size_t i = 1; i < 1252; ++i)
        if ((h[i - 1] > 0.0f) != (h[i] > 0.0f))
            found.push_back(i);
    EXPECT_EQ(found, expected);
    ASSERT_GE(found.size(), 7u);
    EXPECT_EQ(found[0], 157u);
    EXPECT_EQ(found[6], 1095u);

    for (std::size_t i = 1; i < 157; ++i)
        EXPECT_LT(h[i], h[i - 1]) << i;
}

TEST(SincFilter, Sinc4IsAUnitGainLowPass)
{
    const auto h = sinc4.coefficients;
    EXPECT_NEAR(response(h, 0.0), 1.0, 1e-3);
    for (double f = 0.0; f <= 0.3; f += 0.01)
        EXPECT_NEAR(20.0 * std::log10(std::fabs(response(h, f))), 0.0, 0.01) << f;
    // -6 dB near the cut-off (0.8187 of the input's Nyquist frequency).
    EXPECT_NEAR(std::fabs(response(h, cutoff / 2.0)), 0.5, 0.02);
    for (double f = 0.5; f <= 4.0; f += 0.005)
        EXPECT_LT(20.0 * std::log10(std::fabs(response(h, f))), -55.0) << f;

    // Every fractional phase of the two wings also sums to about 1, which is
    // what the converter's DC gain is.
    for (std::size_t phase = 1; phase < 128; ++phase)
    {
        double sum = 0.0;
        for (std::size_t i = phase; i < h.size(); i += 128)
            sum += h[i];
        for (std::size_t i = 128 - phase; i < h.size(); i += 128)
            sum += h[i];
        EXPECT_NEAR(sum, 1.0, 1e-3) << phase;
    }
}

TEST(SincFilter, DerivedSizes)
{
    const SincFilter filter(sinc4);
    EXPECT_EQ(filter.halfLength(), 10u);
    EXPECT_EQ(filter.lastIndex(), 1252u);
    EXPECT_EQ(filter.phaseCoefficients().size(), 1280u);
    EXPECT_EQ(filter.differences().back(), -filter.coefficients().back());
}

TEST(SincFilter, RejectsUnusableParameters)
{
    const std::vector<float> table(200, 0.5f);
    EXPECT_THROW(SincFilter({0, table}), std::invalid_argument);
    EXPECT_THROW(SincFilter({128, std::span<const float>(table).first(129)}), std::invalid_argument);
    EXPECT_NO_THROW(SincFilter({128, std::span<const float>(table).first(130)}));
}
