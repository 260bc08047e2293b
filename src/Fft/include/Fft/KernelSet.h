#pragma once

#include <cstdint>
#include <optional>

namespace Vesk::Fft
{
// The vector code a complex transform runs. Every x86-64 processor runs
// Sse2; Avx2Fma takes four complex floats (two doubles) per vector and fused
// products. A transform picks its set once, when it is built, and keeps it.
enum class KernelSet : std::uint8_t
{
    Sse2 = 0,
    Avx2Fma = 1
};

// Whether this processor (and this build) runs the set.
bool isSupported(KernelSet set) noexcept;

// The set new transforms take: the widest supported one, unless forced
// below or unless the environment variable MORVEL_FFT_KERNELS is "sse2"
// (read once, so whole suites and programs can be run on the baseline code).
KernelSet selectedKernelSet() noexcept;

// Test seam: transforms built after this call take `set` (std::nullopt
// returns to the detected choice). Refuses, returning false, a set this
// processor does not run. Transforms already built keep their set.
bool forceKernelSet(std::optional<KernelSet> set) noexcept;

const char* name(KernelSet set) noexcept;
} // namespace Vesk::Fft
