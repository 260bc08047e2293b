/*
 * Drives the dynamics processor block by block through a stereo fixture and checks its rendered
 * output sample by sample. The first test sends parameter changes to the processor while calling
 * setters on a bare engine at the same frames, then demands identical samples. The other two check
 * one figure each against arithmetic: the lookahead delay and the make-up ramp. Parameters set
 * before the build are starting values, while those sent to the fixture arrive during rendering.
 */
#include "StereoEffectFixture.h"

#include "DSP/DynamicRangeCompressor.h"
#include "Engine/Modules/DynamicRangeCompressionModule.h"
#include "Engine/Processors/DynamicRangeCompressionProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;
using Vesk::DSP::DynamicRangeCompressor;

namespace {

constexpr std::size_t BlockSize = 128;

DenormalisedValue<float> f(float v) { return DenormalisedValue<float>{v}; }

/// A tone whose level swells and falls around the threshold, different per channel.
float swell(std::uint64_t frame, std::size_t channel)
{
    double const t = static_cast<double>(frame) / 48000.0;
    // The envelope moves between 0.02 and 0.52, about -34 to -6 dB, so it crosses the starting
    // threshold of -30 dB.
    double const envelope = 0.02 + 0.5 * (0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t));
    return static_cast<float>(envelope * std::sin(2.0 * std::numbers::pi * (channel == 0 ? 440.0 : 3300.0) * t));
}

struct Compressor {
    StereoEffectFixture<DynamicRangeCompressionModule> fx{BlockSize};

    DynamicRangeCompressionModuleSettings const& s() const { return fx.settings(); }
    // The signal is assigned after the fixture is built and before the first run.
    void build(StereoEffectFixture<DynamicRangeCompressionModule>::Signal signal)
    {
        fx.build();
        fx.signal = std::move(signal);
    }
};

} // namespace

// The processor is the engine driven with the calls of the mapping, in the same
// order, at the same sample positions.
TEST(CompressorProcessor, RendersExactlyAsTheEngineDrivenWithTheMappedCalls)
{
    Compressor c;
    c.build(swell);
    auto const& s = c.s();
    using Call = std::function<void(DynamicRangeCompressor&)>;
    struct Change {
        std::uint64_t frame;
        BaseParameter const* parameter;
        ParameterValue_T value;
        Call call;
    };
    auto gain = [](float db) { return std::pow(10.0f, db / 20.0f); };
    // Frames must ascend, because the loop below walks the list once. The entries cover two
    // changes on one frame, neighbours at 3999 and 4000, and 8191, the last frame of its block.
    Change const changes[] = {
        {300, s.threshold, f(-40.0f), [](auto& e) { e.setThreshold(-40.0f); }},
        {300, s.ratio, f(16.0f), [](auto& e) { e.setRatio(16.0f); }},
        {1000, s.knee, 4u, [](auto& e) { e.setKneeBySet(4); }},
        {2000, s.knee, 5u, [](auto& e) { e.setKneeBySet(5); }},
        {3000, s.knee, 0u, [](auto& e) { e.setKneeBySet(0); }},
        {3500, s.lookahead, f(10.0f), [](auto& e) { e.setLookahead(10.0f); }},
        {3999, s.threshold, f(-60.0f), [](auto& e) { e.setThreshold(-60.0f); }},
        {4000, s.makeUp, f(-48.0f), [&](auto& e) { e.setMakeupGain(gain(-48.0f)); }},
        {7000, s.makeUp, f(48.0f), [&](auto& e) { e.setMakeupGain(gain(48.0f)); }},
        {8000, s.attack, f(30.0f), [](auto& e) { e.setAttack(30.0f); }},
        {8000, s.release, f(300.0f), [](auto& e) { e.setRelease(300.0f); }},
        {8000, s.detection, 1u, [](auto& e) { e.setDetection(1); }},
        {8191, s.knee, 3u, [](auto& e) { e.setKneeBySet(3); }},
        {9000, s.sideChainLowCut, true, [](auto& e) { e.setSideChainLowCut(true); }},
        {9000, s.sideChainHighBoost, true, [](auto& e) { e.setSideChainHighBoost(true); }},
        {10000, s.detection, 2u, [](auto& e) { e.setDetection(2); }},
    };

    // The engine as the processor's construction sets it up.
    DynamicRangeCompressor reference(48000.0f, 15.95f);
    reference.setAttack(10.0f);
    reference.setRelease(100.0f);
    reference.setRatio(4.0f);
    reference.setLookahead(0.0f);
    reference.setThreshold(-30.0f);
    reference.setMakeupGain(1.0f);
    reference.setKneeBySet(0);
    reference.setDetection(0);
    reference.setSideChainLowCut(false);
    reference.setSideChainHighBoost(false);

    // 12800 frames in total, leaving 2800 after the last change at frame 10000.
    constexpr std::size_t blocks = 100;
    std::vector<float> in[2], expected[2];
    for (std::size_t ch = 0; ch < 2; ++ch) {
        for (std::uint64_t i = 0; i < blocks * BlockSize; ++i) {
            in[ch].push_back(swell(i, ch));
        }
        expected[ch].resize(in[ch].size());
    }
    std::size_t next = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint64_t const begin = b * BlockSize, end = begin + BlockSize;
        std::uint64_t at = begin;
        for (; next < std::size(changes) && changes[next].frame < end; ++next) {
            auto const& change = changes[next];
            // The fixture takes an offset within the block: frame 300 lies in the block starting
            // at 256, so it is sent at 44.
            c.fx.send(*change.parameter, change.frame - begin, change.value);
            // The engine renders up to the change first, so the setter takes hold exactly at that
            // frame. A second change on the same frame finds nothing left to render and skips the
            // call.
            if (change.frame > at) {
                reference.processStereoBlock(&in[0][at], &in[1][at], &expected[0][at], &expected[1][at], change.frame - at);
                at = change.frame;
            }
            change.call(reference);
        }
        // There is at least one frame left here, since each change lies before the end of the
        // block.
        reference.processStereoBlock(&in[0][at], &in[1][at], &expected[0][at], &expected[1][at], end - at);
        c.fx.run(1, BlockSize);
    }
    // Equality is exact, so a setter called one frame off or in another order can show up.
    EXPECT_EQ(c.fx.out[0], expected[0]);
    EXPECT_EQ(c.fx.out[1], expected[1]);
    auto const& engine = static_cast<DynamicRangeCompressionProcessor&>(*c.fx.processor).compressor();
    EXPECT_EQ(engine.gainComputer().inverseRatioTarget(), 0.005f) << "Ratio 16 limits";
    EXPECT_EQ(engine.gainComputer().threshold(), -60.0f) << "the bottom still compresses at -60 dB";
}

