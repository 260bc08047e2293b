/*
 * Applies one gain to both stereo channels, as a compressor or as a gate. The mean of the
 * rectified channels runs through the two side-chain filters, the detector and the follower, and
 * becomes a level in decibels. From that level GainComputer works out a gain in decibels, or the
 * gate picks 0 or 1 and smooths it; the result multiplies the delayed inputs together with the
 * make-up gain. The detector, filters and ramps carry state from sample to sample, so blocks must
 * arrive in order, and sideChainValue and envelope advance the same detector as
 * processStereoBlock.
 */
#include "DSP/DynamicRangeCompressor.h"

#include "DSP/detail/Decibels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace Vesk::DSP
{
namespace
{
// Negative and NaN times count as 0 ms (std::max would pass a NaN through).
float nonNegativeTime(float ms) noexcept
{
    return ms > 0.0f ? ms : 0.0f;
}
} // namespace

GainComputer::GainComputer(float sampleRate, float maxRatio) noexcept : m_sampleRate(sampleRate), m_maxRatio(maxRatio)
{
    m_threshold.reset(-30.1f);
    m_inverseRatio.reset(1.01f);
    m_autoMakeup.reset(0.0f);
}

void GainComputer::setThreshold(float dB) noexcept
{
    m_threshold.set(dB, kRampSeconds, m_sampleRate);
    setAutoGainValue();
}

void GainComputer::setRatio(float ratio) noexcept
{
    // Written as a negated test so that NaN is refused along with zero and negative ratios; the
    // previous ratio stays in force.
    if (!(ratio > 0.0f))
        return;
    // The ramp runs on the inverse ratio, from which the slope follows directly: ratio 4 gives
    // 0.25 and a slope of -0.75.
    const float v = ratio > m_maxRatio ? kRatioAboveMaximum : 1.0f / ratio;
    m_inverseRatio.set(v, kRampSeconds, m_sampleRate);
}

void GainComputer::setKnee(float k) noexcept
{
    if (k == m_kneeWidth)
        return;
    // The floor keeps the division for m_kneeFactor finite at width 0. m_halfKnee is then 0, so
    // compute never enters the quadratic branch.
    m_kneeWidth = std::max(1e-10f, k);
    m_halfKnee = 0.5f * k;
    m_kneeFactor = 0.5f / m_kneeWidth;
    setAutoGainValue();
}

void GainComputer::setAutoGainMode(bool on) noexcept
{
    m_autoMakeupOn = on;
    setAutoGainValue();
}

void GainComputer::setAutoGainValue() noexcept
{
    // With threshold -30 and slope -0.5 the make-up is +15 dB, exactly what the curve takes away
    // from a 0 dB level.
    m_autoMakeup.set(m_autoMakeupOn ? m_threshold.current * m_slope : 0.0f, kRampSeconds, m_sampleRate);
}

void GainComputer::computeRatioRelatedValues() noexcept
{
    // While the ratio is moving, every sample derives a new slope and aims the make-up again; once
    // it has settled, both are left alone.
    if (m_inverseRatio.remaining == 0)
        return;
    m_inverseRatio.advance();
    m_slope = m_inverseRatio.current - 1.0f;
    setAutoGainValue();
}

// Takes a level in decibels and returns a gain in decibels. The ratio ramp has to advance first,
// because the slope it yields is used for this same sample.
float GainComputer::compute(float x) noexcept
{
    computeRatioRelatedValues();
    m_threshold.advance();
    const float over = x - m_threshold.current;
    float g = 0.0f;
    if (over > -m_halfKnee)
    {
        if (over <= m_halfKnee)
        {
            // The parabola meets the straight line at the knee's upper edge. With width 6 and
            // slope -0.5, over = 3 gives t = 6 and g = -0.5 * 36 / 12 = -1.5, the same as -0.5 *
            // 3.
            const float t = over + m_halfKnee;
            g = m_slope * t * t * m_kneeFactor;
        }
        else
        {
            g = m_slope * over;
        }
    }
    m_autoMakeup.advance();
    return g + m_autoMakeup.current;
}

DynamicRangeCompressor::DynamicRangeCompressor(float sampleRate, float maxRatio)
    : m_sampleRate(sampleRate),
      m_follower(sampleRate),
      m_rms(static_cast<std::size_t>(std::max(sampleRate, 1.0f))),
      m_gateSmoother(sampleRate),
      m_lowCut(sampleRate),
      m_highBoost(sampleRate),
      m_gainComputer(sampleRate, maxRatio)
{
    m_makeup.reset(1.0f);
    m_follower.setAttackInMsecs(10.0f);
    m_follower.setReleaseInMsecs(100.0f);
    m_rms.setWindowSize(480);
    // 942.47784 is 2 pi times 150, so this is a one-pole coefficient for 150 Hz. It is used only
    // where half the sample rate lies above that frequency; otherwise the feedback is 0.
    m_gateSmoother.setFeedback(sampleRate * 0.5f > 150.0f ? std::exp(-942.47784f / sampleRate) : 0.0f);
    setSideChainLowCut(false);
    setSideChainHighBoost(false);
    setRatio(2.0f);
    setThreshold(-30.0f);
    setKneeWidth(6.0f);
    setLookahead(0.0f);
}

void DynamicRangeCompressor::setThreshold(float dB) noexcept
{
    // Only the gate's copy of the threshold is held at -92 dB or above; the gain computer receives
    // the value as given.
    m_gateThreshold = std::max(dB, -92.0f);
    m_gainComputer.setThreshold(dB);
}

void DynamicRangeCompressor::setRatio(float ratio) noexcept
{
    m_gainComputer.setRatio(ratio);
}

void DynamicRangeCompressor::setKneeWidth(float dB) noexcept
{
    m_gainComputer.setKnee(dB);
}

void DynamicRangeCompressor::setKneeBySet(int knee) noexcept
{
    // One setting selects either a gate or a knee. The gate cases keep the stored knee width, so a
    // later return to compression still has it.
    switch (knee)
    {
    case KneeReverseGate:
        m_gateMode = true;
        m_gatePolarity = 1;
        return;
    case KneeGate:
        m_gateMode = true;
        m_gatePolarity = 0;
        return;
    case HardKnee:
    case Knee3dB:
    case Knee6dB:
    case Knee12dB:
        m_gateMode = false;
        setKneeWidth(kneeMap[knee]);
        return;
    default:
        return; // not a knee setting
    }
}

void DynamicRangeCompressor::setType(int type) noexcept
{
    m_gateMode = type == Gate || type == ReverseGate;
    if (m_gateMode)
        m_gatePolarity = type == ReverseGate ? 1 : 0;
}

void DynamicRangeCompressor::setAttack(float ms) noexcept
{
    const float t = nonNegativeTime(ms);
    m_follower.setAttackInMsecs(t);
    // The attack time also sets the RMS window: 10 ms at 48 kHz gives 480 samples. The cap comes
    // before the cast because converting a float too large for the integer type is undefined.
    m_rms.setWindowSize(static_cast<std::size_t>(std::min(t * m_sampleRate / 1000.0f, 1e9f)));
}

void DynamicRangeCompressor::setRelease(float ms) noexcept
{
    m_follower.setReleaseInMsecs(nonNegativeTime(ms));
}

void DynamicRangeCompressor::setLookahead(float ms) noexcept
{
    const float samples = nonNegativeTime(ms) * m_sampleRate / 1000.0f;
    const auto d = static_cast<std::uint64_t>(std::min(samples, 1e9f));
    // Only the audio is delayed, not the side chain, so the gain reacts ahead of the sound: 5 ms
    // at 48 kHz is 240 samples.
    m_left.setDelayInSamples(d, false);
    m_right.setDelayInSamples(d, false);
}

void DynamicRangeCompressor::setAutoMakeup(bool on) noexcept
{
    m_gainComputer.setAutoGainMode(on);
}

void DynamicRangeCompressor::setSideChainLowCut(bool on) noexcept
{
    // The constants are pi times 150 and pi times 10. Switching the low cut off therefore moves it
    // down to 10 Hz rather than bypassing it.
    const float K = std::tan((on ? 471.23892f : 31.415928f) / m_sampleRate);
    m_lowCut.setFromK(K, 0.70710677f);
}

void DynamicRangeCompressor::setSideChainHighBoost(bool on) noexcept
{
    const float K = m_highBoost.tangentOf(10000.0f);
    m_highBoost.setCoefficients(detail::peakCoefficientsFromFactors(K, on ? 3.801036f : 1.4285715f, 1.4285715f));
}

float DynamicRangeCompressor::detectLinear(float p) noexcept
{
    // The window is fed in every detection mode, so a change of mode finds it already filled with
    // recent samples.
    m_rms.feed(&p, 1);
    float level = 0.0f;
    switch (m_detection)
    {
    case 0:
        level = p;
        break;
    case 1:
        level = m_rms.getRmsPrecise();
        break;
    case 2:
        level = (p + m_rms.getRmsPrecise()) * 0.5f;
        break;
    default:
        break;
    }
    // The small offset keeps the logarithm's argument above zero when the follower has decayed to
    // 0.
    return m_follower.step(level) + 1e-6f;
}

float DynamicRangeCompressor::detect(float p) noexcept
{
    const float biased = detectLinear(p);
    detail::decibelsOf(&biased, &m_level, 1);
    return m_level;
}

float DynamicRangeCompressor::sideChainValue(float left, float right) noexcept
{
    // Same chain as the level loop in processStereoBlock, one sample at a time; a change to one
    // has to be made in the other.
    const float v = (std::fabs(left) + std::fabs(right)) * 0.5f;
    return detect(m_highBoost.step(m_lowCut.step(v)));
}

float DynamicRangeCompressor::envelope(float x) noexcept
{
    return detect(x);
}

namespace
{
bool allSilent(const float* a, const float* b, std::size_t n) noexcept
{
    // The negated comparisons make a NaN count as sound, so such a block is never skipped as
    // silence.
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::fabs(a[i]) < DynamicRangeCompressor::kSilence) || !(std::fabs(b[i]) < DynamicRangeCompressor::kSilence))
            return false;
    return true;
}
} // namespace

