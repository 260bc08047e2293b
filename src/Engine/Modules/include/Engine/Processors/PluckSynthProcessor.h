#pragma once

#include "Engine/Modules/PluckSynthModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"

#include "DSP/FourStageFilter.h"
#include "DSP/Generators.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine {

/// One plucked string: a loop about eight times one period of the note long,
/// filled with a filtered excitation and fed back through a gain and a
/// one-pole damper, stepped a fractional number of times per output sample.
class KsStyleGenerator {
public:
    static constexpr std::size_t MaxLength = 10000;
    static constexpr std::size_t MinLength = 113;
    static constexpr std::size_t WhiteTableLength = 160000;

    enum class Envelope : std::int32_t { Attack = 0, Sustain = 1, Release = 2, Off = 3 };

    /// Everything a note-on takes from the bank.
    struct Note {
        float pitch;       ///< semitones, all offsets included
        float level;       ///< the velocity's gain
        float bendRatio;   ///< of the note's channel
        std::uint32_t start; ///< excitation start in the white table (not for "White Fixed")
    };

    explicit KsStyleGenerator(float sampleRate) noexcept;

    /// Fills the white excitation table on the first call in the process, with
    /// entries of MT19937(`seed`) in [-2, 2); later calls do nothing.
    static void prefillRandomOnce(std::uint32_t seed);
    static std::vector<float> const& whiteTable() noexcept { return s_initialPluckBuffer; }

    void noteOn(Note const& note) noexcept;
    void release() noexcept;
    void silence() noexcept;

    /// Adds `frames` frames of the voice to `out`; false once the envelope is
    /// off (the voice may still sound: see `sounds`). `random` gives the white
    /// modes' restart positions.
    bool render(float* out, std::size_t frames, DSP::MinimalStandardGenerator& random) noexcept;

    float nextPluckValue() noexcept;

    void setPluckMode(std::int32_t mode) noexcept { m_pluckMode = mode; }
    void setTransientRatio(float ratio) noexcept;
    void setTransientResonance(float resonance) noexcept;
    void setDamper(float damper) noexcept;
    void setDecay(float decayMs) noexcept;
    void setExcitationLevel(float level) noexcept { m_excitationLevel = level; }
    void setAttackLength(float samples) noexcept { m_attackLength = samples; }
    void setReleaseLength(float samples) noexcept { m_releaseLength = samples; }
    void setBendRatio(float ratio) noexcept
    {
        m_bendRatio = ratio;
        m_increment = ratio * m_baseIncrement;
    }

    Envelope envelope() const noexcept { return m_envelope; }
    /// The voice adds to the output: its envelope has not ended, or its DC
    /// blocker's remainder still decays after the release.
    bool sounds() const noexcept { return m_envelope != Envelope::Off || m_dcState != 0.0f; }
    std::uint64_t loopLength() const noexcept { return m_loopLength; }
    float increment() const noexcept { return m_increment; }
    float amplitude() const noexcept { return m_amplitude; }
    std::uint64_t excitationPosition() const noexcept { return m_excitationPosition; }
    void setExcitationPosition(std::uint64_t position) noexcept { m_excitationPosition = position; }

private:
    static std::vector<float> s_initialPluckBuffer;

    void stringStep(DSP::MinimalStandardGenerator& random) noexcept;
    float transient(float x) noexcept;
    void updateDamperCoefficient() noexcept;

    float m_sampleRate;
    std::int32_t m_pluckMode = 0;
    std::array<float, MaxLength + 6> m_line{};
    float m_dcCoefficient;
    float m_dcState = 0.0f;
    float m_damperCoefficient = 0.0f;
    float m_damperState = 0.0f;
    DSP::FourStageFilter m_transientFilter;
    float m_baseIncrement = 0.0f;
    float m_stringFrequency = 0.0f;
    float m_noteFrequency = 440.0f;
    float m_increment = 0.0f;
    float m_fraction = 0.0f;
    std::uint64_t m_loopLength = MinLength;
    float m_decayMs = 1.0e10f;
    float m_loopGain = 1.0f;
    std::uint64_t m_writeCount = 0;
    std::uint64_t m_excitationPosition = 0;
    float m_bendRatio = 1.0f;
    float m_damper = 0.5f;
    float m_transientRatio = 1.0f;
    Envelope m_envelope = Envelope::Off;
    float m_attackLength = 0.0f;
    float m_releaseLength = 0.0f;
    std::int32_t m_rampLeft = 0;
    float m_amplitude = 0.0f;
    float m_amplitudeStep = 0.0f;
    float m_excitationLevel = 0.0f;
    DSP::NoiseGenerator m_noise{DSP::NoiseGenerator::Pink, 1u, 5489u, 5489u}; ///< pink and brown sources
};

