/*
 * Maps samples through a curve given by evenly spaced control points centred on input 0. The
 * constructor spreads the points into a padded table covering -5 to 5, and evaluate() turns an
 * input into a table position and interpolates between neighbours. getValue() and processBlock()
 * only select the interpolator, so both give the same result for the same input.
 */
#include "DSP/WaveShaper.h"

#include "DSP/detail/CatmullRom.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Vesk::DSP
{
namespace
{
constexpr std::size_t kMaxTable = std::size_t{1} << 24;
}

WaveShaper::WaveShaper(Interpolator kind, const std::vector<float>& points, float step) : m_interpolator(kind)
{
    const auto k = static_cast<std::int32_t>(kind);
    if (k < 0 || k > 3)
        throw std::invalid_argument("Interpolator not implemented");
    if (points.empty())
        throw std::invalid_argument("Wave shaper needs at least one control point");
    // Written as negated comparisons so that NaN fails as well. The last test bounds the table
    // size before anything is allocated.
    if (!(step > 0.0f) || !std::isfinite(step) || !(10.0f / step < static_cast<float>(kMaxTable)))
        throw std::invalid_argument("Wave shaper step must be a positive number above 10 / 2^24");

    const auto n = static_cast<std::size_t>(std::ceil(10.0f / step));
    // The four extra entries give the interpolators their neighbours at both ends of the range.
    const std::size_t size = n + 4;
    if (points.size() > size)
        throw std::invalid_argument("Wave shaper has more control points than its range of -5 to 5 holds");

    // Inputs beyond the control points hold the nearest end value: the last point fills the table,
    // then the first point overwrites the lower half, then the points go in the middle.
    m_table.assign(size, points.back());
    std::fill(m_table.begin(), m_table.begin() + static_cast<std::ptrdiff_t>(size / 2), points.front());
    std::copy(points.begin(), points.end(), m_table.begin() + static_cast<std::ptrdiff_t>((size - points.size()) / 2));

    const float e = kind == Interpolator::Nearest ? 1.0f : 0.0f;
    // The input that falls on table index 0. With step 1 and 3 points, n is 10 and the table has
    // 14 entries, with the points at 5 to 7. The offset is -6, so input 0 lands on index 6, the
    // middle point. Nearest shifts by another half step, which makes the floor in evaluate() round
    // to the closest point.
    m_offset = -(static_cast<float>(n) + 2.0f + e) * step / 2.0f;
    m_inverseStep = 1.0f / step;
}

template <WaveShaper::Interpolator Kind>
inline float WaveShaper::evaluate(float x) const noexcept
{
    // NaN would pass through the clamp and make the cast to an index undefined.
    if (!(x == x))
        x = 0.0f;
    x = std::clamp(x, -kInputLimit, kInputLimit);
    const float pos = (x - m_offset) * m_inverseStep;
    const float whole = std::floor(pos);
    const float t = pos - whole;
    // Inside [-5, 5] the index is always in [1, size - 3]; the clamp only
    // guards against rounding at the ends.
    const auto i = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(whole, 1.0f)), 1, m_table.size() - 3);
    const float* p = m_table.data() + i;
    // Reads one entry before and two after i, which is why i must stay between 1 and size - 3.
    const float p0 = p[-1], p1 = p[0], p2 = p[1], p3 = p[2];
    if constexpr (Kind == Interpolator::Nearest)
    {
        return p1;
    }
    else if constexpr (Kind == Interpolator::Linear)
    {
        return p1 + (p2 - p1) * t;
    }
    else if constexpr (Kind == Interpolator::CubicBSpline)
    {
        // The B-spline smooths instead of passing through the points: 0, 6, 0 gives 4 at the
        // middle one.
        const float c0 = (p0 + p2) / 6.0f + (2.0f / 3.0f) * p1;
        const float c1 = (p2 - p0) / 2.0f;
        const float c2 = (p0 + p2) / 2.0f - p1;
        const float c3 = (p1 - p2) / 2.0f + (p3 - p0) / 6.0f;
        return ((c3 * t + c2) * t + c1) * t + c0;
    }
    else
    {
        return detail::catmullRom(p0, p1, p2, p3, t);
    }
}

float WaveShaper::getValue(float x) const noexcept
{
    switch (m_interpolator)
    {
    case Interpolator::Nearest: return evaluate<Interpolator::Nearest>(x);
    case Interpolator::Linear: return evaluate<Interpolator::Linear>(x);
    case Interpolator::CubicBSpline: return evaluate<Interpolator::CubicBSpline>(x);
    case Interpolator::CatmullRom: return evaluate<Interpolator::CatmullRom>(x);
    }
    return 0.0f;
}

namespace
{
template <class F>
void apply(const float* in, float* out, std::size_t count, F&& f) noexcept
{
    // Each input is read before its output is written, so in and out may be the same buffer.
    for (std::size_t i = 0; i < count; ++i)
        out[i] = f(in[i]);
}
} // namespace

void WaveShaper::processBlock(const float* in, float* out, std::size_t count) const noexcept
{
    // Selecting the interpolator once per block keeps the switch out of the sample loop.
    switch (m_interpolator)
    {
    case Interpolator::Nearest: apply(in, out, count, [this](float x) { return evaluate<Interpolator::Nearest>(x); }); return;
    case Interpolator::Linear: apply(in, out, count, [this](float x) { return evaluate<Interpolator::Linear>(x); }); return;
    case Interpolator::CubicBSpline: apply(in, out, count, [this](float x) { return evaluate<Interpolator::CubicBSpline>(x); }); return;
    case Interpolator::CatmullRom: apply(in, out, count, [this](float x) { return evaluate<Interpolator::CatmullRom>(x); }); return;
    }
}
} // namespace Vesk::DSP
