#pragma once

#include "DSP/Delays/ModulatingAllPassDelay.h"
#include "DSP/Delays/PrimeSet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace Vesk::DSP
{
// M modulated all-pass stages in series whose delays are distinct primes
// spread between a minimum and a maximum length along a power curve. Stages
// 0 to count - 1 are active. Length changes cross-fade (or jump, with the
// immediate forms), gains ramp over 100 ms.
template <std::size_t N, std::size_t M>
class DiffusorDelayChain
{
    static_assert(M > 0, "a chain needs at least one stage");

public:
    using Stage = ModulatingAllPassDelay<N>;
    static constexpr std::uint64_t primeMinimum = 101;
    static constexpr float maximumFeedback = 0.99f;

    // The maximum block length is accepted for the owners' sake and not used.
    DiffusorDelayChain(float sampleRate, std::size_t /*maximumBlockLength*/)
    {
        stages_.reserve(M);
        for (std::size_t i = 0; i < M; ++i)
        {
            stages_.emplace_back(sampleRate);
            stages_[i].setModulationRate(0.53f * std::pow(0.96f, float(i)));
            stages_[i].setModulationDepth(5.0f);
        }
        computeCurve(M, shape_);
        scaleDiffusor<true>();
        if constexpr (N == 3200 && M == 6)
            setStageGains(feedback_); // the delay effect's chains start at full gain
        else
            calcFeedbacks();
    }

    // Recomputes the stage lengths from minimum, maximum and curve and gives
    // them to the active stages, at once or cross-faded.
    template <bool Immediate>
    void scaleDiffusor() noexcept
    {
        if (activeStages_ == 0)
            return; // a bypassed chain has no lengths to place
        // Lengths beyond the stages' capacity end up at the capacity anyway;
        // limiting them first keeps the prime search short on the audio thread.
        const auto capacity = float(stages_[0].capacity());
        std::array<std::uint64_t, M> lengths{};
        for (std::size_t i = 0; i < M; ++i)
        {
            const float length = minimumLength_ + (maximumLength_ - minimumLength_) * curve_[i];
            lengths[i] = length > 0.0f ? std::uint64_t(std::min(length, capacity)) : 0;
        }
        std::array<std::uint64_t, M> primes{};
        // The count never exceeds M (both setters clamp it); the bound spelled
        // out keeps GCC 12 from warning falsely (-Warray-bounds) about the
        // sort's branch for more than 16 elements when M is smaller.
        const std::uint64_t count = std::min<std::uint64_t>(activeStages_, M);
        generateConsecutivePrimeSet<const std::uint64_t*, std::uint64_t*, std::uint64_t>(primeMinimum, lengths.data(), primes.data(), count);
        for (std::size_t i = 0; i < activeStages_; ++i)
            stages_[i].setDelay(primes[i], Immediate);
    }

    // Ramps every stage's gain to the chain's feedback (clamped to +-0.99).
    void calcFeedbacks() noexcept
    {
        const float g = clampedFeedback();
        for (Stage& stage : stages_)
            stage.rampGainTo(g);
    }

    // A count of 0 bypasses the chain (processBlock then copies its input).
    template <bool Immediate>
    void resetDiffusorImpl(std::uint64_t count, float feedback, float shape, float minimum, float maximum) noexcept
    {
        activeStages_ = std::min<std::uint64_t>(count, M);
        feedback_ = feedback;
        shape_ = shape;
        minimumLength_ = minimum;
        maximumLength_ = maximum;
        computeCurve(activeStages_, shape_);
        scaleDiffusor<Immediate>();
        if constexpr (Immediate)
            setStageGains(clampedFeedback());
        else
            calcFeedbacks();
    }

    // Depth 100 * x samples on the even stages; the odd stages are not modulated.
    void setModulationDepth(float x) noexcept
    {
        for (std::size_t i = 0; i < M; ++i)
            stages_[i].setModulationDepth(i % 2 == 0 ? 100.0f * x : 0.0f);
    }

    void setDamper(float hz) noexcept
    {
        for (Stage& stage : stages_)
            stage.setDamperFrequency(hz);
    }

    void setAllPassStartFrequency(float hz) noexcept
    {
        allPassStart_ = hz;
        spreadAllPassFrequencies();
    }
    void setAllPassEndFrequency(float hz) noexcept
    {
        allPassEnd_ = hz;
        spreadAllPassFrequencies();
    }

    // Copies input to output (which may be the same buffer), then runs the
    // whole block through each active stage in turn, unless the feedback is
    // exactly 0 (the chain is then bypassed).
    void processBlock(const float* input, float* output, std::size_t n) noexcept
    {
        if (n == 0)
            return;
        if (input != output)
            std::memmove(output, input, n * sizeof(float));
        if (feedback_ == 0.0f || activeStages_ == 0)
            return;
        for (std::size_t s = 0; s < activeStages_; ++s)
            stages_[s].processBlock(output, n);
    }

    // Owners that place the stages themselves: normalised positions between
    // minimum and maximum length (up to M entries) and the active stage count
    // (1 to M); scaleDiffusor then applies them.
    void setStagePositions(std::span<const float> positions) noexcept
    {
        std::copy_n(positions.begin(), std::min(positions.size(), M), curve_.begin());
    }
    void setActiveStageCount(std::uint64_t count) noexcept { activeStages_ = std::clamp<std::uint64_t>(count, 1, M); }

    // The owner writes the feedback and then calls calcFeedbacks (or a reset).
    void setFeedback(float feedback) noexcept { feedback_ = feedback; }
    float feedback() const noexcept { return feedback_; }
    void setMinimumLength(float samples) noexcept { minimumLength_ = samples; }
    void setMaximumLength(float samples) noexcept { maximumLength_ = samples; }
    float minimumLength() const noexcept { return minimumLength_; }
    float maximumLength() const noexcept { return maximumLength_; }
    float shape() const noexcept { return shape_; }
    std::uint64_t activeStageCount() const noexcept { return activeStages_; }
    const std::array<float, M>& curve() const noexcept { return curve_; }
    Stage& stage(std::size_t i) noexcept { return stages_[i]; }
    const Stage& stage(std::size_t i) const noexcept { return stages_[i]; }

private:
    float clampedFeedback() const noexcept
    {
        return std::isnan(feedback_) ? 0.0f : std::clamp(feedback_, -maximumFeedback, maximumFeedback);
    }

    void setStageGains(float g) noexcept
    {
        for (Stage& stage : stages_)
            stage.setGain(g);
    }

    void computeCurve(std::uint64_t count, float shape) noexcept
    {
        if (count == 1)
        {
            curve_[0] = 0.0f;
            return;
        }
        const float p = std::exp2(2.0f * std::fabs(shape));
        for (std::uint64_t i = 0; i < count; ++i)
        {
            const float x = float(i) / float(count - 1);
            curve_[i] = shape >= 0.0f ? std::pow(x, p) : 1.0f - std::pow(1.0f - x, p);
        }
    }

    // f_i = start * (end / start)^(i / (count - 1)); a single stage uses start.
    void spreadAllPassFrequencies() noexcept
    {
        const std::uint64_t count = activeStages_;
        for (std::uint64_t i = 0; i < count; ++i)
        {
            const float f = count == 1 ? allPassStart_ : allPassStart_ * std::pow(allPassEnd_ / allPassStart_, float(i) / float(count - 1));
            stages_[i].setAllPassFrequency(f);
        }
    }

    float minimumLength_ = 100.0f;
    float maximumLength_ = 1000.0f;
    float feedback_ = 0.5f;
    std::array<float, M> curve_{};
    float shape_ = 0.6f;
    float allPassStart_ = 200.0f;
    float allPassEnd_ = 2000.0f;
    std::vector<Stage> stages_;
    std::uint64_t activeStages_ = M;
};
} // namespace Vesk::DSP
