/*
 * Renders known input through a reverb engine and compares its output and reported settings with
 * values the tests work out themselves. `Rendered` ties an engine to a noise source, a running
 * frame position and the collected output, so two instances given the same calls can be compared
 * sample by sample. Other tests render nothing: they set a program or parameter and read back
 * gains, coefficients and stage counts. Tests that need a settled wet signal render silence first
 * and then empty `out`, since the gains glide.
 */
#include "../StereoEffectFixture.h"

#include "Engine/Processors/ReverbProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace Vesk::Engine;
using Engine = ReverbProcessor::Engine;
using Vesk::Reverb::c_pitchSet;
using Vesk::Reverb::c_progSet;
using Vesk::Reverb::ProgramRecord;

namespace {

// Engines are built for this block size and never get more frames per call. Other lengths end in a
// shorter sub-block: 1000 frames make 15 blocks of 64 and one of 40.
constexpr std::size_t block = 64;

/// An engine and what it rendered, fed block by block.
struct Rendered {
    // The default mix of 1 leaves only the wet signal, but only after the gains have finished
    // gliding there.
    explicit Rendered(float mix = 1.0f) : engine(std::make_unique<Engine>(48000.0f, block))
    {
        engine->setMix(mix);
    }

    /// `frames` samples of the input `fill(channel, frame)`, counted on from the last call.
    template <typename Fill>
    void render(std::size_t frames, Fill&& fill)
    {
        std::array<std::vector<float>, 2> in{std::vector<float>(block), std::vector<float>(block)};
        std::array<std::vector<float>, 2> o{std::vector<float>(block), std::vector<float>(block)};
        for (std::size_t done = 0; done < frames; done += block) {
            auto const n = std::min(block, frames - done);
            for (std::size_t c = 0; c < 2; ++c) {
                for (std::size_t i = 0; i < n; ++i) {
                    // `position` moves on only after the block, so `position + i` is the absolute
                    // frame, and periodic inputs continue seamlessly across blocks and calls.
                    in[c][i] = fill(c, position + i);
                }
            }
            engine->render(in[0].data(), in[1].data(), o[0].data(), o[1].data(), n);
            for (std::size_t c = 0; c < 2; ++c) {
                // Only the first n samples belong to this block; after a short one the rest of the
                // buffer still holds older output.
                out[c].insert(out[c].end(), o[c].begin(), o[c].begin() + static_cast<std::ptrdiff_t>(n));
            }
            position += n;
        }
    }
    void silence(std::size_t frames)
    {
        render(frames, [](std::size_t, std::size_t) { return 0.0f; });
    }
    void noise(std::size_t frames)
    {
        // The generator is drawn for a whole sub-block of channel 0, then of channel 1. Two
        // instances therefore get the same input only if they render the same sequence of lengths.
        render(frames, [this](std::size_t, std::size_t) { return source(); });
    }

    std::unique_ptr<Engine> engine;
    std::array<std::vector<float>, 2> out;
    std::size_t position = 0;
    Testing::TestNoise source;
};

} // namespace

TEST(ReverbPrograms, SwitchingToTheSelectedProgramChangesNothing)
{
    Rendered once, twice;
    for (auto* r : {&once, &twice}) {
        r->engine->setProgramImpl(2);
        r->noise(4800);
    }
    // This comes while the reverb is still sounding, so clearing a delay line or restarting a
    // glide would show up in the next 9600 frames.
    twice.engine->setProgramImpl(2);
    for (auto* r : {&once, &twice}) {
        r->noise(9600);
    }
    EXPECT_EQ(twice.engine->programIndex(), 2u);
    EXPECT_EQ(once.out, twice.out);
}

