#pragma once

#include "Fft/ComplexFft.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace Vesk::Fft
{
// Real FFT of N = 2^exponent values (exponent >= 1) through a complex FFT of
// N/2 points. The spectrum holds the N/2 + 1 bins k = 0 .. N/2 (DC first,
// Nyquist last, both with an imaginary part of exactly zero after forward).
// No scaling: inverse(forward(x)) = N * x.
template <typename T>
class RealFft
{
public:
    // Throws std::length_error for exponent 0.
    explicit RealFft(std::uint64_t exponent);

    RealFft(RealFft&&) noexcept = default;
    RealFft& operator=(RealFft&&) noexcept = default;

    std::uint64_t exponent() const noexcept { return exponent_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t spectrumSize() const noexcept { return size_ / 2 + 1; }

    void forward(std::complex<T>* spectrum, const T* in) noexcept;
    // Ignores the imaginary parts of the DC and Nyquist bins.
    void inverse(T* out, const std::complex<T>* spectrum) noexcept;

private:
    std::uint64_t exponent_;
    std::uint64_t size_;
    ComplexFft<T> half_;
    std::vector<std::complex<T>> twiddles_;
    std::vector<T> laneTwiddles_; // sizes with straight-line code only
    std::vector<std::complex<T>> scratch_;
};

extern template class RealFft<float>;
extern template class RealFft<double>;
} // namespace Vesk::Fft
