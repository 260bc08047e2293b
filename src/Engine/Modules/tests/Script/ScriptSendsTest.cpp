// What scripts send: the V2 and V3 send functions, packet by packet, with
// their clamps, selectors and errors, and the V3 conversion functions
// against a reference written from the MIDI 2.0 standard.

#include "Engine/Processors/ScriptMidiConversions.h"

#include "ScriptFixture.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {
namespace {

using ::testing::HasSubstr;

// `output` counts from 0 while scripts select outputs from 1, so a send to selector 2 is expected
// here as output 1.
struct Sent {
    std::size_t output;
    UniversalMidiPacket packet;
};

struct SendCase {
    char const* code;
    std::vector<Sent> sent; // in order, per output
    // Null means the handler must raise nothing. When an error is set, `sent` is still compared,
    // so an empty list also states that nothing went out before the failure.
    char const* error = nullptr;
};

// Builds the first word of a channel voice packet with message type 4 and group 0. The arguments
// are not masked, so each must fit its field or it spills into the next one. word0(9, 0, 60, 0)
// gives 0x40903C00.
constexpr std::uint32_t word0(std::uint32_t status, std::uint32_t channel, std::uint32_t byte1, std::uint32_t byte0)
{
    return (4u << 28) | (status << 20) | (channel << 16) | (byte1 << 8) | byte0;
}

/// Runs `code` in a note-on handler at frame 5 and compares every output.
void expectSends(unsigned char api, std::string const& handlerPrefix, std::string const& handlerSuffix,
                 SendCase const& c)
{
    SCOPED_TRACE(c.code);
    ScriptRun run(handlerPrefix + c.code + handlerSuffix, api, Items::standard());
    // An inactive script sends nothing, which would satisfy the cases that expect no packets, so
    // this has to hold before anything is compared.
    ASSERT_TRUE(run.processor->scriptActive());
    run.midiIn[0].push_back(5, packet(9, 0, 60, 0, 0x40000000));
    run.run();
    auto const errors = run.takeErrors();
    if (c.error != nullptr) {
        // Must be an ASSERT: the next line indexes the first error and needs it to exist.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(std::string(errors[0].message.view()), HasSubstr(c.error));
    } else {
        EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0].message.view());
    }
    // Runs after an error too, so packets sent before the failing argument was reached are checked
    // as well.
    for (std::size_t output = 0; output < 2; ++output) {
        std::vector<UniversalMidiPacket> expected;
        for (auto const& s : c.sent) {
            if (s.output == output) {
                expected.push_back(s.packet);
            }
        }
        std::vector<UniversalMidiPacket> actual;
        for (auto const& e : run.sent(output)) {
            // A send carries no time of its own in the script; it must come out at the frame of
            // the note that triggered the handler.
            EXPECT_EQ(e.time, 5u);
            actual.push_back(e.value);
        }
        EXPECT_EQ(actual, expected) << "output " << output + 1;
    }
}

// Raised when the argument count or types fit no overload. In the V2 cases this covers a float
// note as well, while V3 reports the same float with the message below.
constexpr char const* kNoMatch = "sol: no matching function call takes this number of arguments and the specified types";
constexpr char const* kNotInteger = "not a numeric type that fits exactly an integer";

