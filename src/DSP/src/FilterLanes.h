#pragma once

// The four-stage filter's side-by-side kernel: the filters' per-sample state
// gathered into lanes (structure of arrays), and the kernels that run them,
// one per instruction set (FourStageFilter.cpp: SSE2, FourStageFilterWide.cpp:
// AVX). Private to the DSP library.
#include <cstddef>

namespace Vesk::DSP::detail
{
inline constexpr std::size_t kMaxFilterLanes = 8;

// Counts are small whole numbers held as floats (exact), so that the ramp
// tests are float compares on every instruction set: a ramp advances while
// the sample index is below its count; `endAt` is the sample after which a
// lane settles on its targets (-1: none); the settle masks (all bits set or
// clear) pick the ramps that settle at the end of the block.
struct alignas(32) FilterLaneState
{
    float resonance[kMaxFilterLanes];
    float resonanceStep[kMaxFilterLanes];
    float gain[kMaxFilterLanes];
    float gainStep[kMaxFilterLanes];
    float coefficient[kMaxFilterLanes];
    float coefficientStep[kMaxFilterLanes];
    float coefficientTarget[kMaxFilterLanes];
    float gainTarget[kMaxFilterLanes];
    float resonanceFinal[kMaxFilterLanes];
    float state[4][kMaxFilterLanes];
    float weights[5][kMaxFilterLanes];
    float resonanceCount[kMaxFilterLanes];
    float coefficientCount[kMaxFilterLanes];
    float endAt[kMaxFilterLanes];
    float settleCoefficient[kMaxFilterLanes];
    float settleResonance[kMaxFilterLanes];
    float modern[kMaxFilterLanes];
    const float* in[kMaxFilterLanes];
    float* out[kMaxFilterLanes];
    std::size_t lanes;
    bool anyRamp;
};

// Four lanes (SSE2) and eight lanes (AVX; call only where the processor has it).
void filterLanes4(FilterLaneState& lanes, std::size_t count) noexcept;
void filterLanes8(FilterLaneState& lanes, std::size_t count) noexcept;
bool cpuHasAvx() noexcept;
} // namespace Vesk::DSP::detail
