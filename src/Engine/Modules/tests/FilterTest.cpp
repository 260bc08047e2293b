/*
 * Checks a filter processor's parameter laws, glides, silence bypass and style switching at 48
 * kHz. The Filter helper builds the processor from a module's settings, feeds it reproducible
 * noise and exposes the channel filters, whose internal state the tests read between blocks. For
 * the style tests, a second filter set up by referenceFilter() is run over the same noise, and its
 * output must equal the processor's sample for sample. Values set before build() are the
 * processor's starting values; values sent afterwards travel through its parameter inputs at a
 * frame of the next block.
 */
#include "StereoEffectFixture.h"
#include "PropertySink.h"

#include "Engine/Modules/FilterModule.h"
#include "Engine/Processors/FilterProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
using Vesk::DSP::FourStageFilter;

namespace {

DenormalisedValue<float> f(float v) { return DenormalisedValue<float>{v}; }

/// A filter processor of a module's settings, fed with noise on both channels.
struct Filter {
    explicit Filter(std::size_t blockSize = 128) : fx(blockSize) {}

    FilterModuleSettings const& s() const { return fx.settings(); }
    FilterProcessor& processor() const { return static_cast<FilterProcessor&>(*fx.processor); }
    FourStageFilter const& left() const { return processor().channelFilters()[0]; }
    /// Builds the processor directly (no module style applied) or through the module.
    void build(bool throughModule = false)
    {
        if (throughModule) {
            fx.build();
        } else {
            // The processor shares the module's settings object, so s() and the processor read the
            // same parameters.
            fx.build(std::make_shared<FilterProcessor>(fx.module.settings(), ProcessingSettings{48000.0f, fx.blockSize}));
        }
        // The lambda captures this, so a Filter must stay where it is once it is built.
        fx.signal = [this](std::uint64_t frame, std::size_t c) { return noise(frame, c); };
    }
    float noise(std::uint64_t frame, std::size_t c) const
    {
        // Each sample has its own seed (frame 0: 1 and 2, frame 1: 3 and 4), so noise() needs no
        // running state and a reference can recompute the same input later.
        std::minstd_rand r(static_cast<std::uint32_t>(frame * 2 + c + 1));
        return std::uniform_real_distribution<float>(-0.5f, 0.5f)(r);
    }
    void send(BaseParameter const& p, std::uint64_t time, ParameterValue_T v) { fx.send(p, time, v); }
    void run(std::size_t blocks) { fx.run(blocks, fx.blockSize); }

    StereoEffectFixture<FilterModule> fx;
};

/// The channel filter as the processor sets it up, driven directly.
std::unique_ptr<FourStageFilter> referenceFilter(FilterModuleSettings const& s, bool modern)
{
    // The audio-side values are read here, once; later parameter changes do not reach the returned
    // filter.
    auto v = [](FloatParameter const* p) { return p->audioValue.load(); };
    auto r = std::make_unique<FourStageFilter>(48000.0f);
    r->setFilterCharacter(static_cast<int>(s.type->audioValue.load()));
    r->setCutoffFrequency(v(s.frequency));
    // Settings are in percent, dB and ms, the filter takes factors and seconds: 80 % becomes 0.8,
    // 6 dB about 1.995, 10 ms 0.01.
    r->setResonance(v(s.resonance) / 100.0f);
    r->setResonanceBoost(std::pow(10.0f, v(s.autoResonanceBoost) / 20.0f));
    r->setSmoothingTime(v(s.smoothingTime) / 1000.0f);
    r->setModern(modern);
    return r;
}

/// Filters `count` samples from `at` in the processor's 128-frame blocks (a
/// character change blends over one block).
void referenceBlocks(FourStageFilter& r, std::vector<float> const& in, std::vector<float>& out, std::size_t at,
                     std::size_t count)
{
    // count has to be a multiple of 128, since whole blocks are filtered: 200 would touch 256
    // samples.
    for (std::size_t i = at; i < at + count; i += 128) {
        r.processBlock(in.data() + i, out.data() + i, 128);
    }
}

} // namespace

TEST(FilterProcessor, ParameterChangesFollowTheFilterLaws)
{
    struct Case {
        float frequency, resonance, boostDb;
        // The expected compensation is 1 + 0.25 * boost gain * feedback, limited to 8: 24 dB is a
        // gain of about 15.85, and 1 + 0.25 * 15.85 * 5.85 is about 24.2, hence 8.
        float feedback, compensation;
    };
    Case const cases[] = {
        {6000.0f, 100.0f, 0.0f, 3.9f, 1.0f + 0.25f * 3.9f},           // boost 0 dB still compensates
        {12000.0f, 100.0f, 0.0f, 1.95f, 1.0f + 0.25f * 1.95f},        // half the feedback of 6000 Hz
        {1000.0f, 150.0f, 0.0f, 5.85f, 1.0f + 0.25f * 5.85f},         // the raw feedback of 150 %
        {1000.0f, 150.0f, 24.0f, 5.85f, 8.0f},                        // clamped compensation
        {3000.0f, 50.0f, 6.0f, 1.95f, 1.0f + 0.25f * 1.9952623f * 1.95f},
    };
    for (auto const& c : cases) {
        Filter filter;
        filter.build();
        // Smoothing goes to 0 in a block of its own, so the three values sent next are in force by
        // the end of a single block.
        filter.send(*filter.s().smoothingTime, 0, f(0.0f));
        filter.run(1);
        filter.send(*filter.s().frequency, 0, f(c.frequency));
        filter.send(*filter.s().resonance, 0, f(c.resonance));
        filter.send(*filter.s().autoResonanceBoost, 0, f(c.boostDb));
        filter.run(1);
        for (auto const& channel : filter.processor().channelFilters()) {
            EXPECT_FLOAT_EQ(channel.effectiveResonance(), c.feedback) << c.frequency << " Hz, " << c.resonance << " %";
            EXPECT_FLOAT_EQ(channel.stages().outputGain(), c.compensation) << c.frequency << " Hz, " << c.boostDb << " dB";
        }
    }

    Filter filter;
    filter.build();
    filter.send(*filter.s().type, 0, 3u);
    filter.run(1);
    EXPECT_EQ(filter.left().stages().weights(), FourStageFilter::m_coefficients[3]);
    filter.send(*filter.s().type, 0, 0u);
    filter.run(1);
    EXPECT_EQ(filter.left().stages().weights(), (Vesk::DSP::Filter1Pole4StageSmooth::Weights{0, 1, 0, 0, 0}));
}

