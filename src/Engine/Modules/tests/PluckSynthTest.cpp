/*
 * Checks a plucked-string synth, from its parameter table to the last sample of a released note.
 * Pluck builds the module, queues MIDI and parameter events for the next block and records the
 * left output, so a test sends first and then runs. Slots, which hold a voice's note and channel,
 * are checked apart from the sound, because a slot can be freed before its voice has finished
 * ringing. The final test puts the synth between a scripted source and a recorder in a processor
 * graph and compares its output bit for bit with a synth run on its own.
 */
#include "SynthTestSupport.h"

#include "Engine/Modules/PluckSynthModule.h"
#include "Engine/Processing.h"
#include "Engine/Processors/PluckSynthProcessor.h"
#include "Logging/Logging.h"

#include "Morvel/Testing/AllocationTrap.h"
#include "Morvel/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

constexpr std::size_t BlockSize = 128;
constexpr float SampleRate = 48000.0f;

/// A configured pluck synth: its processor, its MIDI and parameter inputs, and
/// the left output recorded (the right one is checked to be equal).
struct Pluck {
    // A voice count has to be set before the first configuration, when it is only stored; the
    // processor is then built once, with the right number of voices. Without one the module's
    // default of 24 applies.
    explicit Pluck(std::optional<int> voices = std::nullopt)
    {
        if (voices) {
            auto& property = static_cast<RangeProperty<int>&>(*module.getProperties().front());
            property.changeProperty(*voices, sinks.context(module, property));
        }
        module.updateProcessorConfiguration({SampleRate, BlockSize});
        processor = std::static_pointer_cast<WavetableGeneratorProcessor>(module.getProcessor());
        block = std::make_unique<BlockFixture>(*processor, BlockSize);
        // Four seconds of room, so that recording does not allocate while a test counts
        // allocations around run.
        out.reserve(48000 * 4);
    }
    KarplusStrongGeneratorModuleSettings const& settings() const { return *module.settings(); }
    KarplusStrongWavesynth const& synth() const { return processor->synth(); }
    void send(BaseParameter const& parameter, ParameterValue_T value, std::uint64_t time = 0)
    {
        block->parametersIn[pinOf(settings().parameters, parameter)].push_back(time, value);
    }
    void midi(UniversalMidiPacket packet, std::uint64_t time = 0) { block->midiIn[0].push_back(time, packet); }
    // ASSERT_EQ returns from the function it stands in, which must therefore return void. A
    // mismatch ends this call with out cut short, but the calling test carries on.
    void run(std::size_t blocks = 1)
    {
        for (std::size_t b = 0; b < blocks; ++b) {
            block->run(*processor, BlockSize);
            auto const& left = block->audioOut[0];
            auto const& right = block->audioOut[1];
            for (std::size_t i = 0; i < BlockSize; ++i) {
                ASSERT_EQ(left[i], right[i]);
                out.push_back(left[i]);
            }
        }
    }
    // Cuts down to whole blocks: 0.5 s is 187.5 blocks, so 187 run and out gains 23936 samples.
    // Tests that need the exact position read out.size().
    void runFor(double seconds) { run(static_cast<std::size_t>(seconds * SampleRate / BlockSize)); }
    // A note of -1 marks a free slot. Zero busy voices does not mean silence, as a freed slot's
    // voice may still be decaying.
    std::size_t busyVoices() const
    {
        std::size_t n = 0;
        for (std::size_t i = 0; i < synth().voiceCount(); ++i) {
            n += synth().slot(i).note != -1;
        }
        return n;
    }

    KarplusStrongGeneratorModule module;
    RecordingSinks sinks;
    std::shared_ptr<WavetableGeneratorProcessor> processor;
    std::unique_ptr<BlockFixture> block;
    std::vector<float> out;
};

UniversalMidiPacket noteOff(std::uint32_t channel, std::uint32_t note) { return midi2(8, channel, note, 0); }
// Shifts the 14-bit value to the top of the 32-bit field, so the centre, 8192, becomes 0x80000000.
UniversalMidiPacket bend(std::uint32_t channel, std::uint32_t value14) { return midi2(14, channel, 0, value14 << 18); }

// The end is clamped to the recording, and an empty range gives 0, so a test for silence needs a
// start that lies inside it.
double peak(std::vector<float> const& x, std::size_t from, std::size_t to)
{
    double p = 0.0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) {
        p = std::max(p, double{std::abs(x[i])});
    }
    return p;
}

} // namespace

