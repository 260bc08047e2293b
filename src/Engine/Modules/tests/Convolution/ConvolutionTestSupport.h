#pragma once

// Shared by the convolution suites: a processor over its own block buffers,
// run under the allocation trap, and a double-precision direct convolution.

#include "Engine/Testing/BlockFixture.h"
#include "Engine/Modules/Convolution/ConvolutionModule.h"
#include "Engine/Processors/ConvolutionProcessor.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <valarray>
#include <vector>

namespace Vesk::Engine::Testing {

using Signal = std::vector<float>;
using Stereo = std::array<Signal, 2>;

inline ImpulseResponse::Channel shared(std::valarray<double> samples)
{
    return std::make_shared<std::valarray<double> const>(std::move(samples));
}

/// Decaying noise of `length` samples (a plausible room response).
inline std::valarray<double> decayingNoise(std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::valarray<double> h(length);
    for (std::size_t k = 0; k < length; ++k) {
        h[k] = u(random) * std::exp(-5.0 * static_cast<double>(k) / static_cast<double>(length));
    }
    return h;
}

/// y[n] = sum_k h[k] x[n - k] for the first x.size() outputs, skipping zero inputs.
inline std::vector<double> directConvolution(std::vector<double> const& x, std::valarray<double> const* h)
{
    std::vector<double> y(x.size(), 0.0);
    if (h == nullptr) {
        return y;
    }
    for (std::size_t j = 0; j < x.size(); ++j) {
        if (x[j] == 0.0) {
            continue;
        }
        std::size_t const end = std::min(h->size(), x.size() - j);
        for (std::size_t k = 0; k < end; ++k) {
            y[j + k] += (*h)[k] * x[j];
        }
    }
    return y;
}

/// A processor with its block buffers (`capacity` frames per call). Apart from
/// the stereo effect fixture, which drives a module's processor: this one is
/// made of the test's own responses and settings, with no module.
struct ProcessorRig {
    ProcessorRig(ConvolutionModule::Matrix responses, std::uint64_t blockSize,
                 std::shared_ptr<ConvolutionModuleSettings const> settings, float normalisation = 1.0f,
                 bool writeInputLevel = false, std::size_t capacity = 0)
        : settings(std::move(settings)),
          processor(std::move(responses), ProcessingSettings{48000.0f, blockSize}, this->settings, normalisation,
                    writeInputLevel),
          capacity(capacity != 0 ? capacity : std::max<std::size_t>(blockSize, 1)),
          block(processor, this->capacity)
    {
    }

    /// A parameter event for the next call.
    void send(BaseParameter const& parameter, std::uint64_t time, float value)
    {
        auto const& list = settings->parameters;
        auto const pin = std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == &parameter; });
        block.parametersIn[static_cast<std::size_t>(pin - list.begin())].push_back(time,
                                                                                   DenormalisedValue<float>{value});
    }

    /// One call of `n` frames from `left` and `right` at `from`; appends to `out`.
    void call(Signal const& left, Signal const& right, std::size_t from, std::size_t n)
    {
        std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(from), n, block.audioIn[0].data());
        std::copy_n(right.begin() + static_cast<std::ptrdiff_t>(from), n, block.audioIn[1].data());
        {
            Morvel::Testing::NoAllocationGuard guard;
            block.run(processor, n);
            EXPECT_EQ(guard.allocations(), 0u);
            EXPECT_EQ(guard.deallocations(), 0u);
        }
        for (std::size_t c = 0; c < 2; ++c) {
            out[c].insert(out[c].end(), block.audioOut[c].begin(), block.audioOut[c].begin() + static_cast<std::ptrdiff_t>(n));
        }
    }

    /// The whole input in calls of `capacity` frames, or of random lengths up to it.
    void run(Signal const& left, Signal const& right, std::mt19937* randomLengths = nullptr)
    {
        for (std::size_t from = 0; from < left.size();) {
            std::size_t n = randomLengths != nullptr ? (*randomLengths)() % (capacity + 1) : capacity;
            n = std::min(n, left.size() - from);
            call(left, right, from, n);
            from += n;
        }
    }

    std::shared_ptr<ConvolutionModuleSettings const> settings;
    ConvolutionProcessor processor;
    std::size_t capacity;
    BlockFixture block;
    Stereo out;
};

} // namespace Vesk::Engine::Testing
