/*
 * Plays MIDI 2.0 notes through a wavetable synth and writes the result to the first two audio
 * outputs. Construction pushes every parameter into the synth once; from then on
 * m_frame.renderBlock drives each block through three callbacks, which render a span of frames,
 * apply a changed parameter and take a MIDI packet. All three act on the one m_synth, so a change
 * affects the spans rendered after it. Rendered audio passes through the interleaved m_scratch
 * before it is split into left and right.
 */
#include "Engine/Processors/WavetableSynthProcessor.h"

#include "Engine/Midi.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

namespace ump = MIDI::ump;
using Synth = DSP::WavetableSynth<2>;

// A relaxed load gives an untorn value but orders no other memory, so seeing one new value does
// not mean that another parameter's new value is visible too.
float valueOf(FloatParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }
std::int32_t valueOf(EnumParameter const* p) noexcept
{
    return static_cast<std::int32_t>(p->audioValue.load(std::memory_order_relaxed));
}

/// The piece's level convention: silence at the floor, 10^(dB/20) above it.
float volumeGain(float dB) noexcept
{
    // The comparison includes the floor itself, where the formula alone would still leave a small
    // audible gain. Above it, 0 dB gives 1 and -20 dB gives 0.1.
    return dB <= WavetableSynthParameters::volumeFloor ? 0.0f : std::pow(10.0f, dB / 20.0f);
}

} // namespace

// The settings must not be null. They are moved into m_settings, so later initialisers read the
// member rather than the emptied argument, and m_settings has to be declared before m_frame. The
// scratch buffer holds two floats for each frame of the largest block.
WavetableSynthProcessor::WavetableSynthProcessor(std::shared_ptr<WavetableSynthParameters const> settings,
                                                 ProcessingSettings processing, std::size_t voices)
    : m_processing(processing),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_synth(processing.sampleRate, voices, Synth::seedsFromRandomDevice()),
      m_scratch(2 * processing.blockSize, 0.0f)
{
    // Without this pass the synth would keep its own defaults until each parameter happened to
    // change.
    for (auto const& parameter : m_settings->parameters) {
        apply(*parameter);
    }
}

// Finds the setter by comparing addresses, so the parameter must be the very object held in
// m_settings; a copy or a foreign parameter matches nothing and is ignored. The value is read from
// audioValue, which must therefore be stored before the call. Parameters divided by 100 turn
// percentages into fractions, for example 50 into 0.5.
void WavetableSynthProcessor::apply(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    auto const* p = &parameter;
    if (p == s.volume) {
        m_synth.setOutputGain(volumeGain(valueOf(s.volume)));
    } else if (p == s.dynamicRange) {
        m_synth.setDynamicRange(valueOf(s.dynamicRange));
    } else if (p == s.detune) {
        m_synth.setDetune(valueOf(s.detune));
    } else if (p == s.portamento) {
        m_synth.setGlideTime(valueOf(s.portamento));
    } else if (p == s.randomWidth) {
        m_synth.setRandomWidth(valueOf(s.randomWidth) / 100.0f);
    } else if (p == s.waveLeft || p == s.waveCenter || p == s.waveRight) {
        auto const slot = p == s.waveLeft ? 0u : (p == s.waveCenter ? 1u : 2u);
        m_synth.setWave(slot, static_cast<EnumParameter const*>(p)->audioValue.load(std::memory_order_relaxed));
    } else if (p == s.interval) {
        m_synth.setInterval(static_cast<float>(s.interval->audioValue.load(std::memory_order_relaxed)));
    } else if (p == s.fineTune) {
        m_synth.setFineTune(valueOf(s.fineTune));
    } else if (p == s.morph) {
        m_synth.setMorph(valueOf(s.morph) / 100.0f);
    } else if (p == s.pwm) {
        m_synth.setPulseWidth(valueOf(s.pwm) / 100.0f);
    } else if (p == s.pwmMode) {
        m_synth.setPulseWidthMode(valueOf(s.pwmMode));
    } else if (p == s.pitchStart) {
        m_synth.setPitchStart(valueOf(s.pitchStart));
    } else if (p == s.pitchTime) {
        m_synth.setPitchTime(valueOf(s.pitchTime));
    } else if (p == s.filterInterval) {
        m_synth.setFilterInterval(valueOf(s.filterInterval));
    } else if (p == s.filterMode) {
        m_synth.setFilterMode(valueOf(s.filterMode));
    } else if (p == s.filterStyle) {
        m_synth.setFilterModern(valueOf(s.filterStyle) == 1);
    } else if (p == s.filterResonance) {
        m_synth.setResonance(valueOf(s.filterResonance));
    } else if (p == s.filterContour) {
        m_synth.setContour(valueOf(s.filterContour));
    } else if (p == s.filterKeyFollow) {
        m_synth.setFilterKeyFollow(valueOf(s.filterKeyFollow));
    } else if (p == s.velocityTarget) {
        m_synth.setVelocityTarget(valueOf(s.velocityTarget));
    } else if (p == s.velocityDepth) {
        m_synth.setVelocityDepth(valueOf(s.velocityDepth) / 100.0f);
    } else {
        // Counts along with the loop, so modulation1 addresses section 0 and modulation2 section
        // 1. A match returns before the increment.
        std::size_t section = 0;
        for (ModulationSection const* m : {&s.modulation1, &s.modulation2}) {
            if (p == m->type) {
                m_synth.setModulationType(section, valueOf(m->type));
                return;
            }
            if (p == m->target) {
                m_synth.setModulationTarget(section, valueOf(m->target));
                return;
            }
            if (p == m->speed) {
                m_synth.setModulationSpeed(section, valueOf(m->speed));
                return;
            }
            if (p == m->depth) {
                m_synth.setModulationDepth(section, valueOf(m->depth) / 100.0f);
                return;
            }
            ++section;
        }
        // One index serves as the position in both params arrays and, through the cast, as the
        // synth's EnvelopeField, so the two orders must agree.
        for (std::size_t i = 0; i < envelopeParamCount; ++i) {
            auto const field = static_cast<Synth::EnvelopeField>(i);
            if (p == s.ampEnvelope.params[i]) {
                m_synth.setEnvelope(Synth::AmplitudeEnvelope, field, valueOf(s.ampEnvelope.params[i]));
                return;
            }
            if (p == s.filterEnvelope.params[i]) {
                m_synth.setEnvelope(Synth::FilterEnvelope, field, valueOf(s.filterEnvelope.params[i]));
                return;
            }
        }
    }
}