TEST(PluckModule, ParametersAndPropertyFollowTheTable)
{
    struct Row {
        char const* name;
        char const* id;
        ParameterType type;
        float minimum, maximum, value;
        // No value and an empty string are different here: Resonance has no unit at all, while
        // Offset has an empty one.
        std::optional<std::string> unit;
        std::optional<float> mid; ///< at normalised 0.5, for float parameters
        char const* minText;
        char const* maxText;
    };
    using T = ParameterType;
    // The midpoint tells the scaling apart: Volume gives -21, the linear middle of -60 and 18,
    // while Attack gives 100 out of 1000 and Release 1000 out of 10000, so both are stretched at
    // the low end.
    std::vector<Row> const rows{
        {"Pluck mode", "PLUCKMODE", T::Enumeration, 0, 7, 0, std::nullopt, std::nullopt, "White Round Robin", "Spike"},
        {"Resonance", "TRANSIENTRESO", T::Continuous, 0, 100, 25, std::nullopt, 50.0f, "0.0", "100.0"},
        {"Offset", "TRANSIENTFREQ", T::Continuous, -36, 36, 12, "", 0.0f, "-36.0", "+36.0"},
        {"Attack", "SWELL", T::Continuous, 0, 1000, 0, "ms", 100.0f, "0", "1000"},
        {"Excitation", "ENERGY", T::Continuous, 0, 100, 0, "", 50.0f, "0.0", "100.0"},
        {"Hold", "DECAY", T::Continuous, 0, 100, 100, "", 50.0f, "0.0", "100.0"},
        {"Damper", "DAMPER", T::Continuous, 0, 100, 50, "%", 50.0f, "0.0", "100.0"},
        {"Release", "RELEASE", T::Continuous, 0, 10000, 50, "ms", 1000.0f, "0", "10000"},
        {"Fine Tune", "DETUNE", T::Integral, -200, 200, 0, "cents", std::nullopt, "-200", "200"},
        {"Interval", "TRANSPOSE", T::Integral, -24, 24, 0, "", std::nullopt, "-24", "24"},
        {"Volume", "LEVEL", T::Continuous, -60, 18, -6, "dB", -21.0f, "-60.0", "+18.0"},
        {"Dynamic Range", "DYNKEYRNG", T::Continuous, -72, 0, -36, "dB", -36.0f, "-72.0", "+0.0"},
    };
    KarplusStrongGeneratorModule module;
    auto const& list = module.getParameters();
    ASSERT_EQ(list.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        auto const& parameter = *list[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(parameter.name, row.name);
        EXPECT_EQ(parameter.id, row.id);
        ASSERT_EQ(parameter.type, row.type);
        if (row.type == T::Continuous) {
            auto const& p = static_cast<FloatParameter const&>(parameter);
            EXPECT_EQ(p.scaler.range().min, row.minimum);
            EXPECT_EQ(p.scaler.range().max, row.maximum);
            EXPECT_EQ(p.controlValue.load(), row.value);
            EXPECT_EQ(p.unit, row.unit);
            EXPECT_NEAR(p.scaler.denormalise(NormalisedValue{0.5f}).value, *row.mid, 1e-3f);
            EXPECT_EQ(p.formatter.format(DenormalisedValue<float>{row.minimum}), row.minText);
            EXPECT_EQ(p.formatter.format(DenormalisedValue<float>{row.maximum}), row.maxText);
        } else if (row.type == T::Integral) {
            auto const& p = static_cast<IntegerParameter const&>(parameter);
            EXPECT_EQ(p.minimum, row.minimum);
            EXPECT_EQ(p.maximum, row.maximum);
            EXPECT_EQ(p.controlValue.load(), row.value);
            EXPECT_EQ(p.unit, row.unit);
            EXPECT_EQ(p.formatter.format(p.minimum), row.minText);
            EXPECT_EQ(p.formatter.format(p.maximum), row.maxText);
        } else {
            auto const& p = static_cast<EnumParameter const&>(parameter);
            EXPECT_EQ(p.options, (std::vector<std::string>{"White Round Robin", "White Fixed", "Pink", "Brown",
                                                           "Triangle", "Saw", "Square", "Spike"}));
            EXPECT_EQ(p.formatter.format(0u), row.minText);
            EXPECT_EQ(p.formatter.format(7u), row.maxText);
        }
    }
    ASSERT_EQ(module.getProperties().size(), 1u);
    auto const& voices = static_cast<RangeProperty<int> const&>(*module.getProperties().front());
    EXPECT_EQ(voices.id, "MaxVoices");
    EXPECT_EQ(voices.name, "MaxVoices");
    EXPECT_EQ(voices.value, 24);
    EXPECT_EQ(voices.minimum, 1);
    EXPECT_EQ(voices.maximum, 10000);
    EXPECT_EQ(voices.unit, "");
    EXPECT_EQ(module.getInputs().at(0).id, "MI1");
    EXPECT_EQ(module.getOutputs().at(0).id, "AO1");
}

TEST(PluckModule, MaxVoicesRebuildsOnlyForANewCountOnceConfigured)
{
    KarplusStrongGeneratorModule module;
    RecordingSinks sinks;
    auto& property = static_cast<RangeProperty<int>&>(*module.getProperties().front());
    auto change = [&](int value) { return property.changeProperty(value, sinks.context(module, property)); };

    EXPECT_EQ(module.getProcessor(), nullptr);
    EXPECT_TRUE(change(8));
    EXPECT_EQ(module.getProcessor(), nullptr) << "before the first configuration the count is only stored";
    EXPECT_EQ(module.maxVoices(), 8u);

    module.updateProcessorConfiguration({SampleRate, BlockSize});
    auto const first = module.getProcessor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(static_cast<WavetableGeneratorProcessor&>(*first).synth().voiceCount(), 8u);
    module.updateProcessorConfiguration({SampleRate, BlockSize});
    EXPECT_EQ(module.getProcessor(), first) << "the same settings keep the processor";

    sinks.clear();
    // Setting the count it already has succeeds but reports nothing and keeps the processor.
    EXPECT_TRUE(change(8));
    EXPECT_TRUE(sinks.changes.records.empty());
    EXPECT_EQ(module.getProcessor(), first);

    // A new count rebuilds at once with the stored settings, which is why the same configuration
    // afterwards keeps the result and a new sample rate does not.
    EXPECT_TRUE(change(12));
    ASSERT_EQ(sinks.changes.records.size(), 1u);
    EXPECT_EQ(sinks.changes.records[0].getIf<PropertyChanged<int>>()->value, 12);
    auto const second = module.getProcessor();
    EXPECT_NE(second, first);
    EXPECT_EQ(static_cast<WavetableGeneratorProcessor&>(*second).synth().voiceCount(), 12u);
    module.updateProcessorConfiguration({SampleRate, BlockSize});
    EXPECT_EQ(module.getProcessor(), second);
    module.updateProcessorConfiguration({44100.0f, BlockSize});
    EXPECT_NE(module.getProcessor(), second);

    // A preset asking for far more voices than any processor needs.
    Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
    // Two limits act in turn: the property clamps 20000 to its maximum of 10000, which maxVoices
    // also reports, and the processor is then built with just MaxAllocatedVoices voices, with one
    // warning logged.
    EXPECT_TRUE(change(20000));
    EXPECT_EQ(property.value, 10000);
    EXPECT_EQ(module.maxVoices(), 10000u);
    EXPECT_EQ(static_cast<WavetableGeneratorProcessor&>(*module.getProcessor()).synth().voiceCount(),
              KarplusStrongGeneratorModule::MaxAllocatedVoices);
    EXPECT_EQ(log.count("WARN"), 1u);
}

TEST(PluckProcessor, TheWhiteTableIsFilledOnceFromMersenneTwisterSeed2)
{
    Pluck pluck;
    auto const& table = KsStyleGenerator::whiteTable();
    ASSERT_EQ(table.size(), KsStyleGenerator::WhiteTableLength);
    std::mt19937 reference(2);
    for (std::size_t k = 0; k < 1000; ++k) {
        // Each 32-bit draw is scaled to between 0 and 1 and then to between -2 and 2; a draw of
        // 0x80000000 gives 0.5 * 4 - 2 = 0. The comparison is exact, so the rounding of the float
        // operations matters.
        EXPECT_EQ(table[k], static_cast<float>(reference()) * 0x1p-32f * 4.0f - 2.0f) << k;
    }
    float const* before = table.data();
    // A second call with another seed must change nothing. The first entry is compared with a
    // fresh generator, because the data pointer alone would not reveal a refill in place.
    KsStyleGenerator::prefillRandomOnce(7);
    EXPECT_EQ(table.data(), before);
    EXPECT_EQ(table[0], static_cast<float>(std::mt19937(2)()) * 0x1p-32f * 4.0f - 2.0f);
}

TEST(PluckProcessor, NotesPlayInTuneAcrossTheKeyboardAtAnyDamper)
{
    for (float damper : {50.0f, 0.0f, 100.0f}) {
        for (std::uint32_t note = 28; note <= 96; note += 4) {
            SCOPED_TRACE(::testing::Message() << "note " << note << ", Damper " << damper);
            Pluck pluck;
            pluck.send(*pluck.settings().pluckMode, 1u); // "White Fixed": the same attack every run
            pluck.send(*pluck.settings().damper, DenormalisedValue<float>{damper});
            pluck.midi(noteOn(0, note, 0xFFFF), 1);
            pluck.runFor(0.5);
            auto const& voice = pluck.synth().voice(0);
            EXPECT_GE(voice.loopLength(), KsStyleGenerator::MinLength);
            EXPECT_LE(voice.loopLength(), KsStyleGenerator::MaxLength - 1);
            // Equal temperament with note 69 at 440 Hz: the lowest note in this loop, 28, is about
            // 41.2 Hz.
            double const expected = 440.0 * std::pow(2.0, (static_cast<double>(note) - 69.0) / 12.0);
            // Measured from 0.1 s to 0.3 s, past the onset. The error is then expressed in cents,
            // 1200 to the octave, so one tolerance fits every pitch.
            double const measured = measuredFrequency(pluck.out, 4800, 14400, expected);
            // Within a cent at Damper 0 and 50; the strongest damping leaves the
            // lowest notes a few cents sharp (6.7 at note 28).
            double const tolerance = damper < 100.0f ? 5.0 : 8.0;
            EXPECT_NEAR(1200.0 * std::log2(measured / expected), 0.0, tolerance) << measured << " Hz";
        }
    }
    // Below about 38.4 Hz the loop is at its longest and the step keeps the pitch.
    Pluck low;
    // Note 20 is about 26 Hz, below that limit, so the length is pinned at its maximum and the
    // increment has to shrink to reach the pitch.
    low.midi(noteOn(0, 20, 0xFFFF));
    low.run();
    EXPECT_EQ(low.synth().voice(0).loopLength(), KsStyleGenerator::MaxLength - 1);
    EXPECT_LT(low.synth().voice(0).increment(), 8.0f);
}

TEST(PluckProcessor, EnvelopesAndHold)
{
    {
        Pluck pluck; // Attack 0: full level from the first frame
        pluck.midi(noteOn(0, 69, 0xFFFF));
        pluck.run();
        EXPECT_EQ(pluck.synth().voice(0).amplitude(), 1.0f);
        EXPECT_EQ(pluck.synth().voice(0).envelope(), KsStyleGenerator::Envelope::Sustain);
    }
    {
        Pluck pluck; // Release 0: silent and free at once
        pluck.send(*pluck.settings().release, DenormalisedValue<float>{0.0f});
        pluck.midi(noteOn(0, 69, 0xFFFF));
        pluck.run();
        // The note-off falls on frame 10 of the second block, and from the frame after it the
        // output must be exactly zero.
        pluck.midi(noteOff(0, 69), 10);
        pluck.run(2);
        EXPECT_EQ(pluck.busyVoices(), 0u);
        EXPECT_EQ(peak(pluck.out, BlockSize + 11, pluck.out.size()), 0.0);
    }
    {
        Pluck pluck; // Hold 100 sustains until the note-off; Hold 0 dies after about one pass
        pluck.midi(noteOn(0, 57, 0xFFFF));
        pluck.runFor(1.0);
        EXPECT_GT(peak(pluck.out, 44000, 48000), 0.01);
        Pluck dead;
        // Note 57 is 220 Hz, a pass of about 218 samples: the first 200 samples must sound, and
        // from sample 2000, some nine passes in, nothing above 1e-4 may be left.
        dead.send(*dead.settings().hold, DenormalisedValue<float>{0.0f});
        dead.midi(noteOn(0, 57, 0xFFFF));
        dead.runFor(0.25);
        EXPECT_GT(peak(dead.out, 0, 200), 0.01);
        EXPECT_LT(peak(dead.out, 2000, dead.out.size()), 1e-4);
        EXPECT_EQ(dead.busyVoices(), 1u) << "a voice is freed by its release, never by the string dying";
    }
    {
        // Velocity 0 sounds like velocity 1 (identical attacks with "White Fixed").
        Pluck zero, one;
        for (auto* p : {&zero, &one}) {
            p->send(*p->settings().pluckMode, 1u);
        }
        zero.midi(noteOn(0, 60, 0));
        // MIDI 2.0 velocities have 16 bits, and a 7-bit velocity of 1 shifted to the top is 1 << 9
        // = 512. The two recordings must match exactly, so velocity 0 is neither silent nor a
        // note-off here.
        one.midi(noteOn(0, 60, 1u << 9));
        zero.run(10);
        one.run(10);
        EXPECT_EQ(zero.out, one.out);
        EXPECT_GT(peak(zero.out, 0, zero.out.size()), 0.0);
    }
}

// A released voice plays its release ramp and then what its DC blocker still
// holds, which decays at the blocker's 20 Hz pole: it ends at silence, without
// a step, in every pluck mode. The slot is free when the ramp ends; the synth
// stays awake while the voice still sounds and rests once it is silent.
TEST(PluckProcessor, AReleasedVoiceEndsAtSilenceInEveryMode)
{
    // The factor by which a one-pole filter at 20 Hz decays per frame: exp(-0.002618), about
    // 0.9974, or a time constant of some 382 frames.
    double const pole = std::exp(-2.0 * std::numbers::pi * 20.0 / SampleRate);
    std::size_t const rampEnd = 2400; // frames after the note-off: 50 ms, the default release
    for (std::uint32_t mode = 0; mode < 8; ++mode) {
        for (std::uint32_t note : {60u, 64u, 67u}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", note " << note);
            Pluck pluck;
            pluck.send(*pluck.settings().pluckMode, mode);
            pluck.send(*pluck.settings().volume, DenormalisedValue<float>{0.0f}); // the output is the voice's own
            pluck.midi(noteOn(0, note, 0xFFFF));
            pluck.runFor(0.5);
            // A whole number of blocks has run, so off is a block start and (last - off) /
            // BlockSize below counts blocks correctly.
            std::size_t const off = pluck.out.size();
            pluck.midi(noteOff(0, note));
            std::vector<BlockRest> rests;
            for (int b = 0; b < 200; ++b) {
                pluck.run();
                rests.push_back(pluck.block->rest);
            }
            auto const& out = pluck.out;
            auto const lastSound = std::find_if(out.rbegin(), out.rend(), [](float x) { return x != 0.0f; });
            ASSERT_NE(lastSound, out.rend());
            // Turns the reverse iterator into an index: if sample 6 of 10 is the last that sounds,
            // rend - lastSound is 7 and last is 6.
            std::size_t const last = static_cast<std::size_t>(out.rend() - lastSound) - 1;
            ASSERT_GE(last, off + rampEnd - 1);
            // The decay is cut to exact zero at some point, and this bounds the step that leaves
            // to -100 dBFS.
            EXPECT_LT(std::abs(out[last]), 1e-5f) << 20.0 * std::log10(std::abs(out[last])) << " dBFS";
            EXPECT_EQ(pluck.busyVoices(), 0u);
            // Past the ramp each frame must be the one before times the pole, which rules out a
            // click or any remaining string sound. The tolerance is relative, so it stays strict
            // as the level falls.
            for (std::size_t n = off + rampEnd; n <= last; ++n) {
                ASSERT_NEAR(out[n], pole * out[n - 1], 1e-6 * std::abs(out[n - 1])) << "frame " << n - off;
            }
            std::size_t const lastBlock = (last - off) / BlockSize;
            ASSERT_LT(lastBlock + 1, rests.size());
            // The synth may not fall asleep before its last sounding block, nor stay awake a block
            // longer than that: the next one must report Asleep.
            for (std::size_t b = 0; b <= lastBlock; ++b) {
                ASSERT_EQ(rests[b], BlockRest::Busy) << "block " << b;
            }
            EXPECT_EQ(rests[lastBlock + 1], BlockRest::Asleep);
        }
    }
}

