#pragma once

#include "Engine/Modules/MidiPatternPlayerModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine {

/// Plays a pattern on its own clock: ticks per sample from the pattern's tempo
/// and resolution, a loop of the pattern's length, held notes released at a
/// stop and at every wrap.
class SequencePlayer {
public:
    SequencePlayer(MidiPatternPlayer::MidiHeaderInfo const& header,
                   std::vector<MidiPatternPlayer::TimedMIDIMessage> messages, float sampleRate) noexcept;

    /// Renders `count` frames from `offset` into `out`; returns the play
    /// position in ticks (0 while stopped).
    float renderMidi(std::uint64_t offset, std::uint64_t count, MidiEventBuffer& out) noexcept;

    void onPlay() noexcept { m_playing = true; }
    void onStop() noexcept;

    /// Note-offs, stamped `at`, for every held note in ascending order.
    void releaseHeld(std::uint64_t at, MidiEventBuffer& out) noexcept;

    float ticksPerSample() const noexcept { return m_ticksPerSample; }
    bool playing() const noexcept { return m_playing; }
    bool holds(std::uint8_t note) const noexcept { return m_held[note & 0x7Fu]; }

private:
    void consumeUpTo(std::uint64_t offset, std::uint64_t base, std::uint64_t limit, MidiEventBuffer& out) noexcept;
    void emit(std::uint64_t stamp, MidiPatternPlayer::TimedMIDIMessage const& message, MidiEventBuffer& out) noexcept;

    std::vector<MidiPatternPlayer::TimedMIDIMessage> m_messages;
    std::size_t m_next = 0;
    float m_ticksPerSample;
    double m_position = 0.0; ///< samples since the start of the current pass (fractional after a wrap)
    std::uint64_t m_loopLength;
    bool m_playable;
    bool m_playing = false;
    bool m_noteOffsPending = false;
    std::array<bool, 128> m_held{};
};

/// The audio-thread side of the pattern player: renders MIDI into output
/// pin 0, neither reads nor forwards its MIDI input.
class MidiPatternPlayerProcessor final : public Processor {
public:
    MidiPatternPlayerProcessor(std::shared_ptr<MidiPatternPlayerModuleSettings const> settings,
                               MidiPatternPlayer::MidiHeaderInfo header,
                               std::vector<MidiPatternPlayer::TimedMIDIMessage> messages, ProcessingSettings processing);

    std::uint32_t numMidiInputPins() const override { return 1; }
    std::uint32_t numMidiOutputPins() const override { return 1; }
    std::string name() const override { return "MidiPatternPlayer"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return &m_settings->parameters; }

    /// Message thread: the module replaced this processor. Its next block
    /// releases every note it holds, and it plays nothing from then on.
    void retire() noexcept { m_retired.store(true, std::memory_order_release); }

    SequencePlayer const& player() const noexcept { return m_player; }

private:
    void updateCurrentBeat(float ticks) noexcept;

    ProcessingSettings m_processing;
    std::shared_ptr<MidiPatternPlayerModuleSettings const> m_settings;
    ParameterFrame m_frame;
    MidiPatternPlayer::MidiHeaderInfo m_header;
    SequencePlayer m_player;
    std::atomic<bool> m_retired{false};
    bool m_released = false;
};

} // namespace Vesk::Engine
