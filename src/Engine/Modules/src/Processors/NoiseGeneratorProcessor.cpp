/*
 * Fills a block with noise, scales it by a linear gain and passes it to the outputs. Parameter
 * changes and MIDI packets don't touch samples themselves: they alter the gain or the noise
 * source, and the next render picks that up. While the processor is inactive no noise is drawn,
 * yet the outputs are still written.
 */
#include "Engine/Processors/NoiseGeneratorProcessor.h"

#include <algorithm>
#include <cstdlib>

namespace Vesk::Engine {

NoiseGeneratorProcessor::NoiseGeneratorProcessor(std::shared_ptr<NoiseGeneratorModuleSettings const> settings,
                                                 ProcessingSettings processing)
    : GeneratorProcessor(std::move(settings), processing),
      m_noise(static_cast<std::int32_t>(m_settings->noiseClass->audioValue.load(std::memory_order_relaxed))),
      m_reseeds(static_cast<std::uint32_t>(std::rand())),
      m_gain(readLinearGain())
{
}

void NoiseGeneratorProcessor::render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept
{
    if (m_active) {
        float* samples = m_scratch.data();
        // The source is asked for at most 16 samples per call; a count of 40 is drawn as 16, 16
        // and 8.
        for (std::uint64_t done = 0; done < count; done += 16) {
            m_noise.processBlock(samples + done, std::min<std::uint64_t>(16, count - done));
        }
        std::transform(samples, samples + count, samples, [gain = m_gain](float x) { return x * gain; });
    }
    writeOutputs(info, start, count);
}

void NoiseGeneratorProcessor::reactToOwn(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    if (&parameter == s.level) {
        m_gain = readLinearGain();
    } else if (&parameter == s.noiseClass) {
        // The newly selected class restarts its random source; its filter state carries on.
        m_noise.setNoiseClass(static_cast<std::int32_t>(s.noiseClass->audioValue.load(std::memory_order_relaxed)));
        m_noise.reseed(m_reseeds.next());
    }
}

void NoiseGeneratorProcessor::processMidiEvent(UniversalMidiPacket const& packet) noexcept
{
    if (silences(packet)) {
        // The zero holds until a change of level reads the gain again.
        m_gain = 0.0f;
    }
}

} // namespace Vesk::Engine