// A note that takes a voice while its blocker still decays lets that decay
// ring on under the new note: one voice sounds as two voices would.
TEST(PluckProcessor, ANoteTakingADecayingVoiceKeepsItsDecay)
{
    // Constructing a synth draws from rand(), so the generator is seeded again before the second
    // one.
    std::srand(7);
    Pluck one(1);
    std::srand(7); // the same excitation starts for both
    Pluck two(2);
    for (auto* p : {&one, &two}) {
        p->send(*p->settings().pluckMode, 5u); // "Saw": no noise source of a voice's own
        p->midi(noteOn(0, 60, 0xFFFF));
        p->runFor(0.2);
        p->midi(noteOff(0, 60));
        // 19 blocks are 2432 frames, just past the 2400-frame ramp.
        p->run(19); // the ramp has ended: the blocker's decay rings
        p->midi(noteOn(0, 67, 0xFFFF), 100);
        p->run(30);
    }
    ASSERT_EQ(two.synth().slot(1).note, 67) << "two voices: the new note has its own";
    ASSERT_EQ(one.out.size(), two.out.size());
    double peakDifference = 0.0;
    for (std::size_t n = 0; n < one.out.size(); ++n) {
        peakDifference = std::max(peakDifference, double{std::abs(one.out[n] - two.out[n])});
    }
    // With two voices the old decay and the new note are summed from separate voices, so a
    // near-zero difference means that the single voice neither cut nor reset its decay when it was
    // reused.
    EXPECT_LT(peakDifference, 1e-5);
}

