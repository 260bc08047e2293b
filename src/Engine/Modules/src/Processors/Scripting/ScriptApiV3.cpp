// API V3: handlers registered while the script loads, MIDI 2.0 values with
// channels and per-note messages, the musical grid and callbacks with ids.

#include "Engine/Processors/ScriptMidiConversions.h"
#include "Engine/Processors/ScriptProcessor.h"
#include "Engine/SamplerControllers.h"

#include "ScriptSends.h"

#include <algorithm>

namespace Vesk::Engine {

using namespace ScriptEngine;
using Handler = ScriptableProcessor::Handler;

namespace {

namespace ump = MIDI::ump;

// Negative values become 0 and values above high become high, so a script value can't spill into
// neighbouring bits of a packet: with high 65535, 70000 gives 65535 and -5 gives 0. The result is
// cast to 32 bits, so high must not exceed 4294967295.
std::uint32_t clampedField(lua_Integer v, lua_Integer high)
{
    return static_cast<std::uint32_t>(std::clamp<lua_Integer>(v, 0, high));
}

/// An optional integer argument: absent, nil or of another type counts as not given.
std::optional<lua_Integer> optionalInteger(lua_State* L, int slot)
{
    // The test is on Lua's integer subtype, without conversion: the float 3.0 and the string "3"
    // both count as not given, and the caller's default applies.
    if (lua_isinteger(L, slot)) {
        return lua_tointeger(L, slot);
    }
    return std::nullopt;
}

// Gives a channel from 0 to 15. A missing channel means 0 and a larger one is held at the top, so
// 16 becomes 15 rather than wrapping to 0.
std::uint32_t channelArgument(lua_State* L, int slot)
{
    return clampedField(optionalInteger(L, slot).value_or(0), 15);
}

/// Notes and controller numbers are read as signed 32-bit values; outside
/// 0..127 the send does nothing.
bool inRange(lua_Integer number)
{
    // The cast drops the upper 32 bits, so 4294967356 (2^32 + 60) is tested as 60 and passes. The
    // senders later cast the same number to 32 unsigned bits, which yields 60 as well, so the
    // packet carries the number that was tested.
    auto const v = static_cast<std::int32_t>(number);
    return v >= 0 && v <= 127;
}

// Builds the two words of a MIDI 2.0 channel voice message: type 4 in the top four bits, group 0,
// then status, channel and two data bytes. Status 0x9, channel 2, note 60 and byte0 0 give
// 0x40923C00. The two bytes are masked but status and channel are not, so callers must keep those
// within four bits.
UniversalMidiPacket channelVoice(std::uint32_t status, std::uint32_t channel, std::uint32_t byte1, std::uint32_t byte0,
                                 std::uint32_t word1)
{
    return {(4u << 28) | (status << 20) | (channel << 16) | ((byte1 & 0xFF) << 8) | (byte0 & 0xFF), word1};
}

/// The boolean field `key` of the table at `slot`, or nothing.
std::optional<bool> booleanField(lua_State* L, int slot, char const* key)
{
    // The field is pushed on the Lua stack and popped again below, so the stack is left as it was
    // and the callers' argument slots stay valid. A field of another type, even the number 1,
    // counts as absent.
    lua_getfield(L, slot, key);
    std::optional<bool> result;
    if (lua_type(L, -1) == LUA_TBOOLEAN) {
        result = lua_toboolean(L, -1) != 0;
    }
    lua_pop(L, 1);
    return result;
}

} // namespace

// Fills the midi table with the send functions, the value conversions and the named constants.
// Each send is a small packet builder wrapped by sender, so the argument layout lives in the
// builder and the walk over the outputs is written once. In all of them slot at is the output
// selector and the builder's own arguments start at at + 1.
void ScriptProcessor::bindMidiSendFunctionsV3(StateView state, Table& midi)
{
    // Each send reads its arguments, builds its packet (nothing when the note
    // or controller is out of range) and sends it to every selected output.
    auto sender = [this](auto build) {
        return makeFunction([this, build](VariadicArgs args) {
            lua_State* L = args.state();
            int const at = args.first();
            // The packet is built once, before the selector is looked at. A bad argument is
            // therefore reported before anything has been sent, and an out-of-range note never
            // reaches sendUmp, so it does not raise the error for sending outside a block.
            if (std::optional<UniversalMidiPacket> packet = build(L, at)) {
                script::detail::forEachOutput(
                    L, at, [&](std::uint64_t output) { script::detail::sendUmp(m_infoStub, m_stateStub, output, *packet); });
            }
        });
    };
    // Shared by note-on and note-off, which differ just in the status. After the output come note,
    // velocity, attribute type, attribute data and channel; the last three are optional and
    // default to 0.
    auto note = [sender](std::uint32_t status) {
        return sender([status](lua_State* L, int at) -> std::optional<UniversalMidiPacket> {
            // Note and velocity are required, and both are checked before the range test, so a
            // velocity of the wrong type is an error even when the note would have been dropped.
            lua_Integer const number = Stack<lua_Integer>::check(L, at + 1);
            lua_Integer const velocity = Stack<lua_Integer>::check(L, at + 2);
            if (!inRange(number)) {
                return std::nullopt;
            }
            std::uint32_t const type = clampedField(optionalInteger(L, at + 3).value_or(0), 255);
            std::uint32_t const data = clampedField(optionalInteger(L, at + 4).value_or(0), 65535);
            // The second word holds the 16-bit velocity in its upper half and the attribute data
            // in its lower half: velocity 32768 with data 3 gives 0x80000003. Clamping both halves
            // first keeps the data from running into the velocity.
            return channelVoice(status, channelArgument(L, at + 5), static_cast<std::uint32_t>(number), type,
                                (clampedField(velocity, 65535) << 16) | data);
        });
    };
    // The function called fixes the status, so a note-on with velocity 0 goes out as a note-on and
    // is not turned into a note-off.
    midi.rawSet("sendNoteOn", note(0x9));
    midi.rawSet("sendNoteOff", note(0x8));
    // The value fills the whole second word, so it runs from 0 to 4294967295 and not to 127.
    // Scripts with 7-bit values can convert them with ccValueFromMidi1 first.
    midi.rawSet("sendMidiCC", sender([](lua_State* L, int at) -> std::optional<UniversalMidiPacket> {
                    lua_Integer const controller = Stack<lua_Integer>::check(L, at + 1);
                    lua_Integer const value = Stack<lua_Integer>::check(L, at + 2);
                    if (!inRange(controller)) {
                        return std::nullopt;
                    }
                    return channelVoice(0xB, channelArgument(L, at + 3), static_cast<std::uint32_t>(controller), 0,
                                        clampedField(value, 4294967295));
                }));
    // There is no note or controller number here, so this builder returns a packet for every
    // integer value. The bend is unsigned with its centre at 2147483648; negative values are
    // clamped to 0, the lowest bend.
    midi.rawSet("sendPitchbend", sender([](lua_State* L, int at) -> std::optional<UniversalMidiPacket> {
                    lua_Integer const value = Stack<lua_Integer>::check(L, at + 1);
                    return channelVoice(0xE, channelArgument(L, at + 2), 0, 0, clampedField(value, 4294967295));
                }));
    // Takes output, note, controller, value, channel and an optional boolean for the kind. The
    // controller is either a plain index or a table with index and registered fields, so an entry
    // of midi.vendor can be passed as it stands.
    midi.rawSet("sendPerNoteController", sender([](lua_State* L, int at) -> std::optional<UniversalMidiPacket> {
                    lua_Integer const number = Stack<lua_Integer>::check(L, at + 1);
                    lua_Integer const value = Stack<lua_Integer>::check(L, at + 3);
                    if (!inRange(number)) {
                        return std::nullopt;
                    }
                    int const indexSlot = at + 2;
                    // The sixth argument decides the kind when it is a boolean.
                    bool const kindGiven = lua_type(L, at + 5) == LUA_TBOOLEAN;
                    bool const kindRegistered = kindGiven && lua_toboolean(L, at + 5) != 0;
                    lua_Integer index = 0;
                    bool registered = true;
                    if (ScriptEngine::detail::isTableLike(L, indexSlot)) {
                        lua_getfield(L, indexSlot, "index");
                        // A missing or non-integer index field becomes 0 instead of raising an
                        // error, unlike the plain index below, which is checked.
                        index = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : 0;
                        lua_pop(L, 1);
                        // For a table, the sixth argument wins over the table's registered field,
                        // and without either of them the controller counts as registered.
                        registered =
                            kindGiven ? kindRegistered : booleanField(L, indexSlot, "registered").value_or(true);
                    } else {
                        index = Stack<lua_Integer>::check(L, indexSlot);
                        // A plain index is registered unless the sixth argument is false, so the
                        // numbers in midi.perNote work without naming a kind.
                        registered = !kindGiven || kindRegistered;
                    }
                    // Status 0x0 marks a registered controller and 0x1 an assignable one. Note 60,
                    // registered index 3 and channel 0 give the first word 0x40003C03. An index
                    // above 255 is sent as 255.
                    return channelVoice(registered ? 0x0 : 0x1, channelArgument(L, at + 4),
                                        static_cast<std::uint32_t>(number), clampedField(index, 255),
                                        clampedField(value, 4294967295));
                }));
    midi.rawSet("sendPerNotePitchbend", sender([](lua_State* L, int at) -> std::optional<UniversalMidiPacket> {
                    lua_Integer const number = Stack<lua_Integer>::check(L, at + 1);
                    lua_Integer const value = Stack<lua_Integer>::check(L, at + 2);
                    if (!inRange(number)) {
                        return std::nullopt;
                    }
                    return channelVoice(0x6, channelArgument(L, at + 3), static_cast<std::uint32_t>(number), 0,
                                        clampedField(value, 4294967295));
                }));
    midi.rawSet("sendPerNoteManagement", sender([](lua_State* L, int at) -> std::optional<UniversalMidiPacket> {
                    lua_Integer const number = Stack<lua_Integer>::check(L, at + 1);
                    // The table is checked before the note range, so a wrong third argument is
                    // reported even for a note that would send nothing.
                    if (!Stack<Table>::is(L, at + 2)) {
                        ScriptEngine::detail::argumentError(L, at + 2, "table",
                                              "value is not a table or a userdata that can behave like one");
                    }
                    if (!inRange(number)) {
                        return std::nullopt;
                    }
                    // Detach is bit 1 and reset is bit 0, so both together give 3. processMidiV3
                    // reads the same two bits back, so the two places must change together. A
                    // missing or non-boolean field leaves its bit clear.
                    std::uint32_t const flags = (booleanField(L, at + 2, "detach").value_or(false) ? 2u : 0u) |
                                                (booleanField(L, at + 2, "reset").value_or(false) ? 1u : 0u);
                    return channelVoice(0xF, channelArgument(L, at + 3), static_cast<std::uint32_t>(number), flags, 0);
                }));

    // The conversions capture nothing from the processor and take no output, so they do not depend
    // on a current block the way the sends do.
    midi.rawSet("controllerFromNormalised", makeFunction([](double x) { return script::controllerFromNormalised(x); }));
    midi.rawSet("normalisedVelocity", makeFunction([](lua_Integer v) { return script::normalisedVelocity(v); }));
    midi.rawSet("velocityToMidi1", makeFunction([](lua_Integer v) { return script::velocityToMidi1(v); }));
    midi.rawSet("velocityFromMidi1", makeFunction([](lua_Integer v) { return script::velocityFromMidi1(v); }));
    midi.rawSet("ccValueToMidi1", makeFunction([](lua_Integer v) { return script::ccValueToMidi1(v); }));
    midi.rawSet("ccValueFromMidi1", makeFunction([](lua_Integer v) { return script::ccValueFromMidi1(v); }));
    midi.rawSet("pitchbendToMidi1", makeFunction([](lua_Integer v) { return script::pitchbendToMidi1(v); }));
    midi.rawSet("pitchbendFromMidi1", makeFunction([](lua_Integer v) { return script::pitchbendFromMidi1(v); }));

    // These numbers are meant for the attribute type argument of sendNoteOn and sendNoteOff.
    Table attribute = state.createTable(0, 4);
    attribute.rawSet("None", 0).rawSet("ManufacturerSpecific", 1).rawSet("ProfileSpecific", 2).rawSet("Pitch79", 3);
    midi.rawSet("attribute", attribute);
    struct Named {
        char const* name;
        int index;
    };
    // Each entry becomes a plain integer in midi.perNote. sendPerNoteController treats a plain
    // integer as registered by default, which is why no kind is stored here.
    static constexpr Named registeredPerNote[] = {
        {"Modulation", 1},      {"Breath", 2},           {"Pitch", 3},          {"Volume", 7},
        {"Balance", 8},         {"Pan", 10},             {"Expression", 11},    {"SoundVariation", 70},
        {"Timbre", 71},         {"ReleaseTime", 72},     {"AttackTime", 73},    {"Brightness", 74},
        {"DecayTime", 75},      {"VibratoRate", 76},     {"VibratoDepth", 77},  {"VibratoDelay", 78},
        {"SoundController10", 79}, {"ReverbSendLevel", 91}, {"Effects2Depth", 92}, {"ChorusSendLevel", 93},
        {"Effects4Depth", 94},  {"Effects5Depth", 95},
    };
    Table perNote = state.createTable(0, static_cast<int>(std::size(registeredPerNote)));
    for (auto const& entry : registeredPerNote) {
        perNote.rawSet(entry.name, entry.index);
    }
    midi.rawSet("perNote", perNote);
    Table vendor = state.createTable(0, static_cast<int>(MIDI::perNote::samplerControllers.size()));
    for (auto const& controller : MIDI::perNote::samplerControllers) {
        // These controllers may be of either kind, so each one gets a table of its own that
        // carries the kind along with the index, in the two fields sendPerNoteController looks up.
        Table entry = state.createTable(0, 2);
        entry.rawSet("index", static_cast<int>(controller.index)).rawSet("registered", controller.registered);
        vendor.rawSet(controller.name, entry);
    }
    midi.rawSet("vendor", vendor);
}

// Adds the functions with which a script hands over its MIDI handlers. They store the handler in
// the host under its id; finaliseLoadV3 later copies it into the member that processMidiV3 calls.
// A handler stored after that copy does not reach the member.
void ScriptProcessor::bindMidiHandlerRegistration(Table& midi)
{
    auto registration = [this](Handler id) {
        return makeFunction([this, id](VariadicArgs args) {
            // A value that can't be called is refused here, at registration, and not when the
            // first event arrives. The host is looked up when the script makes this call: the
            // binding code is passed into the construction of m_host and must not use m_host
            // directly.
            Callable handler = Stack<Callable>::check(args.state(), args.first());
            m_host->registerEventHandler(id, m_host->engine.state().makeProtected(std::move(handler)));
        });
    };
    midi.rawSet("onNoteOn", registration(Handler::NoteOn));
    midi.rawSet("onNoteOff", registration(Handler::NoteOff));
    midi.rawSet("onMidiCC", registration(Handler::MidiCC));
    midi.rawSet("onPitchbend", registration(Handler::Pitchbend));
    midi.rawSet("onPerNoteController", registration(Handler::PerNoteController));
    midi.rawSet("onPerNotePitchbend", registration(Handler::PerNotePitchbend));
    midi.rawSet("onPerNoteManagement", registration(Handler::PerNoteManagement));
}

// Builds the tables of API V3 and then makes them visible to the script. exposeToEnvironment
// refers to tables by name, so it comes last, after the tables it lists have been set up.
void ScriptProcessor::bindApiV3(StateView state, Table& environment, std::vector<ModulePin> const& outputs)
{
    setTableReadonly(state, "midi", [this, state](Table& midi) {
        bindMidiSendFunctionsV3(state, midi);
        bindMidiHandlerRegistration(midi);
    });
    setTableReadonly(state, "callbacks", [this](Table& callbacks) {
        // The arguments are a delay, the function and then any number of values for it. The rest
        // list starts after the delay, so its first slot is the function and the slot after that
        // begins the values passed on to insert.
        callbacks.rawSet("add", makeFunction([this](double delay, VariadicArgs rest) {
                             lua_State* L = rest.state();
                             Callable function = Stack<Callable>::check(L, rest.first());
                             return m_callbacks.insert(m_stateStub, m_microsecondsPerFrame, delay,
                                                       m_host->engine.state().makeProtected(std::move(function)),
                                                       VariadicArgs(L, rest.first() + 1));
                         }));
        // A new delay counts from the current time, so the state stub and the frame length are
        // passed along; cancel and clear need neither.
        callbacks.rawSet("reschedule", makeFunction([this](std::uint64_t id, double delay) {
                             return m_callbacks.reschedule(m_stateStub, m_microsecondsPerFrame, id, delay);
                         }));
        callbacks.rawSet("cancel", makeFunction([this](std::uint64_t id) { return m_callbacks.cancel(id); }));
        callbacks.rawSet("clear", makeFunction([this] { m_callbacks.clear(); }));
    });
    extendReadonlyTable(state, "transport", [this](Table& transport) {
        // The frame the setters recompute from: the current one inside a block.
        auto currentFrame = [this]() -> std::optional<std::uint64_t> {
            // Both stubs are needed for the test. callScriptInit sets the state but leaves the
            // info null, so a setter called from the init handler gets no frame, just like one
            // called while the script loads.
            if (m_infoStub.info == nullptr || m_stateStub.state == nullptr) {
                return std::nullopt;
            }
            // process moves this offset to the frame of each tick or event before its handler
            // runs, so a change made in a handler takes effect from that handler's frame.
            return m_stateStub.state->offset;
        };
        // The handler goes through the host like the MIDI ones, but finaliseLoadV3 hands it to
        // m_grid instead of a member of the processor.
        transport.rawSet("onGridDivision", makeFunction([this](VariadicArgs args) {
                             Callable handler = Stack<Callable>::check(args.state(), args.first());
                             m_host->registerEventHandler(Handler::GridDivision,
                                                          m_host->engine.state().makeProtected(std::move(handler)));
                         }));
        transport.rawSet("setGridDivision", makeFunction([this, currentFrame](std::int64_t numerator,
                                                                              std::int64_t denominator) {
                             m_grid.division(numerator, denominator, currentFrame());
                         }));
        transport.rawSet("setGridOffset", makeFunction([this, currentFrame](std::int64_t numerator,
                                                                            std::int64_t denominator) {
                             m_grid.offset(numerator, denominator, currentFrame());
                         }));
    });
    bindTablesSharedByV2AndV3(state, outputs);
    exposeToEnvironment(state, environment, "callbacks", "conversions", "midi", "outputs", "signals", "timing",
                        "types");
}

// Runs the init handler and then takes the handlers the script registered out of the host, so that
// no lookup by id is needed while blocks are processed. If init fails and errors are tolerated,
// the copying still takes place, but process returns early because the script is inactive.
void ScriptProcessor::finaliseLoadV3(bool tolerateLoadErrors)
{
    if (!m_host) {
        return;
    }
    // A handler that was not registered becomes an empty Function, whose valid() is false; the
    // dispatching code tests that before calling.
    auto registered = [this](Handler id) { return m_host->getEventHandler(id).value_or(Function()); };
    // Init runs before the other handlers are fetched, so the fetch sees the host as init leaves
    // it. It may throw, which then ends the construction of the processor.
    callScriptInit(tolerateLoadErrors, registered(Handler::Init));
    m_onNoteOn = registered(Handler::NoteOn);
    m_onNoteOff = registered(Handler::NoteOff);
    m_onMidiCC = registered(Handler::MidiCC);
    m_onPitchbend = registered(Handler::Pitchbend);
    m_onTimeSignatureChanged = registered(Handler::TimeSignatureChange);
    m_onTempoChanged = registered(Handler::TempoChange);
    m_onPlayingStart = registered(Handler::PlayingStart);
    m_onPlayingStop = registered(Handler::PlayingStop);
    m_grid.handler(registered(Handler::GridDivision));
    m_onPerNoteController = registered(Handler::PerNoteController);
    m_onPerNotePitchbend = registered(Handler::PerNotePitchbend);
    m_onPerNoteManagement = registered(Handler::PerNoteManagement);
    m_parameterHandlers.reserve(m_parameters->size());
    // Handlers move from the parameter's id to its address as key, because processParameterChanged
    // has the parameter's pointer at hand. The addresses stay valid as m_parameters shares
    // ownership of the set.
    for (auto const& parameter : *m_parameters) {
        if (auto handler = m_host->getParameterHandler(parameter->id)) {
            m_parameterHandlers.insert(parameter.get(), std::move(*handler));
        }
    }
    // This must follow the loop, which still fetches parameter handlers from the host.
    m_host->closeParameterHandlers();
}

// Decodes one packet and calls the matching handler. False means that a handler failed and makes
// process abandon the block; packets without a handler, or of a kind not dealt with here, return
// true.
bool ScriptProcessor::processMidiV3(Event<UniversalMidiPacket> const& event)
{
    UniversalMidiPacket const packet = event.value;
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return true;
    }
    lua_Integer const note = ump::noteNumber(packet);
    lua_Integer const channel = ump::channel(packet);
    std::uint32_t const data = ump::data32(packet);
    // Makes a function that pushes the given values as integers, from left to right, and returns
    // how many it pushed. That count tells call how many arguments the handler gets, so it must
    // match the pushes exactly.
    auto integers = [](auto... values) {
        return [=](lua_State* L) {
            (lua_pushinteger(L, static_cast<lua_Integer>(values)), ...);
            return static_cast<int>(sizeof...(values));
        };
    };
    // Without a handler the short circuit yields true, so an event nobody listens to does not
    // count as a failure.
    auto dispatch = [this](Function const& handler, auto push) { return !handler.valid() || call(handler, push); };
    switch (ump::statusNibble(packet)) {
    case ump::status::registeredPerNoteController:
    case ump::status::assignablePerNoteController: {
        bool const registered = ump::statusNibble(packet) == ump::status::registeredPerNoteController;
        lua_Integer const index = ump::perNoteControllerIndex(packet);
        return dispatch(m_onPerNoteController, [=](lua_State* L) {
            // The inner function pushes four integers and its count is dropped; with the boolean
            // the handler gets five arguments.
            integers(note, index, data, channel)(L);
            lua_pushboolean(L, registered);
            return 5;
        });
    }
    case ump::status::perNotePitchBend: return dispatch(m_onPerNotePitchbend, integers(note, data, channel));
    case ump::status::noteOff:
    case ump::status::noteOn: {
        // The channel comes third here, ahead of the attribute type and data, whereas sendNoteOn
        // takes it last. A script that forwards a note must reorder its arguments.
        auto const push = integers(note, ump::velocity16(packet), channel, ump::attributeType(packet),
                                   ump::attributeData(packet));
        return dispatch(ump::statusNibble(packet) == ump::status::noteOn ? m_onNoteOn : m_onNoteOff, push);
    }
    case ump::status::controlChange: return dispatch(m_onMidiCC, integers(ump::index(packet), data, channel));
    case ump::status::pitchBend: return dispatch(m_onPitchbend, integers(data, channel));
    case ump::status::perNoteManagement: {
        std::uint32_t const flags = ump::optionFlags(packet);
        // The handler gets note, detach, reset and channel. Flags of 2 give true and false, flags
        // of 3 give true twice.
        return dispatch(m_onPerNoteManagement, [=](lua_State* L) {
            lua_pushinteger(L, note);
            lua_pushboolean(L, (flags & 2) != 0);
            lua_pushboolean(L, (flags & 1) != 0);
            lua_pushinteger(L, channel);
            return 4;
        });
    }
    default: return true;
    }
}

} // namespace Vesk::Engine
