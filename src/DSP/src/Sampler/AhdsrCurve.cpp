/*
 * Applies an attack, hold, decay, sustain and release volume envelope to interleaved audio by
 * multiplying it in place. AhdsrCurve is a state machine over EnvelopeSegment ramps: each block is
 * handed to the current segment, and whatever that leaves over goes to the next state. Sustain has
 * no length and lasts until startRelease() builds the release ramp from the current level. Each
 * segment keeps the gain of its next frame in level, which joins blocks and lets a release start
 * without a jump.
 */
#include "DSP/Sampler/AhdsrCurve.h"

#include <cmath>
#include <limits>

namespace Vesk::DSP {

namespace detail {

std::uint64_t rampFrames(float sampleRate, float seconds) noexcept
{
    // In single precision, as the times are given: 48000 × 0.01F is 480.
    float const frames = sampleRate * seconds;
    if (!(frames > 0.0F)) // 0, negative or NaN
        return 0;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // The limit is tested before the cast, since converting a float that is too large for the
    // integer type is undefined. Fractions are cut off, so a ramp shorter than one frame has 0
    // frames.
    return frames >= static_cast<float>(largest) ? largest : static_cast<std::uint64_t>(frames);
}

namespace {

template <VolumeCurveShape Shape>
float bend(float x, float curve) noexcept
{
    if constexpr (Shape == VolumeCurveShape::positive)
        return 1.0F - ((1.0F - curve) * x + curve * quarterSine(x));
    else
        return (1.0F + curve) * (1.0F - x) - curve * quarterSine(1.0F - x);
}

void scale(float* frame, std::uint64_t channels, float gain) noexcept
{
    for (std::uint64_t c = 0; c < channels; ++c)
        frame[c] *= gain;
}

} // namespace

template <VolumeCurveShape Shape>
void renderCurveVolume(float* frames, float& position, float& level, float step, float endLevel, float delta,
                       float curve, std::uint64_t count, std::uint64_t channels) noexcept
{
    // Without this, the first frame would be scaled even for an empty block.
    if (count == 0)
        return;
    // The first frame uses the level left by the previous call, so blocks join exactly.
    scale(frames, channels, level);
    for (std::uint64_t k = 1; k < count; ++k)
        scale(frames + k * channels, channels,
              endLevel + delta * bend<Shape>(position + static_cast<float>(k) * step, curve));
    position += static_cast<float>(count) * step;
    // Now the gain of the frame after this block, which the next call or startRelease() picks up.
    level = endLevel + delta * bend<Shape>(position, curve);
}

// The template body lives in this source file, so both shapes are instantiated here for other
// translation units to link against.
template void renderCurveVolume<VolumeCurveShape::positive>(float*, float&, float&, float, float, float, float,
                                                            std::uint64_t, std::uint64_t) noexcept;
template void renderCurveVolume<VolumeCurveShape::negative>(float*, float&, float&, float, float, float, float,
                                                            std::uint64_t, std::uint64_t) noexcept;

} // namespace detail

EnvelopeSegment EnvelopeSegment::ramp(float sampleRate, float seconds, float startLevel, float endLevel,
                                      float curve) noexcept
{
    EnvelopeSegment segment;
    segment.sampleRate = sampleRate;
    segment.framesLeft = detail::rampFrames(sampleRate, seconds);
    // An empty ramp gets step 0 instead of a division by zero. With 480 frames the step is 1/480,
    // so position reaches about 1 at the end.
    segment.step = segment.framesLeft == 0 ? 0.0F : 1.0F / static_cast<float>(segment.framesLeft);
    segment.level = startLevel;
    segment.startLevel = startLevel;
    segment.endLevel = endLevel;
    segment.curve = curve;
    return segment;
}

// Returns how many frames it scaled. Anything less than count means the segment has ended and the
// caller must scale the rest; an ended segment returns 0 and touches nothing.
std::uint64_t EnvelopeSegment::applyVolumeBlock(float* frames, std::uint64_t count, std::uint64_t channels) noexcept
{
    if (framesLeft == 0 || count == 0)
        return 0;
    auto const n = framesLeft < count ? framesLeft : count;
    framesLeft -= n;
    // Gains are endLevel + delta * g, with g falling from 1 to 0. Rising from 0 to 1 makes delta
    // -1, so a linear ramp at position 0.25 gives 1 - 0.75 = 0.25.
    float const delta = startLevel - endLevel;
    if (delta == 0.0F) {
        level = endLevel;
        for (std::uint64_t i = 0; i < n * channels; ++i)
            frames[i] *= endLevel;
    } else if (curve > 0.0F) {
        detail::renderCurveVolume<detail::VolumeCurveShape::positive>(frames, position, level, step, endLevel, delta,
                                                                      curve, n, channels);
    } else if (curve < 0.0F) {
        detail::renderCurveVolume<detail::VolumeCurveShape::negative>(frames, position, level, step, endLevel, delta,
                                                                      curve, n, channels);
    } else {
        // Linear: g(x) = 1 − x.
        detail::scale(frames, channels, level);
        for (std::uint64_t k = 1; k < n; ++k)
            detail::scale(frames + k * channels, channels,
                          endLevel + delta * (1.0F - (position + static_cast<float>(k) * step)));
        position += static_cast<float>(n) * step;
        level = endLevel + delta * (1.0F - position);
    }
    // Sets the exact end value, since the summed position may miss 1 by a rounding error.
    if (framesLeft == 0)
        level = endLevel;
    return n;
}

AhdsrCurve::AhdsrCurve(float sampleRate, AhdsParameters const& p) noexcept
{
    // A missing attack or decay becomes an empty segment that already sits at its end level, so
    // its level remains usable.
    attack = p.attackTime > 0.0F ? EnvelopeSegment::ramp(sampleRate, p.attackTime, p.attackStartVolume, 1.0F,
                                                         p.attackCurve)
                                 : EnvelopeSegment::ramp(sampleRate, 0.0F, 1.0F, 1.0F, 0.0F);
    hold = EnvelopeSegment::ramp(sampleRate, p.holdTime, 1.0F, 1.0F, 0.0F);
    decay = p.decayTime > 0.0F
                ? EnvelopeSegment::ramp(sampleRate, p.decayTime, 1.0F, p.sustainVolume, p.decayCurve)
                : EnvelopeSegment::ramp(sampleRate, 0.0F, p.sustainVolume, p.sustainVolume, 0.0F);
    sustainVolume = p.sustainVolume;
    release = EnvelopeSegment{};
    // startRelease() reads the sample rate from here; it is not passed one.
    release.sampleRate = sampleRate;
    // Only states before the first timed stage are skipped. A zero hold followed by a real decay
    // still starts in hold, whose empty segment passes straight on.
    if (p.attackTime == 0.0F)
        state = p.holdTime == 0.0F && p.decayTime == 0.0F ? EnvelopeState::sustain : EnvelopeState::hold;
    else
        state = EnvelopeState::attack;
}

void AhdsrCurve::applyVolumeBlock(Audio::InterleavedBufferView<float> frames) noexcept
{
    auto const channels = frames.channels;
    std::uint64_t done = 0;
    // True once the block is full, which leaves the state as it is. A segment ending exactly at a
    // block's end is therefore left only in the next block. With 480 attack frames left and a
    // block of 512, the attack scales 480 and the hold gets the other 32.
    auto const run = [&](EnvelopeSegment& segment) {
        done += segment.applyVolumeBlock(frames.data + done * channels, frames.frames - done, channels);
        return done == frames.frames;
    };
    auto const scaleRest = [&](float gain) {
        for (std::uint64_t i = done * channels; i < frames.samples(); ++i)
            frames.data[i] *= gain;
    };
    for (;;) {
        switch (state) {
        case EnvelopeState::attack:
            if (run(attack))
                return;
            state = EnvelopeState::hold;
            break;
        case EnvelopeState::hold:
            if (run(hold))
                return;
            state = EnvelopeState::decay;
            break;
        case EnvelopeState::decay:
            if (run(decay))
                return;
            state = EnvelopeState::sustain;
            break;
        case EnvelopeState::sustain:
            // At full volume the samples are left untouched, which saves the pass over the block.
            if (sustainVolume != 1.0F)
                scaleRest(sustainVolume);
            return;
        case EnvelopeState::release:
            if (run(release))
                return;
            state = EnvelopeState::finished;
            break;
        case EnvelopeState::finished:
            // The end level of a release need not be 0, so the sound goes on at that gain for as
            // long as blocks arrive.
            scaleRest(release.endLevel);
            return;
        }
    }
}

void startRelease(AhdsrCurve& curve, float seconds, float endLevel, float releaseCurve) noexcept
{
    float startLevel = 0.0F;
    switch (curve.state) {
    case EnvelopeState::attack:
        startLevel = curve.attack.level;
        break;
    case EnvelopeState::hold:
        startLevel = curve.hold.level;
        break;
    case EnvelopeState::decay:
        startLevel = curve.decay.level;
        break;
    case EnvelopeState::sustain:
        startLevel = curve.sustainVolume;
        break;
    // A release that is running or over is not restarted, so a second call changes nothing.
    case EnvelopeState::release:
    case EnvelopeState::finished:
        return;
    }
    auto& release = curve.release;
    if (seconds > 0.0F) {
        release = EnvelopeSegment::ramp(release.sampleRate, seconds, startLevel, endLevel, releaseCurve);
    } else {
        // With no release time the segment is empty: the next block that has frames moves on to
        // finished and is scaled by endLevel from its first frame.
        release.framesLeft = 0;
        release.level = release.startLevel = release.endLevel = endLevel;
    }
    curve.state = EnvelopeState::release;
}

} // namespace Vesk::DSP