// All Sound Off silences a released voice whose ramp has ended, its slot
// already free, as it silences a held one; All Notes Off lets it decay on.
TEST(PluckProcessor, AllSoundOffSilencesAReleasedVoiceStillDecayingInEveryMode)
{
    for (std::uint32_t mode = 0; mode < 8; ++mode) {
        for (std::uint32_t controller : {120u, 123u}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", controller " << controller);
            Pluck pluck;
            pluck.send(*pluck.settings().pluckMode, mode);
            pluck.send(*pluck.settings().volume, DenormalisedValue<float>{0.0f});
            pluck.midi(noteOn(0, 60, 0xFFFF));
            pluck.runFor(0.5);
            pluck.midi(noteOff(0, 60));
            pluck.run(19); // past the 50 ms ramp: only the blocker's remainder sounds
            ASSERT_EQ(pluck.busyVoices(), 0u);
            ASSERT_NE(pluck.out.back(), 0.0f) << "the remainder still decays";
            // Frame 0 of the next block, so with controller 120 everything recorded from here must
            // be exactly zero.
            pluck.midi(controlChange(0, controller), 0);
            std::size_t const from = pluck.out.size();
            pluck.run(2);
            auto const loudest = std::transform_reduce(pluck.out.begin() + static_cast<std::ptrdiff_t>(from),
                                                       pluck.out.end(), 0.0f,
                                                       [](float a, float b) { return std::max(a, b); },
                                                       [](float x) { return std::abs(x); });
            if (controller == 120) {
                EXPECT_EQ(loudest, 0.0f);
                EXPECT_EQ(pluck.block->rest, BlockRest::Asleep);
            } else {
                EXPECT_GT(loudest, 0.0f) << "All Notes Off only releases";
            }
        }
    }
}

