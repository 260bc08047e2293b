/*
 * Checks the noise and signal generators by their output at block level. GeneratorFixture holds a
 * module, its current processor and the input and output buffers; run() renders blocks and appends
 * both channels to out, so tests index samples from build() on. Noise is compared exactly with
 * NoiseReference, which repeats the recurrences from the same rand() seeds, so srand() must
 * directly precede build(). Tones are judged by zero crossings, mean, peak and comparison with a
 * second tone. Control-side values have to be set before build(), while send() and midi() put
 * events into the next block.
 */
#include "Engine/Testing/BlockFixture.h"

#include "Engine/Modules/NoiseGeneratorModule.h"
#include "Engine/Modules/SignalGeneratorModule.h"
#include "Engine/Processors/NoiseGeneratorProcessor.h"
#include "Engine/Processors/SignalGeneratorProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

constexpr std::size_t BlockSize = 128;

/// A generator module of kind M and its processor, collecting both outputs.
template <typename M>
struct GeneratorFixture {
    M module;
    std::shared_ptr<Processor> processor;
    std::unique_ptr<BlockFixture> block;
    std::array<std::vector<float>, 2> out;

    /// Configures the module: the first call, or a new block size, builds a new processor.
    void build(std::size_t blockSize = BlockSize, float sampleRate = 48000.0f)
    {
        module.updateProcessorConfiguration({sampleRate, blockSize});
        // The module keeps its processor when the configuration is unchanged, so calling build()
        // again with the same arguments continues the old one with empty outputs.
        processor = module.getProcessor();
        // A new BlockFixture is needed, since it is made for this processor and block size.
        block = std::make_unique<BlockFixture>(*processor, blockSize);
        for (auto& channel : out) {
            channel.clear();
            // Room for three seconds at 48 kHz; longer output still works but reallocates.
            channel.reserve(48000 * 3);
        }
    }
    auto const& settings() const { return *module.settings(); }
    /// A control-side value; a processor takes it up only when it is built.
    void set(BaseParameter& parameter, ParameterValue_T value) { setParameterValue(parameter, value); }
    void send(BaseParameter const& parameter, std::uint64_t time, ParameterValue_T value)
    {
        auto const& list = module.getParameters();
        auto const pin = std::find_if(list.begin(), list.end(), [&](auto const& p) { return p.get() == &parameter; });
        // A parameter's place in the module's list is its pin number. One from another module is
        // not found, and the index would then be past the last pin, so pass the fixture's own.
        block->parametersIn[static_cast<std::size_t>(pin - list.begin())].push_back(time, value);
    }
    void midi(std::uint64_t time, UniversalMidiPacket packet) { block->midiIn[0].push_back(time, packet); }
    void run(std::size_t blocks = 1, std::uint64_t frames = BlockSize)
    {
        for (std::size_t b = 0; b < blocks; ++b) {
            block->run(*processor, frames);
            for (std::size_t c = 0; c < 2; ++c) {
                // Just the rendered frames are taken, as the buffers may be longer than a short
                // block.
                auto const& buffer = block->audioOut[c];
                out[c].insert(out[c].end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frames));
            }
        }
    }
};

using Noise = GeneratorFixture<NoiseGeneratorModule>;
using Tone = GeneratorFixture<SignalGeneratorModule>;

std::uint32_t minimalStandardSeed(std::uint32_t r)
{
    // State 0 would stay 0 under multiplication, so a seed that is a multiple of 2147483647
    // becomes 1, as with std::minstd_rand.
    auto const s = r % 2147483647u;
    return s == 0 ? 1 : s;
}

