#pragma once

#include "DSP/Biquad.h"
#include "DSP/DelayLines.h"
#include "DSP/Followers.h"
#include "DSP/OnePoleFilter.h"

#include <cstddef>
#include <cstdint>

// The stereo compressor and gate of the compressor effect: a linked side
// chain (rectified mono, low cut, 10 kHz boost), peak/RMS detection with
// attack and release, a soft-knee gain computer with gliding threshold, ratio
// and automatic make-up, a make-up gain, look-ahead through cross-fading delay
// lines, two gate modes, and a bypass after one second of silence.
namespace Vesk::DSP
{
// A value that moves linearly to a new target over a fixed time.
struct RampedValue
{
    float target = 0.0f;
    float current = 0.0f;
    float step = 0.0f;
    std::uint64_t remaining = 0;

    void reset(float v) noexcept
    {
        target = current = v;
        step = 0.0f;
        remaining = 0;
    }

    void set(float v, float seconds, float sampleRate) noexcept
    {
        if (v == current)
        {
            remaining = 0;
            return;
        }
        target = v;
        const float samples = seconds * sampleRate;
        remaining = samples >= 1.0f ? static_cast<std::uint64_t>(samples) : 0;
        if (remaining != 0)
            step = (v - current) / samples;
        else
            current = v;
    }

    void advance() noexcept
    {
        if (remaining == 0)
            return;
        if (--remaining == 0)
            current = target;
        else
            current += step;
    }
};

class GainComputer
{
public:
    static constexpr float kRampSeconds = 0.1f;
    static constexpr float kRatioAboveMaximum = 0.005f; // 200:1

    GainComputer(float sampleRate, float maxRatio) noexcept;

    void setThreshold(float dB) noexcept;
    // Ratios of 0 or below are ignored; above the maximum they act as 200:1.
    void setRatio(float ratio) noexcept;
    void setKnee(float widthDb) noexcept;
    void setAutoGainMode(bool on) noexcept;
    void setAutoGainValue() noexcept;
    void computeRatioRelatedValues() noexcept;
    // Gain in dB (automatic make-up included) for a side-chain level in dB.
    float compute(float levelDb) noexcept;

    float autoMakeup() const noexcept { return m_autoMakeup.current; }
    float threshold() const noexcept { return m_threshold.current; }
    float inverseRatio() const noexcept { return m_inverseRatio.current; }
    float inverseRatioTarget() const noexcept { return m_inverseRatio.target; }
    float kneeWidth() const noexcept { return m_kneeWidth; }
    float halfKnee() const noexcept { return m_halfKnee; }
    float kneeFactor() const noexcept { return m_kneeFactor; }
    float slope() const noexcept { return m_slope; }

private:
    float m_sampleRate;
    float m_maxRatio;
    RampedValue m_threshold;
    RampedValue m_inverseRatio;
    float m_kneeWidth = 1.01f;
    float m_halfKnee = 0.5005f;
    float m_slope = -0.75f;
    RampedValue m_autoMakeup;
    float m_kneeFactor = 1.0f;
    bool m_autoMakeupOn = false;
};

class DynamicRangeCompressor
{
public:
    enum CompressorType : int
    {
        Compressor = 0,
        Gate = 1,
        ReverseGate = 2,
    };
    enum KneeType : int
    {
        HardKnee = 0,
        Knee3dB = 1,
        Knee6dB = 2,
        Knee12dB = 3,
        KneeGate = 4,
        KneeReverseGate = 5,
    };
    static constexpr float kneeMap[4] = {0.0f, 3.0f, 6.0f, 12.0f};
    static constexpr std::uint64_t kSilenceLimit = 48000;
    static constexpr float kSilence = 1e-6f;
    static constexpr float kMakeupRampSeconds = 0.05f;
    using LookaheadLine = CrossfadeDelay<480, 8192>;

    DynamicRangeCompressor(float sampleRate, float maxRatio);

    void setThreshold(float dB) noexcept;
    void setRatio(float ratio) noexcept;
    void setKneeWidth(float dB) noexcept;
    // Values outside 0..5 are ignored (the parameter layer offers only those).
    void setKneeBySet(int knee) noexcept;
    void setType(int type) noexcept;
    void setAttack(float ms) noexcept;
    void setRelease(float ms) noexcept;
    void setLookahead(float ms) noexcept;
    void setAutoMakeup(bool on) noexcept;
    float getAutoMakeup() const noexcept { return m_gainComputer.autoMakeup(); }
    void setSideChainLowCut(bool on) noexcept;
    void setSideChainHighBoost(bool on) noexcept;
    // 0 peak, 1 RMS, 2 the mean of both; anything else detects nothing.
    void setDetection(int mode) noexcept { m_detection = mode; }
    // Linear make-up gain, glides over 50 ms.
    void setMakeupGain(float linear) noexcept { m_makeup.set(linear, kMakeupRampSeconds, m_sampleRate); }

    float sideChainValue(float left, float right) noexcept;
    float envelope(float x) noexcept;

    void processStereoBlock(const float* inLeft, const float* inRight, float* outLeft, float* outRight, std::size_t count) noexcept;

    float appliedGain() const noexcept { return m_appliedGain; }
    float sideChainLevel() const noexcept { return m_level; }
    float gateThreshold() const noexcept { return m_gateThreshold; }
    bool gateMode() const noexcept { return m_gateMode; }
    std::uint64_t gatePolarity() const noexcept { return m_gatePolarity; }
    std::uint64_t silentInputCount() const noexcept { return m_silentCount; }
    bool isOutputSilent() const noexcept { return m_outputSilent; }
    const GainComputer& gainComputer() const noexcept { return m_gainComputer; }
    const PeakEnvelopeFollower<12>& levelFollower() const noexcept { return m_follower; }
    const RmsFollower& rmsMeter() const noexcept { return m_rms; }

private:
    // Samples per stretch of the block loop.
    static constexpr std::size_t kChunk = 64;

    // The level follower's output plus 1e-6 (above 0 for any finite input).
    float detectLinear(float x) noexcept;
    float detect(float x) noexcept;

    float m_sampleRate;
    float m_gateThreshold = 0.1f;
    RampedValue m_makeup;
    float m_appliedGain = 0.0f;
    float m_level = 0.0f;
    int m_detection = 0;
    bool m_gateMode = false;
    std::uint64_t m_gatePolarity = 0;
    PeakEnvelopeFollower<12> m_follower;
    LookaheadLine m_left;
    LookaheadLine m_right;
    RmsFollower m_rms;
    OnePoleFilter<FilterOnePoleCharacteristic::LowPass, false> m_gateSmoother;
    HighPassBiquad m_lowCut;
    PeakBiquad m_highBoost;
    GainComputer m_gainComputer;
    std::uint64_t m_silenceLimit = kSilenceLimit;
    std::uint64_t m_silentCount = 0;
    bool m_outputSilent = false;
    bool m_inputSilent = false;
};
} // namespace Vesk::DSP
