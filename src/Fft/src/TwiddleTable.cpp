/*
 * Fills a table of n roots of unity and, on request, contiguous copies of its second and third
 * multiples for a first radix-4 stage.
 */
#include "Fft/TwiddleTable.h"

#include "Detail.h"

namespace Vesk::Fft
{
template <typename T>
TwiddleTable<T>::TwiddleTable(std::uint64_t exponent, FirstStage firstStage)
    : exponent_(exponent)
{
    const std::uint64_t n = detail::countForExponent(exponent);
    main_.resize(n);
    for (std::uint64_t k = 0; k < n; ++k)
        main_[k] = detail::root<T>(k, n);
    // An odd exponent starts with a radix-2 stage instead. Index 3 * j stays below n: 9 for n =
    // 16.
    if (firstStage == FirstStage::Include && exponent % 2 == 0 && exponent > 1)
    {
        squared_.resize(n / 4);
        cubed_.resize(n / 4);
        for (std::uint64_t j = 0; j < n / 4; ++j)
        {
            squared_[j] = main_[2 * j];
            cubed_[j] = main_[3 * j];
        }
    }
}

template class TwiddleTable<float>;
template class TwiddleTable<double>;
} // namespace Vesk::Fft
