// The curve table, entry by entry against the numbers as decimal text (each
// read as its nearest float by strtof), and the shapers built from it.
#include "Engine/Processors/VeskDistortionPresets.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

using namespace Vesk::Engine;
using Interpolator = Vesk::DSP::WaveShaper::Interpolator;

namespace {

// Splits the text at white space, so double or trailing spaces do no harm and an empty text gives
// an empty list.
std::vector<float> decimals(std::string const& text)
{
    std::vector<float> values;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        values.push_back(std::strtof(word.c_str(), nullptr));
    }
    return values;
}

std::vector<float> repeated(std::string const& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) {
        // The trailing space keeps the last number of one copy apart from the first of the next:
        // "0" nine times must read as nine zeros, not as one word.
        all += text + " ";
    }
    return decimals(all);
}

/// k / denominator (10 or 4) for k from `from` to `to`, as exact decimal text.
std::vector<float> steps(int from, int to, int denominator)
{
    std::string text;
    // Both ends are included, so steps(-4, 4, 4) gives nine points, from -1.00 by quarters to
    // 1.00.
    for (int k = from; k <= to; ++k) {
        std::ostringstream exact;
        // Quarters need two decimals and tenths one, so the text is exact and strtof rounds only
        // once. Another denominator, such as 8, would be cut to one decimal and give wrong points.
        exact << std::fixed << std::setprecision(denominator == 4 ? 2 : 1) << static_cast<double>(k) / denominator;
        text += exact.str() + " ";
    }
    return decimals(text);
}

