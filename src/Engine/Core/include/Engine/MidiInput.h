#pragma once

// The MIDI the UI plays (its on-screen keyboard), merged into each block's
// MIDI input on the audio thread.

#include "Engine/Events.h"

#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Vesk::Engine {

namespace MIDI {
/// One MIDI 1.0 channel-voice message of three bytes.
struct Message {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};
} // namespace MIDI

/// UI MIDI towards the audio thread: one producer (the message thread), one
/// consumer (the MIDI input reader); at most 256 queued.
using MidiMessageQueue = boost::lockfree::spsc_queue<MIDI::Message, boost::lockfree::capacity<256>>;

/// Appends the host's MIDI of the block to the buffer it is given.
using ReadMidiInput = std::function<void(MidiEventBuffer&)>;

/// Called once per block on the audio thread with the block's MIDI buffer
/// and frame count: moves queued UI messages into the buffer (as many as fit
/// beside what it holds), spreads a note's on and off over the block, lets
/// the host append its MIDI and, when UI messages came in, orders the whole
/// buffer by sample offset (stable: UI events first at equal offsets).
/// Allocates nothing. An empty `readMidiInput` supplies no host MIDI.
void readMidiInputBlock(MidiMessageQueue& queue, ReadMidiInput const& readMidiInput, MidiEventBuffer& buffer,
                        std::size_t frames) noexcept;

} // namespace Vesk::Engine
