/*
 * Supplies the processing code for helper nodes in a processing graph: copying one audio input to
 * several outputs, summing several inputs into one, writing silence, and turning controller or
 * automation events into parameter events. Audio pins are interleaved by channel, so pin p carries
 * channel p modulo the channel count. The two invokers look a parameter up in a pin map and append
 * to the buffer of that pin; a parameter without a pin is dropped. Every process method also
 * reports through `info.rest` how idle its block was, and does so before any early return.
 */
#include "Engine/InsertedProcessors.h"

#include "Engine/ParameterAccess.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Vesk::Engine {

namespace detail {

// A null target table becomes an empty one, so the call operator can dereference it unchecked:
// every controller number then fails the size test.
CCInvoker::CCInvoker(std::unique_ptr<CCTargets> ccTargets, CCPinMap const& pinMap)
    : m_ccTargets(ccTargets ? std::move(ccTargets) : std::make_unique<CCTargets>()), m_pinMap(pinMap)
{
}

// One controller event can reach several parameters, each on its own pin and at the event's own
// time. A null entry, a missing pin or buffer, or a value that cannot be converted skips that
// parameter alone.
void CCInvoker::operator()(Event<UniversalMidiPacket> const& event) const noexcept
{
    if (isMidi2ControlChange(event.value) && m_parameterOutputs != nullptr) {
        std::uint8_t const controller = controllerOf(event.value);
        if (controller < m_ccTargets->size()) {
            auto const value = static_cast<unsigned char>(MIDI::ump::data7(event.value));
            for (BaseParameter* parameter : (*m_ccTargets)[controller]) {
                if (parameter == nullptr) {
                    continue;
                }
                auto const pin = m_pinMap.find(parameter);
                if (pin == m_pinMap.end()) {
                    continue;
                }
                auto* output = bufferForPin(m_parameterOutputs, pin->second);
                auto const parameterValue = ParameterAccess::tryParameterValueFromMidiValue(parameter, value);
                if (output != nullptr && parameterValue) {
                    output->push_back(event.time, *parameterValue);
                }
            }
        }
    }
    // Outside the controller branch, so controller events are passed on as well as translated.
    if (m_midiOutput != nullptr) {
        m_midiOutput->push_back(event);
    }
}

void AutomationInvoker::operator()(std::uint64_t time, BaseParameter const* parameter,
                                   ParameterValue_T const& value) const noexcept
{
    auto const pin = m_pinMap.find(parameter);
    if (pin == m_pinMap.end()) {
        return;
    }
    if (auto* output = bufferForPin(m_parameterOutputs, pin->second)) {
        output->push_back(time, value);
    }
}

} // namespace detail

void AudioSplitterProcessor::process(ProcessingInfo const& info) noexcept
{
    // Copies of quiet inputs are zeros, and so is every later copy of them.
    info.rest = info.inputsQuiet ? BlockRest::Asleep : BlockRest::Busy;
    if (info.numFrames == 0 || info.audioInputs == nullptr || info.audioOutputs == nullptr || m_channels == 0) {
        return;
    }
    auto const& outputs = *info.audioOutputs;
    for (std::uint32_t c = 0; c < m_channels; ++c) {
        AudioBuffer const* input = detail::bufferForPin(info.audioInputs, c);
        if (input == nullptr) {
            continue;
        }
        // With 2 channels and 6 outputs, input 0 is copied to outputs 0, 2 and 4, and input 1 to
        // outputs 1, 3 and 5.
        for (std::size_t o = c; o < outputs.size(); o += m_channels) {
            AudioBuffer* output = outputs[o].buffer;
            if (output == nullptr) {
                continue;
            }
            std::size_t const frames = std::min<std::size_t>({info.numFrames, input->size(), output->size()});
            std::memcpy(output->data(), input->data(), frames * sizeof(float));
        }
    }
}

namespace {

// out[n] = ((start + in[0][n]) + in[1][n]) + ... for n below `frames`, where
// start is 0 for the first group of a channel and out[n] for later ones.
template <std::size_t N, bool First>
void addInputs(float* __restrict out, float const* const* inputs, std::size_t frames) noexcept
{
    // `__restrict` promises that the output overlaps none of the inputs; a mixer whose output
    // shared a buffer with an input would break that promise.
    std::array<float const* __restrict, N> in;
    std::copy(inputs, inputs + N, in.begin());
    for (std::size_t n = 0; n < frames; ++n) {
        float sum = First ? 0.0f : out[n];
        for (std::size_t k = 0; k < N; ++k) {
            sum += in[k][n];
        }
        out[n] = sum;
    }
}

// Turns the runtime count into a template argument, so that the inner loop has a fixed length. The
// default case stands for one input; zero never arrives, because `flush` returns early on an empty
// group.
template <bool First>
void addGroup(float* out, float const* const* inputs, std::size_t count, std::size_t frames) noexcept
{
    switch (count) {
    case 4: addInputs<4, First>(out, inputs, frames); break;
    case 3: addInputs<3, First>(out, inputs, frames); break;
    case 2: addInputs<2, First>(out, inputs, frames); break;
    default: addInputs<1, First>(out, inputs, frames); break;
    }
}

} // namespace

