/*
 * Derives coefficients for second-order filters and runs float samples through them, one at a time
 * or in blocks. The general class chooses its filter type at run time: computing coefficients also
 * stores a matching pair of member-function pointers, and later calls go through these. The two
 * smaller classes have a fixed type, call their step directly and let their owner supply
 * precomputed values. Two state values per filter carry over from sample to sample and from block
 * to block, and new coefficients leave them untouched, so settings can change in the middle of a
 * signal.
 */
#pragma once

#include "DSP/detail/BlockLoop.h"

#include <cmath>
#include <cstddef>

// Second-order sections in transposed direct form II, single precision.
//   y = b0*x + s1;  s1 = b1*x - a1*y + s2;  s2 = b2*x - a2*y
// Biquad picks, when its coefficients are computed, block and single-sample
// routines that use the relations between the coefficients of its type.
namespace Vesk::DSP
{
namespace detail
{
inline constexpr double kPi = 3.141592653589793;
inline constexpr float kPiF = 3.14159265f;

struct PeakCoefficients
{
    float b0, b1, b2, a2; // a1 == b1
};

// Peaking section from K = tan(pi f / fs): numerator factor V and
// denominator factor 1 for a boost, the other way round for a cut,
// V = 10^(|g| / 20).
inline PeakCoefficients peakCoefficients(float K, float q, float gainDb) noexcept
{
    // The absolute value keeps v at 1 or above: both +6 dB and -6 dB give about 1.995. The sign
    // only decides which side of the fraction gets it, so a cut exactly undoes the boost of the
    // same size. At 0 dB both factors are 1 and the section passes its input on unchanged.
    const float v = std::pow(10.0f, std::fabs(gainDb) / 20.0f);
    const float numerator = gainDb >= 0.0f ? v : 1.0f;
    const float denominator = gainDb >= 0.0f ? 1.0f : v;
    const float k2 = K * K;
    const float d = 1.0f + denominator * K / q + k2;
    // q must not be 0, as K is divided by it. Example with K = 1, q = 1 and +6 dB: d = 3, b0 =
    // 1.332, b1 = 0, b2 = 0.002, a2 = 0.333. The gain at the centre is (b0 - b2) / (1 - a2) =
    // 1.995, which is V.
    return {(1.0f + numerator * K / q + k2) / d, 2.0f * (k2 - 1.0f) / d, (1.0f - numerator * K / q + k2) / d,
            (1.0f - denominator * K / q + k2) / d};
}

// The same with the two factors already divided by Q.
inline PeakCoefficients peakCoefficientsFromFactors(float K, float numeratorOverQ, float denominatorOverQ) noexcept
{
    // The caller makes the choice between boost and cut: V/Q and 1/Q for a boost, the reverse for
    // a cut. This leaves no power and no division by Q to do here when only K changes.
    const float k2 = K * K;
    const float d = 1.0f + denominatorOverQ * K + k2;
    return {(1.0f + numeratorOverQ * K + k2) / d, 2.0f * (k2 - 1.0f) / d, (1.0f - numeratorOverQ * K + k2) / d,
            (1.0f - denominatorOverQ * K + k2) / d};
}

struct BiquadCoefficients
{
    float b0, b1, b2, a1, a2;
};

// Audio EQ Cookbook shelves in double, from A, 2*sqrt(A), w0 and alpha.
inline BiquadCoefficients shelfCoefficients(bool lowShelf, double a, double twoSqrtA, double w0, double alpha) noexcept
{
    const double c = std::cos(w0);
    // The only term that depends on Q. It enters the first and last coefficient of each side with
    // opposite signs.
    const double s = twoSqrtA * alpha;
    double b0, b1, b2, a0, a1, a2;
    // At 0 Hz the low shelf's sums reduce to 4a²(1 - c) over 4(1 - c), a gain of a². The high
    // shelf gives 1 there and reaches a² at half the sample rate.
    if (lowShelf)
    {
        a0 = (a + 1) + (a - 1) * c + s;
        b0 = a * ((a + 1) - (a - 1) * c + s);
        b1 = 2 * a * ((a - 1) - (a + 1) * c);
        b2 = a * ((a + 1) - (a - 1) * c - s);
        a1 = -2 * ((a - 1) + (a + 1) * c);
        a2 = (a + 1) + (a - 1) * c - s;
    }
    else
    {
        a0 = (a + 1) - (a - 1) * c + s;
        b0 = a * ((a + 1) + (a - 1) * c + s);
        b1 = -2 * a * ((a - 1) + (a + 1) * c);
        b2 = a * ((a + 1) + (a - 1) * c - s);
        a1 = 2 * ((a - 1) - (a + 1) * c);
        a2 = (a + 1) - (a - 1) * c - s;
    }
    // Division by a0 happens in double and narrowing comes last. The step routines have no a0 and
    // rely on it being 1.
    return {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
            static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}
} // namespace detail

class Biquad
{
public:
    // The fixed underlying type makes it valid to cast any int to this enum, so a value outside
    // the list can reach the switch, where no case matches.
    enum FilterType : int
    {
        Gain = 0,
        LowPass = 1,
        HighPass = 2,
        BandPass = 3,
        Notch = 4,
        Peak = 5,
        LowShelf = 6,
        HighShelf = 7,
        AllPass = 8,
    };

