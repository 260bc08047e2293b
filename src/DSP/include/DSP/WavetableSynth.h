#pragma once

#include "DSP/SegmentedEnvelope.h"
#include "DSP/WaveTableStore.h"
#include "DSP/WavetableSynthVoice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// The wave synth's engine: its voices with their note slots, the note
// settings every note start copies, voice allocation with a faded tail for a
// stolen voice, the per-channel pitch bends, the stereo spread and the output
// gain. It renders 16 frames at a time into an interleaved output block that
// the owner reads frame by frame. MIDI arrives as plain calls; knows no engine
// types. Everything is allocated by the constructor (message thread); no call
// after it allocates.
namespace Vesk::DSP
{
// The eleven values of an envelope section, in the order of its parameters
// (the wave synth module's envelope parameters follow the same order).
enum class EnvelopeField : std::size_t
{
    AttackTime = 0,
    AttackStart,
    AttackCurve,
    HoldTime,
    DecayTime,
    DecayCurve,
    Sustain,
    ReleaseTime,
    ReleaseEnd,
    ReleaseCurve,
    TimeKeyFollow,
};

template <std::size_t Channels>
class WavetableSynth
{
    static_assert(Channels == 2, "the wave synth renders interleaved stereo");

public:
    using Voice = WavetableSynthVoice;
    static constexpr std::size_t kFrames = Voice::kFrames;
    static constexpr std::size_t kBlockFloats = kFrames * Channels;
    static constexpr std::size_t kTailFrames = 480;
    static constexpr std::size_t kTailFloats = kTailFrames * Channels;
    static constexpr std::uint64_t kPanSeed = 5489u; // MT19937-64's standard default seed

    struct MidiNote
    {
        std::int32_t channel = -1;
        std::int32_t note = -1; // -1: the slot is free
        std::uint64_t age = 0;
        bool muted = false; // faded by All Notes Off or All Sound Off: a later note off leaves it alone
    };

    using EnvelopeField = DSP::EnvelopeField;
    enum Envelope : std::size_t
    {
        AmplitudeEnvelope = 0,
        FilterEnvelope,
    };
    enum VelocityTarget : std::int32_t
    {
        VelocityNone = 0,
        VelocityTime,
        VelocityCutoff,
        VelocityResonance,
        VelocityMod1Speed,
        VelocityMod2Speed,
    };

    // Every voice is a copy of one prototype whose twisters take `seeds`, so
    // all voices start with identical generator states.
    WavetableSynth(float sampleRate, std::size_t voices, const Voice::Seeds& seeds);

    // Seeds read from the random device "/dev/urandom", one read per twister
    // (message thread).
    static Voice::Seeds seedsFromRandomDevice();

    // MIDI. Channels are 0..15 (others are ignored), notes 0..127.
    void noteOn(std::int32_t channel, std::int32_t note, std::uint16_t velocity) noexcept;
    void noteOff(std::int32_t channel, std::int32_t note) noexcept;
    // All Sound Off and All Notes Off: every taken slot's voice fades in 1 ms.
    void muteAll() noexcept;
    // The 32-bit MIDI 2.0 bend value of `channel` (centre 0x80000000).
    void pitchBend(std::int32_t channel, std::uint32_t value) noexcept;

    // Renders the next 16 frames into the output block.
    void fillBuffer() noexcept;
    // Completes the steals still waiting for their tails (below); every
    // operation that renders or touches a voice does so first, and the owner
    // calls it at the end of each block so that the voices stand complete
    // between blocks.
    void completeSteals() noexcept;
    // Copies `frames` interleaved frames out of the output block, refilling it
    // at every 16-frame boundary.
    void read(float* interleaved, std::size_t frames) noexcept;

