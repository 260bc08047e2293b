/*
 * Runs a cascade of four one-pole low-passes with saturated feedback and mixes its input and stage
 * outputs by a set of weights. FourStageFilter turns cut-off, resonance, boost and character into
 * targets inside its Filter1Pole4StageSmooth, which ramps towards them while it processes. A
 * single filter goes through processBlockImpl, several at once through processLanes, which gathers
 * their state into lanes, runs the SSE2 or AVX kernel and writes the state back. A change of
 * character is blended in by the next processBlockImpl call; processLanes neither looks at m_blend
 * nor moves the weights, so a pending change has to pass through processBlockImpl first.
 */
#include "DSP/FourStageFilter.h"

#include "FilterLanesKernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#if !defined(__SSE2__)
#error "the filter lanes need SSE2 (the x86-64 baseline)"
#endif
#include <emmintrin.h>

namespace Vesk::DSP
{

namespace
{
constexpr double kTwoPi = 6.283185307179586;
// 2 pi times the default pre-warped cut-off of 1000 Hz.
constexpr double kDefaultPrewarpTimesTwoPi = 5927.823701353195;
constexpr float kHighFrequencyLimitStart = 12936.0f;

// Largest resonance allowed at cut-off f in Hz, a parabola that falls until roughly 22 kHz: about
// 4.0 at 12936 Hz, where the limit sets in, and about 1.72 at 20 kHz.
float resonanceLimit(float f) noexcept
{
    return (2.9221155e-8f * f - 0.0012846212f) * f + 15.726147f;
}
} // namespace

// Starts settled at the default cut-off, with coefficient and target equal, so there is nothing to
// ramp. The constant comes from the classic curve of FourStageFilter::prewarp, which maps 1000 Hz
// to about 943.44 Hz.
Filter1Pole4StageSmooth::Filter1Pole4StageSmooth(float sampleRate) noexcept
    : m_sampleRate(sampleRate),
      m_coefficient(static_cast<float>(std::exp(-kDefaultPrewarpTimesTwoPi / static_cast<double>(sampleRate)))),
      m_coefficientTarget(m_coefficient),
      // Character 0; the weights (0, -1, 0, 0, 0) would invert the one-stage
      // low-pass until another character was chosen.
      m_weights(FourStageFilter::m_coefficients[0]),
      m_targetWeights(FourStageFilter::m_coefficients[0])
{
}

namespace
{
// One sample through the four stages, the states s1 … s4 updated in place:
// resonance k, coefficient a, output gain g, stage weights w.
inline float fourStages(float x, float& s1, float& s2, float& s3, float& s4, float k, float a, float g,
                        const Filter1Pole4StageSmooth::Weights& w, bool modern) noexcept
{
    // The feedback reads the states before they are updated, so it lags by one sample.
    float u = modern ? x - k * (2.0f * s3 - s2 - s4) : x - k * s4;
    // Squeezes the value into the range -1 to 1, which bounds what the stages can build up at high
    // resonance: 1 becomes about 0.707 and 3 about 0.949.
    u = u / std::sqrt(u * u + 1.0f);
    // Equal to a * s1 + (1 - a) * u with a single multiplication. Each stage takes the value just
    // computed by the one before it, so the order of these four lines matters. The kernel in
    // FilterLanesKernel.h repeats them operation by operation and must change together with them.
    s1 = (s1 - u) * a + u;
    s2 = (s2 - s1) * a + s1;
    s3 = (s3 - s2) * a + s2;
    s4 = (s4 - s3) * a + s3;
    return (w[0] * u + w[1] * s1 + w[2] * s2 + w[3] * s3 + w[4] * s4) * g;
}
} // namespace

// Works on the members directly and leaves the ramps where they are.
inline float Filter1Pole4StageSmooth::tick(float x) noexcept
{
    return fourStages(x, m_s1, m_s2, m_s3, m_s4, m_resonance, m_coefficient, m_gain, m_weights, m_modern);
}

// Puts every ramp that has run out exactly on its target, removing the rounding error of the
// repeated additions. A ramp with steps left is not touched.
void Filter1Pole4StageSmooth::finishRamps() noexcept
{
    if (m_coefficientRemaining == 0)
        m_coefficient = m_coefficientTarget;
    if (m_resonanceRemaining == 0)
    {
        m_gain = m_gainTarget;
        m_resonance = m_resonanceTarget;
        // The limit for high cut-offs is applied here, at the end of the ramp: a target of 3.9 at
        // 20 kHz settles at about 1.72.
        if (m_frequency >= kHighFrequencyLimitStart)
            m_resonance = std::min(m_resonanceTarget, resonanceLimit(m_frequency));
    }
}

// Moves the weights linearly to the new character over exactly one block, whatever its length. The
// resonance, gain and cut-off ramps stand still meanwhile and go on in the next block.
void Filter1Pole4StageSmooth::adaptCoefficients(const float* in, float* out, std::size_t count) noexcept
{
    // Guards the division by count; an empty block just takes over the new weights.
    if (count != 0)
    {
        Weights step;
        for (std::size_t k = 0; k < step.size(); ++k)
            step[k] = (m_targetWeights[k] - m_weights[k]) / static_cast<float>(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            for (std::size_t k = 0; k < step.size(); ++k)
                m_weights[k] += step[k];
            out[i] = tick(in[i]);
        }
    }
    m_weights = m_targetWeights;
    m_blend = false;
}

// With Silent set, only the ramps and weights move on: neither buffer is touched and the stage
// states keep their values, so a skipped stretch still uses up its share of the smoothing time.
template <bool Silent>
void Filter1Pole4StageSmooth::processBlockImpl(const float* in, float* out, std::size_t count) noexcept
{
    if (m_blend)
    {
        if constexpr (Silent)
        {
            m_weights = m_targetWeights;
            m_blend = false;
        }
        else
        {
            adaptCoefficients(in, out, count);
        }
        return;
    }

    // The samples and the ramps with the state in locals: the output stores
    // could alias the members, which would otherwise pass every stage's state
    // through memory on every sample.
    float s1 = m_s1, s2 = m_s2, s3 = m_s3, s4 = m_s4;
    float k = m_resonance, a = m_coefficient, g = m_gain;
    const Weights w = m_weights;
    const bool modern = m_modern;
    const auto tickLocal = [&](float x) { return fourStages(x, s1, s2, s3, s4, k, a, g, w, modern); };
    std::size_t i = 0;
    if (rampsRunning())
    {
        std::uint64_t resonanceRemaining = m_resonanceRemaining, coefficientRemaining = m_coefficientRemaining;
        const float resonanceStep = m_resonanceStep, gainStep = m_gainStep, coefficientStep = m_coefficientStep;
        for (; i < count; ++i)
        {
            if (resonanceRemaining != 0)
            {
                --resonanceRemaining;
                k += resonanceStep;
                g += gainStep;
            }
            if (coefficientRemaining != 0)
            {
                --coefficientRemaining;
                a += coefficientStep;
            }
            if constexpr (!Silent)
                out[i] = tickLocal(in[i]);
            // Once both ramps are done, the rest of the block runs in the plain loop below. The
            // break skips the loop's own increment, so i is raised by hand; otherwise this sample
            // would be filtered twice. With 3 steps left and 8 samples, samples 0 to 2 ramp and 3
            // to 7 use the settled values.
            if (resonanceRemaining == 0 && coefficientRemaining == 0)
            {
                a = m_coefficientTarget;
                ++i;
                break;
            }
        }
        // finishRamps works on the members, so the locals are stored before the call and read back
        // after it.
        m_resonanceRemaining = resonanceRemaining;
        m_coefficientRemaining = coefficientRemaining;
        m_resonance = k;
        m_gain = g;
        m_coefficient = a;
        finishRamps();
        k = m_resonance;
        g = m_gain;
        a = m_coefficient;
    }
    if constexpr (!Silent)
    {
        for (; i < count; ++i)
            out[i] = tickLocal(in[i]);
        m_s1 = s1;
        m_s2 = s2;
        m_s3 = s3;
        m_s4 = s4;
    }
}

// Filters each block in place, blocks[j] being both input and output of filters[j]. The filters of
// a group must be distinct, since their state is read before the kernel runs and written back
// afterwards.
void Filter1Pole4StageSmooth::processLanes(Filter1Pole4StageSmooth* const* filters, float* const* blocks,
                                           std::size_t lanes, std::size_t count) noexcept
{
    // Each lane repeats processBlockImpl<false> for its filter with the same
    // single-precision operations in the same order (no contraction; the
    // vector square roots and divisions round as the scalar ones), so the
    // results are identical. The ramps become per-lane sample counts: a ramp
    // advances while the sample index is below its remaining steps; a lane
    // whose ramps both end within the block settles on its targets right
    // after that sample, one whose ramps run past the block settles only the
    // ramps that ended.
    while (lanes > 0)
    {
        // The wide kernel is used only when more lanes are left than the narrow one can hold.
        const bool wide = lanes > kLanes && detail::cpuHasAvx();
        const std::size_t n = std::min(lanes, wide ? kMaxLanes : kLanes);
        // Zeroed so that unused lanes compute plain zeros: their input is 0 and the divisor in the
        // saturation stays 1.
        detail::FilterLaneState state{};
        state.lanes = n;
        state.anyRamp = false;
        // The zero from the initialisation would match sample index 0 and settle a lane after its
        // first sample; -1 matches no index.
        for (std::size_t j = 0; j < detail::kMaxFilterLanes; ++j)
            state.endAt[j] = -1.0f;
        for (std::size_t j = 0; j < n; ++j)
        {
            const Filter1Pole4StageSmooth& f = *filters[j];
            state.resonance[j] = f.m_resonance;
            state.resonanceStep[j] = f.m_resonanceStep;
            state.gain[j] = f.m_gain;
            state.gainStep[j] = f.m_gainStep;
            state.coefficient[j] = f.m_coefficient;
            state.coefficientStep[j] = f.m_coefficientStep;
            state.coefficientTarget[j] = f.m_coefficientTarget;
            state.gainTarget[j] = f.m_gainTarget;
            // The value finishRamps would settle on, worked out in advance because the kernel can
            // only select between ready values.
            state.resonanceFinal[j] = f.m_frequency >= kHighFrequencyLimitStart
                                          ? std::min(f.m_resonanceTarget, resonanceLimit(f.m_frequency))
                                          : f.m_resonanceTarget;
            state.state[0][j] = f.m_s1;
            state.state[1][j] = f.m_s2;
            state.state[2][j] = f.m_s3;
            state.state[3][j] = f.m_s4;
            for (std::size_t w = 0; w < 5; ++w)
                state.weights[w][j] = f.m_weights[w];
            // Used purely as a bit mask. As a number, all bits set is a NaN, so it must not be
            // compared or calculated with.
            state.modern[j] = f.m_modern ? std::bit_cast<float>(~0u) : 0.0f;
            state.in[j] = blocks[j];
            state.out[j] = blocks[j];
            if (!f.rampsRunning())
                continue;
            state.anyRamp = true;
            // One more than the block length is enough to say that a ramp outlasts the block, and
            // it keeps the count small enough to be exact as a float.
            const auto limited = [count](std::uint64_t remaining) {
                return static_cast<float>(std::min<std::uint64_t>(remaining, count + 1));
            };
            state.resonanceCount[j] = limited(f.m_resonanceRemaining);
            state.coefficientCount[j] = limited(f.m_coefficientRemaining);
            // Like the scalar loop, a lane settles when the later of its two ramps ends: with 3
            // and 5 steps left, endAt is 4, the index of the fifth sample. If one ramp runs on
            // past the block, the masks settle the other after the last sample.
            if (f.m_resonanceRemaining <= count && f.m_coefficientRemaining <= count)
                state.endAt[j] = std::max(state.resonanceCount[j], state.coefficientCount[j]) - 1.0f;
            else
            {
                state.settleCoefficient[j] = f.m_coefficientRemaining <= count ? std::bit_cast<float>(~0u) : 0.0f;
                state.settleResonance[j] = f.m_resonanceRemaining <= count ? std::bit_cast<float>(~0u) : 0.0f;
            }
        }
        if (wide)
            detail::filterLanes8(state, count);
        else
            detail::filterLanes4(state, count);
        for (std::size_t j = 0; j < n; ++j)
        {
            Filter1Pole4StageSmooth& f = *filters[j];
            f.m_resonance = state.resonance[j];
            f.m_gain = state.gain[j];
            f.m_coefficient = state.coefficient[j];
            f.m_s1 = state.state[0][j];
            f.m_s2 = state.state[1][j];
            f.m_s3 = state.state[2][j];
            f.m_s4 = state.state[3][j];
            // Taking off at most what is left keeps the unsigned counters from wrapping below
            // zero.
            f.m_resonanceRemaining -= std::min<std::uint64_t>(f.m_resonanceRemaining, count);
            f.m_coefficientRemaining -= std::min<std::uint64_t>(f.m_coefficientRemaining, count);
        }
        filters += n;
        blocks += n;
        lanes -= n;
    }
}

std::size_t Filter1Pole4StageSmooth::preferredLanes() noexcept
{
    return detail::cpuHasAvx() ? kMaxLanes : kLanes;
}

namespace detail
{
namespace
{
// Loads and stores are the aligned kind. They rely on the 32-byte alignment of FilterLaneState,
// whose float arrays hold eight values each, and on that of the kernel's own buffers.
struct Sse2Lanes
{
    using Vector = __m128;
    static constexpr std::size_t width = 4;
    static Vector load(const float* p) noexcept { return _mm_load_ps(p); }
    static void store(float* p, Vector v) noexcept { _mm_store_ps(p, v); }
    static Vector set(float v) noexcept { return _mm_set1_ps(v); }
    static Vector add(Vector a, Vector b) noexcept { return _mm_add_ps(a, b); }
    static Vector sub(Vector a, Vector b) noexcept { return _mm_sub_ps(a, b); }
    static Vector mul(Vector a, Vector b) noexcept { return _mm_mul_ps(a, b); }
    static Vector div(Vector a, Vector b) noexcept { return _mm_div_ps(a, b); }
    static Vector sqrt(Vector a) noexcept { return _mm_sqrt_ps(a); }
    static Vector less(Vector a, Vector b) noexcept { return _mm_cmplt_ps(a, b); }
    static Vector equal(Vector a, Vector b) noexcept { return _mm_cmpeq_ps(a, b); }
    static Vector select(Vector mask, Vector yes, Vector no) noexcept
    {
        // Picks bit by bit, so a mask lane must be all ones or all zeros; anything else would mix
        // the bits of both values.
        return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
    }
};
} // namespace

void filterLanes4(FilterLaneState& s, std::size_t count) noexcept { runFilterLanes<Sse2Lanes>(s, count); }
} // namespace detail

// The template's body is visible only in this source file, so both variants are instantiated here
// for callers elsewhere to link against.
template void Filter1Pole4StageSmooth::processBlockImpl<false>(const float*, float*, std::size_t) noexcept;
template void Filter1Pole4StageSmooth::processBlockImpl<true>(const float*, float*, std::size_t) noexcept;

FourStageFilter::FourStageFilter(float sampleRate) noexcept : m_stages(sampleRate), m_sampleRate(sampleRate) {}

// Polynomials that map the wanted cut-off in Hz to the one used for the coefficient. At 1000 Hz
// the classic curve gives about 943.4 and the modern one about 1005.3; the modern curve changes
// polynomial above 2800 Hz.
float FourStageFilter::prewarp(float f, bool modern) noexcept
{
    if (!modern)
        return ((3.2375209e-9f * f - 6.4876847e-5f) * f + 1.0055867f) * f - 0.50500762f;
    if (f <= 2800.0f)
        return ((3.6457937e-9f * f - 3.9712104e-6f) * f + 1.0055883f) * f - 0.032237917f;
    return ((3.4962969e-8f * f - 0.00073323399f) * f + 6.8069172f) * f - 11224.374f;
}

float FourStageFilter::coefficientFor(float hz, bool modern, float sampleRate) noexcept
{
    // The curves dip below zero near 0 Hz, which would give a coefficient above 1 and stages that
    // grow without end. Held to 10 Hz or more, it stays below 1; 1000 Hz in classic mode at 48 kHz
    // gives about 0.884.
    const float warped = std::clamp(prewarp(hz, modern), 10.0f, 22000.0f);
    return static_cast<float>(std::exp(-kTwoPi * warped / static_cast<double>(sampleRate)));
}

void FourStageFilter::updateEffectiveResonance() noexcept
{
    // Above an eighth of the sample rate the resonance shrinks in proportion to the cut-off: at 48
    // kHz the limit is 6000 Hz, so 3.9 becomes 1.95 at 12000 Hz.
    const float limit = m_sampleRate * 0.125f;
    float r = m_scaledResonance;
    if (m_cutoffCopy > limit)
        r = m_scaledResonance * limit / m_cutoffCopy;
    m_effectiveResonance = r;
    m_stages.m_resonanceTarget = r;
    m_stages.m_gainTarget = std::clamp(1.0f + m_stages.m_boostFactor * r, 1.0f, 8.0f);
    restartResonanceRamp();
}

// Resonance and gain share one counter and start from their present values, so a new target in the
// middle of a ramp causes no jump but takes the full ramp length again.
void FourStageFilter::restartResonanceRamp() noexcept
{
    Filter1Pole4StageSmooth& s = m_stages;
    s.m_resonanceRemaining = s.m_rampLength;
    if (s.m_rampLength != 0)
    {
        const float length = static_cast<float>(s.m_rampLength);
        s.m_resonanceStep = (s.m_resonanceTarget - s.m_resonance) / length;
        s.m_gainStep = (s.m_gainTarget - s.m_gain) / length;
    }
    else
    {
        s.m_resonance = s.m_resonanceTarget;
        s.m_gain = s.m_gainTarget;
    }
}

void FourStageFilter::setCutoffFrequency(float f) noexcept
{
    if (f == m_cutoff)
        return;
    m_cutoff = f;
    // Has to be set before updateEffectiveResonance, which scales the resonance by it.
    m_cutoffCopy = f;
    updateEffectiveResonance();

    m_stages.m_cutoff = f;
    m_stages.m_frequency = f;
    restartCoefficientRamp();
}

void FourStageFilter::setModern(bool modern) noexcept
{
    m_stages.m_modern = modern;
    // The two modes use different prewarp curves, so the coefficient needs a new target. The
    // feedback form itself switches at once, without a ramp.
    restartCoefficientRamp();
}

void FourStageFilter::restartCoefficientRamp() noexcept
{
    Filter1Pole4StageSmooth& s = m_stages;
    s.m_coefficientTarget = coefficientFor(m_cutoff, s.m_modern, m_sampleRate);
    s.m_coefficientRemaining = s.m_rampLength;
    if (s.m_rampLength != 0)
        s.m_coefficientStep = (s.m_coefficientTarget - s.m_coefficient) / static_cast<float>(s.m_rampLength);
    else
        s.m_coefficient = s.m_coefficientTarget;
}

void FourStageFilter::setResonance(float resonance) noexcept
{
    if (resonance == m_resonance)
        return;
    m_resonance = resonance;
    m_scaledResonance = 3.9f * resonance;
    updateEffectiveResonance();
}

void FourStageFilter::setResonanceBoost(float linearGain) noexcept
{
    const float factor = 0.25f * linearGain;
    if (factor == m_boostFactor)
        return;
    m_boostFactor = factor;
    m_stages.m_boostFactor = factor;
    // The gain follows the resonance target: a linearGain of 1 gives a factor of 0.25, and at
    // resonance 3.9 a gain of 1.975.
    m_stages.m_gainTarget = std::clamp(1.0f + factor * m_stages.m_resonanceTarget, 1.0f, 8.0f);
    restartResonanceRamp();
}

void FourStageFilter::setSmoothingTime(float seconds) noexcept
{
    if (seconds == m_smoothingTime)
        return;
    m_smoothingTime = seconds;
    // Takes effect when a ramp is next restarted; ramps already running keep their step and count.
    const float samples = seconds * m_rampRate;
    // Negative or NaN times mean no smoothing.
    m_stages.m_rampLength = samples > 0.0f ? static_cast<std::uint64_t>(samples) : 0;
}

bool FourStageFilter::setFilterCharacter(int character) noexcept
{
    if (!isValidFilterCharacter(character))
        return false;
    if (character == m_character)
        return true;
    m_character = character;
    // Only the target changes here; m_blend makes the next processed block move the weights.
    m_stages.m_targetWeights = m_coefficients[character];
    m_stages.m_blend = true;
    return true;
}

void FourStageFilter::checkFilterCharacter(int character)
{
    if (!isValidFilterCharacter(character))
        throw std::invalid_argument(kCharacterOutOfRange);
}
} // namespace Vesk::DSP
