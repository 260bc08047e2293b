/*
 * Produces one low-frequency modulation value per control tick. step() advances the phase or a
 * draw accumulator, derives a raw value from the selected shape and passes it through a one-pole
 * smoother. setRate() sets the phase increment, the brown-noise filter and the smoothing together.
 * A rate that is not positive freezes the raw value, while step() keeps settling towards it.
 */
#include "DSP/LfoGenerators.h"

#include "DSP/detail/UniformDraw.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Vesk::DSP
{
LfoGenerators::LfoGenerators(float controlRate, std::uint32_t seed1, std::uint32_t seed2)
    : stepPeriod_(1.0f / controlRate), generator1_(seed1), controlRate_(controlRate), generator2_(seed2),
      smootherRate_(controlRate)
{
    setBrownCoefficients(1.0f);
}

void LfoGenerators::setBrownCoefficients(float rate) noexcept
{
    constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
    const float rootQ = std::sqrt(q_);
    e1_ = std::exp(-twoPi * rate * rootQ / controlRate_);
    e2_ = std::exp(-twoPi * rate / (rootQ * controlRate_));
    // A one-pole low-pass shrinks white noise by sqrt((1 - e1_) / (1 + e1_)). The inverse factor
    // keeps the level from sinking as the rate falls.
    gain_ = 0.25f * std::sqrt((1.0f + e1_) / (1.0f - e1_));
}

void LfoGenerators::setRate(float rate) noexcept
{
    increment_ = stepPeriod_ * rate;
    if (rate > 0.0f)
    {
        running_ = true;
        raw_ = 0.0f;
        setBrownCoefficients(rate);
    }
    else
    {
        running_ = false;
    }
    // The lower limit keeps the cutoff positive: at 0.01 the factor is 5 - 3.33 = 1.67, at 1 it is
    // 8.33.
    const float f = std::clamp(rate, 0.01f, controlRate_ / 4.0f);
    const float cutoff = f * ((10.0f / 3.0f) * std::log10(10.0f * f) + 5.0f);
    smoothingCoefficient_ = std::exp(-2.0f * std::numbers::pi_v<float> * cutoff / smootherRate_);
}

float LfoGenerators::step() noexcept
{
    if (running_)
    {
        phase_ += increment_;
        // One subtraction is enough only while the increment stays below 1.
        if (phase_ >= 1.0f)
            phase_ -= 1.0f;
        switch (shape_)
        {
        case Sine:
            raw_ = std::sin(2.0f * std::numbers::pi_v<float> * phase_);
            break;
        case Triangle:
            raw_ = phase_ < 0.5f ? 4.0f * phase_ - 1.0f : 3.0f - 4.0f * phase_;
            break;
        case Saw:
            raw_ = 2.0f * phase_ - 1.0f;
            break;
        case Square:
            raw_ = phase_ < 0.5f ? 1.0f : -1.0f;
            break;
        case Noise:
            accumulator_ += 4.0f * increment_;
            while (accumulator_ >= 1.0f)
            {
                generator1_.discard(1);
                accumulator_ -= 1.0f;
            }
            raw_ = detail::uniformDraw(generator1_, -1.0, 1.0);
            break;
        case SampleHoldNoise:
        case SampleHoldFlipFlop:
            // Doubling the increment gives two fresh values per cycle; raw_ holds its value in
            // between.
            accumulator_ += 2.0f * increment_;
            while (accumulator_ >= 1.0f)
            {
                raw_ = detail::uniformDraw(generator1_, -1.0, 1.0);
                accumulator_ -= 1.0f;
                counter_ ^= 1;
            }
            break;
        case BrownNoise:
        {
            const float x = detail::uniformDraw(generator2_, -1.0, 1.0);
            s1_ = x + (s1_ - x) * e1_;
            // Uses s2_ from before its update: the difference of the two low-passes removes slow
            // drift.
            raw_ = (s1_ - s2_) * gain_;
            s2_ = s1_ + (s2_ - s1_) * e2_;
            break;
        }
        default:
            break;
        }
    }
    smoothed_ = raw_ + (smoothed_ - raw_) * smoothingCoefficient_;
    return smoothed_;
}
} // namespace Vesk::DSP
