#pragma once

// What the send functions of both script APIs share: the checks of a send
// and the walk over an output selector.

#include "Engine/Processors/ScriptProcessor.h"

#include <cstdint>

namespace Vesk::Engine::script::detail {

inline constexpr const char* kOutputsFromInit = "Cannot interact with outputs from init_processing";
inline constexpr const char* kSignalsFromInit = "Cannot interact with signals from init_processing";

/// Appends the packet to output `index` (1-based) at the current time. Index
/// 0 and indices past the block's outputs send nothing; outside a block it
/// throws ScriptRuntimeException, without a current time std::runtime_error.
void sendUmp(ProcessingInfoStub const& info, ProcessingStateStub const& state, std::uint64_t index,
             UniversalMidiPacket packet);

/// The MIDI 1.0 message, as a MIDI 2.0 packet of group 0, to output `index`.
void sendMIDIEvent(ProcessingInfoStub const& info, ProcessingStateStub const& state, std::uint64_t index,
                   std::uint8_t status, std::uint8_t data1, std::uint8_t data2);

/// Calls send(index) for the selector at stack `slot`: an integer once, each
/// number value of a table in traversal order (a float raises the integer
/// argument error), anything else never.
template <class Send>
void forEachOutput(lua_State* L, int slot, Send&& send)
{
    auto index = [L](int at) { return ScriptEngine::Stack<std::uint64_t>::check(L, at); };
    switch (lua_type(L, slot)) {
    case LUA_TNUMBER: send(index(slot)); break;
    case LUA_TTABLE:
        lua_pushnil(L);
        while (lua_next(L, slot) != 0) {
            if (lua_type(L, -1) == LUA_TNUMBER) {
                send(index(lua_gettop(L)));
            }
            lua_pop(L, 1);
        }
        break;
    default: break;
    }
}

} // namespace Vesk::Engine::script::detail
