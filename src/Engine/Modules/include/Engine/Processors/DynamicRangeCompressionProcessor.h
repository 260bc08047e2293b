#pragma once

#include "DSP/DynamicRangeCompressor.h"
#include "Engine/Modules/DynamicRangeCompressionModule.h"
#include "Engine/Processors/EffectProcessor.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vesk::Engine {

/// The compressor effect: its parameters mapped onto one stereo
/// `DynamicRangeCompressor` (maximum ratio 15.95, so the top of the Ratio
/// range limits), which renders every stretch.
class DynamicRangeCompressionProcessor final
    : public EffectProcessor<DynamicRangeCompressionProcessor, DynamicRangeCompressionModuleSettings> {
public:
    static constexpr float maximumRatio = 15.95f;

    /// Allocates the engine's look-ahead lines: message thread.
    DynamicRangeCompressionProcessor(std::shared_ptr<DynamicRangeCompressionModuleSettings const> settings,
                                     ProcessingSettings processing);

    std::string name() const override { return "Dynamic Range Compression"; }

    DSP::DynamicRangeCompressor const& compressor() const noexcept { return m_compressor; }

private:
    friend EffectProcessor;

    void render(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept;
    void react(BaseParameter const& parameter) noexcept;

    DSP::DynamicRangeCompressor m_compressor;
};

} // namespace Vesk::Engine