/// The noise laws written out from their definitions, fed by the seeds the
/// processor draws from rand() after `srand(seed)`: the white source, the
/// selected class's source, then the generator of the seeds of class changes.
struct NoiseReference {
    NoiseReference(int noiseClass, unsigned seed) : noiseClass(noiseClass)
    {
        // The three draws must come in the processor's order: another order would give the sources
        // the wrong seeds. For classes 0 and 3 the second draw replaces the white seed set by the
        // first.
        std::srand(seed);
        white = minimalStandardSeed(static_cast<std::uint32_t>(std::rand()));
        reseedSelected(static_cast<std::uint32_t>(std::rand()));
        reseeds = minimalStandardSeed(static_cast<std::uint32_t>(std::rand()));
    }
    static std::uint32_t step(std::uint32_t& x)
    {
        // The product needs 64 bits: 2147483646 * 48271 is far beyond 32.
        x = static_cast<std::uint32_t>(std::uint64_t(x) * 48271u % 2147483647u);
        return x;
    }
    // The state runs from 1 to 2147483646, so subtracting 1 makes the smallest draw exactly -1.
    static float uniform(std::uint32_t& x) { return -1.0f + 2.0f * (static_cast<float>(step(x) - 1) * 0x1p-31f); }
    void reseedSelected(std::uint32_t s)
    {
        // Classes 0 and 3 share the white source, 1 and 2 have their own.
        if (noiseClass == 2) {
            twister.seed(s);
        } else if (noiseClass == 1) {
            pink = minimalStandardSeed(s);
        } else {
            white = minimalStandardSeed(s);
        }
    }
    /// A Noise Class change: only the new class's source restarts.
    void select(int newClass)
    {
        // The class is set first, because reseedSelected() picks the source by it. The filter
        // memory b, walk and brown stay as they are.
        noiseClass = newClass;
        reseedSelected(step(reseeds));
    }
    float next()
    {
        switch (noiseClass) {
        case 0: return uniform(white);
        case 3: return uniform(white) * 0x1p-14f;
        case 1: {
            float const w = uniform(pink);
            b[0] = 0.99886f * b[0] + 0.0555179f * w;
            b[1] = 0.99332f * b[1] + 0.0750759f * w;
            b[2] = 0.969f * b[2] + 0.153852f * w;
            b[3] = 0.8665f * b[3] + 0.3104856f * w;
            b[4] = 0.55f * b[4] + 0.5329522f * w;
            b[5] = -0.7616f * b[5] - 0.016898f * w;
            float const out = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * w) * 0.104488f;
            // Stored after the sum, so b[6] adds the previous sample's white value to the current
            // output.
            b[6] = 0.115926f * w;
            return out;
        }
        default: {
            // The twister delivers full 32-bit numbers, hence the scale 2^-32 where the other
            // sources use 2^-31.
            float const u = -1.0f + 2.0f * (static_cast<float>(twister()) * 0x1p-32f);
            // Each step is at most 1/8, and the clamp holds the walk within -1..1; from 0.95 a
            // step of 0.1 ends at 1.
            walk = std::clamp(walk + u / 8.0f, -1.0f, 1.0f);
            // Moves brown by about 0.6 % of its distance to the walk per sample.
            brown = walk + (brown - walk) * 0.9937365f;
            return brown;
        }
        }
    }

    int noiseClass;
    std::uint32_t white = 1;
    std::uint32_t pink = 5489;
    std::uint32_t reseeds = 1;
    std::mt19937 twister{5489};
    // The pink filter does not start from rest: these values have to match the processor's, as the
    // first sample is compared too.
    float b[7] = {0.322f, 0.32f, 0.46f, 0.3f, 0.286f, 0.001f, 0.066f};
    float walk = 0.0f;
    float brown = 0.0f;
};

bool negatedBitForBit(std::vector<float> const& a, std::vector<float> const& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        float const negated = -a[i];
        // Compares bytes, because == takes 0.0f and -0.0f for equal while a negated zero has a
        // different sign bit.
        if (std::memcmp(&negated, &b[i], sizeof(float)) != 0) {
            return false;
        }
    }
    return true;
}

/// Rising zero crossings per second of a 48 kHz signal, after skipping `skip` samples.
double measuredFrequency(std::vector<float> const& x, std::size_t skip)
{
    int crossings = 0;
    // Each sample is compared with its predecessor, so there are size - skip - 1 pairs; over one
    // second the count is the frequency to within about 1 Hz.
    for (std::size_t i = skip + 1; i < x.size(); ++i) {
        crossings += x[i - 1] < 0.0f && x[i] >= 0.0f;
    }
    return crossings * 48000.0 / static_cast<double>(x.size() - skip - 1);
}

std::vector<float> slice(std::vector<float> const& x, std::size_t from, std::size_t to)
{
    return {x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to)};
}

} // namespace