TEST(PluckProcessor, VoiceSearchStealingBendAndControllers)
{
    Pluck pluck(3);
    pluck.midi(noteOn(0, 60, 0xFFFF));
    pluck.midi(noteOn(0, 60, 0xFFFF)); // the same note twice takes two voices
    pluck.midi(noteOn(1, 64, 0xFFFF));
    pluck.run();
    EXPECT_EQ(pluck.busyVoices(), 3u);
    EXPECT_EQ(pluck.synth().nextVoice(), 0u);

    pluck.midi(noteOn(2, 67, 0xFFFF)); // all busy: the voice at the next-voice index is taken
    pluck.run();
    EXPECT_EQ(pluck.synth().slot(0).note, 67);
    EXPECT_EQ(pluck.synth().nextVoice(), 1u);

    pluck.midi(noteOff(0, 60)); // releases the first match from the next-voice index: slot 1
    pluck.run();
    // A note-off clears the channel to -1 at once, which separates the released voice from its
    // channel's bends, while the slot itself is freed only when the ramp ends.
    EXPECT_EQ(pluck.synth().slot(1).channel, -1);
    EXPECT_EQ(pluck.synth().voice(1).envelope(), KsStyleGenerator::Envelope::Release);

    float const before1 = pluck.synth().voice(1).increment();
    float const before2 = pluck.synth().voice(2).increment();
    // 16383 is 8191 steps above the centre at 200 / 8192 cents each, so 199.98 cents, a factor of
    // about 1.122.
    pluck.midi(bend(1, 16383)); // +200 cents on channel 1 only
    pluck.run();
    EXPECT_EQ(pluck.synth().voice(1).increment(), before1) << "a released voice follows no bend";
    EXPECT_NEAR(pluck.synth().voice(2).increment() / before2, std::exp2((16383.0 - 8192.0) * 0.0244140625 / 1200.0),
                1e-6);

    // Sent on channel 0, yet the voice on channel 1 is released too: the controller acts on the
    // whole synth. Unlike a note-off, this leaves the slot's channel in place.
    pluck.midi(controlChange(0, 123)); // All Notes Off: releases, channels kept
    pluck.run();
    EXPECT_EQ(pluck.synth().voice(2).envelope(), KsStyleGenerator::Envelope::Release);
    EXPECT_EQ(pluck.synth().slot(2).channel, 1);
    pluck.midi(controlChange(0, 120)); // All Sound Off: every voice off and free
    pluck.run();
    EXPECT_EQ(pluck.busyVoices(), 0u);
}

