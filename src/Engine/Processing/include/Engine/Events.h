#pragma once

#include "Engine/FixedRing.h"
#include "Engine/Midi.h"
#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <boost/circular_buffer.hpp>
#include <boost/variant2/variant.hpp>

#include <array>
#include <bitset>
#include <cstddef>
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

/// A ring of N time-stamped events, allocated once; appending to a full ring
/// drops the oldest event and counts it. One thread at a time.
template <typename T, std::size_t N>
class EventBuffer : public detail::FixedRing<Event<T>, N> {
    using Ring = detail::FixedRing<Event<T>, N>;

public:
    using Ring::push_back;
    void push_back(std::uint64_t time, T value) { Ring::push_back(Event<T>{time, std::move(value)}); }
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

/// Which keys and pedals are down on each of the 16 channels of group 0 at
/// a point of a stream of MIDI: how many note-ons of each key no note-off
/// has ended yet (a synthesiser may start a voice for each, and one
/// note-off may end only one), and whether each sustain, sostenuto and
/// hold-2 pedal is pressed. A fixed table, copied and followed without
/// allocation.
class MidiKeyState {
public:
    /// A state that knows nothing of the stream before: any key and pedal may be down.
    static MidiKeyState unknown() noexcept
    {
        MidiKeyState state;
        state.m_unknown = true;
        return state;
    }

    /// The state after `packet`: a note-on presses its key once more, a
    /// note-off (or a note-on of velocity 0) lifts it once, a pedal value of
    /// 64 or more presses the pedal and a lower one releases it. All notes
    /// off and all sound off leave the keys as they are: a processor need
    /// not act on them, and a later note-off of such a key still counts.
    inline void follow(UniversalMidiPacket packet) noexcept;
    template <typename Events>
    void followAll(Events const& events) noexcept
    {
        for (auto const& event : events) {
            follow(event.value);
        }
    }

    /// Whether `packet` at this point ends notes or a pedal: a note-off of a
    /// key down, a release of a pedal pressed, all notes off or all sound
    /// off. Unknown keys (an unknown state, another group) count as down.
    inline bool ends(UniversalMidiPacket packet) const noexcept;

private:
    std::array<std::uint8_t, 16 * 128> m_presses{}; ///< by channel, then key
    std::array<std::uint8_t, 16> m_pedals{};        ///< by channel: a bit for each pedal pressed
    bool m_unknown = false;
};

/// What losing the event costs where `before` holds in the stream: 0
/// changes nothing (a note-off of a key not down; a controller followed by a
/// later value of the same controller on its channel, `superseded`), 1
/// leaves a value stale (a controller, a bend, a pedal pressed, a release
/// of a pedal not down), 2 leaves a note unplayed (a note-on), 3 leaves
/// notes sounding (what `before.ends`).
inline int midiLossCost(UniversalMidiPacket packet, MidiKeyState const& before, bool superseded) noexcept;

/// A controller's slot (channel, then controller number) when a later value
/// of it makes this one change nothing, else -1: continuous controllers and
/// pedals; not bank select, data entry or parameter numbers (which act
/// with the messages around them), nor channel mode messages.
inline int supersededSlot(UniversalMidiPacket packet) noexcept;

// The key state and loss costs are inline: a full buffer's choice runs them for its every event.

namespace detail {

/// The bit of `controller` in a channel's pedal bits, 0 for other controllers.
inline std::uint8_t pedalBit(std::uint32_t controller) noexcept
{
    namespace cc = MIDI::ump::controller;
    switch (controller) {
    case cc::sustainPedal: return 1;
    case cc::sostenutoPedal: return 2;
    case cc::hold2Pedal: return 4;
    default: return 0;
    }
}

constexpr bool pressed(UniversalMidiPacket pedal) noexcept { return MIDI::ump::data7(pedal) >= 64; }

inline std::size_t keySlot(UniversalMidiPacket note) noexcept
{
    namespace ump = MIDI::ump;
    return ump::channel(note) * 128 + ump::noteNumber(note);
}

} // namespace detail

inline void MidiKeyState::follow(UniversalMidiPacket packet) noexcept
{
    namespace ump = MIDI::ump;
    if (ump::messageType(packet) != ump::midi2ChannelVoice || ump::group(packet) != 0) {
        return;
    }
    packet = ump::velocityZeroNoteOnAsNoteOff(packet);
    switch (ump::statusNibble(packet)) {
    case ump::status::noteOn: {
        auto& presses = m_presses[detail::keySlot(packet)];
        if (presses != 255) {
            ++presses;
        }
        break;
    }
    case ump::status::noteOff: {
        auto& presses = m_presses[detail::keySlot(packet)];
        if (presses != 0) {
            --presses;
        }
        break;
    }
    case ump::status::controlChange:
        if (auto const bit = detail::pedalBit(ump::index(packet)); bit != 0) {
            auto& pedals = m_pedals[ump::channel(packet)];
            pedals = static_cast<std::uint8_t>(detail::pressed(packet) ? pedals | bit : pedals & ~bit);
        }
        break;
    default: break;
    }
}

inline bool MidiKeyState::ends(UniversalMidiPacket packet) const noexcept
{
    namespace ump = MIDI::ump;
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return false;
    }
    packet = ump::velocityZeroNoteOnAsNoteOff(packet);
    bool const known = !m_unknown && ump::group(packet) == 0;
    switch (ump::statusNibble(packet)) {
    case ump::status::noteOff: return !known || m_presses[detail::keySlot(packet)] != 0;
    case ump::status::controlChange: {
        auto const controller = ump::index(packet);
        if (controller == ump::controller::allSoundOff || controller == ump::controller::allNotesOff) {
            return true;
        }
        auto const bit = detail::pedalBit(controller);
        return bit != 0 && !detail::pressed(packet) && (!known || (m_pedals[ump::channel(packet)] & bit) != 0);
    }
    default: return false;
    }
}

