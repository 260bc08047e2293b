#pragma once

#include "Engine/Modules/TapeDelayModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/TapeDelay.h"
#include "Memory/RtAllocator.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// The tape echo effect on the processor frame: maps the thirty-four
/// parameters onto the engine, follows the host tempo while synced (writing
/// the synced time into "Head 1 delay time") and renders between changes.
class TapeDelayProcessor final : public Processor {
public:
    /// Builds the engine and its tape (about 30 MB): off the audio thread.
    /// `seeds` fixes the engine's random sources (tests); absent, the random device seeds them.
    TapeDelayProcessor(std::shared_ptr<TapeDelayParameters const> settings, ProcessingSettings processing,
                       std::optional<TapeDelay::Seeds> seeds = std::nullopt);
    ~TapeDelayProcessor() override;

    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    std::uint32_t numMidiInputPins() const override { return 0; }
    std::string name() const override { return "TapeDelayProcessor"; }
    Parameters const* getParameters() const override { return &m_settings->parameters; }
    void process(ProcessingInfo const& info) noexcept override;

    ProcessingSettings const& processingSettings() const noexcept { return m_processing; }
    TapeDelay::View engine() const noexcept { return m_engine.view(); }
    float tempo() const noexcept { return m_tempo; }

private:
    void react(BaseParameter const& parameter) noexcept;
    /// While synced: head 1 at the division's length at the stored tempo
    /// (at most 4000 ms; a time that is not a number counts as 4000 ms),
    /// written into "DLYTM1".
    void assignTempo() noexcept;
    void setMix() noexcept;

    ProcessingSettings m_processing;
    std::shared_ptr<TapeDelayParameters const> m_settings;
    ParameterFrame m_frame;
    TapeDelay m_engine;
    std::vector<float, Memory::private_detail::RtAllocator<float, 64>> m_work;
    float m_levelFloor;
    bool m_sync = false;
    float m_tempo = 120.0f;
};

} // namespace Vesk::Engine