TEST(FilterProcessor, ANewProcessorGlidesForASecondAndLaterChangesOverTheSmoothingTime)
{
    Filter filter(480);
    setParameterValue(*filter.s().frequency, f(200.0f)); // Smoothing Time stays at 10 ms
    filter.build();
    auto const& stages = filter.left().stages();
    // 99 blocks of 480 samples are 47520; the 100th completes the 48000 samples of one second.
    filter.run(99);
    EXPECT_TRUE(stages.rampsRunning()) << "47520 samples into the first glide";
    filter.run(1);
    EXPECT_FALSE(stages.rampsRunning());
    EXPECT_EQ(stages.coefficient(), FourStageFilter::coefficientFor(200.0f, false, 48000.0f));

    // At 48 kHz 10 ms are 480 samples, so a change at frame 1 leaves one step for the next block.
    filter.send(*filter.s().frequency, 1, f(400.0f));
    filter.run(1);
    EXPECT_TRUE(stages.rampsRunning()) << "479 samples into a 480-sample glide";
    filter.send(*filter.s().frequency, 0, f(400.0f)); // unchanged: nothing starts
    filter.run(1);
    EXPECT_FALSE(stages.rampsRunning());
    EXPECT_EQ(stages.coefficient(), FourStageFilter::coefficientFor(400.0f, false, 48000.0f));
}

TEST(FilterProcessor, SilenceIsBypassedAsExactZerosUntilAnInputSampleReachesTheThreshold)
{
    Filter filter;
    filter.build();
    filter.fx.signal = [&](std::uint64_t frame, std::size_t c) { return frame < 1000 ? filter.noise(frame, c) : 0.0f; };
    filter.run(200);
    auto const& out = filter.fx.out;
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_NE(out[c][1100], 0.0f) << "the tail rings on";
        // Exact zeros tell the bypass from a tail that has merely become very quiet.
        EXPECT_TRUE(std::all_of(out[c].end() - 128, out[c].end(), [](float x) { return x == 0.0f; }));
    }
    auto const last = filter.fx.position;
    // Frame last + 50 is 50 frames into the next block, on the right channel only: one sample of
    // 1e-6 is enough to end the bypass.
    filter.fx.signal = [last](std::uint64_t frame, std::size_t c) { return c == 1 && frame == last + 50 ? 1e-6f : 0.0f; };
    filter.run(1);
    EXPECT_NE(out[1].back(), 0.0f) << "filtered again in that block";
}

TEST(FilterStyle, AStyleChosenBeforeAnyProcessorReachesTheFirstBlock)
{
    Filter filter;
    setParameterValue(*filter.s().frequency, f(3000.0f));
    setParameterValue(*filter.s().resonance, f(80.0f));
    setParameterValue(*filter.s().type, 3u);
    PropertySink sink;
    EXPECT_TRUE(sink.change(filter.fx.module, "CM", 1u));
    EXPECT_EQ(filter.fx.module.style(), 1u);
    EXPECT_EQ(sink.records, (std::vector<std::pair<std::string, unsigned int>>{{"CM", 1u}}));
    filter.build(true);
    filter.run(4);

    auto reference = referenceFilter(filter.s(), true);
    std::vector<float> in(512), expected(512);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = filter.noise(i, 0);
    }
    referenceBlocks(*reference, in, expected, 0, in.size());
    EXPECT_EQ(filter.fx.out[0], expected);
    EXPECT_TRUE(filter.left().isModern());
    EXPECT_TRUE(filter.processor().channelFilters()[1].isModern());
}

TEST(FilterStyle, AStyleChangeReachesTheRunningProcessorBeforeItsNextBlock)
{
    Filter filter;
    setParameterValue(*filter.s().frequency, f(8000.0f));
    filter.build(true);
    filter.run(2);
    auto reference = referenceFilter(filter.s(), false);
    std::vector<float> in(1024), expected(1024);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = filter.noise(i, 0);
    }
    referenceBlocks(*reference, in, expected, 0, 256);

    PropertySink sink;
    sink.change(filter.fx.module, "CM", 1u);
    EXPECT_FALSE(filter.left().isModern()) << "taken up by the audio thread, not here";
    // Two blocks before and six after the change: the reference switches at sample 256 as well, so
    // equality also proves the sample at which the new style starts.
    filter.run(6);
    reference->setModern(true);
    referenceBlocks(*reference, in, expected, 256, 768);
    EXPECT_EQ(filter.fx.out[0], expected);
    EXPECT_TRUE(filter.left().isModern());

    sink.change(filter.fx.module, "CM", 7u); // limited to the last option
    EXPECT_EQ(filter.fx.module.style(), 1u);
    EXPECT_EQ(sink.records.back(), (std::pair<std::string, unsigned int>{"CM", 1u}));
}