    // Parameter reactions. "New notes" values go into the note settings.
    void setOutputGain(float target) noexcept; // linear; ramps over 10 ms of output floats
    void setDynamicRange(float dB) noexcept;
    void setDetune(float cents) noexcept;
    void setGlideTime(float ms) noexcept { note().glideTimeMs = ms; }
    void setRandomWidth(float width) noexcept { randomWidth_ = width; } // "Random Width" / 100
    void setWave(std::size_t slot, std::uint32_t wave) noexcept;
    void setInterval(float semitones) noexcept { interval_ = semitones; }
    void setFineTune(float cents) noexcept { fineTune_ = cents / 100.0f; }
    void setMorph(float morph) noexcept; // "Morph" / 100
    void setPulseWidth(float width) noexcept; // "PWM" / 100
    void setPulseWidthMode(std::int32_t mode) noexcept;
    void setPitchStart(float semitones) noexcept { note().pitchEnvelopeStart = semitones; }
    void setPitchTime(float ms) noexcept { note().pitchEnvelopeTime = ms; }
    void setEnvelope(Envelope envelope, EnvelopeField field, float value) noexcept;
    void setFilterInterval(float semitones) noexcept;
    void setFilterMode(std::int32_t mode) noexcept;
    void setFilterModern(bool modern) noexcept { modern_ = modern; }
    void setResonance(float resonance) noexcept;
    void setContour(float contour) noexcept;
    void setFilterKeyFollow(float follow) noexcept { note().filterKeyFollow = follow; }
    void setModulationType(std::size_t section, std::int32_t type) noexcept;
    void setModulationTarget(std::size_t section, std::int32_t target) noexcept;
    void setModulationSpeed(std::size_t section, float speed) noexcept;
    void setModulationDepth(std::size_t section, float depth) noexcept; // "Depth" / 100
    void setVelocityTarget(std::int32_t target) noexcept { velocityTarget_ = target; }
    void setVelocityDepth(float depth) noexcept { velocityDepth_ = depth; } // "Velocity Depth" / 100

    std::size_t voiceCount() const noexcept { return voices_.size(); }
    const Voice& voice(std::size_t i) const noexcept { return voices_[i]; }
    const MidiNote& slot(std::size_t i) const noexcept { return slots_[i]; }
    float currentGain() const noexcept { return gain_.current; }
    std::uint64_t heldNotes() const noexcept { return heldNotes_; }
    std::int32_t tailFramesRemaining() const noexcept { return tailRemaining_; }
    const std::array<ReleaseParameterSetting, 2>& releaseSettings() const noexcept { return release_; }

    // The note's amplitude by the velocity law, with `dynamicRangeGain` the
    // amplitude of the lowest velocity.
    static float velocityAmplitude(std::uint16_t velocity, float dynamicRangeGain) noexcept;
    // The constant-power gains of pan position p in [-1, 1] (clamped beyond).
    static std::array<float, 2> panGains(float p) noexcept;

private:
    Voice::NoteSettings& note() noexcept { return settings_; }
    std::size_t chooseSlot() noexcept;
    // The voices for a setting to change, once every waiting steal is complete.
    std::vector<Voice>& settledVoices() noexcept
    {
        completeSteals();
        return voices_;
    }
    void startVoice(std::size_t index, float bendRatio, float amplitude) noexcept;
    // Renders one 16-frame block of each listed voice (at most laneWidth_;
    // their filters side by side) into `blocks`.
    void renderGroup(const std::size_t* indices, std::size_t count, std::array<float, kBlockFloats>* blocks) noexcept;
    float drawPan() noexcept;

    float sampleRate_;
    std::array<float, kBlockFloats> output_{};
    std::uint64_t readPosition_ = kBlockFloats;
    Voice::NoteSettings settings_; // the note settings under construction
    std::array<ReleaseParameterSetting, 2> release_{};
    float fineTune_ = 0.0f;
    float interval_ = 0.0f;
    std::array<float, 16> bendCents_{};
    struct GainRamp
    {
        float target = 1.0f;
        float current = 0.0f;
        float increment = 0.0f;
        std::uint64_t remaining = 0;
    } gain_;
    float randomWidth_ = 0.0f;
    std::vector<Voice> voices_;
    std::vector<MidiNote> slots_;
    std::mt19937_64 panGenerator_{kPanSeed};
    float alternation_ = 1.0f;
    std::int32_t velocityTarget_ = VelocityNone;
    float velocityDepth_ = 0.0f;
    bool modern_ = false;
    std::int32_t previousNote_ = 60;
    std::uint64_t heldNotes_ = 0; // mono mode: keys down
    std::array<float, kTailFloats> tail_{};
    std::int32_t tailRemaining_ = 0;
    std::uint64_t tailPosition_ = 0;
    // Steals whose note starts wait until the stolen sounds' 480-frame tails
    // are rendered, all together, before the next block renders (or anything
    // else touches a voice): each voice once at most, in note-on order.
    struct PendingStart
    {
        std::size_t voice;
        float bendRatio;
        float amplitude;
    };
    std::vector<PendingStart> pendingStarts_; // capacity: one per voice, reserved at construction
    std::vector<std::uint8_t> pending_;       // per voice: waiting in pendingStarts_
    std::size_t laneWidth_ = 4;               // filters side by side on this processor
    float dynamicRangeGain_ = 1.0f;
};

extern template class WavetableSynth<2>;
} // namespace Vesk::DSP
