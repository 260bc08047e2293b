#pragma once

// The Lua surface of the multi-sampler's voice script: the voice, release,
// note range, velocity range and per-note controller objects, the read-only
// `controllers` and `types` tables, and the three callbacks the processor
// calls on the audio thread.

#include "DSP/Sampler/AhdsrCurve.h"
#include "DSP/Sampler/LoopRange.h"
#include "Engine/Modules/Sampler/SingleVoiceMapping.h"
#include "Engine/PerNoteControllerStore.h"

#include "ScriptEngine/Lua.h"
#include "ScriptEngine/ScriptTools.h"

#include <cstdint>
#include <optional>

namespace Vesk::Engine::scriptableSampler {

/// The sampler's silence floor: a level at or below it is 0.
inline constexpr float kSilenceFloorDb = -72.0F;

/// The level conversions of the sampler's decibel properties, in single
/// precision: 0 or below reads as the floor; the floor or below (and NaN)
/// writes 0, anything else 10^(dB/20) limited to `upperLimit`.
float levelToDb(float level) noexcept;
float dbToLevel(float db, float upperLimit) noexcept;

namespace detail {

/// The voice object: a view of the set-up fields a voice script reaches.
/// Made over any set-up record with the voice set-up's field names.
class SampleVoiceSetupProxy {
public:
    template <class Setup>
    explicit SampleVoiceSetupProxy(Setup& setup) noexcept
        : m_playStart(&setup.playStart), m_playEnd(&setup.playEnd), m_volume(&setup.volume),
          m_dynamicRange(&setup.dynamicRange), m_detune(&setup.detune), m_pan(&setup.pan),
          m_envelope(&setup.envelope), m_loop(&setup.loop)
    {
    }

    [[nodiscard]] float getVolumeDb() const noexcept;
    void setVolumeDb(float db) noexcept;
    [[nodiscard]] float getAttackStartVolumeDb() const noexcept;
    void setAttackStartVolumeDb(float db) noexcept;
    [[nodiscard]] float getSustainVolumeDb() const noexcept;
    void setSustainVolumeDb(float db) noexcept;
    [[nodiscard]] float getDynamicRangeDb() const noexcept;
    void setDynamicRangeDb(float db) noexcept;

    [[nodiscard]] float getAttackTime() const noexcept { return m_envelope->attackTime; }
    void setAttackTime(float v) noexcept { m_envelope->attackTime = v; }
    [[nodiscard]] float getAttackCurve() const noexcept { return m_envelope->attackCurve; }
    void setAttackCurve(float v) noexcept { m_envelope->attackCurve = v; }
    [[nodiscard]] float getHoldTime() const noexcept { return m_envelope->holdTime; }
    void setHoldTime(float v) noexcept { m_envelope->holdTime = v; }
    [[nodiscard]] float getDecayTime() const noexcept { return m_envelope->decayTime; }
    /// Not below 0; NaN stores 0.
    void setDecayTime(float v) noexcept { m_envelope->decayTime = v > 0.0F ? v : 0.0F; }
    [[nodiscard]] float getDecayCurve() const noexcept { return m_envelope->decayCurve; }
    void setDecayCurve(float v) noexcept { m_envelope->decayCurve = v; }
    [[nodiscard]] float getDetune() const noexcept { return *m_detune; }
    void setDetune(float v) noexcept { *m_detune = v; }
    [[nodiscard]] float getPan() const noexcept { return *m_pan; }
    void setPan(float v) noexcept;
    [[nodiscard]] std::uint32_t getLoopMode() const noexcept { return static_cast<std::uint32_t>(m_loop->mode); }
    /// An integral number stores its low 32 bits; a fraction (or a value
    /// that is not finite) stores 0.
    void setLoopMode(double v) noexcept;
    /// Percent of the play range, counted from frame 0; 0 for an empty range.
    [[nodiscard]] float getLoopStartInPercent() const noexcept;
    void setLoopStartInPercent(float percent) noexcept;
    /// Percent of the frames from the loop start to the play end; 0 when
    /// the loop starts at the play end.
    [[nodiscard]] float getLoopLengthTime() const noexcept;
    void setLoopLengthTime(float percent) noexcept;
    [[nodiscard]] std::uint64_t getLoopWindowSize() const noexcept { return m_loop->windowSize; }
    /// At most 5000, the value taken as unsigned (a negative one stores 5000).
    void setLoopWindowSize(std::int64_t v) noexcept;

private:
    std::uint64_t const* m_playStart;
    std::uint64_t const* m_playEnd;
    float* m_volume;
    float* m_dynamicRange;
    float* m_detune;
    float* m_pan;
    DSP::AhdsParameters* m_envelope;
    DSP::LoopRange* m_loop;
};

/// The release object: what the voices of a note-off or reset are released with.
struct SampleVoiceReleaseParameters {
    float releaseTime = 0.0F;
    float releaseEndVolume = 0.0F; ///< linear level
    float releaseCurve = 0.0F;

    [[nodiscard]] float getReleaseTime() const noexcept { return releaseTime; }
    void setReleaseTime(float v) noexcept { releaseTime = v; }
    [[nodiscard]] float getReleaseCurve() const noexcept { return releaseCurve; }
    void setReleaseCurve(float v) noexcept { releaseCurve = v; }
};

} // namespace detail

/// The binder the processor gives its Lua host: registers the five object
/// types and publishes `types` (empty) and `controllers` into `environment`.
void bindVoiceScriptApi(ScriptEngine::StateView state, ScriptEngine::Table& environment);

/// The voice script's callbacks, taken from its environment after the main
/// chunk ran. Every call spends the instruction budget the processor started
/// for the block; a failed call gives the host's error, what the script
/// wrote before it stays. The objects handed to a call are invalidated when
/// it returns: a script that keeps one gets an error when it uses it later.
/// The callbacks refer into the host's state: release them before the host.
class VoiceScriptCallbacks {
public:
    VoiceScriptCallbacks() noexcept = default;
    /// Keeps each of "onVoiceStart", "onVoiceRelease" and "onReset" that
    /// holds a function; any other value counts as absent.
    VoiceScriptCallbacks(ScriptEngine::StateView state, ScriptEngine::Table const& environment);

    [[nodiscard]] bool hasVoiceStart() const noexcept { return m_voiceStart.valid(); }
    [[nodiscard]] bool hasVoiceRelease() const noexcept { return m_voiceRelease.valid(); }
    [[nodiscard]] bool hasReset() const noexcept { return m_reset.valid(); }

    /// Each returns the error of a failed call, nothing when it succeeded or
    /// the callback is absent.
    std::optional<ScriptEngine::LuaError> voiceStart(detail::SampleVoiceSetupProxy& voice, NoteRange const& notes,
                                                     VelocityRange const& velocities, std::uint32_t channel,
                                                     std::uint32_t note, std::uint32_t velocity,
                                                     MIDI::perNote::PerNoteControllers perNote) const;
    std::optional<ScriptEngine::LuaError> voiceRelease(detail::SampleVoiceReleaseParameters& release,
                                                       std::uint32_t channel, std::uint32_t note,
                                                       std::uint32_t velocity,
                                                       MIDI::perNote::PerNoteControllers perNote) const;
    std::optional<ScriptEngine::LuaError> reset(detail::SampleVoiceReleaseParameters& release,
                                                std::uint32_t channel) const;

private:
    ScriptEngine::ProtectedFunction m_voiceStart;
    ScriptEngine::ProtectedFunction m_voiceRelease;
    ScriptEngine::ProtectedFunction m_reset;
};

} // namespace Vesk::Engine::scriptableSampler
