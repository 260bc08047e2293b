/*
 * Fits an engine of fixed rate to the host's rate: it works out how many engine frames a host
 * block needs, maps host sample positions onto them and converts the interleaved result. init must
 * run first, since it sets the ratio and sizes the buffers that the per-block methods rely on.
 * Engine frames the converter does not take stay at the front of its staging buffer and lead the
 * next block's input. prepareBlockProcessing sets up a separate processor and moves it into place
 * once that has succeeded.
 */
#include "Plugin/ResampleProcessor.h"

#include "Logging/Logging.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace Vesk::Engine {

namespace {
constexpr double maximumRatio = 256.0; // libsamplerate's limit either way
constexpr std::size_t primingOutputRoom = 100;
} // namespace

ResampleProcessor::ResampleProcessor(unsigned channels)
    : m_channels(channels), m_converter(channels, DSP::SampleRateConverterType::SincMedium)
{
}

std::size_t ResampleProcessor::engineFramesFor(std::size_t hostFrames) const noexcept
{
    double const c = m_converter.ratio();
    if (c == 1.0) {
        return hostFrames;
    }
    if (c == 0.5) {
        return hostFrames * 2;
    }
    // Whole ratios round up: at 96000 Hz a block of 513 host frames asks for 257 engine frames.
    if (c == 2.0 || c == 4.0) {
        auto const step = static_cast<std::size_t>(c);
        return (hostFrames + step - 1) / step;
    }
    // Truncating and adding one covers the fraction: at 44100 Hz the ratio is about 0.91875, so
    // 512 host frames give 557.28 and ask for 558.
    return static_cast<std::size_t>(static_cast<double>(hostFrames) / c) + 1;
}

std::size_t ResampleProcessor::engineFramesThisBlock(std::size_t hostFrames) const noexcept
{
    std::size_t frames = engineFramesFor(hostFrames);
    // The converter holds more than its latency: take one frame less.
    if (converting() && frames > 0 &&
        m_converter.latencyThreshold() < static_cast<std::uint64_t>(m_converter.SRC_sinc_get_buffered_count())) {
        --frames;
    }
    // The buffers are sized for the largest engine block, so a host block longer than prepared
    // must not ask for more.
    return std::min(frames, m_largestEngineBlock);
}

std::uint64_t ResampleProcessor::engineTime(int hostSample, std::size_t engineFrames) const noexcept
{
    auto const scaled = static_cast<float>(std::max(hostSample, 0)) * m_engineToHost;
    auto const time = static_cast<std::uint64_t>(scaled);
    // The correction above can leave fewer frames than the scaled time expects. At 96000 Hz a
    // block of 512 may render 255 frames; sample 511 scales to 255 and is clamped to 254, the last
    // one. With no frames the time is 0.
    std::uint64_t const last = engineFrames > 0 ? engineFrames - 1 : 0;
    return std::min(time, last);
}

std::size_t ResampleProcessor::init(float hostRate, std::size_t maxHostBlock)
{
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(hostRate > 0.0f) || !std::isfinite(hostRate)) {
        throw std::invalid_argument("Invalid host sample rate: " + std::to_string(hostRate));
    }
    float const engineToHost = engineRate / hostRate;
    float const conversion = 1.0f / engineToHost;
    if (!(conversion >= 1.0 / maximumRatio && conversion <= maximumRatio)) {
        throw std::invalid_argument("Unsupported host sample rate: " + std::to_string(hostRate));
    }

    // Members change from here on, after both rate checks, so a rejected rate leaves the processor
    // as it was.
    m_hostRate = hostRate;
    m_engineToHost = engineToHost;
    m_output.assign(maxHostBlock * m_channels, 0.0f);
    // The ratio has to be set before engineFramesFor is called below, which reads it from the
    // converter.
    m_converter.setRatio(static_cast<double>(conversion));
    m_converter.reset();
    m_maxHostBlock = maxHostBlock;
    m_largestEngineBlock = engineFramesFor(maxHostBlock);
    // Room for a whole engine block behind the frames the converter did not take.
    m_converter.stagingBuffer().assign((2 * m_largestEngineBlock + 16) * m_channels, 0.0f);
    m_pendingFrames = 0;
    m_shortfallFrames = 0;
    m_primingFrames = 0;
    m_lastEngineFrames = 0;

    if (!converting()) {
        return m_largestEngineBlock;
    }
    double const c = m_converter.ratio();
    // Priming feeds one frame of silence per call until the converter first produces output, so
    // that its start-up delay is already filled when the first real block arrives.
    std::vector<float> const zeros(m_channels, 0.0f);
    std::vector<float> discarded(primingOutputRoom * m_channels);
    bool produced = false;
    for (std::size_t call = 0; call < primingCalls && !produced; ++call) {
        auto const [used, generated] =
            m_converter.SRCProcess(zeros.data(), 1, discarded.data(), primingOutputRoom, c);
        m_primingFrames += used;
        produced = generated > 0;
    }
    // The threshold is the input delay plus the rounded-up ratio plus one, times the channels:
    // with 2 channels, a delay of 20 and ratio 0.91875 it is 2 * (20 + 1 + 1) = 44. The delay is
    // read at the call, so the failure branch calls this before its reset.
    auto const latency = [&] {
        return static_cast<std::uint64_t>(m_channels) *
               (static_cast<std::uint64_t>(std::max(m_converter.sinc_get_input_delay(), 0)) +
                static_cast<std::uint64_t>(std::ceil(c)) + 1);
    };
    if (produced) {
        m_converter.setLatencyThreshold(latency());
    } else {
        std::cerr << "PullConverter: WARNING! Some problem while probing latency of resampling buffer. ratio: " << c
                  << '\n';
        // Without a threshold every block would count as over latency.
        m_converter.setLatencyThreshold(latency());
        m_converter.reset();
        m_primingFrames = 0;
    }
    return m_largestEngineBlock;
}

