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

void EngineBlockIo::readMidiInput(MidiEventBuffer& engine) noexcept
{
    for (auto const& event : midi) {
        engine.push_back(event);
    }
    midi.clear();
}

void EngineBlockIo::readHostParameterEvents(HostParameterEventBuffer& engine) noexcept
{
    for (auto const& event : hostParameters) {
        engine.push_back(event);
    }
    hostParameters.clear();
}

void EngineBlockIo::writeAudioOutput(float const* samples, std::size_t count, std::size_t channel) noexcept
{
    if (samples == nullptr || channel >= channelCount || channel >= outputs.size()) {
        return;
    }
    auto& output = outputs[channel];
    std::copy_n(samples, std::min(count, output.size()), output.data());
}

} // namespace Vesk::Engine
