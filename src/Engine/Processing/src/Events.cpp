#include "Engine/Events.h"

namespace Vesk::Engine {

bool applyParameterChange(ParameterChange const& change) noexcept
{
    if (change.target == nullptr) {
        return false;
    }
    bool applied = false;
    visitParameterKind(*change.target, [&]<typename P>(P& p) noexcept {
        if (auto const* v = std::get_if<typename P::ValueType>(&change.value)) {
            p.audioValue.store(*v, std::memory_order_relaxed);
            applied = true;
        }
    });
    return applied;
}

int midiLossCost(UniversalMidiPacket packet) noexcept
{
    namespace ump = MIDI::ump;
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return 0;
    }
    switch (ump::statusNibble(ump::velocityZeroNoteOnAsNoteOff(packet))) {
    case ump::status::noteOff: return 2;
    case ump::status::noteOn: return 1;
    case ump::status::controlChange: {
        namespace cc = ump::controller;
        auto const controller = ump::index(packet);
        bool const pedal =
            controller == cc::sustainPedal || controller == cc::sostenutoPedal || controller == cc::hold2Pedal;
        bool const ends = controller == cc::allSoundOff || controller == cc::allNotesOff;
        return ends || (pedal && ump::data7(packet) < 64 /* released */) ? 2 : 0;
    }
    default: return 0;
    }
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
    realtimeStableSort(out.begin(), out.end());
}

} // namespace Vesk::Engine