// V2 takes MIDI 1.0 values and scales them up. Velocity is first reduced to a signed 16-bit number
// and then clamped to 0..127: 65600 wraps to 64, 40000 wraps to a negative number and becomes 0,
// and 200 becomes 127, sent as 0xFFFF. Note numbers are reduced to 8 bits instead: 256 becomes 0
// and 300 becomes 44, but 128 stays 128, is out of range and sends nothing.
TEST(ScriptSends, V2)
{
    // 64 is the centre of the 7-bit range and must land exactly on the 16-bit centre, 64 << 9 =
    // 0x8000. Velocity sits in the upper half of the second word.
    UniversalMidiPacket const on60v64{word0(9, 0, 60, 0), 0x8000u << 16};
    // Selectors: a table sends once per entry, so a repeated 1 sends twice, and an entry that is
    // not a number, such as 'x', is skipped. Numbers without an output behind them (0 and 3) send
    // nothing and raise nothing. A fractional entry does raise an error.
    SendCase const cases[] = {
        {"midi.sendNoteOn(1, 60, 64)", {{0, on60v64}}},
        {"midi.sendNoteOn(1, 60, 200)", {{0, {word0(9, 0, 60, 0), 0xFFFF0000u}}}},
        {"midi.sendNoteOn(1, 60, -5)", {{0, {word0(9, 0, 60, 0), 0}}}},
        {"midi.sendNoteOn(1, 60, 65600)", {{0, on60v64}}}, // 16-bit reduction, then clamp
        {"midi.sendNoteOn(1, 60, 40000)", {{0, {word0(9, 0, 60, 0), 0}}}},
        {"midi.sendNoteOn(1, 256, 64)", {{0, {word0(9, 0, 0, 0), 0x80000000u}}}},
        {"midi.sendNoteOn(1, 300, 64)", {{0, {word0(9, 0, 44, 0), 0x80000000u}}}},
        {"midi.sendNoteOn(1, 128, 64)", {}},
        {"midi.sendNoteOff(2, 61, 0)", {{1, {word0(8, 0, 61, 0), 0}}}},
        {"midi.sendMidiCC(1, 7, 127)", {{0, {word0(0xB, 0, 7, 0), 0xFFFFFFFFu}}}},
        {"midi.sendMidiCC(1, 7, 64)", {{0, {word0(0xB, 0, 7, 0), 0x80000000u}}}},
        {"midi.sendMidiCC(1, 200, 64)", {}},
        {"midi.sendPitchbend(1, 8192)", {{0, {word0(0xE, 0, 0, 0), 0x80000000u}}}},
        {"midi.sendPitchbend(1, 20000)", {{0, {word0(0xE, 0, 0, 0), 0xFFFFFFFFu}}}},
        {"midi.sendPitchbend(1, -1)", {{0, {word0(0xE, 0, 0, 0), 0}}}},
        {"midi.sendNoteOn({1, 2, 'x', 1}, 60, 64)", {{0, on60v64}, {1, on60v64}, {0, on60v64}}},
        {"midi.sendNoteOn({}, 60, 64)", {}},
        {"midi.sendNoteOn(0, 60, 64)", {}},
        {"midi.sendNoteOn(3, 60, 64)", {}},
        {"midi.sendNoteOn(outputs.all, 60, 64)", {{0, on60v64}, {1, on60v64}}},
        {"midi.sendNoteOn({1.5}, 60, 64)", {}, kNotInteger},
        {"midi.sendNoteOn(1, 60.0, 64)", {}, kNoMatch},
        {"midi.sendNoteOn(1, 60, 64, 0)", {}, kNoMatch},
        {"midi.sendNoteOn(1, 60)", {}, kNoMatch},
        {"midi.sendNoteOn('1', 60, 64)", {}, kNoMatch},
        {"midi.sendPitchbend(1, 2, 3)", {}, kNoMatch},
    };
    for (auto const& c : cases) {
        expectSends(2, "function onNoteOn(note, velocity)\n", "\nend", c);
    }
}

