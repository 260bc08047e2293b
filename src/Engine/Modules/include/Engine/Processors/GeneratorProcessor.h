#pragma once

#include "Engine/Midi.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/Gain.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine {

/// What the noise and signal generators share: one MIDI input, a mono signal
/// on output pins 0 and 1 (pin 1 negated with Phase Invert), the Active,
/// Phase Invert and Level parameters, and silence on all notes off (123) or
/// all sound off (120). `Derived` renders a stretch (`render`), reacts to its
/// own parameters (`reactToOwn`) and to MIDI (`processMidiEvent`); `Settings`
/// has `parameters`, `active`, `phaseInvert` and `level`.
template <typename Derived, typename Settings>
class GeneratorProcessor : public Processor {
public:
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::uint32_t numMidiInputPins() const override { return 1; }
    Parameters const* getParameters() const override { return &m_settings->parameters; }

    void process(ProcessingInfo const& info) noexcept final
    {
        auto& self = static_cast<Derived&>(*this);
        m_frame.renderBlock(
            info, std::min<std::uint64_t>(info.numFrames, m_processing.blockSize),
            [&](std::uint64_t start, std::uint64_t count) { self.render(info, start, count); },
            [&](BaseParameter const& parameter) {
                if (&parameter == m_settings->active) {
                    m_active = m_settings->active->audioValue.load(std::memory_order_relaxed);
                } else if (&parameter == m_settings->phaseInvert) {
                    m_phaseInvert = m_settings->phaseInvert->audioValue.load(std::memory_order_relaxed);
                } else {
                    self.reactToOwn(parameter);
                }
            },
            [&](UniversalMidiPacket const& packet) { self.processMidiEvent(packet); });
        m_frame.publish(info.notifications);
    }

    /// The gain of the Level parameter's current value.
    float readLinearGain() const noexcept
    {
        return levelGain(m_settings->level->audioValue.load(std::memory_order_relaxed), m_levelFloor);
    }

protected:
    GeneratorProcessor(std::shared_ptr<Settings const> settings, ProcessingSettings processing)
        : m_processing(processing),
          m_sampleRate(processing.sampleRate),
          m_levelFloor(settings->level->scaler.range().min),
          m_settings(std::move(settings)),
          m_frame(m_settings->parameters),
          m_scratch(2 * processing.blockSize, 0.0f),
          m_active(m_settings->active->audioValue.load(std::memory_order_relaxed)),
          m_phaseInvert(m_settings->phaseInvert->audioValue.load(std::memory_order_relaxed))
    {
    }

    /// All notes off or all sound off, on any group and channel: the Level
    /// parameter's current value drops to its floor (reported after the block)
    /// and the caller silences its gain.
    bool silences(UniversalMidiPacket const& packet) noexcept
    {
        std::uint32_t const controller = MIDI::ump::index(packet);
        if (MIDI::ump::messageType(packet) != MIDI::ump::midi2ChannelVoice ||
            MIDI::ump::statusNibble(packet) != MIDI::ump::status::controlChange ||
            (controller != MIDI::ump::controller::allSoundOff && controller != MIDI::ump::controller::allNotesOff)) {
            return false;
        }
        m_settings->level->audioValue.store(m_levelFloor, std::memory_order_relaxed);
        return true;
    }

    /// Writes `count` samples of the scratch buffer (zeros when inactive) to
    /// output pins 0 and 1 from frame `start`.
    void writeOutputs(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) const noexcept
    {
        if (info.audioOutputs == nullptr || info.audioOutputs->size() < 2) {
            return;
        }
        float* left = (*info.audioOutputs)[0].buffer->data() + start;
        float* right = (*info.audioOutputs)[1].buffer->data() + start;
        if (!m_active) {
            std::fill_n(left, count, 0.0f);
            std::fill_n(right, count, 0.0f);
            return;
        }
        float const* samples = m_scratch.data();
        std::copy_n(samples, count, left);
        if (m_phaseInvert) {
            std::transform(samples, samples + count, right, [](float x) { return -x; });
        } else {
            std::copy_n(samples, count, right);
        }
    }

    ProcessingSettings m_processing;
    float m_sampleRate;
    float m_levelFloor;
    std::shared_ptr<Settings const> m_settings;
    InstrumentFrame m_frame;
    std::vector<float> m_scratch;
    bool m_active;
    bool m_phaseInvert;
};

} // namespace Vesk::Engine
