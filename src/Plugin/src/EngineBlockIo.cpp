#include "Plugin/EngineBlockIo.h"

#include <algorithm>

namespace Vesk::Engine {

std::vector<EngineOutputBuffer> EngineBlockIo::makeOutputs(std::size_t frames)
{
    std::vector<EngineOutputBuffer> made(channelCount);
    for (auto& output : made) {
        output.resize(frames);
    }
    return made;
}

namespace {

/// Moves the ring's events into the engine's buffer, oldest first, and
/// passes on the count of those the ring dropped, so that the engine counts
/// every loss of the block.
template <typename Buffer>
void moveInto(Buffer& ring, Buffer& engine) noexcept
{
    engine.countDropped(ring.takeDropped());
    if (ring.empty()) {
        return;
    }
    for (auto const& event : ring) {
        engine.push_back(event);
    }
    ring.clear();
}

} // namespace

void EngineBlockIo::readMidiInput(MidiEventBuffer& engine) noexcept { moveInto(midi, engine); }

void EngineBlockIo::readHostParameterEvents(HostParameterEventBuffer& engine) noexcept
{
    moveInto(hostParameters, engine);
}

void EngineBlockIo::writeAudioOutput(float const* samples, std::size_t count, std::size_t channel) noexcept
{
    if (samples == nullptr || channel >= channelCount || channel >= outputs.size()) {
        return;
    }
    float* const destination = m_destinations[channel];
    std::size_t const room = outputs[channel].size();
    std::size_t const copied = std::min({count, room, destination != nullptr ? m_capacity : room});
    std::copy_n(samples, copied, destination != nullptr ? destination : outputs[channel].data());
    m_written[channel] = std::max(m_written[channel], copied);
}

void EngineBlockIo::beginBlock(std::array<float*, channelCount> const& destinations, std::size_t capacity) noexcept
{
    m_destinations = destinations;
    m_capacity = capacity;
    m_written.fill(0);
}

} // namespace Vesk::Engine
