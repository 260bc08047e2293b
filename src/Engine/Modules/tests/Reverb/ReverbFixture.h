#pragma once

#include "../BlockFixture.h"

#include "Engine/Modules/ReverbModule.h"
#include "Engine/Processors/ReverbProcessor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vesk::Engine::Testing {

/// A reverb module with its processor and block buffers; the outputs of every
/// block run so far are appended to `out`.
struct ReverbFixture {
    explicit ReverbFixture(std::size_t blockSize = 256) : blockSize(blockSize) {}

    /// A control-side value; a processor takes it up only when it is built.
    void set(BaseParameter* parameter, ParameterValue_T value) { setParameterValue(*parameter, value); }

    ReverbFixture& build()
    {
        module.updateProcessorConfiguration({48000.0f, blockSize});
        processor = std::static_pointer_cast<ReverbProcessor>(module.getProcessor());
        block = std::make_unique<BlockFixture>(*processor, blockSize);
        return *this;
    }

    /// A change through the parameter's input pin at `time` of the next block.
    void send(BaseParameter const* parameter, std::uint64_t time, ParameterValue_T value)
    {
        auto const& list = module.getParameters();
        auto const pin = std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == parameter; });
        block->parametersIn[static_cast<std::size_t>(pin - list.begin())].push_back(time, value);
    }

    /// One block of `frames` with the inputs as `fill(channel, frame)` gives them.
    template <typename Fill>
    void run(std::uint64_t frames, Fill&& fill)
    {
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::uint64_t i = 0; i < frames; ++i) {
                block->audioIn[c][i] = fill(c, i);
            }
        }
        block->run(*processor, frames);
        for (std::size_t c = 0; c < 2; ++c) {
            auto const& buffer = block->audioOut[c];
            out[c].insert(out[c].end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frames));
        }
    }
    void runSilence(std::uint64_t frames)
    {
        run(frames, [](std::size_t, std::uint64_t) { return 0.0f; });
    }

    ReverbModuleSettings const& settings() const { return *module.settings(); }
    ReverbProcessor::Engine const& engine() const { return processor->engine(); }

    std::size_t blockSize;
    ReverbModule module;
    std::shared_ptr<ReverbProcessor> processor;
    std::unique_ptr<BlockFixture> block;
    std::array<std::vector<float>, 2> out;
};

/// A deterministic white noise in −1..1.
struct TestNoise {
    std::uint32_t state = 12345;
    float operator()() noexcept
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
};

} // namespace Vesk::Engine::Testing
