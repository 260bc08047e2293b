// The script processor: construction and its failures, what reaches the
// handlers (decoding, clamping, transport changes), the order of handlers in
// a block, callbacks, publication, and a failing script stopping alone.

#include "Engine/Modules/ScriptModule.h"

#include "ScriptFixture.h"

#include <gmock/gmock.h>

#include <cmath>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {
namespace {

using ::testing::HasSubstr;

// Puts kLog in front of the script, so the script can call log(), whose output run.trace()
// returns. Each call adds its arguments separated by spaces and closes with "|", and floats carry
// an "f", as in "tempo 90f |". The prefix shifts every line number of the script that follows,
// which matters to tests that check an error's line.
std::string withLog(std::string const& script)
{
    return std::string(kLog) + script;
}

// Runs each script twice, once with errors leaving the constructor and once with them tolerated,
// so both ways of building a processor are held to the same table.
TEST(ScriptProcessor, ConstructionMatrix)
{
    struct Case {
        // Selects the script interface: version 2 finds its handlers as global functions with
        // fixed names, version 3 has the script register them through calls such as midi.onNoteOn.
        unsigned char api;
        char const* script;
        // Names the stage that decides the case. Compiles expects a ScriptSyntaxError, Fails
        // expects a ScriptRuntimeException from the top level or the init handler, and Succeeds
        // expects a running script.
        enum { Compiles, Fails, Succeeds } outcome;
        char const* message;
        std::uint64_t line;
    };
    // The callbacks.add rows pin down when a current time exists. At the top level of a V3 script
    // there is none and the call raises, while the same call inside either version's init handler
    // succeeds.
    Case const cases[] = {
        {2, "x = = 1", Case::Compiles, "unexpected symbol", 0},
        {3, "x = = 1", Case::Compiles, "unexpected symbol", 0},
        {2, "\nerror('top')", Case::Fails, "top", 2},
        {3, "\n\nerror('top')", Case::Fails, "top", 3},
        {2, "function init_processing()\n  error('init')\nend", Case::Fails, "init", 2},
        {3, "script.onInit(function()\n\n  error('init')\nend)", Case::Fails, "init", 3},
        {3, "callbacks.add(0, print)", Case::Fails, ScriptEngine::kNoCurrentTimeMessage, 1},
        {3, "script.onInit(function() callbacks.add(0, print) end)", Case::Succeeds, "", 0},
        {2, "function init_processing() callbacks.add(0, print) end", Case::Succeeds, "", 0},
        {2, "", Case::Succeeds, "", 0},
        {3, "", Case::Succeeds, "", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        // Errors not tolerated: the failure leaves the constructor.
        switch (c.outcome) {
        case Case::Compiles:
            try {
                ScriptRun run(c.script, c.api, {}, false);
                // Reached if the constructor did not throw. Without it a script that loads by
                // mistake would pass the case, since the checks on the exception sit in the catch
                // block.
                ADD_FAILURE() << "built";
            } catch (ScriptSyntaxError const& e) {
                EXPECT_EQ(e.line, 0u);
                EXPECT_THAT(e.message, HasSubstr(c.message));
            }
            break;
        case Case::Fails:
            try {
                ScriptRun run(c.script, c.api, {}, false);
                ADD_FAILURE() << "built";
            } catch (ScriptRuntimeException const& e) {
                EXPECT_EQ(e.line, c.line);
                EXPECT_THAT(e.what(), HasSubstr(c.message));
            }
            break;
        case Case::Succeeds: EXPECT_TRUE(ScriptRun(c.script, c.api, {}, false).processor->scriptActive()); break;
        }
        // Tolerated: always built, stopped unless it succeeds.
        ScriptRun tolerated(c.script, c.api, {}, true);
        EXPECT_EQ(tolerated.processor->scriptActive(), c.outcome == Case::Succeeds);
    }
}

// The script text can't compile, yet construction goes through because ScriptRun tolerates errors
// unless told otherwise. Pins and name must still be those of a working module, as they come from
// the items and not from the script.
TEST(ScriptProcessor, AStoppedProcessorDoesNothing)
{
    for (unsigned char api : {2, 3}) {
        ScriptRun run("this does not compile", api, Items::standard());
        EXPECT_EQ(run.processor->numMidiInputPins(), 1u);
        EXPECT_EQ(run.processor->numMidiOutputPins(), 2u);
        EXPECT_EQ(run.processor->name(), "Script");
        EXPECT_EQ(run.processor->numParameterInputPins(), 4u);
        EXPECT_EQ(run.processor->numParameterOutputPins(), 4u);
        // The arguments of packet() are the message's opcode, channel, the two index bytes, the
        // second word and, optionally, the message type. Here that is a note on, channel 0, note
        // 60, attribute type 0, and a 16-bit velocity of 1 in the upper half of the second word.
        run.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
        run.run();
        EXPECT_EQ(run.midiIn[0].size(), 1u); // not consumed
        EXPECT_TRUE(run.takeNotifications().empty());
        EXPECT_EQ(run.processor->framesProcessed(), 0u);
    }
}

// Transport handlers fire on a difference between a block's playhead and the one before it. Both
// script versions must give the same trace for the same steps.
TEST(ScriptProcessor, TransportChanges)
{
    std::string const v2 = withLog(
        "function onTimeSignatureChanged(n, d) log('ts', n, d) end\n"
        "function onTempoChanged(bpm) log('tempo', bpm) end\n"
        "function onPlayingStart() log('start') end\nfunction onPlayingStop() log('stop') end");
    std::string const v3 = withLog(
        "transport.onTimeSignatureChange(function(n, d) log('ts', n, d) end)\n"
        "transport.onTempoChange(function(bpm) log('tempo', bpm) end)\n"
        "transport.onPlayingStart(function() log('start') end)\ntransport.onPlayingStop(function() log('stop') end)");
    // One block's playhead. The denominator isn't set, so it keeps the default, which shows up as
    // the 4 in "ts 3 4".
    struct Step {
        bool playing;
        int numerator;
        double bpm;
        char const* trace; // the whole trace after the block
    };
    // Traces accumulate, so a row that repeats the text above it expects no handler call. The last
    // two rows follow from NaN comparing unequal to itself: a tempo of NaN counts as a change in
    // each block, even after another NaN.
    Step const steps[] = {
        {true, 4, 120, ""}, // the first playhead is only recorded, also when playing
        {true, 4, 120, ""},
        {true, 3, 120, "ts 3 4 |"},
        {true, 3, 120, "ts 3 4 |"},
        {true, 3, 90, "ts 3 4 |tempo 90f |"},
        {false, 3, 90, "ts 3 4 |tempo 90f |stop |"},
        {true, 3, 90, "ts 3 4 |tempo 90f |stop |start |"},
        {true, 3, NAN, "ts 3 4 |tempo 90f |stop |start |tempo nanf |"},
        {true, 3, NAN, "ts 3 4 |tempo 90f |stop |start |tempo nanf |tempo nanf |"},
    };
    // The version is held as an int and cast at the constructor, so the failure message prints it
    // as a number; an unsigned char would be streamed as a character.
    for (auto [api, script] : {std::pair{2, v2}, std::pair{3, v3}}) {
        ScriptRun run(script, static_cast<unsigned char>(api));
        run.run(); // no playhead: nothing
        for (auto const& step : steps) {
            Transport::PlayheadInfo playhead;
            playhead.isPlaying = step.playing;
            playhead.timeSignature.numerator = step.numerator;
            playhead.bpm = step.bpm;
            run.playhead = playhead;
            run.run();
            EXPECT_EQ(run.trace(), step.trace) << "API " << api;
        }
    }
    // Only a stop handler: the change to playing calls nothing.
    ScriptRun stopOnly(withLog("transport.onPlayingStop(function() log('stop') end)"), 3);
    // The first block records the stopped state, the second starts with no handler to call, and
    // the third stops. One "stop" in the trace shows that the unhandled start was still recorded
    // as the new state.
    for (bool playing : {false, true, false}) {
        Transport::PlayheadInfo playhead;
        playhead.isPlaying = playing;
        stopOnly.playhead = playhead;
        stopOnly.run();
    }
    EXPECT_EQ(stopOnly.trace(), "stop |");
}

// One packet and the full trace it must leave. An empty trace means that no handler logs anything;
// the packet has to be consumed all the same.
struct DecodeCase {
    UniversalMidiPacket packet;
    char const* trace;
};

void expectDecoding(unsigned char api, std::string const& handlers, std::vector<DecodeCase> const& cases)
{
    for (auto const& c : cases) {
        // A fresh processor for each packet keeps the trace limited to that packet, so the cases
        // don't depend on their order.
        ScriptRun run(withLog(handlers), api);
        run.midiIn[0].push_back(0, c.packet);
        run.run();
        EXPECT_EQ(run.trace(), c.trace) << std::hex << c.packet.word0 << " " << c.packet.word1;
        EXPECT_TRUE(run.midiIn[0].empty()); // consumed
    }
}

// V2 handlers receive values at MIDI 1.0 resolution and no channel. The expected numbers are the
// top bits of each field: velocity 0x8000 >> 9 is 64, controller 0xFE000000 >> 25 is 127, and
// pitch bend 0x80000000 >> 18 is 8192.
TEST(ScriptProcessor, V2Decoding)
{
    std::string const handlers =
        "function onNoteOn(n, v) log('on', n, v) end\nfunction onNoteOff(n, v) log('off', n, v) end\n"
        "function onMidiCC(c, v) log('cc', c, v) end\nfunction onPitchbend(v) log('bend', v) end";
    expectDecoding(2, handlers,
                   {
                       {packet(9, 3, 0xBC, 2, 0x8000u << 16), "on 60 64 |"}, // note masked to 7 bits
                       {packet(9, 0, 60, 0, 511u << 16), "on 60 0 |"},      // below 512: velocity 0, still a note on
                       {packet(8, 0, 61, 0, 0xFFFFu << 16), "off 61 127 |"},
                       {packet(0xB, 0, 7, 0, 0xFE000000u), "cc 7 127 |"},
                       {packet(0xE, 0, 0, 0, 0x80000000u), "bend 8192 |"},
                       {packet(0xE, 0, 0, 0, 0xFFFFFFFFu), "bend 16383 |"},
                       {packet(0xA, 0, 60, 0, 5), ""},
                       {packet(9, 0, 60, 0, 0, 2), ""}, // a MIDI 1.0 packet
                   });
    // Only onNoteOn defined: every other message is dropped.
    expectDecoding(2, "function onNoteOn(n, v) log('on', n, v) end",
                   {{packet(8, 0, 61, 0, 0xFFFFu << 16), ""}, {packet(0xB, 0, 7, 0, 5), ""}});
    // Tables without __call and other values are no handlers.
    expectDecoding(2, "onNoteOn = {}\nonNoteOff = 5", {{packet(9, 0, 60, 0, 1u << 16), ""}});
    // A callable table is one: a signal table, called with itself, then note and velocity.
    ScriptRun callable("onNoteOn = signals.f", 2, Items::standard());
    callable.midiIn[0].push_back(7, packet(9, 0, 60, 0, 1u << 16));
    callable.run();
    // The signal is its own first argument, so the note number becomes the value sent and the
    // velocity has no effect on it: one float of 60 on the first parameter output.
    ASSERT_EQ(callable.parametersOut[0].size(), 1u);
    EXPECT_EQ(callable.parametersOut[0].front().value, ParameterValue_T(DenormalisedValue<float>(60.0f)));
}

// V3 handlers receive values at full width, with the channel added. The handlers log "..." so that
// the trace shows the exact number and order of arguments, and an extra or missing one fails the
// case.
TEST(ScriptProcessor, V3Decoding)
{
    std::string const handlers =
        "midi.onNoteOn(function(...) log('on', ...) end)\nmidi.onNoteOff(function(...) log('off', ...) end)\n"
        "midi.onMidiCC(function(...) log('cc', ...) end)\nmidi.onPitchbend(function(...) log('bend', ...) end)\n"
        "midi.onPerNoteController(function(...) log('pnc', ...) end)\n"
        "midi.onPerNotePitchbend(function(...) log('pnb', ...) end)\n"
        "midi.onPerNoteManagement(function(...) log('pnm', ...) end)";
    // Reading the note off row: note 0xBC loses its top bit and gives 60, velocity 0x1234 is 4660,
    // then come channel 2, attribute type 3 and attribute value 0x56, which is 86. A controller
    // index is not masked (0xFF stays 255). The last argument of "pnc" tells opcode 0 from opcode
    // 1, and "pnm" splits its flags, bit 1 first: 3 gives true true, 1 gives false true.
    std::vector<DecodeCase> cases = {
        {packet(0, 2, 60, 5, 7), "pnc 60 5 7 2 true |"},
        {packet(1, 2, 60, 5, 7), "pnc 60 5 7 2 false |"},
        {packet(6, 2, 60, 0, 123), "pnb 60 123 2 |"},
        {packet(8, 2, 0xBC, 3, (0x1234u << 16) | 0x56), "off 60 4660 2 3 86 |"},
        {packet(9, 15, 60, 0, 0), "on 60 0 15 0 0 |"},
        {packet(0xB, 1, 0xFF, 0, 0xFFFFFFFFu), "cc 255 4294967295 1 |"},
        {packet(0xE, 0, 0, 0, 0x80000000u), "bend 2147483648 0 |"},
        {packet(0xF, 4, 60, 3, 0), "pnm 60 true true 4 |"},
        {packet(0xF, 4, 60, 1, 0), "pnm 60 false true 4 |"},
        {packet(9, 0, 60, 0, 1u << 16, 2), ""},
    };
    // Opcodes without a V3 handler. They must leave no trace, and expectDecoding also requires
    // that they are taken from the input.
    for (std::uint32_t ignored : {2u, 3u, 4u, 5u, 7u, 0xAu, 0xCu, 0xDu}) {
        cases.push_back({packet(ignored, 0, 60, 0, 5), ""});
    }
    // Assembled by hand to set the group bits, here group 7, which must not change what the
    // handler sees.
    cases.push_back({{(4u << 28) | (7u << 24) | (9u << 20) | (60u << 8), 1u << 16}, "on 60 1 0 0 0 |"}); // any group
    expectDecoding(3, handlers, cases);
}

// The inputs lie beyond the ranges of the standard items: 12 becomes 10, 9 becomes 5 and choice 7
// becomes 2. The handler's argument, the value read through the parameters table and the stored
// value must agree on the clamped number.
TEST(ScriptProcessor, ParametersAreClampedPerKind)
{
    std::string const v2 = withLog(
        "function onParameterChanged_level(v) log('level', v) end\nfunction onParameterChanged_steps(v) log('steps', v) end\n"
        "function onParameterChanged_mode(v) log('mode', v) end\nfunction onParameterChanged_on(v) log('on', v) end\n"
        "function onNoteOn() log('note', parameters.level, parameters.mode) end");
    std::string const v3 = withLog(
        "for _, id in ipairs({'level', 'steps', 'mode', 'on'}) do\n"
        "  parameters.onChange(id, function(v) log(id, v) end)\nend\n"
        "midi.onNoteOn(function() log('note', parameters.level, parameters.mode) end)");
    for (auto [api, script] : {std::pair{2, v2}, std::pair{3, v3}}) {
        ScriptRun run(script, static_cast<unsigned char>(api), Items::standard());
        // The four inputs and the note share frame 4. Since the note handler logs "10f 2", the
        // parameters must be stored and reported before a MIDI event at the same frame is handled.
        run.parametersIn[0].push_back(4, ParameterValue_T(DenormalisedValue<float>(12.0f)));
        run.parametersIn[1].push_back(4, ParameterValue_T(9));
        run.parametersIn[2].push_back(4, ParameterValue_T(7u));
        run.parametersIn[3].push_back(4, ParameterValue_T(true));
        run.midiIn[0].push_back(4, packet(9, 0, 60, 0, 1u << 16)); // after the changes at the same frame
        run.run();
        EXPECT_EQ(run.trace(), "level 10f |steps 5 |mode 2 |on true |note 10f 2 |") << "API " << api;
        auto const& p = *run.items.parameters;
        // The stored audio value is checked as well as the trace, because other readers of the
        // parameter would see this one.
        EXPECT_EQ(static_cast<FloatParameter&>(*p[0]).audioValue.load(), 10.0f);
        EXPECT_EQ(static_cast<EnumParameter&>(*p[2]).audioValue.load(), 2u);
        // Each change is published once, at the end of the block.
        int changed = 0;
        // Counts the change notifications of all four value types, so the expected 4 means one for
        // each parameter, with no second report of the unclamped value.
        for (auto const& n : run.takeNotifications()) {
            changed += boost::variant2::holds_alternative<RealtimeParameterChanged<DenormalisedValue<float>>>(n) ||
                       boost::variant2::holds_alternative<RealtimeParameterChanged<int>>(n) ||
                       boost::variant2::holds_alternative<RealtimeParameterChanged<unsigned>>(n) ||
                       boost::variant2::holds_alternative<RealtimeParameterChanged<bool>>(n);
        }
        EXPECT_EQ(changed, 4);
        run.run();
        EXPECT_TRUE(run.takeNotifications().empty()); // nothing changed
    }
}

// At 48000 Hz a frame lasts 20.8333 us; timing reports microseconds.
TEST(ScriptProcessor, CallbacksArePlacedAndRounded)
{
    // Note 60 adds a callback 1000 us ahead, which is 48 frames, and passes 7 through as its
    // argument. Note 61 adds nothing and marks the order at frame 58, and note 62 adds one with no
    // delay.
    std::string const v2 = withLog(
        "function onNoteOn(n)\n  log('note', n, timing.currentTimeInMicroseconds())\n"
        "  if n == 60 then callbacks.add(1000, function(x) log('cb', x, timing.currentTimeInMicroseconds()) end, 7)\n"
        "  elseif n == 62 then callbacks.add(0, function() log('now', timing.currentTimeInMicroseconds()) end) end\nend");
    ScriptRun run(v2, 2);
    run.midiIn[0].push_back(10, packet(9, 0, 60, 0, 1u << 16));
    run.midiIn[0].push_back(58, packet(9, 0, 61, 0, 1u << 16));
    run.midiIn[0].push_back(100, packet(9, 0, 62, 0, 1u << 16));
    run.run();
    // 1000 us after frame 10 is frame 58 (1208 us), before the note there; a
    // zero delay from the last note runs at the end of the block.
    EXPECT_EQ(run.trace(), "note 60 208 |cb 7 1208 |note 61 1208 |note 62 2083 |now 2083 |");

    // V3: ids, reschedule measures from now, cancel, and the rounding.
    std::string const v3 = withLog(
        "local period = 1000000 / 48000\n"
        "midi.onNoteOn(function()\n"
        "  local t = function(tag) log(tag, timing.currentTimeInMicroseconds()) end\n"
        "  log('ids', callbacks.add(20.8333, t, 'one'), callbacks.add(period / 2, t, 'half'),\n"
        "      callbacks.add(period * 3, t, 'moved'), callbacks.add(period, t, 'cancelled'))\n"
        "  log(callbacks.reschedule(3, period * 5), callbacks.cancel(4), callbacks.cancel(4), callbacks.reschedule(99, 0))\n"
        "end)");
    ScriptRun ids(v3, 3);
    ids.midiIn[0].push_back(3, packet(9, 0, 60, 0, 1u << 16));
    ids.run();
    // frame 3 is 63 us; one frame later 83; half a frame rounds up to 83 too;
    // the moved one lands at frame 8 (167 us).
    EXPECT_EQ(ids.trace(), "ids 1 2 3 4 |true true false false |one 83 |half 83 |moved 167 |");
}

// Covers callbacks added during init, and what reschedule, cancel and clear do from inside a
// running callback and from a handler.
TEST(ScriptProcessor, V3Callbacks)
{
    // The id is declared on its own line so that the callback captures the local. With "local id =
    // callbacks.add(...)" the function would refer to a global id, because a Lua local comes into
    // scope after its initialiser.
    std::string const script = withLog(
        "script.onInit(function()\n"
        "  log('init', timing.currentTimeInMicroseconds(), callbacks.add(1000000 / 48000 * 2, function() log('at 2') end))\n"
        "end)\n"
        "midi.onNoteOn(function(n)\n"
        "  if n == 60 then\n"
        "    local id\n"
        "    id = callbacks.add(0, function() log('running', callbacks.reschedule(id, 0), callbacks.cancel(id)); callbacks.clear() end)\n"
        "    callbacks.add(0, function() log('cleared') end)\n"
        "  else\n"
        "    callbacks.add(0, function() log('kept') end)\n"
        "    callbacks.clear()\n"
        "  end\n"
        "end)");
    ScriptRun run(script, 3);
    // The init handler has already run when the constructor returns, at time 0, and its callback
    // got id 1. The callback itself waits for the first block, where it runs at frame 2, ahead of
    // the notes.
    EXPECT_EQ(run.trace(), "init 0 1 |");
    run.midiIn[0].push_back(5, packet(9, 0, 60, 0, 1u << 16));
    run.midiIn[0].push_back(6, packet(9, 0, 61, 0, 1u << 16));
    run.run();
    // The running callback can't be moved or cancelled; clear from it spares
    // it and removes the one after it; clear from a handler removes all.
    EXPECT_EQ(run.trace(), "init 0 1 |at 2 |running false false |");
}

// Brings a due callback, a grid tick and two notes together at frame 240. The 'due' callback is
// added at frame 100 with a delay of 240 - 100 = 140 frames.
TEST(ScriptProcessor, AtOneFrameCallbacksThenGridThenEvents)
{
    std::string const script = withLog(
        "transport.onGridDivision(function(k) log('tick', k) end)\n"
        "midi.onNoteOn(function(n)\n"
        "  log('note', n)\n"
        "  if n == 60 then callbacks.add(0, function() log('zero') end) end\n"
        "  if n == 59 then callbacks.add(1000000 / 48000 * (240 - 100), function() log('due') end) end\n"
        "end)");
    ScriptRun run(script, 3);
    Transport::PlayheadInfo playhead;
    playhead.isPlaying = true;
    playhead.bpm = 120;
    playhead.beatsPerSecond = 2;
    // At 2 beats per second and 48000 Hz a beat lasts 24000 frames, so the missing 0.01 beat is
    // 240 frames.
    playhead.ppqPosition = 1.99; // tick 2 at frame 240 of a 480-frame block
    run.playhead = playhead;
    // A block of one frame holds no tick, because position 2 is still 240 frames away. The next
    // block is given the same position again, so the distance to the tick stays 240.
    run.run(1); // records the transport
    run.takeNotifications();
    playhead.ppqPosition = 1.99;
    run.playhead = playhead;
    run.midiIn[0].push_back(100, packet(9, 0, 59, 0, 1u << 16));
    run.midiIn[0].push_back(240, packet(9, 0, 60, 0, 1u << 16));
    run.midiIn[0].push_back(240, packet(9, 0, 61, 0, 1u << 16));
    run.run(480);
    // "zero" stands between the two notes of frame 240: a callback added without delay by one
    // event runs before the next event, even when both have the same frame.
    EXPECT_EQ(run.trace(), "note 59 |due |tick 2 |note 60 |zero |note 61 |");
}

TEST(ScriptProcessor, AnErrorStopsTheScriptAndItsBlock)
{
    // The second of three events fails: the third is not handled, nothing of
    // the block is published, and later blocks do nothing.
    for (unsigned char api : {2, 3}) {
        // The shared body starts at the parameter list, so both versions can put their own opening
        // in front of it and still have error() in the same line. The indicator is written before
        // the error, which leaves a change that would show if the block were published.
        std::string const handler = "(n)\n  indicators.count = n\n  log(n)\n  if n == 61 then\n    error('broken ' .. n)\n  end\nend";
        std::string const script = api == 2 ? withLog("function onNoteOn" + handler + "\nfunction onPlayingStart() log('start') end")
                                            : withLog("midi.onNoteOn(function" + handler + ")\ntransport.onPlayingStart(function() log('start') end)");
        ScriptRun run(script, api, Items::standard());
        // Notes 60, 61 and 62 arrive at frames 1, 2 and 3.
        for (std::uint32_t note : {60u, 61u, 62u}) {
            run.midiIn[0].push_back(note - 59, packet(9, 0, note, 0, 1u << 16));
        }
        run.run();
        auto const notifications = run.takeNotifications();
        // One notification, the error, shows that the changes to the indicator were held back.
        ASSERT_EQ(notifications.size(), 1u);
        auto const* error = boost::variant2::get_if<LuaScriptError>(&notifications[0]);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->module, ScriptRun::module());
        EXPECT_THAT(std::string(error->message.view()), HasSubstr("broken 61"));
        EXPECT_EQ(error->line, 15u); // kLog takes 10 lines, then the handler's fifth
        EXPECT_EQ(run.trace(), "60 |61 |");
        EXPECT_FALSE(run.processor->scriptActive());
        EXPECT_EQ(run.processor->framesProcessed(), 0u);

        // A stopped playhead and then a playing one would make a live script log "start". The
        // first of the two blocks is needed because a first playhead is recorded without calling a
        // handler.
        Transport::PlayheadInfo playhead;
        run.playhead = playhead;
        run.run();
        playhead.isPlaying = true;
        run.playhead = playhead;
        run.run();
        EXPECT_EQ(run.trace(), "60 |61 |");
        EXPECT_TRUE(run.takeNotifications().empty());
    }
}

// The callback is due at frame 48, after the block's one event at frame 0, so it runs in the
// stretch between the last event and the end of the block. An error there differs from one during
// the events: the indicator is still published, after the error, and the block's 128 frames count
// as processed.
TEST(ScriptProcessor, AnErrorInTheLastCallbacksStillPublishes)
{
    ScriptRun run("function onNoteOn() indicators.count = 3; callbacks.add(1000, function() error('late') end) end", 2,
                  Items::standard());
    run.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
    run.run();
    auto const notifications = run.takeNotifications();
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_TRUE(boost::variant2::holds_alternative<LuaScriptError>(notifications[0]));
    EXPECT_TRUE(boost::variant2::holds_alternative<RealtimeObservableChanged<int>>(notifications[1]));
    EXPECT_EQ(run.processor->framesProcessed(), 128u);
}

TEST(ScriptProcessor, IndicatorsArePublishedAtTheEndOfTheBlock)
{
    // Scripts have no way to write an array indicator yet: the test writes
    // its bytes as a script would, during the block.
    ScriptRun run("function onNoteOn(n)\n  indicators.count = n - 55\nend", 2, Items::standard());
    // The cast relies on the array being the second of the standard observables. Entries 0, 3, 6
    // and so on up to 57 are set, 20 in all.
    auto& keys = static_cast<ArrayObservable&>(*(*run.items.observables)[1]);
    for (int i = 0; i < 20; ++i) {
        keys.audioValue[static_cast<std::size_t>(i * 3)] = 1;
    }
    // Drains the notifications and reduces them to a list: the number of entries for an array
    // change, -1 for a change of the integer indicator. Other notifications are ignored.
    auto deltas = [&] {
        std::vector<int> sizes;
        for (auto const& n : run.takeNotifications()) {
            if (auto const* d = boost::variant2::get_if<RealtimeObservableChanged<ArrayObservable::Delta>>(&n)) {
                sizes.push_back(d->value.size);
            } else if (boost::variant2::holds_alternative<RealtimeObservableChanged<int>>(n)) {
                sizes.push_back(-1);
            }
        }
        return sizes;
    };
    run.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
    run.run();
    // The 20 changed entries arrive as two deltas because one holds up to 16. The -1 is the count,
    // 60 - 55 = 5.
    EXPECT_EQ(deltas(), (std::vector<int>{-1, 16, 4}));
    // 3 -> 5 -> 3 within one block: no change at its end.
    run.midiIn[0].push_back(0, packet(9, 0, 58, 0, 1u << 16));
    // The count enters this block as 5, note 58 sets it to 3 and note 60 sets it to 5 again.
    // Publication compares the value at the end of the block with the last one reported, so the
    // steps between are not seen.
    run.midiIn[0].push_back(1, packet(9, 0, 60, 0, 1u << 16));
    run.run();
    EXPECT_EQ(deltas(), std::vector<int>{}); // back to 5 by the end; the array did not change
}

TEST(ScriptProcessor, V3Registration)
{
    struct Case {
        char const* script;
        char const* error;
    };
    // A null error means that the script must load. Surplus arguments are ignored, a missing
    // argument is accepted here, and a table needs a metatable that makes it callable.
    // Registrations from the init handler and from the top level share one place for each kind.
    Case const cases[] = {
        {"midi.onNoteOn(print)\nmidi.onNoteOn(print)", "A handler is already registered"},
        {"transport.onGridDivision(print)\ntransport.onGridDivision(print)", "A handler is already registered"},
        {"midi.onNoteOn(42)", "must be a function or table or a userdata"},
        {"midi.onNoteOn({})", "value is not a function and does not have overriden metatable"},
        {"midi.onPerNoteManagement('x')", "must be a function or table or a userdata"},
        {"midi.onNoteOn(print, 42)\nmidi.onNoteOff(print)", nullptr},
        {"midi.onNoteOn()", nullptr},
        {"script.onInit(function() midi.onNoteOn(print) end)\nmidi.onNoteOn(print)", "A handler is already registered"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            ScriptRun run(c.script, 3, {}, false);
            // Fails when a script that should be rejected loads; the check in the catch block
            // covers the opposite case.
            EXPECT_EQ(c.error, nullptr) << "loaded";
        } catch (ScriptRuntimeException const& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.error));
        }
    }

    // In force from the init handler; from a note handler never, and a
    // second one of a kind raises the error.
    ScriptRun run(withLog("script.onInit(function() midi.onNoteOff(function() log('off') end) end)\n"
                          "midi.onNoteOn(function(n)\n  log('on')\n  midi.onMidiCC(function() log('cc') end)\n"
                          "  if n == 61 then midi.onMidiCC(print) end\nend)"),
                  3);
    // The note off at frame 1 reaches the handler registered during init. The controller at frame
    // 2 logs nothing, although the note on before it registered a handler for it.
    run.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
    run.midiIn[0].push_back(1, packet(8, 0, 60, 0, 0));
    run.midiIn[0].push_back(2, packet(0xB, 0, 1, 0, 0));
    run.run();
    EXPECT_EQ(run.trace(), "on |off |");
    // Note 61 calls onMidiCC twice in one handler, so a second registration of the same kind is
    // certain.
    run.midiIn[0].push_back(0, packet(9, 0, 61, 0, 1u << 16));
    run.run();
    auto const errors = run.takeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(std::string(errors[0].message.view()), HasSubstr("A handler is already registered"));

    // A registered nil fails when its message arrives.
    ScriptRun nil("midi.onNoteOn()", 3);
    nil.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
    nil.run();
    EXPECT_EQ(nil.takeErrors().size(), 1u);
    EXPECT_FALSE(nil.processor->scriptActive());
}

