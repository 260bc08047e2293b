/*
 * Feeds a stereo reverb engine block by block and maps the module's parameters onto it. The
 * constructor applies the settings once; after that process lets the frame cut a block into
 * stretches, and render handles each one. Mix and early reflection level are read afresh for every
 * stretch, while the other parameters reach the engine after the block, if they changed. Render
 * also tracks how long input and tail have been silent, so that an idle reverb can skip the
 * engine.
 */
#include "Engine/Processors/ReverbProcessor.h"

#include "Engine/Processors/Gain.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Vesk::Engine {
namespace {

float valueOf(FloatParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }
unsigned valueOf(EnumParameter const* p) noexcept { return p->audioValue.load(std::memory_order_relaxed); }

/// Whether the block changed the value that was last reported.
bool changedSinceReport(BaseParameter const& parameter) noexcept
{
    bool changed = false;
    visitParameterKind(parameter, [&](auto const& p) {
        // NaN compares unequal to itself, so a NaN on either side counts as changed.
        changed = !(p.audioValue.load(std::memory_order_relaxed) == p.controlValue.load(std::memory_order_relaxed));
    });
    return changed;
}

// The comparison is strict: one sample at the threshold, or a NaN, makes the stretch count as
// sound.
bool quiet(float const* x, std::uint64_t n) noexcept
{
    return std::all_of(x, x + n, [](float v) { return std::fabs(v) < ReverbProcessor::inputSilence; });
}

} // namespace

// m_frame is built from m_settings and m_engine from m_sampleRate, so the class must declare those
// sources first. The settings pointer must not be null.
ReverbProcessor::ReverbProcessor(std::shared_ptr<ReverbModuleSettings const> settings, ProcessingSettings processing)
    : m_processing(processing),
      m_sampleRate(processing.sampleRate),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_engine(m_sampleRate, processing.blockSize),
      m_silence(processing.blockSize, 0.0f)
{
    auto const& s = *m_settings;
    for (BaseParameter const* p :
         std::array<BaseParameter const*, 16>{s.mix, s.roomType, s.earlyReflection, s.growth, s.size, s.decay,
                                              s.modulationDepth, s.tone, s.effectType, s.effectDepth, s.frequencyLow,
                                              s.gainLow, s.frequencyHigh, s.gainHigh, s.wetAdjust, s.predelay}) {
        apply(*p, When::Construction);
    }
}

void ReverbProcessor::process(ProcessingInfo const& info) noexcept
{
    // m_silence holds blockSize zeros, so a longer stretch would read past its end.
    auto const frames = std::min<std::uint64_t>(info.numFrames, m_processing.blockSize);
    m_frame.renderBlock(
        info, frames, [&](std::uint64_t start, std::uint64_t count) { render(info, start, count); },
        [](BaseParameter const&) {}); // picked up at the next stretch or after the block

    // Mix and early reflection are left out because render reads them itself. The comparison needs
    // the previously reported values, so the loop stays ahead of publish.
    auto const& s = *m_settings;
    for (BaseParameter const* p :
         std::array<BaseParameter const*, 14>{s.growth, s.size, s.decay, s.modulationDepth, s.tone, s.effectDepth,
                                              s.roomType, s.effectType, s.frequencyLow, s.gainLow, s.frequencyHigh,
                                              s.gainHigh, s.wetAdjust, s.predelay}) {
        if (changedSinceReport(*p)) {
            apply(*p, When::BlockEnd);
        }
    }
    m_frame.publish(info.notifications);
}

void ReverbProcessor::readSubBlockTargets() noexcept
{
    auto const& s = *m_settings;
    m_engine.setMix(valueOf(s.mix) / 100.0f);
    m_engine.setEarlyReflectionGain(levelGain(valueOf(s.earlyReflection), s.levelFloor));
}