TEST(ReverbPrograms, StageCountsGrowthAndDamping)
{
    auto const engine = std::make_unique<Engine>(48000.0f, block);
    for (unsigned index = 0; index < c_progSet.size(); ++index) {
        auto const& p = c_progSet[index];
        SCOPED_TRACE(p.name);
        engine->setProgramImpl(index);
        // The counts below are read with the size at 1.5, so they must not depend on the size.
        engine->adjustRelativeSizeImpl(1.5f);
        for (std::size_t c = 0; c < 2; ++c) {
            // "Room", "Chamber", "Plate" and "Dark Hall" have no output stages, "Planetary" no input stages.
            EXPECT_EQ(engine->inputDiffusor(c).activeStageCount(), p.inputStages);
            EXPECT_EQ(engine->outputDiffusor(c).activeStageCount(), p.outputStages);
        }

        struct Growth {
            float growth;
            float input, output; // the feedbacks it asks of the diffusors
        };
        // Growth blends linearly from the program's feedback at 0 towards 0.995 at -1 and 0.0001
        // at 1. A program feedback of 0.6 at growth -0.5 gives (0.6 + 0.995) / 2 = 0.7975.
        for (auto const& g : {Growth{-1.0f, 0.995f, 0.995f}, Growth{1.0f, 0.0001f, 0.0001f},
                              Growth{0.0f, p.inputFeedback, p.outputFeedback},
                              Growth{-0.5f, (p.inputFeedback + 0.995f) / 2, (p.outputFeedback + 0.995f) / 2}}) {
            SCOPED_TRACE(g.growth);
            engine->setGrowth(g.growth);
            for (std::size_t c = 0; c < 2; ++c) {
                EXPECT_NEAR(engine->inputDiffusor(c).feedback(), g.input, 1e-6f);
                EXPECT_NEAR(engine->outputDiffusor(c).feedback(), g.output, 1e-6f);
                if (std::fabs(g.growth) == 1.0f) {
                    // The stages glide to the feedback clamped to 0.99.
                    EXPECT_NEAR(engine->inputDiffusor(c).stage(0).gainTarget(), std::min(g.input, 0.99f), 1e-6f);
                    // Stage 19 is read even for programs with no active output stages, so the
                    // target has to reach idle stages too.
                    EXPECT_NEAR(engine->outputDiffusor(c).stage(19).gainTarget(), std::min(g.output, 0.99f), 1e-6f);
                }
            }
        }
        // The next program runs on the same engine, and its stage checks expect neutral growth as
        // the starting point.
        engine->setGrowth(0.0f);

        for (float tone : {1.0f, 2.0f, 0.5f}) {
            engine->setToneFactor(tone);
            for (std::size_t band = 0; band < 2; ++band) {
                // The limit applies to the scaled frequency: 22000 Hz is off at tone 1 but on at
                // tone 0.5, where it becomes 11000 Hz. The reported frequency stays unclamped even
                // when damping is off, 44000 Hz at tone 2.
                EXPECT_EQ(engine->network(band).dampingEnabled(), p.networkDamping * tone <= 19990.0f) << tone;
                EXPECT_EQ(engine->network(band).dampingFrequency(), p.networkDamping * tone);
            }
        }
        engine->setToneFactor(1.0f);
    }
    engine->setProgramImpl(1);
    EXPECT_FALSE(engine->network(0).dampingEnabled()) << "Chamber's 22000 Hz turns the damping off";
}

TEST(ReverbPrograms, EffectDepthLawAndPitchSets)
{
    auto const engine = std::make_unique<Engine>(48000.0f, block);
    for (float depth : {0.0f, 0.1f, 0.25f, 0.5f, 0.8f, 1.0f}) {
        engine->setEffectDepth(depth);
        // An equal-power law: the squares of the two gains add up to 1. Depth 0 gives theta = pi/4
        // and the pair (0, 1), depth 0.5 gives theta = 0 and about 0.7071 for both.
        double const theta = (1.0 - 2.0 * depth) * std::numbers::pi / 4.0;
        auto const pair = engine->effectDepth();
        EXPECT_NEAR(pair[0], (std::cos(theta) - std::sin(theta)) * std::numbers::sqrt2 / 2, 1e-6) << depth;
        EXPECT_NEAR(pair[1], (std::cos(theta) + std::sin(theta)) * std::numbers::sqrt2 / 2, 1e-6) << depth;
    }
    // The ends are compared exactly, because a rounding residue would let a trace of the muted
    // path through.
    engine->setEffectDepth(0.0f);
    EXPECT_EQ(engine->effectDepth(), (std::array<float, 2>{0.0f, 1.0f})) << "no effect at depth 0";
    engine->setEffectDepth(1.0f);
    EXPECT_EQ(engine->effectDepth(), (std::array<float, 2>{1.0f, 0.0f})) << "only the effect at depth 100 %";
    EXPECT_EQ(engine->pitchShifter().directGain(), 0.0f);
    EXPECT_EQ(engine->pitchShifter().shiftedGain(), 1.0f);

    for (unsigned index = 0; index < c_pitchSet.size(); ++index) {
        auto const& set = c_pitchSet[index];
        SCOPED_TRACE(set.name);
        engine->setEffectType(index);
        EXPECT_EQ(engine->effectOn(), index != 0);
        EXPECT_EQ(engine->pitchShifter().feedback(), set.feedback);
        auto const voices = engine->pitchShifter().voices();
        for (std::size_t i = 0; i < 8; ++i) {
            // Shifts are in semitones, so 12 doubles the speed and -12 halves it. The tolerance
            // scales with the ratio because float rounding does.
            double const ratio = std::exp2(set.shifts[i] / 12.0);
            EXPECT_NEAR(voices[i].speed, ratio, 2e-6 * ratio) << i;
            EXPECT_EQ(voices[i + 8].speed, voices[i].speed) << i;
        }
    }

    // The voices' grains: 3511, then the first prime from p + 27(i + 1) + 2i + 2.
    auto isPrime = [](std::uint64_t n) {
        for (std::uint64_t d = 2; d * d <= n; ++d) {
            if (n % d == 0) {
                return false;
            }
        }
        return n > 1;
    };
    // No number from 3501 to 3510 is prime, so the search starts with 3511. The next start is 3511
    // + 27 + 0 + 2 = 3540, which gives 3541, and then 3541 + 54 + 2 + 2 = 3599, which gives 3607.
    std::uint64_t from = 3501;
    for (std::size_t i = 0; i < 16; ++i) {
        auto p = from;
        while (!isPrime(p)) {
            ++p;
        }
        EXPECT_EQ(engine->pitchShifter().voices()[i].grainLength, p) << i;
        from = p + 27 * (i + 1) + 2 * i + 2;
    }
    EXPECT_EQ(engine->pitchShifter().voices()[0].grainLength, 3511u);
}

