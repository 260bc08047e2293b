#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace Vesk::Engine {

/// What the delay effects share around their loops.
namespace delayloop {

/// A sample is silent below this magnitude.
inline constexpr float silenceThreshold = 1e-6f;

/// The largest magnitude a sample entering a feedback loop may have: +24 dBFS.
/// Below it the loop sounds as it would unbounded; a loop gain above 1 grows
/// only up to it instead of to infinity.
inline constexpr float loopBound = 16.0f;

/// `x` limited to ±loopBound; a value that is not finite becomes 0.
inline float bounded(float x) noexcept { return std::isfinite(x) ? std::clamp(x, -loopBound, loopBound) : 0.0f; }

inline bool silent(float x) noexcept { return std::fabs(x) < silenceThreshold; }

/// True when all `n` samples are silent (a plain loop the compiler vectorises).
/// A NaN fails the comparison, so it counts as sound.
inline bool silentRun(float const* x, std::size_t n) noexcept
{
    unsigned loud = 0;
    for (std::size_t i = 0; i < n; ++i) {
        loud |= static_cast<unsigned>(!(std::fabs(x[i]) < silenceThreshold));
    }
    return loud == 0;
}

struct DryWet {
    float dry;
    float wet;
};

/// The mix law of both delays: dry and wet at 1 for an even mix, the dry
/// falling to 0 above it and the wet below it.
inline DryWet dryWetOf(float mixPercent) noexcept
{
    float const m = mixPercent / 100.0f;
    return {m < 0.5f ? 1.0f : 2.0f - 2.0f * m, m > 0.5f ? 1.0f : 2.0f * m};
}

} // namespace delayloop

/// A one-pole low-pass y = x + a (y − x) whose coefficient a glides to each
/// new target through a leaky offset (leak 0.9999), so a cut-off change takes
/// about 10000 samples and a new filter starts fully open (a = 0). The delay's
/// loop filters and the tape's tone filters are this filter.
struct SmoothedOnePole {
    static constexpr float leak = 0.9999f;

    float target = 0.0f;
    float state = 0.0f;
    float offset = 0.0f;
    float previousTarget = 0.0f;

    /// exp(−2π max(f, 0.5) / fs), or 0 (no filtering) at or above fs / 2.
    static float coefficientFor(float hertz, float sampleRate) noexcept
    {
        if (!(hertz < 0.5f * sampleRate)) {
            return 0.0f;
        }
        return std::exp(-2.0f * std::numbers::pi_v<float> * std::fmax(hertz, 0.5f) / sampleRate);
    }

    float lowPass(float x) noexcept
    {
        offset = leak * offset + (previousTarget - target);
        previousTarget = target;
        // x + a (y − x), written as a y + (1 − a) x: one multiply and one add
        // on the recurrence.
        float const a = target + offset;
        state = a * state + (1.0f - a) * x;
        return state;
    }

    float highPass(float x) noexcept { return x - lowPass(x); }
};

} // namespace Vesk::Engine
