#include "Engine/Processors/AudioOutputProcessor.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Vesk::Engine {

template <std::size_t Channels>
AudioOutputProcessor<Channels>::AudioOutputProcessor(std::shared_ptr<AudioOutputParameters const> settings,
                                                     std::shared_ptr<AudioOutputObservables const> observables,
                                                     ProcessingSettings processing)
    : m_sampleRate(processing.sampleRate),
      m_settings(std::move(settings)),
      m_observables(std::move(observables)),
      m_frame(m_settings->parameters),
      m_mainRamp{processing.sampleRate},
      m_previewRamp{processing.sampleRate}
{
    for (auto* pair : {&m_main, &m_preview}) {
        for (auto& buffer : *pair) {
            buffer.resize(processing.blockSize);
        }
    }
    float const gain = levelGain(m_settings->mainVolume->audioValue.load(std::memory_order_relaxed),
                              m_settings->volumeFloor);
    m_mainRamp.jumpTo(gain);
    m_previewRamp.jumpTo(gain);
    m_peaks.fill(0.0001f);
}

template <std::size_t Channels>
void AudioOutputProcessor<Channels>::VolumeRamp::jumpTo(float gain) noexcept
{
    requested = gain;
    ramp.jumpTo(gain);
}

template <std::size_t Channels>
void AudioOutputProcessor<Channels>::VolumeRamp::request(float gain) noexcept
{
    if (gain == requested) {
        return;
    }
    requested = gain;
    if (gain == ramp.current) {
        ramp.stop();
        return;
    }
    ramp.start(gain, sampleRate * rampTime);
}

namespace {

/// The zeros every instance hands the host in a quiet block: one block for
/// the whole process, which stays in the caches that the idle instances a
/// host thread runs one after another share.
constexpr std::size_t sharedSilenceFrames = 2048;
alignas(64) constexpr std::array<float, sharedSilenceFrames> sharedSilence{};

/// Zeros the first `frames` samples of each buffer unless `zeros` says they
/// hold zeros already; `zeros` then says so.
template <typename Pair>
void keepZeros(Pair& pair, std::size_t& zeros, std::size_t frames) noexcept
{
    if (zeros < frames) {
        for (auto& channel : pair) {
            std::fill_n(channel.data(), frames, 0.0f);
        }
        zeros = frames;
    }
}

} // namespace

template <std::size_t Channels>
void AudioOutputProcessor<Channels>::process(ProcessingInfo const& info) noexcept
{
    info.rest = BlockRest::Quiet; // it has no outputs: all it makes goes to the host
    std::size_t const frames = std::min<std::size_t>(info.numFrames, m_main[0].size());
    // Quiet inputs, no parameter change with them, no ramp running and no
    // fade: the block renders zeros (a silent input times a gain at rest),
    // meters silence and hands the host zeros.
    if (info.inputsQuiet && !info.fadeOutBlock && m_mainRamp.ramp.remaining == 0 &&
        m_previewRamp.ramp.remaining == 0 && m_muteTransition == MuteTransition::None) {
        keepZeros(m_main, m_mainZeros, frames);
        keepZeros(m_preview, m_previewZeros, frames);
        if (meter(frames, true)) {
            publishObservables(m_observables->observables, info.notifications);
        }
        if (m_write) {
            float const* const zeros = frames <= sharedSilence.size() ? sharedSilence.data() : m_main[0].data();
            for (std::size_t c = 0; c < Channels; ++c) {
                m_write(zeros, frames, c);
            }
        }
        return;
    }
    m_mainZeros = 0; // from here on it holds the delivered block
    std::size_t const inputs = info.audioInputs != nullptr ? info.audioInputs->size() : 0;
    bool const withPreview = inputs >= 2 * Channels;
    if (withPreview) {
        m_previewZeros = 0;
    } else {
        keepZeros(m_preview, m_previewZeros, frames);
    }
    // The mute of a fading switch fades the outgoing engine's last block out,
    // but it is the switch's, not the instrument's: the Mute parameter keeps
    // its value, so that a save, the UI and the host never see it (the
    // incoming engine's unmute is stored as any change is).
    bool const mutedBefore = m_settings->mute->audioValue.load(std::memory_order_relaxed);
    m_frame.renderBlock(
        info, frames,
        [&](std::uint64_t start, std::uint64_t count) { render(info, withPreview, start, count); },
        [&](BaseParameter const& parameter) { react(parameter); });
    if (info.fadeOutBlock) {
        m_settings->mute->audioValue.store(mutedBefore, std::memory_order_relaxed);
    }
    bool const levelsMoved = meter(frames, false);
    deliver(frames);
    m_frame.publish(info.notifications);
    if (levelsMoved) {
        publishObservables(m_observables->observables, info.notifications);
    }
}