// V3 takes values at full MIDI 2.0 resolution, so 100 goes out as 100 and not scaled. Values and
// channels are clamped: velocity 70000 becomes 0xFFFF, channel 20 becomes 15 and -3 becomes 0. The
// note is cut to 32 bits before its range check, so 4294967356 (2^32 + 60) plays note 60, whereas
// the controller value 4294967296 clamps to 0xFFFFFFFF.
TEST(ScriptSends, V3)
{
    UniversalMidiPacket const off60{word0(8, 0, 60, 0), 0};
    // A per-note controller may be a number or a table with `index` and `registered`; fields of
    // the wrong type fall back to index 0 and status 0. The last argument, when given, overrides
    // the table's choice between status 0 and 1. The note is checked before the controller is
    // read: note 200 with 'x' is silently dropped, note 60 with 'x' fails. In management packets
    // reset is bit 0 and detach bit 1, and only a real boolean sets them, so reset = 1 yields 0.
    SendCase const cases[] = {
        {"midi.sendNoteOn(1, 60, 100)", {{0, {word0(9, 0, 60, 0), 100u << 16}}}},
        {"midi.sendNoteOn(1, 60, 70000, 0, 0, 20)", {{0, {word0(9, 15, 60, 0), 0xFFFF0000u}}}},
        {"midi.sendNoteOn(1, 60, 1000, midi.attribute.Pitch79, 300)", {{0, {word0(9, 0, 60, 3), (1000u << 16) | 300}}}},
        {"midi.sendNoteOn(1, 60, 1, 999, 70000, -3)", {{0, {word0(9, 0, 60, 255), (1u << 16) | 0xFFFF}}}},
        {"midi.sendNoteOn(1, 60, 1, 2.0, 'x', 4.0)", {{0, {word0(9, 0, 60, 0), 1u << 16}}}}, // optionals not given
        {"midi.sendNoteOn(1, 128, 100)", {}},
        {"midi.sendNoteOn(1, -1, 100)", {}},
        {"midi.sendNoteOn(1, 4294967356, 100)", {{0, {word0(9, 0, 60, 0), 100u << 16}}}}, // read as 32 bits
        {"midi.sendNoteOn(1, 60.0, 100)", {}, kNotInteger},
        {"midi.sendNoteOff(1, 60, 0)", {{0, off60}}},
        {"midi.sendMidiCC(1, 7, -5)", {{0, {word0(0xB, 0, 7, 0), 0}}}},
        {"midi.sendMidiCC(1, 7, 4294967296, 9)", {{0, {word0(0xB, 9, 7, 0), 0xFFFFFFFFu}}}},
        {"midi.sendMidiCC(1, 128, 5)", {}},
        {"midi.sendPitchbend(1, 2147483648, 3)", {{0, {word0(0xE, 3, 0, 0), 0x80000000u}}}},
        {"midi.sendPerNoteController(1, 60, midi.vendor.Volume, 5)", {{0, {word0(1, 0, 60, 100), 5}}}},
        {"midi.sendPerNoteController(1, 60, midi.vendor.Volume, 5, 0, true)", {{0, {word0(0, 0, 60, 100), 5}}}},
        {"midi.sendPerNoteController(1, 60, midi.perNote.Pan, 5)", {{0, {word0(0, 0, 60, 10), 5}}}},
        {"midi.sendPerNoteController(1, 60, 300, 5, 2, false)", {{0, {word0(1, 2, 60, 255), 5}}}},
        {"midi.sendPerNoteController(1, 60, {}, 5)", {{0, {word0(0, 0, 60, 0), 5}}}},
        {"midi.sendPerNoteController(1, 60, {index = 7.5, registered = 1}, 5)", {{0, {word0(0, 0, 60, 0), 5}}}},
        {"midi.sendPerNoteController(1, 200, 'x', 5)", {}},
        {"midi.sendPerNoteController(1, 60, 'x', 5)", {}, kNotInteger},
        {"midi.sendPerNotePitchbend(1, 61, 7, 2)", {{0, {word0(6, 2, 61, 0), 7}}}},
        {"midi.sendPerNoteManagement(1, 60, {detach = true})", {{0, {word0(0xF, 0, 60, 2), 0}}}},
        {"midi.sendPerNoteManagement(1, 60, {detach = true, reset = true}, 1)", {{0, {word0(0xF, 1, 60, 3), 0}}}},
        {"midi.sendPerNoteManagement(1, 60, {reset = 1})", {{0, {word0(0xF, 0, 60, 0), 0}}}},
        {"midi.sendPerNoteManagement(1, 60, 5)", {}, "value is not a table or a userdata that can behave like one"},
        {"midi.sendNoteOff({1, 1}, 60, 0)", {{0, off60}, {0, off60}}},
        {"midi.sendNoteOff({1, 'x', 2}, 60, 0)", {{0, off60}, {1, off60}}},
        {"midi.sendNoteOff(outputs.all, 60, 0)", {{0, off60}, {1, off60}}},
        {"midi.sendNoteOff(0, 60, 0)", {}},
        {"midi.sendNoteOff(5, 60, 0)", {}},
        {"midi.sendNoteOff(-1, 60, 0)", {}},
        {"midi.sendNoteOff('1', 60, 0)", {}},
        {"midi.sendNoteOff(1.5, 60, 0)", {}, kNotInteger},
        {"midi.sendNoteOff({2, 1.5}, 60, 0)", {{1, off60}}, kNotInteger}, // what went before the failing entry stays
    };
    for (auto const& c : cases) {
        expectSends(3, "midi.onNoteOn(function(note, velocity)\n", "\nend)", c);
    }
}

