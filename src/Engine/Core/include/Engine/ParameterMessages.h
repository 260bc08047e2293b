#pragma once

// Parameter values from the UI: the kind checks they pass before they reach
// the host or the audio thread, and the ring that carries them to the block.

#include "Engine/Events.h"
#include "Engine/Parameters.h"
#include "Engine/Values.h"

#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include <cstdint>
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
/// thread), one consumer (the automation callback); at most 128 queued.
using GuiEventQueue = boost::lockfree::spsc_queue<GUIEvent, boost::lockfree::capacity<128>>;

/// The block's automation input, on the audio thread: the host events of
/// mapped slots as the engine's host-automation table resolves them (in
/// order, at their sample offsets), then every queued UI event (at offset 0),
/// appended to `out`; empties `hostEvents`. A full `out` overwrites its
/// oldest events. Allocates nothing.
template <typename Table>
    requires requires(Table const& t, HostParameterEventBuffer const& h, AutomationEventBuffer& o) {
        t.appendEvents(h, o);
    }
void collectAutomationEvents(Table const& table, HostParameterEventBuffer& hostEvents, GuiEventQueue& guiEvents,
                             AutomationEventBuffer& out) noexcept
{
    table.appendEvents(hostEvents, out);
    guiEvents.consume_all([&](GUIEvent const& event) { out.push_back(0, event); });
    hostEvents.clear();
}

} // namespace Vesk::Engine
