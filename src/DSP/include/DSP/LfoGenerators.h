#pragma once

#include <cstdint>
#include <random>

// One low-frequency modulation source clocked at the control rate: eight
// shapes (sine, triangle, saw, square, stepped noise, two sample-and-hold
// shapes and a band-passed brown noise) followed by a one-pole smoother whose
// cut-off follows the speed. Allocation-free after construction.
namespace Vesk::DSP
{
class LfoGenerators
{
public:
    enum Shape : std::int32_t
    {
        Sine = 0,
        Triangle,
        Saw,
        Square,
        Noise,
        SampleHoldNoise,
        SampleHoldFlipFlop,
        BrownNoise,
    };

    // The two seeds drive the generator's two Mersenne twisters (the owner
    // draws them once per processor from the random device).
    LfoGenerators(float controlRate, std::uint32_t seed1, std::uint32_t seed2);

    // One control step: advances the phase and the raw output while running,
    // then the smoother; returns the smoothed output.
    float step() noexcept;

    // The speed rule: increment, running, brown-noise coefficients (rate > 0)
    // and the smoother's coefficient. A rate above 0 resets the raw output.
    void setRate(float cyclesPerSecond) noexcept;

    void setShape(std::int32_t shape) noexcept { shape_ = shape; }
    void setRawOutput(float value) noexcept { raw_ = value; }
    void setSmoother(float controlRate, float coefficient) noexcept
    {
        smootherRate_ = controlRate;
        smoothingCoefficient_ = coefficient;
    }

    std::int32_t shape() const noexcept { return shape_; }
    bool running() const noexcept { return running_; }
    float rawOutput() const noexcept { return raw_; }
    float output() const noexcept { return smoothed_; }
    float phase() const noexcept { return phase_; }
    float increment() const noexcept { return increment_; }
    std::int32_t counter() const noexcept { return counter_; }
    float smoothingCoefficient() const noexcept { return smoothingCoefficient_; }
    float brownCoefficient1() const noexcept { return e1_; }
    float brownCoefficient2() const noexcept { return e2_; }
    float brownGain() const noexcept { return gain_; }

private:
    void setBrownCoefficients(float rate) noexcept;

    std::int32_t shape_ = Sine;
    float stepPeriod_;
    float increment_ = 0.009167f;
    float phase_ = 0.0f;
    std::mt19937 generator1_;
    bool running_ = true;
    float raw_ = 0.0f;
    float accumulator_ = 0.0f;
    std::int32_t counter_ = 0;
    float s1_ = 0.0f;
    float s2_ = 0.0f;
    float e1_ = 0.0f;
    float e2_ = 0.0f;
    float controlRate_;
    float q_ = 200.0f;
    float gain_ = 0.0f;
    std::mt19937 generator2_;
    float smootherRate_;
    float smoothingCoefficient_ = 0.9f;
    float smoothed_ = 0.0f;
};
} // namespace Vesk::DSP