// Sends outside a block: the check order, at the top level and in the
// initialisation handler of both APIs.
TEST(ScriptSends, OutsideABlock)
{
    struct Case {
        unsigned char api;
        char const* code;
        char const* error; // null: loads
    };
    // Both APIs and both loading places report this same text, although it names init_processing.
    constexpr char const* outputs = "Cannot interact with outputs from init_processing";
    // The order shows in what still loads: selector 0, an empty table and note 128 drop the send
    // before the phase is checked. Selectors 3 and -1 raise the error here, although inside a
    // block they would send nothing, so the phase check comes before the lookup of the output.
    Case const cases[] = {
        {3, "midi.sendNoteOn(1, 60, 1)", outputs},
        {3, "midi.sendNoteOn(-1, 60, 1)", outputs},
        {3, "midi.sendNoteOn(0, 60, 1)", nullptr},
        {3, "midi.sendNoteOn({}, 60, 1)", nullptr},
        {3, "midi.sendNoteOn(1, 128, 1)", nullptr},
        {3, "midi.sendNoteOn(3, 60, 1)", outputs},
        {3, "script.onInit(function() midi.sendNoteOn(1, 60, 1) end)", outputs},
        {3, "script.onInit(function() midi.sendNoteOn(0, 60, 1) end)", nullptr},
        {2, "midi.sendNoteOn(1, 60, 1)", outputs},
        {2, "midi.sendNoteOn(0, 60, 1)", nullptr},
        {2, "midi.sendNoteOn(1, 128, 1)", nullptr},
        {2, "function init_processing() midi.sendMidiCC(1, 1, 1) end", outputs},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        if (c.error == nullptr) {
            // Constructing the run executes the top level and the initialisation handler, so the
            // constructor is the whole test and no block is needed.
            EXPECT_NO_THROW(ScriptRun(c.code, c.api, Items::standard(), false));
            continue;
        }
        try {
            ScriptRun run(c.code, c.api, Items::standard(), false);
            // Reached only when the constructor returned, meaning the expected error never came.
            ADD_FAILURE() << "loaded";
        } catch (ScriptRuntimeException const& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error));
        }
    }
}

TEST(ScriptSends, AFullOutputLosesItsOldestEvent)
{
    for (unsigned char api : {2, 3}) {
        // Lua's upper bound is inclusive, so this sends 129 times. The modulo keeps the last
        // controller number valid; 128 itself would send nothing and the output would never
        // overflow.
        std::string const loop = "for i = 0, 128 do midi.sendMidiCC(1, i % 128, 1) end";
        std::string const script = api == 3 ? "midi.onNoteOn(function() " + loop + " end)"
                                            : "function onNoteOn() " + loop + " end";
        ScriptRun run(script, api);
        run.midiIn[0].push_back(0, packet(9, 0, 60, 0, 1u << 16));
        run.run();
        auto const sent = run.sent();
        // front() and back() below need a non-empty list, hence the ASSERT.
        ASSERT_EQ(sent.size(), 128u);
        EXPECT_EQ((sent.front().value.word0 >> 8) & 0xFF, 1u); // controller 0, sent first, is gone
        EXPECT_EQ((sent.back().value.word0 >> 8) & 0xFF, 0u);  // the 129th wrapped to controller 0
    }
}

/// Min-Center-Max scaling as the MIDI 2.0 standard defines it: the value
/// shifted up, and above the centre the source bits below the top bit
/// repeated into the new low bits, aligned by the smaller of the two shifts.
std::uint64_t referenceScaleUp(std::uint64_t value, unsigned sourceBits, unsigned destinationBits)
{
    // Unsigned, so the destination must be at least as wide as the source.
    unsigned const scaleBits = destinationBits - sourceBits;
    std::uint64_t shifted = value << scaleBits;
    std::uint64_t const centre = std::uint64_t(1) << (sourceBits - 1);
    // Up to the centre a plain shift is exact: for 7 to 16 bits, 0 stays 0 and 64 becomes 32768.
    // Only above it must the low bits be filled, or the maximum would stop short of full scale.
    if (value <= centre) {
        return shifted;
    }
    unsigned const repeatBits = sourceBits - 1;
    std::uint64_t repeat = value & ((std::uint64_t(1) << repeatBits) - 1);
    // Moves the repeated bits directly below the shifted value. For 65 from 7 to 16 bits, the
    // repeat is 1, shifted by 9 - 6 = 3 to 8, giving 33280 + 8 = 33288.
    repeat = scaleBits > repeatBits ? repeat << (scaleBits - repeatBits) : repeat >> (repeatBits - scaleBits);
    // One copy may not fill the gap. For 127 the first pass adds 504 and the second 504 >> 6 = 7,
    // which brings 65024 to 65535.
    while (repeat != 0) {
        shifted |= repeat;
        repeat >>= repeatBits;
    }
    return shifted;
}

