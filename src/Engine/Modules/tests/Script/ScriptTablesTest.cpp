// The tables both APIs share (signals, outputs, timing, conversions, types)
// at the three places a script runs: its top level, its initialisation
// handler and a block.

#include "ScriptFixture.h"

#include <gmock/gmock.h>

#include <string>

namespace Vesk::Engine::Testing {
namespace {

using ::testing::HasSubstr;

constexpr char const* kNoTime = "Cannot use functions that depend on the current time while the script is loading.";
// Seen only from the initialisation handler; at the top level the same send fails with the message
// above.
constexpr char const* kNoSignals = "Cannot interact with signals from init_processing";

/// The error of `code` run at one place of a V3 and of a V2 script, "" when it succeeds.
std::string failure(std::string const& code, int place, unsigned char api)
{
    std::string script;
    // 0 is the top level, 1 the initialisation handler and anything else a note-on handler. V3
    // registers its handlers through a call, V2 defines global functions with fixed names.
    switch (place) {
    case 0: script = code; break;
    case 1: script = api == 3 ? "script.onInit(function()\n" + code + "\nend)" : "function init_processing()\n" + code + "\nend"; break;
    default: script = api == 3 ? "midi.onNoteOn(function()\n" + code + "\nend)" : "function onNoteOn()\n" + code + "\nend"; break;
    }
    try {
        ScriptRun run(script, api, Items::standard(), false);
        // For the first two places the code already ran inside the constructor, so getting here
        // means it succeeded. Handler code has not run yet and needs a note.
        if (place < 2) {
            return "";
        }
        run.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
        run.run();
        auto const errors = run.takeErrors();
        // Errors in a block are collected instead of thrown, so they are read here, while loading
        // errors arrive in the catch below. The text is copied because `errors` ends with this
        // scope.
        return errors.empty() ? "" : std::string(errors.front().message.view());
    } catch (ScriptRuntimeException const& e) {
        return e.what();
    }
}

TEST(ScriptTables, AtTopLevelInInitAndInABlock)
{
    struct Case {
        char const* code;
        // An empty string means success. `init` and `block` may be null, which stands for the same
        // result as `top`.
        char const* top;
        char const* init;
        char const* block;
    };
    // Arguments are checked before the place: 1e39 overflows a float to infinity and is reported
    // as 'inf' even at the top level, where a valid value would fail for lack of a time. In
    // toDecibels, zero and negative input give the floor of -138 and NaN stays NaN, which the
    // comparison of d(0/0) with itself relies on.
    Case const cases[] = {
        {"signals.f(1)", kNoTime, kNoSignals, ""},
        {"signals[4](true)", kNoTime, kNoSignals, ""},
        {"assert(timing.currentTimeInMicroseconds() == 0)", kNoTime, "", ""},
        {"signals.f(1e39)", "Attempted to send 'inf' via signal", "Attempted to send 'inf' via signal",
         "Attempted to send 'inf' via signal"},
        {"signals.f(-1e39)", "Attempted to send '-inf' via signal", "Attempted to send '-inf' via signal",
         "Attempted to send '-inf' via signal"},
        {"signals.f.normalised(0/0)", "Attempted to send 'nan' via signal", "Attempted to send 'nan' via signal",
         "Attempted to send 'nan' via signal"},
        {"signals.i(2.0)", "not a numeric type that fits exactly an integer", "not a numeric type that fits exactly an integer",
         "not a numeric type that fits exactly an integer"},
        {"signals.b(1)", "not a boolean", "not a boolean", "not a boolean"},
        {"signals.b(nil)", "not a boolean", "not a boolean", "not a boolean"},
        {"signals.f:absolute(2)", "not a numeric type", "not a numeric type", "not a numeric type"},
        {"assert(signals.i.normalised == nil and signals.f.normalised ~= nil and signals.add() == nil)", "", "", ""},
        {"assert(outputs.count == 2 and outputs.MO1 == 1 and outputs.MO2 == 2 and #outputs.all == 2 and outputs.all[2] == 2)",
         "", "", ""},
        {"assert(outputs.add('x', 'y') == nil and types.Gain == nil and next(types) == nil)", "", "", ""},
        {"local d = conversions.toDecibels\n"
         "assert(d(1) == 0 and d(10) == 20 and math.abs(d(0.5) + 6.0206) < 1e-4 and math.abs(d(1e-6) + 120) < 1e-9)\n"
         "assert(d(1.25893e-7) == -138 and d(0) == -138 and d(-2) == -138 and d(0/0) ~= d(0/0))",
         "", "", ""},
        {"signals.x = 1", "Cannot write \"x\" in readonly table \"signals\"", nullptr, nullptr},
        {"outputs.count = 1", "Cannot overwrite \"count\" in readonly table \"outputs\"", nullptr, nullptr},
        {"timing.x = 1", "Cannot write \"x\" in readonly table \"timing\"", nullptr, nullptr},
        {"conversions.toDecibels = 1", "Cannot overwrite \"toDecibels\" in readonly table \"conversions\"", nullptr, nullptr},
        {"types.Gain = 1", "Cannot write \"Gain\" in readonly table \"types\"", nullptr, nullptr},
        {"midi.sendNoteOn = 1", "Cannot overwrite \"sendNoteOn\" in readonly table \"midi\"", nullptr, nullptr},
        {"callbacks.add = 1", "Cannot overwrite \"add\" in readonly table \"callbacks\"", nullptr, nullptr},
    };
    for (unsigned char api : {2, 3}) {
        for (auto const& c : cases) {
            char const* expected[] = {c.top, c.init, c.block};
            for (int place = 0; place < 3; ++place) {
                char const* want = expected[place] != nullptr ? expected[place] : expected[0];
                std::string const got = failure(c.code, place, api);
                // Success needs its own comparison, since HasSubstr("") would match any error
                // text.
                if (*want == '\0') {
                    EXPECT_EQ(got, "") << c.code << " at " << place << ", API " << int(api);
                } else {
                    EXPECT_THAT(got, HasSubstr(want)) << c.code << " at " << place << ", API " << int(api);
                }
            }
        }
    }
}

TEST(ScriptTables, SignalsSendTheirValuesUnchanged)
{
    // Name and number reach the same signal: signals[1] is f and signals[3] is e. The plain call
    // and `absolute` give the same kind of value, while `normalised` marks it as normalised and
    // does not clamp 1.5.
    ScriptRun run("midi.onNoteOn(function()\n"
                  "  signals.f(3); signals[1](4.5); signals.f.normalised(1.5); signals.f.absolute(-2)\n"
                  "  signals.i(4294967301); signals.i.absolute(-7)\n"
                  "  signals.e(-1); signals[3](2)\n"
                  "  signals.b(true); signals.b.absolute(false)\n"
                  "end)",
                  3, Items::standard());
    run.midiIn[0].push_back(9, packet(9, 0, 60, 0, 1u << 16));
    run.run();
    EXPECT_TRUE(run.takeErrors().empty());
    // Collects one output's values in order and checks on the way that they carry the frame of the
    // triggering note.
    auto values = [&](std::size_t output) {
        std::vector<ParameterValue_T> list;
        for (auto const& e : run.parametersOut[output]) {
            EXPECT_EQ(e.time, 9u);
            list.push_back(e.value);
        }
        return list;
    };
    using F = DenormalisedValue<float>;
    EXPECT_EQ(values(0), (std::vector<ParameterValue_T>{F(3.0f), F(4.5f), NormalisedValue(1.5f), F(-2.0f)}));
    // 4294967301 is 2^32 + 5 and is cut to 32 bits, leaving 5.
    EXPECT_EQ(values(1), (std::vector<ParameterValue_T>{5, -7}));
    // Enumeration values are unsigned, so -1 wraps to 4294967295. The u suffixes matter, as the
    // expected kind is unsigned and not int.
    EXPECT_EQ(values(2), (std::vector<ParameterValue_T>{4294967295u, 2u}));
    EXPECT_EQ(values(3), (std::vector<ParameterValue_T>{true, false}));

    // A full output keeps the newest 128.
    ScriptRun full("midi.onNoteOn(function() for i = 1, 130 do signals.i(i) end end)", 3, Items::standard());
    full.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
    full.run();
    ASSERT_EQ(full.parametersOut[1].size(), 128u);
    // 130 sends into 128 places drop the two oldest, 1 and 2, so 3 is now at the front.
    EXPECT_EQ(full.parametersOut[1].front().value, ParameterValue_T(3));
}

// Time is counted from the first block and rounded to whole microseconds. At 48 kHz, frame 1 is
// 20.83 and gives 21, frame 3 is 62.5 and gives 63.
TEST(ScriptTables, TheCurrentTime)
{
    ScriptRun run(std::string(kLog) + "midi.onNoteOn(function() log(timing.currentTimeInMicroseconds()) end)", 3);
    run.midiIn[0].push_back(1, packet(9, 0, 60, 0, 1u << 16));
    run.midiIn[0].push_back(3, packet(9, 0, 60, 0, 1u << 16));
    run.run(128);
    // Frame 0 of the second block is frame 128 overall, 2666.67 microseconds, so the clock must
    // carry on across blocks.
    run.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
    run.run(128);
    EXPECT_EQ(run.trace(), "21 |63 |2667 |");
}

} // namespace
} // namespace Vesk::Engine::Testing
