/*
 * Plays a list of timed MIDI messages in a loop and reports the current beat. The processor splits
 * the block at changes of playbackState, which start or stop SequencePlayer, and calls renderMidi
 * for the stretches between. The player keeps its position in samples, converts it to ticks and
 * emits the messages that fall into each stretch. It remembers the sounding notes, so that a stop,
 * a loop wrap or retirement can end them.
 */
#include "Engine/Processors/MidiPatternPlayerProcessor.h"

#include "Engine/Midi.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Vesk::Engine {
namespace {

using MidiPatternPlayer::TimedMIDIMessage;

/// floor(x) as a count, saturated into 0..2^64-1 (NaN gives 0).
std::uint64_t saturatingFloor(double x) noexcept
{
    // Written as a negated comparison so that NaN, for which each comparison is false, also ends
    // here.
    if (!(x > 0.0)) {
        return 0;
    }
    constexpr double limit = 18446744073709551616.0; // 2^64
    // Converting a double outside the target range is undefined, so the limit is tested first.
    return x >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x);
}

std::int32_t saturatingInt32(float x) noexcept
{
    if (!(x > static_cast<float>(std::numeric_limits<std::int32_t>::min()))) {
        return x != x ? 0 : std::numeric_limits<std::int32_t>::min();
    }
    // 2^31 is exact as a float while the largest int32 is not, hence the comparison with the power
    // of two.
    if (x >= 2147483648.0f) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(x);
}

float ticksPerSampleOf(MidiPatternPlayer::MidiHeaderInfo const& header, float sampleRate) noexcept
{
    // Beats per second times ticks per beat, divided by samples per second: 120 bpm, 480 ticks and
    // 48000 Hz give 960 / 48000 = 0.02 ticks per sample.
    return static_cast<float>(header.bpm) / 60.0f * static_cast<float>(header.tpqn) / sampleRate;
}

} // namespace

SequencePlayer::SequencePlayer(MidiPatternPlayer::MidiHeaderInfo const& header, std::vector<TimedMIDIMessage> messages,
                               float sampleRate) noexcept
    : m_messages(std::move(messages)),
      m_ticksPerSample(ticksPerSampleOf(header, sampleRate)),
      m_loopLength(header.selectionEndInTicks),
      // A pass must last at least one sample: a zero loop, a tempo of 0, a
      // negative or non-finite tempo play nothing.
      m_playable(std::isfinite(m_ticksPerSample) && m_ticksPerSample > 0.0f && m_loopLength > 0 &&
                 static_cast<double>(m_loopLength) / m_ticksPerSample >= 1.0)
{
}

void SequencePlayer::onStop() noexcept
{
    m_position = 0.0;
    m_playing = false;
    // No event buffer is at hand here, so the note-offs are left for the next renderMidi call.
    m_noteOffsPending = true;
    m_next = 0;
}

void SequencePlayer::releaseHeld(std::uint64_t at, MidiEventBuffer& out) noexcept
{
    for (std::uint32_t k = 0; k < m_held.size(); ++k) {
        if (m_held[k]) {
            // The first word of a MIDI 2.0 note-off on channel 0, with the note number in bits 8
            // to 15: note 60 gives 0x40803C00.
            out.push_back(at, UniversalMidiPacket{0x40800000u + 256u * k, 0});
            m_held[k] = false;
        }
    }
    m_noteOffsPending = false;
}

void SequencePlayer::emit(std::uint64_t stamp, TimedMIDIMessage const& message, MidiEventBuffer& out) noexcept
{
    auto const note = static_cast<std::uint8_t>(message.note & 0x7Fu);
    auto const packet = MIDI::ump::velocityZeroNoteOnAsNoteOff(
        MIDI::ump::fromMidi1ChannelVoice(message.status, message.note, message.velocity, 0));
    // Held notes are tracked for channel 0 only, the channel on which releaseHeld sends. A note-on
    // of velocity 0 counts as a release.
    if (message.status == 0x90) {
        m_held[note] = message.velocity != 0;
    } else if (message.status == 0x80) {
        m_held[note] = false;
    }
    out.push_back(stamp, packet);
}

void SequencePlayer::consumeUpTo(std::uint64_t offset, std::uint64_t base, std::uint64_t limit,
                                 MidiEventBuffer& out) noexcept
{
    // The limit itself is excluded, so a message on the border belongs to the next stretch and is
    // sent once. The messages must be sorted by timestamp, since the scan stops at the first one
    // that is too late.
    while (m_next < m_messages.size() && m_messages[m_next].timestamp < limit) {
        auto const& message = m_messages[m_next++];
        // Frames are counted from base, which lies at offset: at 0.5 ticks per sample, 10 ticks
        // after base means 20 frames after offset. A message older than base goes out at offset.
        auto const ticks = message.timestamp >= base ? message.timestamp - base : 0;
        auto const frames = std::floor(static_cast<float>(ticks) / m_ticksPerSample);
        emit(offset + saturatingFloor(frames), message, out);
    }
}

