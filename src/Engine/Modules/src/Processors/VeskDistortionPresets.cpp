/*
 * Keeps a fixed table of waveshaping curves and hands it out as names, as single entries or as
 * ready-built shapers. buildTable fills the table once during static initialisation, and after
 * that the code here only reads it. An entry's position is its identity: index 9 is the same curve
 * in getMonikers, in getEntry and in the vector from makeShapers, so moving or inserting a row
 * changes what an index held elsewhere selects.
 */
#include "Engine/Processors/VeskDistortionPresets.h"

namespace Vesk::Engine {
namespace {

using Interpolator = DSP::WaveShaper::Interpolator;

/// "Bit Crushing Noisy 2": the 12-value pattern 17 times, with point 101 a
/// tiny positive value and the last point 1.
std::vector<float> bitCrushingNoisy2()
{
    // The pattern closes with the zero that leads from the high run back to the low one, so
    // repeats join without a seam: five times -1, 0, five times 1, 0, and again.
    constexpr float pattern[12] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f};
    std::vector<float> points;
    // 17 repeats of 12 values make exactly 204 points, so the inserts do not reallocate. Index 203
    // below is the last point only while both numbers stay as they are.
    points.reserve(204);
    for (int repeat = 0; repeat < 17; ++repeat) {
        points.insert(points.end(), std::begin(pattern), std::end(pattern));
    }
    // 101 = 8 * 12 + 5 lands in the ninth repeat, on the zero between its run of -1 and its run of
    // 1, and lifts that point just above zero.
    points[101] = 3.04682e-5f;
    // 203 = 16 * 12 + 11 is the closing zero of the last repeat; without this line the curve would
    // end at 0.
    points[203] = 1.0f;
    return points;
}

// Rows are positional: interpolator, name, spacing, points. Spacing and point count belong
// together: the five points of "Classic Soft" lie 0.5 apart and span 4 * 0.5 = 2, while the same
// five points in "Classic Hard" lie 0.1 apart and span 0.4, which gives a steeper curve. Changing
// one without the other stretches or squeezes the shape.
std::vector<WaveTableControlPoints> buildTable()
{
    // clang-format off
    return {
        {Interpolator::Linear, "Classic Linear", 1.0f, {-1.0f, 0.0f, 1.0f}},
        {Interpolator::CubicBSpline, "Classic Soft", 0.5f, {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}},
        {Interpolator::CubicBSpline, "Classic Medium-soft", 0.5f, {-1.0f, -0.7f, 0.0f, 0.7f, 1.0f}},
        {Interpolator::CubicBSpline, "Classic Medium", 0.2f, {-1.0f, -0.5f, -1.4305115e-6f, 0.5f, 1.0f}},
        {Interpolator::CubicBSpline, "Classic Hard", 0.1f, {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}},
        {Interpolator::Linear, "Classic Fuzz", 0.02f, {-1.0f, 0.0f, 1.0f}},
        {Interpolator::Linear, "Classic Rectify", 0.5f, {1.0f, 0.5f, 0.0f, 0.5f, 1.0f}},
        {Interpolator::CubicBSpline, "Classic Triangle", 0.125f,
         {-1.0f, -1.0f, -1.0f, -0.6782f, -0.5398f, -0.4298f, -0.3333f, -0.2447f, -0.1608f, -0.0797f, 0.0f,
          0.0797f, 0.1608f, 0.2447f, 0.3333f, 0.4298f, 0.5398f, 0.6782f, 1.0f, 1.0f, 1.0f}},
        {Interpolator::Nearest, "Bit Crushing Noisy", 0.1f,
         {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f,
          0.0f,
          -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f}},
        {Interpolator::Linear, "Bit Crushing Noisy 2", 0.01f, bitCrushingNoisy2()},
        {Interpolator::Nearest, "Bit Crushing 0 Narrow", 0.1f, {0.0f, -1.0f, 0.0f, 1.0f, 0.0f}},
        {Interpolator::Nearest, "Bit Crushing 0 Wide", 0.1f,
         {0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}},
        {Interpolator::Nearest, "Bit Crushing 1", 0.5f, {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}},
        {Interpolator::Nearest, "Bit Crushing 2", 0.25f, {-1.0f, -0.75f, -0.5f, -0.25f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f}},
        {Interpolator::Nearest, "Bit Crushing 3", 0.1f,
         {-1.0f, -0.9f, -0.8f, -0.7f, -0.6f, -0.5f, -0.4f, -0.3f, -0.2f, -0.1f, 0.0f,
          0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}},
        {Interpolator::Linear, "Octave Noise", 0.1f, {-1.0f, 1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 1.0f}},
        {Interpolator::Linear, "Octave Dirty", 0.1f,
         {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f,
          1.0f, -1.0f, 1.0f}},
        {Interpolator::CubicBSpline, "Octave Buzz", 0.1f,
         {-1.0f, 1.0f, -1.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 1.0f, -2.0f, 1.0f, -1.0f,
          1.0f, -1.0f, 1.0f}},
        {Interpolator::CatmullRom, "Octave Slight", 0.3f, {-1.0f, -0.9f, 0.3f, -1.0f, 0.0f, 0.3f, 0.6f, 0.9f, 1.0f}},
        {Interpolator::CatmullRom, "Octave Soft", 0.3f, {-1.0f, -0.85f, 0.1f, -0.6f, 0.0f, 0.6f, -0.1f, 0.85f, 1.0f}},
        {Interpolator::CatmullRom, "Octave Classic", 0.3f,
         {-1.0f, -0.96f, -0.8f, 0.9f, -0.95f, 0.0f, 0.95f, -0.9f, 0.8f, 0.96f, 1.0f}},
        {Interpolator::CatmullRom, "Octave Double", 0.2f,
         {-1.0f, -0.9f, 1.0f, -1.0f, 1.0f, -1.0f, -1.907354e-6f, 1.0f, -1.0f, 1.0f, -1.0f, 0.9f, 1.0f}},
        {Interpolator::CatmullRom, "Octave Slight Double", 0.2f,
         {-1.0f, -0.9f, 1.0f, -1.0f, 1.0f, -1.0f, -1.6212464e-6f, 0.7f, 0.8f, 0.9f, -1.0f, 0.9f, 1.0f}},
        {Interpolator::CatmullRom, "Asymmetric Medium", 0.3f,
         {-0.9999f, -1.0f, -0.86f, -0.5f, 0.0f, 0.9f, 1.0f, 1.0f, 0.9999f}},
        {Interpolator::CatmullRom, "Asymmetric Hard", 0.25f,
         {-1.0f, -1.0f, -0.75f, -0.5f, -0.25f, 0.0f, 0.9f, 1.0f, 1.0f, 1.0f, 1.0f}},
        {Interpolator::Linear, "Asymmetric Linear and Fuzz", 0.1f,
         {-1.0f, -0.9f, -0.8f, -0.7f, -0.6f, -0.5f, -0.4f, -0.3f, -0.2f, -0.1f, 0.0f,
          1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}},
        {Interpolator::CubicBSpline, "Broken Amp 1", 0.25f, {-0.25f, -0.5f, -1.4f, -0.5f, 0.0f, 0.5f, 1.4f, 0.5f, 0.25f}},
        {Interpolator::CubicBSpline, "Broken Amp 2", 0.25f, {0.0f, 0.0f, 0.0f, -0.5f, 0.0f, 0.5f, 1.4f, 0.5f, 0.15f}},
        {Interpolator::CubicBSpline, "Broken Amp 3", 0.1f,
         {0.0f, 0.0f, 0.0f, 0.0f, -1.5f, 0.0f, 1.5f, 0.0f, 0.0f, 0.0f, 0.0f}},
        {Interpolator::CubicBSpline, "Broken Amp 4", 0.2f,
         {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}},
        {Interpolator::CatmullRom, "Broken Amp 5", 0.2f,
         {0.0f, 0.0f, -1.0f, -1.0f, -1.0f, -1.9073505e-6f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f}},
    };
    // clang-format on
}

} // namespace