void ReverbProcessor::render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept
{
    if (count == 0 || info.audioOutputs == nullptr || info.audioOutputs->size() < 2) {
        return;
    }
    auto input = [&](std::size_t pin) -> float const* {
        if (info.audioInputs == nullptr || info.audioInputs->size() <= pin) {
            // The start offset is left out here: the buffer is zero throughout, and any stretch
            // fits from its beginning.
            return m_silence.data();
        }
        return (*info.audioInputs)[pin].buffer->data() + start;
    };
    float const* inLeft = input(0);
    float const* inRight = input(1);
    float* outLeft = (*info.audioOutputs)[0].buffer->data() + start;
    float* outRight = (*info.audioOutputs)[1].buffer->data() + start;

    // Done before the silence test, so the targets stay current even through stretches that skip
    // the engine.
    readSubBlockTargets();
    if (quiet(inLeft, count) && quiet(inRight, count)) {
        m_silentCount += count;
        // Both conditions are needed: quiet input alone would cut off a tail that is still
        // sounding.
        if (m_tailSilent && m_silentCount >= silenceThreshold) {
            std::fill_n(outLeft, count, 0.0f);
            std::fill_n(outRight, count, 0.0f);
            return;
        }
    } else {
        m_silentCount = 0;
        m_tailSilent = false;
    }
    if (m_engine.render(inLeft, inRight, outLeft, outRight, count)) {
        m_tailSilent = true;
    } else {
        m_tailSilent = false;
        // Restarting the count means that the threshold spans only quiet stretches after the last
        // one with an audible tail.
        m_silentCount = 0;
    }
}

void ReverbProcessor::apply(BaseParameter const& parameter, When when) noexcept
{
    auto const& s = *m_settings;
    // The parameter is recognised by its address, so it must be the very object the settings point
    // to.
    auto const* p = &parameter;
    if (p == s.mix || p == s.earlyReflection) {
        readSubBlockTargets();
    } else if (p == s.roomType) {
        m_engine.setProgramImpl(valueOf(s.roomType));
    } else if (p == s.growth) {
        m_engine.setGrowth(valueOf(s.growth) / 100.0f);
    } else if (p == s.size) {
        m_engine.adjustRelativeSizeImpl(valueOf(s.size) / 100.0f);
    } else if (p == s.decay) {
        // Exponential scale: 0 gives factor 1, 100 gives 10 and −100 gives 0.1.
        m_engine.setDecayFactor(std::pow(10.0f, valueOf(s.decay) / 100.0f));
    } else if (p == s.modulationDepth) {
        m_engine.adjustModulation(valueOf(s.modulationDepth) / 100.0f);
    } else if (p == s.tone) {
        m_engine.setToneFactor(valueOf(s.tone) / 100.0f);
    } else if (p == s.effectType) {
        m_engine.setEffectType(valueOf(s.effectType));
    } else if (p == s.effectDepth) {
        m_engine.setEffectDepth(valueOf(s.effectDepth) / 100.0f);
    } else if (p == s.frequencyLow) {
        m_engine.lowShelf().setCutoff(valueOf(s.frequencyLow), false);
    } else if (p == s.gainLow) {
        m_engine.lowShelf().setGain(valueOf(s.gainLow), false);
    } else if (p == s.frequencyHigh) {
        m_engine.highShelf().setCutoff(valueOf(s.frequencyHigh), false);
    } else if (p == s.gainHigh) {
        m_engine.highShelf().setGain(valueOf(s.gainHigh), false);
    } else if (p == s.wetAdjust) {
        // Decibels to linear gain: 20 gives 10, and −6 gives about 0.5.
        m_engine.setWetAdjustGain(std::pow(10.0f, valueOf(s.wetAdjust) / 20.0f));
    } else if (p == s.predelay) {
        // 48000 · ms / 1000, in whole samples; a processor starts with its predelay at once.
        auto const samples = static_cast<std::uint64_t>(Engine::engineRate * valueOf(s.predelay) * 0.001f);
        // 20 ms gives 960 samples, whatever m_sampleRate is.
        m_engine.setPredelayInSamples(samples, when == When::Construction);
    }
}

} // namespace Vesk::Engine
