/*
 * Owns the audio and parameter buffers a processor needs and feeds it noise block by block. The
 * constructor wires pins to the buffers once. Each pass of second() then refills the inputs, lets
 * the caller queue events, runs the processor and empties the queues, while processor state
 * carries over between blocks and calls.
 */
#pragma once
// An effect module's processor driven as the engine drives it: 48 kHz, blocks
// of 64 frames of the benchmark's stereo noise, one second per iteration.
#include "Bench/Comparison.h"

#include "Engine/Module.h"
#include "Engine/Processor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>

namespace Vesk::Bench {

class EffectBlocks {
public:
    /// Configures `module` for 48 kHz and 64-frame blocks and takes its processor.
    explicit EffectBlocks(Engine::Module& module)
    {
        // Configuration comes first, so the processor taken below is the one set up for this rate
        // and block size.
        module.updateProcessorConfiguration({48000.0f, benchBlockFrames});
        m_processor = module.getProcessor();
        for (std::uint32_t c = 0; c < benchChannels; ++c) {
            m_in.emplace_back(benchBlockFrames);
            m_out.emplace_back(benchBlockFrames);
        }
        for (std::uint32_t c = 0; c < benchChannels; ++c) {
            m_inPins.push_back({c, &m_in[c]});
            m_outPins.push_back({c, &m_out[c]});
        }
        // Sized in full before the loop takes addresses, since the pins keep raw pointers to these
        // elements.
        m_parameters.resize(m_processor->numParameterInputPins());
        for (std::uint32_t p = 0; p < m_parameters.size(); ++p) {
            m_parameterPins.push_back({p, &m_parameters[p]});
        }
    }

    /// A parameter event for the next block.
    void send(std::size_t pin, std::uint64_t time, Engine::ParameterValue_T value)
    {
        // `pin` is not range-checked and must be below the processor's numParameterInputPins().
        m_parameters[pin].push_back(time, value);
    }

    /// One second of `input`; `beforeBlock(blockIndex)` may send events.
    template <typename BeforeBlock>
    void second(StereoNoise const& input, BeforeBlock&& beforeBlock)
    {
        // At 48000 frames, `b` runs from 0 to 749.
        for (std::size_t start = 0, b = 0; start < benchFramesPerIteration; start += benchBlockFrames, ++b) {
            for (std::size_t c = 0; c < benchChannels; ++c) {
                std::copy_n(input.channel[c].begin() + static_cast<std::ptrdiff_t>(start), benchBlockFrames,
                            m_in[c].data());
            }
            // Called before process(), so events sent for block `b` reach that same block; events
            // sent before second() reach block 0.
            beforeBlock(b);
            Engine::ProcessingInfo info{.audioInputs = &m_inPins,
                                        .audioOutputs = &m_outPins,
                                        .parameterInputs = &m_parameterPins,
                                        .notifications = m_notifications,
                                        .numFrames = benchBlockFrames};
            m_processor->process(info);
            // Without this, the next block would receive the same events again.
            for (auto& events : m_parameters) {
                events.clear();
            }
            m_notifications.clear();
            benchmark::DoNotOptimize(m_out[0].data());
        }
    }
    void second(StereoNoise const& input)
    {
        second(input, [](std::size_t) {});
    }

    // Holds only the latest block, as each process() call is given the same buffers.
    Engine::AudioBuffer const& output(std::size_t channel) const { return m_out[channel]; }

private:
    std::shared_ptr<Engine::Processor> m_processor;
    // A deque keeps element addresses stable while emplace_back grows it, which the pins rely on.
    std::deque<Engine::AudioBuffer> m_in, m_out;
    std::deque<Engine::ParameterEventBuffer> m_parameters;
    Engine::PinBuffers<Engine::AudioBuffer const> m_inPins;
    Engine::PinBuffers<Engine::AudioBuffer> m_outPins;
    Engine::PinBuffers<Engine::ParameterEventBuffer> m_parameterPins;
    Engine::RealtimeNotificationQueue m_notifications;
};

} // namespace Vesk::Bench
