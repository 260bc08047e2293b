/*
 * Stores a parameter change in its target's audio-side value, and gathers parameter changes and
 * MIDI events into one sorted list.
 */
#include "Engine/Events.h"

namespace Vesk::Engine {

bool applyParameterChange(ParameterChange const& change) noexcept
{
    if (change.target == nullptr) {
        return false;
    }
    bool applied = false;
    visitParameterKind(*change.target, [&]<typename P>(P& p) noexcept {
        // The change must hold exactly the target's own value type; any other type stores nothing
        // and the result is false.
        if (auto const* v = std::get_if<typename P::ValueType>(&change.value)) {
            p.audioValue.store(*v, std::memory_order_relaxed);
            applied = true;
        }
    });
    return applied;
}

void alignEvents(ParameterChangeBuffer const& parameterChanges, PinBuffers<MidiEventBuffer> const& midiInputs,
                 boost::circular_buffer<Changes>& out) noexcept
{
    for (auto const& event : parameterChanges) {
        out.push_back(Changes(&event));
    }
    for (auto const& input : midiInputs) {
        for (auto const& event : *input.buffer) {
            out.push_back(Changes(&event));
        }
    }
    // Being stable, the sort keeps events that compare equal in the order pushed above: parameter
    // changes first, then MIDI pin by pin.
    realtimeStableSort(out.begin(), out.end());
}

} // namespace Vesk::Engine
