/*
 * Compares the single-precision interpolation with a double-precision formula on random points,
 * then checks curves and positions whose result is known exactly.
 */
#include "DSP/detail/CatmullRom.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Vesk::DSP::detail::catmullRom;

// The textbook form: ½ (2 y0 + (−y−1 + y1) t + (2 y−1 − 5 y0 + 4 y1 − y2) t²
// + (−y−1 + 3 y0 − 3 y1 + y2) t³), in double precision.
double textbook(double ym1, double y0, double y1, double y2, double t)
{
    return 0.5 * (2.0 * y0 + (-ym1 + y1) * t + (2.0 * ym1 - 5.0 * y0 + 4.0 * y1 - y2) * t * t +
                  (-ym1 + 3.0 * y0 - 3.0 * y1 + y2) * t * t * t);
}

TEST(CatmullRomTest, MatchesTheTextbookFormAndReproducesQuadratics)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0F, 1.0F);
    std::uniform_real_distribution<float> fraction(0.0F, 1.0F);
    for (int i = 0; i < 2000; ++i) {
        float const y[] = {sample(random), sample(random), sample(random), sample(random)};
        float const t = fraction(random);
        EXPECT_NEAR(catmullRom(y[0], y[1], y[2], y[3], t), textbook(y[0], y[1], y[2], y[3], t), 1e-6);
    }
    for (float t : {0.0F, 0.25F, 0.5F, 0.875F}) {
        // A quadratic makes the cubic term vanish: the points are 2.75, 0.25, -1.25 and -1.75, and
        // at t = 0.5 the formula gives 0.5 * (0.5 - 2 + 0.25) = -0.625, which is q(0.5).
        auto const q = [](float x) { return 0.5F * x * x - 2.0F * x + 0.25F; };
        EXPECT_NEAR(catmullRom(q(-1.0F), q(0.0F), q(1.0F), q(2.0F), t), q(t), 1e-6F) << t;
    }
    // At t = 0 the result must be the second point without rounding, which lets unpitched playback
    // copy samples exactly.
    EXPECT_EQ(catmullRom(0.3F, -0.7F, 0.1F, 0.9F, 0.0F), -0.7F);
}

} // namespace
