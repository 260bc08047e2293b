#include "Engine/ValueFormatters.h"

#include <boost/format.hpp>

#include <cmath>
#include <locale>

namespace Vesk::Engine::detail {
namespace {

template <typename T>
std::string printClassic(std::string const& formatText, T v)
{
    boost::format f(formatText, std::locale::classic());
    f % v;
    return f.str();
}

} // namespace

std::string formatFloat(std::string const& formatText, float v)
{
    if (std::isnan(v)) {
        v = std::fabs(v);
    }
    return printClassic(formatText, v);
}

std::string fixedDecimalFormatText(unsigned decimals, bool isSigned)
{
    return std::string(isSigned ? "%+." : "%.") + std::to_string(decimals) + "f";
}

std::string formatSignificantDigits(float v, int digits)
{
    int d = 0;
    if (v != 0.0f) {
        int const e = static_cast<int>(std::floor(std::log10(std::fabs(v))));
        d = e < digits - 1 ? std::min(digits - 1 - e, digits) : 0;
    }
    float const s = std::pow(10.0f, static_cast<float>(d));
    float const scaled = v * s;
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
    return formatFloat(std::fabs(v) < 1.0f ? "%.3f" : "%.2f", v);
}

std::string formatDefault(int v)
{
    return printClassic("%1$b", v);
}

std::string formatDefault(bool v)
{
    return printClassic("%1$b", v);
}

} // namespace Vesk::Engine::detail