/// The voice bank: slots, channel bends, parameter caches and the output gain.
class KarplusStrongWavesynth {
public:
    struct Slot {
        std::int32_t channel = -1;
        std::int32_t note = -1;
    };

    KarplusStrongWavesynth(float sampleRate, std::size_t voices);

    /// Writes `frames` frames; false when no voice sounded in them (the frames
    /// are zeros then).
    bool render(float* out, std::size_t frames) noexcept;
    /// No voice sounds and the output gain has reached its target: rendering
    /// writes zeros and changes nothing.
    bool silent() const noexcept;
    void processMidiEvent(UniversalMidiPacket const& packet) noexcept;

    void setPluckMode(std::int32_t mode) noexcept;
    void setOffset(float semitones) noexcept;
    void setResonance(float value) noexcept;
    void setDamper(float value) noexcept;
    void setHold(float value) noexcept;
    void setExcitation(float value) noexcept;
    void setAttack(float ms) noexcept;
    void setRelease(float ms) noexcept;
    void setVolume(float dB, bool ramp) noexcept;
    void setInterval(float semitones) noexcept { m_interval = semitones; }
    void setFineTune(float cents) noexcept { m_fineTune = cents / 100.0f; }
    void setDynamicRange(float dB) noexcept;

    /// The highest pitch a note plays: the note frequency stays at or below
    /// half the sample rate.
    float pitchLimit() const noexcept { return m_pitchLimit; }

    std::size_t voiceCount() const noexcept { return m_voices.size(); }
    KsStyleGenerator const& voice(std::size_t i) const noexcept { return *m_voices[i]; }
    Slot const& slot(std::size_t i) const noexcept { return m_slots[i]; }
    std::size_t nextVoice() const noexcept { return m_nextVoice; }
    float currentGain() const noexcept { return m_currentGain; }

private:
    /// Voice i adds to the output. Its slot is free once its envelope has
    /// ended, while the voice may still sound for a moment.
    bool sounds(std::size_t i) const noexcept { return m_voices[i]->sounds(); }

    void noteOn(std::int32_t channel, std::int32_t note, std::uint32_t velocity) noexcept;
    void noteOff(std::int32_t channel, std::int32_t note) noexcept;

    float m_sampleRate;
    float m_offset = 0.0f, m_resonance = 0.0f, m_damper = 0.0f, m_decayMs = 0.0f, m_attackMs = -1.0f,
          m_releaseMs = -1.0f;
    float m_interval = 0.0f, m_fineTune = 0.0f;
    float m_attackLength = 0.0f, m_releaseLength = 0.0f;
    std::vector<std::unique_ptr<KsStyleGenerator>> m_voices;
    std::vector<Slot> m_slots;
    std::array<float, 16> m_channelBend{};
    std::size_t m_nextVoice = 0;
    float m_targetGain = 1.0f, m_currentGain = 1.0f, m_gainStep = 0.0f;
    std::uint32_t m_gainLeft = 0;
    float m_dynamicRangeFloor = 1.0f;
    float m_pitchLimit;
    DSP::MinimalStandardGenerator m_random; ///< excitation starts, seeded from rand() off the audio thread
};

/// The audio-thread side of the pluck synth: one MIDI input, a mono string
/// bank copied to both outputs.
class WavetableGeneratorProcessor final : public Processor {
public:
    /// Runs on the message thread: allocates the voices and fills the shared
    /// white table once per process.
    WavetableGeneratorProcessor(std::shared_ptr<KarplusStrongGeneratorModuleSettings const> settings,
                                ProcessingSettings processing, std::size_t voices);

    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::uint32_t numMidiInputPins() const override { return 1; }
    std::string name() const override { return "WavetableGenerator"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return &m_settings->parameters; }

    void processMidiEvent(UniversalMidiPacket const& packet) noexcept { m_synth.processMidiEvent(packet); }
    KarplusStrongWavesynth const& synth() const noexcept { return m_synth; }

private:
    void apply(BaseParameter const& parameter, bool ramp) noexcept;

    ProcessingSettings m_processing;
    std::shared_ptr<KarplusStrongGeneratorModuleSettings const> m_settings;
    InstrumentFrame m_frame;
    KarplusStrongWavesynth m_synth;
};

} // namespace Vesk::Engine
