#pragma once

#include "Engine/Processor.h"

#include <algorithm>
#include <cstdint>

namespace Vesk::Engine::generator_detail {

/// All notes off (123) or all sound off (120), as a MIDI 2.0 controller on any group and channel.
inline bool silencesSound(UniversalMidiPacket const& packet) noexcept
{
    std::uint32_t const controller = (packet.word0 >> 8) & 0xFFu;
    return (packet.word0 >> 28) == 4 && ((packet.word0 >> 20) & 0xFu) == 11 &&
           (controller == 120 || controller == 123);
}

/// Writes a mono stretch to output pins 0 and 1 from frame `start` (zeros
/// when `samples` is null); pin 1 is negated when `invert` is set.
inline void writeMono(ProcessingInfo const& info, float const* samples, std::uint64_t start, std::uint64_t count,
                      bool invert) noexcept
{
    if (info.audioOutputs == nullptr || info.audioOutputs->size() < 2) {
        return;
    }
    float* left = (*info.audioOutputs)[0].buffer->data() + start;
    float* right = (*info.audioOutputs)[1].buffer->data() + start;
    if (samples == nullptr) {
        std::fill_n(left, count, 0.0f);
        std::fill_n(right, count, 0.0f);
        return;
    }
    std::copy_n(samples, count, left);
    if (invert) {
        std::transform(samples, samples + count, right, [](float x) { return -x; });
    } else {
        std::copy_n(samples, count, right);
    }
}

} // namespace Vesk::Engine::generator_detail
