// API V2: global handlers found by name, MIDI 1.0 values without channels,
// and a callbacks table without ids.

#include "Engine/Processors/ScriptProcessor.h"

#include "ScriptSends.h"

#include <algorithm>

namespace Vesk::Engine {

using namespace ScriptEngine;

namespace {

namespace ump = MIDI::ump;

/// The V2 send forms: exactly `count` arguments, all Lua integers (one
/// output), or a table or full userdata first and integers after (a list of
/// outputs; a userdata selects nothing). Anything else matches no form.
void checkV2Form(lua_State* L, VariadicArgs const& args, int count)
{
    // The count is checked first, so the reads below stay within the arguments that were passed.
    if (args.size() != count) {
        ScriptEngine::detail::noMatchingOverload(L);
    }
    for (int i = args.first() + 1; i <= args.last(); ++i) {
        // Tests the Lua subtype, not the value: 60.0 and "60" are refused although both could be
        // converted to 60.
        if (!lua_isinteger(L, i)) {
            ScriptEngine::detail::noMatchingOverload(L);
        }
    }
    int const first = args.first();
    if (!lua_isinteger(L, first) && lua_type(L, first) != LUA_TTABLE && lua_type(L, first) != LUA_TUSERDATA) {
        ScriptEngine::detail::noMatchingOverload(L);
    }
}

/// A value kept to its low 16 bits, read as signed, then clamped to 0..high.
std::uint8_t clampedSigned16(lua_Integer v, std::int32_t high)
{
    auto const reduced = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    return static_cast<std::uint8_t>(std::clamp<std::int32_t>(reduced, 0, high));
}

} // namespace

// The functions stored here capture this, so they must not be called once the processor is gone.
// Each takes the output or outputs first and the data values after.
void ScriptProcessor::bindMidiSendFunctions(Table& midi)
{
    // status, then whether the first data byte is a note or controller number.
    auto noteOrController = [this](std::uint8_t status) {
        return makeFunction([this, status](VariadicArgs args) {
            lua_State* L = args.state();
            checkV2Form(L, args, 3);
            int const at = args.first();
            // Keeps the low 8 bits before the range test, so 316 is sent as 60, while 128 and -1
            // are dropped without an error. The value below is clamped instead of dropped.
            auto const number = static_cast<std::uint8_t>(lua_tointeger(L, at + 1));
            if (number > 127) {
                return;
            }
            std::uint8_t const value = clampedSigned16(lua_tointeger(L, at + 2), 127);
            auto send = [&](std::uint64_t output) {
                script::detail::sendMIDIEvent(m_infoStub, m_stateStub, output, status, number, value);
            };
            // A single integer names one output directly; otherwise the first argument is the
            // list, and the same message goes to the outputs that forEachOutput finds in it.
            if (lua_isinteger(L, at)) {
                send(static_cast<std::uint64_t>(lua_tointeger(L, at)));
            } else {
                script::detail::forEachOutput(L, at, send);
            }
        });
    };
    // The status bytes have a zero low nibble, which is the first MIDI channel, as V2 scripts
    // can't choose one.
    midi.rawSet("sendNoteOn", noteOrController(0x90));
    midi.rawSet("sendNoteOff", noteOrController(0x80));
    midi.rawSet("sendMidiCC", noteOrController(0xB0));
    midi.rawSet("sendPitchbend", makeFunction([this](VariadicArgs args) {
                    lua_State* L = args.state();
                    checkV2Form(L, args, 2);
                    int const at = args.first();
                    auto const reduced = static_cast<std::int16_t>(static_cast<std::uint16_t>(lua_tointeger(L, at + 1)));
                    // Limits the bend to 14 bits, with 8192 as the centre. Numbers from 32768 to
                    // 65535 read as negative and give 0.
                    auto const value = static_cast<std::uint16_t>(std::clamp<std::int32_t>(reduced, 0, 16383));
                    auto send = [&](std::uint64_t output) {
                        script::detail::sendMIDIEvent(m_infoStub, m_stateStub, output, 0xE0,
                                                      static_cast<std::uint8_t>(value & 0x7F),
                                                      static_cast<std::uint8_t>(value >> 7));
                    };
                    if (lua_isinteger(L, at)) {
                        send(static_cast<std::uint64_t>(lua_tointeger(L, at)));
                    } else {
                        script::detail::forEachOutput(L, at, send);
                    }
                }));
}

void ScriptProcessor::bindApiV2(StateView state, Table& environment, std::vector<ModulePin> const& outputs)
{
    setTableReadonly(state, "midi", [this](Table& midi) { bindMidiSendFunctions(midi); });
    setTableReadonly(state, "callbacks", [this](Table& callbacks) {
        // The script calls add with a time, a function and any further values. Those values follow
        // the function in the argument list and are handed to the callback store with it.
        callbacks.rawSet("add", makeFunction([this](double time, VariadicArgs rest) {
                             lua_State* L = rest.state();
                             Callable function = Stack<Callable>::check(L, rest.first());
                             m_callbacks.insert(m_stateStub, m_microsecondsPerFrame, time,
                                                m_host->engine.state().makeProtected(std::move(function)),
                                                VariadicArgs(L, rest.first() + 1));
                         }));
        callbacks.rawSet("clear", makeFunction([this] { m_callbacks.clear(); }));
    });
    // The shared tables are set up before the exposing call, which names more tables than the two
    // built above.
    bindTablesSharedByV2AndV3(state, outputs);
    exposeToEnvironment(state, environment, "callbacks", "conversions", "midi", "outputs", "signals", "timing",
                        "types");
}

namespace {

/// The global `name` of the sandbox when it can be called: a function, or a
/// table or userdata with __call; otherwise no handler.
ProtectedFunction globalHandler(ScriptableProcessor& host, char const* name)
{
    lua_State* L = host.engine.get();
    Reference value = host.environment.get(name);
    value.push();
    bool const callable = lua_type(L, -1) != LUA_TNIL && Stack<Callable>::is(L, -1);
    lua_pop(L, 1);
    return callable ? host.engine.state().makeProtected(std::move(value)) : ProtectedFunction();
}

} // namespace

// Handlers are fetched once, after the script has been loaded. Without a host there is no script
// environment, and the handlers are left as they are.
void ScriptProcessor::finaliseLoadV2(bool tolerateLoadErrors)
{
    if (!m_host) {
        return;
    }
    // Runs before the lookups, so handlers that init_processing defines or replaces are the ones
    // picked up.
    callScriptInit(tolerateLoadErrors, globalHandler(*m_host, "init_processing"));
    m_onNoteOn = globalHandler(*m_host, "onNoteOn");
    m_onNoteOff = globalHandler(*m_host, "onNoteOff");
    m_onMidiCC = globalHandler(*m_host, "onMidiCC");
    m_onPitchbend = globalHandler(*m_host, "onPitchbend");
    m_onTimeSignatureChanged = globalHandler(*m_host, "onTimeSignatureChanged");
    m_onTempoChanged = globalHandler(*m_host, "onTempoChanged");
    m_onPlayingStart = globalHandler(*m_host, "onPlayingStart");
    m_onPlayingStop = globalHandler(*m_host, "onPlayingStop");
    m_parameterHandlers.reserve(m_parameters->size());
    for (auto const& parameter : *m_parameters) {
        // A parameter with the id cutoff is served by a global named onParameterChanged_cutoff.
        std::string const name = "onParameterChanged_" + parameter->id;
        if (ProtectedFunction handler = globalHandler(*m_host, name.c_str()); handler.valid()) {
            // Only parameters with a handler get an entry. The key is the parameter's address, so
            // the entry is useful only as long as that parameter object lives.
            m_parameterHandlers.insert(parameter.get(), std::move(handler));
        }
    }
}

// Returns true for packets that lead to no script call: other message types, other statuses and
// events without a handler. Otherwise the outcome of the call is passed on.
bool ScriptProcessor::processMidi(Event<UniversalMidiPacket> const& event)
{
    UniversalMidiPacket const packet = event.value;
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return true;
    }
    Function const* handler = nullptr;
    lua_Integer first = 0;
    lua_Integer second = 0;
    int count = 2;
    // Picks the handler first and lets other statuses leave, so the pointer is set from here on
    // and the default branch of the second switch can only mean pitch bend.
    switch (ump::statusNibble(packet)) {
    case ump::status::noteOn: handler = &m_onNoteOn; break;
    case ump::status::noteOff: handler = &m_onNoteOff; break;
    case ump::status::controlChange: handler = &m_onMidiCC; break;
    case ump::status::pitchBend: handler = &m_onPitchbend; break;
    default: return true;
    }
    switch (ump::statusNibble(packet)) {
    case ump::status::noteOn:
    case ump::status::noteOff:
        first = ump::noteNumber(packet);
        // Scripts get the MIDI 1.0 ranges although the packet is MIDI 2.0: velocities and
        // controller values are reduced to 7 bits and pitch bend to 14. The channel isn't passed.
        second = ump::data7(packet);
        break;
    case ump::status::controlChange:
        first = ump::index(packet);
        second = ump::data7(packet);
        break;
    default:
        first = ump::data14(packet);
        count = 1;
        break;
    }
    if (!handler->valid()) {
        return true;
    }
    // The values are captured by copy, and the lambda returns how many it pushed: two for notes
    // and controllers, one for pitch bend.
    return call(*handler, [=](lua_State* L) {
        lua_pushinteger(L, first);
        if (count == 2) {
            lua_pushinteger(L, second);
        }
        return count;
    });
}

} // namespace Vesk::Engine