template <std::size_t Channels>
void AudioOutputProcessor<Channels>::render(ProcessingInfo const& info, bool withPreview, std::uint64_t start,
                                            std::uint64_t count) noexcept
{
    auto scale = [&](std::size_t firstInput, ChannelPair& out, LinearRamp& ramp) {
        if (info.audioInputs == nullptr || info.audioInputs->size() < firstInput + Channels) {
            for (std::uint64_t i = start; i < start + count; ++i) {
                ramp.next();
            }
            for (auto& channel : out) {
                std::fill_n(channel.data() + start, count, 0.0f);
            }
            return;
        }
        std::array<float const*, Channels> in;
        std::array<float*, Channels> to;
        for (std::size_t c = 0; c < Channels; ++c) {
            in[c] = (*info.audioInputs)[firstInput + c].buffer->data();
            to[c] = out[c].data();
        }
        std::uint64_t i = start;
        for (; i < start + count && ramp.remaining != 0; ++i) {
            float const gain = ramp.next();
            for (std::size_t c = 0; c < Channels; ++c) {
                to[c][i] = in[c][i] * gain;
            }
        }
        float const gain = ramp.current; // no ramp left: one gain for the rest
        for (std::size_t c = 0; c < Channels; ++c) {
            for (std::uint64_t j = i; j < start + count; ++j) {
                to[c][j] = in[c][j] * gain;
            }
        }
    };
    scale(0, m_main, m_mainRamp.ramp);
    if (withPreview) {
        scale(Channels, m_preview, m_previewRamp.ramp);
    }
}

template <std::size_t Channels>
void AudioOutputProcessor<Channels>::react(BaseParameter const& parameter) noexcept
{
    if (&parameter == m_settings->mainVolume) {
        float const gain = levelGain(m_settings->mainVolume->audioValue.load(std::memory_order_relaxed),
                                  m_settings->volumeFloor);
        m_mainRamp.request(gain);
        m_previewRamp.request(gain);
    } else if (&parameter == m_settings->mute) {
        m_muteTransition = m_settings->mute->audioValue.load(std::memory_order_relaxed) ? MuteTransition::FadeOut
                                                                                         : MuteTransition::FadeIn;
    }
}

namespace {

/// The largest magnitude of a[i] + b[i] over `frames` samples, 0 for none; a
/// NaN sum counts as nothing. Eight running maxima side by side, which the
/// compiler keeps in one vector register: the largest of them is the same
/// whatever the order the samples were compared in.
float peakOfSum(float const* a, float const* b, std::size_t frames) noexcept
{
    constexpr std::size_t lanes = 8;
    std::array<float, lanes> peaks{};
    std::size_t i = 0;
    for (; i + lanes <= frames; i += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) {
            peaks[k] = std::max(peaks[k], std::fabs(a[i + k] + b[i + k]));
        }
    }
    float peak = 0.0f;
    for (float p : peaks) {
        peak = std::max(peak, p);
    }
    for (; i < frames; ++i) {
        peak = std::max(peak, std::fabs(a[i] + b[i]));
    }
    return peak;
}

} // namespace

template <std::size_t Channels>
bool AudioOutputProcessor<Channels>::meter(std::size_t frames, bool silent) noexcept
{
    if (frames != m_decayFrames) {
        m_decayFrames = frames;
        m_blockDecay = std::pow(static_cast<double>(m_peakDecay), static_cast<double>(frames));
    }
    bool moved = false;
    for (std::size_t c = 0; c < Channels; ++c) {
        float const peak = silent ? 0.0f : peakOfSum(m_main[c].data(), m_preview[c].data(), frames);
        if (peak >= m_peaks[c]) {
            m_peaks[c] = peak;
            m_holdCounters[c] = 24000;
        } else {
            m_holdCounters[c] -= static_cast<std::int32_t>(std::min<std::size_t>(frames, 1u << 30));
            if (m_holdCounters[c] < 0) {
                m_peaks[c] = static_cast<float>(m_peaks[c] * m_blockDecay);
            }
        }
        // The logarithm only for a peak that moved, and not while the level
        // sits at the floor and the peak falls (the level cannot rise then).
        float const current = m_peaks[c];
        bool const unchanged = m_levelKnown[c] && (current == m_levelPeaks[c] ||
                                                   (m_levelAtFloor[c] && current <= m_levelPeaks[c]));
        if (!unchanged) {
            float const decibels = current > 0.0f ? 20.0f * std::log10(current) : m_levelFloor;
            m_levelAtFloor[c] = !(decibels > m_levelFloor);
            float const level = std::ceil(std::max(m_levelFloor, decibels) * 100.0f) * 0.01f;
            m_levelPeaks[c] = current;
            if (!m_levelKnown[c] || level != m_levels[c]) {
                // Only this processor writes the level from its first block on.
                m_levels[c] = level;
                m_observables->levels[c]->audioValue.store(level, std::memory_order_relaxed);
                moved = true;
            }
            m_levelKnown[c] = true;
        }
    }
    return moved;
}

template <std::size_t Channels>
void AudioOutputProcessor<Channels>::deliver(std::size_t frames) noexcept
{
    float const reciprocal = frames != 0 ? 1.0f / static_cast<float>(frames) : 0.0f;
    for (std::size_t c = 0; c < Channels; ++c) {
        float* main = m_main[c].data();
        if (m_muteTransition == MuteTransition::FadeIn) {
            for (std::size_t i = 0; i < frames; ++i) {
                main[i] *= static_cast<float>(i) * reciprocal;
            }
        } else if (m_muteTransition == MuteTransition::FadeOut) {
            for (std::size_t i = 0; i < frames; ++i) {
                main[i] *= 1.0f - static_cast<float>(i) * reciprocal;
            }
        }
        for (std::size_t i = 0; i < frames; ++i) {
            main[i] += m_preview[c][i];
        }
        if (m_write) {
            m_write(main, frames, c);
        }
    }
    m_muteTransition = MuteTransition::None;
}

template class AudioOutputProcessor<2>;

} // namespace Vesk::Engine
