/*
 * Convolves a stereo input with a two by two set of responses and blends the result with the dry
 * signal. process cuts each rendered range into chunks, and a chunk passes through input gain and
 * width into m_engineInput, through the engine into the output, and then through the mix and the
 * output gain. Parameter changes arrive in react, which starts ramps that those stages follow
 * sample by sample. Runs of silent input and output are counted along the way, and the engine is
 * skipped while convolutionSuspended holds.
 */
#include "Engine/Processors/ConvolutionProcessor.h"

#include <algorithm>
#include <cmath>

namespace Vesk::Engine {
namespace {

constexpr float rampSeconds = 0.01f;
constexpr float fullWidth = 0.99999f;
constexpr float mixThreshold = 0.00001f;
constexpr float silence = 0.000001f;

float load(FloatParameter const* p) noexcept
{
    return p->audioValue.load(std::memory_order_relaxed);
}

// Dry stays at 1 up to half mix and then falls to 0, and wetGain mirrors it. Dry and wet are 1 and
// 0.5 at a mix of 0.25, both 1 at 0.5, and 0.5 and 1 at 0.75.
float dryGain(float mix) noexcept
{
    return mix < 0.5f ? 1.0f : 2.0f - 2.0f * mix;
}

float wetGain(float mix) noexcept
{
    return mix > 0.5f ? 1.0f : 2.0f * mix;
}

bool anyAudible(float const* x, std::uint64_t n) noexcept
{
    return std::any_of(x, x + n, [](float v) { return std::fabs(v) >= silence; });
}

// Null and empty responses leave their cell unset. If none is usable the result is nullopt, the
// constructor makes no engine, and the wet signal is silence.
std::optional<DSP::ResponseMatrix> matrixOf(ConvolutionProcessor::Matrix const& responses)
{
    DSP::ResponseMatrix matrix(2, 2);
    bool any = false;
    for (std::uint64_t entry = 0; entry < responses.size(); ++entry) {
        auto const& response = responses[entry];
        if (response && response->size() != 0) {
            // Entries run (left in, left out), (right in, left out), (left in, right out), ...
            matrix.set(entry % 2, entry / 2, response);
            any = true;
        }
    }
    return any ? std::optional(std::move(matrix)) : std::nullopt;
}

} // namespace

// m_chunk is at least 1 so that the loop in process advances even for a block size of 0. Each
// buffer holds both channels end to end, with the right one starting at m_chunk.
ConvolutionProcessor::ConvolutionProcessor(Matrix responses, ProcessingSettings processing,
                                           std::shared_ptr<ConvolutionModuleSettings const> settings,
                                           float normalisation, bool writeInputLevel)
    : m_processing(processing),
      m_sampleRate(processing.sampleRate),
      m_rampLength(processing.sampleRate * rampSeconds),
      m_chunk(std::max<std::uint64_t>(processing.blockSize, 1)),
      m_settings(std::move(settings)),
      m_frame(m_settings->parameters),
      m_responses(std::move(responses)),
      m_writeInputLevel(writeInputLevel),
      m_engineInput(2 * m_chunk, 0.0f),
      m_dryInput(2 * m_chunk, 0.0f)
{
    auto const& s = *m_settings;
    // The level written is kept inside the parameter's range, and the gain
    // used is that level's, so a saved instrument sounds as it played.
    float const floor = s.levelFloor;
    float const ceiling = s.inputLevel->scaler.range().max;
    // The logarithm needs a positive argument, so zero or less takes the floor. A normalisation of
    // 0.5 gives about -6.02 dB before the clamp.
    m_inputLevelWritten = normalisation <= 0.0f ? floor : std::clamp(20.0f * std::log10(normalisation), floor, ceiling);
    m_inputGain.settle(writeInputLevel ? levelGain(m_inputLevelWritten, floor) : inputGainLaw());
    m_outputGain.settle(outputGainLaw());
    m_width.jumpTo(load(s.inputWidth) / 100.0f);
    float const mix = load(s.mix) / 100.0f;
    m_dry.jumpTo(dryGain(mix));
    m_wet.jumpTo(wetGain(mix));

    if (auto const matrix = matrixOf(m_responses)) {
        m_engine.emplace(*matrix, processing.blockSize);
        std::uint64_t longest = 0;
        for (auto const& response : m_responses) {
            longest = std::max<std::uint64_t>(longest, response ? response->size() : 0);
        }
        // Both windows are in samples and cap the silence counters. With a largest exponent of 10,
        // a chunk of 512 and a longest response of 48000 they come to 2048 + 512 = 2560 and 2560 +
        // 48000 = 50560.
        m_silenceWindow = (std::uint64_t{2} << m_engine->engine.schedule().maxExponent()) + m_chunk;
        m_tailWindow = m_silenceWindow + longest;
    }
}

float ConvolutionProcessor::inputGainLaw() const noexcept
{
    return levelGain(load(m_settings->inputLevel), m_settings->levelFloor);
}

float ConvolutionProcessor::outputGainLaw() const noexcept
{
    return levelGain(load(m_settings->outputLevel), m_settings->levelFloor);
}

void ConvolutionProcessor::process(ProcessingInfo const& info) noexcept
{
    if (m_writeInputLevel) {
        setParameterValueFromAudioThread(*m_settings->inputLevel, DenormalisedValue<float>{m_inputLevelWritten});
        m_writeInputLevel = false;
    }
    auto const io = StereoBlock::of(info);
    // Without a stereo block the count is 0: renderBlock still runs, but there are no samples to
    // render and the empty io is not dereferenced.
    std::uint64_t const frames = io ? info.numFrames : 0;
    m_frame.renderBlock(
        info, frames,
        [&](std::uint64_t start, std::uint64_t count) {
            // A chunk must fit the room per channel in the buffers. With m_chunk at 512, a range
            // of 1200 samples runs as 512, 512 and 176.
            for (std::uint64_t done = 0; done < count;) {
                std::uint64_t const n = std::min(m_chunk, count - done);
                processChunk(*io, start + done, n);
                done += n;
            }
        },
        [&](BaseParameter const& parameter) { react(parameter); });
    m_frame.publish(info.notifications);
}

void ConvolutionProcessor::react(BaseParameter const& parameter) noexcept
{
    auto const& s = *m_settings;
    if (&parameter == s.inputLevel) {
        m_inputGain.to(inputGainLaw(), m_rampLength);
    } else if (&parameter == s.outputLevel) {
        m_outputGain.to(outputGainLaw(), m_rampLength);
    } else if (&parameter == s.inputWidth) {
        m_width.retarget(load(s.inputWidth) / 100.0f, m_rampLength);
    } else if (&parameter == s.mix) {
        float const mix = load(s.mix) / 100.0f;
        m_dry.retarget(dryGain(mix), m_rampLength);
        m_wet.retarget(wetGain(mix), m_rampLength);
    }
}

// False only when both ramps rest with dry near 0 and wet near 1, as at full mix. The engine's
// output then already is the blend. processChunk asks once per chunk, because processMix relies on
// the dry copy that the input stage makes only when this is true.
bool ConvolutionProcessor::needsMix() const noexcept
{
    return m_dry.remaining != 0 || m_wet.remaining != 0 || m_dry.current > mixThreshold ||
           m_wet.current < 1.0f - mixThreshold;
}

void ConvolutionProcessor::processChunk(StereoBlock const& io, std::uint64_t first, std::uint64_t count) noexcept
{
    bool const mix = needsMix();
    processInputStage(io, first, count, mix);
    // Counted before the suspension test, so that the counters already include this chunk when it
    // is made.
    observeEngineInput(count);
    if (m_engine && !convolutionSuspended()) {
        auto& e = *m_engine;
        e.inputs = {m_engineInput.data(), m_engineInput.data() + m_chunk};
        e.outputs = {io.outLeft + first, io.outRight + first};
        e.engine.process(e.inputs.data(), e.outputs.data(), count);
        observeEngineOutput(io, first, count);
    } else {
        std::fill_n(io.outLeft + first, count, 0.0f);
        std::fill_n(io.outRight + first, count, 0.0f);
    }
    if (mix) {
        processMix(io, first, count);
    }
    processOutputGain(io, first, count);
}

void ConvolutionProcessor::processInputStage(StereoBlock const& io, std::uint64_t first, std::uint64_t count,
                                             bool mix) noexcept
{
    float const* inLeft = io.inLeft + first;
    float const* inRight = io.inRight + first;
    float* left = m_engineInput.data();
    float* right = m_engineInput.data() + m_chunk;
    // The dry copy is taken ahead of gain and width, so neither touches the dry part of the blend.
    if (mix) {
        std::copy_n(inLeft, count, m_dryInput.data());
        std::copy_n(inRight, count, m_dryInput.data() + m_chunk);
    }

    std::uint64_t i = 0;
    for (; i < count && m_inputGain.ramp.remaining != 0; ++i) {
        float const gain = m_inputGain.ramp.next();
        left[i] = inLeft[i] * gain;
        right[i] = inRight[i] * gain;
    }
    float const gain = m_inputGain.target;
    for (; i < count; ++i) {
        left[i] = inLeft[i] * gain;
        right[i] = inRight[i] * gain;
    }

    // The two weights add up to 1: width 1 leaves the channels alone, 0 gives both their mean, and
    // 0.5 turns left 1 and right 0 into 0.75 and 0.25. Both samples are read first because each
    // result needs both.
    auto widen = [&](std::uint64_t k, float w) noexcept {
        float const a = (1.0f + w) * 0.5f;
        float const b = (1.0f - w) * 0.5f;
        float const l = left[k];
        float const r = right[k];
        left[k] = a * l + b * r;
        right[k] = a * r + b * l;
    };
    i = 0;
    for (; i < count && m_width.remaining != 0; ++i) {
        widen(i, m_width.next());
    }
    float const width = m_width.current;
    if (width < fullWidth) {
        for (; i < count; ++i) {
            widen(i, width);
        }
    }
}

// Audible input clears the output count too, since its response may still be to come. The cap
// keeps a long silence from overflowing the counter.
void ConvolutionProcessor::observeEngineInput(std::uint64_t count) noexcept
{
    if (anyAudible(m_engineInput.data(), count) || anyAudible(m_engineInput.data() + m_chunk, count)) {
        m_inputSilent = 0;
        m_outputSilent = 0;
    } else {
        m_inputSilent = std::min(m_tailWindow, m_inputSilent + count);
    }
}

// Runs before the dry signal is mixed in, so only the engine's own output counts as sound here.
void ConvolutionProcessor::observeEngineOutput(StereoBlock const& io, std::uint64_t first,
                                               std::uint64_t count) noexcept
{
    if (anyAudible(io.outLeft + first, count) || anyAudible(io.outRight + first, count)) {
        m_outputSilent = 0;
    } else {
        m_outputSilent = std::min(m_silenceWindow, m_outputSilent + count);
    }
}

void ConvolutionProcessor::processMix(StereoBlock const& io, std::uint64_t first, std::uint64_t count) noexcept
{
    float* left = io.outLeft + first;
    float* right = io.outRight + first;
    float const* dryLeft = m_dryInput.data();
    float const* dryRight = m_dryInput.data() + m_chunk;
    std::uint64_t i = 0;
    for (; i < count && (m_dry.remaining != 0 || m_wet.remaining != 0); ++i) {
        float const dry = m_dry.next();
        float const wet = m_wet.next();
        left[i] = left[i] * wet + dryLeft[i] * dry;
        right[i] = right[i] * wet + dryRight[i] * dry;
    }
    float const dry = m_dry.current;
    float const wet = m_wet.current;
    for (; i < count; ++i) {
        left[i] = left[i] * wet + dryLeft[i] * dry;
        right[i] = right[i] * wet + dryRight[i] * dry;
    }
}

// Comes after the mix and so scales dry and wet alike. Once the ramp has ended, a gain of exactly
// 1 needs no further pass over the samples.
void ConvolutionProcessor::processOutputGain(StereoBlock const& io, std::uint64_t first, std::uint64_t count) noexcept
{
    float* left = io.outLeft + first;
    float* right = io.outRight + first;
    std::uint64_t i = 0;
    for (; i < count && m_outputGain.ramp.remaining != 0; ++i) {
        float const gain = m_outputGain.ramp.next();
        left[i] *= gain;
        right[i] *= gain;
    }
    float const gain = m_outputGain.target;
    if (gain != 1.0f) {
        for (; i < count; ++i) {
            left[i] *= gain;
            right[i] *= gain;
        }
    }
}

} // namespace Vesk::Engine
