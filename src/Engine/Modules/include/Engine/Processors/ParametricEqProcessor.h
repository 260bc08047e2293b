#pragma once

#include "Engine/Modules/ParametricEqModule.h"
#include "Engine/Processors/EffectProcessor.h"
#include "Engine/Processors/ParametricEq.h"
#include "Memory/RtAllocator.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// The parametric EQ effect: the stereo equaliser over an interleaved scratch
/// buffer of one block. The band types are fixed for the processor's life.
class ParametricEqProcessor final : public EffectProcessor<ParametricEqProcessor, ParametricEqParameters> {
public:
    using Equaliser = VeskParametricEq<2, ParametricEqParameters::peakBands>;

    /// Allocates the scratch buffer: message thread. A new processor starts
    /// from flat filters at 1000 Hz and reaches the parameter values through
    /// the filters' transitions and a post gain ramp from unity.
    ParametricEqProcessor(std::shared_ptr<ParametricEqParameters const> settings, ProcessingSettings processing,
                          bool lowShelving, DSP::Filter::Steepness lowSteepness, bool highShelving,
                          DSP::Filter::Steepness highSteepness);

    std::string name() const override { return "ParametricEqProcessor"; }

    Equaliser const& equaliser() const noexcept { return m_eq; }
    std::span<float const> scratch() const noexcept { return m_scratch; }

private:
    friend EffectProcessor;

    void render(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept;
    void react(BaseParameter const& parameter) noexcept;

    Equaliser m_eq;
    std::vector<float, Memory::private_detail::RtAllocator<float, 64>> m_scratch;
};

} // namespace Vesk::Engine
