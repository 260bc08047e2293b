#pragma once

// Block processing of the plug-in: the engine always runs at 48000 Hz; each
// host block's MIDI and automation get engine-frame times, the engine renders
// as many frames as the host block needs, and its output is converted to the
// host rate (libsamplerate's medium sinc) and copied into the host's buffer.
//
// `process` runs on the host's audio thread and never allocates, locks or
// throws; `init` and `prepare` run on a host thread while no block runs.

#include "DSP/SampleRateConverter.h"
#include "Engine/Midi.h"
#include "Memory/RtAllocator.h"
#include "Plugin/EngineBlockIo.h"
#include "Plugin/HostAutomationSource.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace Vesk::Engine {

/// The host's output block, as the framework's audio buffer offers it.
template <typename T>
concept HostAudioBlock = requires(T& buffer, int channel) {
    { buffer.getNumChannels() } -> std::convertible_to<int>;
    { buffer.getNumSamples() } -> std::convertible_to<int>;
    { buffer.getWritePointer(channel) } -> std::convertible_to<float*>;
};

/// The host's MIDI of one block: a range of messages with their bytes, byte
/// count and sample position in the block (the framework's message metadata).
template <typename T>
concept HostMidiBlock = requires(T const& midi) {
    { (*std::begin(midi)).data } -> std::convertible_to<std::uint8_t const*>;
    { (*std::begin(midi)).numBytes } -> std::convertible_to<int>;
    { (*std::begin(midi)).samplePosition } -> std::convertible_to<int>;
};

/// A pointer to a block's automation source, or null.
template <typename T>
concept AutomationSourcePointer =
    std::is_null_pointer_v<T> || (std::is_pointer_v<T> && std::derived_from<std::remove_cv_t<std::remove_pointer_t<T>>,
                                                                             Plugin::HostAutomationSource>);

class ResampleProcessor {
public:
    static constexpr float engineRate = 48000.0f;
    static constexpr std::size_t primingCalls = 351;

    /// A medium-quality sinc converter for `channels` channels, ratio 1.
    /// Throws std::runtime_error "Unable to create sample rate converter".
    explicit ResampleProcessor(unsigned channels = EngineBlockIo::channelCount);

    /// Sizes the buffers for the host rate and largest host block, primes the
    /// converter and returns the largest engine block E.
    std::size_t init(float hostRate, std::size_t maxHostBlock);

    /// Engine frames a host block of `hostFrames` asks for before the latency
    /// correction: never decreasing with the block, so never more than E.
    std::size_t engineFramesFor(std::size_t hostFrames) const noexcept;

    /// One host block: MIDI and automation into the rings (times scaled to
    /// engine frames, clamped into the frames rendered), `render(M)` runs the
    /// engine for M frames (it drains the rings and writes its output through
    /// `io`: into the host's channels at 48 kHz, else into `io.outputs`, whose
    /// output is converted and copied into the host's channels); samples the
    /// engine leaves unwritten are zeros. `automation` points to the block's
    /// automation source, or is null for none; a pointer to a final source
    /// (the host parameters' poll) is called directly.
    template <HostAudioBlock Audio, HostMidiBlock Midi, typename Render, AutomationSourcePointer Automation>
        requires std::invocable<Render&, std::size_t>
    void process(Render&& render, Audio& hostAudio, Midi const& hostMidi, EngineBlockIo& io,
                 Automation automation) noexcept;

    double conversionRatio() const noexcept { return m_converter.ratio(); }
    float engineToHostRatio() const noexcept { return m_engineToHost; }
    float hostRate() const noexcept { return m_hostRate; }
    std::size_t largestEngineBlock() const noexcept { return m_largestEngineBlock; }
    std::size_t channelCount() const noexcept { return m_channels; }
    /// Zero frames the converter took while priming (its output then is discarded).
    std::size_t primingFrames() const noexcept { return m_primingFrames; }
    std::uint64_t latency() const noexcept { return m_converter.latencyThreshold(); }
    int bufferedCount() const noexcept { return m_converter.SRC_sinc_get_buffered_count(); }
    /// Engine frames waiting in front of the next block's input.
    std::size_t pendingInputFrames() const noexcept { return m_pendingFrames; }
    /// Host frames the converter could not produce, filled with zeros.
    std::uint64_t shortfallFrames() const noexcept { return m_shortfallFrames; }
    /// Engine frames rendered by the last block.
    std::size_t lastEngineFrames() const noexcept { return m_lastEngineFrames; }

private:
    bool converting() const noexcept { return m_converter.ratio() != 1.0; }
    std::size_t engineFramesThisBlock(std::size_t hostFrames) const noexcept;
    std::uint64_t engineTime(int hostSample, std::size_t engineFrames) const noexcept;
    void convert(EngineBlockIo const& io, std::size_t engineFrames, std::size_t hostFrames) noexcept;
    template <typename Source>
    void copyAutomation(Source* automation, HostParameterEventBuffer& ring, std::size_t frames) const noexcept;

