#include "Engine/Processors/SignalGeneratorProcessor.h"

#include "Engine/Processors/GeneratorOutput.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

constexpr float semitone = 1.0594631f; // 2^(1/12)
constexpr float gainRampSeconds = 0.02f;

} // namespace

SignalGeneratorProcessor::SignalGeneratorProcessor(std::shared_ptr<SignalGeneratorModuleSettings const> settings,
                                                   ProcessingSettings processing)
    : m_processing(processing),
      m_sampleRate(processing.sampleRate),
      m_levelFloor(settings->level->scaler.range().min),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_oscillator(processing.sampleRate),
      m_scratch(2 * processing.blockSize, 0.0f),
      m_active(m_settings->active->audioValue.load(std::memory_order_relaxed)),
      m_phaseInvert(m_settings->phaseInvert->audioValue.load(std::memory_order_relaxed))
{
    auto const& s = *m_settings;
    m_oscillator.setWaveForm(static_cast<DSP::WaveForm>(s.waveForm->audioValue.load(std::memory_order_relaxed)));
    m_gain.jumpTo(readLinearGain());
    m_baseFrequency = s.frequency->audioValue.load(std::memory_order_relaxed);
    updateFrequency();
    m_detuneRatio = std::pow(semitone, s.detune->audioValue.load(std::memory_order_relaxed) / 100.0f);
    updateFrequency();
}

float SignalGeneratorProcessor::readLinearGain() const noexcept
{
    return levelGain(m_settings->level->audioValue.load(std::memory_order_relaxed), m_levelFloor);
}

void SignalGeneratorProcessor::process(ProcessingInfo const& info) noexcept
{
    m_frame.renderBlock(
        info, std::min<std::uint64_t>(info.numFrames, m_processing.blockSize),
        [&](std::uint64_t start, std::uint64_t count) { render(info, start, count); },
        [&](BaseParameter const& parameter) { react(parameter); },
        [&](UniversalMidiPacket const& packet) { processMidiEvent(packet); });
    m_frame.publish(info.notifications);
}

void SignalGeneratorProcessor::render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept
{
    if (count == 0) {
        return;
    }
    if (!m_active) {
        generator_detail::writeMono(info, nullptr, start, count, false);
        return;
    }
    float* samples = m_scratch.data();
    m_oscillator.generate(samples, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        samples[i] *= m_gain.next();
    }
    generator_detail::writeMono(info, samples, start, count, m_phaseInvert);
}

void SignalGeneratorProcessor::react(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    if (&parameter == s.active) {
        m_active = s.active->audioValue.load(std::memory_order_relaxed);
    } else if (&parameter == s.phaseInvert) {
        m_phaseInvert = s.phaseInvert->audioValue.load(std::memory_order_relaxed);
    } else if (&parameter == s.level) {
        float const gain = readLinearGain();
        if (gain == m_gain.current) {
            m_gain.stop();
        } else {
            m_gain.start(gain, m_sampleRate * gainRampSeconds);
        }
    } else if (&parameter == s.frequency) {
        m_baseFrequency = s.frequency->audioValue.load(std::memory_order_relaxed);
        updateFrequency();
    } else if (&parameter == s.detune) {
        m_detuneRatio = std::pow(semitone, s.detune->audioValue.load(std::memory_order_relaxed) / 100.0f);
        updateFrequency();
    } else if (&parameter == s.waveForm) {
        m_oscillator.setWaveForm(static_cast<DSP::WaveForm>(s.waveForm->audioValue.load(std::memory_order_relaxed)));
    }
}

void SignalGeneratorProcessor::updateFrequency() noexcept
{
    float hertz = std::min(22000.0f, m_baseFrequency * m_detuneRatio * m_bendRatio);
    if (!(hertz >= 0.001f)) {
        hertz = 0.001f;
    }
    m_oscillator.setFrequency(hertz);
}

void SignalGeneratorProcessor::processMidiEvent(UniversalMidiPacket const& packet) noexcept
{
    bool const midi2 = (packet.word0 >> 28) == 4;
    if (midi2 && ((packet.word0 >> 20) & 0xFu) == 14) {
        auto const bend = static_cast<float>(packet.word1 >> 18);
        m_bendRatio = std::pow(semitone, (bend - 8191.0f) * 0x1p-13f * 12.0f);
        updateFrequency();
    } else if (generator_detail::silencesSound(packet)) {
        m_gain.jumpTo(0.0f);
        m_settings->level->audioValue.store(m_levelFloor, std::memory_order_relaxed);
    }
}

} // namespace Vesk::Engine
