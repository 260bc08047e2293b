#pragma once

// Parameter values from the UI: the kind checks they pass before they reach
// the host or the audio thread, and the ring that carries them to the block.

#include "Engine/Events.h"
#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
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

/// The block's automation input, on the audio thread: the host events of
/// mapped slots as the engine's host-automation table resolves them (in
/// order, at their sample offsets), then every queued UI event (at offset 0),
/// appended to `out`; empties `hostEvents`. A full `out` overwrites its
/// oldest events. Returns the number of UI events taken. Allocates nothing.
template <typename Table>
    requires requires(Table const& t, HostParameterEventBuffer const& h, AutomationEventBuffer& o) {
        t.appendEvents(h, o);
    }
std::size_t collectAutomationEvents(Table const& table, HostParameterEventBuffer& hostEvents,
                                    GuiEventQueue& guiEvents, AutomationEventBuffer& out) noexcept
{
    if (!hostEvents.empty()) {
        table.appendEvents(hostEvents, out);
        hostEvents.clear();
    }
    return guiEvents.consume_all([&](GUIEvent const& event) { out.push_back(0, event); });
}

} // namespace Vesk::Engine
