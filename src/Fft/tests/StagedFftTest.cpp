/*
 * Checks the transform that is cut into steps, so that a caller can spread it over several calls.
 * The complex plan treats N as firstFactor() * secondFactor(), works through the columns first and
 * the rows after, and packs as many into a step as the work budget allows, at least one. Running
 * the steps in rising order must give the one-shot result within rounding, for each supported
 * kernel set. The real inverse puts one step in front that takes in the whole spectrum, after
 * which the caller may overwrite it.
 */
#include "Fft/StagedFft.h"
#include "Fft/RealFft.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "Reference.h"

#include <gtest/gtest.h>

namespace Vesk::Fft
{
namespace
{
using namespace Testing;

// The expected plan for one exponent and budget: n1 * n2 is the transform size, and units lists
// the steps of both phases in order.
struct PlanRow
{
    std::uint64_t exponent;
    std::uint64_t budget;
    std::uint64_t n1, n2;
    std::vector<std::uint64_t> units; // per step
};

// Gives value count times and then tail, so nested calls describe two phases: repeat(160, 16,
// repeat(256, 8)) stands for 24 steps.
std::vector<std::uint64_t> repeat(std::uint64_t value, std::size_t count, std::vector<std::uint64_t> tail = {})
{
    std::vector<std::uint64_t> v(count, value);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

TEST(StagedComplexFft, StepPlansAndWorkUnits)
{
    // A column or row of n points costs n * max(log2 n, 1) units, and a step takes budget / cost
    // of them, rounded down but at least one. Exponent 5 with budget 64: 4 columns of 8 points
    // cost 24 each, so two fit and the steps cost 48 and 48; 8 rows of 4 points cost 8 each, so
    // all fit in one step of 64.
    const PlanRow rows[] = {
        {0, 0, 1, 1, {1, 1}},
        {0, 12345, 1, 1, {1, 1}},
        {1, 0, 2, 1, {2, 1, 1}},
        {5, 64, 8, 4, {48, 48, 64}},
        {9, 300, 32, 16, repeat(160, 16, repeat(256, 8))},
        {12, 0, 64, 64, repeat(384, 128)},
        {13, 1024, 128, 64, repeat(896, 64, repeat(768, 64))},
        // a budget above each phase's total: one step per phase
        {10, 1 << 20, 32, 32, {32 * 32 * 5, 32 * 32 * 5}},
        // an uneven cut: only the last step of a phase is smaller
        {6, 80, 8, 8, {72, 72, 48, 72, 72, 48}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE("exponent " + std::to_string(row.exponent) + " budget " + std::to_string(row.budget));
        const StagedComplexFft<float> fft(row.exponent, row.budget);
        EXPECT_EQ(fft.firstFactor(), row.n1);
        EXPECT_EQ(fft.secondFactor(), row.n2);
        ASSERT_EQ(fft.stepCount(), row.units.size());
        for (std::uint64_t s = 0; s < fft.stepCount(); ++s)
            EXPECT_EQ(fft.stepWorkUnits(s), row.units[s]) << "step " << s;
    }

    // The 64 real points run as a 32-point complex transform with the same budget, which gives the
    // 48, 48 and 64 of the exponent 5 row. The step before them costs 32 units, one per complex
    // point.
    const StagedRealFft<float> real(6, 64);
    ASSERT_EQ(real.stepCount(), 4u);
    const std::uint64_t realUnits[] = {32, 48, 48, 64};
    for (std::uint64_t s = 0; s < 4; ++s)
        EXPECT_EQ(real.stepWorkUnits(s), realUnits[s]);
}

template <typename T>
class StagedTyped : public ::testing::Test
{
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(StagedTyped, Precisions);

TYPED_TEST(StagedTyped, AllStepsEqualTheOneShotTransformForAnyBudget)
{
    using T = TypeParam;
    forEachKernelSet(
        [&]
        {
            std::mt19937_64 random(99);
            std::uniform_int_distribution<std::uint64_t> budgets(0, 50000);
            for (std::uint64_t e = 0; e <= 14; ++e)
            {
                for (int trial = 0; trial < 3; ++trial)
                {
                    // Budget 0 forces the finest cut, one column or row per step; the other trials
                    // draw their cuts from the seeded generator.
                    const std::uint64_t budget = trial == 0 ? 0 : budgets(random);
                    SCOPED_TRACE("exponent " + std::to_string(e) + " budget " + std::to_string(budget));
                    const std::size_t n = std::size_t{1} << e;
                    StagedComplexFft<T> staged(e, budget);
                    ComplexFft<T> oneShot(e);
                    const auto x = randomComplex<T>(n, e * 10 + trial);
                    const auto input = x;
                    for (const bool inverse : {false, true})
                    {
                        std::vector<std::complex<T>> expected(n), got(n);
                        inverse ? oneShot.inverse(expected.data(), x.data())
                                : oneShot.forward(expected.data(), x.data());
                        {
                            Morvel::Testing::NoAllocationGuard guard;
                            for (std::uint64_t s = 0; s <= staged.stepCount(); ++s) // one past the end does nothing
                                inverse ? staged.inverseStep(s, got.data(), x.data())
                                        : staged.forwardStep(s, got.data(), x.data());
                            EXPECT_EQ(guard.allocations(), 0u);
                        }
                        ASSERT_EQ(x, input);
                        long double worst = 0;
                        for (std::size_t k = 0; k < n; ++k)
                            worst = std::max<long double>(worst, std::abs(got[k] - expected[k]));
                        // Both sides are computed results with their own rounding error, hence a
                        // tolerance of twice the bound instead of equality.
                        EXPECT_LE(worst / norm2(x), 2 * fftBound<T>(e)) << (inverse ? "inverse" : "forward");
                    }
                }
            }
        });
}

// Steps of 1 to 9 columns and rows: every way a step's columns and rows can
// split into vector-wide blocks and leftovers.
TYPED_TEST(StagedTyped, EveryCutOfColumnsAndRowsGivesTheOneShotTransform)
{
    using T = TypeParam;
    forEachKernelSet(
        [&]
        {
            for (const std::uint64_t e : {9u, 10u})
            {
                const std::size_t n = std::size_t{1} << e;
                ComplexFft<T> oneShot(e);
                const auto x = randomComplex<T>(n, e);
                std::vector<std::complex<T>> expected(n), got(n);
                // Exponent 10 has 32 columns and 32 rows, so 9 per step cuts each phase into 9, 9,
                // 9 and 5. At exponent 9 a row has 16 points and costs 64, so budget 160 takes 2
                // rows and 320 takes 5.
                for (std::uint64_t perStep = 1; perStep <= 9; ++perStep)
                {
                    // One column of 2^5 points costs 160 units (e = 9 and 10), as one row of
                    // 2^5 points too (e = 10): columns per step is perStep for both sizes, rows per step for e = 10.
                    StagedComplexFft<T> staged(e, 160 * perStep);
                    SCOPED_TRACE("exponent " + std::to_string(e) + ", " + std::to_string(perStep) + " per step");
                    for (const bool inverse : {false, true})
                    {
                        inverse ? oneShot.inverse(expected.data(), x.data()) : oneShot.forward(expected.data(), x.data());
                        // The buffer is reused, so a point that no step writes would otherwise
                        // keep a right value from an earlier run.
                        std::fill(got.begin(), got.end(), std::complex<T>(T(7), T(7)));
                        for (std::uint64_t s = 0; s < staged.stepCount(); ++s)
                            inverse ? staged.inverseStep(s, got.data(), x.data())
                                    : staged.forwardStep(s, got.data(), x.data());
                        long double worst = 0;
                        for (std::size_t k = 0; k < n; ++k)
                            worst = std::max<long double>(worst, std::abs(got[k] - expected[k]));
                        EXPECT_LE(worst / norm2(x), 2 * fftBound<T>(e)) << (inverse ? "inverse" : "forward");
                    }
                }
            }
        });
}

TYPED_TEST(StagedTyped, RealInverseEqualsOneShotAndReadsTheSpectrumOnlyInStepZero)
{
    using T = TypeParam;
    forEachKernelSet(
        [&]
        {
            // Exponent 1 leaves a complex transform of a single point, the smallest plan.
            for (const std::uint64_t e : {1u, 2u, 5u, 6u, 11u, 14u})
            {
                for (const std::uint64_t budget : {0u, 700u, 40000u})
                {
                    SCOPED_TRACE("exponent " + std::to_string(e) + " budget " + std::to_string(budget));
                    const std::size_t n = std::size_t{1} << e;
                    StagedRealFft<T> staged(e, budget);
                    RealFft<T> oneShot(e);
                    const auto x = randomReal<T>(n, e + budget);
                    std::vector<std::complex<T>> spectrum(n / 2 + 1);
                    oneShot.forward(spectrum.data(), x.data());
                    std::vector<T> expected(n), got(n);
                    oneShot.inverse(expected.data(), spectrum.data());

                    staged.inverseStep(0, got.data(), spectrum.data());
                    // With the spectrum overwritten here, a later step that still read it would
                    // fail the comparison.
                    std::fill(spectrum.begin(), spectrum.end(), std::complex<T>(T(9), T(-9)));
                    for (std::uint64_t s = 1; s <= staged.stepCount(); ++s)
                        staged.inverseStep(s, got.data(), spectrum.data());
                    long double worst = 0;
                    for (std::size_t i = 0; i < n; ++i)
                        worst = std::max<long double>(worst, std::abs(got[i] - expected[i]));
                    // The inverse is unscaled, so its output has about N times the norm of x, and
                    // the error is taken relative to that.
                    EXPECT_LE(worst / (normReal(x) * n), 2 * fftBound<T>(e));
                }
            }
        });
}

TEST(StagedRealFft, ExponentZeroIsALengthError)
{
    // The exponent alone decides: it throws with a positive budget and with zero.
    EXPECT_THROW(StagedRealFft<float>(0, 100), std::length_error);
    EXPECT_THROW(StagedRealFft<double>(0, 0), std::length_error);
}
} // namespace
} // namespace Vesk::Fft
