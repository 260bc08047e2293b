// The wave synth's processor: voice allocation and steals, legato, velocity,
// spread, bends, controllers, the 16-frame grid, the fade-in, and real time.
#include "../SynthTestSupport.h"

#include "Engine/Modules/WavetableSynthModule.h"
#include "Engine/Processors/WavetableSynthProcessor.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

// Drives a wave synth processor block by block and compares its sound and its voices' state with
// values worked out independently. Events are queued on the input pins, run() processes them and
// appends the audio to a growing record, and the tests then read that record or look into the
// slots and voices. An event must be queued before the run it belongs to, because the fixture
// empties the inputs after each block. Many tests use blocks of 16 frames, the synth's own grid,
// so that its state can be read after every step. Exact expectations come from copies of voices or
// from a second processor given the same notes.
constexpr std::size_t BlockSize = 128;
using Synth = Vesk::DSP::WavetableSynth<2>;
using Voice = Vesk::DSP::WavetableSynthVoice;

/// A configured wave synth with its inputs; both outputs recorded.
struct Wave {
    // The order matters: the voice count is changed before the configuration is updated and the
    // processor fetched, and the fixture comes last because it sizes its buffers from the
    // processor's pin counts. Without a count the module keeps its default.
    explicit Wave(std::optional<int> voices = std::nullopt, std::size_t blockSize = BlockSize) : blockSize(blockSize)
    {
        if (voices) {
            // The cast is unchecked and relies on the voice count being the module's first
            // property and an integer range.
            auto& property = static_cast<RangeProperty<int>&>(*module.getProperties().front());
            property.changeProperty(*voices, sinks.context(module, property));
        }
        module.updateProcessorConfiguration({48000.0f, blockSize});
        processor = std::static_pointer_cast<WavetableSynthProcessor>(module.getProcessor());
        block = std::make_unique<BlockFixture>(*processor, blockSize);
        // Room for two seconds per channel at 48 kHz, so that run() can append without growing the
        // vectors. The allocation test counts on this, since its guard is active while run()
        // records.
        for (auto& channel : out) {
            channel.reserve(48000 * 2);
        }
    }
    WavetableSynthParameters const& settings() const { return *module.settings(); }
    Synth const& synth() const { return processor->synth(); }
    // Queues a raw value on the pin of the given parameter. The time is a frame offset within the
    // next block, not a running position.
    void send(BaseParameter const& parameter, ParameterValue_T value, std::uint64_t time = 0)
    {
        block->parametersIn[pinOf(settings().parameters, parameter)].push_back(time, value);
    }
    // Takes the value in the parameter's own units, such as dB or milliseconds, and marks it as
    // not normalised.
    void set(FloatParameter const& parameter, float value, std::uint64_t time = 0)
    {
        send(parameter, DenormalisedValue<float>{value}, time);
    }
    void midi(UniversalMidiPacket packet, std::uint64_t time = 0) { block->midiIn[0].push_back(time, packet); }
    // Appends every block to the record, so out holds the whole history. Tests find their stretch
    // by noting the size beforehand or by counting back from the end.
    void run(std::size_t blocks = 1)
    {
        for (std::size_t b = 0; b < blocks; ++b) {
            block->run(*processor, blockSize);
            for (std::size_t c = 0; c < 2; ++c) {
                out[c].insert(out[c].end(), block->audioOut[c].data(), block->audioOut[c].data() + blockSize);
            }
        }
    }
    // Counts the slots that hold a note. A released voice still counts until it has finished and
    // its slot's note returns to -1.
    std::size_t busy() const
    {
        std::size_t n = 0;
        for (std::size_t i = 0; i < synth().voiceCount(); ++i) {
            n += synth().slot(i).note != -1;
        }
        return n;
    }
    /// The amplitude envelope has entered its release (or mute) segment.
    bool released(std::size_t i) const { return synth().voice(i).amplitudeEnvelope().index > 3; }

    std::size_t blockSize;
    WavetableSynthModule module;
    RecordingSinks sinks;
    std::shared_ptr<WavetableSynthProcessor> processor;
    // Held by pointer because it can only be built once the processor exists.
    std::unique_ptr<BlockFixture> block;
    std::array<std::vector<float>, 2> out;
};

UniversalMidiPacket noteOff(std::uint32_t channel, std::uint32_t note) { return midi2(8, channel, note, 0); }
// The value is the full 32-bit MIDI 2.0 bend, with 0x80000000 as the centre.
UniversalMidiPacket bend(std::uint32_t channel, std::uint32_t value) { return midi2(14, channel, 0, value); }

