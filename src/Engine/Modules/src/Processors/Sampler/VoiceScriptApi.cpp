/*
 * Lets a Lua script shape sampler voices by exposing voice setup, release, range and per-note
 * values as script objects and calling the script's handlers on voice start, release and reset.
 * bindVoiceScriptApi prepares the environment, and VoiceScriptCallbacks then looks the handlers up
 * in it once. Each event goes through callWith, which gives the script a reference to the caller's
 * parameter object. Levels cross the boundary in decibels and loop points in percent, while the
 * engine side holds linear factors and frame counts. Once the handler returns, the reference is
 * cut, so an object the script has kept no longer reaches engine data.
 */
#include "Engine/Processors/Sampler/VoiceScriptApi.h"

#include "Engine/SamplerControllers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Vesk::Engine::scriptableSampler {

using namespace ScriptEngine;
using detail::SampleVoiceReleaseParameters;
using detail::SampleVoiceSetupProxy;
using MIDI::perNote::PerNoteControllers;

// Zero, negative and NaN levels all fail the comparison and give the silence floor, so log10 sees
// only positive input. Very small levels are raised to the same floor.
float levelToDb(float level) noexcept
{
    if (!(level > 0.0F)) {
        return kSilenceFloorDb;
    }
    return std::max(kSilenceFloorDb, 20.0F * std::log10(level));
}

// Inverse of levelToDb, with the floor and everything below it, NaN included, mapped to exactly 0
// rather than to a tiny level. With a limit of 16, -20 dB gives 0.1, while +30 dB would give about
// 31.6 and is cut to 16.
float dbToLevel(float db, float upperLimit) noexcept
{
    if (!(db > kSilenceFloorDb)) {
        return 0.0F;
    }
    return std::min(std::pow(10.0F, db / 20.0F), upperLimit);
}

