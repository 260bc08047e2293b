// The convolution processor against a double-precision direct convolution,
// its ramps, its silence suspension and its one-time "Input Level" write;
// every block runs under the allocation trap.

#include "ConvolutionTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Vesk::Engine::Testing {
namespace {

using Matrix = ConvolutionModule::Matrix;

// The member order matters, as the tests fill this with plain lists: input level in dB, width and
// mix in percent, output level in dB. An empty list gives the defaults.
struct Levels {
    float inputDb = 0.0f;
    float width = 100.0f;
    float mix = 30.0f;
    float outputDb = 0.0f;
};

// The values are in place before a processor is built from the settings, so they are starting
// values and not changes during playback.
std::shared_ptr<ConvolutionModuleSettings const> settingsWith(Levels const& levels)
{
    auto settings = std::make_shared<ConvolutionModuleSettings>();
    setParameterValue(*settings->inputLevel, DenormalisedValue<float>{levels.inputDb});
    setParameterValue(*settings->inputWidth, DenormalisedValue<float>{levels.width});
    setParameterValue(*settings->mix, DenormalisedValue<float>{levels.mix});
    setParameterValue(*settings->outputLevel, DenormalisedValue<float>{levels.outputDb});
    return settings;
}

/// Noise bursts at random places, silence between them (keeps the reference cheap).
Signal bursts(std::size_t frames, unsigned seed)
{
    // A fixed seed makes the same signal on each run. Bursts may overlap, and one that starts near
    // the end is cut short; frames must not be zero because of the remainder below.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Signal x(frames, 0.0f);
    for (int burst = 0; burst < 6; ++burst) {
        std::size_t const start = random() % frames;
        for (std::size_t i = start; i < std::min(frames, start + 150); ++i) {
            x[i] = u(random);
        }
    }
    return x;
}

// Needs at least one sample, since it divides by the size.
double rms(std::vector<double> const& x)
{
    double sum = 0.0;
    for (double v : x) {
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(x.size()));
}

/// output gain x (wet x conv(width(input gain x input)) + dry x input), in double.
Stereo reference(Matrix const& m, Levels const& levels, Signal const& left, Signal const& right)
{
    // At -72 dB and below the gain is exactly zero, not the 0.00025 the formula would give.
    auto gain = [](float db) { return db <= -72.0f ? 0.0 : std::pow(10.0, db / 20.0); };
    // Width 100 gives a = 1 and b = 0, so the sides stay apart. Width 0 gives 0.5 and 0.5, the
    // mono sum on both sides; width 40 gives 0.7 and 0.3.
    double const w = levels.width / 100.0, a = (1.0 + w) / 2.0, b = (1.0 - w) / 2.0;
    double const mix = levels.mix / 100.0;
    // Both parts are at full level in the middle, and each half of the range fades one of them:
    // mix 30 gives dry 1 and wet 0.6, mix 70 gives dry 0.6 and wet 1.
    double const dry = mix < 0.5 ? 1.0 : 2.0 - 2.0 * mix;
    double const wet = mix > 0.5 ? 1.0 : 2.0 * mix;
    double const in = gain(levels.inputDb), og = gain(levels.outputDb);
    std::vector<double> l(left.size()), r(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        l[i] = a * in * left[i] + b * in * right[i];
        r[i] = a * in * right[i] + b * in * left[i];
    }
    Stereo out;
    for (std::size_t o = 0; o < 2; ++o) {
        // Row o of the matrix holds the paths into output o, the one from the left input first.
        auto const fromLeft = directConvolution(l, m[2 * o].get());
        auto const fromRight = directConvolution(r, m[2 * o + 1].get());
        auto const& raw = o == 0 ? left : right;
        out[o].resize(left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            // The dry part takes the raw input, so input level and width act on the wet part
            // alone, while the output gain scales both.
            out[o][i] = static_cast<float>(og * (wet * (fromLeft[i] + fromRight[i]) + dry * raw[i]));
        }
    }
    return out;
}

void expectClose(Stereo const& actual, Stereo const& expected, std::string const& what)
{
    for (std::size_t c = 0; c < 2; ++c) {
        // A fatal failure leaves just this helper; the calling test carries on.
        ASSERT_EQ(actual[c].size(), expected[c].size());
        std::vector<double> e(expected[c].begin(), expected[c].end());
        // The tolerance follows the loudness of the expected signal, 1e-5 of its RMS. For an
        // expected silence it is zero.
        double const tolerance = 1e-5 * rms(e);
        double worst = 0.0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < e.size(); ++i) {
            double const d = std::fabs(actual[c][i] - e[i]);
            if (d > worst) {
                worst = d;
                at = i;
            }
        }
        EXPECT_LE(worst, tolerance) << what << " channel " << c << " frame " << at;
    }
}

