/*
 * Checks the gain processor's level, pan, stereo mix and phase inversion. The Gain helper feeds a
 * constant into each channel, so the output samples show the gain in force at each frame directly,
 * and ramps can be read off the collected output by index. Values set on the control side before
 * build() are in force from the first frame, while those passed to send() jump or ramp from their
 * frame.
 */
#include "StereoEffectFixture.h"

#include "Engine/Modules/GainModule.h"
#include "Engine/Processors/GainProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

constexpr std::size_t BlockSize = 128;
// Taken from panGain() itself and not typed in, so that outputs at the centre can be compared
// exactly.
float const Centre = panGain(0.5f); // 1.0000947, the pan law at the centre

/// A gain module whose processor is built after the given control-side values.
struct Gain {
    StereoEffectFixture<GainModule> fx{BlockSize};

    GainModuleSettings const& s() const { return fx.settings(); }
    void build(float left = 1.0f, float right = 1.0f)
    {
        fx.build();
        fx.signal = [left, right](std::uint64_t, std::size_t c) { return c == 0 ? left : right; };
    }
    void send(BaseParameter const& p, std::uint64_t time, ParameterValue_T v) { fx.send(p, time, v); }
    void run(std::size_t blocks, std::uint64_t frames = BlockSize) { fx.run(blocks, frames); }
    std::vector<float> const& out(std::size_t c) const { return fx.out[c]; }
};

DenormalisedValue<float> f(float v) { return DenormalisedValue<float>{v}; }

} // namespace

TEST(GainProcessor, LevelIsSilenceAtTheFloorAndTenToTheDbOverTwentyAbove)
{
    struct Case {
        float db;
        double gain;
    };
    Case const cases[] = {{-72.0f, 0.0}, {-71.9f, std::pow(10.0, -71.9 / 20.0)}, {0.0f, 1.0}, {18.0f, std::pow(10.0, 0.9)}};
    for (auto const& c : cases) {
        Gain g;
        setParameterValue(*g.s().level, f(c.db));
        g.build(0.5f, -0.25f);
        g.run(1);
        // The first and the last frame agree, which shows that a value set before build() does not
        // ramp.
        for (std::size_t i : {0u, 127u}) {
            // The tolerance shrinks with the gain: at the floor it is 1e-15, so practically zero
            // is required, at -71.9 dB about 2.5e-10.
            EXPECT_NEAR(g.out(0)[i], 0.5 * c.gain * Centre, 1e-6 * (c.gain + 1e-9)) << c.db;
            EXPECT_NEAR(g.out(1)[i], -0.25 * c.gain * Centre, 1e-6 * (c.gain + 1e-9)) << c.db;
        }
        if (c.db == -72.0f) {
            EXPECT_EQ(g.out(0)[5], 0.0f);
        }
    }
}

TEST(GainProcessor, LevelChangesJumpOrRampOverTheSmoothingTime)
{
    float const target = std::pow(10.0f, -20.0f / 20.0f);
    {
        Gain g; // 0 ms: the new gain from the change's own frame
        setParameterValue(*g.s().smoothingTime, f(0.0f));
        g.build();
        g.send(*g.s().level, 10, f(-20.0f));
        g.run(1);
        EXPECT_EQ(g.out(0)[9], Centre);
        EXPECT_EQ(g.out(0)[10], target * Centre);
    }
    {
        Gain g; // 10 ms: 480 linear steps, the last one exactly on the target
        g.build();
        g.send(*g.s().level, 0, f(-20.0f));
        g.run(5);
        auto const& l = g.out(0);
        // 240 of 480 steps are done: 1 + (0.1 - 1) * 0.5 = 0.55.
        EXPECT_NEAR(l[239], (1.0f + (target - 1.0f) * 240.0f / 480.0f) * Centre, 2e-5f);
        EXPECT_NE(l[478], target * Centre);
        EXPECT_EQ(l[479], target * Centre);
        EXPECT_EQ(l[600], target * Centre);
    }
    {
        Gain g; // a new smoothing time restarts the running ramp from where it is
        g.build();
        g.send(*g.s().level, 0, f(-20.0f));
        g.send(*g.s().smoothingTime, 120, f(20.0f));
        g.run(10);
        auto const& l = g.out(0);
        // A quarter of the way at frame 120: 1 - 0.9 * 0.25 = 0.775; from there the new 960 steps
        // begin, and half of them lead to 0.4375.
        float const from = 1.0f + (target - 1.0f) * 120.0f / 480.0f;
        EXPECT_NEAR(l[119], from * Centre, 2e-5f);
        EXPECT_NEAR(l[120 + 479], (from + (target - from) * 0.5f) * Centre, 2e-5f);
        EXPECT_NE(l[120 + 958], target * Centre);
        EXPECT_EQ(l[120 + 959], target * Centre);
    }
}