inline int midiLossCost(UniversalMidiPacket packet, MidiKeyState const& before, bool superseded) noexcept
{
    namespace ump = MIDI::ump;
    if (before.ends(packet)) {
        return 3;
    }
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return 1;
    }
    switch (ump::statusNibble(ump::velocityZeroNoteOnAsNoteOff(packet))) {
    case ump::status::noteOff: return 0; // of a key not down
    case ump::status::noteOn: return 2;
    case ump::status::controlChange: return superseded ? 0 : 1;
    default: return 1;
    }
}

inline int supersededSlot(UniversalMidiPacket packet) noexcept
{
    namespace ump = MIDI::ump;
    if (ump::messageType(packet) != ump::midi2ChannelVoice || ump::group(packet) != 0 ||
        ump::statusNibble(packet) != ump::status::controlChange) {
        return -1;
    }
    auto const controller = ump::index(packet);
    bool const bank = controller == 0 || controller == 32;
    bool const dataEntry = controller == 6 || controller == 38;
    bool const parameterNumber = controller >= 96 && controller <= 101; // increments, NRPN and RPN
    bool const channelMode = controller >= 120;
    if (bank || dataEntry || parameterNumber || channelMode) {
        return -1;
    }
    return static_cast<int>(ump::channel(packet) * 128 + controller);
}

/// A buffer of MIDI events. Full, it drops the oldest of its cheapest
/// events to lose (`midiLossCost`), the new one counting as the newest, so
/// that a note-off that ends a sounding note goes last: each event's cost
/// follows the keys from those down before the buffer (`setKeysBefore`;
/// unknown without) through the events ahead of it, and a controller
/// followed by a later value of its own, also the new one, is superseded.
template <std::size_t N>
class EventBuffer<UniversalMidiPacket, N> : public detail::FixedRing<Event<UniversalMidiPacket>, N> {
    using Ring = detail::FixedRing<Event<UniversalMidiPacket>, N>;

public:
    void push_back(Event<UniversalMidiPacket> event) noexcept
    {
        if (this->full()) {
            std::size_t const position = cheapestToLose(event.value);
            this->drop(position);
            if (position == N) {
                return;
            }
        }
        Ring::push_back(event);
    }
    void push_back(std::uint64_t time, UniversalMidiPacket value) noexcept { push_back({time, value}); }

    /// The keys down before the buffer's first event, for its drop rule;
    /// null (the default) when unknown. The state must outlive the pushes.
    void setKeysBefore(MidiKeyState const* keys) noexcept { m_keysBefore = keys; }

private:
    /// The position of the event to drop: among the held ones, oldest
    /// first, or N for `incoming`.
    std::size_t cheapestToLose(UniversalMidiPacket incoming) const noexcept
    {
        auto const at = [&](std::size_t i) { return i < N ? (*this)[i].value : incoming; };
        // Which controllers a later value of their own supersedes, from the
        // first that could be on (a panic of note-offs never needs it).
        std::bitset<N + 1> superseded;
        bool supersededKnown = false;
        auto const findSuperseded = [&](std::size_t first) {
            std::bitset<16 * 128> later;
            for (std::size_t i = N + 1; i-- > first;) {
                if (int const slot = supersededSlot(at(i)); slot >= 0) {
                    superseded[i] = later[static_cast<std::size_t>(slot)];
                    later.set(static_cast<std::size_t>(slot));
                }
            }
            supersededKnown = true;
        };
        MidiKeyState keys = m_keysBefore != nullptr ? *m_keysBefore : MidiKeyState::unknown();
        std::size_t position = N;
        int cheapest = 4;
        for (std::size_t i = 0; i <= N; ++i) {
            UniversalMidiPacket const packet = at(i);
            if (!supersededKnown && supersededSlot(packet) >= 0) {
                findSuperseded(i);
            }
            int const cost = midiLossCost(packet, keys, superseded[i]);
            if (cost < cheapest) {
                cheapest = cost;
                position = i;
                if (cost == 0) {
                    break; // nothing is cheaper, and later ones are newer
                }
            }
            keys.follow(packet);
        }
        return position;
    }

    MidiKeyState const* m_keysBefore = nullptr;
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