TEST(ConvolutionProcessor, MatchesDirectConvolution)
{
    struct Row {
        char const* name;
        bool trueStereo;
        std::uint64_t blockSize;
        std::size_t responseLength;
        std::size_t frames;
        Levels levels;
    };
    // The rows vary block size, response length and levels together, including blocks of one
    // frame, an odd size of 333 and a block size of 0.
    Row const rows[] = {
        {"defaults, direct, 2 s, 64", false, 64, 96000, 110000, {}},
        {"true stereo, 333, every stage", true, 333, 40000, 50000, {-6.0f, 40.0f, 70.0f, 3.0f}},
        {"direct, 4096, mono sum, wet only", false, 4096, 20000, 30000, {0.0f, 0.0f, 100.0f, 0.0f}},
        {"true stereo, 1", true, 1, 2000, 4000, {2.0f, 70.0f, 50.0f, -3.0f}},
        {"block size 0", false, 0, 1500, 3000, {0.0f, 100.0f, 60.0f, 0.0f}},
    };
    unsigned seed = 1;
    for (auto const& row : rows) {
        Matrix m;
        for (std::size_t e = 0; e < 4; ++e) {
            // Direct mode fills entries 0 and 3, the paths that stay on their own side.
            bool const path = row.trueStereo || e == 0 || e == 3;
            // Responses of different lengths, up to the row's.
            m[e] = path ? shared(decayingNoise(row.responseLength - 97 * e, seed + 10 * unsigned(e))) : nullptr;
        }
        // Left and right get consecutive seeds and so different noise; equal inputs would hide
        // swapped channels.
        Signal const left = bursts(row.frames, seed++), right = bursts(row.frames, seed++);
        // A block size of 0 tells the processor nothing about the call length, so the rig is given
        // 64 frames for its own blocks.
        ProcessorRig rig(m, row.blockSize, settingsWith(row.levels), 1.0f, false,
                         row.blockSize == 0 ? 64 : row.blockSize);
        if (row.blockSize == 0) { // chunks of one frame: L = 1 in the silence window
            auto const e = rig.processor.engine()->schedule().maxExponent();
            EXPECT_EQ(rig.processor.silenceWindow(), (std::uint64_t{2} << e) + 1);
        }
        // Seeded from the row's running number, so a failing row can be repeated exactly.
        std::mt19937 lengths(seed);
        rig.run(left, right, &lengths);
        expectClose(rig.out, reference(m, row.levels, left, right), row.name);
    }
}

// Wet only at full width, so nothing but the diagonal responses can reach an output. The right
// side must be exactly zero, and the last check makes sure that the left side did sound.
TEST(ConvolutionProcessor, DirectModeHasNoCrosstalk)
{
    auto const h = shared(decayingNoise(5000, 7));
    ProcessorRig rig({h, nullptr, nullptr, h}, 128, settingsWith({0.0f, 100.0f, 100.0f, 0.0f}));
    Signal const left = bursts(12000, 3), silence(12000, 0.0f);
    rig.run(left, silence);
    EXPECT_TRUE(std::all_of(rig.out[1].begin(), rig.out[1].end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::any_of(rig.out[0].begin(), rig.out[0].end(), [](float v) { return v != 0.0f; }));
}

TEST(ConvolutionProcessor, FloorLevelIsExactSilence)
{
    auto const h = shared(decayingNoise(300, 2));
    Signal const x = bursts(2000, 4);
    // The input level is tested with mix 100, because the dry part bypasses it and would still be
    // heard. The output level scales both parts, so there the default mix will do.
    for (Levels const levels : {Levels{-72.0f, 100.0f, 100.0f, 0.0f}, Levels{0.0f, 100.0f, 30.0f, -72.0f}}) {
        ProcessorRig rig({h, nullptr, nullptr, h}, 64, settingsWith(levels));
        rig.run(x, x);
        for (auto const& channel : rig.out) {
            EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float v) { return v == 0.0f; }))
                << levels.inputDb << " " << levels.outputDb;
        }
    }
}

