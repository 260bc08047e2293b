#pragma once

#include "Audio/GenericAudioBuffer.h"
#include "Engine/ControlSignals.h"
#include "Engine/Events.h"
#include "Engine/Parameters.h"
#include "Engine/ProcessingTypes.h"
#include "Engine/RealtimeNotifications.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Vesk::Engine {

using AudioBuffer = Audio::GenericAudioBuffer<float>;

/// What a processor says of the block it has just rendered, so that the plan
/// spares an idle graph the work that cannot change its output.
enum class BlockRest : std::uint8_t {
    /// Its outputs may carry anything (what a processor that says nothing says).
    Busy,
    /// Its event outputs stayed empty and its audio outputs hold zeros over the
    /// block's frames; it runs again next block all the same.
    Quiet,
    /// Quiet, and while every input stays quiet a run would change nothing: no
    /// output, notification, voice count or state of its own (it ignores the
    /// play head and the clock). The plan skips it then.
    Asleep,
};

/// The arguments of one `process` call: one node, one block. Entry k of each
/// pin list is pin k; every pin has a buffer.
struct ProcessingInfo {
    PinBuffers<MidiEventBuffer> const* midiInputs = nullptr;
    PinBuffers<MidiEventBuffer> const* midiOutputs = nullptr;
    PinBuffers<AudioBuffer const> const* audioInputs = nullptr;
    PinBuffers<AudioBuffer> const* audioOutputs = nullptr;
    PinBuffers<ParameterEventBuffer> const* parameterInputs = nullptr;
    PinBuffers<ParameterEventBuffer> const* parameterOutputs = nullptr;
    RealtimeNotificationQueue& notifications;
    std::uint64_t numFrames = 0;                         ///< never more than the block size
    std::atomic<std::uint64_t>* activeVoices = nullptr; ///< voice producers add their count
    Transport::PlayheadInfo const* playhead = nullptr;
    bool nonRealtime = false;
    /// The outgoing engine's last block in a fading switch, the one its audio
    /// output fades out (Processing::process).
    bool fadeOutBlock = false;
    /// Every node feeding this one is at rest in this block (quiet or asleep),
    /// so its event inputs are empty and its audio inputs hold zeros.
    bool inputsQuiet = false;
    /// The processor's report on this block, which it may set before it
    /// returns; the plan reads it after the call.
    mutable BlockRest rest = BlockRest::Busy;
};

/// Offered by the audio output processor: hands each block's output to the host side.
class AudioOutProcessorInterface {
public:
    using WriteCallback = std::function<void(float const*, std::size_t, std::size_t)>;
    virtual ~AudioOutProcessorInterface() = default;
    /// Called once per channel with the samples, the frame count and the channel index.
    virtual void setWriteCallback(WriteCallback const& callback) = 0;
};

/// Offered by the MIDI input processor: pulls each block's incoming MIDI.
class EventInProcessorInterface {
public:
    using ReadCallback = std::function<void(MidiEventBuffer&, std::size_t)>;
    virtual ~EventInProcessorInterface() = default;
    virtual void setReadCallback(ReadCallback callback) = 0;
};

/// Offered by the automation processor: mutes and unmutes around a fading switch.
class AutomationProcessorInterface {
public:
    virtual ~AutomationProcessorInterface() = default;
    virtual void mute() = 0;
    virtual void unmute() = 0;
};

/// The audio-thread half of a module. `process` runs once per block, after
/// every node feeding it, on one thread at a time; it never waits, allocates
/// or throws, and reports only through `notifications` and `activeVoices`.
class Processor {
public:
    virtual ~Processor() = default;

    virtual std::uint32_t numAudioInputPins() const { return 0; }
    virtual std::uint32_t numAudioOutputPins() const { return 0; }
    virtual std::uint32_t numMidiInputPins() const { return 0; }
    virtual std::uint32_t numMidiOutputPins() const { return 0; }
    virtual std::uint32_t numParameterInputPins() const
    {
        auto const* parameters = getParameters();
        return parameters ? static_cast<std::uint32_t>(parameters->size()) : 0;
    }
    virtual std::uint32_t numParameterOutputPins() const
    {
        auto const* signals = getSignals();
        return signals ? static_cast<std::uint32_t>(signals->size()) : 0;
    }
    virtual std::string name() const = 0;
    virtual void process(ProcessingInfo const& info) noexcept = 0;
    virtual Parameters const* getParameters() const { return nullptr; }
    virtual ParameterControlSignals const* getSignals() const { return nullptr; }
    virtual std::optional<std::uint32_t> previewBusOutputPin() const { return std::nullopt; }
    virtual std::optional<std::uint32_t> previewBusInputPin() const { return std::nullopt; }
    virtual AudioOutProcessorInterface* getAudioOutProcessorInterface() { return nullptr; }
    virtual EventInProcessorInterface* getEventInProcessorInterface() { return nullptr; }
    virtual std::shared_ptr<AutomationProcessorInterface> getAutomationProcessorInterface() { return nullptr; }
};

} // namespace Vesk::Engine
