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

namespace {

namespace ump = MIDI::ump;

/// The bit of `controller` in a channel's pedal bits, 0 for other controllers.
std::uint8_t pedalBit(std::uint32_t controller) noexcept
{
    namespace cc = ump::controller;
    switch (controller) {
    case cc::sustainPedal: return 1;
    case cc::sostenutoPedal: return 2;
    case cc::hold2Pedal: return 4;
    default: return 0;
    }
}

constexpr bool pressed(UniversalMidiPacket pedal) noexcept { return ump::data7(pedal) >= 64; }

std::size_t keySlot(UniversalMidiPacket note) noexcept
{
    return ump::channel(note) * 128 + ump::noteNumber(note);
}

} // namespace

void MidiKeyState::follow(UniversalMidiPacket packet) noexcept
{
    if (ump::messageType(packet) != ump::midi2ChannelVoice || ump::group(packet) != 0) {
        return;
    }
    packet = ump::velocityZeroNoteOnAsNoteOff(packet);
    switch (ump::statusNibble(packet)) {
    case ump::status::noteOn: {
        auto& presses = m_presses[keySlot(packet)];
        if (presses != 255) {
            ++presses;
        }
        break;
    }
    case ump::status::noteOff: {
        auto& presses = m_presses[keySlot(packet)];
        if (presses != 0) {
            --presses;
        }
        break;
    }
    case ump::status::controlChange:
        if (auto const bit = pedalBit(ump::index(packet)); bit != 0) {
            auto& pedals = m_pedals[ump::channel(packet)];
            pedals = static_cast<std::uint8_t>(pressed(packet) ? pedals | bit : pedals & ~bit);
        }
        break;
    default: break;
    }
}

bool MidiKeyState::ends(UniversalMidiPacket packet) const noexcept
{
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return false;
    }
    packet = ump::velocityZeroNoteOnAsNoteOff(packet);
    bool const known = !m_unknown && ump::group(packet) == 0;
    switch (ump::statusNibble(packet)) {
    case ump::status::noteOff: return !known || m_presses[keySlot(packet)] != 0;
    case ump::status::controlChange: {
        auto const controller = ump::index(packet);
        if (controller == ump::controller::allSoundOff || controller == ump::controller::allNotesOff) {
            return true;
        }
        auto const bit = pedalBit(controller);
        return bit != 0 && !pressed(packet) && (!known || (m_pedals[ump::channel(packet)] & bit) != 0);
    }
    default: return false;
    }
}

int midiLossCost(UniversalMidiPacket packet, MidiKeyState const& before, bool superseded) noexcept
{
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

int supersededSlot(UniversalMidiPacket packet) noexcept
{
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
