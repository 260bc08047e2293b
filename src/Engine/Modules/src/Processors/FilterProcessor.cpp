/*
 * Runs a stereo signal through two filters, one per channel, that receive identical settings. A
 * style request is left in an atomic by setModern and picked up by beginBlock, while parameter
 * changes go through react and apply. render tracks how long input and output have been silent,
 * and renderChannel uses that shared state to write zeros instead of filtering.
 */
#include "Engine/Processors/FilterProcessor.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

bool holdsSound(float const* samples, std::uint64_t count, float silence) noexcept
{
    // A sample exactly at the limit counts as sound, and an empty range holds none.
    return std::any_of(samples, samples + count, [silence](float x) { return std::fabs(x) >= silence; });
}

} // namespace

FilterProcessor::FilterProcessor(std::shared_ptr<FilterModuleSettings const> settings, ProcessingSettings processing)
    : EffectProcessor(std::move(settings), processing),
      m_filters{DSP::FourStageFilter(m_sampleRate), DSP::FourStageFilter(m_sampleRate)}
{
    // Smoothing Time comes last, so the first glide to the parameter values
    // takes the filters' default second.
    auto const& s = *m_settings;
    for (auto& filter : m_filters) {
        for (auto const* parameter :
             parameterOrder(s.type, s.frequency, s.resonance, s.autoResonanceBoost, s.smoothingTime)) {
            apply(*parameter, filter);
        }
    }
}

void FilterProcessor::setModern(bool modern) noexcept
{
    // A single slot holds the request, so a newer one replaces an older one that has not been
    // picked up.
    m_requestedStyle.store(modern ? 1 : 0, std::memory_order_release);
}

void FilterProcessor::beginBlock() noexcept
{
    // This plain load spares blocks without a request the costlier exchange.
    if (m_requestedStyle.load(std::memory_order_acquire) == noStyleRequest) {
        return;
    }
    // Reading and clearing in one step means a request that arrives after the load above is either
    // taken now or kept for the next block.
    int const style = m_requestedStyle.exchange(noStyleRequest, std::memory_order_acq_rel);
    if (style != noStyleRequest) {
        for (auto& filter : m_filters) {
            filter.setModern(style != 0);
        }
    }
}

void FilterProcessor::react(BaseParameter const& parameter) noexcept
{
    for (auto& filter : m_filters) {
        apply(parameter, filter);
    }
}

void FilterProcessor::apply(BaseParameter const& parameter, DSP::FourStageFilter& filter) const noexcept
{
    auto const& s = *m_settings;
    auto value = [](FloatParameter const* p) { return p->audioValue.load(std::memory_order_relaxed); };
    if (&parameter == s.type) {
        filter.setFilterCharacter(static_cast<int>(s.type->audioValue.load(std::memory_order_relaxed)));
    } else if (&parameter == s.frequency) {
        filter.setCutoffFrequency(value(s.frequency));
    } else if (&parameter == s.resonance) {
        filter.setResonance(value(s.resonance) / 100.0f);
    } else if (&parameter == s.autoResonanceBoost) {
        // Decibels to a linear factor: 0 dB gives 1 and 20 dB gives 10.
        filter.setResonanceBoost(std::pow(10.0f, value(s.autoResonanceBoost) / 20.0f));
    } else if (&parameter == s.smoothingTime) {
        filter.setSmoothingTime(value(s.smoothingTime) / 1000.0f);
    }
}

void FilterProcessor::render(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept
{
    float const* inLeft = io.inLeft + start;
    float const* inRight = io.inRight + start;
    // Silent samples of both inputs are counted, left before right; sound on
    // either input restarts the count.
    std::uint64_t total = m_silentCount + count;
    if (holdsSound(inLeft, count, silence)) {
        m_outputSilent = false;
        total = 0;
    }
    if (holdsSound(inRight, count, silence)) {
        m_silentCount = 0;
        m_outputSilent = false;
        m_inputSilent = false;
    } else {
        m_inputSilent = true;
        // Both inputs add to the count, so a block of 64 frames silent on both sides raises it by
        // 128.
        m_silentCount = total + count;
    }
    renderChannel(m_filters[0], inLeft, io.outLeft + start, count);
    renderChannel(m_filters[1], inRight, io.outRight + start, count);
}

void FilterProcessor::renderChannel(DSP::FourStageFilter& filter, float const* in, float* out,
                                    std::uint64_t count) noexcept
{
    // Silent input alone is not enough: the filter may still be ringing, so the last output must
    // have been silent too.
    if (m_outputSilent && m_inputSilent && m_silentCount >= silenceThreshold) {
        std::fill_n(out, count, 0.0f);
        filter.skipBlock(count);
        return;
    }
    filter.processBlock(in, out, count);
    // The left channel is rendered first and shares these fields with the right, so sound in its
    // output also keeps the right filter running in this call.
    if (holdsSound(out, count, silence)) {
        m_outputSilent = false;
        m_silentCount = 0;
    } else {
        m_outputSilent = true;
    }
}

} // namespace Vesk::Engine