/// Renders `frames` frames of a copy of a voice, interleaved.
std::vector<float> renderAlone(Voice voice, std::size_t frames)
{
    // The voice is taken by value, so rendering ahead leaves the synth's own voice where it was.
    // Work goes in steps of 16 frames, 32 interleaved floats, so a count that is not a multiple of
    // 16 is rounded up.
    std::vector<float> out;
    std::array<float, 32> block;
    for (std::size_t f = 0; f < frames; f += 16) {
        voice.renderWithSpread(block);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

} // namespace

TEST(WaveSynthProcessor, AStealTakesTheOldestSlotAndItsSoundFadesOverFourHundredEightyFrames)
{
    // With blocks as long as the grid step, a note queued at frame 0 starts exactly at the block's
    // first frame, which lets the expected sound be lined up sample for sample.
    Wave wave(2, 16);
    wave.midi(noteOn(0, 60, 0xFFFF)); // slot 0
    wave.midi(noteOn(0, 64, 0xFFFF)); // slot 1
    wave.run(40);
    // A release time of zero lets slot 0 come free within two blocks while slot 1 keeps sounding.
    // The next note then restarts slot 0, which leaves slot 1 with the greater age.
    wave.set(*wave.settings().ampEnvelope[EnvelopeParam::ReleaseTime], 0.0f);
    wave.midi(noteOff(0, 60));
    wave.run(2);
    ASSERT_EQ(wave.synth().slot(0).note, -1);
    wave.midi(noteOn(0, 67, 0xFFFF)); // the free slot 0
    wave.run(40);
    ASSERT_GT(wave.synth().slot(1).age, wave.synth().slot(0).age);

    // Both slots taken: the next note steals slot 1, rendered longest.
    auto const keptSound = renderAlone(wave.synth().voice(0), 480);
    // A copy taken before the steal. It is rendered in place for 30 * 16 = 480 frames instead of
    // through renderAlone, because its state after those frames is needed again below to start the
    // new note.
    Voice reference = wave.synth().voice(1);
    std::vector<float> stolenSound;
    std::array<float, 32> block;
    for (int b = 0; b < 30; ++b) {
        reference.renderWithSpread(block);
        stolenSound.insert(stolenSound.end(), block.begin(), block.end());
    }
    // Marks the first recorded frame of the steal, so index from + k matches frame k of the
    // reference sounds.
    std::size_t const from = wave.out[0].size();
    wave.midi(noteOn(0, 72, 0xFFFF));
    wave.run(30);
    EXPECT_EQ(wave.synth().slot(1).note, 72);
    EXPECT_EQ(wave.synth().slot(0).note, 67);

    // The new note starts on the stolen voice as it stands after its tail was rendered.
    auto const& started = wave.synth().voice(1).note();
    // Repeats the start of a note by hand: the settings go in as the pending note, then bend,
    // frequency and amplitude are set, and startNote comes last. The settings are read back from
    // the synth after its run, so the reference gets the very values the synth used.
    reference.pendingNote() = started;
    // No bend was sent in this test, so the ratio is 1.
    reference.setPitchBendRatio(1.0f);
    reference.refreshFrequency();
    reference.setAmplitude(started.amplitude);
    reference.startNote();
    auto const newSound = renderAlone(reference, 480);

    double tailEnergy = 0.0;
    for (std::size_t k = 0; k < 480; ++k) {
        // A linear fade: frame 0 has gain 1, frame 240 has 0.5 and frame 479 has 1/480.
        float const fade = static_cast<float>(480 - k) / 480.0f;
        for (std::size_t c = 0; c < 2; ++c) {
            // The synth's order of summing: slot 0, slot 1, then the tail ring.
            float expected = keptSound[2 * k + c] + newSound[2 * k + c];
            expected += stolenSound[2 * k + c] * fade;
            // The comparison is exact, which is why the order of the additions matters: float sums
            // in another order may differ in the last bit.
            ASSERT_EQ(wave.out[c][from + k], expected) << "frame " << k << " channel " << c;
            tailEnergy += double{stolenSound[2 * k + c]} * stolenSound[2 * k + c];
        }
    }
    // Guards against an empty proof: with a silent stolen voice the comparison would hold whatever
    // the fade did.
    EXPECT_GT(tailEnergy, 1.0) << "the stolen voice was sounding";
    EXPECT_EQ(wave.synth().tailFramesRemaining(), 0);
}

TEST(WaveSynthProcessor, OneVoicePlaysLegatoAndRestartsWithAFadedTail)
{
    Wave wave(1, 16);
    wave.midi(noteOn(0, 60, 0xFFFF)); // press A
    wave.run(10);
    wave.midi(noteOn(0, 64, 0xFFFF)); // press B: the voice restarts, A fades in the tail
    wave.run(1);
    EXPECT_EQ(wave.synth().slot(0).note, 64);
    // One block of 16 frames has already been taken from the tail, which leaves 464.
    EXPECT_EQ(wave.synth().tailFramesRemaining(), 480 - 16);
    EXPECT_EQ(wave.synth().heldNotes(), 2u);
    wave.midi(noteOff(0, 60)); // lift A: B sounds on
    wave.run(10);
    EXPECT_FALSE(wave.released(0));
    EXPECT_TRUE(wave.synth().voice(0).active());
    wave.midi(noteOff(0, 64)); // lift B: released
    wave.run(1);
    EXPECT_TRUE(wave.released(0));
    wave.midi(noteOff(0, 64)); // a further note off counts nothing below 0
    wave.run(1);
    EXPECT_EQ(wave.synth().heldNotes(), 0u);

    // All Notes Off resets the count: the next note is released by its own note off.
    wave.run(400);
    // Both notes and the controller share frame 0 of one block, so the count rises to two and must
    // be back at zero. If it stayed at two, the single note off below would leave two notes held
    // and the voice would sound on.
    wave.midi(noteOn(0, 60, 0xFFFF));
    wave.midi(noteOn(0, 62, 0xFFFF));
    wave.midi(controlChange(0, 123));
    wave.run(10);
    EXPECT_EQ(wave.synth().heldNotes(), 0u);
    EXPECT_FALSE(wave.synth().voice(0).active());
    wave.midi(noteOn(0, 65, 0xFFFF));
    wave.run(1);
    wave.midi(noteOff(0, 65));
    wave.run(1);
    EXPECT_TRUE(wave.released(0));
}

TEST(WaveSynthProcessor, ANoteOffReleasesTheNoteOnEveryVoiceOfItsChannelOnly)
{
    Wave wave(4, 16);
    // The same note twice on one channel takes two slots instead of restarting the first, so slots
    // 0 and 1 belong to channel 2 and slot 2 to channel 3.
    wave.midi(noteOn(2, 60, 0xFFFF));
    wave.midi(noteOn(2, 60, 0xFFFF));
    wave.midi(noteOn(3, 60, 0xFFFF));
    wave.run(2);
    ASSERT_EQ(wave.busy(), 3u);
    wave.midi(noteOff(5, 60)); // another channel: nothing
    wave.run(1);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(wave.released(i)) << i;
    }
    wave.midi(noteOff(2, 60));
    wave.run(1);
    EXPECT_TRUE(wave.released(0));
    EXPECT_TRUE(wave.released(1));
    EXPECT_FALSE(wave.released(2));
    EXPECT_EQ(wave.busy(), 3u) << "released slots stay taken until their voices finish";
    // 400 blocks of 16 frames are 6400 frames, about 133 ms at 48 kHz, which outlasts the release.
    wave.run(400); // the 100 ms release
    EXPECT_EQ(wave.busy(), 1u);
}