TEST(ScriptConversions, AgainstTheStandardsScaling)
{
    for (std::int64_t v = 0; v < 128; ++v) {
        EXPECT_EQ(script::velocityFromMidi1(v), referenceScaleUp(v, 7, 16)) << v;
        EXPECT_EQ(script::ccValueFromMidi1(v), referenceScaleUp(v, 7, 32)) << v;
        // Scaling up and back must lose nothing, for the whole 7-bit range here and the 14-bit
        // range below.
        EXPECT_EQ(script::velocityToMidi1(script::velocityFromMidi1(v)), v);
        EXPECT_EQ(script::ccValueToMidi1(script::ccValueFromMidi1(v)), v);
    }
    for (std::int64_t v = 0; v < 16384; ++v) {
        // ASSERT stops at the first mismatch; a wrong formula would otherwise report thousands of
        // failures.
        ASSERT_EQ(script::pitchbendFromMidi1(v), referenceScaleUp(v, 14, 32)) << v;
        ASSERT_EQ(script::pitchbendToMidi1(script::pitchbendFromMidi1(v)), v);
    }
    struct Case {
        char const* call;
        // A double holds 32-bit results exactly, so one type serves both the integer and the
        // normalised conversions.
        double result;
    };
    // Scaling down truncates: 511 still gives 0 and 512 gives 1. Inputs out of range clamp, and
    // NaN (0/0 in Lua) becomes 0.
    Case const cases[] = {
        {"velocityFromMidi1(0)", 0},          {"velocityFromMidi1(1)", 512},
        {"velocityFromMidi1(64)", 32768},     {"velocityFromMidi1(65)", 33288},
        {"velocityFromMidi1(127)", 65535},    {"velocityFromMidi1(200)", 65535},
        {"velocityFromMidi1(-3)", 0},         {"velocityToMidi1(511)", 0},
        {"velocityToMidi1(512)", 1},          {"velocityToMidi1(65535)", 127},
        {"ccValueFromMidi1(64)", 2147483648}, {"ccValueFromMidi1(127)", 4294967295},
        {"pitchbendFromMidi1(8192)", 2147483648}, {"pitchbendFromMidi1(16383)", 4294967295},
        {"pitchbendFromMidi1(8193)", (8193.0 * 262144) + 32}, {"pitchbendToMidi1(2147483648)", 8192},
        {"controllerFromNormalised(-0.1)", 0}, {"controllerFromNormalised(0.25)", 1073741824},
        {"controllerFromNormalised(0.5)", 2147483648}, {"controllerFromNormalised(1)", 4294967295},
        {"controllerFromNormalised(1.5)", 4294967295}, {"controllerFromNormalised(0/0)", 0},
        {"normalisedVelocity(65535)", 1.0},   {"normalisedVelocity(70000)", 1.0},
        {"normalisedVelocity(-1)", 0.0},
    };
    // Through Lua, in the main chunk (the conversions work in every phase).
    for (auto const& c : cases) {
        // std::to_string writes six decimals, such as 32768.000000. Lua compares integers and
        // floats by value, so this still equals an integer result, but an expected value needing
        // more decimals would not match.
        std::string const script = std::string("local r = midi.") + c.call + "\nassert(r == " +
                                   std::to_string(c.result) + ", tostring(r))";
        EXPECT_NO_THROW(ScriptRun(script, 3, {}, false)) << c.call;
    }
    // No coercion: a float with an integral value and a numeric string are both refused, although
    // Lua itself would convert them.
    for (char const* refused : {"midi.velocityFromMidi1(1.0)", "midi.pitchbendToMidi1('1')"}) {
        EXPECT_THROW(ScriptRun(refused, 3, {}, false), ScriptRuntimeException) << refused;
    }
    // The values themselves, computed natively.
    EXPECT_EQ(script::controllerFromNormalised(std::nan("")), 0u);
    EXPECT_EQ(script::controllerFromNormalised(0.25), 1073741824u);
    // The same 14 to 32 bit case as in the table: the repeated bit 1 moves up by 18 - 13 = 5
    // places, to 32.
    EXPECT_EQ(script::pitchbendFromMidi1(8193), (8193u << 18) | 32u);
    EXPECT_EQ(script::normalisedVelocity(70000), 1.0);
}

} // namespace
} // namespace Vesk::Engine::Testing