TEST(PluckProcessor, AVolumeChangeRampsOver2400Samples)
{
    Pluck pluck;
    float const start = pluck.synth().currentGain();
    EXPECT_FLOAT_EQ(start, std::pow(10.0f, -6.0f / 20.0f));
    pluck.send(*pluck.settings().volume, DenormalisedValue<float>{6.0f});
    // 1152 of 2400 samples is 0.48 of the way, from about 0.501 (-6 dB) towards 1.995 (+6 dB), so
    // the gain is near 1.218.
    pluck.run(9); // 1152 samples into the ramp
    float const mid = pluck.synth().currentGain();
    float const target = std::pow(10.0f, 6.0f / 20.0f);
    EXPECT_NEAR(mid, start + (target - start) * 1152.0f / 2400.0f, 1e-4f);
    pluck.send(*pluck.settings().volume, DenormalisedValue<float>{-60.0f}); // restarts from the current gain
    // The new ramp again takes the full 2400 samples from wherever the gain was. After 2304 of
    // them 4 percent of the way is left, a gain of about 0.050.
    pluck.run(18);
    EXPECT_NEAR(pluck.synth().currentGain(), mid + (0.001f - mid) * 2304.0f / 2400.0f, 1e-4f);
    // The ramp ends inside this block, and the gain must then equal the target exactly, with no
    // rounding error left from the steps.
    pluck.run(1);
    EXPECT_EQ(pluck.synth().currentGain(), std::pow(10.0f, -60.0f / 20.0f));
}