TEST(WaveSynthProcessor, VelocityLawAndMidi2VelocityZero)
{
    struct Case {
        float dynamicRange;
        std::uint16_t velocity;
        double steps; ///< MIDI steps after the law
    };
    // The steps are the upper seven bits of the 16-bit velocity, with a floor of 1: 0x0400 >> 9 is
    // 2 and 0x8000 >> 9 is 64, while 0 and 0x01FF both give 0 and are raised to 1.
    for (auto const c : {Case{-12, 0xFFFF, 127}, Case{-12, 0, 1}, Case{-12, 0x01FF, 1}, Case{-12, 0x0200, 1},
                         Case{-12, 0x0400, 2}, Case{-12, 0x8000, 64}, Case{0, 0x8000, 64}, Case{-72, 0x4000, 32}}) {
        SCOPED_TRACE(::testing::Message() << c.dynamicRange << " dB, velocity " << c.velocity);
        Wave wave(2, 16);
        wave.set(*wave.settings().dynamicRange, c.dynamicRange);
        // The range change and the note share frame 0, so the expected amplitude also needs the
        // parameter to be applied before the note starts.
        wave.midi(noteOn(0, 60, c.velocity));
        wave.run(1);
        ASSERT_EQ(wave.busy(), 1u) << "velocity 0 is a note on";
        // The law is linear in the cube root of the amplitude. At -12 dB the cube root is about
        // 0.631, so 64 steps give (64 / 127 * 0.369 + 0.631)^3, about 0.545. At 0 dB it is 1 and
        // every velocity gives full amplitude.
        double const cube = std::cbrt(std::pow(10.0, c.dynamicRange / 20.0));
        double const expected = std::pow(c.steps / 127.0 * (1.0 - cube) + cube, 3.0);
        EXPECT_NEAR(wave.synth().voice(0).note().amplitude, expected, 1e-6);
    }
    // The lowest velocity at -12 dB: (c + (1 - c) / 127)^3.
    EXPECT_NEAR(Synth::velocityAmplitude(0, std::pow(10.0f, -12.0f / 20.0f)), 0.2547, 1e-4);
    // The top velocity gives exactly 1 whatever the range, which is passed here as a linear gain
    // and not in dB.
    EXPECT_EQ(Synth::velocityAmplitude(0xFFFF, 0.25f), 1.0f);
}

