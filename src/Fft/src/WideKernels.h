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
// The last two radix-4 stages (m = 4 with stride s, then m = 1) in one pass
// from x to y; false unless s is a multiple of the vector width (4 complex
// floats, 2 complex doubles).
template <bool Inverse, typename T>
bool radix4LastTwoStages(T* y, const T* x, const T* table, std::uint64_t s) noexcept;
// The radix-2 first stage of a float transform of n points (odd exponent)
// and the stride-2 radix-4 stage after it in one pass from x to y; false
// unless n / 8 is a multiple of 4.
template <bool Inverse>
bool radix2AndStrideTwo(float* y, const float* x, const float* table, std::uint64_t n) noexcept;
// The whole float transform of n = 16 or 32 points in registers (the stages
// above without their passes over memory); false for other sizes.
template <bool Inverse>
bool smallComplex(std::uint64_t n, float* y, const float* x, const float* table) noexcept;
// The double transform of 16 points likewise.
template <bool Inverse>
bool smallComplex(std::uint64_t n, double* y, const double* x, const double* table) noexcept;
// The real transform's unpacking (forward) and packing (inverse) of bins
// 1 .. N/2 - 1, a vector of bins a step from bin 1; returns the first bin
// left to the caller's scalar loop. `half` = N/2, `twiddles` = W_N^k.
template <typename T>
std::uint64_t unpackRealSpectrum(T* spectrum, const T* z, const T* twiddles, std::uint64_t half) noexcept;
template <typename T>
std::uint64_t packRealSpectrum(T* packed, const T* spectrum, const T* twiddles, std::uint64_t half) noexcept;
// The straight-line forward real transform of n = 16 or 32 doubles
// (SmallRealFftKernel.h) on four doubles per vector; false for other sizes.
// `twiddles` as small::laneTwiddles<double>(n).
bool smallRealForward(std::uint64_t n, float* spectrum, const float* x, const float* twiddles) noexcept;
bool smallRealForward(std::uint64_t n, double* spectrum, const double* x, const double* twiddles) noexcept;

// Several complex float transforms of 2^exponent points side by side, one per
// lane: 4 * Vectors transforms, element k of them being the 4 * Vectors
// consecutive complex values at x + k * xStride (floats). Result element l
// goes to y + l * yStride, multiplied lane by lane by the complex values at
// post + l * postStride when post is not null (conjugated for the inverse).
// The stages are those of the complex transform with `table` its twiddles
// (2^exponent entries); `a` and `b` hold 4 * Vectors * 2^exponent complex
// values each and may be x. Exponent at least 1.
template <bool Inverse, int Vectors>
void laneTransforms(float* y, std::uint64_t yStride, const float* x, std::uint64_t xStride, const float* post,
                    std::uint64_t postStride, const float* table, std::uint64_t exponent, float* a,
                    float* b) noexcept;
// Transposes 4 * Vectors rows of `length` complex values (row r at
// x + r * rowStride floats) into element-major order: element k of every row
// at y + k * 8 * Vectors. `length` is a multiple of 4.
template <int Vectors>
void transposeRows(float* y, const float* x, std::uint64_t rowStride, std::uint64_t length) noexcept;
} // namespace Vesk::Fft::detail::wide
