/*
 * Renders one voice of the synth in blocks of kFrames. The caller fills the pending note,
 * startNote() makes it current and sets up envelopes, filter and glide, and each block then runs
 * renderSource(), the filter and renderOutput() in that order. Modulation, glide, pitch and filter
 * envelope move once per block, the amplitude envelope once per frame. Both modulation sections
 * write into destinations_, from which the apply methods combine pitch, cutoff, resonance and
 * pulse width with the base values. The voice stays active until its amplitude envelope has
 * finished.
 */
#include "DSP/WavetableSynthVoice.h"

#include <algorithm>
#include <cmath>

namespace Vesk::DSP
{
namespace
{
constexpr std::uint64_t truncateSteps(double steps) noexcept
{
    // Part steps are dropped, so 2.9 becomes 2. A time shorter than one step, or one that is not a
    // number, becomes 0.
    return steps >= 1.0 && steps < 9.0e18 ? static_cast<std::uint64_t>(steps) : 0u;
}

// The rate is the number of step() calls per second. Pitch and filter envelopes are stepped once
// per block and the amplitude envelope once per frame, so the same time in milliseconds gives them
// different step counts.
void configureEnvelope(SegmentedEnvelope<5>& envelope, float rate) noexcept
{
    envelope.stepsPerMillisecond = rate / 1000.0f;
    envelope.running.rate = rate;
}
} // namespace

float WavetableSynthVoice::pitchToFrequency(float pitch) noexcept
{
    // The base is the ratio of one semitone, so pitch 69 gives 440 Hz and 81 about 880. Fractions
    // work as well, which fine tuning relies on.
    return 440.0f * std::pow(1.0594631f, pitch - 69.0f);
}

WavetableSynthVoice::WavetableSynthVoice(float sampleRate, const Seeds& seeds)
    : sampleRate_(sampleRate), controlRate_(sampleRate / static_cast<float>(kFrames)),
      oscillator_(sampleRate, seeds.noise), filter_(sampleRate),
      generators_{LfoGenerators(sampleRate / static_cast<float>(kFrames), seeds.generator1[0], seeds.generator1[1]),
                  LfoGenerators(sampleRate / static_cast<float>(kFrames), seeds.generator2[0], seeds.generator2[1])}
{
    configureEnvelope(pitchEnvelope_, controlRate_);
    configureEnvelope(filterEnvelope_, controlRate_);
    configureEnvelope(amplitudeEnvelope_, sampleRate_);
    filter_.setCutoffFrequency(1000.0f);
    for (auto& generator : generators_)
        generator.setSmoother(controlRate_, 0.9f);
}

// Lays out attack, hold, decay, the sustain point at index 3 and a last segment down to 0. It
// reads the scaled times, which noteOn must have worked out from the base times. An attack of 10
// ms on the amplitude envelope at 48000 Hz becomes 480 steps.
void WavetableSynthVoice::setUpEnvelope(SegmentedEnvelope<5>& envelope, const EnvelopeBlock& block) noexcept
{
    const double perMs = envelope.stepsPerMillisecond;
    envelope.startLevel = block.start;
    envelope.segments[0] = {truncateSteps(block.attackScaled * perMs), block.attackLevel, block.attackCurve, 0.0f};
    envelope.segments[1] = {truncateSteps(block.holdScaled * perMs), block.attackLevel, 0.0f, 0.0f};
    envelope.segments[2] = {truncateSteps(block.decayScaled * perMs), block.sustain, block.decayCurveNegated, 0.0f};
    envelope.segments[3] = {0, block.sustain, 0.0f, 0.0f};
    envelope.segments[4] = {0, 0.0f, 0.0f, 0.0f};
    envelope.sustainIndex = 3;
}

void WavetableSynthVoice::startNote() noexcept
{
    // From here on only note_ is read, so the caller may prepare the next pending note while this
    // one sounds.
    note_ = pending_;
    active_ = true;

    noteFrequency_ = pitchToFrequency(note_.pitch);
    // Key follow turns around pitch 60: at 1 the cutoff moves with the key, at 0 each key gets the
    // cutoff of pitch 60, and at 0.5 pitch 72 counts as 66.
    keyFrequency_ = pitchToFrequency((note_.pitch - 60.0f) * note_.filterKeyFollow + 60.0f);

    const float f = noteFrequency_ * pitchBendRatio_ * pitchEnvelopeRatio_;
    if (f != oscillator_.frequency())
    {
        oscillator_.setFrequency(f);
        oscillator_.chooseBands();
    }

    pitchEnvelope_.startLevel = note_.pitchEnvelopeStart;
    pitchEnvelope_.segments[0] = {truncateSteps(static_cast<double>(note_.pitchEnvelopeTime) * pitchEnvelope_.stepsPerMillisecond),
                                  0.0f, note_.pitchEnvelopeCurve, 0.0f};
    // The remaining segments have no length and level 0, so after the first one the pitch stays on
    // the note.
    for (std::size_t i = 1; i < 5; ++i)
        pitchEnvelope_.segments[i] = {0, 0.0f, (i % 2 == 0) ? note_.pitchEnvelopeCurve : 0.0f, 0.0f};
    pitchEnvelope_.sustainIndex = 3;
    setUpEnvelope(amplitudeEnvelope_, note_.amplitudeEnvelope);
    setUpEnvelope(filterEnvelope_, note_.filterEnvelope);
    // Triggered only after the start levels and segments have been written.
    pitchEnvelope_.trigger();
    amplitudeEnvelope_.trigger();
    filterEnvelope_.trigger();

    filter_.setModern(note_.filterModern);
    filter_.setSmoothingTime(0.001f); // the filter ignores an unchanged time

    // The apply methods read both sections whether or not they have a target. Factors therefore
    // start at 1 and offsets at 0, or values from the voice's last note would carry over.
    for (auto& destinations : destinations_)
    {
        destinations.fill(0.0f);
        destinations[PitchRatio] = destinations[CutoffRatio] = destinations[VolumeFactor] = destinations[SpeedFactor] = 1.0f;
    }

    for (std::size_t s = 0; s < 2; ++s)
    {
        generators_[s].setShape(note_.modulation[s].type);
        generators_[s].setRate(note_.modulation[s].speed * note_.velocitySpeedFactor[s]);
        generators_[s].setRawOutput(0.0f);
    }

    // Has to follow the reset of destinations_ and the new key frequency, as both go into the
    // cutoff.
    applyCutoff(filterEnvelope_.startLevel);
    applyResonance();

    const double glideSteps = static_cast<double>(note_.glideTimeMs) / 1000.0 * sampleRate_ / kFrames;
    glide_.remaining = note_.glideTimeMs > 0.0f ? truncateSteps(glideSteps) : 0u;
    if (glide_.remaining > 0)
    {
        // The glide runs on the frequency ratio. From key 60 to 72 it starts at 0.5, and over 100
        // steps it rises by 0.005 each time until it reaches 1.
        glide_.ratio = pitchToFrequency(note_.previousNote + note_.pitchOffset) / noteFrequency_;
        glide_.increment = (1.0f - glide_.ratio) / static_cast<float>(glide_.remaining);
    }
    else
    {
        // Also a glide shorter than one control step: the new pitch at once.
        glide_.ratio = 1.0f;
        glide_.increment = 0.0f;
    }
}

// Runs once per block, also for silent voices. Section 0 goes first because it can change the
// depth offset and the speed of section 1, which then uses them in the same block.
void WavetableSynthVoice::modulate() noexcept
{
    bool pulseWidth = false;
    bool morph = false;
    bool resonance = false;
    const std::int32_t firstTarget = note_.modulation[0].target;
    for (std::size_t s = 0; s < 2; ++s)
    {
        const ModulationSetting& section = note_.modulation[s];
        if (section.target == TargetNone)
            continue;
        const float w = section.depth * generators_[s].step();
        Destinations& d = group(s);
        switch (section.target)
        {
        case TargetPulseWidth:
            d[PulseWidthOffset] = w;
            pulseWidth = true;
            break;
        case TargetMorph:
            d[MorphOffset] = w;
            morph = true;
            break;
        case TargetPitch:
            // Section 1 applies the depth offset from section 0 here: w = 0.5 with an offset of 1
            // gives an exponent of 1, so the frequency doubles.
            d[PitchRatio] = (s == 1 && firstTarget == TargetMod2Depth)
                                ? std::exp2(w * (1.0f + destinations_[1][DepthOffset]))
                                : std::exp2(w);
            break;
        case TargetCutoff:
            d[CutoffRatio] = std::exp2(w);
            break;
        case TargetResonance:
            d[ResonanceOffset] = w;
            resonance = true;
            break;
        case TargetVolume:
            d[VolumeFactor] = w + 1.0f;
            break;
        case TargetMod2Speed:
            // Only section 0 can drive section 1; a section 1 with this target changes nothing.
            if (s == 0)
            {
                d[SpeedFactor] = std::exp2(w);
                // Worked out from the stored speed each time, so the factors do not pile up from
                // block to block.
                generators_[1].setRate(note_.modulation[1].speed * note_.velocitySpeedFactor[1] * d[SpeedFactor]);
            }
            break;
        case TargetMod2Depth:
            if (s == 0)
                destinations_[1][DepthOffset] = w;
            break;
        default:
            break;
        }
    }
    // Done after both sections have written their offsets, so two sections on the same target add
    // up and are applied once.
    if (pulseWidth)
        applyPulseWidthTarget();
    if (morph)
    {
        morphModulationOffset_ = destinations_[0][MorphOffset] + destinations_[1][MorphOffset];
        // Makes renderSource set the oscillator's morph position even when no ramp is running.
        morphChanged_ = true;
    }
    if (resonance)
        applyResonance();
}

void WavetableSynthVoice::applyPulseWidthTarget() noexcept
{
    const float target = pulseWidthBase_ + destinations_[0][PulseWidthOffset] + destinations_[1][PulseWidthOffset];
    // A base of 0.5 with offsets of 0.4 and 0.3 would be 1.2 and is held at 1.
    oscillator_.setPulseWidthTarget(std::clamp(target, 0.0f, 1.0f));
}

void WavetableSynthVoice::applyResonance() noexcept
{
    const float value = std::clamp(resonanceBase_ + destinations_[0][ResonanceOffset] +
                                       destinations_[1][ResonanceOffset] + note_.velocityResonanceOffset,
                                   0.0f, 2.0f);
    // The filter is only told about a real change, although this runs every block while resonance
    // is modulated.
    if (value != resonance_)
    {
        resonance_ = value;
        filter_.setResonance(value);
    }
}

void WavetableSynthVoice::applyCutoff(float filterEnvelopeValue) noexcept
{
    // The contour counts in octaves: a contour of 2 with the envelope at 0.5 doubles the cutoff,
    // and a negative product lowers it.
    cutoff_ = keyFrequency_ * filterIntervalRatio_ * std::exp2(contour_ * filterEnvelopeValue) *
              destinations_[0][CutoffRatio] * destinations_[1][CutoffRatio] * note_.velocityCutoffFactor;
    filter_.setCutoffFrequency(cutoff_);
}

void WavetableSynthVoice::applyFrequency() noexcept
{
    // Each influence is a ratio with 1 as neutral, so they can be multiplied in without checking
    // which are in use.
    const float f = noteFrequency_ * detuneRatio_ * pitchBendRatio_ * pitchEnvelopeRatio_ *
                    destinations_[0][PitchRatio] * destinations_[1][PitchRatio] * glide_.ratio;
    if (f != oscillator_.frequency())
        oscillator_.setFrequency(f);
}

// The path for a voice rendered alone. A caller that filters several voices together calls the two
// halves itself and must keep the same order.
void WavetableSynthVoice::renderBlock(float* out) noexcept
{
    std::array<float, kFrames> x;
    if (!renderSource(x.data(), out))
        return;
    filter_.processBlock(x.data(), x.data(), kFrames);
    renderOutput(x.data(), out);
}

// Returns false for a silent voice, with out set to zeros and x not written, so the caller must
// then skip the filter and renderOutput. For a sounding voice it leaves the raw oscillator signal
// in x and the filter's cutoff set for this block.
bool WavetableSynthVoice::renderSource(float* x, float* out) noexcept
{
    modulate();

    // Comes before the check for silence, so a morph ramp also runs on between notes and the next
    // note starts at the right position.
    if (morphChanged_)
    {
        morph_.step();
        oscillator_.setMorphPosition(morph_.current + morphModulationOffset_);
        morphChanged_ = morph_.remaining > 0;
    }

    if (!active_)
    {
        std::fill(out, out + 2 * kFrames, 0.0f);
        filterEnvelope_.step();
        return false;
    }

    if (glide_.remaining > 0)
    {
        --glide_.remaining;
        // The last step sets exactly 1, so rounding does not leave the note slightly out of tune.
        glide_.ratio = glide_.remaining == 0 ? 1.0f : glide_.ratio + glide_.increment;
    }
    // The envelope's value is in semitones: 12 gives 1200 cents and a ratio of 2.
    pitchEnvelopeRatio_ = std::exp2(pitchEnvelope_.step() * 100.0f / 1200.0f);
    applyFrequency();

    oscillator_.stepPulseWidthRamp();
    oscillator_.render(x, kFrames);

    applyCutoff(filterEnvelope_.step());
    return true;
}

void WavetableSynthVoice::renderOutput(const float* x, float* out) noexcept
{
    const float gain = amplitude_ * destinations_[0][VolumeFactor] * destinations_[1][VolumeFactor];
    const float left = note_.panLeft * gain;
    const float right = note_.panRight * gain;
    for (std::size_t k = 0; k < kFrames; ++k)
    {
        // This is the only place where the amplitude envelope moves, so the method has to run once
        // for each sounding block or attack and release would last longer.
        const float a = x[k] * amplitudeEnvelope_.step();
        out[2 * k] = a * left;
        out[2 * k + 1] = a * right;
    }

    // The block just written still counts; from the next one on renderSource reports silence.
    if (amplitudeEnvelope_.finished)
        active_ = false;
}

void WavetableSynthVoice::release(const ReleaseParameterSetting& amplitude, const ReleaseParameterSetting& filter) noexcept
{
    // The pitch envelope takes an all-zero release whatever the arguments say. active_ stays set,
    // as renderOutput clears it once the amplitude envelope has finished.
    pitchEnvelope_.release({0.0f, 0.0f, 0.0f});
    amplitudeEnvelope_.release(amplitude);
    filterEnvelope_.release(filter);
}

void WavetableSynthVoice::mute() noexcept
{
    amplitudeEnvelope_.mute();
    filterEnvelope_.mute();
}

void WavetableSynthVoice::setDetune(float cents) noexcept
{
    detuneRatio_ = std::exp2(cents / 1200.0f);
    applyFrequency();
}

void WavetableSynthVoice::setMorph(float target) noexcept
{
    if (target == morph_.current)
        return;
    // At 48000 Hz this makes 150 steps, which renderSource takes one per block.
    morph_.start(target, static_cast<std::uint64_t>(std::floor(sampleRate_ * 0.0625 * 0.05))); // 50 ms of control steps
    morphChanged_ = true;
}

void WavetableSynthVoice::setPulseWidth(float base) noexcept
{
    pulseWidthBase_ = base;
    applyPulseWidthTarget();
}

void WavetableSynthVoice::setFilterInterval(float semitones) noexcept
{
    filterIntervalRatio_ = std::exp2(semitones / 12.0f);
    // A silent voice only stores the ratio, since startNote works out the cutoff anyway. value()
    // reads the envelope without moving it on.
    if (active_)
        applyCutoff(filterEnvelope_.value());
}

void WavetableSynthVoice::setResonance(float base) noexcept
{
    resonanceBase_ = base;
    applyResonance();
}

void WavetableSynthVoice::setModulationType(std::size_t section, std::int32_t type) noexcept
{
    // A silent voice needs no change here because startNote loads the shape from the new note's
    // settings.
    if (active_ && section < 2)
        generators_[section].setShape(type);
}

void WavetableSynthVoice::setModulationDepth(std::size_t section, float depth) noexcept
{
    if (active_ && section < 2)
        note_.modulation[section].depth = depth;
}

void WavetableSynthVoice::setModulationSpeed(std::size_t section, float speed) noexcept
{
    if (!active_ || section >= 2)
        return;
    note_.modulation[section].speed = std::clamp(speed, 0.05f, 1000.0f);
    float rate = note_.modulation[section].speed * note_.velocitySpeedFactor[section];
    // Section 0 may be driving this speed at the moment. Its latest factor is included so that the
    // rate does not jump back to the unmodulated one.
    if (section == 1)
        rate *= destinations_[0][SpeedFactor];
    generators_[section].setRate(rate); // resets the raw output only for a rate above 0
}
} // namespace Vesk::DSP