    using BlockRoutine = void (Biquad::*)(const float*, float*, std::size_t) noexcept;
    using StepRoutine = float (Biquad::*)(float) noexcept;

    // A type outside 0..8 changes nothing. States are kept.
    void computeCoefficients(FilterType type, float sampleRate, float frequency, float q, float gainDb) noexcept
    {
        switch (type)
        {
        // Frequency, sample rate and Q play no part. The gain routines neither read nor write the
        // states, so values from an earlier filter type are still there when the type changes
        // back.
        case Gain:
            set(std::pow(10.0f, gainDb / 20.0f), 0, 0, 0, 0);
            select(&Biquad::processBlockSignalGain, &Biquad::singleStepGain);
            return;
        case LowPass:
        case HighPass:
        case BandPass:
        case Notch: {
            // The tangent makes up for the frequency warping of the bilinear transform. It grows
            // without bound towards half the sample rate, so the frequency has to stay below that.
            // 12000 Hz at 48000 gives K = 1.
            const float K = std::tan(frequency / sampleRate * detail::kPiF);
            const float k2 = K * K;
            // n is 1 / a0, shared by the four types. With K = 1 and q = 0.7071, n = 0.2929, a1 = 0
            // and a2 = 0.1716. The low-pass then has b = 0.2929, 0.5858, 0.2929, whose sum 1.1716
            // equals 1 + a1 + a2, so the gain at 0 Hz is 1.
            const float n = 1.0f / (1.0f + K / q + k2);
            const float a1 = 2.0f * (k2 - 1.0f) * n;
            const float a2 = (1.0f - K / q + k2) * n;
            if (type == LowPass)
            {
                set(k2 * n, 2.0f * k2 * n, k2 * n, a1, a2);
                select(&Biquad::processBlockLowPass, &Biquad::singleStepLowPass);
            }
            else if (type == HighPass)
            {
                set(n, -2.0f * n, n, a1, a2);
                select(&Biquad::processBlockHiPass, &Biquad::singleStepHiPass);
            }
            else if (type == BandPass)
            {
                // This scale gives a gain of 1 at the centre whatever Q is.
                const float b0 = K / q * n;
                set(b0, 0.0f, -b0, a1, a2);
                select(&Biquad::processBlockBandPass, &Biquad::singleStepBandPass);
            }
            else
            {
                // The numerator's middle term equals a1, which the notch step uses to save a
                // multiplication.
                const float b0 = (1.0f + k2) * n;
                set(b0, a1, b0, a1, a2);
                select(&Biquad::processBlockNotch, &Biquad::singleStepNotch);
            }
            return;
        }
        case Peak: {
            const float K = std::tan(frequency / sampleRate * detail::kPiF);
            const auto c = detail::peakCoefficients(K, q, gainDb);
            set(c.b0, c.b1, c.b2, c.b1, c.a2);
            select(&Biquad::processBlockPeak, &Biquad::singleStepPeak);
            return;
        }
        case LowShelf:
        case HighShelf: {
            // Divides by 40 and not 20 because the shelf applies a twice: +12 dB gives a = 1.995
            // and a plateau of a² = 3.98.
            const double a = std::pow(10.0, static_cast<double>(gainDb / 40.0f));
            const double w0 = 2.0 * detail::kPi * frequency / sampleRate;
            const double alpha = std::sin(w0) / static_cast<double>(2.0f * q);
            const auto c = detail::shelfCoefficients(type == LowShelf, a, 2.0 * std::sqrt(a), w0, alpha);
            set(c.b0, c.b1, c.b2, c.a1, c.a2);
            // The shelf coefficients have no relation a shorter routine could use.
            select(&Biquad::processBlockGeneric, &Biquad::singleStepGeneric);
            return;
        }
        case AllPass: {
            const double w0 = 2.0 * detail::kPi * frequency / sampleRate;
            const double alpha = std::sin(w0) / static_cast<double>(2.0f * q);
            const double a0 = 1.0 + alpha;
            // An all-pass numerator is its denominator reversed, so b2 is 1, b1 equals a1 and a2
            // equals b0. The step reads only b0 and b1; the other values are stored so that the
            // getters describe the whole filter.
            const float b0 = static_cast<float>((1.0 - alpha) / a0);
            const float b1 = static_cast<float>(-2.0 * std::cos(w0) / a0);
            set(b0, b1, 1.0f, b1, b0);
            select(&Biquad::processBlockAllPass, &Biquad::singleStepAllPass);
            return;
        }
        }
    }