TEST(PluckProcessor, ThePitchLimitKeepsExtremeNotesFinite)
{
    Pluck pluck;
    // Together with the fine tune this asks for 26 semitones above note 127, or 56320 Hz, which is
    // above the 24 kHz that can be represented at this sample rate.
    pluck.send(*pluck.settings().interval, 24);
    pluck.send(*pluck.settings().fineTune, 200);
    pluck.send(*pluck.settings().damper, DenormalisedValue<float>{100.0f});
    pluck.midi(noteOn(0, 127, 0xFFFF), 1);
    pluck.run(50);
    for (float x : pluck.out) {
        ASSERT_TRUE(std::isfinite(x));
    }
    EXPECT_LE(pluck.synth().voice(0).increment(), KsStyleGenerator::MinLength + 1.0f);
    EXPECT_GT(pluck.synth().voice(0).increment(), 0.0f);
}

TEST(PluckProcessor, ProcessingAllocatesNothingAndCallsNoRand)
{
    std::srand(1234);
    Pluck pluck(24);
    // Both synths are built from the same seed, so after the second construction rand() stands at
    // the same place as here. If a later block drew a number, the value read at the end would
    // differ from this one.
    int const afterConstruction = std::rand();
    std::srand(1234);
    Pluck again(24);
    for (auto const& parameter : again.settings().parameters) {
        (void)parameter;
    }
    Morvel::Testing::NoAllocationGuard guard;
    // 40 notes for 24 voices, on all 16 channels and at rising frames, so voice stealing is
    // measured as well.
    for (std::uint32_t i = 0; i < 40; ++i) {
        again.midi(noteOn(i % 16, 40 + i, 0xFFFF), i);
    }
    again.send(*again.settings().pluckMode, 0u);
    again.run(20);
    // With a release of 0 the voices end at once, which brings the freeing of slots under the
    // guard too.
    again.send(*again.settings().release, DenormalisedValue<float>{0.0f});
    again.midi(controlChange(0, 123));
    again.run(2);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
    EXPECT_EQ(std::rand(), afterConstruction) << "the audio thread draws no rand()";
}

namespace {

/// Sends the MIDI and parameter events scheduled for each block (MIDI on pin
/// 0, parameters on pins 0 and 1) and is quiet in blocks without any.
class ScheduledSource final : public Processor {
public:
    struct Midi {
        std::size_t block;
        std::uint64_t time;
        UniversalMidiPacket packet;
    };
    struct Parameter {
        std::size_t block;
        std::uint32_t pin;
        std::uint64_t time;
        ParameterValue_T value;
    };

    ScheduledSource(std::vector<Midi> midi, std::vector<Parameter> parameters)
        : m_midi(std::move(midi)), m_parameters(std::move(parameters))
    {
    }
    std::uint32_t numMidiOutputPins() const override { return 1; }
    std::uint32_t numParameterOutputPins() const override { return 2; }
    std::string name() const override { return "source"; }
    // The schedule advances by one per call, so the source has to be run in every block. It
    // reports Quiet and not Asleep when it has nothing to send, since a sleeping processor is
    // skipped and would lose count of the blocks.
    void process(ProcessingInfo const& info) noexcept override
    {
        bool sent = false;
        for (auto const& m : m_midi) {
            if (m.block == m_block) {
                (*info.midiOutputs)[0].buffer->push_back(m.time, m.packet);
                sent = true;
            }
        }
        for (auto const& p : m_parameters) {
            if (p.block == m_block) {
                (*info.parameterOutputs)[p.pin].buffer->push_back(p.time, p.value);
                sent = true;
            }
        }
        info.rest = sent ? BlockRest::Busy : BlockRest::Quiet;
        ++m_block;
    }

private:
    std::vector<Midi> m_midi;
    std::vector<Parameter> m_parameters;
    std::size_t m_block = 0;
};

/// Records its two audio inputs and whether the engine said they were quiet.
class RecordingSink final : public Processor {
public:
    // All room is taken up front, because process runs under the allocation guard.
    explicit RecordingSink(std::size_t blocks) { left.reserve(blocks * BlockSize); quiet.reserve(blocks); }
    std::uint32_t numAudioInputPins() const override { return 2; }
    std::string name() const override { return "sink"; }
    void process(ProcessingInfo const& info) noexcept override
    {
        auto const& in = *info.audioInputs;
        for (std::size_t i = 0; i < info.numFrames; ++i) {
            left.push_back((*in[0].buffer)[i]);
            rightMatches = rightMatches && (*in[1].buffer)[i] == (*in[0].buffer)[i];
        }
        quiet.push_back(info.inputsQuiet);
        info.rest = BlockRest::Quiet;
    }

    std::vector<float> left;
    std::vector<bool> quiet;
    bool rightMatches = true;
};

} // namespace