void WavetableSynthProcessor::processMidiEvent(UniversalMidiPacket const& packet) noexcept
{
    if (ump::messageType(packet) != ump::midi2ChannelVoice) {
        return;
    }
    auto const status = ump::statusNibble(packet);
    auto const channel = static_cast<std::int32_t>(ump::channel(packet));
    // Notes and controllers keep their number in the same bits of the packet, so this is a note
    // for note messages and a controller number for control changes.
    auto const index = static_cast<std::int32_t>(ump::noteNumber(packet));
    switch (status) {
    case ump::status::noteOn:
        m_synth.noteOn(channel, index, static_cast<std::uint16_t>(ump::velocity16(packet)));
        return;
    case ump::status::noteOff:
        m_synth.noteOff(channel, index);
        return;
    case ump::status::controlChange:
        // Both controllers silence the whole synth, whatever channel they arrive on, since muteAll
        // takes no channel.
        if (index == ump::controller::allSoundOff || index == ump::controller::allNotesOff) {
            m_synth.muteAll();
        }
        return;
    case ump::status::pitchBend:
        m_synth.pitchBend(channel, ump::data32(packet));
        return;
    default:
        return;
    }
}

void WavetableSynthProcessor::process(ProcessingInfo const& info) noexcept
{
    bool const outputs = info.audioOutputs != nullptr && info.audioOutputs->size() >= 2;
    // The frame count is capped at the configured block size because m_scratch has room for no
    // more: a block size of 128 gives 256 floats.
    m_frame.renderBlock(
        info, std::min<std::uint64_t>(info.numFrames, m_processing.blockSize),
        [&](std::uint64_t start, std::uint64_t count) {
            // Read before the output check, so the synth is advanced even when there is nowhere to
            // write.
            m_synth.read(m_scratch.data(), count);
            if (!outputs) {
                return;
            }
            // Each span starts at the front of the scratch buffer but at its own offset in the
            // outputs.
            float* left = (*info.audioOutputs)[0].buffer->data() + start;
            float* right = (*info.audioOutputs)[1].buffer->data() + start;
            for (std::uint64_t f = 0; f < count; ++f) {
                // Samples are interleaved: frame 3 takes its left from element 6 and its right
                // from element 7.
                left[f] = m_scratch[2 * f];
                right[f] = m_scratch[2 * f + 1];
            }
        },
        [&](BaseParameter const& parameter) { apply(parameter); },
        [&](UniversalMidiPacket const& packet) { processMidiEvent(packet); });
    m_synth.completeSteals(); // a steal after the block's last 16-frame boundary
    m_frame.publish(info.notifications);
}

} // namespace Vesk::Engine