TEST(NoiseGenerator, ModuleItems)
{
    NoiseGeneratorModule module;
    EXPECT_EQ(module.moduleId(), "Instrument/NoiseGenerator");
    EXPECT_EQ(module.moduleCategory(), ModuleCategory::Instrument);
    EXPECT_EQ(module.getInputs()[0].id, "MI1");
    EXPECT_EQ(module.getOutputs()[0].id, "AO1");
    std::vector<std::string> ids;
    for (auto const& p : module.getParameters()) {
        ids.push_back(p->id);
    }
    // The order matters as well as the names, since a parameter's index is its input pin.
    EXPECT_EQ(ids, (std::vector<std::string>{"OnOff", "OutOfPhase", "Volume", "WaveForm"}));
    auto const& s = *module.settings();
    EXPECT_EQ(s.level->controlValue.load(), -40.0f);
    EXPECT_EQ(s.level->formatter.format(DenormalisedValue<float>{-90.0f}), "-inf");
    EXPECT_EQ(s.level->formatter.format(DenormalisedValue<float>{18.0f}), "+18.0");
    EXPECT_EQ(s.noiseClass->options, (std::vector<std::string>{"White", "Pink", "Brown", "Noise Floor"}));
    EXPECT_EQ(s.noiseClass->controlValue.load(), 1u);
    module.updateProcessorConfiguration({48000.0f, BlockSize});
    EXPECT_EQ(module.getProcessor()->name(), "Noise Generator");
}

TEST(NoiseGenerator, EachClassFollowsItsRecurrenceBitForBit)
{
    for (int noiseClass = 0; noiseClass < 4; ++noiseClass) {
        Noise f;
        f.set(*f.settings().noiseClass, static_cast<unsigned>(noiseClass));
        f.set(*f.settings().active, true);
        // 0 dB is a gain of 1, so the output is the bare noise.
        f.set(*f.settings().level, DenormalisedValue<float>{0.0f});
        unsigned const seed = 1234u + static_cast<unsigned>(noiseClass);
        std::srand(seed);
        f.build(); // the processor draws its seeds now
        f.run(8);
        // Built after the processor has drawn its seeds, because the constructor calls srand()
        // again.
        NoiseReference reference(noiseClass, seed);
        for (std::size_t i = 0; i < f.out[0].size(); ++i) {
            ASSERT_EQ(f.out[0][i], reference.next()) << "class " << noiseClass << " sample " << i;
        }
        EXPECT_EQ(f.out[1], f.out[0]) << "mono";
    }
}

TEST(NoiseGenerator, LevelActivePhaseInvertAndSilencingControllers)
{
    Noise f;
    f.set(*f.settings().noiseClass, 0u);
    f.build();
    f.run();
    EXPECT_TRUE(std::all_of(f.out[0].begin(), f.out[0].end(), [](float x) { return x == 0.0f; })) << "inactive";

    f.send(*f.settings().active, 0, true);
    f.send(*f.settings().phaseInvert, 0, true);
    f.run();
    auto const quiet = f.out[0];
    // The slices leave out the first block, which was rendered before the inversion.
    EXPECT_TRUE(negatedBitForBit(slice(f.out[0], BlockSize, 2 * BlockSize), slice(f.out[1], BlockSize, 2 * BlockSize)));
    float const peak = *std::max_element(quiet.begin() + BlockSize, quiet.end());
    EXPECT_GT(peak, 0.005f);
    EXPECT_LE(peak, 0.01f) << "-40 dB is a gain of 0.01 on white noise within -1..1";

    // A Level change and all notes off at the same frame: the change comes first, so the noise stops there.
    f.send(*f.settings().level, 40, DenormalisedValue<float>{0.0f});
    f.midi(40, controlChange(3, 123));
    // Drops the reports of earlier blocks, so that the count below covers the next one alone.
    f.block->takeNotifications();
    f.run();
    auto const block = slice(f.out[0], 2 * BlockSize, 3 * BlockSize);
    EXPECT_TRUE(std::any_of(block.begin(), block.begin() + 40, [](float x) { return x != 0.0f; }));
    EXPECT_TRUE(std::all_of(block.begin() + 40, block.end(), [](float x) { return x == 0.0f; }));
    auto const notes = f.block->takeNotifications();
    // One note though Level changed twice in the block, to 0 dB and then to silence: the final
    // value is what is reported.
    ASSERT_EQ(notes.size(), 1u);
    auto const& level = boost::variant2::get<RealtimeParameterChanged<DenormalisedValue<float>>>(notes[0]);
    EXPECT_EQ(level.parameter, f.settings().level);
    EXPECT_EQ(level.value.value, -90.0f) << "reported at the floor, inside the range";

    f.send(*f.settings().level, 0, DenormalisedValue<float>{-6.0f});
    f.run();
    EXPECT_GT(*std::max_element(f.out[0].begin() + 3 * BlockSize, f.out[0].end()), 0.05f) << "sound is back";

    f.send(*f.settings().level, 0, DenormalisedValue<float>{-90.0f});
    f.run();
    EXPECT_TRUE(std::all_of(f.out[0].begin() + 4 * BlockSize, f.out[0].end(), [](float x) { return x == 0.0f; }));
}

