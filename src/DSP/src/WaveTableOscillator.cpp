/*
 * Plays a waveform blended from two neighbouring slots of band-limited tables, optionally minus a
 * phase-shifted copy for pulse width and with white noise mixed in. The setters store the slot
 * pair, blend and increment, and render() reads them once per call. setFrequency() does not select
 * tables: chooseBands() has to follow it, and a morph or waveset change too, for the bands to
 * match. Phases are kept in cycles and carry over between calls.
 */
#include "DSP/WaveTableOscillator.h"

#include "DSP/detail/UniformDraw.h"

#include <algorithm>
#include <cmath>

namespace Vesk::DSP
{
namespace
{
constexpr std::uint32_t kWhite = static_cast<std::uint32_t>(BasicWave::White);
}

WaveTableOscillator::WaveTableOscillator(float sampleRate, std::uint32_t noiseSeed)
    : sampleRate_(sampleRate), noise_(noiseSeed)
{
    // The tables must exist before a slot can point at one.
    WaveTableStore::prefillTablesOnce();
    slots_.fill(&WaveTableStore::s_wtbls[static_cast<std::size_t>(BasicWave::Sine)]);
    updateMorph();
}

void WaveTableOscillator::setWaveset(std::size_t slot, BasicWave wave) noexcept
{
    const auto index = static_cast<std::size_t>(wave);
    // An unknown slot or wave is ignored and the old table stays in place.
    if (slot >= slots_.size() || index >= WaveTableStore::s_wtbls.size())
        return;
    slots_[slot] = &WaveTableStore::s_wtbls[index];
    updateMorph();
}

void WaveTableOscillator::setMorphPosition(float position) noexcept
{
    morphPosition_ = position;
    updateMorph();
}

void WaveTableOscillator::updateMorph() noexcept
{
    // Maps -1 to 1 onto 0 to 2 across three slots. Position 0.5 gives 1.5, which is slots 1 and 2
    // blended half and half.
    const float s = std::clamp((morphPosition_ + 1.0f) / 2.0f, 0.0f, 1.0f) * 2.0f;
    if (!(s < 2.0f)) // the right end (and a position that is not a number)
    {
        // At exactly 2 the floor would select pair 2 and read a slot past the last. Pair 1 with a
        // fraction just under 1 sounds the same.
        pairIndex_ = 1;
        fraction_ = 0.999999f;
    }
    else
    {
        const float pair = std::floor(s);
        pairIndex_ = static_cast<std::size_t>(pair);
        fraction_ = s - pair;
    }
    const bool lowerWhite = slots_[pairIndex_]->waveform == kWhite;
    const bool upperWhite = slots_[pairIndex_ + 1]->waveform == kWhite;
    noiseOn_ = lowerWhite || upperWhite;
    // The noise gets the blend weight of whichever slot is white, or 1 if both are. The store
    // scales the white tables down to almost nothing, so the audible noise comes from the
    // generator in render().
    noiseMix_ = lowerWhite && upperWhite ? 1.0f : lowerWhite ? std::abs(1.0f - fraction_) : upperWhite ? std::abs(fraction_) : 0.0f;
    // Sets may differ in length; a kept band must stay inside the new pair.
    lowerBand_ = std::min(lowerBand_, slots_[pairIndex_]->tables.size() - 1);
    upperBand_ = std::min(upperBand_, slots_[pairIndex_ + 1]->tables.size() - 1);
}

void WaveTableOscillator::setFrequency(float hertz) noexcept
{
    frequency_ = hertz;
    // Cycles per sample and its inverse: 480 Hz at 48000 gives 0.01 and 100.
    increment_ = hertz / sampleRate_;
    period_ = sampleRate_ / hertz;
}

std::size_t WaveTableOscillator::bandFor(const WaveTableSet& set, float limit) noexcept
{
    // Relies on topFrequency rising from table to table. With tops of 0.015 and 0.022, a limit of
    // 0.018 selects the second. Above every top the last table is used, the one with the fewest
    // harmonics.
    for (std::size_t band = 0; band < set.tables.size(); ++band)
        if (set.tables[band].topFrequency > limit)
            return band;
    return set.tables.size() - 1;
}

void WaveTableOscillator::chooseBands() noexcept
{
    const float limit = 2.0f * frequency_ / sampleRate_;
    lowerBand_ = bandFor(*slots_[pairIndex_], limit);
    upperBand_ = bandFor(*slots_[pairIndex_ + 1], limit);
}

void WaveTableOscillator::setPulseWidthTarget(float target) noexcept
{
    // Already there: this also stops a ramp heading for an older target.
    if (target == pulseWidth_.current)
    {
        pulseWidth_.target = target;
        pulseWidth_.remaining = 0;
        return;
    }
    // Ramps over 10 ms, which is 480 steps at 48000 Hz, to avoid a click.
    pulseWidth_.start(target, static_cast<std::uint64_t>(sampleRate_ * 0.01f));
}

void WaveTableOscillator::stepPulseWidthRamp() noexcept
{
    if (!pulseWidth_.step())
        return;
    if (pulseWidthMode_ != PulseWidthOff)
        offsetPhase_ = wrap(phase_ + pulseWidth_.current);
}

float WaveTableOscillator::readTables(const float* lower, const float* upper, float keep, float fraction,
                                      float phase) noexcept
{
    const float x = phase * static_cast<float>(WaveTable::kLength);
    // The phase must be below 1. The last index then reads i + 1 from the extra sample that
    // repeats the start of the table.
    const auto i = static_cast<std::size_t>(x);
    const float t = x - static_cast<float>(i);
    const float a = interpolate(lower[i], lower[i + 1], t);
    const float b = interpolate(upper[i], upper[i + 1], t);
    return a * keep + b * fraction;
}

float WaveTableOscillator::read(float phase) const noexcept
{
    return readTables(slots_[pairIndex_]->tables[lowerBand_].samples.data(),
                      slots_[pairIndex_ + 1]->tables[upperBand_].samples.data(), 1.0f - fraction_, fraction_, phase);
}

void WaveTableOscillator::render(float* out, std::size_t count) noexcept
{
    // read() and wrap() per sample, with the tables, the mix and the phases
    // held in locals for the whole call.
    const float pulseGain = pulseWidthMode_ == PulseWidthStrong ? 1.0f : 0.25f;
    const bool pulse = pulseWidthMode_ == PulseWidthSoft || pulseWidthMode_ == PulseWidthStrong;
    const float* lower = slots_[pairIndex_]->tables[lowerBand_].samples.data();
    const float* upper = slots_[pairIndex_ + 1]->tables[upperBand_].samples.data();
    const float fraction = fraction_;
    const float keep = 1.0f - fraction;
    const float increment = increment_;
    const bool noise = noiseOn_;
    const float noiseMix = noiseMix_;
    const auto readAt = [&](float phase) { return readTables(lower, upper, keep, fraction, phase); };
    float phase = phase_;
    float offsetPhase = offsetPhase_;
    for (std::size_t k = 0; k < count; ++k)
    {
        float value = readAt(phase);
        phase = wrap(phase + increment);
        if (pulse)
        {
            // Subtracting a shifted copy turns a saw into a pulse whose width is the phase
            // distance. The soft mode subtracts only a quarter of it.
            value -= pulseGain * readAt(offsetPhase);
            offsetPhase = wrap(offsetPhase + increment);
        }
        if (noise)
        {
            value += noiseMix * detail::uniformDraw(noise_, -2.0, 2.0);
        }
        out[k] = value;
    }
    // Written back so that the next block continues without a phase jump.
    phase_ = phase;
    offsetPhase_ = offsetPhase;
}
} // namespace Vesk::DSP