void AudioMixerProcessor::process(ProcessingInfo const& info) noexcept
{
    // The sum of quiet inputs is zeros, and so is every later one.
    info.rest = info.inputsQuiet ? BlockRest::Asleep : BlockRest::Busy;
    if (m_channels == 0 || info.audioOutputs == nullptr) {
        return;
    }
    auto const& outputs = *info.audioOutputs;
    // Without frames the whole of each output is still cleared, so no samples of an earlier block
    // remain in it.
    if (info.numFrames == 0) {
        for (auto const& output : outputs) {
            if (output.buffer != nullptr) {
                output.buffer->setToZero();
            }
        }
        return;
    }
    for (std::uint32_t c = 0; c < m_channels; ++c) {
        AudioBuffer* output = detail::bufferForPin(info.audioOutputs, c);
        if (output == nullptr) {
            continue;
        }
        // The sum from zero of the inputs c, c + channels, ... in pin order,
        // up to four inputs per pass over the output. Beyond the block's
        // frames the output is silent.
        float* out = output->data();
        std::size_t const frames = std::min<std::size_t>(info.numFrames, output->size());
        std::fill(out + frames, out + output->size(), 0.0f);
        float const* group[4];
        std::size_t size = 0;
        bool first = true;
        // Adds the collected inputs to the output and empties the group. Only the first write may
        // overwrite the output; later ones must add to it, hence `first`.
        auto flush = [&] {
            if (size == 0) {
                return;
            }
            if (first) {
                addGroup<true>(out, group, size, frames);
            } else {
                addGroup<false>(out, group, size, frames);
            }
            first = false;
            size = 0;
        };
        // With 2 channels and 12 inputs, channel 0 takes inputs 0, 2, 4, 6 in an overwriting pass,
        // then 8 and 10 in an adding one. Each sample is summed in the same order as by one long
        // loop, so the grouping does not alter float rounding.
        for (std::size_t i = c; info.audioInputs != nullptr && i < info.audioInputs->size(); i += m_channels) {
            AudioBuffer const* input = (*info.audioInputs)[i].buffer;
            if (input == nullptr) {
                continue;
            }
            if (input->size() < frames) { // never in a plan: every buffer holds a whole block
                // The pending group goes first to keep the pin order of the sum. If nothing has
                // been written yet, the output must be zeroed, since the loop below adds to what
                // is there.
                flush();
                if (first) {
                    std::fill(out, out + frames, 0.0f);
                    first = false;
                }
                for (std::size_t n = 0; n < input->size(); ++n) {
                    out[n] += (*input)[n];
                }
                continue;
            }
            group[size++] = input->data();
            if (size == 4) {
                flush();
            }
        }
        flush();
        if (first) { // no inputs
            std::fill(out, out + frames, 0.0f);
        }
    }
}

void NullProcessor::process(ProcessingInfo const& info) noexcept
{
    info.rest = BlockRest::Asleep; // the next run writes the same zeros
    if (info.audioOutputs == nullptr) {
        return;
    }
    for (auto const& output : *info.audioOutputs) {
        if (output.buffer != nullptr) {
            output.buffer->setToZero();
        }
    }
}

// The invoker is built from the member `m_pinMap`, because the parameter `pinMap` has already been
// moved from.
AutomationProcessor::AutomationProcessor(ReadCallback readAutomation, AutomationPinMap pinMap,
                                         MuteParameters muteParameters)
    : m_readAutomation(std::move(readAutomation)), m_pinMap(std::move(pinMap)),
      m_muteParameters(std::move(muteParameters)), m_invoker(m_pinMap)
{
}

void AutomationProcessor::process(ProcessingInfo const& info) noexcept
{
    if (m_readAutomation) {
        m_readAutomation(m_events, m_handingOver);
    }
    // The outputs belong to this block, so they must be set before the loop delivers any event.
    // The rest state is likewise read before the loop, which leaves the queue empty.
    m_invoker.parameterOutputs(info.parameterOutputs);
    // It runs every block to read the automation; with none its outputs stay empty.
    info.rest = m_events.empty() ? BlockRest::Quiet : BlockRest::Busy;
    while (!m_events.empty()) {
        auto const& event = m_events.front();
        boost::variant2::visit(
            [&](auto const& e) { m_invoker(event.time, e.parameter, e.value); }, event.value);
        m_events.pop_front();
    }
}

// Shares ownership with the caller. The processor must already be held by a `shared_ptr`,
// otherwise `shared_from_this` throws.
std::shared_ptr<AutomationProcessorInterface> AutomationProcessor::getAutomationProcessorInterface()
{
    return shared_from_this();
}

// Only queues the events; they go out in the next `process` call, whose read callback also sees
// the hand-over flag. Muting must therefore precede the rendering of the fade-out block.
void AutomationProcessor::mute()
{
    queueMute(true);
    m_handingOver = true;
}

void AutomationProcessor::unmute()
{
    queueMute(false);
    m_handingOver = false;
}

// Time 0 places the change at the start of the block that delivers it.
void AutomationProcessor::queueMute(bool on) noexcept
{
    for (BaseParameter* parameter : m_muteParameters) {
        m_events.push_back(0, GUIEvent{parameter, ParameterValue_T(on)});
    }
}

} // namespace Vesk::Engine