TEST(WaveSynthProcessor, RandomWidthCentresAlternatesOrSpreads)
{
    // Recovers the position p from the two gains: hard right has gains 0 and 1, so s is 0.707, its
    // arcsine is pi / 4 and p is 1. The clamp keeps a rounding excess out of the arcsine's domain.
    auto panOf = [](Voice const& voice) {
        // Inverse of the constant-power law: right - left = sqrt 2 sin(p pi / 4).
        double const s = (double{voice.note().panRight} - voice.note().panLeft) / std::numbers::sqrt2;
        return 4.0 / std::numbers::pi * std::asin(std::clamp(s, -1.0, 1.0));
    };
    {
        Wave wave(8, 16);
        for (std::uint32_t n = 0; n < 8; ++n) {
            wave.midi(noteOn(0, 60 + n, 0xFFFF));
        }
        wave.run(1);
        for (std::size_t i = 0; i < 8; ++i) {
            // At the default width both channels get equal power.
            EXPECT_FLOAT_EQ(wave.synth().voice(i).note().panLeft, std::sqrt(0.5f));
            EXPECT_FLOAT_EQ(wave.synth().voice(i).note().panRight, std::sqrt(0.5f));
        }
    }
    {
        Wave wave(8, 16);
        wave.set(*wave.settings().randomWidth, -100.0f);
        for (std::uint32_t n = 0; n < 8; ++n) {
            wave.midi(noteOn(0, 60 + n, 0xFFFF));
        }
        wave.run(1);
        for (std::size_t i = 0; i < 8; ++i) {
            bool const left = i % 2 == 0; // the first note after construction goes left
            EXPECT_EQ(wave.synth().voice(i).note().panLeft, left ? 1.0f : 0.0f) << i;
            EXPECT_EQ(wave.synth().voice(i).note().panRight, left ? 0.0f : 1.0f) << i;
        }
    }
    {
        // +100: p = 2 z, z standard normal, clamped to [-1, 1]. Over 2048 notes
        // from the fixed seed the shares of |p| >= 1 (|z| >= 0.5) and |p| < 0.5
        // (|z| < 0.25) follow the normal law.
        Wave wave(128, 16);
        wave.set(*wave.settings().randomWidth, 100.0f);
        std::size_t clamped = 0, narrow = 0, positive = 0, total = 0;
        double sumSquares = 0.0;
        // 16 rounds of 128 notes give the 2048 samples. A round fills every voice, so voice i can
        // be read directly for its pan.
        for (int round = 0; round < 16; ++round) {
            for (std::uint32_t n = 0; n < 128; ++n) {
                wave.midi(noteOn(0, 40 + n % 60, 0xFFFF));
            }
            wave.run(1);
            for (std::size_t i = 0; i < 128; ++i) {
                double const p = panOf(wave.synth().voice(i));
                // The small margin absorbs the rounding of p on its way through float gains and
                // the arcsine.
                clamped += std::abs(p) >= 1.0 - 1e-6;
                narrow += std::abs(p) < 0.5;
                positive += p > 0.0;
                sumSquares += std::abs(p) < 0.5 ? p * p : 0.0;
                ++total;
            }
            // All Sound Off and 80 frames empty the slots before the next round. Notes arriving
            // while slots were still taken would have to steal.
            wave.midi(controlChange(0, 120));
            wave.run(5);
            ASSERT_EQ(wave.busy(), 0u);
        }
        double const n = static_cast<double>(total);
        double const pClamped = std::erfc(0.5 / std::numbers::sqrt2);   // 0.617
        double const pNarrow = std::erf(0.25 / std::numbers::sqrt2);    // 0.197
        // The margins are four standard errors of a share of n samples: for 0.617 and n = 2048
        // that is about 0.043.
        EXPECT_NEAR(clamped / n, pClamped, 4.0 * std::sqrt(pClamped * (1 - pClamped) / n));
        EXPECT_NEAR(narrow / n, pNarrow, 4.0 * std::sqrt(pNarrow * (1 - pNarrow) / n));
        EXPECT_NEAR(positive / n, 0.5, 4.0 * std::sqrt(0.25 / n));
        // Within |p| < 0.5 (|z| < 0.25) the normal density is nearly flat:
        // E[p^2 | |p| < 0.5] = 4 E[z^2 | |z| < 0.25] = 0.0828.
        EXPECT_NEAR(sumSquares / static_cast<double>(narrow), 0.0828, 0.015);
    }
}