TEST(ConvolutionProcessor, WithoutResponsesOnlyTheDryPartPasses)
{
    Signal const x = bursts(1000, 5);
    for (float const mix : {0.0f, 30.0f, 75.0f, 100.0f}) {
        // An empty matrix means no engine and no tail.
        ProcessorRig rig({}, 64, settingsWith({0.0f, 100.0f, mix, 0.0f}));
        EXPECT_FALSE(rig.processor.hasEngine());
        EXPECT_EQ(rig.processor.tailWindow(), 0u);
        rig.run(x, x);
        // The dry gain stays 1 up to mix 50 and then falls: 75 gives 0.5 and 100 gives 0. The
        // comparison is exact, so the dry path may add no rounding of its own.
        float const dry = mix < 50.0f ? 1.0f : 2.0f - 2.0f * mix / 100.0f;
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(rig.out[0][i], x[i] * dry) << mix << " " << i;
        }
    }
}

// Each ramp runs 480 samples at 48 kHz. Constant input 1 through a response
// that is an impulse of `tap` shows the gains sample by sample.
TEST(ConvolutionProcessor, EveryChangeRampsOver480Samples)
{
    struct Row {
        char const* name;
        Levels start;
        float tap;
        int parameter; // 0 input level, 1 width, 2 mix, 3 output level
        float value;
        bool leftOnly;  // right input 0
        float before;   // left output before and after the ramp
        float after;
    };
    float const half = std::pow(10.0f, -6.0f / 20.0f);
    // The mix row shows that the two gains are ramped, not the percentage. Halfway the output is
    // 0.5 dry plus 0.5 times 0.5 wet, 0.75 and on the straight line, whereas a mix of 50 % would
    // give 1.5.
    Row const rows[] = {
        {"input level", {0.0f, 100.0f, 100.0f, 0.0f}, 1.0f, 0, -6.0f, false, 1.0f, half},
        {"output level", {0.0f, 100.0f, 0.0f, 0.0f}, 1.0f, 3, -6.0f, false, 1.0f, half},
        {"width", {0.0f, 100.0f, 100.0f, 0.0f}, 1.0f, 1, 0.0f, true, 1.0f, 0.5f},
        {"mix 0 to 100", {0.0f, 100.0f, 0.0f, 0.0f}, 0.5f, 2, 100.0f, false, 1.0f, 0.5f},
    };
    for (auto const& row : rows) {
        // The value comes before the count in this constructor: one element of 0.
        std::valarray<double> impulse(0.0, 1);
        impulse[0] = row.tap;
        auto const h = shared(impulse);
        ProcessorRig rig({h, nullptr, nullptr, h}, 256, settingsWith(row.start));
        Signal const ones(1024, 1.0f), zeros(1024, 0.0f);
        auto const* parameter = std::array<FloatParameter const*, 4>{
            rig.settings->inputLevel, rig.settings->inputWidth, rig.settings->mix, rig.settings->outputLevel}[row.parameter];
        // The 100 frames before the change show the settled starting level, and put the change at
        // output frame 100.
        rig.call(ones, row.leftOnly ? zeros : ones, 0, 100);
        rig.send(*parameter, 0, row.value);
        // The remaining calls begin at 100, 356, 612 and 868, so the ramp has to carry on across a
        // call boundary.
        for (std::size_t from = 100; from < 1024; from += 256) {
            rig.call(ones, row.leftOnly ? zeros : ones, from, std::min<std::size_t>(256, 1024 - from));
        }
        auto const& y = rig.out[0];
        EXPECT_NEAR(y[99], row.before, 1e-6) << row.name;
        for (std::size_t i = 0; i < 480; ++i) {
            // The first frame already takes a step, and step 480 at frame 579 reaches the target.
            float const expected = row.before + (row.after - row.before) * static_cast<float>(i + 1) / 480.0f;
            ASSERT_NEAR(y[100 + i], expected, 2e-5) << row.name << " step " << i;
        }
        for (std::size_t i = 580; i < 1024; ++i) {
            ASSERT_NEAR(y[i], row.after, 1e-6) << row.name << " frame " << i;
        }
        if (row.parameter == 1) { // the mono sum reaches the right side at half level
            EXPECT_NEAR(rig.out[1][1000], 0.5f, 1e-6);
        }
    }
}

