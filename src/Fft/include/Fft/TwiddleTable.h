#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace Vesk::Fft
{
// Immutable table of the roots of unity W_N^k = e^(-2*pi*i*k/N), k in [0, N),
// N = 2^exponent, each computed in double precision and rounded to T.
// Optionally also the contiguous radix-4 first-stage twiddles W_N^(2j) and
// W_N^(3j), j in [0, N/4), copied from the main table (bit-identical powers).
template <typename T>
class TwiddleTable
{
public:
    enum class FirstStage
    {
        Include = 0,
        Omit = 1
    };

    TwiddleTable(std::uint64_t exponent, FirstStage firstStage);

    std::uint64_t exponent() const noexcept { return exponent_; }
    std::uint64_t size() const noexcept { return main_.size(); }
    const std::complex<T>* data() const noexcept { return main_.data(); }
    const std::complex<T>* firstStageSquared() const noexcept { return squared_.empty() ? nullptr : squared_.data(); }
    const std::complex<T>* firstStageCubed() const noexcept { return cubed_.empty() ? nullptr : cubed_.data(); }

private:
    std::uint64_t exponent_;
    std::vector<std::complex<T>> main_;
    std::vector<std::complex<T>> squared_;
    std::vector<std::complex<T>> cubed_;
};

extern template class TwiddleTable<float>;
extern template class TwiddleTable<double>;
} // namespace Vesk::Fft