std::vector<float> concat(std::vector<std::vector<float>> const& parts)
{
    std::vector<float> all;
    for (auto const& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// One row of the expected table. The spacing stays text until the comparison, where strtof reads
// it just as it reads the points.
struct Expected {
    char const* name;
    Interpolator interpolator;
    char const* spacing;
    std::vector<float> points;
};

std::vector<Expected> expectedTable()
{
    // Even places get 1 when startHigh is true and -1 otherwise. alternating(9, false) both starts
    // and ends on -1, while alternating(16, false) starts on -1 and ends on 1.
    auto const alternating = [](int count, bool startHigh) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += ((i % 2 == 0) == startHigh) ? "1 " : "-1 ";
        }
        return decimals(text);
    };
    // Seventeen copies of twelve points make 204. Index 101 is 8 * 12 + 5, the zero inside the
    // ninth group, and 203 is the closing zero of the last group; these two are then overwritten,
    // and the other zeros stay exact.
    std::vector<float> noisy2 = repeated("-1 -1 -1 -1 -1 0 1 1 1 1 1 0", 17);
    noisy2[101] = std::strtof("3.04682e-5", nullptr);
    noisy2[203] = 1.0f;
    // The order of the rows is part of the test: row i is compared with entry i, and the probes
    // further down pick curves by the same index, such as 3 for "Classic Medium" and 12 for "Bit
    // Crushing 1".
    return {
        {"Classic Linear", Interpolator::Linear, "1", decimals("-1 0 1")},
        {"Classic Soft", Interpolator::CubicBSpline, "0.5", decimals("-1 -0.5 0 0.5 1")},
        {"Classic Medium-soft", Interpolator::CubicBSpline, "0.5", decimals("-1 -0.7 0 0.7 1")},
        {"Classic Medium", Interpolator::CubicBSpline, "0.2", decimals("-1 -0.5 -1.4305115e-6 0.5 1")},
        {"Classic Hard", Interpolator::CubicBSpline, "0.1", decimals("-1 -0.5 0 0.5 1")},
        {"Classic Fuzz", Interpolator::Linear, "0.02", decimals("-1 0 1")},
        {"Classic Rectify", Interpolator::Linear, "0.5", decimals("1 0.5 0 0.5 1")},
        {"Classic Triangle", Interpolator::CubicBSpline, "0.125",
         decimals("-1 -1 -1 -0.6782 -0.5398 -0.4298 -0.3333 -0.2447 -0.1608 -0.0797 0 0.0797 0.1608 0.2447 0.3333 "
                  "0.4298 0.5398 0.6782 1 1 1")},
        {"Bit Crushing Noisy", Interpolator::Nearest, "0.1",
         concat({alternating(16, false), decimals("0"), alternating(16, false)})},
        {"Bit Crushing Noisy 2", Interpolator::Linear, "0.01", noisy2},
        {"Bit Crushing 0 Narrow", Interpolator::Nearest, "0.1", decimals("0 -1 0 1 0")},
        {"Bit Crushing 0 Wide", Interpolator::Nearest, "0.1", concat({decimals("0 -1"), repeated("0", 9), decimals("1 0")})},
        {"Bit Crushing 1", Interpolator::Nearest, "0.5", decimals("-1 -0.5 0 0.5 1")},
        {"Bit Crushing 2", Interpolator::Nearest, "0.25", steps(-4, 4, 4)},
        {"Bit Crushing 3", Interpolator::Nearest, "0.1", steps(-10, 10, 10)},
        {"Octave Noise", Interpolator::Linear, "0.1", decimals("-1 1 -1 0 1 -1 1")},
        {"Octave Dirty", Interpolator::Linear, "0.1", concat({alternating(9, false), decimals("0"), alternating(9, true)})},
        {"Octave Buzz", Interpolator::CubicBSpline, "0.1", decimals("-1 1 -1 2 -1 1 -1 1 -1 0 1 -1 1 -2 1 -1 1 -1 1")},
        {"Octave Slight", Interpolator::CatmullRom, "0.3", decimals("-1 -0.9 0.3 -1 0 0.3 0.6 0.9 1")},
        {"Octave Soft", Interpolator::CatmullRom, "0.3", decimals("-1 -0.85 0.1 -0.6 0 0.6 -0.1 0.85 1")},
        {"Octave Classic", Interpolator::CatmullRom, "0.3", decimals("-1 -0.96 -0.8 0.9 -0.95 0 0.95 -0.9 0.8 0.96 1")},
        {"Octave Double", Interpolator::CatmullRom, "0.2", decimals("-1 -0.9 1 -1 1 -1 -1.907354e-6 1 -1 1 -1 0.9 1")},
        {"Octave Slight Double", Interpolator::CatmullRom, "0.2",
         decimals("-1 -0.9 1 -1 1 -1 -1.6212464e-6 0.7 0.8 0.9 -1 0.9 1")},
        {"Asymmetric Medium", Interpolator::CatmullRom, "0.3", decimals("-0.9999 -1 -0.86 -0.5 0 0.9 1 1 0.9999")},
        {"Asymmetric Hard", Interpolator::CatmullRom, "0.25", decimals("-1 -1 -0.75 -0.5 -0.25 0 0.9 1 1 1 1")},
        {"Asymmetric Linear and Fuzz", Interpolator::Linear, "0.1", concat({steps(-10, 0, 10), repeated("1", 10)})},
        {"Broken Amp 1", Interpolator::CubicBSpline, "0.25", decimals("-0.25 -0.5 -1.4 -0.5 0 0.5 1.4 0.5 0.25")},
        {"Broken Amp 2", Interpolator::CubicBSpline, "0.25", decimals("0 0 0 -0.5 0 0.5 1.4 0.5 0.15")},
        {"Broken Amp 3", Interpolator::CubicBSpline, "0.1", decimals("0 0 0 0 -1.5 0 1.5 0 0 0 0")},
        {"Broken Amp 4", Interpolator::CubicBSpline, "0.2", concat({decimals("-1"), repeated("0", 9), decimals("1")})},
        {"Broken Amp 5", Interpolator::CatmullRom, "0.2", decimals("0 0 -1 -1 -1 -1.9073505e-6 1 1 1 0 0")},
    };
}

// Comparing bit patterns is stricter than comparing floats: 0 and -0 are equal as floats but
// differ here, and a point one rounding step off shows up as well.
std::vector<std::uint32_t> bits(std::vector<float> const& x)
{
    std::vector<std::uint32_t> b;
    for (float v : x) {
        b.push_back(std::bit_cast<std::uint32_t>(v));
    }
    return b;
}

} // namespace

