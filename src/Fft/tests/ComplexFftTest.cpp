/*
 * Checks the complex transform against a slow long double reference, then its smallest sizes, its
 * twiddle tables, the bit helpers and the choice of kernel set. The accuracy tests force one
 * supported kernel set at a time and build their transforms while it is in force, because a
 * transform keeps the set it was built with. Random inputs come from fixed seeds, so a failure
 * repeats. Neither direction scales its result, so a forward and inverse pair multiplies the input
 * by N.
 */
#include "Fft/ComplexFft.h"
#include "Fft/Bits.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "Reference.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string_view>

namespace Vesk::Fft
{
namespace
{
using namespace Testing;

template <typename T>
class ComplexFftTyped : public ::testing::Test
{
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ComplexFftTyped, Precisions);

TYPED_TEST(ComplexFftTyped, BothDirectionsMatchLongDoubleDftForEveryExponent)
{
    using T = TypeParam;
    // An ASSERT inside this lambda returns from the lambda alone, so forEachKernelSet still clears
    // the forced set and goes on to the next one.
    forEachKernelSet(
        [&]
        {
            for (std::uint64_t e = 0; e <= 16; ++e)
            {
                SCOPED_TRACE("exponent " + std::to_string(e));
                const std::size_t n = std::size_t{1} << e;
                ComplexFft<T> fft(e);
                ASSERT_EQ(fft.size(), n);
                const NaiveDft dft(n);
                const auto x = randomComplex<T>(n, 100 + e);
                const auto input = x;
                const long double scale = norm2(x);
                for (const bool inverse : {false, true})
                {
                    std::vector<std::complex<T>> out(n);
                    if (inverse)
                        fft.inverse(out.data(), x.data());
                    else
                        fft.forward(out.data(), x.data());
                    ASSERT_EQ(x, input) << "the input was written";
                    long double worst = 0;
                    // Up to exponent 10 every bin is compared; from 2048 points on binsToCheck
                    // picks 64, so the reference costs 64 * N steps instead of N * N.
                    for (const std::size_t k : binsToCheck(n))
                    {
                        const LongComplex got(out[k].real(), out[k].imag());
                        worst = std::max(worst, std::abs(got - dft.bin(x, k, inverse)) / scale);
                    }
                    // The error is relative to the input's norm, so the bound grows only with the
                    // exponent: 20 * epsilon at exponent 10. Exponent 0 counts as 1, which keeps
                    // its bound above zero.
                    EXPECT_LE(worst, fftBound<T>(e)) << (inverse ? "inverse" : "forward");
                }
            }
        });
}

TYPED_TEST(ComplexFftTyped, InverseOfForwardIsNTimesTheInput)
{
    using T = TypeParam;
    forEachKernelSet(
        [&]
        {
            for (std::uint64_t e = 0; e <= 16; ++e)
            {
                SCOPED_TRACE("exponent " + std::to_string(e));
                const std::size_t n = std::size_t{1} << e;
                ComplexFft<T> fft(e);
                const auto x = randomComplex<T>(n, 7 * e + 1);
                std::vector<std::complex<T>> spectrum(n), back(n);
                fft.forward(spectrum.data(), x.data());
                fft.inverse(back.data(), spectrum.data());
                long double worst = 0;
                for (std::size_t i = 0; i < n; ++i)
                    worst = std::max<long double>(
                        worst, std::abs(std::complex<long double>(back[i].real(), back[i].imag()) -
                                        static_cast<long double>(n) * LongComplex(x[i].real(), x[i].imag())));
                // By Parseval the spectrum's norm is sqrt(N) times the input's, and the inverse
                // adds rounding error relative to that, hence the divisor. Two transforms run, so
                // the bound doubles.
                EXPECT_LE(worst / (norm2(x) * std::sqrt(static_cast<long double>(n))), 2 * fftBound<T>(e));
            }
        });
}

TYPED_TEST(ComplexFftTyped, SmallSizesAreExact)
{
    using T = TypeParam;
    using C = std::complex<T>;
    ComplexFft<T> one(0);
    C out1[1];
    const C in1[1] = {C(3, -2)};
    one.forward(out1, in1);
    EXPECT_EQ(out1[0], in1[0]);
    one.inverse(out1, in1);
    EXPECT_EQ(out1[0], in1[0]);

    // At two points the only root besides 1 is -1, its own conjugate, so both directions give the
    // sum (6, -1) and the difference (-4, 5), without rounding.
    ComplexFft<T> two(1);
    const C in2[2] = {C(1, 2), C(5, -3)};
    C out2[2];
    for (const bool inverse : {false, true})
    {
        inverse ? two.inverse(out2, in2) : two.forward(out2, in2);
        EXPECT_EQ(out2[0], in2[0] + in2[1]);
        EXPECT_EQ(out2[1], in2[0] - in2[1]);
    }
}

TYPED_TEST(ComplexFftTyped, SharedTableGivesTheSameResultWithoutAllocating)
{
    using T = TypeParam;
    forEachKernelSet(
        [&]
        {
            for (const std::uint64_t e : {5u, 8u, 11u})
            {
                auto table = std::make_shared<const TwiddleTable<T>>(e, TwiddleTable<T>::FirstStage::Include);
                ComplexFft<T> own(e), shared1(e, table), shared2(e, table);
                const auto x = randomComplex<T>(std::size_t{1} << e, e);
                std::vector<std::complex<T>> a(x.size()), b(x.size()), c(x.size());
                {
                    // The outputs are sized before the guard starts, so only allocations made by
                    // the transforms are counted.
                    Morvel::Testing::NoAllocationGuard guard;
                    own.forward(a.data(), x.data());
                    shared1.forward(b.data(), x.data());
                    shared2.inverse(c.data(), x.data());
                    EXPECT_EQ(guard.allocations(), 0u);
                }
                EXPECT_EQ(a, b);
                // One reference is held here and one by each of shared1 and shared2; a transform
                // that copied the table would leave the count lower.
                EXPECT_EQ(table.use_count(), 3);
            }
        });
}

TEST(TwiddleTable, FirstStageTablesAreCopiesOfTheMainTable)
{
    using Table = TwiddleTable<double>;
    const Table two(2, Table::FirstStage::Include);
    ASSERT_NE(two.firstStageSquared(), nullptr);
    EXPECT_EQ(two.firstStageSquared()[0], std::complex<double>(1, 0));
    EXPECT_EQ(two.firstStageCubed()[0], std::complex<double>(1, 0));

    const Table four(4, Table::FirstStage::Include);
    EXPECT_EQ(four.size(), 16u);
    // Entry j is the square or cube of root j, which the main table holds at 2 * j and 3 * j: for
    // j = 3, entries 6 and 9 of 16.
    for (std::size_t j = 0; j < 4; ++j)
    {
        EXPECT_EQ(four.firstStageSquared()[j], four.data()[2 * j]);
        EXPECT_EQ(four.firstStageCubed()[j], four.data()[3 * j]);
    }
    EXPECT_EQ(four.firstStageCubed()[3], four.data()[9]);

    // The pointers are null when the tables are omitted and also, despite Include, for an odd or
    // zero exponent.
    EXPECT_EQ(Table(4, Table::FirstStage::Omit).firstStageSquared(), nullptr);
    EXPECT_EQ(Table(4, Table::FirstStage::Omit).firstStageCubed(), nullptr);
    EXPECT_EQ(Table(5, Table::FirstStage::Include).firstStageSquared(), nullptr);
    EXPECT_EQ(Table(0, Table::FirstStage::Include).firstStageCubed(), nullptr);
    EXPECT_THROW(Table(64, Table::FirstStage::Omit), std::length_error);
}

TEST(FftBits, PowersOfTwoLogarithmsAndStageCounts)
{
    EXPECT_FALSE(isPowerOfTwo(0));
    EXPECT_TRUE(isPowerOfTwo(1));
    EXPECT_TRUE(isPowerOfTwo(std::uint64_t{1} << 63));
    EXPECT_FALSE(isPowerOfTwo(6));
    const std::pair<std::uint64_t, std::uint64_t> logs[] = {
        {0, 0}, {1, 0}, {2, 1}, {1023, 9}, {1024, 10}, {1025, 10}, {~std::uint64_t{0}, 63}};
    for (const auto& [n, log] : logs)
        EXPECT_EQ(floorLog2(n), log) << n;
    // A stage covers up to two powers of two, so the count is half the exponent rounded up:
    // exponent 5 takes 3.
    const std::uint64_t stages[] = {0, 1, 1, 2, 2, 3};
    for (std::uint64_t e = 0; e < 6; ++e)
        EXPECT_EQ(ComplexFft<float>::countStages(e), stages[e]);
}

TEST(FftKernelSet, ATransformKeepsTheSetItWasBuiltWith)
{
    EXPECT_TRUE(isSupported(KernelSet::Sse2));
    // The forced set outlives this scope, so the test has to clear it before it ends; later tests
    // would otherwise build their transforms with it.
    ASSERT_TRUE(forceKernelSet(KernelSet::Sse2));
    ComplexFft<float> baseline(6);
    EXPECT_EQ(baseline.kernelSet(), KernelSet::Sse2);
    const bool wide = isSupported(KernelSet::Avx2Fma);
    EXPECT_EQ(forceKernelSet(KernelSet::Avx2Fma), wide) << "an unsupported set must be refused";
    // A refused request leaves the earlier choice in force, so without AVX2 and FMA this transform
    // still gets SSE2.
    EXPECT_EQ(ComplexFft<float>(6).kernelSet(), wide ? KernelSet::Avx2Fma : KernelSet::Sse2);
    EXPECT_EQ(baseline.kernelSet(), KernelSet::Sse2);
    ASSERT_TRUE(forceKernelSet(std::nullopt));
    EXPECT_EQ(ComplexFft<double>(3).kernelSet(), selectedKernelSet());
    // The suites also run once more with the environment choosing the baseline.
    const char* forced = std::getenv("MORVEL_FFT_KERNELS");
    if (forced != nullptr && std::string_view(forced) == "sse2")
    {
        EXPECT_EQ(selectedKernelSet(), KernelSet::Sse2);
    }
}
} // namespace
} // namespace Vesk::Fft
