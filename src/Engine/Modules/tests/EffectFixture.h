#pragma once

// Test support for the stereo effects: a module with its processor driven
// block by block over recorded input, the table check of a parameter list,
// and a random soak of every parameter.

#include "BlockFixture.h"

#include "Engine/Module.h"
#include "Engine/Parameters.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {

/// A stereo effect module of kind M and its processor: input comes from two
/// vectors (silence past their end), output is appended to two vectors.
template <typename M>
struct EffectFixture {
    M module;
    std::shared_ptr<Processor> processor;
    std::unique_ptr<BlockFixture> block;
    std::size_t blockSize = 128;
    std::array<std::vector<float>, 2> in;
    std::array<std::vector<float>, 2> out;
    std::size_t position = 0; ///< frames run so far
    std::optional<Transport::PlayheadInfo> playhead;

    void build(std::size_t frames = 128)
    {
        blockSize = frames;
        module.updateProcessorConfiguration({48000.0f, blockSize});
        processor = module.getProcessor();
        block = std::make_unique<BlockFixture>(*processor, blockSize);
        position = 0;
        for (auto& channel : out) {
            channel.clear();
        }
    }
    auto const& settings() const { return *module.settings(); }
    template <typename P>
    P& parameter(P* p) const
    {
        return *p;
    }

    /// A control-side value (before `build`, it is what the processor starts from).
    void set(BaseParameter& p, ParameterValue_T value) { setParameterValue(p, value); }
    /// A value on the parameter's input pin at `time` within the next block.
    void send(BaseParameter const& p, std::uint64_t time, ParameterValue_T value)
    {
        block->parametersIn[pinOf(p)].push_back(time, value);
    }
    std::size_t pinOf(BaseParameter const& p) const
    {
        auto const& list = module.getParameters();
        auto const it = std::find_if(list.begin(), list.end(), [&](auto const& q) { return q.get() == &p; });
        return static_cast<std::size_t>(it - list.begin());
    }

    /// Input for frames from `position` on: `left` and `right` (right defaults to left).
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
                    buffer[i] = position + i < in[c].size() ? in[c][position + i] : 0.0f;
                }
            }
            runBlock(n);
            for (std::size_t c = 0; c < 2; ++c) {
                auto const& buffer = block->audioOut[c];
                out[c].insert(out[c].end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
            position += n;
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

    void runBlock(std::size_t frames)
    {
        ProcessingInfo info{.midiInputs = &block->midiInPins,
                            .midiOutputs = &block->midiOutPins,
                            .audioInputs = &block->audioInPins,
                            .audioOutputs = &block->audioOutPins,
                            .parameterInputs = &block->parameterInPins,
                            .parameterOutputs = &block->parameterOutPins,
                            .notifications = block->notifications,
                            .numFrames = frames,
                            .playhead = playhead ? &*playhead : nullptr};
        processor->process(info);
        for (auto& pin : block->parametersIn) {
            pin.clear();
        }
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
};

/// One row of a parameter table. Floats give range, default, the value at
/// normalised 0.5 and, for logarithmic laws, the mid-travel value m of
/// value = min + (max − min)(h^n − 1)/(h − 1), h = ((max − min)/(m − min) − 1)².
struct ParameterRow {
    std::string id;
    std::string name;
    ParameterType type;
    float min = 0.0f;
    float max = 0.0f;
    float initial = 0.0f;
    std::optional<std::string> unit;
    std::optional<float> logCentre; ///< absent: linear
    std::array<std::string, 3> texts; ///< at the minimum, at mid travel, at the maximum
};

/// Checks every parameter of `list` against its row, in order.
inline void expectParameterTable(Parameters const& list, std::vector<ParameterRow> const& rows)
{
    ASSERT_EQ(list.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        auto const& p = *list[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(p.id, row.id);
        EXPECT_EQ(p.name, row.name);
        ASSERT_EQ(p.type, row.type);
        if (row.type == ParameterType::Continuous) {
            auto const& f = static_cast<FloatParameter const&>(p);
            EXPECT_EQ(f.scaler.range().min, row.min);
            EXPECT_EQ(f.scaler.range().max, row.max);
            EXPECT_EQ(f.controlValue.load(), row.initial);
            EXPECT_EQ(f.unit, row.unit);
            double const span = double(row.max) - double(row.min);
            for (double n : {0.25, 0.5, 0.75}) {
                double expected = double(row.min) + n * span;
                if (row.logCentre) {
                    double const h = std::pow(span / (double(*row.logCentre) - double(row.min)) - 1.0, 2.0);
                    expected = double(row.min) + span * (std::pow(h, n) - 1.0) / (h - 1.0);
                }
                EXPECT_NEAR(f.scaler.denormalise(NormalisedValue{float(n)}).value, expected, 1e-5 * span) << n;
            }
            if (row.logCentre) {
                EXPECT_NEAR(f.scaler.denormalise(NormalisedValue{0.5f}).value, *row.logCentre, 1e-5 * span);
            }
            auto const text = [&](float v) { return f.formatter.format(DenormalisedValue<float>{v}); };
            EXPECT_EQ(text(row.min), row.texts[0]);
            EXPECT_EQ(text(f.scaler.denormalise(NormalisedValue{0.5f}).value), row.texts[1]);
            EXPECT_EQ(text(row.max), row.texts[2]);
        } else if (row.type == ParameterType::Enumeration) {
            auto const& e = static_cast<EnumParameter const&>(p);
            EXPECT_EQ(e.controlValue.load(), static_cast<unsigned>(row.initial));
            EXPECT_EQ(e.formatter.format(0), row.texts[0]);
            EXPECT_EQ(e.formatter.format(static_cast<unsigned>(row.initial)), row.texts[1]);
            EXPECT_EQ(e.formatter.format(static_cast<unsigned>(e.options.size() - 1)), row.texts[2]);
        } else if (row.type == ParameterType::Boolean) {
            auto const& b = static_cast<BooleanParameter const&>(p);
            EXPECT_EQ(b.controlValue.load(), row.initial != 0.0f);
            EXPECT_EQ(b.formatter.format(false), row.texts[0]);
            EXPECT_EQ(b.formatter.format(true), row.texts[2]);
        }
    }
}

/// Random automation of every parameter of the fixture's module (extremes,
/// NaN, values of the wrong kind, changes at and after the block's end) over
/// input with NaN, ±inf and ±1e30 samples, in blocks of random length. Output
/// stays finite while the input is finite (the last `finiteBlocks` blocks,
/// once the effect's latency has passed), and no block allocates.
template <typename M>
void soak(EffectFixture<M>& f, std::size_t blocks, std::size_t finiteBlocks, std::uint32_t seed)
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
        f.runBlock(frames);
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
