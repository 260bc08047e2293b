#pragma once

#include "DSP/Convolution/ConvolutionEngine.h"
#include "Engine/Modules/Convolution/ConvolutionModule.h"
#include "Engine/Processor.h"
#include "Engine/ProcessorFrame.h"
#include "Engine/Processors/EffectProcessor.h"
#include "Engine/Processors/Gain.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vesk::Engine {

/// The partitioned convolution engine with the pointers it reads from and writes to.
struct ConvolutionProcessorEngine {
    ConvolutionProcessorEngine(DSP::ResponseMatrix const& matrix, std::uint64_t blockSize) : engine(matrix, blockSize) {}

    DSP::ConvolutionEngine engine;
    std::array<float const*, 2> inputs{};
    std::array<float*, 2> outputs{};
};

/// Zero-latency stereo convolution with the module's 2 x 2 response matrix:
/// output gain x (wet x convolution(width(input gain x input)) + dry x input),
/// every gain ramped linearly over 10 ms. The engine is not called while input
/// and tail are silent. Built after a change of the responses, it writes its
/// normalisation into "Input Level" in its first block.
class ConvolutionProcessor final : public Processor {
public:
    using Matrix = ConvolutionModule::Matrix;

    /// `normalisation` (linear) is the input gain when `writeInputLevel` is set;
    /// its level, clamped to the parameter's range, is what the first block writes.
    ConvolutionProcessor(Matrix responses, ProcessingSettings processing,
                         std::shared_ptr<ConvolutionModuleSettings const> settings, float normalisation,
                         bool writeInputLevel);

    std::string name() const override { return "ConvolutionProcessor"; }
    std::uint32_t numAudioInputPins() const override { return 2; }
    std::uint32_t numAudioOutputPins() const override { return 2; }
    Parameters const* getParameters() const override { return &m_settings->parameters; }
    void process(ProcessingInfo const& info) noexcept override;

    ProcessingSettings const& processingSettings() const noexcept { return m_processing; }
    Matrix const& responses() const noexcept { return m_responses; }
    bool hasEngine() const noexcept { return m_engine.has_value(); }
    DSP::ConvolutionEngine const* engine() const noexcept { return m_engine ? &m_engine->engine : nullptr; }
    /// Frames of silent input (and of silent output) after which the engine rests; 0 without engine.
    std::uint64_t tailWindow() const noexcept { return m_tailWindow; }
    std::uint64_t silenceWindow() const noexcept { return m_silenceWindow; }
    bool convolutionSuspended() const noexcept
    {
        return m_tailWindow != 0 && m_inputSilent >= m_tailWindow && m_outputSilent >= m_silenceWindow;
    }

private:
    /// A ramp that remembers the value in force, so a repeated target changes nothing.
    struct TimedRamp {
        LinearRamp ramp;
        float target = 0.0f;
        void settle(float value) noexcept
        {
            ramp.jumpTo(value);
            target = value;
        }
        void to(float value, float length) noexcept
        {
            if (value != target) {
                target = value;
                ramp.retarget(value, length);
            }
        }
    };

    void react(BaseParameter const& parameter) noexcept;
    void processChunk(StereoBlock const& io, std::uint64_t first, std::uint64_t count) noexcept;
    bool needsMix() const noexcept;
    void processInputStage(StereoBlock const& io, std::uint64_t first, std::uint64_t count, bool mix) noexcept;
    void observeEngineInput(std::uint64_t count) noexcept;
    void observeEngineOutput(StereoBlock const& io, std::uint64_t first, std::uint64_t count) noexcept;
    void processMix(StereoBlock const& io, std::uint64_t first, std::uint64_t count) noexcept;
    void processOutputGain(StereoBlock const& io, std::uint64_t first, std::uint64_t count) noexcept;

    float inputGainLaw() const noexcept;
    float outputGainLaw() const noexcept;

    ProcessingSettings m_processing;
    float m_sampleRate;
    float m_rampLength; ///< frames of a 10 ms ramp
    std::uint64_t m_chunk;
    std::shared_ptr<ConvolutionModuleSettings const> m_settings;
    ParameterFrame m_frame;
    Matrix m_responses;
    std::optional<ConvolutionProcessorEngine> m_engine;
    TimedRamp m_inputGain;
    TimedRamp m_outputGain;
    LinearRamp m_width;
    LinearRamp m_dry;
    LinearRamp m_wet;
    bool m_writeInputLevel;
    float m_inputLevelWritten; ///< dB, the value of the one-time write
    std::uint64_t m_tailWindow = 0;
    std::uint64_t m_silenceWindow = 0;
    std::uint64_t m_inputSilent = 0;
    std::uint64_t m_outputSilent = 0;
    std::vector<float> m_engineInput; ///< 2 x chunk: left, then right
    std::vector<float> m_dryInput;    ///< 2 x chunk: left, then right
};

} // namespace Vesk::Engine
