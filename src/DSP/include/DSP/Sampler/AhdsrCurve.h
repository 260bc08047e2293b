#pragma once

// The volume envelope of a sample voice: attack, hold, decay, sustain and
// release ramps, straight or bent towards a quarter sine.

#include "Audio/BufferView.h"

#include <cstdint>

namespace Vesk::DSP {

/// Envelope settings of one voice (times in seconds, levels linear, curves
/// in -1..1 with 0 linear).
struct AhdsParameters {
    float attackTime = 0.0F;
    float attackStartVolume = 0.0F;
    float attackCurve = 0.0F;
    float holdTime = 0.0F;
    float decayTime = 0.0F;
    float decayCurve = 0.0F;
    float sustainVolume = 1.0F;
};

namespace detail {

/// x (1.57065952 + x² (−0.643443882 + 0.0727844462 x²)): sin(πx/2) on [0, 1].
constexpr float quarterSine(float x) noexcept
{
    float const x2 = x * x;
    return x * (1.57065952F + x2 * (-0.643443882F + 0.0727844462F * x2));
}

/// The two bent ramp shapes: towards the quarter sine for a positive curve,
/// towards its mirror for a negative one.
enum class VolumeCurveShape { positive = 1, negative = 2 };

/// The frame count of a ramp of `seconds`: trunc(sampleRate × seconds),
/// 0 for times of 0 or less (and NaN), saturated at the largest signed
/// 32-bit count.
std::uint64_t rampFrames(float sampleRate, float seconds) noexcept;

/// Multiplies `count` interleaved frames by a bent ramp: frame 0 by `level`,
/// frame k by endLevel + delta × g(position + k × step); then advances
/// `position` by count × step and sets `level` to the ramp's next value.
template <VolumeCurveShape Shape>
void renderCurveVolume(float* frames, float& position, float& level, float step, float endLevel, float delta,
                       float curve, std::uint64_t count, std::uint64_t channels) noexcept;

} // namespace detail

/// One ramp from `startLevel` towards `endLevel` over a whole number of frames.
struct EnvelopeSegment {
    float sampleRate = 0.0F;
    std::uint64_t framesLeft = 0;
    float level = 0.0F;
    float step = 0.0F;
    float position = 0.0F;
    float startLevel = 0.0F;
    float endLevel = 0.0F;
    float curve = 0.0F;

    /// A ramp of `seconds` (skipped when its frame count is 0).
    static EnvelopeSegment ramp(float sampleRate, float seconds, float startLevel, float endLevel,
                                float curve) noexcept;

    /// Multiplies up to `framesLeft` of the `count` interleaved frames by the
    /// ramp; returns how many frames it consumed.
    std::uint64_t applyVolumeBlock(float* frames, std::uint64_t count, std::uint64_t channels) noexcept;
};

enum class EnvelopeState : int { attack = 0, hold = 1, decay = 2, sustain = 3, release = 4, finished = 5 };

/// Attack, hold, decay, sustain and release of one voice.
struct AhdsrCurve {
    EnvelopeState state = EnvelopeState::sustain;
    EnvelopeSegment attack;
    EnvelopeSegment hold;
    EnvelopeSegment decay;
    float sustainVolume = 1.0F;
    EnvelopeSegment release;

    AhdsrCurve() = default;
    AhdsrCurve(float sampleRate, AhdsParameters const& parameters) noexcept;

    /// Multiplies interleaved frames of one or two channels by the envelope
    /// and advances it. Callers skip it in the sustain state and apply
    /// `sustainVolume` themselves.
    void applyVolumeBlock(Audio::InterleavedBufferView<float> frames) noexcept;

    [[nodiscard]] bool finished() const noexcept { return state == EnvelopeState::finished; }
};

/// Starts the release of a curve that has not started it yet: from the level
/// the voice has now to `endLevel` over `seconds` (at once when 0 or less).
void startRelease(AhdsrCurve& curve, float seconds, float endLevel, float releaseCurve) noexcept;

} // namespace Vesk::DSP
