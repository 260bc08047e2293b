/*
 * Renders one oscillator into a scratch buffer, scales it by a ramped gain and hands it to the
 * outputs. The pitch is the product of a base frequency, a detune ratio and a bend ratio:
 * parameter and MIDI handlers change their own factor and then call updateFrequency, which alone
 * tunes the oscillator. Level changes ramp the gain, while a silencing packet drops it to zero at
 * once.
 */
#include "Engine/Processors/SignalGeneratorProcessor.h"

#include "Engine/Midi.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

namespace ump = MIDI::ump;

constexpr float semitone = 1.0594631f; // 2^(1/12)
constexpr float gainRampSeconds = 0.02f;

} // namespace

SignalGeneratorProcessor::SignalGeneratorProcessor(std::shared_ptr<SignalGeneratorModuleSettings const> settings,
                                                   ProcessingSettings processing)
    : GeneratorProcessor(std::move(settings), processing), m_oscillator(processing.sampleRate)
{
    auto const& s = *m_settings;
    m_oscillator.setWaveForm(static_cast<DSP::WaveForm>(s.waveForm->audioValue.load(std::memory_order_relaxed)));
    m_gain.jumpTo(readLinearGain());
    m_baseFrequency = s.frequency->audioValue.load(std::memory_order_relaxed);
    updateFrequency();
    // Detune is in hundredths of a semitone: 100 gives 1.0594631, 1200 about 2.
    m_detuneRatio = std::pow(semitone, s.detune->audioValue.load(std::memory_order_relaxed) / 100.0f);
    updateFrequency();
}

void SignalGeneratorProcessor::render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept
{
    // While inactive, neither the oscillator nor a gain ramp advances, but the outputs are still
    // written.
    if (m_active) {
        float* samples = m_scratch.data();
        m_oscillator.generate(samples, count);
        for (std::uint64_t i = 0; i < count; ++i) {
            samples[i] *= m_gain.next();
        }
    }
    writeOutputs(info, start, count);
}

void SignalGeneratorProcessor::reactToOwn(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    if (&parameter == s.level) {
        float const gain = readLinearGain();
        // A level equal to the present gain ends any ramp right there. Otherwise the ramp takes 20
        // ms, which is 960 frames at 48 kHz.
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
    // std::min returns its first argument when the second is not a number, so even a NaN product
    // gives a valid 22000 Hz.
    float hertz = std::min(22000.0f, m_baseFrequency * m_detuneRatio * m_bendRatio);
    if (!(hertz >= 0.001f)) {
        hertz = 0.001f;
    }
    m_oscillator.setFrequency(hertz);
}

void SignalGeneratorProcessor::processMidiEvent(UniversalMidiPacket const& packet) noexcept
{
    bool const midi2 = ump::messageType(packet) == ump::midi2ChannelVoice;
    if (midi2 && ump::statusNibble(packet) == ump::status::pitchBend) {
        auto const bend = static_cast<float>(ump::data14(packet));
        // A bend of 8191 gives ratio 1, 16383 gives 12 semitones up, and 0 just short of 12 down.
        m_bendRatio = std::pow(semitone, (bend - 8191.0f) * 0x1p-13f * 12.0f);
        updateFrequency();
    } else if (silences(packet)) {
        // In this class only a level change brings the gain back.
        m_gain.jumpTo(0.0f);
    }
}

} // namespace Vesk::Engine