TEST(ReverbEngine, WithoutAnEffectTheDepthChangesNothing)
{
    Rendered shallow, deep;
    shallow.engine->setEffectDepth(0.3f);
    deep.engine->setEffectDepth(0.9f);
    for (auto* r : {&shallow, &deep}) {
        // Type 0 is chosen after the depth, so it has to override gains that the depth has already
        // set.
        r->engine->setEffectType(0);
        r->noise(4800);
    }
    EXPECT_EQ(shallow.out, deep.out);
}

TEST(ReverbEngine, AnEmptySubBlockLeavesEveryLineWhereItWas)
{
    Rendered plain, interrupted;
    for (auto* r : {&plain, &interrupted}) {
        r->noise(1000);
    }
    std::array<float, 1> none{};
    // The engine is called directly because `Rendered::render` with 0 frames would never reach it.
    // The call must return false and move no read or write position.
    EXPECT_FALSE(interrupted.engine->render(none.data(), none.data(), none.data(), none.data(), 0));
    for (auto* r : {&plain, &interrupted}) {
        r->noise(4800);
    }
    EXPECT_EQ(plain.out, interrupted.out);
}

TEST(ReverbEngine, ANegligibleNetworkInputSendsTheMonoSumStraightOn)
{
    // Everything around the tank made transparent: no diffusor stages, no
    // early reflections, a flat tone stage (high-pass coefficient 1, low-pass
    // coefficient 0, peak 0 dB). What reaches the output is then the mono sum.
    ProgramRecord program = c_progSet[1];
    program.networkInputLevel = 1.5e-5f;
    program.inputStages = 0;
    program.outputStages = 0;
    program.earlyReflectionLevel = 0.0f;
    program.toneHighPass = 0.0f;
    program.toneLowPass = 1e9f;
    program.tonePeakGain = 0.0f;
    Rendered r;
    r.engine->loadProgramRecord<true>(program);
    r.silence(9600); // the dry gain glides to 0, the wet gain to 1
    // Emptying the output lines up index i with `left[i]` and `right[i]`, which are recorded from
    // here on.
    r.out = {};
    std::vector<float> left, right;
    r.render(4800, [&](std::size_t c, std::size_t) {
        float const v = r.source();
        (c == 0 ? left : right).push_back(v);
        return v;
    });
    float const g = program.tankInputGain;
    auto const [c1, c2] = r.engine->crossMix();
    for (std::size_t i = 0; i < left.size(); ++i) {
        float const mono = left[i] * g + right[i] * g;
        // Both outputs expect the same value because the two inputs to the cross mix are the same
        // mono signal.
        float const expected = (mono * c1 + mono * c2) * program.outputGain;
        ASSERT_FLOAT_EQ(r.out[0][i], expected) << i;
        ASSERT_FLOAT_EQ(r.out[1][i], expected) << i;
    }
    for (std::size_t band = 0; band < 2; ++band) {
        // Exact zeros after 4800 frames of noise show that the networks were skipped, not merely
        // fed a very quiet signal.
        auto const& lines = r.engine->network(band).lineOutputs();
        EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](float v) { return v == 0.0f; })) << "never ran";
    }

    // Just above the limit the networks run.
    program.networkInputLevel = 1.6e-5f;
    r.engine->loadProgramRecord<true>(program);
    r.noise(4800);
    auto const& lines = r.engine->network(0).lineOutputs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](float v) { return v != 0.0f; }));
}