    // The routines the last coefficient computation selected.
    BlockRoutine blockRoutine() const noexcept { return m_block; }
    // A pointer kept by a caller goes stale once a later computation selects another type, so
    // fetch it again after each one.
    StepRoutine stepRoutine() const noexcept { return m_step; }
    // One indirect call covers the whole block, while step pays for one per sample. Both use the
    // same states, so they can be mixed freely on one signal.
    void processBlock(const float* in, float* out, std::size_t count) noexcept { (this->*m_block)(in, out, count); }
    float step(float x) noexcept { return (this->*m_step)(x); }

    float b0() const noexcept { return m_b0; }
    float b1() const noexcept { return m_b1; }
    float b2() const noexcept { return m_b2; }
    // Feedback coefficients are subtracted in the recurrence, so code that adds them must flip the
    // sign of a1 and a2.
    float a1() const noexcept { return m_a1; }
    float a2() const noexcept { return m_a2; }
    float s1() const noexcept { return m_s1; }
    float s2() const noexcept { return m_s2; }

    // Sets the coefficients directly (a0 = 1) and the general routines.
    void setCoefficients(float b0, float b1, float b2, float a1, float a2) noexcept
    {
        set(b0, b1, b2, a1, a2);
        select(&Biquad::processBlockGeneric, &Biquad::singleStepGeneric);
    }

    float singleStepGain(float x) noexcept { return m_b0 * x; }
    float singleStepLowPass(float x) noexcept
    {
        // With b2 = b0 and b1 = 2 b0, one product serves all three feed-forward terms. From zero
        // states, b0 = 0.2929, a1 = 0, a2 = 0.1716 and x = 1 give y = 0.2929, s1 = 0.5858 and s2 =
        // 0.2426.
        const float v = m_b0 * x;
        const float y = m_s1 + v;
        // s1 needs the old s2, so it has to be updated first. The other steps with states depend
        // on the same order.
        m_s1 = 2.0f * v + m_s2 - m_a1 * y;
        m_s2 = v - m_a2 * y;
        return y;
    }
    float singleStepHiPass(float x) noexcept
    {
        const float v = m_b0 * x;
        const float y = m_s1 + v;
        m_s1 = m_s2 - 2.0f * v - m_a1 * y;
        m_s2 = v - m_a2 * y;
        return y;
    }
    float singleStepBandPass(float x) noexcept
    {
        const float v = m_b0 * x;
        const float y = m_s1 + v;
        // b1 is 0 for this type, so the input does not appear here.
        m_s1 = m_s2 - m_a1 * y;
        m_s2 = -v - m_a2 * y;
        return y;
    }
    float singleStepNotch(float x) noexcept
    {
        const float v = m_b0 * x;
        const float y = m_s1 + v;
        // As b1 equals a1, b1*x - a1*y becomes one multiplication by x - y. The result is right
        // only while the two stay equal.
        m_s1 = m_s2 + m_b1 * (x - y);
        m_s2 = v - m_a2 * y;
        return y;
    }
    float singleStepPeak(float x) noexcept
    {
        const float y = m_s1 + m_b0 * x;
        m_s1 = m_s2 + m_b1 * (x - y);
        m_s2 = m_b2 * x - m_a2 * y;
        return y;
    }
    float singleStepAllPass(float x) noexcept
    {
        const float y = m_s1 + m_b0 * x;
        m_s1 = m_s2 + m_b1 * (x - y);
        // b2 is 1 and a2 equals b0, so the input enters unscaled and b0 stands in for a2.
        m_s2 = x - m_b0 * y;
        return y;
    }
    float singleStepGeneric(float x) noexcept
    {
        const float y = m_b0 * x + m_s1;
        m_s1 = m_b1 * x - m_a1 * y + m_s2;
        m_s2 = m_b2 * x - m_a2 * y;
        return y;
    }

