/*
 * Connects a settings object to a stereo compressor. Parameter changes reach react, which finds
 * the matching setting and passes its present value to m_compressor, while render hands the
 * compressor the frames to process. The constructor sends each setting through react once, so the
 * first block already runs towards the stored values.
 */
#include "Engine/Processors/DynamicRangeCompressionProcessor.h"

#include "Engine/Processors/Gain.h"

namespace Vesk::Engine {

DynamicRangeCompressionProcessor::DynamicRangeCompressionProcessor(
    std::shared_ptr<DynamicRangeCompressionModuleSettings const> settings, ProcessingSettings processing)
    : EffectProcessor(std::move(settings), processing), m_compressor(m_sampleRate, maximumRatio)
{
    // The engine glides threshold, ratio, knee and make-up from its own start
    // values to these.
    auto const& s = *m_settings;
    // Using react here keeps the unit conversions in one place for the start values and for later
    // changes.
    for (auto const* parameter : parameterOrder(s.attack, s.release, s.ratio, s.lookahead, s.threshold, s.makeUp,
                                                s.knee, s.detection, s.sideChainLowCut, s.sideChainHighBoost)) {
        react(*parameter);
    }
}

void DynamicRangeCompressionProcessor::react(BaseParameter const& parameter) noexcept
{
    // Parameters are told apart by address, so the argument must be the object that m_settings
    // points to; another one is ignored.
    auto const& s = *m_settings;
    // Relaxed order is enough, since each value is used alone and announces no other data.
    auto value = [](auto const* p) { return p->audioValue.load(std::memory_order_relaxed); };
    if (&parameter == s.attack) {
        m_compressor.setAttack(value(s.attack));
    } else if (&parameter == s.release) {
        m_compressor.setRelease(value(s.release));
    } else if (&parameter == s.ratio) {
        m_compressor.setRatio(value(s.ratio));
    } else if (&parameter == s.lookahead) {
        m_compressor.setLookahead(value(s.lookahead));
    } else if (&parameter == s.threshold) {
        m_compressor.setThreshold(value(s.threshold));
    } else if (&parameter == s.makeUp) {
        m_compressor.setMakeupGain(levelGain(value(s.makeUp), s.makeUpFloor));
    } else if (&parameter == s.knee) {
        m_compressor.setKneeBySet(static_cast<int>(value(s.knee)));
    } else if (&parameter == s.detection) {
        m_compressor.setDetection(static_cast<int>(value(s.detection)));
    } else if (&parameter == s.sideChainLowCut) {
        m_compressor.setSideChainLowCut(value(s.sideChainLowCut));
    } else if (&parameter == s.sideChainHighBoost) {
        m_compressor.setSideChainHighBoost(value(s.sideChainHighBoost));
    }
}

void DynamicRangeCompressionProcessor::render(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept
{
    // The same start offset applies to all four channels, so input and output stay aligned when
    // only part of a block is rendered.
    m_compressor.processStereoBlock(io.inLeft + start, io.inRight + start, io.outLeft + start, io.outRight + start,
                                    count);
}

} // namespace Vesk::Engine