void DynamicRangeCompressor::processStereoBlock(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                                                std::size_t count) noexcept
{
    if (allSilent(inLeft, inRight, count))
    {
        m_inputSilent = true;
        m_silentCount += count;
        // Silent input alone is not enough, as the delay lines may still hold sound. A block with
        // audible output sets the count back to 0, so the limit is measured over blocks silent at
        // both ends.
        if (m_outputSilent && m_silentCount >= m_silenceLimit)
        {
            std::fill_n(outLeft, count, 0.0f);
            std::fill_n(outRight, count, 0.0f);
            return;
        }
    }
    else
    {
        m_silentCount = 0;
        m_outputSilent = false;
        m_inputSilent = false;
    }

    // In stretches of at most kChunk samples: the side chain's recurrences
    // sample by sample, the decibel conversions as whole vector loops.
    std::array<float, kChunk> level;
    std::array<float, kChunk> gain;
    for (std::size_t done = 0; done < count; done += kChunk)
    {
        // At least 1 inside the loop, which makes the n - 1 reads below valid. The levels of a
        // stretch are computed before its outputs are written, so each channel may be processed in
        // place.
        const std::size_t n = std::min(kChunk, count - done);
        const float* l = inLeft + done;
        const float* r = inRight + done;
        for (std::size_t i = 0; i < n; ++i)
            level[i] = detectLinear(m_highBoost.step(m_lowCut.step((std::fabs(l[i]) + std::fabs(r[i])) * 0.5f)));
        detail::decibelsOf(level.data(), level.data(), n);
        m_level = level[n - 1];
        if (m_gateMode)
        {
            for (std::size_t i = 0; i < n; ++i)
            {
                // The plain gate (polarity 0) gives 0 up to the threshold and 1 above it; the
                // reverse gate swaps them. These are already linear gains and need no conversion
                // from decibels.
                std::uint64_t k = m_gatePolarity;
                if (level[i] > m_gateThreshold)
                    k = 1 - m_gatePolarity;
                gain[i] = m_gateSmoother.step(static_cast<float>(k));
            }
        }
        else
        {
            for (std::size_t i = 0; i < n; ++i)
                gain[i] = m_gainComputer.compute(level[i]);
            detail::gainsOf(gain.data(), gain.data(), n);
        }
        m_appliedGain = gain[n - 1];
        float* ol = outLeft + done;
        float* orr = outRight + done;
        for (std::size_t i = 0; i < n; ++i)
        {
            // Advanced once per sample, not once per channel, so both sides get the same make-up
            // gain.
            m_makeup.advance();
            ol[i] = m_left.step(l[i]) * gain[i] * m_makeup.current;
            orr[i] = m_right.step(r[i]) * gain[i] * m_makeup.current;
        }
    }

    if (allSilent(outLeft, outRight, count))
    {
        m_outputSilent = true;
    }
    else
    {
        m_outputSilent = false;
        m_silentCount = 0;
    }
}
} // namespace Vesk::DSP
