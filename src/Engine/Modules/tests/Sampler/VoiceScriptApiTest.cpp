/*
 * Runs short Lua callbacks against voice set-ups and release settings that the test owns, and
 * checks both sides of the binding: what the script reads back and what lands in the C++ fields.
 * Every test builds a VoiceScript from script text, which loads it, looks up the callbacks and
 * starts an instruction budget, then calls start, release or reset and inspects the returned
 * error, the script's globals and the objects. The table test takes a new state for each row,
 * while the tests on kept objects, budget and memory hold one state over several calls, because
 * they check what one call leaves for the next.
 */
#include "VoiceScriptFixture.h"

#include "Engine/SamplerControllers.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <cmath>
#include <functional>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
namespace DSP = Vesk::DSP;
namespace ScriptEngine = Vesk::ScriptEngine;
using Vesk::Engine::MIDI::perNote::PerNoteControllers;
using Vesk::Engine::MIDI::perNote::PerNoteControllerStore;
using Vesk::Engine::scriptableSampler::detail::SampleVoiceReleaseParameters;

namespace {

// Selects both the function signature that wraps a case's body and the fixture call that runs it.
enum class Callback { start, release };

// A row is a Lua body run once on fresh objects, followed by up to three independent checks: the
// error, the global `out` and the stored fields. Rows are aggregate-initialised by position, so
// one that needs `stored` but expects no error has to pass nullptr in between, and a new field
// belongs at the end with a default.
struct Case {
    Callback callback;
    char const* body; ///< sets the global `out` when something is read back
    // Without a value the global is not looked at; nullopt does not assert that the script left it
    // unset.
    std::optional<double> out;
    char const* error = nullptr; ///< a part of the error text; the call must fail
    // Receives both objects whichever callback ran, and the one not involved still has its
    // defaults. It is also asked after a failed call, which is how rows prove that a rejected
    // assignment wrote nothing.
    std::function<bool(VoiceSetup const&, SampleVoiceReleaseParameters const&)> stored = {};
    // Alters the set-up before the callback runs, for rows that need another play range or loop
    // than the default one.
    std::function<void(VoiceSetup&)> zone = {};
};

/// What the voice and release objects store, as 20·log10 and 10^(dB/20) give it.
float level(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// The tolerance is 1e-4 absolute for expected values up to 1 and relative above that, as the
// fields are floats and the table rounds its decibels: a stored 16 reads as 20·log10(16), about
// 24.0824, and may differ by about 0.0024. The scale comes from b, so the expected value goes
// second. A NaN in a compares false and fails the check.
bool near(double a, double b) { return std::abs(a - b) <= 1e-4 * std::max(1.0, std::abs(b)); }

// Two controllers and a pitch bend whose values are powers of two, so each sum in the table is
// exact and shows which entries were found: value(100) + value(7) + value(101) is 0.5 + 0.125 + 0
// = 0.625, the absent 101 adding nothing. The entries are deliberately usable in any order, 100
// standing before 7.
PerNoteControllerStore::Values perNoteRecord()
{
    PerNoteControllerStore::Values values;
    values.index[0] = 100; // Volume
    values.value[0] = 0.5F;
    values.index[1] = 7;
    values.value[1] = 0.125F;
    // Has to match the number of slots filled above.
    values.count = 2;
    values.hasPitchBend = true;
    values.pitchBend = 0.25F;
    return values;
}

// Sets the span that loop percentages refer to. With 200 to 1000 the span is 800, so a loopStart
// of 50 percent is stored as 400, an offset from playStart and not the absolute position 600.
void range(VoiceSetup& s, std::uint64_t start, std::uint64_t end)
{
    s.playStart = start;
    s.playEnd = end;
}

} // namespace

// Each row goes through a complete load and call, so rows cannot influence one another. Level rows
// show the conversion and its limits: 30 dB on volumeDb stores 16 and reads back as 24.0824, while
// -80, -72 and NaN (0/0 in Lua) all store exactly 0, which reads as -72. releaseEndVolume has no
// such upper limit, so 30 comes back as 30.
TEST(VoiceScriptApi, ObjectsStoreAndReadBackAsTabled)
{
    using C = Callback;
    // These two adapters let a row's predicate take just the object it is about, while `stored`
    // keeps one signature for both callbacks. The generic lambda copies the predicate, so nothing
    // refers to the temporary in the row.
    auto const voice = [](auto f) { return [f](VoiceSetup const& s, SampleVoiceReleaseParameters const&) { return f(s); }; };
    auto const rel = [](auto f) {
        return [f](VoiceSetup const&, SampleVoiceReleaseParameters const& r) { return f(r); };
    };
    // The loop rows are the least obvious. With a span of 1000, loopStart 25 stores 250;
    // loopLength 50 then takes half of the remaining 750, which puts the end at 250 + 375 = 625.
    // Moving the start afterwards leaves the end alone: 150 is clamped to 100 percent and stores
    // 1000, past the end at 625. Rows of the form `condition and 1` leave the boolean false in
    // `out` when the condition fails, which is not a number and so fails the read.
    Case const cases[] = {
        // Levels: floor, upper limits, the unlimited release level.
        {C::start, "out = v.volumeDb", 0.0},
        {C::start, "v.volumeDb = 30 out = v.volumeDb", 24.0824, nullptr, voice([](auto& s) { return s.volume == 16.0F; })},
        {C::start, "v.volumeDb = -80 out = v.volumeDb", -72.0, nullptr, voice([](auto& s) { return s.volume == 0.0F; })},
        {C::start, "v.volumeDb = -72 out = v.volumeDb", -72.0, nullptr, voice([](auto& s) { return s.volume == 0.0F; })},
        {C::start, "v.volumeDb = -6 out = v.volumeDb", -6.0, nullptr, voice([](auto& s) { return near(s.volume, level(-6)); })},
        {C::start, "v.volumeDb = 0/0 out = v.volumeDb", -72.0, nullptr, voice([](auto& s) { return s.volume == 0.0F; })},
        {C::start, "out = v.attackStartVolume", -72.0},
        {C::start, "v.attackStartVolume = 10 out = v.attackStartVolume", 6.0206, nullptr,
         voice([](auto& s) { return s.envelope.attackStartVolume == 2.0F; })},
        {C::start, "out = v.sustainVolume", 0.0},
        {C::start, "v.sustainVolume = 3 out = v.sustainVolume", 0.0, nullptr,
         voice([](auto& s) { return s.envelope.sustainVolume == 1.0F; })},
        {C::start, "v.sustainVolume = -12 out = v.sustainVolume", -12.0, nullptr,
         voice([](auto& s) { return near(s.envelope.sustainVolume, level(-12)); })},
        {C::start, "out = v.dynamicRange", -72.0},
        {C::start, "v.dynamicRange = 5 out = v.dynamicRange", 0.0, nullptr, voice([](auto& s) { return s.dynamicRange == 1.0F; })},
        {C::release, "out = r.releaseEndVolume", -72.0},
        {C::release, "r.releaseEndVolume = 30 out = r.releaseEndVolume", 30.0, nullptr,
         rel([](auto& r) { return near(r.releaseEndVolume, level(30)); })},
        // Times, curves and detune unchanged, decayTime not below 0.
        {C::start, "v.attackTime = -1 out = v.attackTime", -1.0},
        {C::start, "v.holdTime = 2.5 out = v.holdTime", 2.5, nullptr, voice([](auto& s) { return s.envelope.holdTime == 2.5F; })},
        {C::start, "v.decayTime = -1 out = v.decayTime", 0.0},
        {C::start, "v.decayTime = 0/0 out = v.decayTime", 0.0},
        {C::start, "v.decayTime = 3 out = v.decayTime", 3.0},
        {C::start, "v.attackCurve = 0.1 out = v.attackCurve", static_cast<double>(0.1F)},
        {C::start, "v.decayCurve = -0.75 out = v.decayCurve", -0.75},
        {C::start, "v.detune = -1234.5 out = v.detune", -1234.5, nullptr, voice([](auto& s) { return s.detune == -1234.5F; })},
        {C::release, "r.releaseTime = -2 out = r.releaseTime", -2.0, nullptr, rel([](auto& r) { return r.releaseTime == -2.0F; })},
        {C::release, "r.releaseCurve = 0.5 out = r.releaseCurve", 0.5, nullptr, rel([](auto& r) { return r.releaseCurve == 0.5F; })},
        // Pan clamp.
        {C::start, "v.pan = 2 out = v.pan", 1.0},
        {C::start, "v.pan = -3 out = v.pan", -1.0},
        {C::start, "v.pan = 0.25 out = v.pan", 0.25},
        // Loop mode: any number, a fraction stores 0.
        {C::start, "v.loopMode = 2.5 out = v.loopMode", 0.0, nullptr,
         voice([](auto& s) { return s.loop.mode == DSP::LoopMode::noLoop; })},
        {C::start, "v.loopMode = 7 out = math.type(v.loopMode) == 'integer' and v.loopMode", 7.0, nullptr,
         voice([](auto& s) { return static_cast<std::uint32_t>(s.loop.mode) == 7; })},
        {C::start, "v.loopMode = 1.0 out = v.loopMode", 1.0, nullptr, voice([](auto& s) { return s.loop.mode == DSP::LoopMode::loop; })},
        // Window size: integers only, at most 5000, negative as unsigned.
        {C::start, "v.loopWindowSize = 10000 out = v.loopWindowSize", 5000.0},
        {C::start, "v.loopWindowSize = -1 out = v.loopWindowSize", 5000.0},
        {C::start, "v.loopWindowSize = 300 out = v.loopWindowSize", 300.0},
        {C::start, "v.loopWindowSize = 2.5", std::nullopt, "integer", voice([](auto& s) { return s.loop.windowSize == 0; })},
        {C::start, "v.loopWindowSize = 100.0", std::nullopt, "integer", voice([](auto& s) { return s.loop.windowSize == 0; })},
        // Loop percentages over S = 0, E = 1000; the length counts from the loop start.
        {C::start, "v.loopStart = 25 a = v.loopStart v.loopLength = 50 out = v.loopLength + a", 75.0, nullptr,
         voice([](auto& s) { return s.loop.start == 250 && s.loop.end == 625; })},
        {C::start, "v.loopStart = 25 v.loopLength = 50 v.loopStart = 150 out = v.loopStart", 100.0, nullptr,
         voice([](auto& s) { return s.loop.start == 1000 && s.loop.end == 625; })},
        {C::start, "v.loopStart = -5 v.loopLength = 100 out = v.loopStart", 0.0, nullptr,
         voice([](auto& s) { return s.loop.start == 0 && s.loop.end == 1000; })},
        {C::start, "v.loopStart = 50 out = v.loopStart", 50.0, nullptr, voice([](auto& s) { return s.loop.start == 400; }),
         [](VoiceSetup& s) { range(s, 200, 1000); }},
        {C::start, "out = v.loopStart", 0.0, nullptr, {}, [](VoiceSetup& s) {
             // An empty play range gives the percentage nothing to divide by, and the result has
             // to be 0.
             range(s, 500, 500);
             // Not 0, so that the 0 read back cannot simply be the stored position.
             s.loop.start = 300;
         }},
        {C::start, "out = v.loopLength", 0.0, nullptr, {}, [](VoiceSetup& s) {
             // The loop starts at the end of the default range of 1000, so no frames remain for
             // the length to be a share of, and it has to read as 0.
             s.loop.start = 1000;
             s.loop.end = 1000;
         }},
        {C::start, "out = v.loopStart + v.loopLength", 20.0 + 50.0, nullptr, {}, [](VoiceSetup& s) {
             // Read without a prior write: the start is 200 of 1000, or 20 percent, and the length
             // is 400 of the 800 frames after it, or 50 percent.
             s.loop = DSP::LoopRange{DSP::LoopMode::loop, 200, 600, 10, 1.0F};
         }},
        // Wrong types and names: an error, nothing written.
        {C::start, "v.volumeDb = '3'", std::nullopt, "expected number", voice([](auto& s) { return s.volume == 1.0F; })},
        {C::start, "v.pan = {}", std::nullopt, "expected number", voice([](auto& s) { return s.pan == 0.0F; })},
        {C::release, "r.releaseTime = '1'", std::nullopt, "expected number", rel([](auto& r) { return r.releaseTime == 0.0F; })},
        {C::start, "v.nope = 1", std::nullopt, "no property 'nope'"},
        {C::start, "out = v.nope == nil and 1", 1.0},
        {C::start, "v.pan = 0.5 v.nope = 1 v.pan = -0.5", std::nullopt, "no property", voice([](auto& s) { return s.pan == 0.5F; })},
        // The release type's constructor gives a fresh object of no voice.
        {C::release, "local n = r.new() n.releaseTime = 5 out = n.releaseTime + n.releaseEndVolume + n.releaseCurve", 5.0 - 72.0,
         nullptr, rel([](auto& r) { return r.releaseTime == 0.0F; })},
        // Ranges: copies with read-only properties.
        {C::start, "out = notes.lower * 10000 + notes.upper * 100 + notes.rootKey", 36.0 * 10000 + 72 * 100 + 60},
        {C::start, "out = vel.lower * 1000 + vel.upper", 10.0 * 1000 + 100},
        {C::start, "notes.lower = 3", std::nullopt, "read-only"},
        {C::start, "vel.upper = 3", std::nullopt, "read-only"},
        // Per-note controllers: integers only, low 8 bits, colon calls.
        {C::start, "out = (pn:has(100) and pn:has(356) and not pn:has(101)) and 1", 1.0},
        {C::start, "out = pn:value(100) + pn:value(7) + pn:value(101)", 0.625},
        {C::start, "out = pn:pitchBend()", 0.25},
        {C::start, "pn:has(100.0)", std::nullopt, "integer"},
        {C::start, "pn:value(100.0)", std::nullopt, "integer"},
        {C::start, "pn.has(100)", std::nullopt, "userdata"},
        {C::start, "pn:has()", std::nullopt, "received no value"},
        {C::release, "out = pn:value(100) + pn:pitchBend()", 0.75},
        // The read-only tables.
        {C::start, "out = controllers.Nope == nil and 1", 1.0},
        {C::start, "local n = 0 for _ in pairs(controllers) do n = n + 1 end out = n", 0.0},
        {C::start, "controllers.Volume = 1", std::nullopt, "\"Volume\" in readonly table \"controllers\""},
        {C::start, "controllers.Other = 1", std::nullopt, "\"Other\" in readonly table \"controllers\""},
        {C::start, "out = (types.Gain == nil and types.Continuous == nil and types.Integral == nil) and 1", 1.0},
        {C::start, "types.Gain = 1", std::nullopt, "\"Gain\" in readonly table \"types\""},
    };
    auto const record = perNoteRecord();
    for (auto const& c : cases) {
        std::string const script = c.callback == C::start
                                       ? std::string("function onVoiceStart(v, notes, vel, ch, note, velo, pn) ") +
                                             c.body + " end"
                                       : std::string("function onVoiceRelease(r, ch, note, velo, pn) ") + c.body + " end";
        // A new state per row keeps a global `out` of an earlier row from satisfying this one, and
        // gives each row a full instruction budget.
        VoiceScript run(script);
        VoiceSetup setup;
        // Has to come before the call, since the script's loop percentages are worked out from the
        // range in the set-up.
        if (c.zone) {
            c.zone(setup);
        }
        SampleVoiceReleaseParameters release;
        auto const error = c.callback == C::start ? run.start(setup, PerNoteControllers(record))
                                                  : run.release(release, PerNoteControllers(record));
        if (c.error != nullptr) {
            // Fatal, because the next checks dereference the error.
            ASSERT_TRUE(error.has_value()) << c.body;
            EXPECT_NE(error->message.find(c.error), std::string::npos) << c.body << ": " << error->message;
            EXPECT_EQ(error->line, 1) << c.body;
        } else {
            // The streamed message is evaluated only if the expectation fails, so the error is
            // dereferenced only when there is one.
            EXPECT_FALSE(error.has_value()) << c.body << ": " << error->message;
        }
        if (c.out) {
            auto const out = run.number("out");
            ASSERT_TRUE(out.has_value()) << c.body;
            EXPECT_TRUE(near(*out, *c.out)) << c.body << ": " << *out;
        }
        // Reached for failing rows too: in the row that sets pan to 0.5, hits an unknown name and
        // then sets -0.5, the pan must be 0.5, as writes before the error stay and those after it
        // never happen.
        if (c.stored) {
            EXPECT_TRUE(c.stored(setup, release)) << c.body;
        }
    }
}

// Builds one long concatenation that names each row, because iterating `controllers` with pairs
// yields nothing. A missing row makes math.type return nil, which cannot be concatenated, so the
// call itself fails.
TEST(VoiceScriptApi, ControllersHoldEveryRowOfTheTable)
{
    std::string script = "function onVoiceStart() out = ''";
    for (auto const& row : MIDI::perNote::samplerControllers) {
        script += " .. math.type(controllers." + std::string(row.name) + ") .. controllers." + std::string(row.name) +
                  " .. ' '";
    }
    VoiceScript run(script + " end");
    VoiceSetup setup;
    ASSERT_FALSE(run.start(setup).has_value());
    // Comparing the whole string pins the values, their order in the C++ table and their integer
    // subtype; a float would show up as float100.0.
    EXPECT_EQ(run.text("out"), "integer100 integer101 integer102 integer103 integer104 integer105 integer106 "
                               "integer107 integer108 integer109 integer110 integer111 integer112 ");
}

// `describe` writes the argument count, then integers by value and everything else by type name,
// so an extra, lost or swapped argument changes the string. table.pack keeps the count even if an
// argument were nil.
TEST(VoiceScriptApi, CallbacksReceiveTheirArgumentsInOrder)
{
    VoiceScript run(R"lua(
local function describe(...)
  local t = table.pack(...)
  local s = tostring(t.n)
  for i = 1, t.n do
    local v = t[i]
    s = s .. ' ' .. (math.type(v) == 'integer' and tostring(v) or type(v))
  end
  return s
end
function onVoiceStart(...) startArgs = describe(...) end
function onVoiceRelease(...) releaseArgs = describe(...) end
function onReset(...) resetArgs = describe(...) end
)lua");
    VoiceSetup setup;
    SampleVoiceReleaseParameters release;
    // The numbers differ from each other and include the ends 0 and 127, so a swap or a dropped
    // zero is visible. The per-note controllers are second here but reach the script last.
    EXPECT_FALSE(run.start(setup, {}, {36, 72, 60}, {10, 100}, 15, 127, 0).has_value());
    EXPECT_FALSE(run.release(release, {}, 0, 1, 127).has_value());
    EXPECT_FALSE(run.reset(release, 9).has_value());
    EXPECT_EQ(run.text("startArgs"), "7 userdata userdata userdata 15 127 0 userdata");
    EXPECT_EQ(run.text("releaseArgs"), "5 userdata 0 1 127 userdata");
    // onReset gets only the settings and the channel: no note, velocity or per-note controllers.
    EXPECT_EQ(run.text("resetArgs"), "2 userdata 9");
}

// A callback that is missing and a global of that name holding a number, table or string must
// behave alike: reported as absent, and calling it is a no-op without an error.
TEST(VoiceScriptApi, AbsentAndNonFunctionCallbacksAreSkipped)
{
    for (char const* script : {"", "onVoiceStart = 5 onVoiceRelease = {} onReset = 'x'"}) {
        VoiceScript run(script);
        EXPECT_FALSE(run.callbacks.hasVoiceStart());
        EXPECT_FALSE(run.callbacks.hasVoiceRelease());
        EXPECT_FALSE(run.callbacks.hasReset());
        VoiceSetup setup;
        // Differs from the default of 0, so the final check would notice a skipped call that reset
        // the field.
        setup.pan = 0.5F;
        SampleVoiceReleaseParameters release;
        EXPECT_FALSE(run.start(setup).has_value());
        EXPECT_FALSE(run.release(release).has_value());
        EXPECT_FALSE(run.reset(release).has_value());
        EXPECT_EQ(setup.pan, 0.5F);
    }
}

// The script stores its argument in a global and uses it in a later call, when the call it
// belonged to is over. That use has to raise an error instead of reaching the C++ object.
TEST(VoiceScriptApi, AKeptObjectRaisesLaterAndWritesNothing)
{
    VoiceScript run(R"lua(
function onVoiceStart(v)
  if keptVoice then keptVoice.pan = -1 end
  keptVoice = v
  v.pan = 0.5
end
function onVoiceRelease(r) keptRelease = r end
function onReset(r) keptRelease.releaseTime = 9 end
)lua");
    VoiceSetup first;
    ASSERT_FALSE(run.start(first).has_value());
    // `first` is still alive during this call, so a write of -1 through the kept object would be
    // visible in it. The script touches the kept object before its own argument, hence `second`
    // keeps a pan of 0.
    VoiceSetup second;
    auto const voiceError = run.start(second);
    ASSERT_TRUE(voiceError.has_value());
    EXPECT_NE(voiceError->message.find("not a valid userdata"), std::string::npos) << voiceError->message;
    EXPECT_EQ(first.pan, 0.5F);
    EXPECT_EQ(second.pan, 0.0F);

    SampleVoiceReleaseParameters released;
    ASSERT_FALSE(run.release(released).has_value());
    // A separate object from `released`, so the checks can tell that the 9 reached neither the
    // kept settings nor the current ones.
    SampleVoiceReleaseParameters reset;
    auto const releaseError = run.reset(reset);
    ASSERT_TRUE(releaseError.has_value());
    EXPECT_NE(releaseError->message.find("not a valid userdata"), std::string::npos) << releaseError->message;
    EXPECT_EQ(released.releaseTime, 0.0F);
    EXPECT_EQ(reset.releaseTime, 0.0F);
}

// The fixture starts one budget when it is built and its calls do not renew it, so three calls
// show it being used up, staying used up and being renewed.
TEST(VoiceScriptApi, CallbacksShareTheBudgetTheBlockStarted)
{
    VoiceScript run(R"lua(
function onVoiceStart(v) v.pan = 0.5 if spin then while true do end end for i = 1, 3000 do end end
)lua");
    VoiceSetup setup;
    // Switches the endless loop on from outside the script, so the same callback can be made to
    // exhaust the budget or to finish.
    run.host.environment.rawSet("spin", true);
    auto const exhausted = run.start(setup);
    ASSERT_TRUE(exhausted.has_value());
    EXPECT_NE(exhausted->message.find(ScriptEngine::kInstructionBudgetMessage), std::string::npos);
    EXPECT_EQ(setup.pan, 0.5F); // written before the error

    // The next call of the same block has nothing left to spend.
    run.host.environment.rawSet("spin", false);
    // With `spin` off this call would end after 3000 empty turns, so its failure can only come
    // from what the first call spent. The last call, which does the same work on a new budget,
    // confirms that.
    VoiceSetup next;
    auto const starved = run.start(next);
    ASSERT_TRUE(starved.has_value());
    EXPECT_NE(starved->message.find(ScriptEngine::kInstructionBudgetMessage), std::string::npos);

    // A new block's budget lets it run again, without allocating.
    ScriptEngine::startInstructionBudget(run.host.engine.get());
    // Built before the guard, so the count covers the callback and not the preparation.
    VoiceSetup fresh;
    Morvel::Testing::NoAllocationGuard guard;
    EXPECT_FALSE(run.start(fresh).has_value());
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(fresh.pan, 0.5F);
}

// Fills the Lua pool completely, so that even preparing a call's arguments fails, and checks that
// this comes back as an ordinary error, leaves the stack balanced and does no lasting harm to the
// state.
TEST(VoiceScriptApi, AStateWithoutMemoryForTheArgumentsFailsTheCallAndRecovers)
{
    VoiceScript run(R"lua(
function onVoiceStart(v) v.pan = 0.25 end
function onVoiceRelease(r) r.releaseTime = 2 end
function onReset(r) r.releaseTime = 3 end
)lua");
    lua_State* L = run.host.engine.get();
    auto& pool = run.host.engine.pool();
    // Lua collects garbage and retries when an allocation fails. Collecting first leaves it less
    // to reclaim once the pool is full.
    lua_gc(L, LUA_GCCOLLECT);
    int const top = lua_gettop(L);
    std::vector<void*> hogs; // every block the pool can still give
    // Takes blocks of each size until the pool refuses, then halves the size, from 1 MiB down to 8
    // bytes, so the gaps too small for one size are filled by the next.
    for (std::size_t size = std::size_t(1) << 20; size >= 8; size /= 2)
        while (void* block = pool.malloc(size))
            hogs.push_back(block);

    VoiceSetup setup;
    SampleVoiceReleaseParameters release;
    auto const started = run.start(setup);
    auto const released = run.release(release);
    auto const reset = run.reset(release);
    // The message is compared whole, unlike elsewhere: Lua's plain memory error has no script
    // position in front.
    for (auto const* error : {&started, &released, &reset}) {
        ASSERT_TRUE(error->has_value());
        EXPECT_EQ((*error)->message, "not enough memory");
    }
    // The callbacks would have written 0.25, 2 and 3, so unchanged zeros show that no body ran.
    EXPECT_EQ(setup.pan, 0.0F);
    EXPECT_EQ(release.releaseTime, 0.0F);
    // Anything left behind by a failed call would pile up on the stack with each further failure.
    EXPECT_EQ(lua_gettop(L), top);

    // After the blocks are returned, the same state and the callbacks looked up earlier have to
    // work again without a reload.
    for (void* block : hogs)
        pool.free(block);
    EXPECT_FALSE(run.start(setup).has_value());
    EXPECT_FALSE(run.release(release).has_value());
    EXPECT_EQ(setup.pan, 0.25F);
    // It is 2 and not 3 because reset is not called again.
    EXPECT_EQ(release.releaseTime, 2.0F);
}
