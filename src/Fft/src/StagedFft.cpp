#include "Fft/StagedFft.h"

#include "Fft/Bits.h"

#include "Detail.h"

#include <algorithm>

namespace Vesk::Fft
{
namespace
{
std::uint64_t perStep(std::uint64_t budget, std::uint64_t length, std::uint64_t exponent)
{
    return std::max<std::uint64_t>(1, budget / (length * std::max<std::uint64_t>(exponent, 1)));
}

std::uint64_t divideRoundingUp(std::uint64_t a, std::uint64_t b)
{
    return (a + b - 1) / b;
}
} // namespace

template <typename T>
StagedComplexFft<T>::StagedComplexFft(std::uint64_t exponent, std::uint64_t stepBudget)
    : exponent_(exponent)
    , size_(detail::countForExponent(exponent))
    , c_(chooseFirstFactorExponent(exponent))
    , d_(exponent - c_)
    , n1_(std::uint64_t{1} << c_)
    , n2_(std::uint64_t{1} << d_)
    , columnsPerStep_(perStep(stepBudget, n1_, c_))
    , rowsPerStep_(perStep(stepBudget, n2_, d_))
    , columnSteps_(divideRoundingUp(n2_, columnsPerStep_))
    , rowSteps_(divideRoundingUp(n1_, rowsPerStep_))
    , columnFft_(c_)
    , rowFft_(d_)
    , table_(exponent, TwiddleTable<T>::FirstStage::Omit)
    , intermediate_(size_)
    , gather_(std::max(n1_, n2_))
    , result_(std::max(n1_, n2_))
{
}

template <typename T>
std::uint64_t StagedComplexFft<T>::stepWorkUnits(std::uint64_t step) const noexcept
{
    if (step < columnSteps_)
    {
        const std::uint64_t first = step * columnsPerStep_;
        const std::uint64_t columns = std::min(n2_, first + columnsPerStep_) - first;
        return columns * n1_ * std::max<std::uint64_t>(floorLog2(n1_), 1);
    }
    const std::uint64_t first = (step - columnSteps_) * rowsPerStep_;
    const std::uint64_t rows = std::min(n1_, first + rowsPerStep_) - first;
    return rows * n2_ * std::max<std::uint64_t>(floorLog2(n2_), 1);
}

template <typename T>
void StagedComplexFft<T>::forwardStep(std::uint64_t s, std::complex<T>* out, const std::complex<T>* in) noexcept
{
    step<false>(s, reinterpret_cast<T*>(out), reinterpret_cast<const T*>(in));
}

template <typename T>
void StagedComplexFft<T>::inverseStep(std::uint64_t s, std::complex<T>* out, const std::complex<T>* in) noexcept
{
    step<true>(s, reinterpret_cast<T*>(out), reinterpret_cast<const T*>(in));
}

template <typename T>
template <bool Inverse>
void StagedComplexFft<T>::step(std::uint64_t s, T* out, const T* in) noexcept
{
    T* g = reinterpret_cast<T*>(gather_.data());
    T* y = reinterpret_cast<T*>(result_.data());
    T* matrix = reinterpret_cast<T*>(intermediate_.data());
    if (s < columnSteps_)
    {
        const T* w = reinterpret_cast<const T*>(table_.data());
        const std::uint64_t end = std::min(n2_, (s + 1) * columnsPerStep_);
        for (std::uint64_t i = s * columnsPerStep_; i < end; ++i)
        {
            for (std::uint64_t k = 0; k < n1_; ++k)
            {
                g[2 * k] = in[2 * (i + k * n2_)];
                g[2 * k + 1] = in[2 * (i + k * n2_) + 1];
            }
            columnFft_.template transform<Inverse>(y, g);
            for (std::uint64_t l = 0; l < n1_; ++l)
            {
                const T wr = w[2 * (l * i)];
                const T wi = Inverse ? -w[2 * (l * i) + 1] : w[2 * (l * i) + 1];
                const T yr = y[2 * l], yi = y[2 * l + 1];
                matrix[2 * (l * n2_ + i)] = yr * wr - yi * wi;
                matrix[2 * (l * n2_ + i) + 1] = yr * wi + yi * wr;
            }
        }
    }
    else if (s < stepCount())
    {
        const std::uint64_t first = (s - columnSteps_) * rowsPerStep_;
        const std::uint64_t end = std::min(n1_, first + rowsPerStep_);
        for (std::uint64_t l = first; l < end; ++l)
        {
            rowFft_.template transform<Inverse>(y, matrix + 2 * (l * n2_));
            for (std::uint64_t j = 0; j < n2_; ++j)
            {
                out[2 * (l + j * n1_)] = y[2 * j];
                out[2 * (l + j * n1_) + 1] = y[2 * j + 1];
            }
        }
    }
}

template <typename T>
StagedRealFft<T>::StagedRealFft(std::uint64_t exponent, std::uint64_t stepBudget)
    : exponent_(detail::checkedRealExponent(exponent))
    , size_(detail::countForExponent(exponent))
    , twiddles_(detail::realTwiddles<T>(size_))
    , packed_(size_ / 2)
    , inner_(exponent - 1, stepBudget)
{
}

template <typename T>
std::uint64_t StagedRealFft<T>::stepWorkUnits(std::uint64_t step) const noexcept
{
    return step == 0 ? size_ / 2 : inner_.stepWorkUnits(step - 1);
}

template <typename T>
void StagedRealFft<T>::inverseStep(std::uint64_t step, T* out, const std::complex<T>* spectrum) noexcept
{
    if (step == 0)
        detail::packRealSpectrum(reinterpret_cast<T*>(packed_.data()), reinterpret_cast<const T*>(spectrum),
                                 reinterpret_cast<const T*>(twiddles_.data()), size_ / 2);
    else
        inner_.inverseStep(step - 1, reinterpret_cast<std::complex<T>*>(out), packed_.data());
}

template class StagedComplexFft<float>;
template class StagedComplexFft<double>;
template class StagedRealFft<float>;
template class StagedRealFft<double>;
} // namespace Vesk::Fft
