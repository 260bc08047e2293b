#pragma once

#include "BlockFixture.h"

#include "Engine/Module.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Vesk::Engine::Testing {

/// A stereo effect processor fed block by block from a signal function and
/// recorded; every `process` call runs under the allocation trap.
struct DynamicsEffectFixture {
    using Signal = std::function<float(std::uint64_t frame, std::size_t channel)>;

    DynamicsEffectFixture(std::shared_ptr<Processor> p, std::size_t blockSize) : processor(std::move(p)), block(*processor, blockSize)
    {
        for (auto& channel : out) {
            channel.reserve(1 << 16);
        }
    }

    /// Sends a value to the parameter at `pin` (its place in the parameter list) at frame `time` of the next block.
    void send(std::size_t pin, std::uint64_t time, ParameterValue_T value) { block.parametersIn[pin].push_back(time, value); }
    void send(Module const& module, BaseParameter const& parameter, std::uint64_t time, ParameterValue_T value)
    {
        auto const& list = module.getParameters();
        auto const at = std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == &parameter; });
        ASSERT_NE(at, list.end());
        send(static_cast<std::size_t>(at - list.begin()), time, value);
    }

    /// Runs `blocks` blocks of `frames`, the input taken from `signal` at the running frame count.
    void run(std::size_t blocks, std::uint64_t frames)
    {
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t c = 0; c < 2; ++c) {
                for (std::uint64_t i = 0; i < frames; ++i) {
                    block.audioIn[c][i] = signal(position + i, c);
                }
            }
            {
                Morvel::Testing::NoAllocationGuard guard;
                block.run(*processor, frames);
                EXPECT_EQ(guard.allocations(), 0u);
                EXPECT_EQ(guard.deallocations(), 0u);
            }
            for (std::size_t c = 0; c < 2; ++c) {
                auto const& buffer = block.audioOut[c];
                out[c].insert(out[c].end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frames));
            }
            position += frames;
        }
    }

    std::shared_ptr<Processor> processor;
    BlockFixture block;
    Signal signal = [](std::uint64_t, std::size_t) { return 0.0f; };
    std::uint64_t position = 0;
    std::array<std::vector<float>, 2> out;
};

} // namespace Vesk::Engine::Testing
