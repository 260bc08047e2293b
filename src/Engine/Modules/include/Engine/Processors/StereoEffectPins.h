#pragma once

#include "Engine/Processor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Vesk::Engine {

/// The left and right channels (pins 0 and 1) of a stereo effect's block.
/// A block that lacks a pin reads silence for a missing input and writes a
/// missing output into a buffer of its own, so an effect never needs to test.
class StereoEffectPins {
public:
    explicit StereoEffectPins(std::uint64_t blockSize) : m_silence(blockSize, 0.0f), m_discard(blockSize, 0.0f) {}

    std::array<float const*, 2> inputs(ProcessingInfo const& info) const noexcept
    {
        std::array<float const*, 2> channels{m_silence.data(), m_silence.data()};
        if (info.audioInputs != nullptr) {
            for (std::size_t c = 0; c < std::min<std::size_t>(2, info.audioInputs->size()); ++c) {
                channels[c] = (*info.audioInputs)[c].buffer->data();
            }
        }
        return channels;
    }

    std::array<float*, 2> outputs(ProcessingInfo const& info) noexcept
    {
        std::array<float*, 2> channels{m_discard.data(), m_discard.data()};
        if (info.audioOutputs != nullptr) {
            for (std::size_t c = 0; c < std::min<std::size_t>(2, info.audioOutputs->size()); ++c) {
                channels[c] = (*info.audioOutputs)[c].buffer->data();
            }
        }
        return channels;
    }

private:
    std::vector<float> m_silence;
    std::vector<float> m_discard;
};

/// A sample the effects count as silent: magnitude below 1e-6 (NaN is not).
inline bool isSilentSample(float x) noexcept { return std::fabs(x) < 1e-6f; }

/// Whether all `n` samples from `x` on are silent (true for none).
inline bool isSilentBlock(float const* x, std::uint64_t n) noexcept { return std::all_of(x, x + n, isSilentSample); }

} // namespace Vesk::Engine
