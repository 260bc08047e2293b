/*
 * Checks the spectra that an InputFFT builds at several sizes against a directly computed DFT. A
 * harness writes random blocks into a ring, lets the FFT take in each one, and runs the merges
 * that have come due either at once or after the next block; both timings must give the same
 * spectra. It keeps the whole signal itself, as the source of the reference sums. The other tests
 * pin down which sizes are accepted and which get a staged transform.
 */
#include "DSP/Convolution/InputFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Vesk::DSP
{
namespace
{
using Ring = Convolution::detail::CyclicBuffer<float>;

// A merge noted when its input became complete. The period is kept because a late merge runs after
// another block has arrived, yet its spectrum must still end at the older sample.
struct Merge
{
    std::uint64_t level, blockIndex, period;
};

// Feeds an InputFFT base period by base period, running each level's merge
// (all its steps) either at once or one base period late, and checks every
// new spectrum against a direct DFT of the 2c samples the level consumed.
class InputFFTHarness
{
public:
    InputFFTHarness(InputFFT& fft, std::uint64_t baseSize, bool late)
        : fft_(fft), g_(baseSize), late_(late), ring_(4 * baseSize), write_(ring_.start()), feed_(ring_.start())
    {
    }

    void run(std::uint64_t periods, std::mt19937& random)
    {
        std::uniform_real_distribution<float> value(-1, 1);
        std::vector<Merge> queued;
        for (std::uint64_t n = 0; n < periods; ++n)
        {
            std::vector<float> block(g_);
            for (auto& v : block)
                v = value(random);
            signal_.insert(signal_.end(), block.begin(), block.end());
            ring_.write(write_, block.data(), g_);
            fft_.basePeriod(ring_, feed_);
            ++period_;
            // Running the queue before it is refilled makes these the previous period's merges,
            // while basePeriod has already taken in a newer block.
            if (late_)
                runAll(queued);
            // Level 0 merges every period, a higher level when its block count is back at zero.
            // The index counts blocks of half the level's size: level 2 at period 4 gets 4 >> 1 =
            // 2.
            for (std::uint64_t k = 0; k < fft_.levelCount(); ++k)
                if (k == 0 || fft_.segment(k).blockCount() == 0)
                    queued.push_back({k, k == 0 ? period_ : period_ >> (k - 1), period_});
            if (!late_)
                runAll(queued);
        }
    }

    // The FFT, the reference signal, the period count and both ring positions must go back
    // together, or block indices and DFT windows would no longer match. The checked count is kept
    // and totals both runs.
    void restart()
    {
        fft_.clear();
        signal_.clear();
        period_ = 0;
        write_ = feed_ = ring_.start();
    }

    std::uint64_t checked = 0;

private:
    void runAll(std::vector<Merge>& queued)
    {
        for (const Merge& merge : queued)
        {
            const auto& segment = fft_.segment(merge.level);
            // An undeferred merge is a single step. A deferred one takes three, or two more than
            // the step count of its staged transform, and the spectrum is complete only after the
            // last.
            const std::uint64_t steps = !segment.deferred() ? 1
                                        : segment.stagedTransform() ? segment.stagedTransform()->stepCount() + 2
                                                                    : 3;
            const std::uint64_t producedBefore = segment.spectra().produced;
            for (std::uint64_t s = 0; s < steps; ++s)
                fft_.mergeLevelStep(merge.level, s, merge.blockIndex);
            ASSERT_EQ(segment.spectra().produced, producedBefore + 1);
            expectSpectrum(segment, merge.period * g_);
        }
        queued.clear();
    }

    // The level's newest spectrum against the DFT of signal[end - 2c, end).
    void expectSpectrum(const InputFFT::InputSegment& segment, std::uint64_t end)
    {
        const std::uint64_t c = segment.size();
        const std::uint64_t n = 2 * c;
        const double pi = 3.14159265358979323846;
        const std::complex<float>* got = segment.spectra().entry(0);
        double worst = 0;
        for (std::uint64_t k = 0; k <= c; ++k)
        {
            std::complex<double> sum = 0;
            for (std::uint64_t t = 0; t < n; ++t)
            {
                // Signed, because a window can begin before the signal. For c = 8 and end = 8 it
                // runs from -8 to 7, and the negative times count as silence.
                const std::int64_t time = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(n) +
                                          static_cast<std::int64_t>(t);
                if (time < 0)
                    continue;
                const double theta = -2 * pi * static_cast<double>(t * k % n) / static_cast<double>(n);
                sum += static_cast<double>(signal_[static_cast<std::size_t>(time)]) *
                       std::complex<double>(std::cos(theta), std::sin(theta));
            }
            worst = std::max(worst, std::abs(std::complex<double>(got[k]) - sum));
        }
        EXPECT_LE(worst, 4e-6 * static_cast<double>(n)) << "level of size " << c << " at time " << end;
        ++checked;
    }

    InputFFT& fft_;
    std::uint64_t g_;
    bool late_;
    Ring ring_;
    Ring::BufferPosition write_, feed_;
    std::vector<float> signal_;
    std::uint64_t period_ = 0;
};

TEST(InputFFT, EveryLevelHoldsTheDftOfItsLastTwoSegments)
{
    struct Variant
    {
        const char* name;
        InputFFT::MergePlan plan;
        bool late;
    };
    const Variant variants[] = {
        {"at once", {false, 0}, false},
        {"deferred", {true, 0}, false},
        {"deferred and staged", {true, 50}, false},
        {"one period late", {false, 0}, true},
        {"staged, one period late", {true, 300}, true},
    };
    for (const auto& variant : variants)
    {
        SCOPED_TRACE(variant.name);
        const std::vector<InputFFT::MergePlan> plans(5, variant.plan);
        InputFFT fft(3, 7, {3, 3, 3, 3, 3}, plans);
        ASSERT_EQ(fft.levelCount(), 5u);
        for (std::uint64_t k = 0; k < 5; ++k)
        {
            EXPECT_EQ(fft.segment(k).period(), std::uint64_t{1} << k);
            EXPECT_EQ(fft.segment(k).spectra().length, 4u); // at least 4 whatever was asked
            const bool staged = variant.plan.stepUnits != 0 && 3 + k >= 5;
            EXPECT_EQ(fft.segment(k).stagedTransform() != nullptr, staged);
        }
        std::mt19937 random(11);
        InputFFTHarness harness(fft, 8, variant.late);
        harness.run(70, random);
        // After clear() the levels start again from silence.
        harness.restart();
        harness.run(40, random);
        // Levels finish every 1, 2, 4, 8 and 16 periods, so 70 periods give 70 + 35 + 17 + 8 + 4 =
        // 134 checks and 40 give 77. Late mode never runs the merges queued in a run's last
        // period, 2 and then 4 of them, which leaves 205.
        EXPECT_GT(harness.checked, 200u);
    }
}

TEST(InputFFT, StagedTransformOnlyForExponentsFiveToSeventeen)
{
    // The step units are nonzero, so the exponent alone decides: 17 is staged, 18 and 4 are not.
    InputFFT fft(17, 18, {}, {{true, 21505}, {true, 21505}});
    EXPECT_NE(fft.segment(0).stagedTransform(), nullptr);
    EXPECT_EQ(fft.segment(1).stagedTransform(), nullptr);
    InputFFT small(3, 4, {}, {{true, 21505}, {true, 21505}});
    EXPECT_EQ(small.segment(1).stagedTransform(), nullptr);
}

TEST(InputFFT, BaseSizeBelowFourIsRefused)
{
    EXPECT_THROW(InputFFT(1, 5), FFTException);
    EXPECT_NO_THROW(InputFFT(2, 5));
}

} // namespace
} // namespace Vesk::DSP
