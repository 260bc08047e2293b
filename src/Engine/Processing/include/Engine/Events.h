#pragma once

#include "Engine/FixedRing.h"
#include "Engine/Midi.h"
#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <boost/circular_buffer.hpp>
#include <boost/variant2/variant.hpp>

#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Vesk::Engine {

/// A payload at a sample offset within the block (0 is the block's first frame).
template <typename T>
struct Event {
    std::uint64_t time = 0;
    T value{};
};

/// Which event a full buffer of T drops for a new one: by default the oldest.
template <typename T>
struct EventOverflow {
    static constexpr bool choosesDropped = false;
};

/// A ring of N time-stamped events, allocated once; appending to a full ring
/// drops one event (the oldest, unless `EventOverflow<T>` chooses) and counts
/// it. One thread at a time.
template <typename T, std::size_t N>
class EventBuffer : public detail::FixedRing<Event<T>, N> {
    using Ring = detail::FixedRing<Event<T>, N>;

public:
    void push_back(Event<T> event) noexcept(std::is_nothrow_move_assignable_v<Event<T>>)
    {
        if constexpr (EventOverflow<T>::choosesDropped) {
            if (this->full()) {
                std::size_t const position = EventOverflow<T>::dropped(*this, event.value);
                this->drop(position);
                if (position == N) {
                    return;
                }
            }
        }
        Ring::push_back(std::move(event));
    }
    void push_back(std::uint64_t time, T value) { push_back(Event<T>{time, std::move(value)}); }
};

/// One pin of a processor and the buffer bound to it (owned by the plan).
template <typename T>
struct IndexedBuffer {
    std::uint32_t index = 0;
    T* buffer = nullptr;
};

/// The buffers of one kind of pin, entry k for pin k.
template <typename T>
using PinBuffers = std::vector<IndexedBuffer<T>>;

using UniversalMidiPacket = MIDI::ump::UniversalMidiPacket;

/// What losing the event costs: 0 leaves a value stale (a controller, a
/// bend, a pedal pressed), 1 leaves a note unplayed (a note-on), 2 leaves
/// notes sounding (a note-off, a note-on of velocity 0, all notes or all
/// sound off, a sustain, sostenuto or hold pedal released).
int midiLossCost(UniversalMidiPacket packet) noexcept;

/// A full MIDI buffer drops the oldest of its cheapest events to lose, the
/// new one counting as the newest, so that a note-off goes last.
template <>
struct EventOverflow<UniversalMidiPacket> {
    static constexpr bool choosesDropped = true;

    /// The position of the event to drop: among `held`, oldest first, or
    /// `held.size()` for `incoming`.
    template <typename Ring>
    static std::size_t dropped(Ring const& held, UniversalMidiPacket incoming) noexcept
    {
        int cheapest = midiLossCost(incoming);
        std::size_t position = held.size();
        std::size_t i = 0;
        for (auto it = held.begin(); it != held.end(); ++it, ++i) {
            int const cost = midiLossCost(it->value);
            if (cost < cheapest || (cost == cheapest && position == held.size())) {
                cheapest = cost;
                position = i;
                if (cost == 0) {
                    break; // nothing is cheaper, and later ones are newer
                }
            }
        }
        return position;
    }
};

using MidiEventBuffer = EventBuffer<UniversalMidiPacket, 128>;
using ParameterEventBuffer = EventBuffer<ParameterValue_T, 128>;

/// The value of a parameter change, already clamped for its parameter.
using ParameterChangeValue = std::variant<DenormalisedValue<float>, int, unsigned int, bool>;

/// A typed change for one parameter; no `target` means an empty change.
struct ParameterChange {
    BaseParameter* target = nullptr;
    ParameterChangeValue value = DenormalisedValue<float>{0.0f};
};

using ParameterChangeBuffer = EventBuffer<ParameterChange, 128>;

/// Writes the change's value into its parameter's `audioValue` when the kinds
/// match; returns whether it did.
bool applyParameterChange(ParameterChange const& change) noexcept;

/// A parameter value from the UI on its way to the automation processor.
struct GUIEvent {
    BaseParameter* parameter = nullptr;
    ParameterValue_T value;
};

/// A parameter value from host automation on its way to the automation processor.
struct HostAutomationEvent {
    BaseParameter* parameter = nullptr;
    ParameterValue_T value;
};

using AutomationEventBuffer = EventBuffer<boost::variant2::variant<GUIEvent, HostAutomationEvent>, 128>;

/// Host automation as the plug-in shell hands it over each block.
struct HostParameterEvent {
    static constexpr std::uint16_t slots = 512; ///< the host's parameter slots

    std::uint16_t hostParameterIndex = 0; ///< below `slots`
    float value = 0.0f;                   ///< normalised, as the host sent it
};

using HostParameterEventBuffer = EventBuffer<HostParameterEvent, 512>;

/// One entry of a processor's time-ordered list of a block's changes; points
/// into the buffers it was made from.
using Changes = boost::variant2::variant<Event<ParameterChange> const*, Event<UniversalMidiPacket> const*>;

inline std::uint64_t changeTime(Changes const& change) noexcept
{
    return boost::variant2::visit([](auto const* event) { return event->time; }, change);
}

/// Stable insertion sort by event time, in place and without allocation;
/// quadratic in the worst case, which suits the few hundred entries of a block.
template <std::bidirectional_iterator It>
void realtimeStableSort(It first, It last) noexcept
{
    if (first == last) {
        return;
    }
    for (It it = std::next(first); it != last; ++it) {
        for (It current = it; current != first;) {
            It previous = std::prev(current);
            if (!(changeTime(*current) < changeTime(*previous))) {
                break;
            }
            std::iter_swap(current, previous);
            current = previous;
        }
    }
}

/// Merges a block's parameter changes and MIDI inputs into `out`, ordered by
/// time; at equal times parameter changes come first, then MIDI by pin order.
void alignEvents(ParameterChangeBuffer const& parameterChanges, PinBuffers<MidiEventBuffer> const& midiInputs,
                 boost::circular_buffer<Changes>& out) noexcept;

} // namespace Vesk::Engine
