#pragma once

// Parameter values from the UI: the kind checks they pass before they reach
// the host or the audio thread, and the ring that carries them to the block.

#include "Engine/Events.h"
#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

namespace Vesk::Engine {

/// A value as the UI sent it: an integer, a bool or a double.
using InputValue = std::variant<std::int64_t, bool, double>;

/// A UI value checked against its parameter's kind.
struct CheckedParameterValue {
    float normalised;           ///< 0..1, for the host
    ParameterValue_T audioValue; ///< for the audio thread
};

/// Checks the value's kind against the parameter's (integers are not checked
/// against the parameter's bounds). Throws std::invalid_argument for a kind
/// mismatch and std::out_of_range for an integer that does not fit; no value
/// for a parameter of an unknown kind.
std::optional<CheckedParameterValue> checkParameterMessage(BaseParameter const& parameter, InputValue const& value);

/// UI parameter changes towards the audio thread: one producer (the message
/// thread), one consumer (the automation callback); at most 128 queued. When
/// it is full the engine core keeps the latest change of each parameter
/// with the parameter (`GuiEventTickets::unsent`) and sends it later.
using GuiEventQueue = boost::lockfree::spsc_queue<GUIEvent, boost::lockfree::capacity<128>>;

/// Counts the UI changes sent through the GUI ring and those that finished
/// blocks have applied, so that the message thread knows when a change it
/// keeps as queued (`BaseParameter::queued`) has reached the published value.
class GuiEventTickets {
public:
    /// The ticket of a change that waits on the message thread for room in
    /// the ring: no count of applied changes reaches it.
    static constexpr std::uint64_t unsent = std::numeric_limits<std::uint64_t>::max();

    /// Message thread: the ticket of a change just queued.
    std::uint64_t sent() noexcept { return ++m_sent; }
    /// Audio thread (the automation callback): a block took `count` more changes.
    void taken(std::size_t count) noexcept
    {
        if (count != 0) {
            m_taken.store(m_taken.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
        }
    }
    /// Audio thread, once the block has published its parameters and handed
    /// over its notifications: the changes it took are applied. A block that
    /// took none writes nothing (only this thread writes either count).
    void blockDone() noexcept
    {
        auto const taken = m_taken.load(std::memory_order_relaxed);
        if (taken != m_applied.load(std::memory_order_relaxed)) {
            m_applied.store(taken, std::memory_order_release);
        }
    }
    /// Message thread, before it drains the notifications: the count of
    /// applied changes when it grew since the last call. The notifications of
    /// the blocks that applied them are in the ring by then.
    std::optional<std::uint64_t> newlyApplied() noexcept
    {
        auto const applied = m_applied.load(std::memory_order_acquire);
        if (applied == m_settled) {
            return std::nullopt;
        }
        m_settled = applied;
        return applied;
    }

private:
    std::uint64_t m_sent = 0;
    std::uint64_t m_settled = 0;
    std::atomic<std::uint64_t> m_taken{0};
    std::atomic<std::uint64_t> m_applied{0};
};

/// What `collectAutomationEvents` did with a block's automation.
struct CollectedAutomation {
    std::size_t uiTaken = 0;        ///< UI changes taken from the ring
    std::size_t hostSuperseded = 0; ///< host points dropped for later points of their slot
};

namespace detail {

/// Appends up to `room` resolved host events to `out`, see
/// `collectAutomationEvents`; returns the points dropped.
template <typename Table>
std::size_t appendHostAutomation(Table const& table, HostParameterEventBuffer& hostEvents, AutomationEventBuffer& out,
                                 std::size_t room) noexcept
{
    auto const resolve = [&](HostParameterEvent const& event) {
        return event.hostParameterIndex < HostParameterEvent::slots ? table.eventFor(event)
                                                                     : std::optional<HostAutomationEvent>();
    };
    std::size_t mapped = 0;
    for (auto const& event : hostEvents) {
        mapped += resolve(event.value) ? 1 : 0;
    }
    if (mapped <= room) {
        for (auto const& event : hostEvents) {
            if (auto const resolved = resolve(event.value)) {
                out.push_back(event.time, *resolved);
            }
        }
        hostEvents.clear();
        return 0;
    }
    // Per slot, the position of the point that takes effect last: the latest
    // in time, the last of equal times (as the processors apply them).
    constexpr std::uint16_t none = std::numeric_limits<std::uint16_t>::max();
    static_assert(HostParameterEventBuffer::capacity() < none);
    std::array<std::uint16_t, HostParameterEvent::slots> last;
    last.fill(none);
    std::size_t superseded = 0;
    std::uint16_t position = 0;
    for (auto const& event : hostEvents) {
        if (resolve(event.value)) {
            auto& slotLast = last[event.value.hostParameterIndex];
            if (slotLast != none) {
                ++superseded;
            }
            if (slotLast == none || HostParameterEventBuffer::iterator(&hostEvents, slotLast)->time <= event.time) {
                slotLast = position;
            }
        }
        ++position;
    }
    std::size_t const toDrop = std::min(mapped - room, superseded);
    // Each event is taken from the front and what waits goes back at the
    // end, so that the ring ends up holding exactly what waits, in order.
    std::size_t dropped = 0;
    std::size_t const count = hostEvents.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto const event = hostEvents.front();
        hostEvents.pop_front();
        auto const resolved = resolve(event.value);
        if (!resolved) {
            continue;
        }
        if (dropped < toDrop && last[event.value.hostParameterIndex] != i) {
            ++dropped;
        } else if (room != 0) {
            out.push_back(event.time, *resolved);
            --room;
        } else {
            hostEvents.push_back(0, event.value);
        }
    }
    return dropped;
}

} // namespace detail

/// The block's automation input, on the audio thread: the host events of
/// mapped slots as the table resolves them (`eventFor`: in order, at their
/// sample offsets), then queued UI events (at offset 0), appended to `out`.
/// The UI's events take their room first, so that a host sending more than
/// the buffer every block does not hold them back; when the host's points
/// do not all fit in the rest, earlier points of a slot that has a later one
/// in the block are dropped first, oldest first, and counted, so that every
/// slot ends the block at its last value; host points that still do not fit
/// stay in `hostEvents`, in order, at offset 0, for the next block. Events of
/// unmapped slots are dropped. Allocates nothing.
template <typename Table>
    requires requires(Table const& t, HostParameterEvent e) {
        { t.eventFor(e) } -> std::same_as<std::optional<HostAutomationEvent>>;
    }
CollectedAutomation collectAutomationEvents(Table const& table, HostParameterEventBuffer& hostEvents,
                                            GuiEventQueue& guiEvents, AutomationEventBuffer& out) noexcept
{
    CollectedAutomation collected;
    std::size_t const room = AutomationEventBuffer::capacity() - out.size();
    std::size_t const ui = std::min(guiEvents.read_available(), room);
    if (!hostEvents.empty()) {
        collected.hostSuperseded = detail::appendHostAutomation(table, hostEvents, out, room - ui);
    }
    GUIEvent event;
    while (collected.uiTaken < ui && guiEvents.pop(event)) {
        out.push_back(0, event);
        ++collected.uiTaken;
    }
    return collected;
}

} // namespace Vesk::Engine
