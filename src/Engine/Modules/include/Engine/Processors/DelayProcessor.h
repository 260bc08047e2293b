#pragma once

#include "DSP/Delays/DiffusorDelayChain.h"
#include "DSP/Delays/DigitalDelay.h"
#include "Engine/Modules/DelayModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/DelayLoop.h"
#include "Engine/Processors/Gain.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vesk::Engine {

/// The stereo delay's signal path, in fixed blocks of 16 samples: per channel
/// a low-pass and a high-pass in the loop, a diffusion chain whose share is
/// the diffuse amount, and a modulated line; a 2 × 2 feedback matrix scaled by
/// its spectral radius; and a silence gate. Every path lags 16 samples; a
/// repeat comes 16 samples plus the line's delay after the sound that made it.
class VeskDelay {
public:
    static constexpr std::size_t blockLength = 16;
    /// The engine's own rate: ramps and the tail count in it.
    static constexpr float rate = 48000.0f;
    using Chain = DSP::DiffusorDelayChain<3200, 6>;

    /// Matrix entries and effective gains, by role.
    enum Role : std::size_t { LeftToLeft, RightToRight, RightToLeft, LeftToRight };

    VeskDelay(std::uint64_t maximumDelayMs, ProcessingSettings const& settings);

    /// A channel's diffusion chain as the delay places its stages (0 left, 1 right).
    static Chain makeChain(ProcessingSettings const& settings, std::size_t channel);

    /// `frames` stereo samples through the fixed block (outputs may not alias inputs).
    void process(float const* inLeft, float const* inRight, float* outLeft, float* outRight,
                 std::size_t frames) noexcept;

    void setDryWet(float dry, float wet) noexcept;
    /// A line's time in seconds (cross-faded by the line); updates the tail.
    void setTime(std::size_t channel, float seconds) noexcept;
    void setMatrixEntry(Role role, float fraction) noexcept { m_matrix[role] = fraction; }
    /// The effective gains' targets: the matrix over its stabilising divisor.
    void stabiliseFeedbacks() noexcept;
    void setModulationDepth(float fraction) noexcept;
    void setModulationSpeed(float hertz) noexcept;
    void setLowPass(float hertz) noexcept;
    void setHighPass(float hertz) noexcept;
    void setDiffuse(float fraction) noexcept;
    /// Clears the silent count and both silence flags.
    void resetSilence() noexcept;

    // Read-only views for tests.
    DSP::DigitalDelay const& line(std::size_t channel) const noexcept { return m_lines[channel]; }
    LinearRamp const& dry() const noexcept { return m_dry; }
    LinearRamp const& wet() const noexcept { return m_wet; }
    LinearRamp const& effectiveGain(Role role) const noexcept { return m_gains[role]; }
    std::uint64_t tail() const noexcept { return m_tail; }
    std::uint64_t silentCount() const noexcept { return m_silentCount; }
    /// True while the gate skips the work.
    bool gated() const noexcept { return m_gated; }

private:
    using Block = std::array<float, blockLength>;

    void processFixedBlock() noexcept;
    /// The fixed blocks at the start of the range that the closed gate skips
    /// (whole blocks of silent input), kept as `processFixedBlock` keeps them
    /// without the sample plumbing; returns the frames taken.
    std::size_t skipGatedBlocks(float const* left, float const* right, float* outLeft, float* outRight,
                                std::size_t frames) noexcept;
    void advanceBlockRamps() noexcept;
    void updateTail() noexcept;

    std::array<Block, 2> m_input{};
    std::array<Block, 2> m_output{};
    std::size_t m_fill = 0;
    std::array<Block, 2> m_loop{};
    std::array<Block, 2> m_diffused{};
    std::array<Block, 2> m_delayed{};
    std::array<Chain, 2> m_chains;
    std::array<DSP::DigitalDelay, 2> m_lines;
    float m_sampleRate;
    std::array<SmoothedOnePole, 2> m_lowPass{};
    std::array<SmoothedOnePole, 2> m_highPass{};
    LinearRamp m_dry;
    LinearRamp m_wet;
    LinearRamp m_depth;
    LinearRamp m_diffuse;
    std::array<float, 4> m_matrix{};
    std::array<LinearRamp, 4> m_gains{};
    std::uint64_t m_tail = 0;
    std::uint64_t m_silentCount = 0;
    bool m_outputSilent = false;
    bool m_inputSilent = false;
    bool m_gated = false;
};

/// The stereo delay effect on the processor frame: linked times, feedbacks
/// and crossfeeds, tempo-synced times, and the values it writes back
/// ("TL", "TR", "FLL", "FRR", "FLR", "FRL", "STLT") reported after the block.
class DelayProcessor final : public Processor {
public:
    /// `maximumDelayMs`: the longest time the lines hold (the module passes 10100).
    /// Builds and pre-faults the lines and chains: off the audio thread.
    DelayProcessor(std::uint64_t maximumDelayMs, std::shared_ptr<DelayParameters const> settings,
                   ProcessingSettings processing);

    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::string name() const override { return "DelayProcessor"; }
    Parameters const* getParameters() const override { return &m_settings->parameters; }
    void process(ProcessingInfo const& info) noexcept override;

    ProcessingSettings const& processingSettings() const noexcept { return m_processing; }
    VeskDelay const& engine() const noexcept { return m_engine; }
    float tempo() const noexcept { return m_tempo; }

private:
    /// A feedback pair that a link can move together: the first of the pair
    /// ("FLL", "FLR") always goes to the matrix first.
    struct Pair {
        FloatParameter* first;
        FloatParameter* second;
        VeskDelay::Role firstRole;
        VeskDelay::Role secondRole;
        bool linked = false;
        float difference = 0.0f; ///< first − second while linked
        float lastFirst = 0.0f;
        float lastSecond = 0.0f;
    };

    void render(ProcessingInfo const& info, std::uint64_t start, std::uint64_t count) noexcept;
    void react(BaseParameter const& parameter, Transport::PlayheadInfo const* playhead) noexcept;
    void reactToPair(Pair& pair, bool firstChanged) noexcept;
    void setMix() noexcept;
    void setTimes(float leftMs, float rightMs) noexcept;
    void assignRatioTime() noexcept;
    static void assignRatio(Pair& pair) noexcept;
    void assignTempo() noexcept;
    /// Takes the block's host tempo when there is a finite one; true when it changed.
    bool readHostTempo(Transport::PlayheadInfo const* playhead) noexcept;

    ProcessingSettings m_processing;
    std::shared_ptr<DelayParameters const> m_settings;
    ParameterFrame m_frame;
    VeskDelay m_engine;

    bool m_linkTime = false;
    float m_ratio = 1.0f;
    MinMax<float> m_leftRange{0.0f, 10000.0f};
    MinMax<float> m_rightRange{0.0f, 10000.0f};
    Pair m_feedback;
    Pair m_crossfeed;
    bool m_sync = false;
    float m_tempo = 120.0f;
};

} // namespace Vesk::Engine
