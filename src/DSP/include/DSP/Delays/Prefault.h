#pragma once

#include <cstddef>
#include <vector>

namespace Vesk::DSP::detail
{
// Allocates a zero-filled buffer and writes every page of it once, so that the
// page faults of a large buffer happen on the thread that builds it and never
// on the audio thread's first pass over it.
inline std::vector<float> prefaultedBuffer(std::size_t size)
{
    std::vector<float> buffer(size, 0.0f);
    constexpr std::size_t floatsPerPage = 4096 / sizeof(float);
    volatile float* cells = buffer.data();
    for (std::size_t i = 0; i < size; i += floatsPerPage)
        cells[i] = 0.0f;
    return buffer;
}
} // namespace Vesk::DSP::detail
