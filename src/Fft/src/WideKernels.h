#pragma once

// Stages of the complex transform built for AVX2 with FMA (WideKernels.cpp,
// the only translation unit compiled for that target). Only transforms whose
// kernel set is KernelSet::Avx2Fma call them, so nothing here runs on a CPU
// without those instructions. Each returns false for a shape it does not
// take (too short for a full vector); the caller then runs the baseline stage.
// Arguments are those of the baseline stages in ComplexFft.cpp: interleaved
// (re, im) arrays, `table` the main twiddle table.

#include <cstdint>

namespace Vesk::Fft::detail::wide
{
// True when this build has the wide kernels at all (x86-64 only).
bool available() noexcept;

template <bool Inverse, typename T>
bool radix2Stage(T* y, const T* x, const T* table, std::uint64_t n) noexcept;

// `squared` and `cubed` are the contiguous first-stage twiddles, or null.
template <bool Inverse, typename T>
bool radix4FirstStage(T* y, const T* x, const T* table, const T* squared, const T* cubed, std::uint64_t m) noexcept;

template <bool Inverse, typename T>
bool radix4Stage(T* y, const T* x, const T* table, std::uint64_t m, std::uint64_t s) noexcept;
} // namespace Vesk::Fft::detail::wide