// Static initialisers in other translation units must not rely on this table, since C++ leaves the
// order between units open.
std::vector<WaveTableControlPoints> const VeskDistortionPreset::distortionWaveTableSet = buildTable();

// Names come out in table order, so a position in the result can be passed straight to getEntry.
std::vector<std::string> VeskDistortionPreset::getMonikers()
{
    std::vector<std::string> names;
    names.reserve(distortionWaveTableSet.size());
    for (auto const& entry : distortionWaveTableSet) {
        names.push_back(entry.name);
    }
    return names;
}

std::size_t VeskDistortionPreset::size() noexcept { return distortionWaveTableSet.size(); }

// The index is not checked and must be below size(), which is 31 for the table above. The entry is
// returned by value, so a caller may change its copy without touching the table.
WaveTableControlPoints VeskDistortionPreset::getEntry(std::size_t index) { return distortionWaveTableSet[index]; }

std::vector<DSP::WaveShaper> VeskDistortionPreset::makeShapers()
{
    std::vector<DSP::WaveShaper> shapers;
    shapers.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
        auto const entry = getEntry(i);
        // The constructor takes the points before the spacing, the reverse of their order in the
        // table's rows.
        shapers.emplace_back(entry.interpolator, entry.points, entry.spacing);
    }
    return shapers;
}

} // namespace Vesk::Engine
