/*
 * Loads a script into a Lua host, finds its callbacks and offers start, release and reset with
 * default arguments, so a test names only what it cares about. Results come back in three ways:
 * the returned error, the caller's own objects, and globals read through number and text.
 */
#pragma once

// A Lua host with the voice script API bound, over set-ups and release
// settings the test owns.

#include "Engine/Processors/Sampler/VoiceScriptApi.h"

#include "ScriptEngine/ScriptableProcessor.h"

#include "Engine/Parameters.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace Vesk::Engine::Testing {

/// The fields of a voice set-up that a voice script reaches, with the values
/// a zone gives them before the script runs.
struct VoiceSetup {
    // A span of 1000 frames makes one percent of the range 10 frames, which keeps expected loop
    // positions easy to work out.
    std::uint64_t playStart = 0;
    std::uint64_t playEnd = 1000;
    float volume = 1.0F;
    float dynamicRange = 0.0F;
    float detune = 0.0F;
    float pan = 0.0F;
    DSP::AhdsParameters envelope;
    DSP::LoopRange loop;
};

struct VoiceScript {
    // The order matters: callbacks are looked up once, so the script that defines them must have
    // run, and the budget starts last, so loading does not use up what the calls may spend. A
    // failed load is recorded as a test failure but does not stop the constructor.
    explicit VoiceScript(std::string const& script, std::shared_ptr<Parameters> declared = std::make_shared<Parameters>())
        : parameters(std::move(declared)),
          host(nullptr, 1, *parameters, observables, ScriptEngine::EnvironmentVariables(),
               &scriptableSampler::bindVoiceScriptApi, 48000.0F, 1u << 20)
    {
        ScriptEngine::CallResult const loaded = host.loadUserScript(script);
        EXPECT_TRUE(loaded.valid()) << ScriptEngine::errorOf(loaded).message;
        callbacks = scriptableSampler::VoiceScriptCallbacks(host.engine.state(), host.environment);
        ScriptEngine::startInstructionBudget(host.engine.get());
    }

    std::optional<ScriptEngine::LuaError> start(VoiceSetup& setup, MIDI::perNote::PerNoteControllers perNote = {},
                                                NoteRange notes = {36, 72, 60}, VelocityRange velocities = {10, 100},
                                                std::uint32_t channel = 2, std::uint32_t note = 64,
                                                std::uint32_t velocity = 99)
    {
        // Wraps the caller's set-up for this one call and is gone when it returns, while the
        // set-up itself lives on for the checks.
        scriptableSampler::detail::SampleVoiceSetupProxy proxy(setup);
        return callbacks.voiceStart(proxy, notes, velocities, channel, note, velocity, perNote);
    }
    std::optional<ScriptEngine::LuaError> release(scriptableSampler::detail::SampleVoiceReleaseParameters& settings,
                                                  MIDI::perNote::PerNoteControllers perNote = {},
                                                  std::uint32_t channel = 3, std::uint32_t note = 65,
                                                  std::uint32_t velocity = 98)
    {
        return callbacks.voiceRelease(settings, channel, note, velocity, perNote);
    }
    std::optional<ScriptEngine::LuaError> reset(scriptableSampler::detail::SampleVoiceReleaseParameters& settings,
                                                std::uint32_t channel = 4)
    {
        return callbacks.reset(settings, channel);
    }

    /// A value the script left in its environment.
    ScriptEngine::Reference global(char const* name) const { return host.environment.get(name); }
    // Accepts integers and floats but does not convert strings, and keeps a missing value apart
    // from a 0.
    std::optional<double> number(char const* name) const
    {
        auto const value = global(name);
        if (value.type() != LUA_TNUMBER) {
            return std::nullopt;
        }
        return value.as<double>();
    }
    // A missing or non-string global gives the same result as an empty string.
    std::string text(char const* name) const
    {
        auto const value = global(name);
        return value.type() == LUA_TSTRING ? value.as<std::string>() : std::string();
    }

    // Members are built in this order and destroyed in reverse: the host is constructed from the
    // parameters and observables, and the callbacks from the host.
    std::shared_ptr<Parameters> parameters;
    Observables observables;
    ScriptEngine::ScriptableProcessor host;
    scriptableSampler::VoiceScriptCallbacks callbacks;
};

} // namespace Vesk::Engine::Testing
