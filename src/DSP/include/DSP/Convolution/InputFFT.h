#pragma once

#include "DSP/Convolution/AlignedArray.h"
#include "DSP/Convolution/CyclicBuffer.h"
#include "DSP/Convolution/Transforms.h"
#include "Fft/StagedFft.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Vesk::DSP
{
// The most recent spectra of one size, newest at `head`; the spectrum made
// d merges before the newest is entry(d) = (head + d) mod length.
struct SpectrumDelayLine
{
    SpectrumDelayLine(std::uint64_t bins, std::uint64_t length, std::uint64_t stride);

    std::complex<float>* entry(std::uint64_t d) noexcept { return data.data() + ((head + d) % length) * stride; }
    const std::complex<float>* entry(std::uint64_t d) const noexcept
    {
        return data.data() + ((head + d) % length) * stride;
    }
    // Makes room for a new newest spectrum and returns it.
    std::complex<float>* pushFront() noexcept
    {
        head = (head + length - 1) % length;
        ++produced;
        return data.data() + head * stride;
    }
    void clear() noexcept;

    std::uint64_t bins;
    std::uint64_t length;
    std::uint64_t stride;
    std::uint64_t head = 0;
    std::uint64_t produced = 0;
    std::uint64_t total;
    AlignedArray<std::complex<float>> data;
};

// The input spectra of one input channel for every size from G up to the top
// size: level k (segment size c = G * 2^k) keeps the 2c-point spectra of
// [older c samples, newer c samples], merged from two spectra of level k - 1
// (even bins) and a c/2-point complex FFT of their weighted difference (odd bins).
// Every level transforms in arrays of its own, so the steps of merges of
// different levels may interleave.
class InputFFT
{
public:
    using Ring = Convolution::detail::CyclicBuffer<float>;

    struct MergePlan
    {
        bool deferred = false;       // prepare, transform and finish run as separate steps
        std::uint64_t stepUnits = 0; // non-zero: staged transform with this many work units per step
    };

    class InputSegment
    {
    public:
        InputSegment(std::uint64_t exponent, const float* newerWindow, const float* olderWindow, std::uint64_t period,
                     std::uint64_t ringLength, ComplexTransform transform, MergePlan mergePlan);

        void beginMerge(const std::complex<float>* newerSpectrum, const std::complex<float>* olderSpectrum) noexcept;
        void mergeStep(std::uint64_t step) noexcept;
        void transformStep(std::uint64_t step) noexcept;
        void finishMerge() noexcept;
        void clear() noexcept;

        std::uint64_t exponent() const noexcept { return exponent_; }
        std::uint64_t size() const noexcept { return size_; }
        std::uint64_t period() const noexcept { return period_; }
        std::uint64_t blockCount() const noexcept { return blockCount_; }
        bool deferred() const noexcept { return deferred_; }
        const Fft::StagedComplexFft<float>* stagedTransform() const noexcept
        {
            return staged_ ? &*staged_ : nullptr;
        }
        const SpectrumDelayLine& spectra() const noexcept { return spectra_; }

    private:
        friend class InputFFT;

        std::uint64_t exponent_;
        std::uint64_t size_;
        std::uint64_t period_;
        std::uint64_t blockCount_ = 0;
        const float* newer_;
        const float* older_;
        SpectrumDelayLine spectra_;
        AlignedArray<std::complex<float>> evenWeights_;
        AlignedArray<std::complex<float>> oddWeights_;
        ComplexTransform transform_;
        bool deferred_;
        std::optional<Fft::StagedComplexFft<float>> staged_;
        const std::complex<float>* newerSpectrum_ = nullptr;
        const std::complex<float>* olderSpectrum_ = nullptr;
    };

    InputFFT(std::uint64_t baseExponent, std::uint64_t maxExponent);
    InputFFT(std::uint64_t baseExponent, std::uint64_t maxExponent, const std::vector<std::uint64_t>& ringLengths);
    InputFFT(std::uint64_t baseExponent, std::uint64_t maxExponent, const std::vector<std::uint64_t>& ringLengths,
             const std::vector<MergePlan>& mergePlans);

    std::uint64_t baseSize() const noexcept { return baseSize_; }
    std::uint64_t levelCount() const noexcept { return segments_.size(); }
    const InputSegment& segment(std::uint64_t level) const noexcept { return segments_[level]; }
    const SpectrumDelayLine& baseRing() const noexcept { return baseRing_; }

    // One base period: G samples from `ring` at `feed` into the history,
    // block counts updated, the base spectrum made and stored in the base ring.
    void basePeriod(Ring& ring, Ring::BufferPosition& feed) noexcept;
    void updateBlockCounts() noexcept;
    // One step of a level's merge; blockIndex is the number of spectra the
    // level below had produced when the merge was queued.
    void mergeLevelStep(std::uint64_t level, std::uint64_t step, std::uint64_t blockIndex) noexcept;
    void clear() noexcept;

    // n + 1 values exp(-pi * j * k / n), computed in double, stored as float.
    static AlignedArray<std::complex<float>> makeWeights(std::uint64_t n);

private:
    std::vector<InputSegment> createSegmentList(const std::vector<std::uint64_t>& ringLengths,
                                                const std::vector<MergePlan>& mergePlans) const;
    void resetWindows() noexcept;

    std::uint64_t baseExponent_;
    std::uint64_t baseSize_;
    std::uint64_t topExponent_;
    std::uint64_t topSize_;
    AlignedArray<float> history_;
    float* write_;
    std::vector<InputSegment> segments_;
    std::shared_ptr<FloatArray> baseInput_;
    std::shared_ptr<ComplexArray> baseOutput_;
    RealForwardTransform baseTransform_;
    SpectrumDelayLine baseRing_;
};
} // namespace Vesk::DSP
