/*
 * Converts a pan position and a level into left and right gains of constant total power.
 */
#include "Engine/Processors/Sampler/StereoSamplePlayer.h"

#include <cmath>
#include <numbers>

namespace Vesk::Engine {

std::array<float, 2> panGains(float pan, float level) noexcept
{
    float const scale = level * 1.41421354F;
    if (pan <= -1.0F)
        return {scale, 0.0F};
    if (pan >= 1.0F)
        return {0.0F, scale};
    // Centre gives both sides the plain level; pan 0.5 gives about 0.54 and 1.31 times it.
    double const theta = static_cast<double>(pan) * std::numbers::pi / 4.0;
    double const c = std::cos(theta);
    double const s = std::sin(theta);
    auto const left = static_cast<float>((c - s) * 0.7071067690849304);
    auto const right = static_cast<float>((c + s) * 0.7071067690849304);
    return {left * scale, right * scale};
}

} // namespace Vesk::Engine
