#pragma once

#include "Fft/KernelSet.h"
#include "Fft/TwiddleTable.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Fft
{
template <typename T>
class RealFft;
template <typename T>
class StagedComplexFft;

// Complex FFT of N = 2^exponent points: a Stockham autosort transform
// (radix-2 first stage for odd exponents, then radix-4 stages), natural order
// in and out, no scaling in either direction. `in` is only read, `out` only
// written, and they must not overlap. Calls never allocate and never throw.
// The vector code is chosen once, at construction (selectedKernelSet()).
template <typename T>
class ComplexFft
{
public:
    using Table = TwiddleTable<T>;

    explicit ComplexFft(std::uint64_t exponent);
    // Shares a table built for the same exponent with FirstStage::Include.
    ComplexFft(std::uint64_t exponent, std::shared_ptr<const Table> table);

    ComplexFft(ComplexFft&&) noexcept = default;
    ComplexFft& operator=(ComplexFft&&) noexcept = default;
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;

    std::uint64_t exponent() const noexcept { return exponent_; }
    std::uint64_t size() const noexcept { return size_; }
    KernelSet kernelSet() const noexcept { return kernelSet_; }

    // out[k] = sum_n in[n] * W_N^(n*k)
    void forward(std::complex<T>* out, const std::complex<T>* in) noexcept;
    // out[n] = sum_k in[k] * W_N^(-n*k)
    void inverse(std::complex<T>* out, const std::complex<T>* in) noexcept;

    static constexpr std::uint64_t countStages(std::uint64_t e) noexcept { return e / 2 + e % 2; }

private:
    friend class RealFft<T>;
    friend class StagedComplexFft<T>;

    // Both directions on interleaved (re, im) arrays of N complex values.
    template <bool Inverse>
    void transform(T* out, const T* in) noexcept;

    std::uint64_t exponent_;
    std::uint64_t size_;
    std::uint64_t stages_;
    bool radix2First_;
    KernelSet kernelSet_;
    std::shared_ptr<const Table> table_;
    std::vector<std::complex<T>> scratch_;
};

extern template class ComplexFft<float>;
extern template class ComplexFft<double>;
} // namespace Vesk::Fft