TEST(ReverbEngine, CrossMixAnglesSwapOrShareTheWetChannels)
{
    auto withAngle = [](float angle) {
        auto r = std::make_unique<Rendered>();
        ProgramRecord program = c_progSet[0];
        program.crossMixAngle = angle;
        r->engine->loadProgramRecord<true>(program);
        r->silence(9600);
        r->out = {};
        // Only the left input gets impulses. The silence left `position` at 9600, a multiple of
        // 2400, so they fall at output frames 0, 2400, 4800 and 7200.
        r->render(9600, [&](std::size_t c, std::size_t i) { return c == 0 && i % 2400 == 0 ? 1.0f : 0.0f; });
        return r;
    };
    auto const straight = withAngle(-1.0f);
    auto const swapped = withAngle(1.0f);
    auto const shared = withAngle(0.0f);
    EXPECT_EQ(swapped->out[0], straight->out[1]);
    EXPECT_EQ(swapped->out[1], straight->out[0]);
    // If both channels were equal, the swap checks above would pass without proving anything.
    EXPECT_NE(straight->out[0], straight->out[1]);
    EXPECT_EQ(shared->out[0], shared->out[1]);
    for (std::size_t i = 0; i < shared->out[0].size(); ++i) {
        ASSERT_NEAR(shared->out[0][i], 0.70710677f * (straight->out[0][i] + straight->out[1][i]), 1e-6f) << i;
    }
}

TEST(ReverbEngine, SoftSaturationKeepsTheCrossoverInputBelowOne)
{
    Rendered r;
    r.engine->setEffectType(3);
    r.engine->setEffectDepth(0.5f);
    for (int i = 0; i < 20; ++i) {
        // Full-scale jumps of random sign at 1000 times unity drive the saturation hard, and the
        // state is checked after each 480 frames, not just at the end.
        r.render(480, [&](std::size_t, std::size_t) { return r.source() > 0.0f ? 1000.0f : -1000.0f; });
        for (std::size_t band = 0; band < 2; ++band) {
            EXPECT_LT(std::fabs(r.engine->crossover(band).state), 1.0f);
        }
    }
    for (auto const& channel : r.out) {
        EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float v) { return std::isfinite(v); }));
    }
}

TEST(ReverbEngine, TonePeakCoefficientsFollowTheFormula)
{
    auto const engine = std::make_unique<Engine>(48000.0f, block);
    auto check = [&](ProgramRecord const& p) {
        SCOPED_TRACE(std::string(p.name) + " Q " + std::to_string(p.tonePeakQ));
        // A Q of zero or less would divide by zero or flip the sign of the bandwidth term, so 0.01
        // stands in for it; the last loop covers both cases.
        double const q = p.tonePeakQ > 0 ? p.tonePeakQ : 0.01;
        double const k = std::tan(std::numbers::pi * p.tonePeakFrequency / 48000.0);
        double const v = std::pow(10.0, std::fabs(p.tonePeakGain) / 20.0);
        // Boost and cut swap the numerator and denominator terms, so a cut is the exact inverse of
        // the boost of equal size. At 0 dB v is 1, both terms match and the filter passes the
        // signal unchanged.
        double const num = p.tonePeakGain >= 0 ? v / q : 1 / q;
        double const den = p.tonePeakGain >= 0 ? 1 / q : v / q;
        double const d = 1 + den * k + k * k;
        for (std::size_t c = 0; c < 2; ++c) {
            auto const& peak = engine->toneStage(c).peak;
            EXPECT_NEAR(peak.b0(), (1 + num * k + k * k) / d, 1e-6);
            EXPECT_NEAR(peak.b1(), 2 * (k * k - 1) / d, 1e-6);
            EXPECT_NEAR(peak.b2(), (1 - num * k + k * k) / d, 1e-6);
            EXPECT_NEAR(peak.a2(), (1 - den * k + k * k) / d, 1e-6);
        }
    };
    for (auto const& p : c_progSet) {
        engine->loadProgramRecord(p);
        check(p);
    }
    for (float q : {0.0f, -1.0f}) {
        ProgramRecord p = c_progSet[3];
        p.tonePeakQ = q;
        engine->loadProgramRecord(p);
        check(p);
    }
}