// Inside the grid handler a new division applies to the block's next ticks
// at once; everything a handler may call runs without allocating (the
// fixture's trap checks each block).
TEST(ScriptProcessor, GridChangesInABlockAndEveryCallWithoutAllocation)
{
    // The note handler calls into each group of script functions in one go. Its first two
    // callbacks are removed by cancel or clear, as is the moved one, so the sends that remain can
    // be counted exactly.
    ScriptRun run(withLog("transport.onGridDivision(function(k)\n"
                          "  log('tick', transport.timeInQuarterNotes())\n"
                          "  if k == 2 then transport.setGridDivision(1, 8) end\n"
                          "  transport.setGridOffset(0, 1)\n"
                          "end)\n"
                          "midi.onNoteOn(function(n, v, c)\n"
                          "  local x = midi.controllerFromNormalised(0.5) + midi.velocityToMidi1(v) + midi.velocityFromMidi1(3)\n"
                          "    + midi.ccValueToMidi1(x or 1) + midi.ccValueFromMidi1(5) + midi.pitchbendToMidi1(7)\n"
                          "    + midi.pitchbendFromMidi1(9) + math.floor(midi.normalisedVelocity(v) * 10)\n"
                          "    + math.floor(conversions.toDecibels(2)) + timing.currentTimeInMicroseconds()\n"
                          "  parameters.steps = 3; parameters.level = 2.5; indicators.count = 9\n"
                          "  signals.f(1.5); signals.i(2); signals.e(3); signals.b(true)\n"
                          "  local id = callbacks.add(10, function(a) midi.sendPitchbend(outputs.all, a, c) end, x)\n"
                          "  callbacks.reschedule(id, 20); callbacks.cancel(callbacks.add(0, print)); callbacks.add(0, print)\n"
                          "  callbacks.clear(); callbacks.add(30, function() midi.sendMidiCC(1, 1, 2, c) end)\n"
                          "  midi.sendNoteOn(outputs.all, n, v, 0, 0, c); midi.sendPerNoteController(2, n, midi.vendor.Volume, 5, c)\n"
                          "  midi.sendPerNotePitchbend(1, n, 6, c); midi.sendPerNoteManagement(1, n, {reset = true}, c)\n"
                          "end)"),
                  3, Items::standard());
    Transport::PlayheadInfo playhead;
    playhead.isPlaying = true;
    playhead.ppqPosition = 1.5;
    run.playhead = playhead;
    run.midiIn[0].push_back(3, packet(9, 1, 60, 0, 1u << 16));
    run.run(48000); // 1.5 .. 3.5 quarter notes
    EXPECT_TRUE(run.takeErrors().empty());
    // The handler switches from quarters to eighths at tick 2, so the next tick is 2.5 and not 3.
    // Position 3.5 is the end of the block and belongs to the next one.
    EXPECT_EQ(run.trace(), "tick 2f |tick 2.5f |tick 3f |");
    // The first output gets the note on, the per-note pitch bend, the per-note management and the
    // controller from the last callback. The second gets the note on and the per-note controller.
    // Scripts number outputs from 1, so their output 1 is sent(0). A pitch bend that survived
    // clear() would add one to each.
    EXPECT_EQ(run.sent(0).size(), 4u);
    EXPECT_EQ(run.sent(1).size(), 2u);
    EXPECT_EQ(run.parametersOut[0].size(), 1u);
}

