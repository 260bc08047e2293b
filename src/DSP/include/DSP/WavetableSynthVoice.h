#pragma once

#include "DSP/FourStageFilter.h"
#include "DSP/LfoGenerators.h"
#include "DSP/SegmentedEnvelope.h"
#include "DSP/WaveTableOscillator.h"
#include "DSP/detail/StepRamp.h"

#include <array>
#include <cstddef>
#include <cstdint>

// One voice of the wave synth: morphing wavetable oscillator -> multimode
// filter -> amplitude envelope -> amplitude, modulation volume and pan, with a
// pitch envelope, a filter envelope, two modulation generators and a
// portamento glide. One render call is one control step of 16 frames; the
// generators, the pitch and filter envelopes, the glide, the ramps and the
// cutoff advance once per call, oscillator, filter and amplitude envelope per
// frame. Allocation-free after construction; knows no engine types.
namespace Vesk::DSP
{
class WavetableSynthVoice
{
public:
    static constexpr std::size_t kFrames = 16;

    enum ModulationTarget : std::int32_t
    {
        TargetNone = 0,
        TargetPulseWidth,
        TargetMorph,
        TargetPitch,
        TargetCutoff,
        TargetResonance,
        TargetVolume,
        TargetMod2Speed,
        TargetMod2Depth,
    };

    // Indices into a group of modulation destinations (target - 1).
    enum Destination : std::size_t
    {
        PulseWidthOffset = 0,
        MorphOffset,
        PitchRatio,
        CutoffRatio,
        ResonanceOffset,
        VolumeFactor,
        SpeedFactor,
        DepthOffset,
    };
    using Destinations = std::array<float, 8>;

    // Times in ms; levels as the envelope runs them (the filter envelope's
    // start and sustain are twice their parameter values).
    struct EnvelopeBlock
    {
        float start = 0.0f;
        float attackScaled = 0.0f;
        float attackLevel = 1.0f;
        float holdScaled = 0.0f;
        float decayScaled = 0.0f;
        float sustain = 1.0f;
        float attackCurve = 0.0f;
        float decayCurveNegated = 0.0f;
        float timeKeyFollow = 0.0f;
        float velocityTimeDepth = 0.0f;
        float attack = 0.0f;
        float hold = 0.0f;
        float decay = 0.0f;
    };

    struct ModulationSetting
    {
        std::int32_t type = LfoGenerators::Sine;
        std::int32_t target = TargetNone;
        float depth = 0.0f; // "Depth" / 100
        float speed = 1.0f; // Hz
    };

    // Copied into the voice at every note start; the owner fills it first.
    struct NoteSettings
    {
        float pitch = 69.0f; // semitones: note + interval + fine tune / 100
        float pitchOffset = 0.0f; // interval + fine tune / 100 (for the glide's previous pitch)
        float amplitude = 1.0f;
        float panLeft = 0.70710678f;
        float panRight = 0.70710678f;
        float pitchEnvelopeStart = 0.0f; // semitones
        float pitchEnvelopeTime = 0.0f;  // ms
        float pitchEnvelopeCurve = 0.0f;
        EnvelopeBlock amplitudeEnvelope;
        EnvelopeBlock filterEnvelope;
        std::array<ModulationSetting, 2> modulation{};
        float velocityCutoffFactor = 1.0f;
        float velocityResonanceOffset = 0.0f;
        std::array<float, 2> velocitySpeedFactor{1.0f, 1.0f};
        bool filterModern = false;
        float filterKeyFollow = 0.0f;
        float glideTimeMs = 0.0f;
        float previousNote = 69.0f; // note number of the previous note start
    };

    // Seeds of the oscillator's noise and of the two generators' twisters;
    // the owner draws them once from the random device (message thread).
    struct Seeds
    {
        std::uint32_t noise = 5489u;
        std::array<std::uint32_t, 2> generator1{5489u, 5489u};
        std::array<std::uint32_t, 2> generator2{5489u, 5489u};
    };

    WavetableSynthVoice(float sampleRate, const Seeds& seeds);

    // The block the next note start copies.
    NoteSettings& pendingNote() noexcept { return pending_; }
    void setPitchBendRatio(float ratio) noexcept { pitchBendRatio_ = ratio; }
    // The oscillator frequency from the voice's current ratios (a new bend);
    // the table bands stay.
    void refreshFrequency() noexcept { applyFrequency(); }
    void setAmplitude(float amplitude) noexcept { amplitude_ = amplitude; }

    // Starts the pending note (the voice may be sounding: a steal restarts
    // the envelopes; oscillator, generator and filter states carry over).
    void startNote() noexcept;

    // Renders the next 16 frames, interleaved left, right.
    template <std::size_t N>
    void renderWithSpread(std::array<float, N>& out) noexcept
    {
        static_assert(N == 2 * kFrames);
        renderBlock(out.data());
    }