TEST(WaveSynthProcessor, ABendReachesItsChannelOnlyAndSpansTwoHundredCents)
{
    Wave wave(4, 16);
    wave.midi(noteOn(3, 69, 0xFFFF));
    wave.midi(noteOn(4, 69, 0xFFFF));
    wave.run(4);
    // The unbent frequency is the base for every ratio below, so the cases are absolute and do not
    // build on one another.
    float const before = wave.synth().voice(0).oscillator().frequency();
    ASSERT_EQ(wave.synth().voice(1).oscillator().frequency(), before);
    struct Case {
        std::uint32_t value;
        double cents;
    };
    // The bend is expected to act in 14-bit steps of about 0.0244 cents, counted from -200. The
    // largest value is step 16383 and so ends at 199.976 cents, one step short of 200, while
    // 0x40000000 is step 4096 and gives -100.
    for (auto const c : {Case{0u, -200.0}, Case{0xFFFFFFFFu, 16383.0 * 0.024414062 - 200.0}, Case{0x80000000u, 0.0},
                         Case{0x40000000u, -100.0}}) {
        SCOPED_TRACE(c.value);
        wave.midi(bend(3, c.value));
        wave.run(1);
        EXPECT_NEAR(wave.synth().voice(0).oscillator().frequency() / before, std::exp2(c.cents / 1200.0), 2e-6);
        EXPECT_EQ(wave.synth().voice(1).oscillator().frequency(), before) << "channel 4 stays";
    }
    // A new note on the bent channel starts bent.
    wave.midi(bend(3, 0));
    // The bend moves from -100 to -200 cents in the same frame as this note. The note takes slot 2
    // and must already start with the new bend.
    wave.midi(noteOn(3, 69, 0xFFFF));
    wave.run(1);
    EXPECT_NEAR(wave.synth().voice(2).oscillator().frequency() / before, std::exp2(-200.0 / 1200.0), 2e-6);
}

TEST(WaveSynthProcessor, AllNotesOffAndAllSoundOffMuteInOneMillisecond)
{
    for (std::uint32_t controller : {123u, 120u}) {
        SCOPED_TRACE(controller);
        Wave wave(4, 16);
        // A five-second release sets the mute apart from an ordinary release, which would still be
        // sounding at the checks below.
        wave.set(*wave.settings().ampEnvelope[EnvelopeParam::ReleaseTime], 5000.0f);
        wave.midi(noteOn(0, 60, 0xFFFF));
        wave.midi(noteOn(1, 67, 0xFFFF));
        wave.run(40);
        // The controller arrives on channel 0, yet the voice playing on channel 1 must fall silent
        // as well.
        wave.midi(controlChange(0, controller));
        wave.midi(noteOff(0, 60)); // a note off during the fade leaves the muted voice alone
        // One millisecond at 48 kHz is 48 frames, exactly three blocks.
        wave.run(3); // 48 frames
        EXPECT_EQ(wave.synth().voice(0).amplitudeEnvelope().value(), 0.0f);
        EXPECT_FALSE(wave.synth().voice(0).active());
        EXPECT_FALSE(wave.synth().voice(1).active());
        wave.run(4);
        EXPECT_EQ(wave.busy(), 0u);
        // The last 64 frames are the four blocks after the fade. They must be exactly zero, not
        // just quiet.
        for (std::size_t k = wave.out[0].size() - 64; k < wave.out[0].size(); ++k) {
            ASSERT_EQ(wave.out[0][k], 0.0f);
            ASSERT_EQ(wave.out[1][k], 0.0f);
        }
    }
}