TEST(ConvolutionProcessor, SecondChangeStartsFromThePartlyRampedValue)
{
    ProcessorRig rig({}, 1024, settingsWith({0.0f, 100.0f, 0.0f, 0.0f}));
    Signal const ones(2048, 1.0f);
    float const low = std::pow(10.0f, -20.0f / 20.0f);
    rig.send(*rig.settings->outputLevel, 0, -20.0f);
    rig.send(*rig.settings->outputLevel, 240, 0.0f);
    rig.call(ones, ones, 0, 1024);
    rig.call(ones, ones, 1024, 1024);
    auto const& y = rig.out[0];
    float const middle = 1.0f + (low - 1.0f) * 240.0f / 480.0f;
    EXPECT_NEAR(y[239], middle, 1e-5);
    for (std::size_t i = 0; i < 480; ++i) {
        ASSERT_NEAR(y[240 + i], middle + (1.0f - middle) * static_cast<float>(i + 1) / 480.0f, 2e-5) << i;
    }
    // The end of the ramp lands exactly on the target, with no rounding left over from the steps.
    EXPECT_EQ(y[719], 1.0f);
    EXPECT_EQ(y[2047], 1.0f);
}

// The windows and the chunks in which the engine rests and resumes, and the
// output after resumption against the direct convolution of the whole input.
TEST(ConvolutionProcessor, RestsWhileInputAndTailAreSilent)
{
    constexpr std::uint64_t block = 64;
    constexpr std::size_t length = 3000;
    auto const h = shared(decayingNoise(length, 9));
    Matrix const m{h, nullptr, nullptr, h};
    Levels const wetOnly{0.0f, 100.0f, 100.0f, 0.0f};
    ProcessorRig rig(m, block, settingsWith(wetOnly));
    auto const e = rig.processor.engine()->schedule().maxExponent();
    // Twice the largest partition, two to the power e, plus one block. The tail window adds the
    // response length to that.
    std::uint64_t const silenceWindow = (std::uint64_t{2} << e) + block;
    EXPECT_EQ(rig.processor.silenceWindow(), silenceWindow);
    EXPECT_EQ(rig.processor.tailWindow(), silenceWindow + length);

    std::size_t const frames = 64 * 600;
    Signal x(frames, 0.0f);
    auto const noise = bursts(640, 11);
    std::copy(noise.begin(), noise.end(), x.begin());
    // The noise has gaps; a sample of 0.5 in every third place makes each of the first ten chunks
    // audible.
    for (std::size_t i = 0; i < 640; ++i) {
        x[i] = i % 3 == 0 ? 0.5f : x[i]; // audible in every chunk
    }
    std::size_t const resumeChunk = 500;
    // Exactly at the threshold, which counts as audible because the comparison is not strict. It
    // lies inside the chunk, so the engine must wake for the whole chunk.
    x[resumeChunk * block + 10] = 1e-6f; // the first audible sample after the rest
    for (std::size_t i = resumeChunk * block + 11; i < frames; ++i) {
        x[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    }

    // The counters of the rule, in whole chunks: input silent for the tail
    // window and the engine's output for the silence window.
    std::uint64_t inputSilent = 0, outputSilent = 0;
    // Zero stands for not found. That is unambiguous, as the first chunk is audible and cannot be
    // a rest.
    std::size_t firstRest = 0;
    for (std::size_t chunk = 0; chunk < resumeChunk; ++chunk) {
        rig.call(x, x, chunk * block, block);
        bool const inputAudible = std::any_of(x.begin() + chunk * block, x.begin() + (chunk + 1) * block,
                                              [](float v) { return std::fabs(v) >= 1e-6f; });
        // The state before this chunk decides whether the engine ran in it.
        bool const suspendedBefore = inputSilent >= silenceWindow + length && outputSilent >= silenceWindow;
        // The counters stop at their windows, and an audible input sets both back to zero.
        inputSilent = inputAudible ? 0 : std::min(inputSilent + block, silenceWindow + length);
        outputSilent = inputAudible ? 0 : outputSilent;
        // While the engine rests its output is not measured, so the count stays as it is. The mix
        // is wet only, so the rig's output is the engine's.
        if (!suspendedBefore || inputAudible) {
            bool const outputAudible = std::any_of(rig.out[0].end() - block, rig.out[0].end(),
                                                   [](float v) { return std::fabs(v) >= 1e-6f; });
            outputSilent = outputAudible ? 0 : std::min(outputSilent + block, silenceWindow);
        }
        bool const suspended = inputSilent >= silenceWindow + length && outputSilent >= silenceWindow;
        ASSERT_EQ(rig.processor.convolutionSuspended(), suspended) << "chunk " << chunk;
        if (suspended && firstRest == 0) {
            firstRest = chunk;
        }
    }
    ASSERT_NE(firstRest, 0u);
    // At least the tail window of silent input, and not much more.
    EXPECT_GE(firstRest * block, 640 + silenceWindow + length - block);
    // Two blocks of slack, because the rest can begin only at a chunk boundary and the output must
    // have fallen silent too.
    EXPECT_LE(firstRest * block, 640 + silenceWindow + length + 2 * block);

    // The chunk with the first audible sample must already be convolved, not the one after it.
    rig.call(x, x, resumeChunk * block, block);
    EXPECT_FALSE(rig.processor.convolutionSuspended());
    for (std::size_t chunk = resumeChunk + 1; chunk < frames / block; ++chunk) {
        rig.call(x, x, chunk * block, block);
    }
    // Covers the whole run, so stale history after the rest or a tail cut off too early would
    // exceed the tolerance.
    expectClose(rig.out, reference(m, wetOnly, x, x), "after resumption");
}

// The first block writes the normalisation's level, kept within -72..+18 dB,
// and reports it once; the gain is that level's.
TEST(ConvolutionProcessor, FirstBlockWritesTheNormalisation)
{
    struct Row {
        float normalisation;
        float written;
    };
    // A factor of 100 is +40 dB and is held at +18; 1e-5 is -100 dB and is held at -72. Zero has
    // no finite level in dB and must also end at -72.
    Row const rows[] = {{0.25f, -12.0412f}, {1.0f, 0.0f}, {100.0f, 18.0f}, {1e-5f, -72.0f}, {0.0f, -72.0f}};
    for (auto const& row : rows) {
        // Starts from -6 dB, which no row expects, so the write can be told from the starting
        // value.
        auto settings = settingsWith({-6.0f, 100.0f, 100.0f, 0.0f});
        std::valarray<double> unit(0.0, 1);
        unit[0] = 1.0;
        auto const h = shared(unit);
        ProcessorRig rig({h, nullptr, nullptr, h}, 64, settings, row.normalisation, true);
        Signal const ones(128, 1.0f);
        // Two blocks of 64 frames, so a level reported again in the second one would be counted.
        rig.run(ones, ones);
        EXPECT_NEAR(settings->inputLevel->audioValue.load(), row.written, 1e-3) << row.normalisation;
        auto const notes = rig.block.takeNotifications();
        std::size_t reports = 0;
        for (auto const& n : notes) {
            if (auto const* p = boost::variant2::get_if<RealtimeParameterChanged<DenormalisedValue<float>>>(&n)) {
                EXPECT_EQ(p->parameter, settings->inputLevel);
                EXPECT_NEAR(p->value.value, row.written, 1e-3);
                ++reports;
            }
        }
        EXPECT_EQ(reports, 1u) << row.normalisation;
        // A written level at the bottom of the range means silence, not the small gain of the
        // formula.
        float const gain = row.written <= -72.0f ? 0.0f : std::pow(10.0f, row.written / 20.0f);
        // The response is a unit impulse and the mix wet only, so input 1 comes out as the gain.
        // The tolerance grows with gains above 1, such as 7.94 for +18 dB.
        EXPECT_NEAR(rig.out[0][127], gain, 1e-5f * std::max(1.0f, gain)) << row.normalisation;
    }
}

} // namespace
} // namespace Vesk::Engine::Testing