TEST(NoiseGenerator, ClassSwitchReseedsOnlyTheNewClassSource)
{
    Noise f;
    f.set(*f.settings().active, true);
    f.set(*f.settings().level, DenormalisedValue<float>{0.0f});
    std::srand(77);
    f.build();
    NoiseReference reference(1, 77);
    // Pink, brown, pink, brown, white: each switch restarts the new class's source,
    // while the pink filter and the brown walk go on from where they stopped.
    int const classes[] = {1, 2, 1, 2, 0};
    for (std::size_t b = 0; b < std::size(classes); ++b) {
        // Block 0 plays the default class, Pink, for which the reference was made as well.
        if (b > 0) {
            // Sent at frame 0, so the first sample of the block already comes from the new class,
            // and the reference switches before its next().
            f.send(*f.settings().noiseClass, 0, static_cast<unsigned>(classes[b]));
            reference.select(classes[b]);
        }
        f.run();
        for (std::size_t i = b * BlockSize; i < (b + 1) * BlockSize; ++i) {
            ASSERT_EQ(f.out[0][i], reference.next()) << "block " << b << " sample " << i;
        }
    }

    // The same settings keep the processor and its noise; a new block size starts afresh.
    auto const kept = f.processor;
    f.module.updateProcessorConfiguration({48000.0f, BlockSize});
    EXPECT_EQ(f.module.getProcessor(), kept);
    f.build(2 * BlockSize);
    EXPECT_NE(f.processor, kept);
}

TEST(SignalGenerator, ModuleItems)
{
    SignalGeneratorModule module;
    EXPECT_EQ(module.moduleId(), "Instrument/SignalGenerator");
    std::vector<std::string> ids;
    for (auto const& p : module.getParameters()) {
        ids.push_back(p->id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"OnOff", "OutOfPhase", "Volume", "WaveForm", "Frequency", "Detune"}));
    auto const& s = *module.settings();
    EXPECT_EQ(s.waveForm->options.back(), "Random Doublets");
    EXPECT_NEAR(s.frequency->scaler.denormalise(NormalisedValue{0.5f}).value, 1000.0f, 0.05f);
    for (auto const& [hertz, text] : {std::pair{440.0f, "440.0"}, {1000.0f, "1000"}, {1.0f, "1.000"}}) {
        // Four significant digits are shown, so the number of decimals depends on the size.
        EXPECT_EQ(s.frequency->formatter.format(DenormalisedValue<float>{hertz}), text);
    }
    EXPECT_EQ(s.detune->formatter.format(DenormalisedValue<float>{-12.34f}), "-12.3");
    EXPECT_EQ(s.detune->unit, std::optional<std::string>("cents"));
    module.updateProcessorConfiguration({48000.0f, BlockSize});
    EXPECT_EQ(module.getProcessor()->name(), "Signal Generator");
    EXPECT_EQ(module.getProcessor()->numMidiInputPins(), 1u);
    EXPECT_EQ(module.getProcessor()->numParameterInputPins(), 6u);
}