TEST(WaveSynthProcessor, AChangeAtFrameFiveActsFromTheSixteenFrameBoundary)
{
    Wave changed, plain;
    for (auto* w : {&changed, &plain}) {
        w->midi(noteOn(0, 57, 0xFFFF));
        // 512 frames take both synths past their opening fade, so the gain is steady when the
        // volume changes.
        w->run(4);
    }
    changed.set(*changed.settings().volume, -20.0f, 5);
    changed.run(1);
    plain.run(1);
    // First frame of the last block. The change at offset 5 must leave offsets 0 to 15 untouched
    // and show at offset 16.
    std::size_t const start = plain.out[0].size() - BlockSize;
    for (std::size_t k = start; k < start + 16; ++k) {
        ASSERT_EQ(changed.out[0][k], plain.out[0][k]) << k - start;
    }
    EXPECT_NE(changed.out[0][start + 16], plain.out[0][start + 16]);
    EXPECT_NE(changed.out[1][start + 16], plain.out[1][start + 16]);
}

TEST(WaveSynthProcessor, ANewProcessorFadesInOverFourHundredEightyOutputFloats)
{
    Wave wave(2, 16);
    std::vector<float> gains;
    for (int b = 0; b < 16; ++b) {
        wave.run(1);
        gains.push_back(wave.synth().currentGain());
    }
    for (std::size_t b = 0; b < gains.size(); ++b) {
        // One block is 16 stereo frames, hence 32 floats. The gain is 32 / 480 = 0.067 after the
        // first block and reaches 1 after the fifteenth, at index 14.
        double const floats = 32.0 * static_cast<double>(b + 1);
        EXPECT_NEAR(gains[b], std::min(1.0, floats / 480.0), 1e-5) << b;
    }
    EXPECT_EQ(gains[14], 1.0f) << "the last step lands on the target";

    // "Volume" at its floor is silence.
    wave.set(*wave.settings().volume, -72.0f);
    // Sixteen blocks are 512 floats, longer than the 480-float ramp, so the gain has landed when
    // it is read. The same holds for the run below.
    wave.run(16);
    EXPECT_EQ(wave.synth().currentGain(), 0.0f);
    wave.set(*wave.settings().volume, -6.0f);
    wave.run(16);
    EXPECT_FLOAT_EQ(wave.synth().currentGain(), std::pow(10.0f, -6.0f / 20.0f));
}

TEST(WaveSynthProcessor, ParametersReachTheNoteSettingsAndTheSoundingVoices)
{
    Wave wave(2, 16);
    auto const& s = wave.settings();
    wave.set(*s.ampEnvelope[EnvelopeParam::AttackTime], 200.0f);
    wave.set(*s.ampEnvelope[EnvelopeParam::DecayCurve], 0.25f);
    wave.set(*s.ampEnvelope[EnvelopeParam::AttackCurve], -0.5f);
    wave.set(*s.ampEnvelope[EnvelopeParam::ReleaseCurve], 0.5f);
    wave.set(*s.ampEnvelope[EnvelopeParam::TimeKeyFollow], 1.0f);
    wave.set(*s.filterEnvelope[EnvelopeParam::Sustain], -0.25f);
    wave.set(*s.filterEnvelope[EnvelopeParam::ReleaseEnd], 0.75f);
    wave.set(*s.filterEnvelope[EnvelopeParam::HoldTime], 80.0f);
    wave.send(*s.velocityTarget, 1u); // Time
    wave.set(*s.velocityDepth, 100.0f);
    wave.send(*s.interval, 12);
    wave.set(*s.fineTune, 50.0f);
    // The shift by nine puts a 7-bit velocity into the upper bits of the 16-bit one, the reverse
    // of the velocity law's reduction.
    wave.midi(noteOn(0, 72, 104u << 9)); // an octave up, velocity 104
    wave.run(1);
    auto const& note = wave.synth().voice(0).note();
    // The played key plus the interval in semitones plus 50 cents.
    EXPECT_FLOAT_EQ(note.pitch, 72.0f + 12.0f + 0.5f);
    // Key follow 1 an octave up halves the times, velocity 104 with depth 1 halves them again.
    EXPECT_FLOAT_EQ(note.amplitudeEnvelope.attackScaled, 50.0f);
    // 80 ms is halved to 40 by the key and to 20 by the velocity, just as the attack goes from 200
    // to 100 to 50.
    EXPECT_FLOAT_EQ(note.filterEnvelope.holdScaled, 20.0f) << "Envelope Key Follow also reaches the filter envelope";
    // Decay and release curves are stored with their sign flipped. The pitch envelope's curve
    // follows the amplitude envelope's attack curve and keeps its sign.
    EXPECT_EQ(note.amplitudeEnvelope.decayCurveNegated, -0.25f);
    EXPECT_EQ(note.pitchEnvelopeCurve, -0.5f);
    EXPECT_EQ(note.filterEnvelope.sustain, -0.5f) << "filter levels are stored doubled";
    // Index 0 holds the amplitude envelope's release and index 1 the filter envelope's, whose end
    // level of 0.75 is doubled to 1.5.
    EXPECT_EQ(wave.synth().releaseSettings()[1].end, 1.5f);
    EXPECT_EQ(wave.synth().releaseSettings()[0].curve, -0.5f);
    // Key follow goes by the played key and not by the sounding pitch: the interval still raises
    // this note by an octave, yet the key adds no factor and 200 ms becomes 400 by velocity alone.
    wave.midi(noteOn(0, 60, 80u << 9)); // at the key's centre, velocity 80 doubles
    wave.run(1);
    EXPECT_FLOAT_EQ(wave.synth().voice(1).note().amplitudeEnvelope.attackScaled, 400.0f);

    // Live: the filter mode, the waves and the modulation depth of sounding voices.
    wave.send(*s.filterMode, 9u);
    wave.send(*s.waveLeft, 8u);
    wave.set(*s.modulation1.depth, 40.0f);
    wave.run(1);
    EXPECT_EQ(wave.synth().voice(0).filter().filterCharacter(), 9);
    // The depth is set in percent and stored as a fraction, and it reaches a voice that was
    // started before the change.
    EXPECT_EQ(wave.synth().voice(0).note().modulation[0].depth, 0.4f);
}

