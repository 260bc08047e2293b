#pragma once

#include "BlockFixture.h"

#include "Engine/Module.h"
#include "Engine/ParameterEvents.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace Vesk::Engine::Testing {

/// A stereo effect module of kind M with its processor, fed from two input
/// vectors and collecting both outputs; every block runs under the
/// allocation trap.
template <typename M>
struct StereoEffectFixture {
    explicit StereoEffectFixture(std::size_t blockSize = 128) : blockSize(blockSize) {}

    /// Configures the module: the first call, or a new block size, builds a new processor.
    void build()
    {
        module.updateProcessorConfiguration({48000.0f, blockSize});
        processor = module.getProcessor();
        block = std::make_unique<BlockFixture>(*processor, blockSize);
    }
    auto const& settings() const { return *module.settings(); }
    /// A control-side value; the processor takes it up when it is built.
    void set(BaseParameter& parameter, ParameterValue_T value) { setParameterValue(parameter, value); }
    /// A parameter event for the next block, at `time` within it.
    void send(BaseParameter const& parameter, std::uint64_t time, ParameterValue_T value)
    {
        auto const& list = module.getParameters();
        auto const pin = std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == &parameter; });
        block->parametersIn[static_cast<std::size_t>(pin - list.begin())].push_back(time, value);
    }

    /// Runs `left` and `right` (equally long) in blocks of at most `frames`.
    void run(std::vector<float> const& left, std::vector<float> const& right, std::size_t frames = 0)
    {
        frames = frames == 0 ? blockSize : frames;
        for (std::size_t start = 0; start < left.size(); start += frames) {
            std::size_t const n = std::min(frames, left.size() - start);
            std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(start), n, block->audioIn[0].data());
            std::copy_n(right.begin() + static_cast<std::ptrdiff_t>(start), n, block->audioIn[1].data());
            runBlock(n);
        }
    }
    void run(std::vector<float> const& both) { run(both, both); }

    /// One block of whatever the input buffers hold.
    void runBlock(std::size_t n)
    {
        {
            Morvel::Testing::NoAllocationGuard guard;
            block->run(*processor, n);
            EXPECT_EQ(guard.allocations(), 0u);
            EXPECT_EQ(guard.deallocations(), 0u);
        }
        for (std::size_t c = 0; c < 2; ++c) {
            out[c].insert(out[c].end(), block->audioOut[c].begin(), block->audioOut[c].begin() + n);
        }
    }

    std::size_t blockSize;
    M module;
    std::shared_ptr<Processor> processor;
    std::unique_ptr<BlockFixture> block;
    std::array<std::vector<float>, 2> out;
};

/// Uniform noise in [-amplitude, amplitude).
inline std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 1.0f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    std::vector<float> x(n);
    for (auto& v : x) {
        v = u(random);
    }
    return x;
}

inline std::vector<float> sine(std::size_t n, double frequency, double amplitude, double sampleRate = 48000.0)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * 3.141592653589793 * frequency * static_cast<double>(i) /
                                                       sampleRate));
    }
    return x;
}

inline std::vector<float> slice(std::vector<float> const& x, std::size_t from, std::size_t to)
{
    return {x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to)};
}

/// Random automation of every parameter: per block up to two events per pin
/// at random times (some at and after the block's end) with random values of
/// every kind (extremes, NaN, infinities, out of range, other kinds), blocks
/// of random length now and then (0 included) and silent stretches. With
/// `badInput` the input holds NaN, infinities and ±1e30 now and then;
/// without, every output sample of this run must be finite.
template <typename M>
void soak(StereoEffectFixture<M>& fx, unsigned seed, std::size_t blocks, bool badInput)
{
    std::mt19937 random(seed);
    auto const pins = fx.module.getParameters().size();
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto randomValue = [&](BaseParameter const& p) -> ParameterValue_T {
        switch (random() % 6) {
        case 0: return DenormalisedValue<float>{std::numeric_limits<float>::quiet_NaN()};
        case 1: return DenormalisedValue<float>{(random() % 2 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity()};
        case 2: return NormalisedValue{unit(random)};
        case 3: return static_cast<unsigned>(random() % 40);
        case 4: return random() % 2 == 0;
        default:
            if (p.type == ParameterType::Continuous) {
                auto const range = static_cast<FloatParameter const&>(p).scaler.range();
                return DenormalisedValue<float>{range.min + (range.max - range.min) * (unit(random) * 1.4f - 0.2f)};
            }
            return static_cast<unsigned>(random() % 8);
        }
    };
    constexpr std::array<float, 5> bad{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
    std::size_t const first = fx.out[0].size();
    for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t const n = random() % 5 == 0 ? random() % (fx.blockSize + 1) : fx.blockSize;
        for (std::size_t pin = 0; pin < pins; ++pin) {
            for (unsigned e = random() % 3; e > 0; --e) {
                fx.block->parametersIn[pin].push_back(random() % (fx.blockSize + 8),
                                                      randomValue(*fx.module.getParameters()[pin]));
            }
        }
        bool const silent = random() % 7 == 0;
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                float v = silent ? 0.0f : unit(random) * 2.0f - 1.0f;
                if (badInput && random() % 211 == 0) {
                    v = bad[random() % bad.size()];
                }
                fx.block->audioIn[c][i] = v;
            }
        }
        fx.runBlock(n);
    }
    if (!badInput) {
        for (std::size_t c = 0; c < 2; ++c) {
            auto const begin = fx.out[c].begin() + static_cast<std::ptrdiff_t>(first);
            EXPECT_TRUE(std::all_of(begin, fx.out[c].end(), [](float v) { return std::isfinite(v); })) << "channel " << c;
        }
    }
}

} // namespace Vesk::Engine::Testing
