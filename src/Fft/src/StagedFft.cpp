/*
 * Computes a large complex transform in many bounded steps. The N values form a matrix of n1 rows
 * and n2 columns: column steps transform the input's columns, apply twiddles and fill a shared
 * intermediate matrix, then row steps transform its rows and write the output. All column steps
 * must finish before the first row step, with the same input and direction throughout. Steps of
 * one object share scratch buffers, so they must not overlap. The real inverse puts one packing
 * step in front of a complex transform of half the size.
 */
#include "Fft/StagedFft.h"

#include "Fft/Bits.h"

#include "Detail.h"
#include "WideKernels.h"

#include <algorithm>
#include <type_traits>

namespace Vesk::Fft
{
namespace
{
// Number of transforms that fit the budget at length * exponent units each, but at least 1 so that
// a small budget still advances. Budget 100000, length 1024 and exponent 10 give 100000 / 10240 =
// 9. The inner max keeps exponent 0 from dividing by zero.
std::uint64_t perStep(std::uint64_t budget, std::uint64_t length, std::uint64_t exponent)
{
    return std::max<std::uint64_t>(1, budget / (length * std::max<std::uint64_t>(exponent, 1)));
}

// With 1024 columns at 9 a step this is 1032 / 9 = 114 steps, the last holding only 7.
std::uint64_t divideRoundingUp(std::uint64_t a, std::uint64_t b)
{
    return (a + b - 1) / b;
}
} // namespace

// Members are initialised in the order the class declares them, and many here read earlier ones
// (c_, then d_, n1_, n2_, then the per-step counts), so the declarations must keep that order.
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
    , gather_(kBlock * n1_)
    , result_(kBlock * std::max(n1_, n2_))
{
    if (usesLanes())
    {
        // Entry (l, i) is W_N^(l i), laid out like the intermediate matrix so both share one
        // offset. The largest index, (n1 - 1)(n2 - 1), stays below N.
        laneTwiddles_.resize(size_);
        for (std::uint64_t l = 0; l < n1_; ++l)
            for (std::uint64_t i = 0; i < n2_; ++i)
                laneTwiddles_[l * n2_ + i] = table_.data()[l * i];
    }
}

template <typename T>
bool StagedComplexFft<T>::usesLanes() const noexcept
{
    // d_ >= 2 makes n2_ a multiple of 4, which transposeRows needs because it loads four columns
    // at a time.
    return std::is_same_v<T, float> && columnFft_.kernelSet() == KernelSet::Avx2Fma && d_ >= 2;
}

// Cost in the units perStep() budgets with; the min clips the last, shorter step of either phase.
// The step must lie below columnSteps_ + rowSteps_, or the unsigned difference can wrap.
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

// With input index i + n2 k and output bin l + n1 j, the transform splits into n1-point transforms
// over k, a factor W_N^(i l), and n2-point transforms over i. Column steps do the first two and
// only read `in`; row steps do the third and only write `out`.
template <typename T>
template <bool Inverse>
void StagedComplexFft<T>::step(std::uint64_t s, T* out, const T* in) noexcept
{
    T* g = reinterpret_cast<T*>(gather_.data());
    T* y = reinterpret_cast<T*>(result_.data());
    T* matrix = reinterpret_cast<T*>(intermediate_.data());
    // Columns and rows go in blocks of up to kBlock: the strided gather and
    // scatter then touch each cache line once per block instead of once per
    // column or row (power-of-two strides otherwise keep evicting each other).
    if (s < columnSteps_)
    {
        const T* w = reinterpret_cast<const T*>(table_.data());
        const std::uint64_t end = std::min(n2_, (s + 1) * columnsPerStep_);
        // The count arrives as a type, so nb is a compile-time constant and one body serves both
        // full blocks and single columns.
        const auto columns = [&](std::uint64_t i0, auto count)
        {
            constexpr std::uint64_t nb = decltype(count)::value;
            for (std::uint64_t k = 0; k < n1_; ++k)
            {
                const T* src = in + 2 * (i0 + k * n2_);
                for (std::uint64_t b = 0; b < nb; ++b)
                {
                    g[2 * (b * n1_ + k)] = src[2 * b];
                    g[2 * (b * n1_ + k) + 1] = src[2 * b + 1];
                }
            }
            for (std::uint64_t b = 0; b < nb; ++b)
                columnFft_.template transform<Inverse>(y + 2 * b * n1_, g + 2 * b * n1_);
            for (std::uint64_t l = 0; l < n1_; ++l)
            {
                T* dst = matrix + 2 * (l * n2_ + i0);
                for (std::uint64_t b = 0; b < nb; ++b)
                {
                    // For N = 16 and n1 = n2 = 4, row 2 of column 3 takes entry 6. The inverse
                    // conjugates it, so one table serves both directions.
                    const std::uint64_t t = l * (i0 + b);
                    const T wr = w[2 * t];
                    const T wi = Inverse ? -w[2 * t + 1] : w[2 * t + 1];
                    const T yr = y[2 * (b * n1_ + l)], yi = y[2 * (b * n1_ + l) + 1];
                    dst[2 * b] = yr * wr - yi * wi;
                    dst[2 * b + 1] = yr * wi + yi * wr;
                }
            }
        };
        // The loops below share i: each takes up where the wider one stopped. Of 15 columns, the
        // lanes take 8, then 4, and the scalar loops the last 3.
        std::uint64_t i = s * columnsPerStep_;
        if constexpr (std::is_same_v<T, float>)
            if (!laneTwiddles_.empty())
            {
                // 8 or 4 columns side by side in vector lanes: no gather, the
                // twiddles read in the order they are stored.
                const T* colTable = reinterpret_cast<const T*>(columnFft_.table_->data());
                const T* post = reinterpret_cast<const T*>(laneTwiddles_.data());
                const std::uint64_t stride = 2 * n2_;
                for (; i + 8 <= end; i += 8)
                    detail::wide::laneTransforms<Inverse, 2>(matrix + 2 * i, stride, in + 2 * i, stride, post + 2 * i,
                                                             stride, colTable, c_, g, y);
                for (; i + 4 <= end; i += 4)
                    detail::wide::laneTransforms<Inverse, 1>(matrix + 2 * i, stride, in + 2 * i, stride, post + 2 * i,
                                                             stride, colTable, c_, g, y);
            }
        for (; i + kBlock <= end; i += kBlock)
            columns(i, std::integral_constant<std::uint64_t, kBlock>{});
        for (; i < end; ++i)
            columns(i, std::integral_constant<std::uint64_t, 1>{});
    }
    else if (s < stepCount())
    {
        const std::uint64_t first = (s - columnSteps_) * rowsPerStep_;
        const std::uint64_t end = std::min(n1_, first + rowsPerStep_);
        const auto rows = [&](std::uint64_t l0, auto count)
        {
            constexpr std::uint64_t nb = decltype(count)::value;
            for (std::uint64_t b = 0; b < nb; ++b)
                rowFft_.template transform<Inverse>(y + 2 * b * n2_, matrix + 2 * ((l0 + b) * n2_));
            for (std::uint64_t j = 0; j < n2_; ++j)
            {
                // Bin j of row l0 + b lands n1_ apart, which leaves `out` in natural order: with
                // n1 = 4, bin 2 of row 1 goes to out[9].
                T* dst = out + 2 * (l0 + j * n1_);
                for (std::uint64_t b = 0; b < nb; ++b)
                {
                    dst[2 * b] = y[2 * (b * n2_ + j)];
                    dst[2 * b + 1] = y[2 * (b * n2_ + j) + 1];
                }
            }
        };
        std::uint64_t l = first;
        if constexpr (std::is_same_v<T, float>)
            if (!laneTwiddles_.empty())
            {
                // 8 or 4 rows side by side in vector lanes, transposed into the
                // gather buffer first; the results go to `out` lane by lane.
                const T* rowTable = reinterpret_cast<const T*>(rowFft_.table_->data());
                for (; l + 8 <= end; l += 8)
                {
                    detail::wide::transposeRows<2>(g, matrix + 2 * l * n2_, 2 * n2_, n2_);
                    // g is both the input and a scratch array here. That works because the first
                    // stage writes y or `out`, so g is overwritten only after it has been read.
                    // The stride 16 is eight complex floats, and no post twiddles are passed since
                    // the column steps applied them.
                    detail::wide::laneTransforms<Inverse, 2>(out + 2 * l, 2 * n1_, g, 16, nullptr, 0, rowTable, d_, g,
                                                             y);
                }
                for (; l + 4 <= end; l += 4)
                {
                    detail::wide::transposeRows<1>(g, matrix + 2 * l * n2_, 2 * n2_, n2_);
                    detail::wide::laneTransforms<Inverse, 1>(out + 2 * l, 2 * n1_, g, 8, nullptr, 0, rowTable, d_, g,
                                                             y);
                }
            }
        for (; l + kBlock <= end; l += kBlock)
            rows(l, std::integral_constant<std::uint64_t, kBlock>{});
        for (; l < end; ++l)
            rows(l, std::integral_constant<std::uint64_t, 1>{});
    }
}

// inner_ handles half as many complex points; exponent 0 would wrap in exponent - 1, so the
// exponent check has to run before it.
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
    // Step 0 is the packing, counted as one unit per packed value; later steps are the inner ones
    // shifted by one.
    return step == 0 ? size_ / 2 : inner_.stepWorkUnits(step - 1);
}

// Step 0 must come first: it alone reads `spectrum`, and the others work from packed_. The inner
// complex results fill `out` as pairs, even-indexed reals in the real parts and odd-indexed ones
// in the imaginary parts.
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