TEST(WaveSynthProcessor, ProcessingAllocatesNothingOnAnyPath)
{
    Wave wave(128);
    auto const& s = wave.settings();
    wave.set(*s.randomWidth, 100.0f);
    wave.send(*s.modulation1.target, 3u);
    wave.set(*s.modulation1.depth, 30.0f);
    wave.send(*s.modulation2.target, 4u);
    wave.set(*s.modulation2.depth, 50.0f);
    wave.send(*s.pwmMode, 1u);
    // One block takes in the settings before the guard starts counting.
    wave.run(1);
    // From here on, queuing events and recording audio count as well, so they too must live on
    // memory reserved earlier.
    Morvel::Testing::NoAllocationGuard guard;
    for (std::uint32_t i = 0; i < 128; ++i) {
        // Spreads the notes over the frames of one block, so voices start in each of its eight
        // grid steps.
        wave.midi(noteOn(i % 16, 30 + i % 90, 0xFFFF), i % BlockSize);
    }
    wave.run(4);
    // Every parameter to a new value, live wave changes among them.
    for (auto const& parameter : s.parameters) {
        // Dispatches on the concrete parameter type to pick a fitting value: 30 % of the way up a
        // float's range, the last option of an enum, or 5 for an integer. The odd frame offsets 7,
        // 9 and 11 fall between grid boundaries.
        visitParameterKind(*parameter, [&](auto const& p) {
            using P = std::remove_cvref_t<decltype(p)>;
            if constexpr (std::is_same_v<P, FloatParameter>) {
                auto const range = p.scaler.range();
                wave.set(p, range.min + 0.3f * (range.max - range.min), 7);
            } else if constexpr (std::is_same_v<P, EnumParameter>) {
                wave.send(p, static_cast<unsigned>(p.options.size() - 1), 9);
            } else if constexpr (std::is_same_v<P, IntegerParameter>) {
                wave.send(p, 5, 11);
            }
        });
    }
    wave.run(2);
    for (std::uint32_t i = 0; i < 40; ++i) { // steals
        wave.midi(noteOn(i % 16, 40 + i, 0x8000), 3 * i);
    }
    wave.midi(bend(2, 0x12345678u), 50);
    wave.run(3);
    wave.midi(noteOff(0, 40));
    wave.midi(controlChange(0, 123), 20);
    wave.run(3);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
    for (float x : wave.out[0]) {
        ASSERT_TRUE(std::isfinite(x));
    }
}

