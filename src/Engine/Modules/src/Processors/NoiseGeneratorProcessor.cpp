#include "Engine/Processors/NoiseGeneratorProcessor.h"

#include "Engine/Processors/Gain.h"
#include "Engine/Processors/GeneratorOutput.h"

#include <algorithm>

namespace Vesk::Engine {

NoiseGeneratorProcessor::NoiseGeneratorProcessor(std::shared_ptr<NoiseGeneratorModuleSettings const> settings,
                                                 ProcessingSettings processing)
    : m_processing(processing),
      m_sampleRate(processing.sampleRate),
      m_levelFloor(settings->level->scaler.range().min),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_noise(static_cast<std::int32_t>(m_settings->noiseClass->audioValue.load(std::memory_order_relaxed))),
      m_scratch(2 * processing.blockSize, 0.0f),
      m_active(m_settings->active->audioValue.load(std::memory_order_relaxed)),
      m_phaseInvert(m_settings->phaseInvert->audioValue.load(std::memory_order_relaxed)),
      m_gain(readLinearGain())
{
}

float NoiseGeneratorProcessor::readLinearGain() const noexcept
{
    return levelGain(m_settings->level->audioValue.load(std::memory_order_relaxed), m_levelFloor);
}

void NoiseGeneratorProcessor::process(ProcessingInfo const& info) noexcept
{
    m_frame.renderBlock(
        info, std::min<std::uint64_t>(info.numFrames, m_processing.blockSize),
        [&](std::uint64_t start, std::uint64_t count) { render(info, start, count); },
        [&](BaseParameter const& parameter) { react(parameter); },
        [&](UniversalMidiPacket const& packet) { processMidiEvent(packet); });
    m_frame.publish(info.notifications);
}

void NoiseGeneratorProcessor::render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept
{
    if (!m_active) {
        generator_detail::writeMono(info, nullptr, start, count, false);
        return;
    }
    float* samples = m_scratch.data();
    for (std::uint64_t done = 0; done < count; done += 16) {
        m_noise.processBlock(samples + done, std::min<std::uint64_t>(16, count - done));
    }
    std::transform(samples, samples + count, samples, [gain = m_gain](float x) { return x * gain; });
    generator_detail::writeMono(info, samples, start, count, m_phaseInvert);
}

void NoiseGeneratorProcessor::react(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    if (&parameter == s.active) {
        m_active = s.active->audioValue.load(std::memory_order_relaxed);
    } else if (&parameter == s.phaseInvert) {
        m_phaseInvert = s.phaseInvert->audioValue.load(std::memory_order_relaxed);
    } else if (&parameter == s.level) {
        m_gain = readLinearGain();
    } else if (&parameter == s.noiseClass) {
        m_noise.setNoiseClass(static_cast<std::int32_t>(s.noiseClass->audioValue.load(std::memory_order_relaxed)));
    }
}

void NoiseGeneratorProcessor::processMidiEvent(UniversalMidiPacket const& packet) noexcept
{
    if (generator_detail::silencesSound(packet)) {
        m_gain = 0.0f;
        m_settings->level->audioValue.store(m_levelFloor, std::memory_order_relaxed);
    }
}

} // namespace Vesk::Engine
