/*
 * Checks that formatters turn parameter values into exact display text, and that scalers map
 * values to the 0 to 1 control range and back. The formatting tests work in two ways: fixed tables
 * pin chosen texts, while sweeps compare against an independent printer, snprintf or
 * boost::format. The scaler tests compare with hand-computed numbers and, for the logarithmic
 * scale, with a closed form evaluated in double. The last test checks that a decibel conversion
 * hands out a scaler and a formatter that agree on one range. The tests share no state, so they
 * can run in any order.
 */
#include "Engine/Scalers.h"
#include "Engine/ValueFormatters.h"

#include <boost/format.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <string>

using namespace Vesk::Engine;

namespace {

using FloatFormatter = ValueFormatter<DenormalisedValue<float>>;

std::string fmt(FloatFormatter const& f, float v)
{
    return f.format(DenormalisedValue<float>{v});
}

std::string printfText(char const* format, float v)
{
    // Text beyond 63 characters would be cut by snprintf and the comparison would fail; the sweep
    // below needs at most 8, as in "-123.456".
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, static_cast<double>(v));
    return buffer;
}

} // namespace

TEST(ValueFormatter, ExampleTable)
{
    // Holding the type-erased formatter lets rows with different concrete formatter types share
    // one array and one loop.
    struct Case {
        FloatFormatter formatter;
        float value;
        char const* text;
    };
    // Significant digits set the decimals by magnitude: with four, 12.3456 keeps two and 1234.4
    // none, while values below 1 stop at four decimals, so 0.00001234 reads "0.0000" yet an exact
    // zero reads "0". Decibels give "-inf" at or below the range minimum, decided before rounding:
    // -71.96 still prints "-72.0". A ratio below 1 is inverted, 1 / 0.25 giving "4.00 : 1". The
    // default shows three decimals below 1 and two from 1 up, and drops the sign of a NaN.
    Case const cases[] = {
        {FixedDecimalValueFormatter<Decimals<1>, false>(), 3.14159f, "3.1"},
        {FixedDecimalValueFormatter<Decimals<2>, true>(), 0.5f, "+0.50"},
        {SignificantDigitsFormatter_<Decimals<4>>{}, 1234.4f, "1234"},
        {SignificantDigitsFormatter_<Decimals<4>>{}, 12.3456f, "12.35"},
        {SignificantDigitsFormatter_<Decimals<4>>{}, 0.5f, "0.5000"},
        {SignificantDigitsFormatter_<Decimals<4>>{}, 0.012345f, "0.0123"},
        {SignificantDigitsFormatter_<Decimals<4>>{}, 0.0f, "0"},
        {SignificantDigitsFormatter_<Decimals<4>>{}, 0.00001234f, "0.0000"},
        {SignificantDigitsFormatter_<Decimals<3>>{}, 123.45f, "123"},
        {SignificantDigitsFormatter_<Decimals<3>>{}, 1.2345f, "1.23"},
        {SignificantDigitsFormatter_<Decimals<3>>{}, -1.2345f, "-1.23"},
        {DecibelDisplayValue<Decimals<1>>{{-72.0f, 18.0f}}, -6.02f, "-6.0"},
        {DecibelDisplayValue<Decimals<1>>{{-72.0f, 18.0f}}, 3.0f, "+3.0"},
        {DecibelDisplayValue<Decimals<1>>{{-72.0f, 18.0f}}, -72.0f, "-inf"},
        {DecibelDisplayValue<Decimals<1>>{{-72.0f, 18.0f}}, -90.0f, "-inf"},
        {DecibelDisplayValue<Decimals<1>>{{-72.0f, 18.0f}}, -71.96f, "-72.0"},
        {DecibelDisplayValue<Decimals<0>>{{-72.0f, 18.0f}}, 2.6f, "+3"},
        {RatioDisplayValue{}, 0.25f, "4.00 : 1"},
        {RatioDisplayValue{}, 4.0f, "1 : 4.00"},
        {RatioDisplayValue{}, 1.0f, "1 : 1"},
        {RatioDisplayValue{}, 0.0f, "none"},
        {DefaultValueFormatter<DenormalisedValue<float>>{}, 0.25f, "0.250"},
        {DefaultValueFormatter<DenormalisedValue<float>>{}, 12.5f, "12.50"},
        {DefaultValueFormatter<DenormalisedValue<float>>{}, 1.0f, "1.00"},
        {DefaultValueFormatter<DenormalisedValue<float>>{}, 0.999f, "0.999"},
        {DefaultValueFormatter<DenormalisedValue<float>>{}, -std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (auto const& c : cases) {
        // The left side is a std::string, so the texts are compared by content and not by pointer.
        EXPECT_EQ(fmt(c.formatter, c.value), c.text) << "value " << c.value;
    }
}

TEST(ValueFormatter, IntegerAndBooleanDefaults)
{
    ValueFormatter<int> const integer = DefaultValueFormatter<int>{};
    ValueFormatter<bool> const boolean = DefaultValueFormatter<bool>{};
    EXPECT_EQ(integer.format(-3), "-3");
    EXPECT_EQ(integer.format(2147483647), "2147483647");
    EXPECT_EQ(boolean.format(true), "true");
    EXPECT_EQ(boolean.format(false), "false");
}

TEST(ValueFormatter, FixedDecimalsMatchPrintf)
{
    FloatFormatter const f0 = FixedDecimalValueFormatter<Decimals<0>, false>();
    FloatFormatter const f3s = FixedDecimalValueFormatter<Decimals<3>, true>();
    FloatFormatter const f2 = FixedDecimalValueFormatter<Decimals<2>, false>();
    // Rounding drift in the running sum does no harm, since both sides print the same v. The
    // hundredth step lands near -0.006, where "%.0f" gives "-0", so the sign must survive rounding
    // to zero.
    for (float v = -123.456f; v < 123.456f; v += 1.2345f) {
        EXPECT_EQ(fmt(f0, v), printfText("%.0f", v));
        EXPECT_EQ(fmt(f3s, v), printfText("%+.3f", v));
        EXPECT_EQ(fmt(f2, v), printfText("%.2f", v));
    }
}

// The formatters print without boost.format; what they print stays its
// output in the classic locale, for every conversion they use and the values
// where printing differs most (signs of zero, infinities, ties, large and tiny
// magnitudes).
TEST(ValueFormatter, TextsAreBoostFormatsInTheClassicLocale)
{
    auto const boostText = [](std::string const& format, auto v) {
        // Passing the locale explicitly keeps the reference text independent of the global locale.
        boost::format f(format, std::locale::classic());
        f % v;
        return f.str();
    };
    // 0.125 at two decimals and 2.5 at none are exact binary ties, so they expose the rounding
    // rule; 1e-45f becomes the smallest subnormal float.
    float const values[] = {0.0f, -0.0f, 0.125f, -0.125f, 0.375f, 2.5f, -2.5f, 0.0005f, 0.9995f, 1.0f, -1.0f,
                            3.14159f, -6.02f, 1234.4f, 1e-8f, -1e-30f, 1.17549435e-38f, 1e-45f, 16777216.0f,
                            3.4028235e38f, -3.4028235e38f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    // The widest result is the largest float under "%+.17f": a sign, 39 digits, the point and 17
    // decimals, 58 characters in all.
    for (std::string const format : {"%.0f", "%.1f", "%.2f", "%.3f", "%.4f", "%+.0f", "%+.1f", "%+.3f", "%.2f : 1",
                                     "1 : %.2f", "%.12f", "%+.17f"}) {
        for (float const v : values) {
            // Comparing texts lets the NaN row pass, which a comparison of the numbers never
            // could.
            EXPECT_EQ(detail::formatFloat(format, v), boostText(format, v)) << format << " of " << v;
        }
    }
    // The lowest int is written as a subtraction because the literal 2147483648 does not fit an
    // int.
    for (int const v : {0, -1, 7, -2147483647 - 1, 2147483647}) {
        EXPECT_EQ(detail::formatDefault(v), boostText("%1$b", v));
    }
    EXPECT_EQ(detail::formatDefault(true), boostText("%1$b", true));
    EXPECT_EQ(detail::formatDefault(false), boostText("%1$b", false));
}

TEST(Scaler, Linear)
{
    // Zero lies at (0 + 1) / 2 = 0.5. Input outside the range is clamped in both directions: 5
    // normalises to 1, and -0.2 denormalises to the minimum.
    Scaler<float> const s = LinearScaler{{-1.0f, 1.0f}};
    EXPECT_FLOAT_EQ(s.normalise(DenormalisedValue<float>{0.0f}), 0.5f);
    EXPECT_FLOAT_EQ(s.normalise(DenormalisedValue<float>{5.0f}), 1.0f);
    EXPECT_FLOAT_EQ(s.denormalise(NormalisedValue{-0.2f}), -1.0f);
    EXPECT_FLOAT_EQ(s.denormalise(NormalisedValue{0.75f}), 0.5f);

    // A range may run downwards: 2.5 gives (2.5 - 10) / (0 - 10) = 0.75, and -3 would give 1.3 but
    // is clamped to 1.
    Scaler<float> const reversed = LinearScaler{{10.0f, 0.0f}};
    EXPECT_FLOAT_EQ(reversed.normalise(DenormalisedValue<float>{2.5f}), 0.75f);
    EXPECT_FLOAT_EQ(reversed.normalise(DenormalisedValue<float>{-3.0f}), 1.0f);
}

TEST(Scaler, LogCentreAndEnds)
{
    // The centre is a free choice, not the geometric mean: a pure logarithmic scale from 1 to 1000
    // would have about 31.6 at 0.5.
    Scaler<float> const s = LogScaler{{1.0f, 1000.0f}, 100.0f};
    EXPECT_NEAR(s.normalise(DenormalisedValue<float>{100.0f}), 0.5f, 1e-6f);
    EXPECT_NEAR(s.denormalise(NormalisedValue{0.5f}), 100.0f, 1e-3f);
    EXPECT_FLOAT_EQ(s.normalise(DenormalisedValue<float>{1.0f}), 0.0f);
    EXPECT_FLOAT_EQ(s.normalise(DenormalisedValue<float>{1000.0f}), 1.0f);
    // The extra parentheses stop the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(s.range(), (MinMax<float>{1.0f, 1000.0f}));
}

TEST(Scaler, LogAgreesWithClosedFormOverRangesAndCentres)
{
    struct Range {
        float min, max, centre;
    };
    // No centre may be the midpoint of its range: the ratio would be 1 and the closed form 0 / 0.
    // The first row has ratio 30 / 60 = 0.5, the second 9000 / 1000 = 9, so curves bending both
    // ways are covered.
    for (auto const r : {Range{-72.0f, 18.0f, -12.0f}, Range{0.0f, 10000.0f, 1000.0f}, Range{5.0f, 250.0f, 30.0f},
                         Range{0.0f, 1.0f, 0.8f}}) {
        Scaler<float> const s = LogScaler{{r.min, r.max}, r.centre};
        // Independent closed form: value(n) = min + (max - min) * (ratio^(2n) - 1) / (ratio^2 - 1).
        double const ratio = (double(r.max) - r.centre) / (double(r.centre) - r.min);
        for (int i = 0; i <= 20; ++i) {
            double const n = i / 20.0;
            double const expected = r.min + (double(r.max) - r.min) * (std::pow(ratio, 2 * n) - 1) / (ratio * ratio - 1);
            float const got = s.denormalise(NormalisedValue{float(n)});
            EXPECT_NEAR(got, expected, 2e-4 * (double(r.max) - r.min)) << r.min << ".." << r.max << " n=" << n;
            // Feeding the result back checks that the two directions are inverses of each other.
            EXPECT_NEAR(s.normalise(DenormalisedValue<float>{got}), n, 1e-4);
        }
        // At n = 0.5 the closed form reduces to the centre; for the first row, -72 + 90 * (0.5 -
        // 1) / (0.25 - 1) = -12.
        EXPECT_NEAR(s.denormalise(NormalisedValue{0.5f}), r.centre, 1e-4f * (r.max - r.min));
    }
}

TEST(DecibelConversions, SupplyScalerAndDisplay)
{
    LogDecibelValueConversion<Decimals<1>> const log{{-72.0f, 18.0f}, -12.0f};
    EXPECT_NEAR(log.scaler().normalise(DenormalisedValue<float>{-12.0f}), 0.5f, 1e-6f);
    EXPECT_EQ(log.formatter().format(DenormalisedValue<float>{-72.0f}), "-inf");
    // Without a centre the scale is linear, so 0 dB sits at 24 / 48 = 0.5.
    DecibelValueConversion<Decimals<0>> const lin{{-24.0f, 24.0f}};
    EXPECT_FLOAT_EQ(lin.scaler().normalise(DenormalisedValue<float>{0.0f}), 0.5f);
    EXPECT_EQ(lin.formatter().format(DenormalisedValue<float>{6.0f}), "+6");
}