TEST(ScriptProcessor, AGridHandlerErrorStopsTheScript)
{
    // The indicator is set before the error, so the single notification below shows that an error
    // in a grid handler holds back the block's changes, as one in a note handler does.
    ScriptRun run("transport.onGridDivision(function(k) indicators.count = 7; error('grid ' .. k) end)", 3,
                  Items::standard());
    Transport::PlayheadInfo playhead;
    playhead.isPlaying = true;
    run.playhead = playhead;
    // Unlike the transport change handlers, the grid handler is called in the first block that has
    // a playhead.
    run.run(); // the first tick, at position 0
    auto const notifications = run.takeNotifications();
    ASSERT_EQ(notifications.size(), 1u); // no report of the indicator
    auto const* error = boost::variant2::get_if<LuaScriptError>(&notifications[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(std::string(error->message.view()), HasSubstr("grid 0"));
    EXPECT_FALSE(run.processor->scriptActive());
}

// One budget per block: 256 events whose handler each use 60 % of a budget
// end with the budget's error in the second call, not after 256 calls.
TEST(ScriptProcessor, OneInstructionBudgetPerBlock)
{
    ScriptRun run("calls = 0\nfunction onNoteOn()\n  calls = calls + 1\n  for i = 1, 30000000 do end\nend", 2);
    // One note for each frame of the default block. The second call already passes the budget, at
    // 120 %, so the remaining notes must not reach the handler.
    for (std::uint64_t i = 0; i < 128; ++i) {
        run.midiIn[0].push_back(i, packet(9, 0, 60, 0, 1u << 16));
    }
    run.run();
    auto const errors = run.takeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(std::string(errors[0].message.view()), HasSubstr(ScriptEngine::kInstructionBudgetMessage));
    // The counter is a Lua global so that it can be read from here, and it is raised before the
    // loop, so the interrupted call is included in the 2.
    EXPECT_EQ(run.processor->scriptHost()->environment.get<std::int64_t>("calls"), 2);
}

TEST(ScriptProcessor, AZeroFrameBlockDispatchesItsEventsOnly)
{
    ScriptRun run(withLog("midi.onNoteOn(function(n) log(n); callbacks.add(0, function() log('cb') end) end)\n"
                          "transport.onGridDivision(function(k) log('tick', k) end)"),
                  3);
    Transport::PlayheadInfo playhead;
    playhead.isPlaying = true;
    run.playhead = playhead;
    run.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
    run.midiIn[0].push_back(0, packet(9, 0, 61, 0, 1u << 16));
    run.run(0);
    // The callback of note 60 runs before note 61 as in any block. The callback of note 61 does
    // not run, because there is no stretch after the last event, and the tick due at position 0 is
    // left out as well.
    EXPECT_EQ(run.trace(), "60 |cb |61 |");
    EXPECT_EQ(run.processor->framesProcessed(), 0u);
}

TEST(ScriptProcessor, TheDefaultScriptPassesEveryHandledMessage)
{
    ScriptRun run(std::string(defaultUserScript), 3);
    // Covers both ends of the value ranges, attribute types with data, different channels and all
    // four combinations of the management flags, so that a field lost or rounded on the way
    // through the script shows.
    std::vector<UniversalMidiPacket> const handled = {
        packet(9, 0, 60, 0, 0x80000000u),      packet(9, 15, 127, 3, (0xFFFFu << 16) | 0x1234),
        packet(9, 7, 0, 1, 0),                 packet(8, 3, 61, 0, 0x12345678u),
        packet(8, 9, 1, 2, 0xFFFFFFFFu),       packet(0xB, 1, 7, 0, 0xFFFFFFFFu),
        packet(0xB, 14, 127, 0, 0),            packet(0xE, 2, 0, 0, 0x80000000u),
        packet(0xE, 11, 0, 0, 0x00000001u),    packet(0, 4, 60, 100, 0xDEADBEEFu),
        packet(1, 5, 60, 255, 7),              packet(6, 6, 64, 0, 0x7FFFFFFFu),
        packet(0xF, 8, 60, 3, 0),              packet(0xF, 8, 60, 2, 0),
        packet(0xF, 8, 60, 1, 0),              packet(0xF, 8, 60, 0, 0),
    };
    // Each message gets its own frame, and the handled ones come first. Their index is therefore
    // also their frame, which the time check at the end uses.
    std::uint64_t frame = 0;
    for (auto const& p : handled) {
        run.midiIn[0].push_back(frame++, p);
    }
    for (std::uint32_t ignored : {2u, 3u, 4u, 5u, 7u, 0xAu, 0xCu, 0xDu}) {
        run.midiIn[0].push_back(frame++, packet(ignored, 0, 60, 0, 5));
    }
    run.midiIn[0].push_back(frame++, packet(9, 0, 60, 0, 1u << 16, 2)); // MIDI 1.0 packets do not leave either
    run.run();
    EXPECT_TRUE(run.takeErrors().empty());
    auto const sent = run.sent();
    // An equal count shows that nothing was doubled and that none of the ignored packets left. It
    // is asserted, as the loop below indexes sent by the positions in handled.
    ASSERT_EQ(sent.size(), handled.size());
    for (std::size_t i = 0; i < handled.size(); ++i) {
        EXPECT_EQ(sent[i].value, handled[i]) << i;
        EXPECT_EQ(sent[i].time, i);
    }
}

} // namespace
} // namespace Vesk::Engine::Testing
