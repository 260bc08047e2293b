/*
 * Turns numbers into display text independent of the user's locale. The decibel, ratio,
 * significant-digit and default float formatters choose a format text and pass it to
 * `formatFloat`. That function recognises a single fixed conversion and prints it directly; other
 * texts, and results too long for its buffer, go through boost.format.
 */
#include "Engine/ValueFormatters.h"

#include <boost/format.hpp>

#include <charconv>
#include <cmath>
#include <locale>
#include <optional>
#include <string_view>

namespace Vesk::Engine::detail {
namespace {

template <typename T>
std::string printClassic(std::string const& formatText, T v)
{
    boost::format f(formatText, std::locale::classic());
    f % v;
    return f.str();
}

/// A format text of one fixed conversion, "%.Nf" or "%+.Nf", between texts
/// without a '%'.
struct FixedConversion {
    std::string_view before;
    std::string_view after;
    bool showSign = false;
    int precision = 0;
};

// Splits "1 : %.2f" into the text before, a precision of 2 and an empty text after. Flags, widths,
// an escaped "%%" or a second conversion give no result, which sends the text to boost. The views
// point into `text` and are valid only as long as it is.
std::optional<FixedConversion> fixedConversionOf(std::string_view text)
{
    auto const percent = text.find('%');
    if (percent == std::string_view::npos) {
        return std::nullopt;
    }
    FixedConversion conversion;
    conversion.before = text.substr(0, percent);
    std::size_t at = percent + 1;
    if (at < text.size() && text[at] == '+') {
        conversion.showSign = true;
        ++at;
    }
    if (at >= text.size() || text[at] != '.') {
        return std::nullopt;
    }
    ++at;
    std::size_t const digits = at;
    // At most two digits are read, so the precision stays within 99; a third digit fails the test
    // for 'f' below.
    while (at < text.size() && at - digits < 2 && text[at] >= '0' && text[at] <= '9') {
        conversion.precision = conversion.precision * 10 + (text[at] - '0');
        ++at;
    }
    if (at == digits || at >= text.size() || text[at] != 'f') {
        return std::nullopt;
    }
    conversion.after = text.substr(at + 1);
    if (conversion.after.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    return conversion;
}

} // namespace

std::string formatFloat(std::string const& formatText, float v)
{
    if (std::isnan(v)) {
        // Clears the sign bit, which would otherwise print as a minus.
        v = std::fabs(v);
    }
    // The fixed conversions every formatter uses are printed directly: the
    // digits of std::to_chars with a precision are printf's in the classic
    // locale, which is what boost.format delivers for them, without its
    // stream, locale and parse of the format text on every call.
    if (auto const conversion = fixedConversionOf(formatText)) {
        // Room for a float's 39 integer digits, a sign, a point and 55 decimals. If more is
        // needed, to_chars reports an error and boost prints the value.
        char digits[96];
        auto const value = static_cast<double>(v);
        auto const [end, error] =
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, conversion->precision);
        if (error == std::errc{}) {
            std::string text;
            text.reserve(conversion->before.size() + 1 + static_cast<std::size_t>(end - digits) +
                         conversion->after.size());
            text.append(conversion->before);
            // Tests the sign bit and not `value >= 0`, so 0 prints as "+0.0" while -0 keeps the
            // minus that to_chars writes.
            if (conversion->showSign && !std::signbit(value)) {
                text.push_back('+');
            }
            text.append(digits, end);
            text.append(conversion->after);
            return text;
        }
    }
    return printClassic(formatText, v);
}

std::string fixedDecimalFormatText(unsigned decimals, bool isSigned)
{
    return std::string(isSigned ? "%+." : "%.") + std::to_string(decimals) + "f";
}

// With two digits, 3.14159 has e = 0 and d = 1, giving "3.1"; 0.05 has e = -2 and d is capped at
// 2, giving "0.05"; 150 has e = 2 and gets no decimals. Zero skips the logarithm, which would be
// minus infinity.
std::string formatSignificantDigits(float v, int digits)
{
    int d = 0;
    if (v != 0.0f) {
        int const e = static_cast<int>(std::floor(std::log10(std::fabs(v))));
        d = e < digits - 1 ? std::min(digits - 1 - e, digits) : 0;
    }
    float const s = std::pow(10.0f, static_cast<float>(d));
    float const scaled = v * s;
    // The largest float below one half: adding a full 0.5 to a value just under a half could round
    // up to 1 before the truncation.
    float const half = scaled > 0.0f ? 0.49999997f : (scaled < 0.0f ? -0.49999997f : 0.0f);
    float const r = std::trunc(scaled + half) / s;
    return formatFloat(fixedDecimalFormatText(static_cast<unsigned>(d), false), r);
}

std::string formatDecibels(float v, float floor, unsigned decimals)
{
    if (v <= floor) {
        return "-inf";
    }
    return formatFloat(fixedDecimalFormatText(decimals, true), v);
}

std::string formatRatio(float v)
{
    // Handled before the division below. Otherwise 0.25 prints as "4.00 : 1" and 4 as "1 : 4.00".
    if (v == 0.0f) {
        return "none";
    }
    if (v == 1.0f) {
        return "1 : 1";
    }
    if (v < 1.0f) {
        return formatFloat("%.2f : 1", 1.0f / v);
    }
    return formatFloat("1 : %.2f", v);
}

std::string formatDefault(float v)
{
    // The choice looks at the unrounded value, so 0.99996 prints as "1.000" but 1 as "1.00".
    return formatFloat(std::fabs(v) < 1.0f ? "%.3f" : "%.2f", v);
}

std::string formatDefault(int v)
{
    return std::to_string(v);
}

std::string formatDefault(bool v)
{
    return v ? "true" : "false";
}

} // namespace Vesk::Engine::detail
