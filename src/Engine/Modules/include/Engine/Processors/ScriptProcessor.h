#pragma once

#include "Engine/Events.h"
#include "Engine/ModulePin.h"
#include "Engine/ParameterEvents.h"
#include "Engine/Processor.h"
#include "Engine/Processors/GridTicks.h"
#include "Engine/Records.h"
#include "ScriptEngine/ScriptableProcessor.h"

#include <boost/circular_buffer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vesk::Engine {

class Module;

namespace script::detail {
using ProcessingState = ScriptEngine::ProcessingState;
using ProcessingStateStub = ScriptEngine::ProcessingStateStub;
/// The block being processed; null outside `process`.
struct ProcessingInfoStub {
    ProcessingInfo const* info = nullptr;
};
} // namespace script::detail

/// The audio-thread side of the "Function" module: one user script in its own
/// sandbox, run once per block. API version 3 and up runs V3 (registered
/// handlers, MIDI 2.0 values, the grid, callbacks with ids); below 3, V2
/// (global handlers, MIDI 1.0 values). The first script error stops the
/// script for the processor's life; it is reported once as a LuaScriptError.
class ScriptProcessor final : public Processor {
public:
    static constexpr std::uint64_t kLuaHeapBytes = 1048576;
    static constexpr std::size_t kAlignedEvents = 256;

    /// Throws ScriptRuntimeException or ScriptSyntaxError (the script does not
    /// load or initialise) only when `tolerateLoadErrors` is false; with it
    /// set such a processor is built with its script stopped. Throws
    /// std::bad_alloc in either mode when its pools can't be had.
    ScriptProcessor(std::string const& script, unsigned char apiVersion,
                    ScriptEngine::EnvironmentVariables const& environment,
                    std::shared_ptr<Parameters const> parameters, std::shared_ptr<Observables const> observables,
                    std::shared_ptr<ParameterControlSignals const> signals, std::vector<ModulePin> const& outputs,
                    ProcessingSettings settings, Module const* module, bool tolerateLoadErrors);
    ~ScriptProcessor() override;

    std::uint32_t numMidiInputPins() const override { return 1; }
    std::uint32_t numMidiOutputPins() const override { return m_outputCount; }
    std::string name() const override { return "Script"; }
    void process(ProcessingInfo const& info) noexcept override;
    Parameters const* getParameters() const override { return m_parameters.get(); }
    ParameterControlSignals const* getSignals() const override { return m_signals.get(); }

    ProcessingSettings const& settings() const noexcept { return m_settings; }
    bool scriptActive() const noexcept { return m_scriptActive; }
    std::uint64_t framesProcessed() const noexcept { return m_framesProcessed; }
    apiV3::GridTicks const& grid() const noexcept { return m_grid; }
    /// The sandbox, for inspection; null when it could not be built.
    ScriptEngine::ScriptableProcessor const* scriptHost() const noexcept { return m_host ? &*m_host : nullptr; }

private:
    using Function = ScriptEngine::ProtectedFunction;
    using Dispatch = bool (ScriptProcessor::*)(Event<UniversalMidiPacket> const&);

    void bindApiForVersion(unsigned char apiVersion, ScriptEngine::StateView state, ScriptEngine::Table& environment,
                           std::vector<ModulePin> const& outputs);
    void bindApiV2(ScriptEngine::StateView state, ScriptEngine::Table& environment,
                   std::vector<ModulePin> const& outputs);
    void bindApiV3(ScriptEngine::StateView state, ScriptEngine::Table& environment,
                   std::vector<ModulePin> const& outputs);
    void bindMidiSendFunctions(ScriptEngine::Table& midi);
    void bindMidiSendFunctionsV3(ScriptEngine::StateView state, ScriptEngine::Table& midi);
    void bindMidiHandlerRegistration(ScriptEngine::Table& midi);
    void bindTablesSharedByV2AndV3(ScriptEngine::StateView state, std::vector<ModulePin> const& outputs);

    void finaliseLoadV2(bool tolerateLoadErrors);
    void finaliseLoadV3(bool tolerateLoadErrors);
    void callScriptInit(bool tolerateLoadErrors, Function const& init);

    /// Calls a handler with the values `push` pushes, on the block's budget;
    /// a failure is reported and stops the script. Whether it succeeded.
    template <class Push>
    bool call(Function const& handler, Push&& push)
    {
        ScriptEngine::CallResult result =
            handler.invoke(std::forward<Push>(push), ScriptEngine::InstructionBudget::Continue);
        if (result) {
            return true;
        }
        report(ScriptEngine::errorOf(result));
        return false;
    }
    void report(ScriptEngine::LuaError const& error) noexcept;

    bool processTransportChanges(Transport::PlayheadInfo const* playhead);
    bool processParameterChanged(Event<ParameterChange> const& event);
    bool processMidi(Event<UniversalMidiPacket> const& event);
    bool processMidiV3(Event<UniversalMidiPacket> const& event);
    bool runCallbacksUpTo(std::uint64_t frame, script::detail::ProcessingState& state);
    void endBlock() noexcept;

    ProcessingSettings m_settings;
    double m_microsecondsPerFrame;
    std::uint32_t m_outputCount;
    std::shared_ptr<Parameters const> m_parameters;
    std::shared_ptr<Observables const> m_observables;
    std::shared_ptr<ParameterControlSignals const> m_signals;
    ParameterCallbacks m_parameterCallbacks;
    std::unique_ptr<ParameterChangeBuffer> m_parameterChanges;
    script::detail::ProcessingInfoStub m_infoStub;
    script::detail::ProcessingStateStub m_stateStub;
    Module const* m_module;
    Dispatch m_dispatchMidi;
    /// Empty only when the sandbox itself could not be built (a failing
    /// environment variable) and errors were tolerated.
    std::optional<ScriptEngine::ScriptableProcessor> m_host;
    // Everything below holds references into the Lua state: released first.
    ScriptEngine::ScriptCallbacks m_callbacks;
    bool m_scriptActive = false;
    boost::circular_buffer<Changes> m_alignedEvents;
    std::uint64_t m_framesProcessed = 0;
    Function m_onNoteOn, m_onNoteOff, m_onMidiCC, m_onPitchbend;
    Function m_onPerNoteController, m_onPerNotePitchbend, m_onPerNoteManagement;
    ScriptEngine::FlatMap<BaseParameter const*, Function> m_parameterHandlers;
    Function m_onTimeSignatureChanged, m_onTempoChanged, m_onPlayingStart, m_onPlayingStop;
    std::optional<Transport::PlayheadInfo> m_lastTransport;
    apiV3::GridTicks m_grid;
};

} // namespace Vesk::Engine
