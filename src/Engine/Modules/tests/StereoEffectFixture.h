#pragma once

// Test support for the stereo effects: a module with its processor driven
// block by block, test signals, and random soaks of every parameter.

#include "BlockAllocationGuard.h"

#include "Engine/Module.h"
#include "Engine/ParameterEvents.h"
#include "Engine/Parameters.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <boost/variant2/variant.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace Vesk::Engine::Testing {

/// A stereo effect module of kind M and its processor (or one the test made
/// of its settings), driven block by block under the allocation trap. Input comes from a signal
/// function when one is set, otherwise from two recorded vectors (silence
/// past their end); the output of every block is appended to `out`.
template <typename M>
struct StereoEffectFixture {
    /// The input sample of `channel` at `frame`, counted from the first block.
    using Signal = std::function<float(std::uint64_t frame, std::size_t channel)>;

    explicit StereoEffectFixture(std::size_t blockSize = 128) : blockSize(blockSize) {}

    /// Configures the module and drives its processor: the first call, or a
    /// new block size, builds a new processor.
    void build()
    {
        module.updateProcessorConfiguration({48000.0f, blockSize});
        build(module.getProcessor());
    }
    /// The same with a new block size.
    void build(std::size_t frames)
    {
        blockSize = frames;
        build();
    }
    /// Drives `p`, a processor the test made itself; output and frame count start again.
    void build(std::shared_ptr<Processor> p)
    {
        processor = std::move(p);
        block = std::make_unique<BlockFixture>(*processor, blockSize);
        position = 0;
        for (auto& channel : out) {
            channel.clear();
        }
    }
    auto const& settings() const { return *module.settings(); }

    /// A control-side value; the processor takes it up when it is built.
    void set(BaseParameter& parameter, ParameterValue_T value) { setParameterValue(parameter, value); }
    /// A value on the parameter's input pin at `time` within the next block.
    void send(BaseParameter const& parameter, std::uint64_t time, ParameterValue_T value)
    {
        std::size_t const pin = pinOf(parameter);
        ASSERT_LT(pin, module.getParameters().size()) << "not a parameter of the module";
        block->parametersIn[pin].push_back(time, value);
    }
    /// The parameter's place in the module's list, which is its input pin.
    std::size_t pinOf(BaseParameter const& parameter) const
    {
        auto const& list = module.getParameters();
        auto const it = std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == &parameter; });
        return static_cast<std::size_t>(it - list.begin());
    }

    /// Recorded input for frames from `position` on: `left` and `right` (right defaults to left).
    void feed(std::vector<float> left, std::optional<std::vector<float>> right = std::nullopt)
    {
        in[0].resize(position, 0.0f);
        in[1].resize(position, 0.0f);
        in[1].insert(in[1].end(), right ? right->begin() : left.begin(), right ? right->end() : left.end());
        in[0].insert(in[0].end(), left.begin(), left.end());
    }

    /// Runs `blocks` blocks of `frames` frames (the block size by default, at most).
    void run(std::size_t blocks = 1, std::optional<std::size_t> frames = std::nullopt)
    {
        std::size_t const n = std::min(frames.value_or(blockSize), blockSize);
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t c = 0; c < 2; ++c) {
                auto& buffer = block->audioIn[c];
                for (std::size_t i = 0; i < n; ++i) {
                    buffer[i] = signal ? signal(position + i, c)
                                       : (position + i < in[c].size() ? in[c][position + i] : 0.0f);
                }
            }
            runBlock(n);
        }
    }
    /// Runs until `frames` frames have been run in all.
    void runTo(std::size_t frames)
    {
        while (position + blockSize <= frames) {
            run();
        }
        if (position < frames) {
            run(1, frames - position);
        }
    }
    /// Runs `left` and `right` (equally long) in blocks of at most `frames` (the block size by default).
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

    /// One block of whatever the input buffers hold; its output is appended.
    void runBlock(std::size_t frames)
    {
        process(frames);
        for (std::size_t c = 0; c < 2; ++c) {
            auto const& buffer = block->audioOut[c];
            out[c].insert(out[c].end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frames));
        }
        position += frames;
    }
    /// One block of whatever the input buffers hold; its output stays in the
    /// block's buffers and is not counted in `position`.
    void process(std::size_t frames)
    {
        block->playhead = playhead;
        runWithoutAllocation(*block, *processor, frames);
    }

    /// The float values reported for `p` since the last call (oldest first).
    std::vector<float> reported(BaseParameter const& p)
    {
        std::vector<float> values;
        for (auto const& n : block->notifications) {
            if (auto const* f = boost::variant2::get_if<RealtimeParameterChanged<DenormalisedValue<float>>>(&n)) {
                if (f->parameter == &p) {
                    values.push_back(f->value.value);
                }
            } else if (auto const* b = boost::variant2::get_if<RealtimeParameterChanged<bool>>(&n)) {
                if (b->parameter == &p) {
                    values.push_back(b->value ? 1.0f : 0.0f);
                }
            }
        }
        return values;
    }
    void clearReports() { block->notifications.clear(); }

    std::size_t blockSize;
    M module;
    std::shared_ptr<Processor> processor;
    std::unique_ptr<BlockFixture> block;
    Signal signal; ///< unset: the recorded input `in`
    std::array<std::vector<float>, 2> in;
    std::array<std::vector<float>, 2> out;
    std::size_t position = 0; ///< frames run so far
    /// The transport the next blocks see; none while unset.
    std::optional<Transport::PlayheadInfo> playhead;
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