void ResampleProcessor::convert(EngineBlockIo const& io, std::size_t engineFrames, std::size_t hostFrames) noexcept
{
    auto& staging = m_converter.stagingBuffer();
    std::size_t const capacity = staging.size() / m_channels;
    float* const input = staging.data();
    // With E the largest engine block, capacity is 2E + 16, so this takes more than E + 16 pending
    // frames. For E = 558 the capacity is 1132; 600 pending and 558 new frames exceed it by 26, so
    // the 26 oldest are dropped.
    if (m_pendingFrames + engineFrames > capacity) {
        // Never expected: keep the newest frames.
        std::size_t const drop = std::min(m_pendingFrames, m_pendingFrames + engineFrames - capacity);
        std::memmove(input, input + drop * m_channels, (m_pendingFrames - drop) * m_channels * sizeof(float));
        m_pendingFrames -= drop;
        engineFrames = std::min(engineFrames, capacity - m_pendingFrames);
    }
    std::size_t const engineChannels = std::min(io.outputs.size(), m_channels);
    // New frames go behind the pending ones, which are older and must reach the converter first.
    float* const fresh = input + m_pendingFrames * m_channels;
    for (std::size_t k = 0; k < m_channels; ++k) {
        float const* source = k < engineChannels ? io.outputs[k].data() : nullptr;
        // What the engine left unwritten of this block is silence.
        std::size_t const available =
            k < engineChannels ? std::min({engineFrames, io.outputs[k].size(), io.written(k)}) : 0;
        for (std::size_t i = 0; i < engineFrames; ++i) {
            fresh[i * m_channels + k] = i < available ? source[i] : 0.0f;
        }
    }
    std::size_t const offered = m_pendingFrames + engineFrames;
    auto [used, generated] = m_converter.SRCProcess(input, offered, m_output.data(), hostFrames, m_converter.ratio());
    // Both counts are clamped because the unsigned subtractions and the buffer offsets below would
    // otherwise run out of range.
    used = std::min(used, offered);
    generated = std::min(generated, hostFrames);
    m_pendingFrames = offered - used;
    if (m_pendingFrames != 0 && used != 0) {
        std::memmove(input, input + used * m_channels, m_pendingFrames * m_channels * sizeof(float));
    }
    // Without the fill, the tail would replay samples of an earlier block.
    if (generated < hostFrames) {
        std::fill(m_output.begin() + static_cast<std::ptrdiff_t>(generated * m_channels),
                  m_output.begin() + static_cast<std::ptrdiff_t>(hostFrames * m_channels), 0.0f);
        m_shortfallFrames += hostFrames - generated;
    }
}

std::optional<std::size_t> prepareBlockProcessing(ResampleProcessor& current, EngineBlockIo& io, double hostRate,
                                                  int maxHostBlock,
                                                  std::function<ResampleProcessor()> const& makeConverter) noexcept
{
    try {
        if (!(hostRate > 0.0) || !std::isfinite(hostRate)) {
            throw std::invalid_argument("Invalid host sample rate: " + std::to_string(hostRate));
        }
        ResampleProcessor fresh = makeConverter ? makeConverter() : ResampleProcessor();
        std::size_t const largest =
            fresh.init(static_cast<float>(hostRate), static_cast<std::size_t>(std::max(maxHostBlock, 0)));
        // This comes before the two moves, so running out of memory here leaves the caller's
        // processor and buffers untouched and still matching in size.
        auto outputs = EngineBlockIo::makeOutputs(largest);
        current = std::move(fresh);
        io.outputs = std::move(outputs);
        return largest;
    } catch (std::exception const& error) {
        // Logging may itself throw, and an exception leaving a noexcept function ends the process,
        // so it is swallowed here.
        try {
            VESK_LOG_ERROR << "Can't prepare block processing: " << error.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            VESK_LOG_ERROR << "Can't prepare block processing: unknown error";
        } catch (...) {
        }
    }
    return std::nullopt;
}

} // namespace Vesk::Engine
