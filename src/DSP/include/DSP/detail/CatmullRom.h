#pragma once

namespace Vesk::DSP::detail
{
// The four-point cubic (Catmull-Rom) interpolator between y0 and y1 at the
// fraction t in [0, 1), from the window (ym1, y0, y1, y2): y0 at t = 0, y1 at
// t = 1, with the slopes (y1 - ym1) / 2 and (y2 - y0) / 2 there.
constexpr float catmullRom(float ym1, float y0, float y1, float y2, float t) noexcept
{
    const float c1 = (y1 - ym1) / 2.0f;
    const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
    const float c3 = (y2 - ym1) / 2.0f + 1.5f * (y0 - y1);
    return ((c3 * t + c2) * t + c1) * t + y0;
}
} // namespace Vesk::DSP::detail