TEST(SignalGenerator, WaveformsHaveTheirPeriodAndNoDcAbove10Hz)
{
    // Waveform 7, the random doublets, is left to its own test below.
    for (unsigned waveform = 0; waveform < 7; ++waveform) {
        Tone f;
        f.set(*f.settings().active, true);
        f.set(*f.settings().phaseInvert, true);
        f.set(*f.settings().level, DenormalisedValue<float>{0.0f});
        f.set(*f.settings().waveForm, waveform);
        f.set(*f.settings().frequency, DenormalisedValue<float>{480.0f});
        f.build();
        f.run(375 + 38); // a little over one second
        // 413 blocks are 52864 samples; leaving out the first 4864 lets the DC blocker settle, and
        // the remaining 48000 hold 480 whole periods of 100 samples, so the mean is not skewed by
        // a partial one.
        std::size_t const skip = f.out[0].size() - 48000;
        EXPECT_NEAR(measuredFrequency(f.out[0], skip), 480.0, 1.0) << "waveform " << waveform;
        double sum = 0.0;
        for (std::size_t i = skip; i < f.out[0].size(); ++i) {
            sum += f.out[0][i];
        }
        EXPECT_NEAR(sum / 48000.0, 0.0, 2e-3) << "waveform " << waveform;
        EXPECT_TRUE(negatedBitForBit(f.out[0], f.out[1])) << "waveform " << waveform;
    }

    // At 10 Hz the DC blocker is off: the 70 % pulse keeps its mean of -0.4.
    Tone slow;
    slow.set(*slow.settings().active, true);
    slow.set(*slow.settings().level, DenormalisedValue<float>{0.0f});
    slow.set(*slow.settings().waveForm, 5u);
    slow.set(*slow.settings().frequency, DenormalisedValue<float>{10.0f});
    slow.build();
    // 375 blocks are 48000 samples, ten whole periods; the mean of a 70 % pulse is 1 - 2 * 0.7 =
    // -0.4.
    slow.run(375);
    double sum = 0.0;
    for (float x : slow.out[0]) {
        sum += x;
    }
    EXPECT_NEAR(sum / static_cast<double>(slow.out[0].size()), -0.4, 2e-3);
}

TEST(SignalGenerator, RandomDoubletsGiveOneImpulsePerPeriod)
{
    Tone f;
    f.set(*f.settings().active, true);
    f.set(*f.settings().level, DenormalisedValue<float>{0.0f});
    f.set(*f.settings().frequency, DenormalisedValue<float>{1000.0f});
    f.build();
    f.send(*f.settings().waveForm, 0, 7u);
    f.run(375);
    std::vector<std::size_t> impulses;
    for (std::size_t i = 0; i < f.out[0].size(); ++i) {
        if (f.out[0][i] != 0.0f) {
            impulses.push_back(i);
            EXPECT_LE(std::fabs(f.out[0][i]), 1.0f);
        }
    }
    EXPECT_NEAR(static_cast<double>(impulses.size()), 1000.0, 1.0);
    for (std::size_t k = 1; k < impulses.size(); ++k) {
        // 1000 Hz at 48 kHz is a period of 48 samples; rounding of the phase may delay an impulse
        // to the 49th.
        ASSERT_TRUE(impulses[k] - impulses[k - 1] == 48 || impulses[k] - impulses[k - 1] == 49) << k;
    }
}

TEST(SignalGenerator, PitchBendDetuneAndTheFrequencyLimit)
{
    auto measure = [](float hertz, float detune, std::optional<std::uint32_t> bend) {
        Tone f;
        f.set(*f.settings().active, true);
        f.set(*f.settings().level, DenormalisedValue<float>{0.0f});
        f.set(*f.settings().frequency, DenormalisedValue<float>{hertz});
        f.set(*f.settings().detune, DenormalisedValue<float>{detune});
        f.build();
        if (bend) {
            // The 14-bit bend goes into the top bits of a 32-bit value: 16383 << 18 is 0xFFFC0000.
            f.midi(0, midi2(14, 5, 0, *bend << 18, 2)); // group and channel do not matter
        }
        f.run(375);
        return measuredFrequency(f.out[0], 0);
    };
    EXPECT_NEAR(measure(440.0f, 0.0f, std::nullopt), 440.0, 1.0);
    EXPECT_NEAR(measure(440.0f, 0.0f, 16383u), 880.0, 1.0) << "a full bend is +12 semitones";
    EXPECT_NEAR(measure(440.0f, 0.0f, 0u), 440.0 * std::pow(2.0, -11.9985 / 12.0), 1.0);
    // 100 cents are one semitone: 440 * 1.0594631 is about 466.2 Hz.
    EXPECT_NEAR(measure(440.0f, 100.0f, std::nullopt), 440.0 * 1.0594631, 1.0);
    // At the limit the detune must make no difference, so both measurements are compared with each
    // other, exactly.
    EXPECT_EQ(measure(22000.0f, 100.0f, std::nullopt), measure(22000.0f, 0.0f, std::nullopt)) << "clamped at 22000";
    EXPECT_NEAR(measure(22000.0f, 0.0f, std::nullopt), 22000.0, 2.0) << "below the highest frequency at 48 kHz";
}