TEST(GainProcessor, PanGlidesAtOneStepIn4096AndTakesOnlyTheLastPendingTarget)
{
    Gain g;
    g.build();
    g.send(*g.s().pan, 0, f(-1.0f));
    // Half the pan range is 2048 steps, plus the sample that ends the glide; 17 blocks are 2176
    // samples.
    g.run(17); // 2049 samples from the centre to hard left
    EXPECT_EQ(g.out(0).back(), panGain(1.0f));
    EXPECT_FLOAT_EQ(g.out(0).back(), 1.4142136f);
    EXPECT_EQ(g.out(1).back(), 0.0f);

    std::size_t const start = g.out(0).size();
    g.send(*g.s().pan, 0, f(1.0f));
    g.send(*g.s().pan, 7, f(0.5f));  // waits …
    g.send(*g.s().pan, 9, f(0.0f));  // … and is replaced
    g.run(49); // 4097 + 2049 samples
    auto const& r = g.out(1);
    EXPECT_EQ(r[start + 4095], panGain(1.0f)) << "4096 steps reach the end";
    EXPECT_EQ(r[start + 4096], panGain(1.0f)) << "the 4097th sample ends the glide";
    EXPECT_EQ(r[start + 4097], panGain(1.0f - 1.0f / 4096.0f)) << "the pending target starts at once";
    EXPECT_EQ(r.back(), Centre);
    EXPECT_EQ(g.out(0).back(), Centre);
    EXPECT_FLOAT_EQ(Centre, 1.0000947f);
}

TEST(GainProcessor, StereoMixRunsFromSwappedThroughMonoToStereo)
{
    struct Case {
        float mix;
        float left, right; // for inputs 1 and 0.25
    };
    // Mix m takes (1 + m) / 2 of the own channel and (1 - m) / 2 of the other: for 0.5 the left
    // output is 0.75 * 1 + 0.25 * 0.25 = 0.8125.
    Case const cases[] = {{1.0f, 1.0f, 0.25f}, {0.0f, 0.625f, 0.625f}, {-1.0f, 0.25f, 1.0f}, {0.5f, 0.8125f, 0.4375f}};
    for (auto const& c : cases) {
        Gain g;
        setParameterValue(*g.s().smoothingTime, f(0.0f));
        setParameterValue(*g.s().pan, f(0.0f));
        g.build(1.0f, 0.25f);
        g.send(*g.s().stereoMix, 0, f(c.mix));
        g.run(1);
        EXPECT_FLOAT_EQ(g.out(0)[64], c.left * Centre) << c.mix;
        EXPECT_FLOAT_EQ(g.out(1)[64], c.right * Centre) << c.mix;
    }
}

TEST(GainProcessor, PhaseInversionFadesTheRightChannelThroughZero)
{
    Gain g;
    g.build(1.0f, 1.0f);
    g.send(*g.s().phaseInvert, 0, true);
    g.run(5);
    auto const& r = g.out(1);
    // The right gain goes from 1 to -1 in 480 steps of 2 / 480: index 0 is one step down, index
    // 239 at zero, index 479 at -1.
    EXPECT_NEAR(r[0], (1.0f - 2.0f / 480.0f) * Centre, 1e-6f) << "no flip at once";
    EXPECT_NEAR(r[239], 0.0f, 2e-5f);
    EXPECT_EQ(r[479], -Centre);
    EXPECT_EQ(r[600], -Centre);
    EXPECT_EQ(g.out(0)[600], Centre);
}

TEST(GainProcessor, ANewProcessorStartsWithItsMixAndPhase)
{
    Gain g;
    setParameterValue(*g.s().stereoMix, f(0.0f));
    setParameterValue(*g.s().phaseInvert, true);
    g.build(1.0f, 0.5f);
    g.run(1);
    // (1 + 0.5) / 2 = 0.75 on both sides, the right one negated, already in the very first sample.
    EXPECT_FLOAT_EQ(g.out(0)[0], 0.75f * Centre);
    EXPECT_FLOAT_EQ(g.out(1)[0], -0.75f * Centre);
    EXPECT_EQ(g.fx.module.getProcessor()->name(), "Gain");
}