    void processBlockSignalGain(const float* in, float* out, std::size_t count) noexcept
    {
        // The local copy spares a reload of the member, which a write through out might otherwise
        // have changed. Input and output may be the same array.
        const float g = m_b0;
        for (std::size_t i = 0; i < count; ++i)
            out[i] = g * in[i];
    }
    void processBlockLowPass(const float* in, float* out, std::size_t count) noexcept { run<&Biquad::singleStepLowPass>(in, out, count); }
    void processBlockHiPass(const float* in, float* out, std::size_t count) noexcept { run<&Biquad::singleStepHiPass>(in, out, count); }
    void processBlockBandPass(const float* in, float* out, std::size_t count) noexcept { run<&Biquad::singleStepBandPass>(in, out, count); }
    void processBlockNotch(const float* in, float* out, std::size_t count) noexcept { run<&Biquad::singleStepNotch>(in, out, count); }
    void processBlockPeak(const float* in, float* out, std::size_t count) noexcept { run<&Biquad::singleStepPeak>(in, out, count); }
    void processBlockGeneric(const float* in, float* out, std::size_t count) noexcept { run<&Biquad::singleStepGeneric>(in, out, count); }
    void processBlockAllPass(const float* in, float* out, std::size_t count) noexcept { run<&Biquad::singleStepAllPass>(in, out, count); }

private:
    // The step is a template argument, so it is known at compile time and can be inlined into the
    // loop; a run-time pointer would cost a call per sample.
    template <StepRoutine Step>
    void run(const float* in, float* out, std::size_t count) noexcept
    {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = (this->*Step)(in[i]);
    }

    // Five floats in a row: a swapped argument still compiles, so keep the order b0, b1, b2, a1,
    // a2 at each call.
    void set(float b0, float b1, float b2, float a1, float a2) noexcept
    {
        m_b0 = b0;
        m_b1 = b1;
        m_b2 = b2;
        m_a1 = a1;
        m_a2 = a2;
    }
    // Both pointers change together and must name the same type, or block and single-sample
    // processing would give different filters.
    void select(BlockRoutine block, StepRoutine step) noexcept
    {
        m_block = block;
        m_step = step;
    }

    // Until coefficients are computed, the filter is a gain of 1 and copies its input.
    BlockRoutine m_block = &Biquad::processBlockSignalGain;
    StepRoutine m_step = &Biquad::singleStepGain;
    float m_b0 = 1.0f, m_b1 = 0.0f, m_b2 = 0.0f, m_a1 = 0.0f, m_a2 = 0.0f;
    float m_s1 = 0.0f, m_s2 = 0.0f;
};

// Fixed-type high-pass (b1 = -2 b0, b2 = b0).
class HighPassBiquad
{
public:
    HighPassBiquad() noexcept = default;
    explicit HighPassBiquad(float sampleRate) noexcept : m_sampleRate(sampleRate) {}

