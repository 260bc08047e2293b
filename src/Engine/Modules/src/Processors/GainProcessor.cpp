/*
 * Applies level, pan, stereo mix and a phase flip of the right channel, each with its own glide so
 * that changes do not click. react sets new targets and render moves the glides forward sample by
 * sample. While a glide runs, or the mix is below full stereo, the stages run in turn: level
 * copies input to output and the others work on the output in place. Otherwise one multiplication
 * per sample does the whole job.
 */
#include "Engine/Processors/GainProcessor.h"

#include <cmath>

namespace Vesk::Engine {
namespace {

// The pan moves at a fixed speed, whatever the smoothing time is: crossing the full range 0 to 1
// takes about 4096 samples.
constexpr float panStep = 1.0f / 4096.0f;
constexpr float atFullStereo = 0.99999f;

float load(FloatParameter const* p) noexcept
{
    return p->audioValue.load(std::memory_order_relaxed);
}

float phaseMultiplier(BooleanParameter const* p) noexcept
{
    return p->audioValue.load(std::memory_order_relaxed) ? -1.0f : 1.0f;
}

} // namespace

void GainProcessor::PanGlide::start(float to) noexcept
{
    target = to;
    // The extra step makes even a glide of zero distance last one sample, so advance gets to store
    // the resting gains. From 0.5 to 1 this gives 2048 + 1 = 2049 steps.
    remaining = static_cast<std::uint64_t>(std::fabs(position - to) * 4096.0f) + 1;
    step = to > position ? panStep : -panStep;
}

// Moves the pan by one sample and returns true while it is still gliding. The caller must then
// work out the gains from position, since left and right are refreshed only when the glide comes
// to rest.
bool GainProcessor::PanGlide::advance() noexcept
{
    if (remaining == 0) {
        return false;
    }
    position += step;
    if (--remaining == 0) {
        // Landing on the target exactly removes the overshoot of the extra step and any rounding.
        position = target;
        step = 0.0f;
        if (pending) {
            pending = false;
            // start leaves at least one step, so this call returns true and the glide goes on
            // without a stop at the old target.
            start(pendingTarget);
        } else {
            left = panGain(1.0f - position);
            right = panGain(position);
        }
    }
    return remaining != 0;
}

GainProcessor::GainProcessor(std::shared_ptr<GainModuleSettings const> settings, ProcessingSettings processing)
    : EffectProcessor(std::move(settings), processing),
      m_smoothingTime(load(m_settings->smoothingTime) / 1000.0f),
      m_levelTarget(readLinearGain()),
      m_levelRampTime(m_smoothingTime)
{
    m_level.jumpTo(m_levelTarget);
    // Maps -1..1 to 0..1, where 0.5 is an equal mix and 1 leaves the channels apart.
    m_stereoMix.jumpTo((load(m_settings->stereoMix) + 1.0f) / 2.0f);
    m_phase.jumpTo(phaseMultiplier(m_settings->phaseInvert));
    m_pan.start((load(m_settings->pan) + 1.0f) / 2.0f); // a new processor glides from the centre
}

float GainProcessor::readLinearGain() const noexcept
{
    return levelGain(load(m_settings->level), m_settings->levelFloor);
}

// Starts from the present value, so a change during a ramp causes no jump. When that value is
// already the target, a ramp in progress has to be stopped or it would carry on to its old end.
void GainProcessor::retarget(LinearRamp& ramp, float value) const noexcept
{
    if (value != ramp.current) {
        ramp.start(value, m_sampleRate * m_smoothingTime);
    } else {
        ramp.stop();
    }
}

void GainProcessor::react(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    if (&parameter == s.level) {
        float const gain = readLinearGain();
        // A repeated level must not restart the ramp, which would stretch it.
        if (gain != m_levelTarget) {
            m_levelTarget = gain;
            if (gain != m_level.current) {
                m_level.start(gain, m_sampleRate * m_levelRampTime);
            } else {
                m_level.stop();
            }
        }
    } else if (&parameter == s.smoothingTime) {
        m_smoothingTime = load(s.smoothingTime) / 1000.0f;
        // A level ramp in progress is started again from where it is with the new time. Stereo mix
        // and phase use the new time from their next change on.
        if (m_smoothingTime != m_levelRampTime) {
            m_levelRampTime = m_smoothingTime;
            if (m_levelTarget != m_level.current) {
                m_level.start(m_levelTarget, m_sampleRate * m_levelRampTime);
            } else {
                m_level.stop();
            }
        }
    } else if (&parameter == s.pan) {
        float const position = (load(s.pan) + 1.0f) / 2.0f;
        // A running pan glide is never cut short. The new position waits, and a later one
        // overwrites it, so only the latest is visited.
        if (m_pan.remaining != 0) {
            m_pan.pending = true;
            m_pan.pendingTarget = position;
        } else {
            m_pan.start(position);
        }
    } else if (&parameter == s.stereoMix) {
        retarget(m_stereoMix, (load(s.stereoMix) + 1.0f) / 2.0f);
    } else if (&parameter == s.phaseInvert) {
        retarget(m_phase, phaseMultiplier(s.phaseInvert));
    }
}

void GainProcessor::render(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept
{
    if (count == 0) {
        return;
    }
    // The fast path needs every glide at rest and a mix that changes nothing.
    if (m_level.remaining == 0 && m_pan.remaining == 0 && m_stereoMix.remaining == 0 && m_phase.remaining == 0 &&
        m_stereoMix.current >= atFullStereo) {
        applyAtRest(io, start, count);
        return;
    }
    // Level has to come first, because it is the stage that fills the output the others modify.
    applyLevel(io, start, count);
    float* left = io.outLeft + start;
    float* right = io.outRight + start;
    applyPan(left, right, count);
    applyStereoMix(left, right, count);
    applyPhase(right, count);
}

void GainProcessor::applyAtRest(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept
{
    // Level, pan and phase in one multiplication per sample.
    float const gainLeft = m_levelTarget * m_pan.left;
    // At rest the phase factor is 1 or -1, and comparing with a margin tolerates rounding at the
    // end of its ramp.
    float const gainRight = m_levelTarget * m_pan.right * (m_phase.current <= -atFullStereo ? -1.0f : 1.0f);
    auto scale = [count](float const* in, float* out, float gain) noexcept {
        for (std::uint64_t i = 0; i < count; ++i) {
            out[i] = in[i] * gain;
        }
    };
    scale(io.inLeft + start, io.outLeft + start, gainLeft);
    scale(io.inRight + start, io.outRight + start, gainRight);
}

void GainProcessor::applyLevel(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept
{
    float const* inLeft = io.inLeft + start;
    float const* inRight = io.inRight + start;
    float* left = io.outLeft + start;
    float* right = io.outRight + start;
    std::uint64_t i = 0;
    for (; i < count && m_level.remaining != 0; ++i) {
        float const gain = m_level.next();
        left[i] = inLeft[i] * gain;
        right[i] = inRight[i] * gain;
    }
    // The ramp may end inside the block; the remaining samples use the exact target.
    float const gain = m_levelTarget;
    for (; i < count; ++i) {
        left[i] = inLeft[i] * gain;
        right[i] = inRight[i] * gain;
    }
}

void GainProcessor::applyPan(float* left, float* right, std::uint64_t count) noexcept
{
    std::uint64_t i = 0;
    for (; i < count && m_pan.remaining != 0; ++i) {
        if (m_pan.advance()) {
            left[i] *= panGain(1.0f - m_pan.position);
            right[i] *= panGain(m_pan.position);
        } else {
            left[i] *= m_pan.left;
            right[i] *= m_pan.right;
        }
    }
    float const gainLeft = m_pan.left;
    float const gainRight = m_pan.right;
    for (; i < count; ++i) {
        left[i] *= gainLeft;
        right[i] *= gainRight;
    }
}

void GainProcessor::applyStereoMix(float* left, float* right, std::uint64_t count) noexcept
{
    auto mix = [](float& l, float& r, float t) noexcept {
        // The old left sample is kept because the right one needs it after l is overwritten. With
        // t = 1 nothing changes, with 0.5 both become the mean, and with 0 the channels swap.
        float const dry = l;
        l = t * l + (1.0f - t) * r;
        r = t * r + (1.0f - t) * dry;
    };
    std::uint64_t i = 0;
    for (; i < count && m_stereoMix.remaining != 0; ++i) {
        mix(left[i], right[i], m_stereoMix.next());
    }
    float const t = m_stereoMix.current;
    if (t < atFullStereo) {
        for (; i < count; ++i) {
            mix(left[i], right[i], t);
        }
    }
}

void GainProcessor::applyPhase(float* right, std::uint64_t count) noexcept
{
    std::uint64_t i = 0;
    for (; i < count && m_phase.remaining != 0; ++i) {
        right[i] *= m_phase.next();
    }
    // A phase resting at 1 leaves the samples as they are, so only the inverted case needs work.
    if (m_phase.current <= -atFullStereo) {
        for (; i < count; ++i) {
            right[i] = -right[i];
        }
    }
}

} // namespace Vesk::Engine
