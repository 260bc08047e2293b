/*
 * Runs stereo audio through an equaliser with a low shelf, a row of peak bands, a high shelf and a
 * post gain. Parameter changes go through react, which finds the target by comparing addresses and
 * forwards the value; render interleaves both channels into a scratch buffer, filters it in place
 * and splits it again. Parameters must therefore be the very objects the settings point to, as any
 * other is ignored.
 */
#include "Engine/Processors/ParametricEqProcessor.h"

namespace Vesk::Engine {

ParametricEqProcessor::ParametricEqProcessor(std::shared_ptr<ParametricEqParameters const> settings,
                                             ProcessingSettings processing, bool lowShelving,
                                             DSP::Filter::Steepness lowSteepness, bool highShelving,
                                             DSP::Filter::Steepness highSteepness)
    : EffectProcessor(std::move(settings), processing),
      m_eq(m_sampleRate, lowShelving, lowSteepness, highShelving, highSteepness),
      m_scratch(2 * processing.blockSize, 0.0f)
{
    // The settings are replayed through react, so the starting values take the same mapping as
    // later changes.
    auto const& s = *m_settings;
    react(*s.gainLow);
    react(*s.frequencyLow);
    for (std::size_t b = 0; b < ParametricEqParameters::peakBands; ++b) {
        react(*s.peakGain[b]);
        react(*s.peakFrequency[b]);
        react(*s.peakQ[b]);
    }
    react(*s.gainHigh);
    react(*s.frequencyHigh);
    react(*s.postGain);
}

void ParametricEqProcessor::react(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    // The cast is unchecked, so only float parameters may be passed in.
    auto const value = static_cast<FloatParameter const&>(parameter).audioValue.load(std::memory_order_relaxed);
    bool const immediate = m_eq.suspended();
    if (&parameter == s.gainLow) {
        m_eq.lowShelf().setGain(value, immediate);
    } else if (&parameter == s.frequencyLow) {
        m_eq.setFrequencyLow(value);
    } else if (&parameter == s.gainHigh) {
        m_eq.highShelf().setGain(value, immediate);
    } else if (&parameter == s.frequencyHigh) {
        m_eq.setFrequencyHigh(value);
    } else if (&parameter == s.postGain) {
        m_eq.setPostGain(value);
    } else {
        for (std::size_t b = 0; b < ParametricEqParameters::peakBands; ++b) {
            auto& peak = m_eq.peak(b);
            if (&parameter == s.peakGain[b]) {
                peak.setGain(value, immediate);
            } else if (&parameter == s.peakFrequency[b]) {
                peak.setCutoff(value, immediate);
            } else if (&parameter == s.peakQ[b]) {
                peak.setQ(value * value, immediate); // 0.1 .. 5 gives filter Q 0.01 .. 25
            }
        }
    }
}

void ParametricEqProcessor::render(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept
{
    // Frames are stored left, right, so start is doubled: start 64 begins at index 128. The buffer
    // holds two floats per frame of a block, hence start + count must stay within the block size.
    float* frames = m_scratch.data() + 2 * start;
    for (std::uint64_t i = 0; i < count; ++i) {
        frames[2 * i] = io.inLeft[start + i];
        frames[2 * i + 1] = io.inRight[start + i];
    }
    m_eq.render(Equaliser::View(count, frames));
    for (std::uint64_t i = 0; i < count; ++i) {
        io.outLeft[start + i] = frames[2 * i];
        io.outRight[start + i] = frames[2 * i + 1];
    }
}

} // namespace Vesk::Engine