float SequencePlayer::renderMidi(std::uint64_t offset, std::uint64_t count, MidiEventBuffer& out) noexcept
{
    // Comes before the playing check, because after a stop the player is no longer playing but its
    // notes must still end.
    if (m_noteOffsPending) {
        releaseHeld(offset, out);
    }
    if (!m_playing || !m_playable) {
        return 0.0f;
    }
    double const tps = m_ticksPerSample;
    // Ticks are worked out anew from the sample position each time, so rounding does not add up
    // over the blocks.
    auto const startTick = saturatingFloor(m_position * tps);
    m_position += static_cast<double>(count);
    auto endTick = saturatingFloor(m_position * tps);
    // Reaching the loop end exactly stays in this pass; the wrap then happens in the next stretch.
    if (endTick <= m_loopLength) {
        consumeUpTo(offset, startTick, endTick, out);
        return static_cast<float>(endTick);
    }

    // Every pass lasts exactly the loop length: each wrap is stamped at the
    // frame where the loop end falls, releases the held notes there, and the
    // next pass's messages are stamped from it.
    double const passSamples = static_cast<double>(m_loopLength) / tps;
    std::uint64_t const lastFrame = offset + (count > 0 ? count - 1 : 0);
    // The position already includes this stretch. If 64 frames take it from 90 to 154 in a loop of
    // 100 samples, the pass began at 64 - 154 = -90 and wraps at frame 10.
    double passStart = static_cast<double>(offset + count) - m_position; // the pass's start, in block frames
    std::uint64_t passOffset = offset;
    std::uint64_t base = startTick;
    // Runs several times when the loop is shorter than the stretch. It ends because m_playable
    // requires a pass of at least one sample.
    while (endTick > m_loopLength) {
        consumeUpTo(passOffset, base, m_loopLength, out);
        passStart += passSamples;
        auto const wrap = std::clamp<std::uint64_t>(saturatingFloor(passStart), offset, lastFrame);
        // Notes are ended before the next pass begins, as their note-offs may lie beyond the loop
        // end.
        releaseHeld(wrap, out);
        m_next = 0;
        // The exact, possibly fractional length is subtracted, so the loop does not drift against
        // the tempo.
        m_position -= passSamples;
        endTick = saturatingFloor(m_position * tps);
        passOffset = wrap;
        base = 0;
    }
    consumeUpTo(passOffset, 0, endTick, out);
    return static_cast<float>(endTick);
}

MidiPatternPlayerProcessor::MidiPatternPlayerProcessor(std::shared_ptr<MidiPatternPlayerModuleSettings const> settings,
                                                       MidiPatternPlayer::MidiHeaderInfo header,
                                                       std::vector<TimedMIDIMessage> messages,
                                                       ProcessingSettings processing)
    : m_processing(processing),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_header(std::move(header)),
      m_player(m_header, std::move(messages), processing.sampleRate)
{
}

void MidiPatternPlayerProcessor::updateCurrentBeat(float ticks) noexcept
{
    // Ticks over tpqn are quarter notes, and a quarter of the denominator converts them to beats:
    // one quarter note in an eighths metre is 8 * 1 * 0.25 = 2 beats.
    float const beats = static_cast<float>(m_header.denominator) * (ticks / static_cast<float>(m_header.tpqn)) * 0.25f;
    auto& parameter = *m_settings->currentBeat;
    parameter.audioValue.store(std::clamp(saturatingInt32(beats), 0, parameter.maximum), std::memory_order_relaxed);
}

void MidiPatternPlayerProcessor::process(ProcessingInfo const& info) noexcept
{
    MidiEventBuffer* out =
        info.midiOutputs != nullptr && !info.midiOutputs->empty() ? (*info.midiOutputs)[0].buffer : nullptr;
    if (m_retired.load(std::memory_order_acquire)) {
        // Without a buffer m_released stays false, so the release is tried again in a later block.
        // Once it is done, a retired player sends nothing more.
        if (!m_released && out != nullptr) {
            m_player.releaseHeld(0, *out);
            m_released = true;
        }
        return;
    }
    m_frame.renderBlock(
        info, std::min<std::uint64_t>(info.numFrames, m_processing.blockSize),
        [&](std::uint64_t start, std::uint64_t count) {
            // Without an output buffer the position does not advance either.
            if (out != nullptr) {
                updateCurrentBeat(m_player.renderMidi(start, count, *out));
            }
        },
        [&](BaseParameter const& parameter) {
            if (&parameter != m_settings->playbackState) {
                return;
            }
            // Only the value 1 plays; each other value stops and rewinds to the start.
            if (m_settings->playbackState->audioValue.load(std::memory_order_relaxed) == 1) {
                m_player.onPlay();
            } else {
                m_player.onStop();
            }
        });
    m_frame.publish(info.notifications);
}

} // namespace Vesk::Engine
