/*
 * Tests the conversions between controller or host positions and parameter values, in both
 * directions, together with the host text formatters. Tables of worked cases cover rounding,
 * clamping and on/off thresholds, and option indices are checked against a separate integer
 * calculation. Further tests cover empty and very wide ranges, missing options, null and unknown
 * kinds. Unknown kinds must throw in the plain functions and give an empty optional in the try
 * functions.
 */
#include "Engine/ParameterAccess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace Vesk::Engine;
using namespace Vesk::Engine::ParameterAccess;

namespace {

std::vector<std::string> options(std::size_t n)
{
    std::vector<std::string> list;
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back("opt" + std::to_string(i));
    }
    return list;
}

} // namespace

TEST(ParameterAccess, WorkedControllerValues)
{
    // The three numbers are value, minimum and maximum.
    IntegerParameter const zeroToTen("I", "I", 0, 0, 10, NoUnit);
    IntegerParameter const bipolar("I", "I", 0, -12, 12, NoUnit);
    BooleanParameter const boolean("B", "B", false);
    struct Case {
        BaseParameter const* parameter;
        unsigned char value;
        ParameterValue_T expected;
    };
    // 64 in the range 0..10 gives 64/127 * 10 = 5.04, so 5. Bytes above 127 count as 127, which is
    // why 200 gives the maximum 10.
    Case const cases[] = {
        {&zeroToTen, 64, 5},     {&bipolar, 0, -12},      {&bipolar, 127, 12},     {&boolean, 63, false},
        {&boolean, 64, true},    {&zeroToTen, 200, 10},   {&boolean, 255, true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(parameterValueFromMidiValue(c.parameter, c.value), c.expected) << int(c.value);
    }
}

TEST(ParameterAccess, EnumerationIndicesMatchEqualSizedBins)
{
    // Independent reference: controller values are spread over n bins of
    // (nearly) equal width; index = number of bin boundaries k*127/n passed.
    for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 128u}) {
        EnumParameter const e("E", "E", 0u, options(n));
        for (unsigned v = 0; v <= 127; ++v) {
            unsigned reference = 0;
            // Compares v * n with k * 127 in integers, so the reference has no rounding of its
            // own. For n = 3 and v = 43, 129 passes 127 but not 254, which gives index 1. The
            // first condition holds v = 127 at the last option.
            while (reference + 1 < n && v * n >= (reference + 1) * 127u) {
                ++reference;
            }
            // ASSERT ends the test at the first mismatch, which saves a failure for each further
            // controller value.
            ASSERT_EQ(parameterValueFromMidiValue(&e, static_cast<unsigned char>(v)), ParameterValue_T{reference})
                << "n=" << n << " v=" << v;
        }
        // Position 1.0 belongs to the last option and must not give n.
        EXPECT_EQ(parameterValueFromHostAutomation(&e, 1.0f), ParameterValue_T{unsigned(n - 1)});
    }
    EnumParameter const three("E", "E", 0u, options(3));
    // The values on both sides of each boundary: 42 * 3 = 126 is below 127 and 43 * 3 = 129 above
    // it, 84 * 3 = 252 is below 254 and 85 * 3 = 255 above it.
    EXPECT_EQ(parameterValueFromMidiValue(&three, 42), ParameterValue_T{0u});
    EXPECT_EQ(parameterValueFromMidiValue(&three, 43), ParameterValue_T{1u});
    EXPECT_EQ(parameterValueFromMidiValue(&three, 84), ParameterValue_T{1u});
    EXPECT_EQ(parameterValueFromMidiValue(&three, 85), ParameterValue_T{2u});
}

TEST(ParameterAccess, HostValuesRoundHalfAwayAndAreClamped)
{
    // At 0.5 these two ranges give 0.5 and -0.5, so together they show that halves move away from
    // zero on both sides.
    IntegerParameter const zeroOne("I", "I", 0, 0, 1, NoUnit);
    IntegerParameter const minusOneZero("I", "I", 0, -1, 0, NoUnit);
    BooleanParameter const boolean("B", "B", false);
    FloatParameter const linear("F", "F", DenormalisedValue<float>{0.0f}, NoUnit, LinearScaler{{-10.0f, 10.0f}});
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        BaseParameter const* parameter;
        float value;
        ParameterValue_T expected;
    };
    // 0.75 in -10..10 gives 20 * 0.75 - 10 = 5. nextafter gives the largest float below 0.5, which
    // must still be off. NaN counts as position 0, so it yields the minimum or false.
    Case const cases[] = {
        {&zeroOne, 0.5f, 1},
        {&minusOneZero, 0.5f, -1},
        {&boolean, 0.5f, true},
        {&boolean, std::nextafter(0.5f, 0.0f), false},
        {&linear, 0.75f, DenormalisedValue<float>{5.0f}},
        {&linear, 2.0f, DenormalisedValue<float>{10.0f}},
        {&linear, nan, DenormalisedValue<float>{-10.0f}},
        {&zeroOne, -3.0f, 0},
        {&boolean, nan, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(parameterValueFromHostAutomation(c.parameter, c.value), c.expected) << c.value;
    }
}

