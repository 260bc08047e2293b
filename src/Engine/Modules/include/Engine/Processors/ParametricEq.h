/*
 * Interleaved stereo passes in place through a serial chain: the peaks in index order, one low
 * band, one high band, then the post gain. The setters only retune filters or start a gain ramp;
 * samples change when a block is rendered. Each block is measured before and after the chain, and
 * those two results with a running sample count decide whether the chain can be skipped. The
 * setters read the same state to choose between a transition and an immediate change. No member is
 * locked or atomic, so setters and rendering must not overlap.
 */
#pragma once

#include "Audio/BufferView.h"
#include "DSP/Filter/BiquadCascadeKernel.h"
#include "DSP/Filter/BiquadFilterRenderer.h"
#include "Engine/Processors/Gain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Vesk::Engine {

/// The equaliser of interleaved stereo: `PeakBands` peaks, a low band and a
/// high band (each a cut filter of fixed steepness or a shelf, chosen when it
/// is built) and a post gain. Every filter change warms up and cross-fades
/// (immediate while suspended); after 5000 frames of silent input with a
/// silent output the engine writes zeros and nothing advances.
template <std::size_t Channels, std::size_t PeakBands>
class VeskParametricEq {
    // The post gain ramp also relies on this, as it scales exactly two samples per frame.
    static_assert(Channels == 2, "the band filters are stereo");

public:
    using View = Audio::InterleavedStaticBufferView<float, Channels>;
    using Peak = DSP::Filter::PeakRenderer;
    using LowCutKernel = DSP::Filter::BiquadCascadeKernel<DSP::Filter::CutType::HighPass>;
    using HighCutKernel = DSP::Filter::BiquadCascadeKernel<DSP::Filter::CutType::LowPass>;
    using LowCut = DSP::Filter::BiquadFilterRenderer<LowCutKernel>;
    using HighCut = DSP::Filter::BiquadFilterRenderer<HighCutKernel>;
    using LowShelf = DSP::Filter::LowShelfRenderer;
    using HighShelf = DSP::Filter::HighShelfRenderer;

    static constexpr std::uint64_t silenceThreshold = 10000; // channel samples
    // Roughly -120 dB relative to 1.0; a sample of exactly this magnitude still counts as sound.
    static constexpr float silence = 1e-6f;
    static constexpr float postGainSeconds = 0.01f;

    // Both the cut and the shelf of each band are built whatever the flags say. The flags only
    // pick which one is rendered, and the steepness values reach the cut filters alone.
    VeskParametricEq(float sampleRate, bool lowShelving, DSP::Filter::Steepness lowSteepness, bool highShelving,
                     DSP::Filter::Steepness highSteepness) noexcept
        : m_sampleRate(sampleRate),
          m_lowShelving(lowShelving),
          m_highShelving(highShelving),
          m_peaks(makePeaks(sampleRate, std::make_index_sequence<PeakBands>{})),
          m_lowCut(sampleRate, LowCutKernel(lowSteepness)),
          m_highCut(sampleRate, HighCutKernel(highSteepness)),
          m_lowShelf(sampleRate),
          m_highShelf(sampleRate)
    {
        m_postGain.jumpTo(1.0f);
    }

    /// True while the engine is suspended: filter changes then apply at once.
    bool suspended() const noexcept
    {
        return m_outputSilent && m_inputSilent && m_silentCount >= silenceThreshold;
    }

    /// Retunes the low shelf and the low cut filter together.
    void setFrequencyLow(float hz) noexcept
    {
        // A suspended engine renders no filter, so a transition started now would still be waiting
        // when sound returns.
        bool const immediate = suspended();
        m_lowShelf.setCutoff(hz, immediate);
        m_lowCut.setCutoff(hz, immediate);
    }
    /// Retunes the high shelf and the high cut filter together.
    void setFrequencyHigh(float hz) noexcept
    {
        bool const immediate = suspended();
        m_highShelf.setCutoff(hz, immediate);
        m_highCut.setCutoff(hz, immediate);
    }
    /// Ramps linearly to 10^(dB / 20) over 10 ms, also while suspended.
    void setPostGain(float decibels) noexcept
    {
        float const target = std::pow(10.0f, decibels / 20.0f);
        // The target can equal the value a running ramp has just reached; without the stop that
        // ramp would carry on to its older target.
        if (target == m_postGain.current) {
            m_postGain.stop();
        } else {
            // At 48000 Hz the ramp takes 480 frames; -20 dB gives a target of 0.1.
            m_postGain.start(target, postGainSeconds * m_sampleRate);
        }
    }