namespace detail {

namespace {
// Linear factors, not decibels: 16 is about +24.1 dB, 2 about +6 dB and 1 is 0 dB.
constexpr float kVolumeLimit = 16.0F;
constexpr float kAttackStartLimit = 2.0F;
constexpr float kUnityLimit = 1.0F;
constexpr std::uint64_t kMaxLoopWindow = 5000;

/// A frame count from a single-precision product: truncated toward zero,
/// 0 for anything not above 0, saturated at the largest count.
std::uint64_t framesOf(float frames) noexcept
{
    if (!(frames > 0.0F)) {
        return 0;
    }
    // Converting 2^64 or more to a 64-bit count is undefined in C++, so the test includes equality
    // and has to come before the cast.
    if (frames >= 0x1p64F) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(frames);
}

float percentOf(float percent) noexcept { return std::clamp(percent, 0.0F, 100.0F); }

/// The frames from `from` to `to`, 0 when `to` is not after it.
float framesBetween(std::uint64_t from, std::uint64_t to) noexcept
{
    // The order is tested first because the unsigned difference would otherwise wrap to a huge
    // count.
    return to > from ? static_cast<float>(to - from) : 0.0F;
}
} // namespace

float SampleVoiceSetupProxy::getVolumeDb() const noexcept { return levelToDb(*m_volume); }
void SampleVoiceSetupProxy::setVolumeDb(float db) noexcept { *m_volume = dbToLevel(db, kVolumeLimit); }
float SampleVoiceSetupProxy::getAttackStartVolumeDb() const noexcept { return levelToDb(m_envelope->attackStartVolume); }
void SampleVoiceSetupProxy::setAttackStartVolumeDb(float db) noexcept
{
    m_envelope->attackStartVolume = dbToLevel(db, kAttackStartLimit);
}
float SampleVoiceSetupProxy::getSustainVolumeDb() const noexcept { return levelToDb(m_envelope->sustainVolume); }
void SampleVoiceSetupProxy::setSustainVolumeDb(float db) noexcept
{
    m_envelope->sustainVolume = dbToLevel(db, kUnityLimit);
}
float SampleVoiceSetupProxy::getDynamicRangeDb() const noexcept { return levelToDb(*m_dynamicRange); }
void SampleVoiceSetupProxy::setDynamicRangeDb(float db) noexcept { *m_dynamicRange = dbToLevel(db, kUnityLimit); }

void SampleVoiceSetupProxy::setPan(float v) noexcept { *m_pan = std::clamp(v, -1.0F, 1.0F); }

// Takes a double so that every Lua number arrives here. Fractions, infinities and NaN select mode
// 0; a whole number keeps its low 32 bits, so 4294967297 becomes 1.
void SampleVoiceSetupProxy::setLoopMode(double v) noexcept
{
    std::uint32_t mode = 0;
    if (std::isfinite(v) && std::trunc(v) == v) {
        // The upper bound is the largest double below 2^63. Clamping to 2^63 itself would make the
        // signed cast undefined.
        double const bounded = std::clamp(v, -0x1p63, 0x1p63 - 1024.0);
        mode = static_cast<std::uint32_t>(static_cast<std::int64_t>(bounded));
    }
    m_loop->mode = static_cast<DSP::LoopMode>(mode);
}

// Expresses the stored start as a percentage of the frames between play start and play end. An
// empty or reversed play range reads as 0 instead of dividing by zero.
float SampleVoiceSetupProxy::getLoopStartInPercent() const noexcept
{
    float const range = framesBetween(*m_playStart, *m_playEnd);
    return range > 0.0F ? static_cast<float>(m_loop->start) * 100.0F / range : 0.0F;
}

// Needs the play range to be set first, since the percentage is turned into frames at once and
// isn't recomputed later. With a play range of 0 to 48000, 25 stores 12000. The loop end stays
// where it was.
void SampleVoiceSetupProxy::setLoopStartInPercent(float percent) noexcept
{
    m_loop->start = framesOf(percentOf(percent) * framesBetween(*m_playStart, *m_playEnd) / 100.0F);
}

// Despite the name, the value is a percentage of the frames from the loop start to the play end,
// matching setLoopLengthTime.
float SampleVoiceSetupProxy::getLoopLengthTime() const noexcept
{
    float const rest = framesBetween(m_loop->start, *m_playEnd);
    if (!(rest > 0.0F)) {
        return 0.0F;
    }
    // Subtracting as doubles lets an end before the start come out as a negative length; unsigned
    // subtraction would wrap.
    auto const length = static_cast<float>(static_cast<double>(m_loop->end) - static_cast<double>(m_loop->start));
    return length * 100.0F / rest;
}

// Measures from the current loop start, so a script has to set loopStart before loopLength. With a
// start of 12000 and a play end of 48000, 50 gives 36000 * 50 / 100 = 18000 frames and an end of
// 30000. If the start is at or past the play end, the loop end equals the start.
void SampleVoiceSetupProxy::setLoopLengthTime(float percent) noexcept
{
    m_loop->end = m_loop->start + framesOf(percentOf(percent) * framesBetween(m_loop->start, *m_playEnd) / 100.0F);
}

void SampleVoiceSetupProxy::setLoopWindowSize(std::int64_t v) noexcept
{
    // A negative value turns into a huge unsigned one, so it ends up at the maximum of 5000 rather
    // than at 0.
    m_loop->windowSize = std::min(static_cast<std::uint64_t>(v), kMaxLoopWindow);
}

} // namespace detail