    // The same 16 frames in three steps, so that an owner can run the
    // filters of several voices side by side: renderSource runs the control
    // step and the oscillator into `x` (16 samples) and returns true, or, for
    // an inactive voice, writes the silent frames into `out` (32 floats) and
    // returns false; the owner then filters `x` with filter() (processBlock)
    // and renderOutput applies the amplitude envelope, gain and pan.
    bool renderSource(float* x, float* out) noexcept;
    FourStageFilter& filter() noexcept { return filter_; }
    void renderOutput(const float* x, float* out) noexcept;

    void release(const ReleaseParameterSetting& amplitude, const ReleaseParameterSetting& filter) noexcept;
    void mute() noexcept;

    // Live changes, between blocks.
    void setWave(std::size_t slot, BasicWave wave) noexcept { oscillator_.setWaveset(slot, wave); }
    void setDetune(float cents) noexcept;
    void setMorph(float target) noexcept; // "Morph" / 100
    void setPulseWidth(float base) noexcept; // "PWM" / 100
    void setPulseWidthMode(std::int32_t mode) noexcept { oscillator_.setPulseWidthMode(mode); }
    void setFilterInterval(float semitones) noexcept;
    void setFilterMode(int character) noexcept { filter_.setFilterCharacter(character); }
    void setFilterContour(float contour) noexcept { contour_ = contour; }
    void setResonance(float base) noexcept;
    void setModulationType(std::size_t section, std::int32_t type) noexcept;
    void setModulationDepth(std::size_t section, float depth) noexcept;
    void setModulationSpeed(std::size_t section, float speed) noexcept;

    bool active() const noexcept { return active_; }
    float noteFrequency() const noexcept { return noteFrequency_; }
    float filterKeyFrequency() const noexcept { return keyFrequency_; }
    float pitchEnvelopeRatio() const noexcept { return pitchEnvelopeRatio_; }
    float glideRatio() const noexcept { return glide_.ratio; }
    float glideIncrement() const noexcept { return glide_.increment; }
    std::uint64_t glideSteps() const noexcept { return glide_.remaining; }
    float resonance() const noexcept { return resonance_; }
    float cutoff() const noexcept { return cutoff_; }
    float morphCurrent() const noexcept { return morph_.current; }
    const Destinations& destinations(std::size_t section) const noexcept { return destinations_[section]; }
    const NoteSettings& note() const noexcept { return note_; }
    const WaveTableOscillator& oscillator() const noexcept { return oscillator_; }
    const FourStageFilter& filter() const noexcept { return filter_; }
    const SegmentedEnvelope<5>& amplitudeEnvelope() const noexcept { return amplitudeEnvelope_; }
    const SegmentedEnvelope<5>& filterEnvelope() const noexcept { return filterEnvelope_; }
    const SegmentedEnvelope<5>& pitchEnvelope() const noexcept { return pitchEnvelope_; }
    const LfoGenerators& generator(std::size_t section) const noexcept { return generators_[section]; }

    // 440 x 1.0594631^(pitch - 69).
    static float pitchToFrequency(float pitch) noexcept;

private:
    void renderBlock(float* out) noexcept;
    void modulate() noexcept;
    void applyResonance() noexcept;
    void applyPulseWidthTarget() noexcept;
    void applyCutoff(float filterEnvelopeValue) noexcept;
    void applyFrequency() noexcept;
    void setUpEnvelope(SegmentedEnvelope<5>& envelope, const EnvelopeBlock& block) noexcept;

    Destinations& group(std::size_t section) noexcept { return destinations_[section]; }

    std::array<Destinations, 2> destinations_{};
    float sampleRate_;
    float controlRate_;
    float detuneRatio_ = 1.0f;
    float noteFrequency_ = 440.0f;
    float keyFrequency_ = 440.0f;
    float pitchBendRatio_ = 1.0f;
    float pitchEnvelopeRatio_ = 1.0f;
    float amplitude_ = 1.0f;
    float contour_ = 0.0f;
    float filterIntervalRatio_ = 1.0f;
    float pulseWidthBase_ = 0.0f;
    float resonanceBase_ = 0.0f;
    float resonance_ = 0.0f;
    float cutoff_ = 1000.0f;
    bool morphChanged_ = false;
    float morphModulationOffset_ = 0.0f;
    detail::StepRamp morph_;
    bool active_ = false;
    SegmentedEnvelope<5> pitchEnvelope_;
    WaveTableOscillator oscillator_;
    SegmentedEnvelope<5> filterEnvelope_;
    FourStageFilter filter_;
    SegmentedEnvelope<5> amplitudeEnvelope_;
    std::array<LfoGenerators, 2> generators_;
    struct Glide
    {
        float ratio = 1.0f;
        std::uint64_t remaining = 0;
        float increment = 0.0f;
    } glide_;
    NoteSettings note_;
    NoteSettings pending_;
};
} // namespace Vesk::DSP
