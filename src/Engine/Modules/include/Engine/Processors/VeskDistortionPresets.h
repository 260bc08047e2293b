#pragma once

#include "DSP/WaveShaper.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// One transfer curve: control points `spacing` apart, centred on input 0,
/// read by the wave shaper with `interpolator`.
struct WaveTableControlPoints {
    DSP::WaveShaper::Interpolator interpolator;
    std::string name;
    float spacing;
    std::vector<float> points;
};

/// The fixed table of every transfer curve of the distortion and grit
/// effects. A curve's index is its identity everywhere (the distortion's
/// "Shape" option, the grit's types). Immutable after static initialisation.
struct VeskDistortionPreset {
    static std::vector<WaveTableControlPoints> const distortionWaveTableSet;

    /// The 31 names in table order.
    static std::vector<std::string> getMonikers();
    static std::size_t size() noexcept;
    /// A copy of entry `index`; `index` must be below `size()`.
    static WaveTableControlPoints getEntry(std::size_t index);
    /// The shapers of every curve, in table order (for the engines' constructors).
    static std::vector<DSP::WaveShaper> makeShapers();
};

} // namespace Vesk::Engine
