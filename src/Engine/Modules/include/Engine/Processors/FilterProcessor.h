#pragma once

#include "DSP/FourStageFilter.h"
#include "Engine/Modules/FilterModule.h"
#include "Engine/Processors/EffectProcessor.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Vesk::Engine {

/// One four-stage filter per channel, with smoothed parameters, the Classic or
/// Modern style, and a bypass once both inputs have been silent for 5000
/// frames and the output has decayed.
class FilterProcessor final : public EffectProcessor<FilterProcessor, FilterModuleSettings> {
public:
    FilterProcessor(std::shared_ptr<FilterModuleSettings const> settings, ProcessingSettings processing);

    std::string name() const override { return "FilterProcessor"; }

    /// Message thread, also while `process` runs: both channel filters take the
    /// style before the next block (a later call before that block wins).
    void setModern(bool modern) noexcept;

    /// The left and right filters; read them only while `process` is not running.
    std::array<DSP::FourStageFilter, 2> const& channelFilters() const noexcept { return m_filters; }

private:
    friend EffectProcessor;
    static constexpr int noStyleRequest = -1;
    static constexpr std::uint64_t silenceThreshold = 10000; // channel samples
    static constexpr float silence = 1e-6f;

    void beginBlock() noexcept;
    void render(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept;
    void react(BaseParameter const& parameter) noexcept;
    void apply(BaseParameter const& parameter, DSP::FourStageFilter& filter) const noexcept;
    /// Filters or, while bypassed, zeroes one channel and updates the silence state.
    void renderChannel(DSP::FourStageFilter& filter, float const* in, float* out, std::uint64_t count) noexcept;

    std::array<DSP::FourStageFilter, 2> m_filters;
    std::uint64_t m_silentCount = 0;
    bool m_outputSilent = false;
    bool m_inputSilent = false;
    std::atomic<int> m_requestedStyle{noStyleRequest};
};

} // namespace Vesk::Engine
