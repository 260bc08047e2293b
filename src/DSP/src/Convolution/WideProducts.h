#pragma once

#include <complex>
#include <cstdint>

namespace Vesk::DSP::Convolution::detail
{
// multiplySpectra with AVX2 + FMA vectors: acc[k] = a[k] * b[k], or
// acc[k] += a[k] * b[k] when `accumulate` is set (other rounding than the
// baseline: fused multiply-adds). Only to be called when wideProductsBuilt()
// and the processor has AVX2 and FMA.
void multiplySpectraWide(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b,
                         std::uint64_t bins, bool accumulate) noexcept;
// Whether this build has the wide products (x86-64 only).
bool wideProductsBuilt() noexcept;
} // namespace Vesk::DSP::Convolution::detail