// At every sample rate, with Frequency at its maximum and with a full detune
// and bend on top, no waveform rises above its level by more than its own
// peak, and nothing is NaN or infinite. The sine, saw, square and impulses
// peak at the level; the shapes that the DC blocker shifts peak at 1 + |mean|
// (a pulse of width w has the mean 1 - 2w, the shark is half a triangle over
// a saw); the triangle's leaky integration starts from 0, and the blocker
// turns that start into up to 3 dB over the first periods.
TEST(SignalGenerator, EveryWaveformStaysAtItsLevelUpToTheHighestFrequency)
{
    constexpr float level = 0.0f; // dB
    auto const shifted = [](double mean) { return 20.0 * std::log10(1.0 + mean); };
    // Expected peaks in dB over the level: a mean of 0.5 gives 20 * log10(1.5), about 3.5, 0.4
    // about 2.9 and 0.7 about 4.6.
    double const peak[8] = {0.0, 3.0, 0.0, shifted(0.5), 0.0, shifted(0.4), shifted(0.7), 0.0}; // dB, per waveform
    for (float const rate : {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        for (bool const pushed : {false, true}) {
            for (unsigned waveform = 0; waveform < 8; ++waveform) {
                SCOPED_TRACE(::testing::Message() << rate << " Hz, waveform " << waveform
                                                  << (pushed ? ", full detune and bend" : ""));
                Tone f;
                f.set(*f.settings().active, true);
                f.set(*f.settings().level, DenormalisedValue<float>{level});
                f.set(*f.settings().waveForm, waveform);
                f.set(*f.settings().frequency, DenormalisedValue<float>{22000.0f});
                f.set(*f.settings().detune, DenormalisedValue<float>{pushed ? 100.0f : 0.0f});
                f.build(BlockSize, rate);
                if (pushed) {
                    f.midi(0, midi2(14, 0, 0, 16383u << 18, 2));
                }
                // The division rounds down and the extra block covers the rest: 22050 / 128 is
                // 172, and 173 blocks are 22144 samples.
                f.run(static_cast<std::size_t>(rate) / BlockSize + 1); // a second
                double highest = 0.0;
                for (float const x : f.out[0]) {
                    // Checked first, because std::max(highest, NaN) returns highest and a NaN
                    // would go unnoticed in the peak.
                    ASSERT_TRUE(std::isfinite(x));
                    highest = std::max(highest, std::fabs(static_cast<double>(x)));
                }
                EXPECT_LE(20.0 * std::log10(highest) - level, peak[waveform] + 0.1);
            }
        }
    }
}

TEST(SignalGenerator, GainRampOf960SamplesAndSilencingControllers)
{
    // The same tone at a fixed 0 dB is the reference for the ramped one.
    Tone fixed;
    Tone ramped;
    for (Tone* f : {&fixed, &ramped}) {
        f->set(*f->settings().active, true);
        f->set(*f->settings().level, DenormalisedValue<float>{f == &fixed ? 0.0f : -40.0f});
        f->set(*f->settings().frequency, DenormalisedValue<float>{100.0f});
        f->build();
    }
    // Sent at frame 0 of the first block, so the 960 steps of the ramp cover samples 0 to 959.
    ramped.send(*ramped.settings().level, 0, DenormalisedValue<float>{0.0f});
    fixed.run(10);
    ramped.run(10);
    for (std::size_t i = 0; i < 1280; ++i) {
        float const reference = fixed.out[0][i];
        if (i >= 959) {
            ASSERT_EQ(ramped.out[0][i], reference) << "the ramp lands exactly on 0 dB at sample 960: " << i;
        } else if (std::fabs(reference) > 0.2f) {
            // The gain rises linearly from 0.01 (-40 dB) to 1, reaching 0.505 at i = 479. Samples
            // of 0.2 and less are left out, as dividing by values near zero would magnify rounding
            // errors.
            double const gain = 0.01 + 0.99 * static_cast<double>(i + 1) / 960.0;
            ASSERT_NEAR(ramped.out[0][i] / reference, gain, 1e-4) << i;
        }
    }

    // A Level change and all sound off at the same frame: the change first, then silence at once.
    ramped.send(*ramped.settings().level, 30, DenormalisedValue<float>{-6.0f});
    ramped.midi(30, controlChange(0, 120));
    ramped.run();
    auto const block = slice(ramped.out[0], 1280, 1280 + BlockSize);
    EXPECT_TRUE(std::all_of(block.begin() + 30, block.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(ramped.settings().level->controlValue.load(), -90.0f);

    // The next Level change ramps up from silence.
    ramped.send(*ramped.settings().level, 0, DenormalisedValue<float>{0.0f});
    ramped.run(12);
    // Eleven of 960 steps from silence give a gain of about 0.0115, below the bound.
    EXPECT_LT(std::fabs(ramped.out[0][1280 + BlockSize + 10]), 0.02f);
    // 12 blocks are 1536 samples, so the ramp is over by the last 480, which are one period of 100
    // Hz.
    EXPECT_GT(*std::max_element(ramped.out[0].end() - 480, ramped.out[0].end()), 0.99f) << "a full period at 0 dB";
}

TEST(SignalGenerator, WaveformSwitchAndPausesKeepThePhase)
{
    // A square that follows three blocks of saw has the phase of a square that ran from the
    // start; once the DC blocker has forgotten the saw the two agree.
    Tone square;
    Tone switched;
    for (Tone* f : {&square, &switched}) {
        f->set(*f->settings().active, true);
        f->set(*f->settings().level, DenormalisedValue<float>{0.0f});
        f->set(*f->settings().waveForm, f == &square ? 4u : 2u);
        f->set(*f->settings().frequency, DenormalisedValue<float>{330.0f});
        f->build();
        f->run(3);
    }
    switched.send(*switched.settings().waveForm, 0, 4u);
    square.run(21);
    switched.run(21);
    for (std::size_t i = square.out[0].size() - BlockSize; i < square.out[0].size(); ++i) {
        // The last block alone is compared, within a tolerance, because the DC blocker's memory of
        // the saw fades but does not vanish at once.
        ASSERT_NEAR(switched.out[0][i], square.out[0][i], 1e-4f) << i;
    }

    // Inactive blocks are silent and the tone goes on where it stopped.
    Tone paused;
    Tone running;
    for (Tone* f : {&paused, &running}) {
        f->set(*f->settings().active, true);
        f->set(*f->settings().level, DenormalisedValue<float>{0.0f});
        f->set(*f->settings().waveForm, 1u);
        f->build();
        f->run();
    }
    // Switched off for the second block and on again for the third.
    paused.send(*paused.settings().active, 0, false);
    paused.run();
    paused.send(*paused.settings().active, 0, true);
    paused.run();
    running.run();
    EXPECT_TRUE(std::all_of(paused.out[0].begin() + BlockSize, paused.out[0].begin() + 2 * BlockSize,
                            [](float x) { return x == 0.0f; }));
    // The third block of the paused tone equals the second of the running one exactly, so an
    // inactive block advances neither the phase nor the waveform's other state.
    EXPECT_EQ(slice(paused.out[0], 2 * BlockSize, 3 * BlockSize), slice(running.out[0], BlockSize, 2 * BlockSize));
}

TEST(Generators, ProcessingDoesNotAllocate)
{
    Noise noise;
    Tone tone;
    noise.set(*noise.settings().active, true);
    tone.set(*tone.settings().active, true);
    noise.build();
    tone.build();
    // One block each before the guard, so that first-use allocations are not counted.
    noise.run();
    tone.run();
    // The guarded block has to go through a class switch, silencing, a waveform switch, a level
    // change and a pitch bend. The events are queued before the guard because the lists may
    // allocate.
    noise.send(*noise.settings().noiseClass, 10, 2u);
    noise.midi(20, controlChange(1, 123));
    tone.send(*tone.settings().waveForm, 10, 7u);
    tone.send(*tone.settings().level, 11, DenormalisedValue<float>{-3.0f});
    tone.midi(20, midi2(14, 0, 0, 0x12345678u));
    Morvel::Testing::NoAllocationGuard guard;
    noise.block->run(*noise.processor, BlockSize);
    tone.block->run(*tone.processor, BlockSize);
    // A block of 0 frames is covered as well.
    tone.block->run(*tone.processor, 0);
    EXPECT_EQ(guard.allocations(), 0u);
}
