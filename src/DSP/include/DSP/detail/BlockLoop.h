#pragma once

#include <cstddef>

namespace Vesk::DSP::detail
{
// Runs a per-sample processor over a block: out[i] = filter.step(in[i]), in
// order; `in` and `out` may be the same buffer.
template <class Filter>
inline void processEach(Filter& filter, const float* in, float* out, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = filter.step(in[i]);
}
} // namespace Vesk::DSP::detail
