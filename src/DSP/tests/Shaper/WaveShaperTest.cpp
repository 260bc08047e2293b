/*
 * Tests a shaper that turns an input sample into a value read between equally spaced points laid
 * out symmetrically around input 0. The cases cover exact values per interpolator, flat ends,
 * extreme inputs, rejected constructor arguments and allocation. getValue serves as the reference:
 * processBlock is compared with it sample by sample, so both must clamp and treat NaN alike.
 */
#include "DSP/WaveShaper.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace
{
using Vesk::DSP::WaveShaper;
using Kind = WaveShaper::Interpolator;

TEST(WaveShaper, InterpolatesTheLineAndHoldsItsEndsFlat)
{
    const std::vector<float> line = {-1.0f, 0.0f, 1.0f};
    const WaveShaper linear(Kind::Linear, line, 1.0f);
    EXPECT_EQ(linear.getValue(0.5f), 0.5f);
    EXPECT_EQ(linear.getValue(3.0f), 1.0f);
    EXPECT_EQ(linear.getValue(-3.0f), -1.0f);
    const WaveShaper nearest(Kind::Nearest, line, 1.0f);
    EXPECT_EQ(nearest.getValue(0.4f), 0.0f);
    EXPECT_EQ(nearest.getValue(0.6f), 1.0f);
    EXPECT_EQ(nearest.getValue(-0.6f), -1.0f);
}

TEST(WaveShaper, CatmullRomPassesThroughThePointsAndTheBSplineSmoothsThem)
{
    const std::vector<float> curve = {-1.0f, -0.9f, -0.5f, 0.0f, 0.5f, 0.9f, 1.0f};
    const WaveShaper catmull(Kind::CatmullRom, curve, 0.5f);
    const WaveShaper spline(Kind::CubicBSpline, curve, 0.5f);
    for (std::size_t k = 0; k < curve.size(); ++k)
    {
        // Seven points at step 0.5 span 3 units centred on 0, so point k lies at -1.5 + 0.5k: k =
        // 0 is the left end and k = 3 is input 0.
        const float x = -1.5f + 0.5f * static_cast<float>(k);
        EXPECT_NEAR(catmull.getValue(x), curve[k], 1e-6f) << x;
    }
    // The B-spline value at a point is (p[k-1] + 4 p[k] + p[k+1]) / 6.
    EXPECT_NEAR(spline.getValue(1.0f), (0.5f + 4 * 0.9f + 1.0f) / 6.0f, 1e-6f);
    // The smoothed value is 5.1 / 6 = 0.85, so a spline that passed through its points would fail
    // here.
    EXPECT_NE(spline.getValue(1.0f), 0.9f);
}

// Every input, including the ends of [-5, 5], values beyond them and NaN,
// stays inside the table (ASan would see a stray read) and processBlock
// agrees with getValue.
TEST(WaveShaper, AnyInputStaysInsideTheTable)
{
    const std::vector<float> points = {3.0f, -2.0f, 5.0f, 1.0f};
    const float inputs[] = {-5.0f, 5.0f, -4.9999f, 4.9999f, 0.0f, 1e9f, -1e9f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    constexpr std::size_t count = sizeof(inputs) / sizeof(inputs[0]);
    // Step 10/3 makes the four points span 10 units, which puts inputs -5 and 5 on the outer
    // points; step 7 moves those points outside the input range.
    for (Kind kind : {Kind::Nearest, Kind::Linear, Kind::CubicBSpline, Kind::CatmullRom})
        for (float step : {1.0f, 0.3f, 10.0f / 3.0f, 7.0f})
        {
            const WaveShaper shaper(kind, points, step);
            float out[count];
            shaper.processBlock(inputs, out, count);
            for (std::size_t i = 0; i < count; ++i)
            {
                EXPECT_TRUE(std::isfinite(out[i])) << static_cast<int>(kind) << " " << inputs[i];
                EXPECT_EQ(out[i], shaper.getValue(inputs[i]));
            }
            // The indices follow the order of inputs: 5 is 1e9, 1 is 5 and 9 is NaN, so reordering
            // that list changes what is compared.
            EXPECT_EQ(out[5], out[1]);            // clamped to 5
            EXPECT_EQ(out[9], shaper.getValue(0)); // NaN reads as 0
        }
}

TEST(WaveShaper, RejectsBadConstructionArguments)
{
    const std::vector<float> points = {0.0f, 1.0f};
    EXPECT_THROW(WaveShaper(static_cast<Kind>(4), points, 1.0f), std::invalid_argument);
    EXPECT_THROW(WaveShaper(static_cast<Kind>(-1), points, 1.0f), std::invalid_argument);
    EXPECT_THROW(WaveShaper(Kind::Linear, {}, 1.0f), std::invalid_argument);
    EXPECT_THROW(WaveShaper(Kind::Linear, points, 0.0f), std::invalid_argument);
    // Ordered comparisons with NaN are false, so a plain step <= 0 test would let it through.
    EXPECT_THROW(WaveShaper(Kind::Linear, points, std::numeric_limits<float>::quiet_NaN()), std::invalid_argument);
    // Eleven points at step 1 span -5 to 5 and are accepted, twenty are not. The limit is not on
    // the span alone, since four points at step 7 are accepted above.
    EXPECT_THROW(WaveShaper(Kind::Linear, std::vector<float>(20, 0.0f), 1.0f), std::invalid_argument);
    EXPECT_NO_THROW(WaveShaper(Kind::Linear, std::vector<float>(11, 0.0f), 1.0f));
}

TEST(WaveShaper, ProcessingNeverAllocates)
{
    const WaveShaper shaper(Kind::CatmullRom, {-1.0f, 0.2f, 1.0f}, 0.25f);
    std::vector<float> in(256, 0.7f), out(256);
    Morvel::Testing::NoAllocationGuard guard;
    shaper.processBlock(in.data(), out.data(), in.size());
    out[0] += shaper.getValue(0.1f);
    EXPECT_EQ(guard.allocations(), 0u);
}
} // namespace