namespace {

constexpr char const* kTypes = "types";
constexpr char const* kControllers = "controllers";

/// A number property through a getter and a setter of the object: any Lua
/// number, taken in single precision.
template <class Object, class Get, class Set>
void floatProperty(UsertypeBuilder<Object>& type, char const* name, Get get, Set set)
{
    type.property(
        name, [get](Object& o) { return (o.*get)(); }, [set](Object& o, float v) { (o.*set)(v); });
}

void registerVoice(StateView state)
{
    using P = SampleVoiceSetupProxy;
    UsertypeBuilder<P> type(state);
    // The script names attackStartVolume, sustainVolume and dynamicRange lack the Db suffix, yet
    // they are bound to the decibel accessors just like volumeDb.
    floatProperty(type, "volumeDb", &P::getVolumeDb, &P::setVolumeDb);
    floatProperty(type, "attackTime", &P::getAttackTime, &P::setAttackTime);
    floatProperty(type, "attackStartVolume", &P::getAttackStartVolumeDb, &P::setAttackStartVolumeDb);
    floatProperty(type, "attackCurve", &P::getAttackCurve, &P::setAttackCurve);
    floatProperty(type, "holdTime", &P::getHoldTime, &P::setHoldTime);
    floatProperty(type, "decayTime", &P::getDecayTime, &P::setDecayTime);
    floatProperty(type, "decayCurve", &P::getDecayCurve, &P::setDecayCurve);
    floatProperty(type, "sustainVolume", &P::getSustainVolumeDb, &P::setSustainVolumeDb);
    floatProperty(type, "dynamicRange", &P::getDynamicRangeDb, &P::setDynamicRangeDb);
    floatProperty(type, "detune", &P::getDetune, &P::setDetune);
    floatProperty(type, "pan", &P::getPan, &P::setPan);
    // Reads back as an integer but is written as a double, which leaves the handling of fractional
    // numbers to setLoopMode.
    type.property(
        "loopMode", [](P& p) { return static_cast<lua_Integer>(p.getLoopMode()); },
        [](P& p, double v) { p.setLoopMode(v); });
    floatProperty(type, "loopStart", &P::getLoopStartInPercent, &P::setLoopStartInPercent);
    floatProperty(type, "loopLength", &P::getLoopLengthTime, &P::setLoopLengthTime);
    type.property(
        "loopWindowSize", [](P& p) { return static_cast<lua_Integer>(p.getLoopWindowSize()); },
        [](P& p, lua_Integer v) { p.setLoopWindowSize(v); });
}

void registerRelease(StateView state)
{
    using R = SampleVoiceReleaseParameters;
    UsertypeBuilder<R> type(state);
    // Scripts can create release parameters of their own. These are owned by the script value,
    // unlike the references that callWith lends out for one call.
    type.function("new", [] { return Owned<R>{R{}}; });
    floatProperty(type, "releaseTime", &R::getReleaseTime, &R::setReleaseTime);
    // The infinite limit means no cap: unlike the voice volumes, an end volume above 0 dB is kept
    // as given, so +20 dB stores 10.
    type.property(
        "releaseEndVolume", [](R& r) { return levelToDb(r.releaseEndVolume); },
        [](R& r, float db) { r.releaseEndVolume = dbToLevel(db, std::numeric_limits<float>::infinity()); });
    floatProperty(type, "releaseCurve", &R::getReleaseCurve, &R::setReleaseCurve);
}

void registerRanges(StateView state)
{
    // Ranges describe the mapping that was hit, so scripts get no setters for them.
    UsertypeBuilder<NoteRange>(state)
        .readonlyProperty("lower", [](NoteRange& r) { return static_cast<lua_Integer>(r.lower()); })
        .readonlyProperty("upper", [](NoteRange& r) { return static_cast<lua_Integer>(r.upper()); })
        .readonlyProperty("rootKey", [](NoteRange& r) { return static_cast<lua_Integer>(r.root()); });
    UsertypeBuilder<VelocityRange>(state)
        .readonlyProperty("lower", [](VelocityRange& r) { return static_cast<lua_Integer>(r.lower()); })
        .readonlyProperty("upper", [](VelocityRange& r) { return static_cast<lua_Integer>(r.upper()); });
}

void registerPerNote(StateView state)
{
    UsertypeBuilder<PerNoteControllers>(state)
        .method("has", [](PerNoteControllers& c, lua_Integer index) { return c.has(index); })
        .method("value", [](PerNoteControllers& c, lua_Integer index) { return c.value(index); })
        .method("pitchBend", [](PerNoteControllers& c) { return c.pitchBend(); });
}

/// Calls `function` with `object` as its first argument, then what
/// pushRest(L) pushes, and afterwards invalidates the object: the userdata
/// stays anchored below the call so that no collection can free it first.
/// The userdata and the rest are made under a protected call, so that a
/// memory error while they allocate fails this call only.
template <class Object, class PushRest>
std::optional<LuaError> callWith(ProtectedFunction const& function, Object& object, PushRest&& pushRest)
{
    // A handler the script didn't define counts as success, so callers needn't test for it.
    if (!function.valid()) {
        return std::nullopt;
    }
    lua_State* L = function.function().state();
    int const base = lua_gettop(L);
    int count = 0;
    int const pushed = ScriptEngine::pushProtected(
        L,
        [&](lua_State* s) {
            // Eight slots cover the longest argument list, the seven values of voiceStart. A
            // handler with more arguments needs a larger number here.
            if (lua_checkstack(s, 8) == 0) {
                return -1;
            }
            pushReference(s, object);
            return 1 + pushRest(s);
        },
        count);
    if (pushed != LUA_OK) {
        return LuaError{"not enough memory", 0};
    }
    // The object was pushed first, so it sits directly above the old stack top. Its holder is
    // fetched now, while the userdata is certain to be on the stack.
    int const anchor = base + 1;
    auto* holder = static_cast<ScriptEngine::detail::UserdataHolder*>(lua_touserdata(L, anchor));
    std::optional<LuaError> error;
    {
        // The inner block ends the result's lifetime before the stack is cut back to base, and the
        // error is copied out of it beforehand.
        CallResult result = function.invokeWithStackValues(anchor, count, InstructionBudget::Continue);
        if (!result) {
            error = errorOf(result);
        }
    }
    // Must happen while the anchor still keeps the userdata alive, and also after a failed call,
    // because the script may have stored the object in a variable that outlives this function.
    holder->object = nullptr;
    lua_settop(L, base);
    return error;
}

int pushIntegers(lua_State* L, std::initializer_list<std::uint32_t> values)
{
    for (std::uint32_t v : values) {
        lua_pushinteger(L, static_cast<lua_Integer>(v));
    }
    return static_cast<int>(values.size());
}

// Only real functions count; a table with a __call metamethod is ignored here. The empty result
// makes callWith return without calling anything.
ProtectedFunction functionIn(StateView state, Table const& environment, char const* name)
{
    Reference value = environment.get(name);
    return value.type() == LUA_TFUNCTION ? state.makeProtected(std::move(value)) : ProtectedFunction();
}

} // namespace

