#pragma once

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace Vesk::DSP
{
namespace detail
{
// Primality of an odd candidate by trial division with 6k +- 1 divisors.
template <typename Integer>
constexpr bool isOddCandidatePrime(Integer n) noexcept
{
    if (n == 2 || n == 3)
        return true;
    if (n < 2 || n % 3 == 0)
        return false;
    if (n < 25)
        return true;
    for (Integer k = 5; k * k <= n; k += 6)
        if (n % k == 0 || n % (k + 2) == 0)
            return false;
    return true;
}
} // namespace detail

// Writes `count` strictly increasing primes, each at least `minimum`, derived
// from the sorted first `count` input values: every value is raised to the
// previous result plus one (and to `minimum`), made odd and moved up to the next
// prime, so no two entries are equal. After 250 failed candidates the next odd
// number is taken as it is. Throws std::invalid_argument for a count of 0.
template <typename InputIterator, typename RandomAccessIterator, typename Integer>
void generateConsecutivePrimeSet(Integer minimum, InputIterator input, RandomAccessIterator output, Integer count)
{
    if (count == 0)
        throw std::invalid_argument("prime set generator must produce at least one element");
    std::copy_n(input, count, output);
    std::sort(output, output + count);

    constexpr int maximumFailures = 250;
    Integer next = 0;
    for (Integer j = 0; j < count; ++j)
    {
        Integer candidate = std::max({Integer(output[j]), next, minimum}) | Integer(1);
        for (int failures = 0; !detail::isOddCandidatePrime(candidate); ++failures)
        {
            candidate += 2;
            if (failures + 1 == maximumFailures)
                break;
        }
        output[j] = candidate;
        next = candidate + 1;
    }
}
} // namespace Vesk::DSP
