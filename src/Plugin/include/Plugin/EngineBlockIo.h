#pragma once

// What block processing hands the engine in one host block and takes back:
// the MIDI and host-automation rings, filled by block processing and drained
// by the engine's input callbacks, and the engine's output of each channel.
// Everything here belongs to the audio thread once `prepare` has sized it.

#include "Audio/GenericAudioBuffer.h"
#include "Engine/Events.h"
#include "Memory/RtAllocator.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vesk::Engine {

using EngineOutputBuffer = Audio::GenericAudioBuffer<float, Memory::private_detail::RtAllocator<float, 64>>;

struct EngineBlockIo {
    static constexpr std::size_t channelCount = 2;

    /// Full, it drops by the keys the engine has down (`EngineCore::hostMidiKeys`, set by the shell).
    MidiEventBuffer midi;
    HostParameterEventBuffer hostParameters;
    std::vector<EngineOutputBuffer> outputs;

    /// `channelCount` zeroed buffers of `frames` samples each (off the audio thread).
    static std::vector<EngineOutputBuffer> makeOutputs(std::size_t frames);

    /// The engine's MIDI-input callback: moves every ring event into the
    /// engine's buffer, oldest first, then empties the ring. The events a
    /// full ring dropped count as dropped by the engine's buffer.
    void readMidiInput(MidiEventBuffer& engine) noexcept;
    /// The same for host automation.
    void readHostParameterEvents(HostParameterEventBuffer& engine) noexcept;
    /// The engine's audio-output callback: copies at most the buffer's size
    /// (its destination's, see `beginBlock`); channels other than 0 and 1 are
    /// ignored. Records how much of the channel is written.
    void writeAudioOutput(float const* samples, std::size_t count, std::size_t channel) noexcept;

    /// Before the engine renders a block: nothing is written yet, and the
    /// output of channel k goes straight to `destinations[k]` (at most
    /// `capacity` samples, and never more than `outputs[k]` holds) where it is
    /// given, else into `outputs[k]`.
    void beginBlock(std::array<float*, channelCount> const& destinations = {}, std::size_t capacity = 0) noexcept;
    /// After the render: later output goes into `outputs` again; `written` stays.
    void endBlock() noexcept { m_destinations = {}; }
    /// The samples written into channel k since `beginBlock`, from its start
    /// (0 for a channel beyond the engine's).
    std::size_t written(std::size_t channel) const noexcept
    {
        return channel < channelCount ? m_written[channel] : 0;
    }

private:
    std::array<float*, channelCount> m_destinations{};
    std::size_t m_capacity = 0;
    std::array<std::size_t, channelCount> m_written{};
};

} // namespace Vesk::Engine
