#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Maps samples through a transfer curve given as equally spaced control
// points, interpolated in one of four ways. The curve sits in a table with
// guard entries, so any input in [-5, 5] is interpolated without bounds
// checks; inputs are clamped to that range and NaN maps to 0.
namespace Vesk::DSP
{
class WaveShaper
{
public:
    enum class Interpolator : std::int32_t
    {
        Nearest = 0,
        Linear = 1,
        CubicBSpline = 2, // smooths; does not pass through the points
        CatmullRom = 3,   // passes through the points
    };
    static constexpr float kInputLimit = 5.0f;

    // `step` is the input distance between neighbouring points. Throws
    // std::invalid_argument for an unknown interpolator, no points, a step
    // that is not a positive finite number, or more points than 10 / step.
    WaveShaper(Interpolator kind, const std::vector<float>& points, float step);

    float getValue(float x) const noexcept;
    void processBlock(const float* in, float* out, std::size_t count) const noexcept;

    Interpolator interpolator() const noexcept { return m_interpolator; }
    std::size_t tableSize() const noexcept { return m_table.size(); }

private:
    template <Interpolator Kind>
    float evaluate(float x) const noexcept;

    std::vector<float> m_table;
    Interpolator m_interpolator;
    float m_offset;
    float m_inverseStep;
};
} // namespace Vesk::DSP
