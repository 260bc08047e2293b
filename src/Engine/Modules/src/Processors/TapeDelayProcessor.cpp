/*
 * Connects the tape delay engine to the host's buffers and parameters. process interleaves two
 * inputs into m_work, lets m_frame run the engine over it in place and report parameter changes to
 * react, then splits the result onto two outputs. react turns percentages, decibels and pan
 * positions into the engine's own units. With tempo sync on, assignTempo sets the first delay time
 * from tempo and division, and writes it back to the delayTime1 parameter.
 */
#include "Engine/Processors/TapeDelayProcessor.h"

#include "DSP/Delays/SincFilter.h"
#include "Engine/Processors/DelaySemantics.h"
#include "Engine/Processors/Gain.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

constexpr float longestSyncedMs = 4000.0f;

float load(FloatParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }

float decibelGain(float db) noexcept { return std::pow(10.0f, db / 20.0f); }

} // namespace

TapeDelayProcessor::TapeDelayProcessor(std::shared_ptr<TapeDelayParameters const> settings,
                                       ProcessingSettings processing, std::optional<TapeDelay::Seeds> seeds)
    : m_processing(processing),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_engine(processing.sampleRate, std::make_shared<DSP::SincFilter const>(DSP::sinc4), seeds),
      m_work(2 * processing.blockSize, 0.0f),
      m_levelFloor(m_settings->levels[0]->scaler.range().min)
{
    auto const& s = *m_settings;
    // Passes the stored settings through react so the engine starts from them. The two tempo
    // parameters are held back: assignTempo must run after delayTime1 has been applied, because
    // the synced time replaces it.
    for (auto const& parameter : s.parameters) {
        if (parameter.get() != s.tempoSync && parameter.get() != s.tempoDivision) {
            react(*parameter);
        }
    }
    m_sync = s.tempoSync->audioValue.load(std::memory_order_relaxed);
    assignTempo();
}

TapeDelayProcessor::~TapeDelayProcessor() = default;

void TapeDelayProcessor::process(ProcessingInfo const& info) noexcept
{
    // m_work holds two samples per frame for blockSize frames, so a longer block is cut to what
    // fits.
    std::uint64_t const frames = std::min<std::uint64_t>(info.numFrames, m_processing.blockSize);
    if (m_sync && info.playhead != nullptr) {
        auto const bpm = static_cast<float>(info.playhead->bpm);
        // A tempo that is not finite leaves the last good one in force. While sync is off the
        // tempo is not followed; the first block after switching on picks it up.
        if (std::isfinite(bpm) && bpm != m_tempo) {
            m_tempo = bpm;
            assignTempo();
        }
    }

    // Fewer than two inputs count as none: the engine gets zeros and its echoes ring on.
    bool const haveInputs = info.audioInputs != nullptr && info.audioInputs->size() >= 2;
    for (std::size_t c = 0; c < 2; ++c) {
        float const* in = haveInputs ? (*info.audioInputs)[c].buffer->data() : nullptr;
        for (std::uint64_t i = 0; i < frames; ++i) {
            m_work[2 * i + c] = in != nullptr ? in[i] : 0.0f;
        }
    }
    // start and count are in frames, so the position in the interleaved buffer is twice start.
    m_frame.renderBlock(
        info, frames, [&](std::uint64_t start, std::uint64_t count) { m_engine.render(m_work.data() + 2 * start, count); },
        [&](BaseParameter const& parameter) { react(parameter); });
    m_frame.publish(info.notifications);

    if (info.audioOutputs != nullptr && info.audioOutputs->size() >= 2) {
        for (std::size_t c = 0; c < 2; ++c) {
            float* out = (*info.audioOutputs)[c].buffer->data();
            for (std::uint64_t i = 0; i < frames; ++i) {
                out[i] = m_work[2 * i + c];
            }
        }
    }
}