// Ratio 1 and a threshold of +12 dB keep gain reduction out of the way, so the lone 0.5 sample
// comes out unchanged in size. Ten milliseconds are 480 frames at 48 kHz, and the expected delay
// is one less.
TEST(CompressorProcessor, TenMillisecondsOfLookaheadDelayBy479Samples)
{
    Compressor c;
    setParameterValue(*c.s().lookahead, f(10.0f));
    setParameterValue(*c.s().threshold, f(12.0f));
    setParameterValue(*c.s().ratio, f(1.0f));
    c.build([](std::uint64_t frame, std::size_t) { return frame == 20000 ? 0.5f : 0.0f; });
    c.fx.run(200, BlockSize);
    auto const& out = c.fx.out[0];
    auto const peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(peak - out.begin(), 20000 + 479);
    EXPECT_NEAR(*peak, 0.5f, 1e-6f);
}

// Fifty milliseconds are 2400 frames. Index 1199 is step 1200, halfway, where the ratio is about
// 0.502.
TEST(CompressorProcessor, MakeUpRampsOverFiftyMillisecondsAndItsBottomIsAGain)
{
    Compressor c;
    setParameterValue(*c.s().threshold, f(12.0f));
    c.build([](std::uint64_t, std::size_t) { return 0.01f; });
    c.fx.run(100, BlockSize);
    // Dividing by the settled level cancels whatever constant gain the signal already had.
    float const before = c.fx.out[0].back();
    c.fx.send(*c.s().makeUp, 0, f(-48.0f));
    c.fx.run(20, BlockSize);
    auto const* out = c.fx.out[0].data() + 100 * BlockSize;
    float const g = std::pow(10.0f, -48.0f / 20.0f);
    EXPECT_NEAR(out[1199] / before, 1.0f + (g - 1.0f) * 1200.0f / 2400.0f, 5e-5f);
    // One step before the end the ratio is still about 0.0044 against a target of 0.0040, so a
    // ramp that ends early fails here.
    EXPECT_GT(out[2398] / before, g * 1.001f);
    EXPECT_FLOAT_EQ(out[2399] / before, g);
    EXPECT_FLOAT_EQ(out[2500] / before, g);
    EXPECT_GT(out[2500], 0.0f) << "not silence";
}