    // What a block at 48 kHz reads comes first: the sizes, then the ratio.
    float m_hostRate = engineRate;
    float m_engineToHost = 1.0f;
    std::size_t m_channels;
    std::size_t m_largestEngineBlock = 0;
    std::size_t m_maxHostBlock = 0;
    std::size_t m_primingFrames = 0;
    std::size_t m_pendingFrames = 0;
    std::uint64_t m_shortfallFrames = 0;
    std::size_t m_lastEngineFrames = 0;
    DSP::PullConverter m_converter;
    std::vector<float, Memory::private_detail::RtAllocator<float, 64>> m_output;
};

/// `prepareToPlay` without the engine reset: builds a converter from
/// `makeConverter` (the default makes `ResampleProcessor()`), initialises it
/// for the host rate and largest block, replaces `current` and sizes the
/// engine-output buffers to E. Returns E, which the caller hands to the
/// engine's reset. Lets no exception out: a failure (no converter, a host
/// rate that is not a positive finite number, no memory) is logged at ERROR
/// and leaves `current` and `io` as they were.
std::optional<std::size_t> prepareBlockProcessing(ResampleProcessor& current, EngineBlockIo& io, double hostRate,
                                                  int maxHostBlock,
                                                  std::function<ResampleProcessor()> const& makeConverter = {}) noexcept;

// ---- implementation ------------------------------------------------------------

template <typename Source>
void ResampleProcessor::copyAutomation(Source* automation, HostParameterEventBuffer& ring,
                                       std::size_t frames) const noexcept
{
    if (automation == nullptr) {
        return;
    }
    struct Sink final : Plugin::HostAutomationSink {
        ResampleProcessor const& self;
        HostParameterEventBuffer& ring;
        std::size_t frames;
        Sink(ResampleProcessor const& s, HostParameterEventBuffer& r, std::size_t f) : self(s), ring(r), frames(f) {}
        void onAutomationEvent(std::uint16_t index, std::int32_t offset, float value) noexcept override
        {
            if (index < hostParameterCount) {
                ring.push_back(self.engineTime(offset, frames), HostParameterEvent{index, value});
            }
        }
    } sink{*this, ring, frames};
    automation->copyEvents(sink);
}

template <HostAudioBlock Audio, HostMidiBlock Midi, typename Render, AutomationSourcePointer Automation>
    requires std::invocable<Render&, std::size_t>
void ResampleProcessor::process(Render&& render, Audio& hostAudio, Midi const& hostMidi, EngineBlockIo& io,
                                Automation automation) noexcept
{
    std::size_t const hostFrames = static_cast<std::size_t>(std::max(hostAudio.getNumSamples(), 0));
    std::size_t const frames = engineFramesThisBlock(hostFrames);
    m_lastEngineFrames = frames;

    io.midi.clear();
    for (auto const& message : hostMidi) {
        if (message.numBytes != 3 || message.data == nullptr) {
            continue;
        }
        io.midi.push_back(engineTime(message.samplePosition, frames),
                          MIDI::ump::fromMidi1ChannelVoice(message.data[0], message.data[1], message.data[2], 0));
    }

    if constexpr (!std::is_null_pointer_v<Automation>) {
        copyAutomation(automation, io.hostParameters, frames);
    }

    int const hostChannels = hostAudio.getNumChannels();
    std::size_t const engineChannels = std::min(io.outputs.size(), m_channels);
    // Without conversion the engine writes straight into the host's channels;
    // whatever it leaves unwritten becomes zeros afterwards, so nothing is
    // cleared or copied twice.
    std::array<float*, EngineBlockIo::channelCount> direct{};
    if (!converting() && hostFrames != 0) {
        for (std::size_t k = 0; k < direct.size() && k < engineChannels && static_cast<int>(k) < hostChannels; ++k) {
            direct[k] = hostAudio.getWritePointer(static_cast<int>(k));
        }
    }
    io.beginBlock(direct, std::min(frames, hostFrames));
    render(frames);
    io.endBlock();

    if (hostChannels <= 0 || hostFrames == 0) {
        return;
    }
    if (!converting()) {
        for (int k = 0; k < hostChannels; ++k) {
            float* out = hostAudio.getWritePointer(k);
            auto const channel = static_cast<std::size_t>(k);
            std::size_t const written = channel < engineChannels ? io.written(channel) : 0;
            std::fill(out + written, out + hostFrames, 0.0f);
        }
        return;
    }
    // A host block longer than the prepared largest block gets zeros past it.
    std::size_t const converted = std::min(hostFrames, m_maxHostBlock);
    convert(io, frames, converted);
    for (int k = 0; k < hostChannels; ++k) {
        float* out = hostAudio.getWritePointer(k);
        auto const channel = static_cast<std::size_t>(k);
        std::size_t const available = channel < m_channels ? converted : 0;
        for (std::size_t i = 0; i < available; ++i) {
            out[i] = m_output[i * m_channels + channel];
        }
        std::fill(out + available, out + hostFrames, 0.0f);
    }
}

} // namespace Vesk::Engine