void TapeDelayProcessor::react(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    // Parameters are told apart by type first, because the cast to FloatParameter below holds only
    // for the rest. Switching sync off leaves the synced delay time in place, as nothing is
    // assigned then.
    if (parameter.type == ParameterType::Boolean) {
        m_sync = s.tempoSync->audioValue.load(std::memory_order_relaxed);
        if (m_sync) {
            assignTempo();
        }
        return;
    }
    if (parameter.type == ParameterType::Enumeration) {
        assignTempo();
        return;
    }
    auto const* p = static_cast<FloatParameter const*>(&parameter);
    float const v = load(p);
    if (p == s.mix) {
        setMix();
    } else if (p == s.gainAdjust) {
        m_engine.setInputGain(decibelGain(v));
    } else if (p == s.wetAdjust) {
        m_engine.setWetAdjust(decibelGain(v));
    } else if (p == s.tapeSpeed) {
        m_engine.setSpeedRatio(v / 100.0f);
    } else if (p == s.wow) {
        // The cube gives fine control at the low end: 50 % becomes a depth of 0.125.
        float const depth = v / 100.0f;
        m_engine.setWowDepth(depth * depth * depth);
    } else if (p == s.wowRate) {
        m_engine.setWowRate(v);
    } else if (p == s.wowVariance) {
        m_engine.setWowVariance(v / 100.0f);
    } else if (p == s.wowDrift) {
        m_engine.setWowDrift(v / 100.0f);
    } else if (p == s.flutter) {
        m_engine.setFlutterDepth(v / 10000.0f);
    } else if (p == s.flutterRate) {
        m_engine.setFlutterRate(v);
    } else if (p == s.hysteresis) {
        m_engine.setHysteresis(v / 100.0f);
    } else if (p == s.saturation) {
        m_engine.setSaturation(v / 100.0f);
    } else if (p == s.noiseFloor) {
        m_engine.setNoiseLevel(v / 100.0f);
        // Hiss must be heard even when input and output have long been silent, so the engine's
        // silence count is restarted.
        if (v != 0.0f) {
            m_engine.resetSilence();
        }
    } else if (p == s.noiseDistribution) {
        m_engine.setNoiseDistribution(v / 100.0f);
    } else if (p == s.delayTime1) {
        m_engine.setDelayTime1(v);
    } else if (p == s.toneIn) {
        m_engine.setToneIn(v);
    } else if (p == s.toneOut) {
        m_engine.setToneOut(v);
    } else {
        for (std::size_t head = 0; head < TapeDelay::headCount; ++head) {
            // Head 0 has no factor of its own, so the factor for head 1 sits at index 0. The check
            // on head also keeps the index from going below zero.
            if (head > 0 && p == s.headFactors[head - 1]) {
                m_engine.setDelayTime(head, v);
            } else if (p == s.levels[head]) {
                m_engine.setHeadLevel(head, levelGain(v, m_levelFloor));
            } else if (p == s.feedbacks[head]) {
                m_engine.setHeadFeedback(head, v / 100.0f);
            } else if (p == s.pans[head]) {
                // A linear pan: -1 gives 1 left and 0 right, 0 gives 0.5 on both sides.
                float const position = (v + 1.0f) / 2.0f;
                m_engine.setHeadPan(head, 1.0f - position, position);
            }
        }
    }
}

void TapeDelayProcessor::setMix() noexcept
{
    auto const [dry, wet] = delayloop::dryWetOf(load(m_settings->mix));
    m_engine.setDryWet(dry, wet);
}

void TapeDelayProcessor::assignTempo() noexcept
{
    if (!m_sync) {
        return;
    }
    auto const division = m_settings->tempoDivision->audioValue.load(std::memory_order_relaxed);
    float t = DelaySemantics::millisecondsAt(division, m_tempo);
    // The negated comparison sends NaN as well as anything above 4000 ms to the limit, and
    // negative times become 0.
    t = !(t <= longestSyncedMs) ? longestSyncedMs : std::max(t, 0.0f);
    m_engine.setDelayTime1(t);
    // Stores the time now in use, so the parameter agrees with the engine. A plain store does not
    // call react, so this cannot loop.
    m_settings->delayTime1->audioValue.store(t, std::memory_order_relaxed);
}

} // namespace Vesk::Engine
