/*
 * Keeps running spectra of the input at a ladder of power-of-two sizes, each level built from the
 * one below instead of by a full transform. basePeriod() stores one block in a circular history
 * and puts its real FFT into a three-row ring. mergeLevelStep() then joins two spectra from below:
 * their sum gives the even bins, and one complex FFT of samples from the history gives the odd
 * bins. A level must run after the one below has pushed, and before the rows and samples it reads
 * are overwritten.
 */
#include "DSP/Convolution/InputFFT.h"

#include "DSP/Convolution/PartitionSchedule.h"
#include "BinProducts.h"

#include <algorithm>
#include <cmath>

namespace Vesk::DSP
{
SpectrumDelayLine::SpectrumDelayLine(std::uint64_t bins_, std::uint64_t length_, std::uint64_t stride_)
    : bins(bins_)
    , length(std::max<std::uint64_t>(length_, 1))
    , stride(stride_)
    , total(stride_ * length)
    , data(total)
{
}

void SpectrumDelayLine::clear() noexcept
{
    data.clear();
    head = 0;
    produced = 0;
}

// Gives exp(-j*pi*k/n) for k = 0..n, both ends included, hence n + 1 entries. Angles are computed
// in double and narrowed last, so no error builds up along the table.
AlignedArray<std::complex<float>> InputFFT::makeWeights(std::uint64_t n)
{
    constexpr double pi = 3.14159265358979323846;
    AlignedArray<std::complex<float>> weights(n + 1);
    for (std::uint64_t k = 0; k <= n; ++k)
    {
        const double theta = -pi * static_cast<double>(k) / static_cast<double>(n);
        weights[k] = {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
    }
    return weights;
}

InputFFT::InputSegment::InputSegment(std::uint64_t exponent, const float* newerWindow, const float* olderWindow,
                                     std::uint64_t period, std::uint64_t ringLength, ComplexTransform transform,
                                     MergePlan mergePlan)
    : exponent_(exponent)
    , size_(std::uint64_t{1} << exponent)
    , period_(period)
    , newer_(newerWindow)
    , older_(olderWindow)
    , spectra_(size_ + 1, std::max<std::uint64_t>(ringLength, 4), ResponseSpectra::strideFor(size_))
    , evenWeights_(size_ / 2)
    , oddWeights_(size_ / 2)
    , transform_(std::move(transform))
    , deferred_(mergePlan.deferred)
{
    const auto weights = makeWeights(size_);
    for (std::uint64_t i = 0; i < size_ / 2; ++i)
    {
        evenWeights_[i] = weights[2 * i];
        oddWeights_[i] = weights[2 * i + 1];
    }
    // The complex transform has size_ / 2 points, hence exponent - 1. Without staging, a deferred
    // merge runs its transform as a single step.
    if (mergePlan.stepUnits != 0 && exponent >= 5 && exponent <= 17)
        staged_.emplace(exponent - 1, mergePlan.stepUnits);
}

// Prepares the odd bins: over a frame of older then newer samples they depend only on older minus
// newer, twisted by half a bin. Neighbouring real differences are packed into one complex value,
// which halves the transform length. The spectrum pointers are used again in finishMerge(), so
// their rows must stay intact until then; the history windows are read only here.
void InputFFT::InputSegment::beginMerge(const std::complex<float>* newerSpectrum,
                                        const std::complex<float>* olderSpectrum) noexcept
{
    newerSpectrum_ = newerSpectrum;
    olderSpectrum_ = olderSpectrum;
    std::complex<float>* in = transform_.input()->data();
    for (std::uint64_t i = 0; i < size_ / 2; ++i)
    {
        const std::complex<float> difference(older_[2 * i] - newer_[2 * i], older_[2 * i + 1] - newer_[2 * i + 1]);
        in[i] = Convolution::detail::multiply(difference, evenWeights_[i]);
    }
    if (!deferred_)
    {
        transform_.fft().forward(transform_.output()->data(), in);
        finishMerge();
    }
}

// Steps 1 to T run the transform, T + 1 unpacks and pushes the result, and larger ones do nothing.
// This is for deferred segments: the others have already pushed their spectrum in beginMerge(),
// and finishing again would push it twice.
void InputFFT::InputSegment::mergeStep(std::uint64_t step) noexcept
{
    const std::uint64_t transformSteps = staged_ ? staged_->stepCount() : 1;
    if (step >= 1 && step <= transformSteps)
        transformStep(step - 1);
    else if (step == transformSteps + 1)
        finishMerge();
}

void InputFFT::InputSegment::transformStep(std::uint64_t step) noexcept
{
    if (staged_)
        staged_->forwardStep(step, transform_.output()->data(), transform_.input()->data());
    else
        transform_.fft().forward(transform_.output()->data(), transform_.input()->data());
}

void InputFFT::InputSegment::finishMerge() noexcept
{
    std::complex<float>* bins = spectra_.pushFront();
    const std::complex<float>* z = transform_.output()->data();
    const std::uint64_t m = size_ / 2;
    for (std::uint64_t k = 0; k < m; ++k)
    {
        const std::complex<float> a = z[k];
        // Separates the even-sample and odd-sample transforms that share z. The half-bin twist
        // makes bin m - 1 - k the mirror of bin k, not the usual m - k: with m = 4, bin 0 pairs
        // with bin 3.
        const std::complex<float> b = std::conj(z[m - 1 - k]);
        const std::complex<float> even = 0.5f * (a + b);
        const std::complex<float> difference = a - b; // odd = difference / (2j)
        const std::complex<float> odd(0.5f * difference.imag(), -0.5f * difference.real());
        bins[2 * k + 1] = even + Convolution::detail::multiply(oddWeights_[k], odd);
    }
    // At even frequencies both halves of the frame have the same phase, so their spectra just add.
    // The loop includes k = m to fill the last bin, size_.
    for (std::uint64_t k = 0; k <= m; ++k)
        bins[2 * k] = newerSpectrum_[k] + olderSpectrum_[k];
}

void InputFFT::InputSegment::clear() noexcept
{
    spectra_.clear();
    newerSpectrum_ = nullptr;
    olderSpectrum_ = nullptr;
}

InputFFT::InputFFT(std::uint64_t baseExponent, std::uint64_t maxExponent)
    : InputFFT(baseExponent, maxExponent, {}, {})
{
}

InputFFT::InputFFT(std::uint64_t baseExponent, std::uint64_t maxExponent,
                   const std::vector<std::uint64_t>& ringLengths)
    : InputFFT(baseExponent, maxExponent, ringLengths, {})
{
}

// createSegmentList() reads the exponents and points into history_, so those members must be
// initialised before segments_. The history holds the top level's two windows plus one more block
// of that size for new samples.
InputFFT::InputFFT(std::uint64_t baseExponent, std::uint64_t maxExponent,
                   const std::vector<std::uint64_t>& ringLengths, const std::vector<MergePlan>& mergePlans)
    : baseExponent_(baseExponent)
    , baseSize_(std::uint64_t{1} << baseExponent)
    , topExponent_(std::max(baseExponent, maxExponent))
    , topSize_(std::uint64_t{1} << topExponent_)
    , history_(3 * topSize_)
    , write_(history_.data())
    , segments_(createSegmentList(ringLengths, mergePlans))
    , baseInput_(std::make_shared<FloatArray>(baseSize_))
    , baseOutput_(std::make_shared<ComplexArray>(baseSize_ / 2 + 1))
    , baseTransform_(baseSize_, baseInput_, baseOutput_)
    , baseRing_(baseSize_ / 2 + 1, 3, ResponseSpectra::strideFor(baseSize_ / 2))
{
}

std::vector<InputFFT::InputSegment> InputFFT::createSegmentList(const std::vector<std::uint64_t>& ringLengths,
                                                                const std::vector<MergePlan>& mergePlans) const
{
    std::vector<InputSegment> segments;
    segments.reserve(topExponent_ - baseExponent_ + 1);
    const float* historyEnd = history_.data() + history_.size();
    for (std::uint64_t a = baseExponent_; a <= topExponent_; ++a)
    {
        const std::uint64_t level = a - baseExponent_;
        const std::uint64_t c = std::uint64_t{1} << a;
        const std::uint64_t ringLength = level < ringLengths.size() ? ringLengths[level] : 4;
        const MergePlan plan = level < mergePlans.size() ? mergePlans[level] : MergePlan{};
        // The windows start just before the wrap point, so the first advance puts the newer one at
        // the start of the history, where the first samples go.
        segments.emplace_back(a, historyEnd - c, historyEnd - 2 * c, std::uint64_t{1} << level, ringLength,
                              ComplexTransform(c / 2, std::make_shared<ComplexArray>(c / 2),
                                               std::make_shared<ComplexArray>(c / 2), ComplexTransform::forward),
                              plan);
    }
    return segments;
}

void InputFFT::basePeriod(Ring& ring, Ring::BufferPosition& feed) noexcept
{
    ring.read(feed, write_, baseSize_);
    std::copy(write_, write_ + baseSize_, baseInput_->data());
    write_ += baseSize_;
    // The history length is a multiple of the block size, so the position meets the end exactly
    // and no block straddles it.
    if (write_ == history_.data() + history_.size())
        write_ = history_.data();
    updateBlockCounts();
    baseTransform_.fft().forward(baseOutput_->data(), baseInput_->data());
    baseRing_.head = (baseRing_.head + 2) % 3;
    ++baseRing_.produced;
    std::copy(baseOutput_->begin(), baseOutput_->begin() + baseRing_.bins, baseRing_.entry(0));
}

// A count returns to 0 when size_ new samples have arrived: level 2 goes 1, 2, 3, 0, while level 0
// stays at 0.
void InputFFT::updateBlockCounts() noexcept
{
    for (InputSegment& segment : segments_)
        segment.blockCount_ = segment.blockCount_ + 1 == segment.period_ ? 0 : segment.blockCount_ + 1;
}

// Step 0 advances the windows and starts a merge; later steps continue it. Each merge needs
// exactly one step 0, or the windows lose their alignment with the spectra.
void InputFFT::mergeLevelStep(std::uint64_t level, std::uint64_t step, std::uint64_t blockIndex) noexcept
{
    InputSegment& segment = segments_[level];
    if (step >= 1)
    {
        segment.mergeStep(step);
        return;
    }
    const float* historyBegin = history_.data();
    const float* historyEnd = historyBegin + history_.size();
    auto advance = [&](const float*& window) {
        window += segment.size_;
        if (window == historyEnd)
            window = historyBegin;
    };
    advance(segment.newer_);
    advance(segment.older_);
    if (level == 0)
    {
        // Base blocks do not overlap, so the preceding one is the next row. Three rows hold both
        // only while d is at most 1.
        const std::uint64_t d = baseRing_.produced - blockIndex;
        segment.beginMerge(baseRing_.entry(d), baseRing_.entry(d + 1));
    }
    else
    {
        const SpectrumDelayLine& below = segments_[level - 1].spectra_;
        // Frames below overlap by half, so the one ending where the newest begins is two rows
        // back. With 9 produced and blockIndex 8, d is 1 and rows 1 and 3 are joined.
        const std::uint64_t d = below.produced - blockIndex;
        segment.beginMerge(below.entry(d), below.entry(d + 2));
    }
}

void InputFFT::resetWindows() noexcept
{
    const float* historyEnd = history_.data() + history_.size();
    for (InputSegment& segment : segments_)
    {
        segment.newer_ = historyEnd - segment.size_;
        segment.older_ = historyEnd - 2 * segment.size_;
        segment.blockCount_ = 0;
    }
}

void InputFFT::clear() noexcept
{
    history_.clear();
    write_ = history_.data();
    baseInput_->clear();
    baseOutput_->clear();
    baseRing_.clear();
    for (InputSegment& segment : segments_)
        segment.clear();
    resetWindows();
}
} // namespace Vesk::DSP