void bindVoiceScriptApi(StateView state, Table& environment)
{
    setTableReadonly(state, kTypes, [](Table&) {});
    exposeToEnvironment(state, environment, kTypes);
    registerVoice(state);
    registerRelease(state);
    registerRanges(state);
    registerPerNote(state);
    // Maps controller names to the indices that a script can pass to has and value of the per-note
    // object.
    setTableReadonly(state, kControllers, [](Table& table) {
        for (auto const& row : MIDI::perNote::samplerControllers) {
            table.rawSet(row.name, static_cast<lua_Integer>(row.index));
        }
    });
    exposeToEnvironment(state, environment, kControllers);
}

// The lookup happens once, so the script must already have defined its functions. A handler
// assigned later isn't noticed.
VoiceScriptCallbacks::VoiceScriptCallbacks(StateView state, Table const& environment)
    : m_voiceStart(functionIn(state, environment, "onVoiceStart")),
      m_voiceRelease(functionIn(state, environment, "onVoiceRelease")),
      m_reset(functionIn(state, environment, "onReset"))
{
}

// The script receives voice, notes, velocities, channel, note, velocity and perNote, in that
// order. The lambda returns 3 + 3 = 6, because callWith adds the voice itself to the count.
std::optional<LuaError> VoiceScriptCallbacks::voiceStart(SampleVoiceSetupProxy& voice, NoteRange const& notes,
                                                         VelocityRange const& velocities, std::uint32_t channel,
                                                         std::uint32_t note, std::uint32_t velocity,
                                                         PerNoteControllers perNote) const
{
    return callWith(m_voiceStart, voice, [&](lua_State* L) {
        pushValue(L, notes);
        pushValue(L, velocities);
        int const n = pushIntegers(L, {channel, note, velocity});
        pushValue(L, perNote);
        return 3 + n;
    });
}

// The argument order is release, channel, note, velocity, perNote. No ranges are passed, so the
// positions differ from those in voiceStart.
std::optional<LuaError> VoiceScriptCallbacks::voiceRelease(SampleVoiceReleaseParameters& release,
                                                           std::uint32_t channel, std::uint32_t note,
                                                           std::uint32_t velocity, PerNoteControllers perNote) const
{
    return callWith(m_voiceRelease, release, [&](lua_State* L) {
        int const n = pushIntegers(L, {channel, note, velocity});
        pushValue(L, perNote);
        return n + 1;
    });
}

// Uses the same parameter type as voiceRelease, but the handler gets only the channel besides it.
std::optional<LuaError> VoiceScriptCallbacks::reset(SampleVoiceReleaseParameters& release,
                                                    std::uint32_t channel) const
{
    return callWith(m_reset, release, [&](lua_State* L) { return pushIntegers(L, {channel}); });
}

} // namespace Vesk::Engine::scriptableSampler
