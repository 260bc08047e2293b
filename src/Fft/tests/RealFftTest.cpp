/*
 * Checks the real-input transform: N real points become N / 2 + 1 complex bins and come back
 * unscaled, so the round trip yields N times the input. Accuracy is judged against the long double
 * reference, fed with the same input widened to complex, for each supported kernel set. Further
 * tests pin down exact two-point results, the imaginary parts that the inverse ignores and the
 * exponents that are refused.
 */
#include "Fft/RealFft.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "Reference.h"

#include <gtest/gtest.h>

namespace Vesk::Fft
{
namespace
{
using namespace Testing;

template <typename T>
class RealFftTyped : public ::testing::Test
{
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RealFftTyped, Precisions);

template <typename T>
std::vector<std::complex<T>> asComplex(const std::vector<T>& x)
{
    return {x.begin(), x.end()};
}

TYPED_TEST(RealFftTyped, ForwardMatchesLongDoubleDftAndInverseRestoresNTimesTheInput)
{
    using T = TypeParam;
    forEachKernelSet(
        [&]
        {
            // Starts at 1, because a real transform of exponent 0 throws.
            for (std::uint64_t e = 1; e <= 16; ++e)
            {
                SCOPED_TRACE("exponent " + std::to_string(e));
                const std::size_t n = std::size_t{1} << e;
                RealFft<T> fft(e);
                ASSERT_EQ(fft.spectrumSize(), n / 2 + 1);
                const auto x = randomReal<T>(n, 31 + e);
                const auto input = x;
                const auto complexInput = asComplex(x);
                const long double scale = norm2(complexInput);

                std::vector<std::complex<T>> spectrum(n / 2 + 1);
                fft.forward(spectrum.data(), x.data());
                ASSERT_EQ(x, input);
                // For real input, bins 0 and N / 2 are sums of the points with factors 1 and -1,
                // so their imaginary parts must be exactly zero, not just small.
                EXPECT_EQ(spectrum[0].imag(), T(0));
                EXPECT_EQ(spectrum[n / 2].imag(), T(0));

                const NaiveDft dft(n);
                long double worst = 0;
                auto bins = binsToCheck(n / 2 + 1);
                bins.push_back(n / 2);
                for (const std::size_t k : bins)
                {
                    if (k > n / 2)
                        continue;
                    const LongComplex got(spectrum[k].real(), spectrum[k].imag());
                    worst = std::max(worst, std::abs(got - dft.bin(complexInput, k, false)) / scale);
                }
                EXPECT_LE(worst, fftBound<T>(e));

                const auto spectrumCopy = spectrum;
                std::vector<T> back(n);
                fft.inverse(back.data(), spectrum.data());
                ASSERT_EQ(spectrum, spectrumCopy);
                long double backError = 0;
                for (std::size_t i = 0; i < n; ++i)
                    backError = std::max<long double>(
                        backError, std::abs(static_cast<long double>(back[i]) - static_cast<long double>(n) * x[i]));
                // The divisor is the norm of the full N-bin spectrum, and the doubled bound allows
                // for the rounding of both transforms.
                EXPECT_LE(backError / (scale * std::sqrt(static_cast<long double>(n))), 2 * fftBound<T>(e));
            }
        });
}

TYPED_TEST(RealFftTyped, TwoPointsAreExactAndInverseIgnoresImaginaryDcAndNyquist)
{
    using T = TypeParam;
    forEachKernelSet(
        [&]
        {
            RealFft<T> two(1);
            const T in[2] = {T(3), T(-5)};
            std::complex<T> spectrum[2];
            // The forward pass gives 3 + (-5) = -2 and 3 - (-5) = 8; the inverse then gives -2 + 8
            // = 6 and -2 - 8 = -10, twice the input.
            two.forward(spectrum, in);
            EXPECT_EQ(spectrum[0], std::complex<T>(-2, 0));
            EXPECT_EQ(spectrum[1], std::complex<T>(8, 0));
            T out[2];
            spectrum[0].imag(T(17));
            spectrum[1].imag(T(-4));
            two.inverse(out, spectrum);
            EXPECT_EQ(out[0], T(6));
            EXPECT_EQ(out[1], T(-10));

            RealFft<T> big(8);
            const auto x = randomReal<T>(256, 5);
            std::vector<std::complex<T>> s(129);
            big.forward(s.data(), x.data());
            std::vector<T> clean(256), dirty(256);
            big.inverse(clean.data(), s.data());
            // The clean inverse has already run, so only the next one sees these values. That
            // inverse must come before the forward call, which overwrites s.
            s[0].imag(T(1e3));
            s[128].imag(T(-1e3));
            {
                Morvel::Testing::NoAllocationGuard guard;
                big.inverse(dirty.data(), s.data());
                big.forward(s.data(), x.data());
                EXPECT_EQ(guard.allocations(), 0u);
            }
            EXPECT_EQ(clean, dirty);
        });
}

TEST(RealFft, ExponentZeroIsALengthError)
{
    EXPECT_THROW(RealFft<float>(0), std::length_error);
    EXPECT_THROW(RealFft<double>(0), std::length_error);
    // A count of 2^70 points does not fit in 64 bits.
    EXPECT_THROW(RealFft<float>(70), std::length_error);
}
} // namespace
} // namespace Vesk::Fft