    /// Filters the view's frames in place.
    void render(View const& view) noexcept
    {
        float* samples = view.data;
        std::uint64_t const count = view.samples();
        if (holdsSound(samples, count)) {
            m_silentCount = 0;
            m_outputSilent = false;
            m_inputSilent = false;
        } else {
            m_inputSilent = true;
            m_silentCount += count;
            // The output flag still describes the previous block here, so a first silent block is
            // rendered even if it is long enough by itself. With 512-frame blocks and silent
            // output, nine blocks count 9216 samples and are rendered; the tenth reaches 10240 and
            // is zeroed.
            if (m_outputSilent && m_silentCount >= silenceThreshold) {
                std::fill_n(samples, count, 0.0f);
                return;
            }
        }
        for (auto& peak : m_peaks) {
            peak.render(view);
        }
        if (m_lowShelving) {
            m_lowShelf.render(view);
        } else {
            m_lowCut.render(view);
        }
        if (m_highShelving) {
            m_highShelf.render(view);
        } else {
            m_highCut.render(view);
        }
        renderPostGain(view);
        // A filter tail that is still audible restarts the count, so the chain keeps running until
        // the tail has decayed.
        if (holdsSound(samples, count)) {
            m_outputSilent = false;
            m_silentCount = 0;
        } else {
            m_outputSilent = true;
        }
    }

    // The band must be below PeakBands, as the index is unchecked. Changes made through this
    // reference bypass the setters above, so the caller has to consult suspended() itself.
    Peak& peak(std::size_t band) noexcept { return m_peaks[band]; }
    Peak const& peak(std::size_t band) const noexcept { return m_peaks[band]; }
    LowShelf& lowShelf() noexcept { return m_lowShelf; }
    HighShelf& highShelf() noexcept { return m_highShelf; }
    LowCut const& lowCut() const noexcept { return m_lowCut; }
    HighCut const& highCut() const noexcept { return m_highCut; }
    LowShelf const& lowShelf() const noexcept { return m_lowShelf; }
    HighShelf const& highShelf() const noexcept { return m_highShelf; }
    bool lowShelving() const noexcept { return m_lowShelving; }
    bool highShelving() const noexcept { return m_highShelving; }
    float postGain() const noexcept { return m_postGain.current; }

private:
    template <std::size_t... I>
    static std::array<Peak, PeakBands> makePeaks(float sampleRate, std::index_sequence<I...>) noexcept
    {
        return {((void)I, Peak(sampleRate))...};
    }

    static bool holdsSound(float const* samples, std::uint64_t count) noexcept
    {
        return std::any_of(samples, samples + count, [](float x) { return std::fabs(x) >= silence; });
    }

    void renderPostGain(View const& view) noexcept
    {
        float* frame = view.data;
        std::uint64_t f = 0;
        for (; f < view.frames && m_postGain.remaining != 0; ++f, frame += Channels) {
            float const gain = m_postGain.next();
            frame[0] *= gain;
            frame[1] *= gain;
        }
        float const gain = m_postGain.current;
        if (gain != 1.0f) {
            // Continues at the frame where the ramp ended: a ramp of 480 frames in a block of 512
            // leaves samples 960 to 1023 for this loop. A ramp that outlasts the block leaves
            // none.
            for (std::uint64_t i = f * Channels; i < view.samples(); ++i) {
                view.data[i] *= gain;
            }
        }
    }

    float m_sampleRate;
    bool m_lowShelving;
    bool m_highShelving;
    std::array<Peak, PeakBands> m_peaks;
    LowCut m_lowCut;
    HighCut m_highCut;
    LowShelf m_lowShelf;
    HighShelf m_highShelf;
    LinearRamp m_postGain;
    std::uint64_t m_silentCount = 0;
    bool m_outputSilent = false;
    bool m_inputSilent = false;
};

} // namespace Vesk::Engine