TEST(DistortionCurves, EveryEntryHoldsItsNumbersBitForBit)
{
    auto const expected = expectedTable();
    // These two stop the test on a mismatch, so the loop below indexes both tables only when they
    // have the same length.
    ASSERT_EQ(VeskDistortionPreset::size(), 31u);
    ASSERT_EQ(expected.size(), 31u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto const entry = VeskDistortionPreset::getEntry(i);
        // Names the curve in the message of a failure inside this pass of the loop.
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entry.name, expected[i].name);
        EXPECT_EQ(entry.interpolator, expected[i].interpolator);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(entry.spacing),
                  std::bit_cast<std::uint32_t>(std::strtof(expected[i].spacing, nullptr)));
        EXPECT_EQ(bits(entry.points), bits(expected[i].points));
        names.push_back(expected[i].name);
    }
    // The list of names must follow the table's order too, since an index into one is used as an
    // index into the other.
    EXPECT_EQ(VeskDistortionPreset::getMonikers(), names);

    // The numbers the table is built from, as the description states them.
    EXPECT_EQ(VeskDistortionPreset::getEntry(3).points[2], -1.5f * 0x1p-20f);
    // This is the float nearest to 0.3, written out in full, so the literal itself adds no
    // rounding.
    EXPECT_EQ(VeskDistortionPreset::getEntry(18).points[2], 0.300000011920928955078125f);
    auto const noisy2 = VeskDistortionPreset::getEntry(9);
    // The length has to hold before points 89, 101 and 203 are read. Point 89 is 7 * 12 + 5, the
    // same place in its group as 101, and shows that only the latter was given the tiny positive
    // value.
    ASSERT_EQ(noisy2.points.size(), 204u);
    EXPECT_GT(noisy2.points[101], 0.0f);
    EXPECT_EQ(noisy2.points[89], 0.0f);
    EXPECT_EQ(noisy2.points[203], 1.0f);
    // Sixteen alternating points on each side of a single zero make 33.
    EXPECT_EQ(VeskDistortionPreset::getEntry(8).points.size(), 33u);
}

TEST(DistortionCurves, ShapersFollowTheirCurves)
{
    auto const shapers = VeskDistortionPreset::makeShapers();
    // The probes index this list directly, so a wrong size ends the test here.
    ASSERT_EQ(shapers.size(), 31u);
    struct Probe {
        std::size_t curve;
        float input;
        float output;
    };
    // Each probe is a curve index, an input and the output it must give. For curve 12 the input
    // 0.3 lies 0.2 from the point at 0.5 but 0.3 from the one at 0, so the result is 0.5.
    for (auto const& probe : std::vector<Probe>{
             // "Classic Linear" follows the input and holds its ends.
             {0, 0.5f, 0.5f},
             {0, -1.0f, -1.0f},
             {0, -3.0f, -1.0f},
             {0, 2.0f, 1.0f},
             // "Bit Crushing 1": the nearest of the points at 0, 0.5 and 1.
             {12, 0.01f, 0.0f},
             {12, -0.01f, 0.0f},
             {12, 0.3f, 0.5f},
             {12, 0.8f, 1.0f},
             // "Classic Fuzz" is at its ends from ±0.02 on.
             {5, 0.02f, 1.0f},
             {5, -0.5f, -1.0f},
         }) {
        EXPECT_NEAR(shapers[probe.curve].getValue(probe.input), probe.output, 1e-6f)
            << probe.curve << " at " << probe.input;
    }
    // "Classic Medium" at 0: input 0 falls 2^-19 of a step past the tiny
    // middle point (the curve's offset rounds in float), and the slope of 0.5
    // times that cancels the B-spline's 2/3 of the point exactly.
    EXPECT_EQ(shapers[3].getValue(0.0f), 0.0f);
    // An input of -1e-6 is 5e-6 of a 0.2 step, which the slope of 0.5 turns into about -2.5e-6, so
    // the output must already be below zero. This shows that the exact zero above is a crossing
    // and not a flat stretch.
    EXPECT_LT(shapers[3].getValue(-1e-6f), 0.0f);
    // Every curve keeps every input of the ±4 range the engines pass finite.
    for (auto const& shaper : shapers) {
        // The range runs well past the ends of the curves, so the held ends are tried as well as
        // the interpolation between points. The first value that is not finite stops the test.
        for (float x = -4.0f; x <= 4.0f; x += 0.01f) {
            ASSERT_TRUE(std::isfinite(shaper.getValue(x)));
        }
    }
}
