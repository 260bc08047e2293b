#pragma once

#include "Fft/ComplexFft.h"
#include "Fft/TwiddleTable.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace Vesk::Fft
{
// Complex FFT of N = 2^e points cut into steps: N = N1 x N2 with N1 = 2^ceil(e/2);
// column steps transform a few length-N1 columns each (into an intermediate
// matrix, twiddled), row steps a few length-N2 rows each (into `out`). Each
// step's cost in work units (a transform of 2^k points costs 2^k * max(k, 1))
// stays within the constructor's budget unless a single column or row exceeds it.
// Run every column step before any row step, with `in` unchanged meanwhile;
// a step number at or beyond stepCount() does nothing.
template <typename T>
class StagedComplexFft
{
public:
    StagedComplexFft(std::uint64_t exponent, std::uint64_t stepBudget);

    StagedComplexFft(StagedComplexFft&&) noexcept = default;
    StagedComplexFft& operator=(StagedComplexFft&&) noexcept = default;

    static constexpr std::uint64_t chooseFirstFactorExponent(std::uint64_t e) noexcept { return (e + 1) / 2; }

    std::uint64_t exponent() const noexcept { return exponent_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t firstFactor() const noexcept { return n1_; }
    std::uint64_t secondFactor() const noexcept { return n2_; }
    std::uint64_t stepCount() const noexcept { return columnSteps_ + rowSteps_; }
    // Defined for step < stepCount().
    std::uint64_t stepWorkUnits(std::uint64_t step) const noexcept;

    void forwardStep(std::uint64_t step, std::complex<T>* out, const std::complex<T>* in) noexcept;
    void inverseStep(std::uint64_t step, std::complex<T>* out, const std::complex<T>* in) noexcept;

private:
    // Columns (rows) transformed together within a step.
    static constexpr std::uint64_t kBlock = 8;

    template <bool Inverse>
    void step(std::uint64_t step, T* out, const T* in) noexcept;
    bool usesLanes() const noexcept;

    std::uint64_t exponent_;
    std::uint64_t size_;
    std::uint64_t c_;
    std::uint64_t d_;
    std::uint64_t n1_;
    std::uint64_t n2_;
    std::uint64_t columnsPerStep_;
    std::uint64_t rowsPerStep_;
    std::uint64_t columnSteps_;
    std::uint64_t rowSteps_;
    ComplexFft<T> columnFft_;
    ComplexFft<T> rowFft_;
    TwiddleTable<T> table_;
    std::vector<std::complex<T>> intermediate_;
    std::vector<std::complex<T>> gather_;
    std::vector<std::complex<T>> result_;
    // W_N^(l*i) at l * N2 + i, the column steps' twiddles in the layout of the
    // intermediate matrix; built only for the transforms that run columns
    // and rows side by side in vector lanes (float, wide kernels, N2 >= 4).
    std::vector<std::complex<T>> laneTwiddles_;
};

// Inverse real FFT of N = 2^exponent values (exponent >= 1) cut into steps:
// step 0 packs the N/2 + 1 bins (as RealFft::inverse does), steps 1.. run a
// StagedComplexFft of N/2 points with the same budget. The spectrum is read
// by step 0 only. After the last step `out` holds N times the real sequence.
template <typename T>
class StagedRealFft
{
public:
    // Throws std::length_error for exponent 0.
    StagedRealFft(std::uint64_t exponent, std::uint64_t stepBudget);

    StagedRealFft(StagedRealFft&&) noexcept = default;
    StagedRealFft& operator=(StagedRealFft&&) noexcept = default;

    std::uint64_t exponent() const noexcept { return exponent_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t spectrumSize() const noexcept { return size_ / 2 + 1; }
    std::uint64_t stepCount() const noexcept { return inner_.stepCount() + 1; }
    std::uint64_t stepWorkUnits(std::uint64_t step) const noexcept;

    void inverseStep(std::uint64_t step, T* out, const std::complex<T>* spectrum) noexcept;

private:
    std::uint64_t exponent_;
    std::uint64_t size_;
    std::vector<std::complex<T>> twiddles_;
    std::vector<std::complex<T>> packed_;
    StagedComplexFft<T> inner_;
};

extern template class StagedComplexFft<float>;
extern template class StagedComplexFft<double>;
extern template class StagedRealFft<float>;
extern template class StagedRealFft<double>;
} // namespace Vesk::Fft