TEST(WaveSynthProcessor, StealsInOneBlockSoundAsTheSameStealsOneAtATime)
{
    // Several steals between two 16-frame boundaries, with a note off, a
    // bend and a live change among them and the same voice stolen twice,
    // sound bit for bit as they do when every frame is a block of its own
    // (each steal completes before the next event). No modulation or noise:
    // two processors render the same from their different seeds.
    struct Event {
        // Counted from the start of the rendering, not from the start of a block.
        std::uint64_t frame;
        std::optional<UniversalMidiPacket> packet; // or a Morph change
    };
    std::vector<Event> const events = {
        {0, noteOn(0, 48, 0xFFFF)}, {0, noteOn(1, 55, 0xC000)}, {0, noteOn(0, 60, 0x9000)},
        {1001, noteOn(0, 62, 0xFFFF)}, {1002, noteOn(1, 64, 0xA000)}, {1003, noteOff(1, 64)},
        {1004, noteOn(0, 67, 0xFFFF)}, {1005, bend(0, 0x9000'0000u)}, {1006, noteOn(0, 71, 0x7000)},
        {1007, std::nullopt}, {1009, noteOn(1, 72, 0xFFFF)}, {1030, noteOn(0, 74, 0xFFFF)},
        {1031, noteOn(0, 76, 0xFFFF)}, {1041, noteOn(0, 50, 0xFFFF)}, {1042, noteOn(0, 52, 0xFFFF)},
        {1043, noteOn(0, 53, 0xFFFF)}, {1044, noteOn(0, 57, 0xFFFF)}, {1100, noteOn(1, 77, 0xFFFF)},
    };
    auto render = [&](std::size_t blockSize) {
        // Three voices, filled by the three notes at frame 0.
        Wave wave(3, blockSize);
        std::size_t next = 0;
        for (std::uint64_t start = 0; start < 2048; start += blockSize) {
            // The index carries over from block to block, so an event is sent exactly once, in the
            // block that contains its frame. With 128-frame blocks, frame 1001 falls into the
            // block starting at 896 and gets offset 105; with one-frame blocks the offset is
            // always 0.
            for (; next < events.size() && events[next].frame < start + blockSize; ++next) {
                auto const at = events[next].frame - start;
                if (events[next].packet) {
                    wave.midi(*events[next].packet, at);
                } else {
                    wave.set(*wave.settings().morph, 70.0f, at);
                }
            }
            wave.run();
        }
        return wave.out;
    };
    auto const oneAtATime = render(1);
    auto const together = render(128);
    double energy = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(together[c].size(), oneAtATime[c].size());
        for (std::size_t k = 0; k < together[c].size(); ++k) {
            ASSERT_EQ(together[c][k], oneAtATime[c][k]) << "frame " << k << " channel " << c;
            energy += double{together[c][k]} * together[c][k];
        }
    }
    // Two silent renderings would also be equal, so the sound must have some energy.
    EXPECT_GT(energy, 1.0);
}

TEST(WaveSynthProcessor, OneHundredTwentyEightVoicesTakeNoFirstTouchPageFault)
{
    Wave wave(128);
    wave.set(*wave.settings().modulation1.depth, 20.0f);
    wave.send(*wave.settings().modulation1.target, 2u);
    for (std::uint32_t i = 0; i < 128; ++i) {
        wave.midi(noteOn(i % 16, 30 + i % 90, 0xFFFF));
    }
    // Runs the fixture directly instead of through Wave::run, which would write into reserved but
    // still untouched pages of the record and cause page faults of its own.
    auto& block = *wave.block;
    auto& processor = *wave.processor;
    rusage before{}, after{};
    // Counts the faults of this thread alone, so other threads cannot disturb the result.
    getrusage(RUSAGE_THREAD, &before);
    for (int b = 0; b < 20; ++b) {
        block.run(processor, BlockSize);
        // Queued after block 10 has run, so the steals happen in block 11. The 128 notes queued
        // earlier start inside the measured stretch too, in its first block.
        if (b == 10) {
            for (std::uint32_t i = 0; i < 16; ++i) {
                block.midiIn[0].push_back(i, noteOn(0, 100 - i, 0xFFFF)); // steals into the tail ring
            }
        }
    }
    getrusage(RUSAGE_THREAD, &after);
    // Minor faults are first touches of mapped memory and major ones need a read from disk. Either
    // would stall a real-time thread.
    EXPECT_EQ(after.ru_minflt - before.ru_minflt, 0);
    EXPECT_EQ(after.ru_majflt - before.ru_majflt, 0);
    // The steals reuse their slots, so the count stays at 128.
    EXPECT_EQ(wave.busy(), 128u);
}
