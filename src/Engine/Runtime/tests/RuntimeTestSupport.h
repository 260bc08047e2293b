/*
 * Lets a test describe a processor by plain numbers and lists, and run one call on buffers that
 * the test itself can fill and read. A PinSet owns the buffers of one kind and direction and keeps
 * a parallel list of pin bindings that point at them. Call groups six such sets with the remaining
 * state of a call, and its info() hands out pointers into that storage, so the Call has to outlive
 * any use of the result.
 */
#pragma once

// Small fakes for the runtime's tests: a processor with any pin counts and
// items, and the buffers of one `process` call.

#include "Engine/Processor.h"

#include <memory>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {

struct FakePins {
    std::uint32_t audioIn = 0, audioOut = 0, midiIn = 0, midiOut = 0;
};

/// A processor with the given pins, parameters and signals that does nothing.
class FakeProcessor : public Processor {
public:
    using Pins = FakePins;

    explicit FakeProcessor(std::string name, Pins pins = {}) : m_name(std::move(name)), m_pins(pins) {}

    std::uint32_t numAudioInputPins() const override { return m_pins.audioIn; }
    std::uint32_t numAudioOutputPins() const override { return m_pins.audioOut; }
    std::uint32_t numMidiInputPins() const override { return m_pins.midiIn; }
    std::uint32_t numMidiOutputPins() const override { return m_pins.midiOut; }
    std::string name() const override { return m_name; }
    void process(ProcessingInfo const&) noexcept override {}
    // An empty list is reported as null, not as a pointer to an empty vector. The lists are public
    // and filled after construction, so the answer can change until the test has finished setting
    // up.
    Parameters const* getParameters() const override { return parameters.empty() ? nullptr : &parameters; }
    ParameterControlSignals const* getSignals() const override { return signals.empty() ? nullptr : &signals; }

    Parameters parameters;
    ParameterControlSignals signals;

private:
    std::string m_name;
    Pins m_pins;
};

/// Owned buffers for one processor's pins, bound in pin order.
template <typename T>
struct PinSet {
    // The frame count matters for audio buffers only; the other kinds are default constructed.
    explicit PinSet(std::size_t count, std::size_t audioFrames = 0)
    {
        for (std::size_t i = 0; i < count; ++i) {
            // Constness is stripped first, so a set of const audio buffers takes this branch as
            // well.
            if constexpr (std::is_same_v<std::remove_const_t<T>, AudioBuffer>) {
                owned.push_back(std::make_unique<std::remove_const_t<T>>(audioFrames));
            } else {
                owned.push_back(std::make_unique<std::remove_const_t<T>>());
            }
            // Each buffer lives in its own heap allocation, so this raw pointer stays valid when
            // the owning vector grows.
            bindings.push_back({static_cast<std::uint32_t>(i), owned.back().get()});
        }
    }
    // Gives mutable access even when the bindings are const, which lets a test fill an input
    // buffer. The index is not checked.
    std::remove_const_t<T>& operator[](std::size_t i) { return *owned[i]; }

    std::vector<std::unique_ptr<std::remove_const_t<T>>> owned;
    PinBuffers<T> bindings;
};

/// The buffers and info of one processor call.
struct Call {
    // In the initialisers below, frames means the parameter. The member of that name is declared
    // after the audio sets and has no value yet when they are built.
    Call(std::size_t midiIn, std::size_t midiOut, std::size_t audioIn, std::size_t audioOut, std::size_t parameterIn,
         std::size_t parameterOut, std::size_t frames = 64)
        : midiInputs(midiIn), midiOutputs(midiOut), audioInputs(audioIn, frames), audioOutputs(audioOut, frames),
          parameterInputs(parameterIn), parameterOutputs(parameterOut), frames(frames)
    {
    }

    // Holds addresses of this object's members, so the Call must stay alive and in place while the
    // result is used.
    ProcessingInfo info()
    {
        return ProcessingInfo{.midiInputs = &midiInputs.bindings,
                              .midiOutputs = &midiOutputs.bindings,
                              .audioInputs = &audioInputs.bindings,
                              .audioOutputs = &audioOutputs.bindings,
                              .parameterInputs = &parameterInputs.bindings,
                              .parameterOutputs = &parameterOutputs.bindings,
                              .notifications = notifications,
                              .numFrames = frames,
                              .activeVoices = &voices,
                              .playhead = &playhead,
                              .nonRealtime = false,
                              .inputsQuiet = inputsQuiet};
    }

    PinSet<MidiEventBuffer> midiInputs;
    PinSet<MidiEventBuffer> midiOutputs;
    PinSet<AudioBuffer const> audioInputs;
    PinSet<AudioBuffer> audioOutputs;
    PinSet<ParameterEventBuffer> parameterInputs;
    PinSet<ParameterEventBuffer> parameterOutputs;
    RealtimeNotificationQueue notifications;
    std::atomic<std::uint64_t> voices{0};
    Transport::PlayheadInfo playhead;
    std::size_t frames;
    bool inputsQuiet = false;
};

// Channel 2 and controller 7 give a first word of 0x40B20700. The 7-bit value goes to the top of
// the second word, so 64 becomes 0x80000000 and 127 becomes 0xFE000000. Values above 127 lose
// their high bit in the shift, and a channel above 15 would run into the status bits.
inline UniversalMidiPacket controlChange(std::uint8_t controller, std::uint8_t value7, std::uint8_t channel = 0)
{
    return {0x40B00000u | (std::uint32_t{channel} << 16) | (std::uint32_t{controller} << 8),
            std::uint32_t{value7} << 25};
}

// Note 60 gives 0x40903C00, on channel 0. The upper half of the second word holds the velocity,
// 0x7F00.
inline UniversalMidiPacket noteOn(std::uint8_t note)
{
    return {0x40900000u | (std::uint32_t{note} << 8), 0x7F000000u};
}

} // namespace Vesk::Engine::Testing
