/*
 * Holds a Lua program as a compile-time string, beside a check that recognises a stored earlier
 * copy by its checksum. The script's top level declares the parameters and builds the override
 * lists, both from one range table, so limits and per-note scaling stay in step. After that it
 * works through callbacks: onVoiceStart and onVoiceRelease copy parameters into the voice first
 * and apply per-note controllers second, so the controllers win. onReset receives no per-note data
 * and sets the release fields from the parameters alone. The pan direction persists between voice
 * starts, so each start depends on how many came before.
 */
#pragma once

// The Lua voice script every multi-sampler runs: it declares the sound
// parameters and shapes each voice, release and reset from them and from the
// per-note controllers of the note.

#include <string_view>

namespace Vesk::Engine::scriptableSampler {

// Text between the raw-string delimiters reaches Lua verbatim, so remarks inside it need Lua's
// comment syntax. Every id given to declare needs an entry in range, or indexing it raises an
// error. A per-note value replaces the parameter: 0.5 over -72..12 gives -72 + 0.5 * 84 = -30 dB.
// Interval is in semitones: -12 with a detune of 50 gives 50 - 1200 = -1150 cents. The branches of
// randomPan meet at 0.65: width 0.325 yields 0 to 0.5, 0.65 yields 0 to 1, 0.825 yields 0.5 to 1,
// and direction then picks the side.
inline constexpr std::string_view builtInVoiceScript = R"lua(-- Multi Sampler voice script.
-- Declares the sound parameters and shapes every voice from them and from the
-- per-note controllers that arrive with its note.

-- The range of every parameter; a per-note controller spans the same range.
local range = {
  randWidth = { 0, 1 },
  volume = { -72, 12 },
  detune = { -200, 200 },
  interval = { -48, 0 },
  attackTime = { 0, 15 },
  attackVolume = { -72, 12 },
  attackCurveValue = { -1, 1 },
  holdTime = { 0, 25 },
  decayTime = { 0, 25 },
  decayCurveValue = { -1, 1 },
  sustainVolume = { -72, 12 },
  releaseTime = { 0, 25 },
  releaseVolume = { -72, 12 },
  releaseCurveValue = { -1, 1 },
  dynamicRange = { -72, 0 },
}
local panRange = { -1, 1 }
local pitchBendRangeCents = 200

local function declare(name, id, type, ...)
  parameters.add(name, id, type, range[id][1], range[id][2], ...)
end

declare("Random Pan", "randWidth", types.Continuous, 0)
declare("Volume", "volume", types.Gain, 0)
declare("Detune", "detune", types.Integral, 0, "cents")
declare("Interval", "interval", types.Integral, 0, "semitones")
declare("Attack Time", "attackTime", types.Logarithmic, 0.5, 0, "s")
declare("Attack Start Volume", "attackVolume", types.Gain, -72)
declare("Attack Curve", "attackCurveValue", types.Continuous, 0)
declare("Hold Time", "holdTime", types.Logarithmic, 0.5, 0, "s")
declare("Decay Time", "decayTime", types.Logarithmic, 0.5, 0, "s")
declare("Decay Curve", "decayCurveValue", types.Continuous, 0)
declare("Sustain Volume", "sustainVolume", types.Gain, 0)
declare("Release Time", "releaseTime", types.Logarithmic, 0.5, 0.01, "s")
declare("Release Volume", "releaseVolume", types.Gain, -72)
declare("Release Curve", "releaseCurveValue", types.Continuous, 0)
declare("Dynamic Range", "dynamicRange", types.Gain, -36)

-- The index of a per-note controller (the table exists only while the
-- sampler runs the script, not while it reads the declarations).
local function controller(name)
  return controllers and controllers[name]
end

-- Per-note controller, voice field, range of the parameter that sets it.
local startOverrides = {
  { controller("Volume"), "volumeDb", range.volume },
  { controller("Pan"), "pan", panRange },
  { controller("AttackTime"), "attackTime", range.attackTime },
  { controller("AttackStartVolume"), "attackStartVolume", range.attackVolume },
  { controller("AttackCurve"), "attackCurve", range.attackCurveValue },
  { controller("HoldTime"), "holdTime", range.holdTime },
  { controller("DecayTime"), "decayTime", range.decayTime },
  { controller("DecayCurve"), "decayCurve", range.decayCurveValue },
  { controller("SustainVolume"), "sustainVolume", range.sustainVolume },
  { controller("DynamicRange"), "dynamicRange", range.dynamicRange },
}
local releaseOverrides = {
  { controller("ReleaseTime"), "releaseTime", range.releaseTime },
  { controller("ReleaseVolume"), "releaseEndVolume", range.releaseVolume },
  { controller("ReleaseCurve"), "releaseCurve", range.releaseCurveValue },
}

local function applyOverrides(object, perNote, overrides)
  local has, value = perNote.has, perNote.value
  for i = 1, #overrides do
    local o = overrides[i]
    if has(perNote, o[1]) then
      local lo, hi = o[3][1], o[3][2]
      object[o[2]] = lo + value(perNote, o[1]) * (hi - lo)
    end
  end
end

-- Alternates for every voice: the first one pans left.
local direction = 1

local function randomPan(width)
  if width == 0 then
    return 0
  end
  if width <= 0.65 then
    return math.random() * (width / 0.65)
  end
  local m = (width - 0.65) / 0.35
  return m + (1 - m) * math.random()
end

function onVoiceStart(voice, noterange, velocityrange, channel, note, velocity, perNote)
  direction = -direction
  voice.pan = direction * randomPan(parameters.randWidth)
  voice.detune = parameters.detune + 100 * parameters.interval
  voice.volumeDb = parameters.volume
  voice.attackTime = parameters.attackTime
  voice.attackCurve = parameters.attackCurveValue
  voice.attackStartVolume = parameters.attackVolume
  voice.holdTime = parameters.holdTime
  voice.decayTime = parameters.decayTime
  voice.decayCurve = parameters.decayCurveValue
  voice.sustainVolume = parameters.sustainVolume
  voice.dynamicRange = parameters.dynamicRange
  applyOverrides(voice, perNote, startOverrides)
  local bend = perNote:pitchBend()
  if bend ~= 0 then
    voice.detune = bend * pitchBendRangeCents
  end
end

local function setRelease(voice)
  voice.releaseTime = parameters.releaseTime
  voice.releaseEndVolume = parameters.releaseVolume
  voice.releaseCurve = parameters.releaseCurveValue
end

function onVoiceRelease(voice, channel, note, velocity, perNote)
  setRelease(voice)
  applyOverrides(voice, perNote, releaseOverrides)
end

function onReset(voice, channel)
  setRelease(voice)
end
)lua";

/// Whether `script` is a stored copy of the earlier built-in voice script:
/// a non-empty text whose CRC-32 (zlib's) is 0x0A5E98FB.
bool isEarlierBuiltInVoiceScript(std::string_view script) noexcept;

} // namespace Vesk::Engine::scriptableSampler
