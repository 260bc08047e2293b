#pragma once

// The processors the engine inserts into every processing graph: the MIDI-CC
// processor, event and audio splitters and mixers, the silent source and the
// automation processor. All storage is made at construction; `process`
// allocates nothing and never throws.

#include "Engine/Events.h"
#include "Engine/Midi.h"
#include "Engine/Processor.h"

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Vesk::Engine {

/// The parameters each MIDI controller drives: entry c lists the parameters
/// mapped to controller c, in mapping order.
using CCTargets = std::array<std::vector<BaseParameter*>, 128>;

/// Parameter output pin of each parameter a processor feeds.
using CCPinMap = boost::container::flat_map<BaseParameter*, std::uint32_t>;
using AutomationPinMap = boost::container::flat_map<BaseParameter const*, std::uint32_t>;
using MuteParameters = boost::container::flat_set<BaseParameter*>;

namespace detail {

/// The buffer bound to `pin` in a complete, sorted pin list; null without one.
template <typename T>
T* bufferForPin(PinBuffers<T> const* buffers, std::uint32_t pin) noexcept
{
    if (buffers == nullptr) {
        return nullptr;
    }
    if (pin < buffers->size() && (*buffers)[pin].index == pin) {
        return (*buffers)[pin].buffer;
    }
    for (auto const& binding : *buffers) {
        if (binding.index == pin) {
            return binding.buffer;
        }
    }
    return nullptr;
}

/// True for a MIDI 2.0 control change of any group and channel.
constexpr bool isMidi2ControlChange(UniversalMidiPacket const& packet) noexcept
{
    return MIDI::ump::messageType(packet) == MIDI::ump::midi2ChannelVoice &&
           MIDI::ump::statusNibble(packet) == MIDI::ump::status::controlChange;
}

constexpr std::uint8_t controllerOf(UniversalMidiPacket const& packet) noexcept
{
    return static_cast<std::uint8_t>(MIDI::ump::index(packet));
}

/// Turns each control change into events on the pins of the parameters its
/// controller drives and passes every MIDI event on.
class CCInvoker {
public:
    CCInvoker(std::unique_ptr<CCTargets> ccTargets, CCPinMap const& pinMap);

    void midiOutput(MidiEventBuffer* output) noexcept { m_midiOutput = output; }
    void parameterOutputs(PinBuffers<ParameterEventBuffer> const* outputs) noexcept { m_parameterOutputs = outputs; }
    void operator()(Event<UniversalMidiPacket> const& event) const noexcept;

private:
    MidiEventBuffer* m_midiOutput = nullptr;
    PinBuffers<ParameterEventBuffer> const* m_parameterOutputs = nullptr;
    std::unique_ptr<CCTargets> m_ccTargets;
    CCPinMap m_pinMap;
};

template <typename T>
inline constexpr bool isMidiEvent = std::is_same_v<T, UniversalMidiPacket>;

template <typename T>
struct EventPins;

template <>
struct EventPins<UniversalMidiPacket> {
    static PinBuffers<MidiEventBuffer> const* inputs(ProcessingInfo const& info) noexcept { return info.midiInputs; }
    static PinBuffers<MidiEventBuffer> const* outputs(ProcessingInfo const& info) noexcept { return info.midiOutputs; }
};

template <>
struct EventPins<ParameterValue_T> {
    static PinBuffers<ParameterEventBuffer> const* inputs(ProcessingInfo const& info) noexcept
    {
        return info.parameterInputs;
    }
    static PinBuffers<ParameterEventBuffer> const* outputs(ProcessingInfo const& info) noexcept
    {
        return info.parameterOutputs;
    }
};

} // namespace detail

/// Feeds CC-mapped parameters from the MIDI stream. With `Learn`, the first
/// control change of each block also reports its controller for MIDI learn.
template <bool Learn>
class CCProcessor final : public Processor {
public:
    CCProcessor(std::unique_ptr<CCTargets> ccTargets, CCPinMap pinMap)
        : m_pinMap(std::move(pinMap)), m_invoker(std::move(ccTargets), m_pinMap)
    {
    }

    std::uint32_t numMidiInputPins() const override { return 1; }
    std::uint32_t numMidiOutputPins() const override { return 1; }
    std::uint32_t numParameterInputPins() const override { return 0; }
    std::uint32_t numParameterOutputPins() const override { return static_cast<std::uint32_t>(m_pinMap.size()); }
    std::string name() const override { return "Midi CC Automation"; }

    void process(ProcessingInfo const& info) noexcept override
    {
        // With no MIDI in, nothing goes out and nothing is learnt.
        info.rest = info.inputsQuiet ? BlockRest::Asleep : BlockRest::Busy;
        m_invoker.midiOutput(detail::bufferForPin(info.midiOutputs, 0));
        m_invoker.parameterOutputs(info.parameterOutputs);
        auto* input = detail::bufferForPin(info.midiInputs, 0);
        if (input == nullptr) {
            return;
        }
        [[maybe_unused]] bool learnt = false;
        while (!input->empty()) {
            auto const event = input->front();
            input->pop_front();
            if constexpr (Learn) {
                if (!learnt && detail::isMidi2ControlChange(event.value)) {
                    learnt = true;
                    info.notifications.push(MidiLearnCompleted{detail::controllerOf(event.value)});
                }
            }
            m_invoker(event);
        }
    }

    CCPinMap const& pinMap() const noexcept { return m_pinMap; }

private:
    CCPinMap m_pinMap;
    detail::CCInvoker m_invoker;
};

/// Copies one event input to every output ("MidiSplitter", "ParameterSplitter").
template <typename Buffer>
class EventSplitterProcessor;

template <typename T>
class EventSplitterProcessor<EventBuffer<T, 128>> final : public Processor {
    using Pins = detail::EventPins<T>;

public:
    explicit EventSplitterProcessor(std::uint32_t numOutputs) : m_numOutputs(numOutputs) {}

    std::uint32_t numMidiInputPins() const override { return detail::isMidiEvent<T> ? 1 : 0; }
    std::uint32_t numMidiOutputPins() const override { return detail::isMidiEvent<T> ? m_numOutputs : 0; }
    std::uint32_t numParameterInputPins() const override { return detail::isMidiEvent<T> ? 0 : 1; }
    std::uint32_t numParameterOutputPins() const override { return detail::isMidiEvent<T> ? 0 : m_numOutputs; }
    std::string name() const override { return detail::isMidiEvent<T> ? "MidiSplitter" : "ParameterSplitter"; }

    void process(ProcessingInfo const& info) noexcept override
    {
        info.rest = info.inputsQuiet ? BlockRest::Asleep : BlockRest::Busy; // copies of nothing
        auto* input = detail::bufferForPin(Pins::inputs(info), 0);
        if (input == nullptr || input->empty()) {
            return;
        }
        auto const* outputs = Pins::outputs(info);
        while (!input->empty()) {
            if (outputs != nullptr) {
                for (auto const& output : *outputs) {
                    if (output.buffer != nullptr) {
                        output.buffer->push_back(input->front());
                    }
                }
            }
            input->pop_front();
        }
    }

private:
    std::uint32_t m_numOutputs;
};

/// Merges n event inputs into one output ordered by time, stably (earlier
/// input first at equal times), keeping the 128 earliest events
/// ("MidiMixer", "ParameterMixer").
template <typename Buffer>
class EventMixerProcessor;

template <typename T>
class EventMixerProcessor<EventBuffer<T, 128>> final : public Processor {
    using Pins = detail::EventPins<T>;
    static constexpr std::size_t capacity = 128;
    static constexpr std::size_t maxRun = 32;

public:
    explicit EventMixerProcessor(std::uint32_t numInputs)
        : m_numInputs(numInputs), m_merged(capacity * numInputs), m_scratch(capacity * numInputs),
          m_runs(capacity * numInputs + 1), m_mergedRuns(capacity * numInputs + 1)
    {
    }

    std::uint32_t numMidiInputPins() const override { return detail::isMidiEvent<T> ? m_numInputs : 0; }
    std::uint32_t numMidiOutputPins() const override { return detail::isMidiEvent<T> ? 1 : 0; }
    std::uint32_t numParameterInputPins() const override { return detail::isMidiEvent<T> ? 0 : m_numInputs; }
    std::uint32_t numParameterOutputPins() const override { return detail::isMidiEvent<T> ? 0 : 1; }
    std::string name() const override { return detail::isMidiEvent<T> ? "MidiMixer" : "ParameterMixer"; }

    void process(ProcessingInfo const& info) noexcept override
    {
        info.rest = info.inputsQuiet ? BlockRest::Asleep : BlockRest::Busy; // a merge of nothing
        auto* output = detail::bufferForPin(Pins::outputs(info), 0);
        if (output == nullptr) {
            return;
        }
        output->clear();
        std::size_t count = 0;
        if (auto const* inputs = Pins::inputs(info)) {
            for (auto const& input : *inputs) {
                if (input.buffer == nullptr || input.index >= m_numInputs) {
                    continue;
                }
                for (auto const& event : *input.buffer) {
                    m_merged[count++] = event;
                }
            }
        }
        auto const* sorted = sortKeepingEarliest(count, std::min(count, capacity));
        for (std::size_t i = 0, k = std::min(count, capacity); i < k; ++i) {
            output->push_back(sorted[i]);
        }
    }

private:
    struct Run {
        std::size_t begin = 0;
        std::size_t length = 0;
    };

    // Sorts m_merged[0, count) by time, stably, and returns the k earliest
    // events (in m_merged or m_scratch).
    Event<T> const* sortKeepingEarliest(std::size_t count, std::size_t k) noexcept
    {
        if (k == 0) {
            return m_merged.data();
        }
        std::size_t const runLength = std::min(k, maxRun);
        std::size_t runs = 0;
        for (std::size_t begin = 0; begin < count; begin += runLength) {
            std::size_t const end = std::min(begin + runLength, count);
            for (std::size_t i = begin + 1; i < end; ++i) {
                for (std::size_t j = i; j > begin && m_merged[j].time < m_merged[j - 1].time; --j) {
                    std::swap(m_merged[j], m_merged[j - 1]);
                }
            }
            m_runs[runs++] = {begin, end - begin};
        }
        Event<T>* from = m_merged.data();
        Event<T>* to = m_scratch.data();
        while (runs > 1) {
            std::size_t merged = 0;
            std::size_t written = 0;
            for (std::size_t r = 0; r < runs; r += 2) {
                Run const a = m_runs[r];
                Run const b = r + 1 < runs ? m_runs[r + 1] : Run{a.begin + a.length, 0};
                std::size_t const limit = std::min(a.length + b.length, k);
                std::size_t ia = 0;
                std::size_t ib = 0;
                for (std::size_t n = 0; n < limit; ++n) {
                    bool const takeB = ia == a.length || (ib < b.length && from[b.begin + ib].time < from[a.begin + ia].time);
                    to[written + n] = takeB ? from[b.begin + ib++] : from[a.begin + ia++];
                }
                m_mergedRuns[merged++] = {written, limit};
                written += limit;
            }
            std::swap(m_runs, m_mergedRuns);
            std::swap(from, to);
            runs = merged;
        }
        return from + m_runs[0].begin;
    }

    std::uint32_t m_numInputs;
    std::vector<Event<T>> m_merged;
    std::vector<Event<T>> m_scratch;
    std::vector<Run> m_runs;
    std::vector<Run> m_mergedRuns;
};

using MidiSplitterProcessor = EventSplitterProcessor<MidiEventBuffer>;
using ParameterSplitterProcessor = EventSplitterProcessor<ParameterEventBuffer>;
using MidiMixerProcessor = EventMixerProcessor<MidiEventBuffer>;
using ParameterMixerProcessor = EventMixerProcessor<ParameterEventBuffer>;

/// Copies `channels` audio inputs to `fanOut` groups of outputs: input c feeds
/// outputs c, c + channels, c + 2 channels, ...
class AudioSplitterProcessor final : public Processor {
public:
    AudioSplitterProcessor(std::uint32_t fanOut, std::uint32_t channels) : m_fanOut(fanOut), m_channels(channels) {}

    std::uint32_t numAudioInputPins() const override { return m_channels; }
    std::uint32_t numAudioOutputPins() const override { return m_channels * m_fanOut; }
    std::string name() const override { return "AudioSplitter"; }
    void process(ProcessingInfo const& info) noexcept override;

private:
    std::uint32_t m_fanOut;
    std::uint32_t m_channels;
};

/// Sums `fanIn` groups of `channels` audio inputs: output c is the sum of
/// inputs c, c + channels, c + 2 channels, ... in that order.
class AudioMixerProcessor final : public Processor {
public:
    AudioMixerProcessor(std::uint32_t fanIn, std::uint32_t channels) : m_fanIn(fanIn), m_channels(channels) {}

    std::uint32_t numAudioInputPins() const override { return m_channels * m_fanIn; }
    std::uint32_t numAudioOutputPins() const override { return m_channels; }
    std::string name() const override { return "AudioMixer"; }
    void process(ProcessingInfo const& info) noexcept override;

private:
    std::uint32_t m_fanIn;
    std::uint32_t m_channels;
};

/// A silent source: zeroes its audio outputs, leaves its MIDI outputs empty.
class NullProcessor final : public Processor {
public:
    NullProcessor(std::uint32_t midiInputs, std::uint32_t midiOutputs, std::uint32_t audioInputs,
                  std::uint32_t audioOutputs)
        : m_midiInputs(midiInputs), m_midiOutputs(midiOutputs), m_audioInputs(audioInputs), m_audioOutputs(audioOutputs)
    {
    }

    std::uint32_t numMidiInputPins() const override { return m_midiInputs; }
    std::uint32_t numMidiOutputPins() const override { return m_midiOutputs; }
    std::uint32_t numAudioInputPins() const override { return m_audioInputs; }
    std::uint32_t numAudioOutputPins() const override { return m_audioOutputs; }
    std::string name() const override { return "Null"; }
    void process(ProcessingInfo const& info) noexcept override;

private:
    std::uint32_t m_midiInputs;
    std::uint32_t m_midiOutputs;
    std::uint32_t m_audioInputs;
    std::uint32_t m_audioOutputs;
};

namespace detail {

/// Delivers automation events to the pins of their parameters.
class AutomationInvoker {
public:
    explicit AutomationInvoker(AutomationPinMap pinMap) : m_pinMap(std::move(pinMap)) {}

    void parameterOutputs(PinBuffers<ParameterEventBuffer> const* outputs) noexcept { m_parameterOutputs = outputs; }
    void operator()(std::uint64_t time, BaseParameter const* parameter, ParameterValue_T const& value) const noexcept;

private:
    AutomationPinMap m_pinMap;
    PinBuffers<ParameterEventBuffer> const* m_parameterOutputs = nullptr;
};

} // namespace detail

/// Feeds every parameter of the graph with the UI's gestures and the host's
/// automation, and mutes the audio output around a fading engine switch.
class AutomationProcessor final : public Processor,
                                  public AutomationProcessorInterface,
                                  public std::enable_shared_from_this<AutomationProcessor> {
public:
    /// Reads the block's automation. `handingOver` is true in the last block
    /// an outgoing engine renders (between `mute` and the switch): the UI's
    /// queued changes are then left for the engine that takes over, which
    /// holds the processors that play on.
    using ReadCallback = std::function<void(AutomationEventBuffer&, bool handingOver)>;

    AutomationProcessor(ReadCallback readAutomation, AutomationPinMap pinMap, MuteParameters muteParameters);

    std::uint32_t numParameterInputPins() const override { return 0; }
    std::uint32_t numParameterOutputPins() const override { return static_cast<std::uint32_t>(m_pinMap.size()); }
    std::string name() const override { return "Automation"; }
    void process(ProcessingInfo const& info) noexcept override;
    std::shared_ptr<AutomationProcessorInterface> getAutomationProcessorInterface() override;

    /// Queue "MUTE" on (`mute`) or off (`unmute`) at sample 0 of the next block.
    void mute() override;
    void unmute() override;

    AutomationPinMap const& pinMap() const noexcept { return m_pinMap; }
    MuteParameters const& muteParameters() const noexcept { return m_muteParameters; }

private:
    void queueMute(bool on) noexcept;

    ReadCallback m_readAutomation;
    AutomationPinMap m_pinMap;
    MuteParameters m_muteParameters;
    AutomationEventBuffer m_events;
    detail::AutomationInvoker m_invoker;
    bool m_handingOver = false; ///< muted: this engine renders its last block
};

} // namespace Vesk::Engine