/// A deterministic white noise in −1..1, one sample a call (nothing allocated).
struct TestNoise {
    std::uint32_t state = 12345;
    float operator()() noexcept
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
};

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

/// The soak of the effects with tempo-synced parameters: random automation of
/// a few random parameters a block (extremes, NaN, values of the wrong kind,
/// changes at and after the block's end) and random tempos and playheads, over
/// input with NaN, ±inf and ±1e30 samples, in blocks of random length. Output
/// stays finite while the input is finite (the last `finiteBlocks` blocks,
/// once the effect's latency has passed), and no block allocates. The blocks'
/// output is not appended to the fixture's.
template <typename M>
void soakWithTempos(StereoEffectFixture<M>& f, std::size_t blocks, std::size_t finiteBlocks, std::uint32_t seed)
{
    std::mt19937 random(seed);
    auto const& list = f.module.getParameters();
    float const specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    constexpr std::size_t latencyMargin = 64;
    std::size_t finiteFrames = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        bool const finite = b + finiteBlocks >= blocks;
        std::size_t const frames = random() % (f.blockSize + 1);
        for (int k = int(random() % 4); k > 0; --k) {
            auto const& p = *list[random() % list.size()];
            std::uint64_t const time = random() % (f.blockSize + 2);
            float const pick = unit(random);
            ParameterValue_T value = NormalisedValue{pick};
            if (p.type == ParameterType::Continuous) {
                auto const& range = static_cast<FloatParameter const&>(p).scaler.range();
                float const choices[] = {range.min, range.max, range.min + pick * (range.max - range.min),
                                         specials[random() % 5], -1e9f, 1e9f};
                value = DenormalisedValue<float>{choices[random() % 6]};
            } else if (p.type == ParameterType::Enumeration) {
                value = static_cast<unsigned>(random() % 40);
            } else if (p.type == ParameterType::Boolean) {
                value = random() % 2 == 0;
            }
            if (random() % 10 == 0) {
                value = static_cast<int>(random()); // a kind the parameter does not take
            }
            f.block->parametersIn[f.pinOf(p)].push_back(time, value);
        }
        if (random() % 8 == 0) {
            Transport::PlayheadInfo playhead;
            double const tempos[] = {0.0, -60.0, 1e300, std::nan(""), 30.0, 240.0, 120.0};
            playhead.bpm = tempos[random() % 7];
            f.playhead = random() % 3 == 0 ? std::nullopt : std::optional(playhead);
        }
        for (std::size_t c = 0; c < 2; ++c) {
            auto& buffer = f.block->audioIn[c];
            for (std::size_t i = 0; i < frames; ++i) {
                float x = 2.0f * unit(random) - 1.0f;
                if (!finite && random() % 64 == 0) {
                    x = specials[random() % 5];
                }
                buffer[i] = x;
            }
        }
        Morvel::Testing::NoAllocationGuard guard;
        f.process(frames);
        ASSERT_EQ(guard.allocations(), 0u) << "block " << b;
        if (finite) {
            for (std::size_t c = 0; c < 2; ++c) {
                auto const& buffer = f.block->audioOut[c];
                for (std::size_t i = finiteFrames + frames >= latencyMargin
                                         ? std::max<std::size_t>(latencyMargin, finiteFrames) - finiteFrames
                                         : frames;
                     i < frames; ++i) {
                    ASSERT_TRUE(std::isfinite(buffer[i])) << "block " << b << " channel " << c << " frame " << i;
                }
            }
        }
        finiteFrames += finite ? frames : 0;
        f.block->notifications.clear();
    }
}

} // namespace Vesk::Engine::Testing
