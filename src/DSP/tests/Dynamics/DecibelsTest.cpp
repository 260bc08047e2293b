#include "DSP/detail/Decibels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using Vesk::DSP::detail::decibelsOf;
using Vesk::DSP::detail::gainsOf;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float decibels(float x)
{
    float y = 0.0f;
    decibelsOf(&x, &y, 1);
    return y;
}

float gain(float x)
{
    float y = 0.0f;
    gainsOf(&x, &y, 1);
    return y;
}

// Levels from 1e-7 to 1e7 with random mantissas, run as one block (the
// vector loop) and compared with the double-precision logarithm.
TEST(Decibels, LevelsMatchTheDoubleLogarithm)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<double> exponent(-7.0, 7.0);
    std::vector<float> x(100003);
    for (auto& v : x)
        v = static_cast<float>(std::pow(10.0, exponent(random)));
    x[0] = 1.0f;
    x[1] = 0.70710677f; // both ends of the mantissa range
    x[2] = 1.4142135f;
    x[3] = std::numeric_limits<float>::min();
    x[4] = std::numeric_limits<float>::max();
    std::vector<float> db(x.size());
    decibelsOf(x.data(), db.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const double reference = 20.0 * std::log10(static_cast<double>(x[i]));
        ASSERT_NEAR(db[i], reference, 4e-6 + 1e-7 * std::fabs(reference)) << x[i];
    }
    EXPECT_EQ(db[0], 0.0f);
}

TEST(Decibels, GainsMatchTheDoublePower)
{
    std::vector<float> db;
    for (int i = -300000; i <= 300000; ++i)
        db.push_back(static_cast<float>(i) * 0.001f + 0.0001234f * static_cast<float>(i % 7));
    std::vector<float> g(db.size());
    gainsOf(db.data(), g.data(), db.size());
    for (std::size_t i = 0; i < db.size(); ++i)
    {
        const double reference = std::pow(10.0, static_cast<double>(db[i]) / 20.0);
        // The float product dB * log2(10) / 20 alone is off by up to half an
        // ulp of its own size, as the quotient dB / 20 of a pow call is.
        ASSERT_NEAR(g[i], reference, (4e-7 + 2e-8 * std::fabs(db[i])) * reference) << db[i];
    }
}

TEST(Decibels, EndsAndSpecialValues)
{
    struct Case
    {
        float in;
        float decibels;
        float gain;
    };
    const Case cases[] = {
        {0.0f, -kInfinity, 1.0f},
        {-0.0f, -kInfinity, 1.0f},
        {-1.0f, -kInfinity, 0.89125094f},
        {kInfinity, kInfinity, kInfinity},
        {-kInfinity, -kInfinity, 0.0f},
        {-1000.0f, -kInfinity, 0.0f},
        {1000.0f, 60.0f, kInfinity},
    };
    for (const auto& c : cases)
    {
        EXPECT_FLOAT_EQ(decibels(c.in), c.decibels) << c.in;
        EXPECT_FLOAT_EQ(gain(c.in), c.gain) << c.in;
    }
    EXPECT_EQ(decibels(kNaN), -kInfinity);
    EXPECT_TRUE(std::isnan(gain(kNaN)));
}
} // namespace