TEST(ParameterAccess, ValuesForTheHost)
{
    IntegerParameter const zeroToTen("I", "I", 0, 0, 10, NoUnit);
    // Minimum and maximum are equal, so a position cannot be found by dividing by the range.
    IntegerParameter const degenerate("I", "I", 3, 3, 3, NoUnit);
    EnumParameter const four("E", "E", 0u, options(4));
    EnumParameter const none("E", "E", 0u, {});
    EXPECT_FLOAT_EQ(parameterValueForHostAutomation(&zeroToTen, 5), 0.5f);
    EXPECT_FLOAT_EQ(parameterValueForHostAutomation(&zeroToTen, 12), 1.2f); // not limited
    EXPECT_FLOAT_EQ(parameterValueForHostAutomation(&four, 2u), 0.5f);
    // The last of four options starts at 0.75; 1.0 is not the position of any option.
    EXPECT_FLOAT_EQ(parameterValueForHostAutomation(&four, 3u), 0.75f);
    EXPECT_EQ(parameterValueForHostAutomation(&degenerate, 3), 0.0f);
    // Without options the result is 0, not a division by zero.
    EXPECT_EQ(parameterValueForHostAutomation(&none, 0u), 0.0f);
    // In the way back the span of 0 cancels the position, leaving the minimum 3.
    EXPECT_EQ(parameterValueFromHostAutomation(&degenerate, 0.7f), ParameterValue_T{3});
}

TEST(ParameterAccess, HostFormatters)
{
    // Half of 25 is 12.5, and the unit follows without a space.
    FloatParameter const time("T", "T", DenormalisedValue<float>{0.0f}, "ms", LinearScaler{{0.0f, 25.0f}});
    FloatParameter const plain("P", "P", DenormalisedValue<float>{0.0f}, NoUnit, LinearScaler{{0.0f, 25.0f}});
    IntegerParameter const semitones("S", "S", 0, -12, 12, "st");
    EnumParameter const three("E", "E", 0u, {"Low", "Mid", "High"});
    EnumParameter const none("E", "E", 0u, {});
    BooleanParameter const boolean("B", "B", false);
    // Each formatter is used while its parameter is still alive, as it needs to be.
    EXPECT_EQ(getHostParameterFormatter(&time)(0.5f), "12.5ms");
    EXPECT_EQ(getHostParameterFormatter(&plain)(0.5f), "12.5");
    EXPECT_EQ(getHostParameterFormatter(&semitones)(0.0f), "-12st");
    EXPECT_EQ(getHostParameterFormatter(&three)(1.0f), "High");
    // 0.4 * 3 = 1.2, so the second option.
    EXPECT_EQ(getHostParameterFormatter(&three)(0.4f), "Mid");
    // An enumeration without options formats to empty text and does not throw.
    EXPECT_EQ(getHostParameterFormatter(&none)(0.4f), "");
    EXPECT_EQ(getHostParameterFormatter(&boolean)(0.5f), "ON");
    EXPECT_EQ(getHostParameterFormatter(&boolean)(0.49f), "OFF");
}

TEST(ParameterAccess, UnknownKindThrowsOnTheControlSideOnly)
{
    BaseParameter const unknown(static_cast<ParameterType>(5), "X", "X");
    // The unary plus turns each lambda into a plain function pointer; without it the list would
    // mix three types and could not be looped over.
    for (auto const& call : {+[](BaseParameter const* p) { (void)parameterValueFromMidiValue(p, 1); },
                             +[](BaseParameter const* p) { (void)parameterValueFromHostAutomation(p, 0.5f); },
                             +[](BaseParameter const* p) { (void)getHostParameterFormatter(p); }}) {
        try {
            call(&unknown);
            // Reached only when the call did not throw.
            ADD_FAILURE();
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Parameter has unknown type");
        }
    }
    EXPECT_FALSE(tryParameterValueFromMidiValue(&unknown, 1).has_value());
    EXPECT_FALSE(tryParameterValueFromHostAutomation(&unknown, 0.5f).has_value());
    // A null parameter gives the same empty result as an unknown kind.
    EXPECT_FALSE(tryParameterValueFromHostAutomation(nullptr, 0.5f).has_value());
}

TEST(ParameterAccess, IntegerRangesWiderThanAnIntStayExact)
{
    // A script may declare any int range; max - min does not fit an int.
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    // At 1.0 the float sum is 2147483648, one past the highest int, so this parameter depends on
    // the final clamp in roundedInteger.
    IntegerParameter const full("I", "I", 0, lowest, highest, NoUnit);
    // 2'000'000'000 and 4'000'000'000 are both exact as floats, so the middle comes out as exactly
    // 0.
    IntegerParameter const wide("I", "I", 0, -2'000'000'000, 2'000'000'000, NoUnit);
    struct Case {
        IntegerParameter const* parameter;
        float host;
        int expected;
    };
    Case const cases[] = {
        {&full, 0.0f, lowest}, {&full, 1.0f, highest}, {&wide, 0.0f, -2'000'000'000},
        {&wide, 1.0f, 2'000'000'000}, {&wide, 0.5f, 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(parameterValueFromHostAutomation(c.parameter, c.host), ParameterValue_T{c.expected}) << c.host;
    }
    // The controller path and the formatter round through the same helper, so the upper end has to
    // hold there too.
    EXPECT_EQ(parameterValueFromMidiValue(&full, 127), ParameterValue_T{highest});
    EXPECT_EQ(getHostParameterFormatter(&full)(1.0f), std::to_string(highest));
    // The distance from lowest to highest does not fit an int, so this also covers the widened
    // subtraction.
    EXPECT_FLOAT_EQ(parameterValueForHostAutomation(&full, highest), 1.0f);
    EXPECT_FLOAT_EQ(parameterValueForHostAutomation(&wide, 0), 0.5f);
    EXPECT_FLOAT_EQ(parameterValueForHostAutomation(&full, lowest), 0.0f);
}
