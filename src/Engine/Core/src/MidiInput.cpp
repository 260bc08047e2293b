#include "Engine/MidiInput.h"

#include "Engine/Midi.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace Vesk::Engine {

namespace {

namespace ump = MIDI::ump;

bool isNoteOnOrOff(UniversalMidiPacket packet) noexcept
{
    auto const type = ump::messageType(packet);
    auto const status = ump::statusNibble(packet);
    return type == ump::midi2ChannelVoice && (status == ump::status::noteOff || status == ump::status::noteOn);
}

/// Channel and note number of a note packet.
std::uint32_t noteOf(UniversalMidiPacket packet) noexcept
{
    return (ump::channel(packet) << 8) | ump::index(packet);
}

/// Gives the events from `first` on a slot each: a note-on or note-off comes
/// one slot after the nearest earlier note event of the same channel and
/// note; everything else shares the running slot. Returns the last slot.
std::uint64_t assignSlots(MidiEventBuffer::iterator first, MidiEventBuffer::iterator last) noexcept
{
    std::uint64_t slot = 0;
    for (auto it = first; it != last; ++it) {
        if (isNoteOnOrOff(it->value)) {
            auto const note = noteOf(it->value);
            for (auto earlier = first; earlier != it; ++earlier) {
                if (isNoteOnOrOff(earlier->value) && noteOf(earlier->value) == note) {
                    slot = std::max(slot, earlier->time + 1); // the last match is the nearest
                }
            }
        }
        it->time = slot;
    }
    return slot;
}

/// Stable insertion sort by offset: an event moves before its predecessor
/// only while its offset is strictly smaller.
void sortByTime(MidiEventBuffer& buffer) noexcept
{
    for (std::size_t i = 1; i < buffer.size(); ++i) {
        for (std::size_t j = i; j > 0 && buffer[j].time < buffer[j - 1].time; --j) {
            std::swap(buffer[j], buffer[j - 1]);
        }
    }
}

} // namespace

void readMidiInputBlock(MidiMessageQueue& queue, ReadMidiInput const& readMidiInput, MidiEventBuffer& buffer,
                        std::size_t frames) noexcept
{
    std::size_t const existing = buffer.size();
    std::size_t const limit = std::min(frames, MidiEventBuffer::capacity() - existing);
    std::size_t taken = 0;
    MIDI::Message message;
    while (taken < limit && queue.pop(message)) {
        buffer.push_back(0, MIDI::ump::fromMidi1ChannelVoice(message.status, message.data1, message.data2, 0));
        ++taken;
    }
    if (taken != 0) {
        auto const first = MidiEventBuffer::iterator(&buffer, existing);
        std::uint64_t const lastSlot = assignSlots(first, buffer.end());
        if (lastSlot > 0) {
            std::uint64_t const spacing = frames / (lastSlot + 1);
            for (auto it = first; it != buffer.end(); ++it) {
                it->time *= spacing;
            }
        }
        // In the order the processors will see them, before the host's events
        // follow: what a full buffer drops depends on the events ahead.
        sortByTime(buffer);
    }
    if (readMidiInput) {
        readMidiInput(buffer);
    }
    if (taken != 0) {
        sortByTime(buffer);
    }
}

} // namespace Vesk::Engine