    // Only stores the rate. The coefficients keep the old one until computeCoefficients runs
    // again.
    void setSampleRate(float sampleRate) noexcept { m_sampleRate = sampleRate; }

    void computeCoefficients(float frequency, float q) noexcept
    {
        setFromK(std::tan(frequency * detail::kPiF / m_sampleRate), q);
    }

    // K = tan(pi f / fs) already computed by the owner.
    void setFromK(float K, float q) noexcept
    {
        // Q must not be 0. Only b0 is stored; the step builds the other two feed-forward terms
        // from it, and the sample rate is not used on this path.
        const float k2 = K * K;
        const float n = 1.0f / (1.0f + K / q + k2);
        m_b0 = n;
        m_a1 = 2.0f * (k2 - 1.0f) * n;
        m_a2 = (1.0f - K / q + k2) * n;
    }

    float step(float x) noexcept
    {
        const float v = m_b0 * x;
        const float y = m_s1 + v;
        m_s1 = m_s2 - 2.0f * v - m_a1 * y;
        m_s2 = v - m_a2 * y;
        return y;
    }

    void processBlock(const float* in, float* out, std::size_t count) noexcept { detail::processEach(*this, in, out, count); }

    float b0() const noexcept { return m_b0; }
    float a1() const noexcept { return m_a1; }
    float a2() const noexcept { return m_a2; }

private:
    float m_sampleRate = 48000.0f;
    // Coefficients have to be set before use: with these defaults the step is a second difference
    // and not a pass-through, turning 1, 1, 1 into 1, -1, 0.
    float m_b0 = 1.0f;
    float m_a1 = 0.0f;
    float m_a2 = 0.0f;
    float m_s1 = 0.0f;
    float m_s2 = 0.0f;
};

// Fixed-type peaking filter (a1 = b1); remembers its last output.
class PeakBiquad
{
public:
    PeakBiquad() noexcept = default;
    explicit PeakBiquad(float sampleRate) noexcept : m_sampleRate(sampleRate) {}

    void setSampleRate(float sampleRate) noexcept { m_sampleRate = sampleRate; }

    // A Q that is not above 0 uses 0.01.
    void computeCoefficients(float frequency, float gainDb, float q) noexcept
    {
        // Written as a negation so that NaN is replaced as well; q <= 0 would let it through.
        if (!(q > 0.0f))
            q = 0.01f;
        setCoefficients(detail::peakCoefficients(tangentOf(frequency), q, gainDb));
    }

    // tan(pi f / fs) with the product formed in double.
    float tangentOf(float frequency) const noexcept
    {
        // An owner can take K from here, build coefficients with peakCoefficientsFromFactors and
        // pass them to setCoefficients. That path skips the lower limit on Q above.
        return std::tan(static_cast<float>(static_cast<double>(frequency) / m_sampleRate * detail::kPi));
    }

    void setCoefficients(const detail::PeakCoefficients& c) noexcept
    {
        m_b0 = c.b0;
        m_b1 = c.b1;
        m_b2 = c.b2;
        m_a2 = c.a2;
    }

    float step(float x) noexcept
    {
        const float y = m_b0 * x + m_s1;
        m_lastOutput = y;
        // b1 stands in for a1 as well, which is why no a1 is stored.
        m_s1 = m_b1 * (x - y) + m_s2;
        m_s2 = m_b2 * x - m_a2 * y;
        return y;
    }

    void processBlock(const float* in, float* out, std::size_t count) noexcept { detail::processEach(*this, in, out, count); }

    float b0() const noexcept { return m_b0; }
    float b1() const noexcept { return m_b1; }
    float b2() const noexcept { return m_b2; }
    float a2() const noexcept { return m_a2; }
    // The result of the latest step, or 0 before the first one.
    float lastOutput() const noexcept { return m_lastOutput; }

private:
    float m_sampleRate = 48000.0f;
    // Unlike the high-pass, these defaults pass the input through unchanged.
    float m_b0 = 1.0f;
    float m_b1 = 0.0f;
    float m_b2 = 0.0f;
    float m_a2 = 0.0f;
    float m_s2 = 0.0f;
    float m_s1 = 0.0f;
    float m_lastOutput = 0.0f;
};
} // namespace Vesk::DSP
