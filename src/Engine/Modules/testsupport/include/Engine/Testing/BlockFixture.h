#pragma once

#include "Engine/Processor.h"

#include <boost/variant2/variant.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace Vesk::Engine::Testing {

/// The buffers of one processor's block, sized for its pin counts and
/// allocated up front, so that `process` runs without allocating.
struct BlockFixture {
    BlockFixture(Processor const& processor, std::size_t blockSize)
        : audioIn(processor.numAudioInputPins(), AudioBuffer(blockSize)),
          audioOut(processor.numAudioOutputPins(), AudioBuffer(blockSize)),
          midiIn(processor.numMidiInputPins()),
          midiOut(processor.numMidiOutputPins()),
          parametersIn(processor.numParameterInputPins()),
          parametersOut(processor.numParameterOutputPins())
    {
        pin(audioIn, audioInPins);
        pin(audioOut, audioOutPins);
        pin(midiIn, midiInPins);
        pin(midiOut, midiOutPins);
        pin(parametersIn, parameterInPins);
        pin(parametersOut, parameterOutPins);
    }

    /// Runs one block of `frames` at `playhead`: empties the output event
    /// buffers first and the input event buffers after (as the engine does
    /// between blocks), and keeps the notifications.
    void run(Processor& processor, std::uint64_t frames, bool fadeOutBlock = false)
    {
        for (auto& out : midiOut) {
            out.clear();
        }
        for (auto& out : parametersOut) {
            out.clear();
        }
        ProcessingInfo info{.midiInputs = &midiInPins,
                            .midiOutputs = &midiOutPins,
                            .audioInputs = &audioInPins,
                            .audioOutputs = &audioOutPins,
                            .parameterInputs = &parameterInPins,
                            .parameterOutputs = &parameterOutPins,
                            .notifications = notifications,
                            .numFrames = frames,
                            .activeVoices = &activeVoices,
                            .playhead = playhead ? &*playhead : nullptr,
                            .fadeOutBlock = fadeOutBlock,
                            .inputsQuiet = inputsQuiet};
        processor.process(info);
        rest = info.rest;
        if (!keepMidiInputs) {
            for (auto& in : midiIn) {
                in.clear();
            }
        }
        for (auto& in : parametersIn) {
            in.clear();
        }
    }

    /// Pin i of `pins` is buffer i of `buffers`.
    template <typename Buffer, typename Pinned>
    static void pin(std::deque<Buffer>& buffers, PinBuffers<Pinned>& pins)
    {
        for (std::uint32_t i = 0; i < buffers.size(); ++i) {
            pins.push_back({i, &buffers[i]});
        }
    }

    /// The notifications of the blocks run so far, oldest first; empties the ring.
    std::vector<RealtimeNotification> takeNotifications()
    {
        std::vector<RealtimeNotification> list(notifications.begin(), notifications.end());
        notifications.clear();
        return list;
    }

    std::deque<AudioBuffer> audioIn;
    std::deque<AudioBuffer> audioOut;
    std::deque<MidiEventBuffer> midiIn;
    std::deque<MidiEventBuffer> midiOut;
    std::deque<ParameterEventBuffer> parametersIn;
    std::deque<ParameterEventBuffer> parametersOut;
    PinBuffers<AudioBuffer const> audioInPins;
    PinBuffers<AudioBuffer> audioOutPins;
    PinBuffers<MidiEventBuffer> midiInPins;
    PinBuffers<MidiEventBuffer> midiOutPins;
    PinBuffers<ParameterEventBuffer> parameterInPins;
    PinBuffers<ParameterEventBuffer> parameterOutPins;
    RealtimeNotificationQueue notifications;
    /// The voices the blocks run so far reported.
    std::atomic<std::uint64_t> activeVoices{0};
    /// The transport the blocks see; none while unset.
    std::optional<Transport::PlayheadInfo> playhead;
    /// Leaves the MIDI inputs as the processor left them, for suites that
    /// look at what it consumed.
    bool keepMidiInputs = false;
    /// What the blocks tell the processor of its inputs: quiet (as the engine
    /// says when every node feeding it is at rest) or not.
    bool inputsQuiet = false;
    /// What the processor said of the last block.
    BlockRest rest = BlockRest::Busy;
};

/// A MIDI 2.0 channel-voice packet.
inline UniversalMidiPacket midi2(std::uint32_t status, std::uint32_t channel, std::uint32_t index,
                                 std::uint32_t word1, std::uint32_t group = 0)
{
    return {(4u << 28) | (group << 24) | (status << 20) | (channel << 16) | (index << 8), word1};
}

inline UniversalMidiPacket noteOn(std::uint32_t channel, std::uint32_t note, std::uint16_t velocity)
{
    return midi2(9, channel, note, std::uint32_t(velocity) << 16);
}

inline UniversalMidiPacket controlChange(std::uint32_t channel, std::uint32_t controller, std::uint32_t value = 0)
{
    return midi2(11, channel, controller, value);
}

} // namespace Vesk::Engine::Testing