// In an engine the synth sleeps while no voice sounds and nothing comes in,
// and the engine skips it; a block with events wakes it. Against the same synth run every block with the
// same events: a release time sent while it sleeps, a note-on after 300
// silent blocks (heard in its own block from its own sample), the note's
// release tail after the note-off, a volume change while it sleeps (its ramp
// keeps it awake) and all sound off; the engine's output is the same sample
// for sample.
TEST(PluckProcessor, SleepsInAnEngineWithoutChangingWhatItPlays)
{
    constexpr std::size_t blocks = 900;
    std::srand(99);
    Pluck reference;
    std::srand(99); // the same excitation starts for both
    Pluck slept;
    auto const& s = reference.settings();
    // Output pins of the source; the edges below lead them to the pins at which the synth expects
    // the two parameters.
    std::uint32_t const releasePin = 0, volumePin = 1;
    // The first note starts at frame 37 of block 300 and is released in block 340. A release of
    // 300 ms is 14400 frames, or 112.5 blocks, so its ramp ends around block 452, well before the
    // volume event in block 600.
    std::vector<ScheduledSource::Midi> const midi{{300, 37, noteOn(0, 60, 0xC000)},
                                                  {340, 3, noteOff(0, 60)},
                                                  {700, 100, noteOn(0, 67, 0xFFFF)},
                                                  {760, 0, controlChange(0, 120)}};
    std::vector<ScheduledSource::Parameter> const parameters{
        {200, releasePin, 10, DenormalisedValue<float>{300.0f}},
        {600, volumePin, 20, DenormalisedValue<float>{-6.0f}}};

    auto source = std::make_shared<ScheduledSource>(midi, parameters);
    auto sink = std::make_shared<RecordingSink>(blocks);
    ProcessorGraph graph{std::make_unique<GraphTranslation::ProcessorTranslationGraph>()};
    auto& g = *graph.translationGraph;
    g.addVertex(source);
    g.addVertex(slept.processor);
    g.addVertex(sink);
    g.addEdge(source, slept.processor, 0, 0, WireType::Midi);
    g.addEdge(source, slept.processor, releasePin, std::uint32_t(pinOf(s.parameters, *s.release)), WireType::Parameter);
    g.addEdge(source, slept.processor, volumePin, std::uint32_t(pinOf(s.parameters, *s.volume)), WireType::Parameter);
    g.addEdge(slept.processor, sink, 0, 0, WireType::Audio);
    g.addEdge(slept.processor, sink, 1, 1, WireType::Audio);
    auto plan = Processing::BuildWithProcessorGraph(graph, {SampleRate, BlockSize}, std::nullopt);
    auto const& node = **std::find_if(plan->nodes.begin(), plan->nodes.end(),
                                      [&](auto const& n) { return n->processor == slept.processor; });

    Transport::PlayheadInfo const playhead;
    std::vector<BlockRest> rests;
    rests.reserve(blocks);
    for (std::size_t block = 0; block < blocks; ++block) {
        for (auto const& m : midi) {
            if (m.block == block) {
                reference.midi(m.packet, m.time);
            }
        }
        for (auto const& p : parameters) {
            if (p.block == block) {
                reference.send(p.pin == releasePin ? static_cast<BaseParameter const&>(*s.release) : *s.volume,
                               p.value, p.time);
            }
        }
        // Run before the guard exists, so that only the engine's own block is measured.
        reference.run();
        Morvel::Testing::NoAllocationGuard guard;
        plan->process(BlockSize, playhead, false);
        EXPECT_EQ(guard.allocations(), 0u);
        rests.push_back(node.rest);
    }

    ASSERT_EQ(sink->left.size(), reference.out.size());
    EXPECT_TRUE(sink->rightMatches);
    for (std::size_t i = 0; i < reference.out.size(); ++i) {
        // Compared as bit patterns, which is stricter than ==: 0.0 and -0.0 would count as
        // different.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(sink->left[i]), std::bit_cast<std::uint32_t>(reference.out[i]))
            << "sample " << i % BlockSize << " of block " << i / BlockSize;
    }
    // Frame 37 is where the note-on was scheduled: silence up to it and sound after it show that
    // waking loses no time within the block.
    auto const first = sink->left.begin() + 300 * BlockSize;
    EXPECT_TRUE(std::all_of(first, first + 37, [](float x) { return x == 0.0f; }));
    EXPECT_TRUE(std::any_of(first + 37, first + BlockSize, [](float x) { return x != 0.0f; }))
        << "the note sounds in its own block";
    // Asleep (and skipped: its output is quiet) from the first block to the note.
    for (std::size_t block = 0; block < 300; ++block) {
        // This includes block 200, where the release time arrives: the synth takes the value
        // without a voice sounding and reports Asleep in the same block.
        ASSERT_EQ(rests[block], BlockRest::Asleep) << "block " << block;
        ASSERT_TRUE(sink->quiet[block]) << "block " << block;
    }
    EXPECT_EQ(rests[300], BlockRest::Busy);
    EXPECT_FALSE(sink->quiet[345]) << "the release tail rings after the note-off";
    // The volume ramp begins at frame 20 of block 600 and takes 2400 frames, so it ends in block
    // 618.
    EXPECT_EQ(rests[650], BlockRest::Asleep) << "asleep again once the volume ramp has ended";
    EXPECT_EQ(rests.back(), BlockRest::Asleep);
}
