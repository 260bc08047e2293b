/*
 * Holds the buffers one processor needs for a block and drives it block by block. The constructor
 * makes one buffer per output and parameter pin plus one MIDI input and one MIDI output, and lists
 * each under its pin index. A benchmark pushes events into midi or parameters, calls run, then
 * reads audio or midiOut. Inputs are emptied after each run, so an event reaches one block only.
 */
#pragma once
// The synth benchmarks' block buffers: one processor's pins, allocated up front.
#include "Bench/Comparison.h"

#include "Engine/Processor.h"

#include <cstdint>
#include <deque>

namespace Vesk::Bench {

using Vesk::Engine::AudioBuffer;
using Vesk::Engine::MidiEventBuffer;
using Vesk::Engine::ParameterEventBuffer;
using Vesk::Engine::PinBuffers;
using Vesk::Engine::ProcessingInfo;
using Vesk::Engine::Processor;
using Vesk::Engine::RealtimeNotificationQueue;
using Vesk::Engine::UniversalMidiPacket;

inline constexpr std::size_t blockFrames = benchBlockFrames;

/// A MIDI 2.0 note on at full velocity, channel 0.
inline UniversalMidiPacket noteOn(std::uint32_t note) { return {(4u << 28) | (9u << 20) | (note << 8), 0xFFFF0000u}; }

/// Buffers for one processor's blocks.
struct Block {
    // The pin lists store pointers into this object's own deques and midiOut, so the Block must
    // stay in place and its deques must keep their size once built.
    explicit Block(Processor const& processor)
        : audio(processor.numAudioOutputPins(), AudioBuffer(blockFrames)), midi(1), parameters(processor.numParameterInputPins())
    {
        for (std::uint32_t i = 0; i < audio.size(); ++i) {
            audioPins.push_back({i, &audio[i]});
        }
        midiPins.push_back({0, &midi[0]});
        midiOutPins.push_back({0, &midiOut});
        for (std::uint32_t i = 0; i < parameters.size(); ++i) {
            parameterPins.push_back({i, &parameters[i]});
        }
    }
    void run(Processor& processor)
    {
        // Cleared before processing rather than after, so the caller can still read the last
        // block's output events once run returns.
        midiOut.clear();
        ProcessingInfo info{.midiInputs = &midiPins,
                            .midiOutputs = &midiOutPins,
                            .audioOutputs = &audioPins,
                            .parameterInputs = &parameterPins,
                            .notifications = notifications,
                            .numFrames = blockFrames};
        processor.process(info);
        midi[0].clear();
        for (auto& p : parameters) {
            p.clear();
        }
        notifications.clear();
    }
    // Left as processed: run does not clear the audio.
    std::deque<AudioBuffer> audio;
    std::deque<MidiEventBuffer> midi;
    MidiEventBuffer midiOut;
    std::deque<ParameterEventBuffer> parameters;
    PinBuffers<AudioBuffer> audioPins;
    PinBuffers<MidiEventBuffer> midiPins, midiOutPins;
    PinBuffers<ParameterEventBuffer> parameterPins;
    RealtimeNotificationQueue notifications;
};

} // namespace Vesk::Bench
