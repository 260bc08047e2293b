#pragma once

#include "Engine/Modules/GainModule.h"
#include "Engine/Processors/EffectProcessor.h"
#include "Engine/Processors/Gain.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vesk::Engine {

/// The pan law of both channels: a close fit of sqrt(2) sin(pi x / 2) on 0..1,
/// 1.0000947 at the centre and 1.4142136 at the end.
inline float panGain(float x) noexcept
{
    float const x2 = x * x;
    return x * (2.2212479f + x2 * (-0.90996706f + x2 * 0.10293275f));
}

/// Stereo level with click-free changes, constant-power pan, stereo width
/// (+1 as is, 0 mono, -1 swapped) and a phase flip of the right channel. Level,
/// width and phase ramp linearly over the smoothing time; the pan glides at
/// 1/4096 of its travel per sample.
class GainProcessor final : public EffectProcessor<GainProcessor, GainModuleSettings> {
public:
    GainProcessor(std::shared_ptr<GainModuleSettings const> settings, ProcessingSettings processing);

    std::string name() const override { return "Gain"; }

    /// The gain of the Level parameter's current value (0 at or below the floor).
    float readLinearGain() const noexcept;

private:
    friend EffectProcessor;

    /// A pan position moving at 1/4096 per sample; at most one target waits.
    struct PanGlide {
        float position = 0.5f;
        float target = 0.5f;
        float step = 0.0f;
        bool pending = false;
        float pendingTarget = 0.5f;
        std::uint64_t remaining = 0;
        float left = 1.0f;
        float right = 1.0f;

        void start(float to) noexcept;
        /// Advances one sample when gliding; false at rest.
        bool advance() noexcept;
    };

    void render(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept;
    void react(BaseParameter const& parameter) noexcept;

    /// Every smoother at rest and full stereo: one pass.
    void applyAtRest(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept;
    void applyLevel(StereoBlock const& io, std::uint64_t start, std::uint64_t count) noexcept;
    void applyPan(float* left, float* right, std::uint64_t count) noexcept;
    void applyStereoMix(float* left, float* right, std::uint64_t count) noexcept;
    void applyPhase(float* right, std::uint64_t count) noexcept;
    /// Ramps `ramp` towards `value` over the smoothing time, or stops it there.
    void retarget(LinearRamp& ramp, float value) const noexcept;

    float m_smoothingTime;
    float m_levelTarget;
    float m_levelRampTime;
    LinearRamp m_level;
    LinearRamp m_stereoMix;
    LinearRamp m_phase;
    PanGlide m_pan;
};

} // namespace Vesk::Engine
