/*
 * Runs a user script inside the audio processing: the constructor binds the API, loads the script
 * and collects its handlers, and process then drives them block by block. Within a block,
 * parameter changes, MIDI events and grid ticks are merged by frame, with due callbacks run before
 * each. The functions bound at load reach the current block through m_infoStub and m_stateStub,
 * which are set when a block starts and nulled by endBlock. After a reported error m_scriptActive
 * is false and later blocks end at once.
 */
#include "Engine/Processors/ScriptProcessor.h"

#include "ScriptSends.h"

#include <cmath>
#include <stdexcept>

namespace Vesk::Engine {

using ScriptEngine::InstructionBudget;
using ScriptEngine::LuaError;

namespace script::detail {

void sendUmp(ProcessingInfoStub const& info, ProcessingStateStub const& state, std::uint64_t index,
             UniversalMidiPacket packet)
{
    // Output 0 is tested first, so sending to it does nothing even from init, where any other
    // index throws.
    if (index == 0) {
        return;
    }
    if (info.info == nullptr) {
        throw ScriptRuntimeException(0, kOutputsFromInit);
    }
    auto const* outputs = info.info->midiOutputs;
    // Indices start at 1, so with two outputs 2 is still sent and 3 is dropped. The missing-time
    // error below is therefore raised just for an output that exists.
    if (outputs == nullptr || index > outputs->size()) {
        return;
    }
    if (state.state == nullptr) {
        throw std::runtime_error(ScriptEngine::kNoCurrentTimeMessage);
    }
    (*outputs)[index - 1].buffer->push_back(state.state->offset, packet);
}

void sendMIDIEvent(ProcessingInfoStub const& info, ProcessingStateStub const& state, std::uint64_t index,
                   std::uint8_t status, std::uint8_t data1, std::uint8_t data2)
{
    sendUmp(info, state, index, MIDI::ump::fromMidi1ChannelVoice(status, data1, data2, 0));
}

} // namespace script::detail

ScriptProcessor::ScriptProcessor(std::string const& script, unsigned char apiVersion,
                                 ScriptEngine::EnvironmentVariables const& environment,
                                 std::shared_ptr<Parameters const> parameters,
                                 std::shared_ptr<Observables const> observables,
                                 std::shared_ptr<ParameterControlSignals const> signals,
                                 std::vector<ModulePin> const& outputs, ProcessingSettings settings,
                                 Module const* module, bool tolerateLoadErrors)
    : m_settings(settings),
      m_microsecondsPerFrame(1000000.0 / static_cast<double>(settings.sampleRate)),
      m_outputCount(static_cast<std::uint32_t>(outputs.size())),
      m_parameters(std::move(parameters)),
      m_observables(std::move(observables)),
      m_signals(std::move(signals)),
      m_parameterCallbacks(makeParameterChangeCallbacks(*m_parameters)),
      m_parameterChanges(std::make_unique<ParameterChangeBuffer>()),
      m_module(module),
      m_dispatchMidi(apiVersion < 3 ? &ScriptProcessor::processMidi : &ScriptProcessor::processMidiV3),
      m_alignedEvents(kAlignedEvents)
{
    try {
        m_host.emplace(
            module, apiVersion, *m_parameters, *m_observables, environment,
            [&](ScriptEngine::StateView state, ScriptEngine::Table& sandbox) {
                bindApiForVersion(apiVersion, state, sandbox, outputs);
            },
            settings.sampleRate, kLuaHeapBytes);
    } catch (ScriptEngine::ScriptError const& e) { // an environment variable that fails
        if (!tolerateLoadErrors) {
            throw ScriptRuntimeException(0, e.what());
        }
        // The processor remains usable as an object but m_host stays empty, which is why endBlock
        // tests for it.
        return;
    }
    m_host->setProcessingState(&m_stateStub);

    try {
        ScriptEngine::CallResult loaded = m_host->loadUserScript(script);
        m_scriptActive = loaded.valid();
        if (!loaded && !tolerateLoadErrors) {
            LuaError const error = ScriptEngine::errorOf(loaded);
            throw ScriptRuntimeException(static_cast<std::uint64_t>(error.line), error.message);
        }
    } catch (ScriptSyntaxError const&) {
        // Syntax errors arrive as an exception, while errors of the running script come back in
        // the result above; both leave the script inactive. When tolerated, the finalise step
        // still runs, and callScriptInit then returns at once.
        m_scriptActive = false;
        if (!tolerateLoadErrors) {
            throw;
        }
    }
    if (apiVersion < 3) {
        finaliseLoadV2(tolerateLoadErrors);
    } else {
        finaliseLoadV3(tolerateLoadErrors);
    }
}

ScriptProcessor::~ScriptProcessor() = default;

void ScriptProcessor::bindApiForVersion(unsigned char apiVersion, ScriptEngine::StateView state,
                                        ScriptEngine::Table& environment, std::vector<ModulePin> const& outputs)
{
    if (apiVersion < 3) {
        bindApiV2(state, environment, outputs);
    } else {
        bindApiV3(state, environment, outputs);
    }
}

void ScriptProcessor::callScriptInit(bool tolerateLoadErrors, Function const& init)
{
    if (!m_scriptActive || !init.valid()) {
        return;
    }
    // Init gets a current time, offset 0, but no block info, so sendUmp still throws for an output
    // other than 0. The state lives on this stack frame, so the stub must be nulled before
    // returning.
    script::detail::ProcessingState state{0, m_framesProcessed};
    m_stateStub.state = &state;
    ScriptEngine::CallResult result = init();
    m_stateStub.state = nullptr;
    if (result) {
        return;
    }
    m_scriptActive = false;
    if (!tolerateLoadErrors) {
        LuaError const error = ScriptEngine::errorOf(result);
        throw ScriptRuntimeException(static_cast<std::uint64_t>(error.line), error.message);
    }
}

// Passes the error to the block's notifications and stops the script for good. It reads
// m_infoStub.info without a test, so it may be called only during a block, before endBlock.
void ScriptProcessor::report(LuaError const& error) noexcept
{
    LuaScriptError notification;
    notification.module = m_module;
    notification.message.assign(error.message);
    notification.line = static_cast<std::uint64_t>(error.line);
    m_infoStub.info->notifications.push(notification);
    m_scriptActive = false;
}

namespace {

auto noArguments()
{
    return [](lua_State*) { return 0; };
}

} // namespace

bool ScriptProcessor::processTransportChanges(Transport::PlayheadInfo const* playhead)
{
    if (playhead == nullptr) {
        return true;
    }
    // The first playhead is just a baseline: a transport that is already running then does not
    // trigger the playing handler.
    if (!m_lastTransport) {
        m_lastTransport = *playhead;
        return true;
    }
    auto const& last = *m_lastTransport;
    if (m_onTimeSignatureChanged.valid() && (playhead->timeSignature.numerator != last.timeSignature.numerator ||
                                             playhead->timeSignature.denominator != last.timeSignature.denominator)) {
        if (!call(m_onTimeSignatureChanged, [playhead](lua_State* L) {
                lua_pushinteger(L, playhead->timeSignature.numerator);
                lua_pushinteger(L, playhead->timeSignature.denominator);
                return 2;
            })) {
            return false;
        }
    }
    // The tempo is compared exactly, without a tolerance, so a ramp from 120 to 120.01 calls the
    // handler too.
    if (m_onTempoChanged.valid() && !(playhead->bpm == last.bpm)) {
        if (!call(m_onTempoChanged, [playhead](lua_State* L) {
                lua_pushnumber(L, playhead->bpm);
                return 1;
            })) {
            return false;
        }
    }
    if (playhead->isPlaying != last.isPlaying) {
        Function const& handler = playhead->isPlaying ? m_onPlayingStart : m_onPlayingStop;
        if (handler.valid() && !call(handler, noArguments())) {
            return false;
        }
    }
    // Stored after the handlers, since last refers to this same object and would otherwise compare
    // equal to the new playhead.
    m_lastTransport = *playhead;
    return true;
}

bool ScriptProcessor::processParameterChanged(Event<ParameterChange> const& event)
{
    ParameterChange const& change = event.value;
    if (!applyParameterChange(change)) {
        return true;
    }
    BaseParameter const& parameter = *change.target;
    // The host learns the new value before the handler runs, and also when the parameter has no
    // handler.
    m_host->updateParameter(parameter);
    Function const* handler = m_parameterHandlers.find(&parameter);
    if (handler == nullptr) {
        return true;
    }
    return call(*handler, [&change](lua_State* L) {
        // The Lua type follows the stored type. The bool branch must stay ahead of the last one,
        // whose integer cast would accept a bool too and hand the script 0 or 1.
        std::visit(
            [L](auto v) {
                using V = decltype(v);
                if constexpr (std::is_same_v<V, DenormalisedValue<float>>) {
                    lua_pushnumber(L, static_cast<lua_Number>(v.value));
                } else if constexpr (std::is_same_v<V, bool>) {
                    lua_pushboolean(L, v);
                } else {
                    lua_pushinteger(L, static_cast<lua_Integer>(v));
                }
            },
            change.value);
        return 1;
    });
}

bool ScriptProcessor::runCallbacksUpTo(std::uint64_t frame, script::detail::ProcessingState& state)
{
    if (auto error = m_callbacks.callCallbacksUpTo(frame, m_framesProcessed, state, InstructionBudget::Continue)) {
        report(*error);
        return false;
    }
    return true;
}

// Drops each pointer into the block. The info belongs to the caller and the state to the stack of
// process, so neither may be used once process returns; every way out of process comes through
// here.
void ScriptProcessor::endBlock() noexcept
{
    m_infoStub.info = nullptr;
    m_stateStub.state = nullptr;
    if (m_host) {
        m_host->printHandler.queue = nullptr;
        m_host->setTransport(nullptr);
    }
}

void ScriptProcessor::process(ProcessingInfo const& info) noexcept
{
    if (!m_scriptActive) {
        endBlock();
        return;
    }
    std::uint64_t const frames = info.numFrames;
    script::detail::ProcessingState state{0, m_framesProcessed};
    m_infoStub.info = &info;
    m_stateStub.state = &state;
    m_host->setTransport(info.playhead);
    m_host->printHandler.queue = &info.notifications;
    // One instruction budget for everything the script does in this block.
    ScriptEngine::startInstructionBudget(m_host->engine.get());

    // Leaves the block early after a failed handler: nothing is published and m_framesProcessed
    // does not advance. The aligned events point at events held elsewhere, so they are not kept.
    auto abort = [&] {
        m_alignedEvents.clear();
        endBlock();
    };
    if (!processTransportChanges(info.playhead)) {
        return abort();
    }

    m_parameterChanges->clear();
    if (info.parameterInputs != nullptr) {
        createParameterEvents(*info.parameterInputs, m_parameterCallbacks, *m_parameterChanges);
    }
    m_alignedEvents.clear();
    static PinBuffers<MidiEventBuffer> const noInputs;
    alignEvents(*m_parameterChanges, info.midiInputs != nullptr ? *info.midiInputs : noInputs, m_alignedEvents);
    m_grid.collectForBlock(info.playhead, frames, static_cast<double>(m_settings.sampleRate));

    // At one frame: the callbacks due, then the grid tick, then the event; a
    // step at a time, so that what one handler schedules for now runs before
    // the next tick or event.
    while (!m_alignedEvents.empty() || !m_grid.empty()) {
        bool const hasEvent = !m_alignedEvents.empty();
        // Without an event the last frame stands in, so the remaining ticks all go first. This
        // relies on ticks lying no later than frames - 1; otherwise the empty event queue would be
        // read below.
        std::uint64_t const eventFrame = hasEvent ? changeTime(m_alignedEvents.front()) : frames - 1;
        // A tie goes to the tick: with a tick and an event both at frame 10, this pass handles the
        // tick and the next one the event.
        bool const tickFirst = !m_grid.empty() && m_grid.frontFrame() <= eventFrame;
        std::uint64_t const frame = tickFirst ? m_grid.frontFrame() : eventFrame;
        if (!runCallbacksUpTo(frame, state)) {
            return abort();
        }
        // Set after the callbacks, which are given the same state, so that the handler below sees
        // its own frame as the current time.
        state.offset = frame;
        if (tickFirst) {
            // The index is read and the tick removed before the call, so a handler that changes
            // the grid finds this tick already gone.
            std::int64_t const index = m_grid.frontIndex();
            m_grid.advance();
            if (!call(m_grid.handler(), [index](lua_State* L) {
                    lua_pushinteger(L, index);
                    return 1;
                })) {
                return abort();
            }
            continue;
        }
        bool const handled = boost::variant2::visit(
            [this](auto const* event) {
                using E = std::remove_cvref_t<decltype(*event)>;
                if constexpr (std::is_same_v<E, Event<ParameterChange>>) {
                    return processParameterChanged(*event);
                } else {
                    return (this->*m_dispatchMidi)(*event);
                }
            },
            m_alignedEvents.front());
        if (!handled) {
            return abort();
        }
        m_alignedEvents.pop_front();
    }
    // Runs the callbacks due after the last event, up to frame 511 in a block of 512. The test
    // keeps the unsigned frames - 1 from wrapping to a huge number in an empty block.
    if (frames > 0) {
        runCallbacksUpTo(frames - 1, state); // a failure here still publishes
    }
    publishParameters(*m_parameters, info.notifications);
    publishObservables(*m_observables, info.notifications);

    if (info.midiInputs != nullptr && !info.midiInputs->empty()) {
        info.midiInputs->front().buffer->clear();
    }
    m_alignedEvents.clear();
    m_parameterChanges->clear();
    // Advanced last, because the callbacks use it as the start of the block: with blocks of 512
    // the third one starts at 1024.
    m_framesProcessed += frames;
    endBlock();
}

} // namespace Vesk::Engine
