#pragma once

// What block processing hands the engine in one host block and takes back:
// the MIDI and host-automation rings, filled by block processing and drained
// by the engine's input callbacks, and the engine's output of each channel.
// Everything here belongs to the audio thread once `prepare` has sized it.

#include "Audio/GenericAudioBuffer.h"
#include "Engine/Events.h"
#include "Memory/RtAllocator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vesk::Engine {

using EngineOutputBuffer = Audio::GenericAudioBuffer<float, Memory::private_detail::RtAllocator<float, 64>>;

struct EngineBlockIo {
    static constexpr std::size_t channelCount = 2;

    MidiEventBuffer midi;
    HostParameterEventBuffer hostParameters;
    std::vector<EngineOutputBuffer> outputs;

    /// `channelCount` zeroed buffers of `frames` samples each (off the audio thread).
    static std::vector<EngineOutputBuffer> makeOutputs(std::size_t frames);

    /// The engine's MIDI-input callback: moves every ring event into the
    /// engine's buffer, oldest first, then empties the ring.
    void readMidiInput(MidiEventBuffer& engine) noexcept;
    /// The same for host automation.
    void readHostParameterEvents(HostParameterEventBuffer& engine) noexcept;
    /// The engine's audio-output callback: copies at most the buffer's size;
    /// channels other than 0 and 1 are ignored.
    void writeAudioOutput(float const* samples, std::size_t count, std::size_t channel) noexcept;
};

} // namespace Vesk::Engine
