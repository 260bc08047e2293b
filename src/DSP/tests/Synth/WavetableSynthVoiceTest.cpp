/*
 * Drives a complete synthesiser voice block by block and checks notes, glide, envelopes,
 * modulation, pitch bend and allocation. A test edits the pending note, calls startNote and then
 * renders; one render covers 16 frames, which is one control step at 3000 per second, so counts of
 * renders are counts of control steps. Values such as the oscillator frequency are read after a
 * render, since that is where the modulated state is worked out. The modulation test runs two
 * separate generators and a pulse-width model in lockstep with the voice.
 */
#include "DSP/WavetableSynthVoice.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>

namespace
{
using Vesk::DSP::LfoGenerators;
using Vesk::DSP::WavetableSynthVoice;
using Voice = WavetableSynthVoice;
using Block = std::array<float, 32>;

constexpr float kRate = 48000.0f;

// Equal temperament around note 69 at 440 Hz, with the semitone ratio rounded to eight digits;
// note 60 comes out near 261.63 Hz. Callers compare with a tolerance, so fractional and negative
// pitches work too.
double noteHz(double pitch)
{
    return 440.0 * std::pow(1.0594631, pitch - 69.0);
}

// A sustaining note with every modulation off.
std::unique_ptr<Voice> makeVoice()
{
    // The note settings are edited through a reference and belong to the pending note, so tests
    // can go on changing them until startNote.
    auto voice = std::make_unique<Voice>(kRate, Voice::Seeds{});
    auto& note = voice->pendingNote();
    note.amplitudeEnvelope.attackScaled = 0.0f;
    note.amplitudeEnvelope.sustain = 1.0f;
    note.filterEnvelope.sustain = 0.0f;
    return voice;
}

// The 32 values hold 16 frames of two values each, so a 48-sample fade takes three calls.
Block render(Voice& voice)
{
    Block out{};
    voice.renderWithSpread(out);
    return out;
}

TEST(WavetableSynthVoice, NoteStartSetsNoteAndKeyFrequenciesAndAFlatPitchEnvelope)
{
    struct Case
    {
        float pitch, keyFollow;
    };
    for (const Case c : {Case{69.0f, 0.0f}, Case{60.0f, 1.0f}, Case{81.5f, 0.5f}, Case{24.0f, 2.0f}})
    {
        auto voice = makeVoice();
        voice->pendingNote().pitch = c.pitch;
        voice->pendingNote().filterKeyFollow = c.keyFollow;
        voice->startNote();
        EXPECT_NEAR(voice->noteFrequency(), noteHz(c.pitch), noteHz(c.pitch) * 1e-5) << c.pitch;
        // Key follow stretches the distance from note 60: pitch 81.5 at 0.5 gives 70.75, pitch 24
        // at 2 gives -12, and a follow of 0 gives note 60 for any pitch.
        const double key = noteHz((c.pitch - 60.0) * c.keyFollow + 60.0);
        EXPECT_NEAR(voice->filterKeyFrequency(), key, key * 1e-5) << c.pitch;
        render(*voice);
        EXPECT_EQ(voice->pitchEnvelopeRatio(), 1.0f); // "Pitch Start" 0: exactly 1 from the first block
        EXPECT_FLOAT_EQ(voice->oscillator().frequency(), voice->noteFrequency());
    }
}

TEST(WavetableSynthVoice, GlideStartsFromThePreviousPitchAndAGlideBelowOneStepPlaysTheNewPitchAtOnce)
{
    struct Case
    {
        float glideMs;
        std::uint64_t steps; // truncate(g / 1000 x fs / 16)
    };
    // 100 ms gives 0.1 x 48000 / 16 = 300 steps. 0.2 ms gives 0.6, which truncates to 0 and means
    // no glide.
    for (const Case c : {Case{100.0f, 300}, Case{1.0f, 3}, Case{0.2f, 0}, Case{0.0f, 0}})
    {
        auto voice = makeVoice();
        auto& note = voice->pendingNote();
        note.pitch = 72.5f; // note 72 + 0.5 of fine tune
        note.pitchOffset = 0.5f;
        // The previous note is stored without fine tune while pitch already includes it. The
        // offset is added to the start, so the glide runs from 60.5 to 72.5, exactly an octave,
        // with a starting ratio near 0.5.
        note.previousNote = 60.0f;
        note.glideTimeMs = c.glideMs;
        voice->startNote();
        ASSERT_EQ(voice->glideSteps(), c.steps) << c.glideMs;
        const double ratio = c.steps == 0 ? 1.0 : noteHz(60.5) / noteHz(72.5);
        EXPECT_NEAR(voice->glideRatio(), ratio, 1e-5);
        EXPECT_NEAR(voice->glideIncrement(), c.steps == 0 ? 0.0 : (1.0 - ratio) / c.steps, 1e-7);
        // One render more than the glide has steps, to show that the ratio stays at 1 after
        // arriving.
        for (std::uint64_t k = 0; k < c.steps + 1; ++k)
        {
            render(*voice);
            // The glide is linear in frequency ratio, not in semitones: halfway through 300 steps
            // from 0.5 the ratio is 0.75.
            const double expected = k + 1 >= c.steps ? 1.0 : ratio + (1.0 - ratio) * (k + 1) / c.steps;
            ASSERT_NEAR(voice->glideRatio(), expected, 1e-4) << c.glideMs << " step " << k;
            ASSERT_NEAR(voice->oscillator().frequency(), voice->noteFrequency() * voice->glideRatio(), 1e-2);
        }
        EXPECT_EQ(voice->glideRatio(), 1.0f);
    }
}

TEST(WavetableSynthVoice, AttackZeroTakesOneStepAndAReleaseEndAboveZeroEndsTheVoiceOnItsBlock)
{
    auto voice = makeVoice();
    voice->startNote();
    // Plain auto makes a copy, so stepping it below does not advance the voice's own envelope.
    auto envelope = voice->amplitudeEnvelope();
    EXPECT_EQ(envelope.step(), 1.0f);
    render(*voice);
    render(*voice);
    // 40 release steps: they end at frame 8 of the third block.
    voice->release({0.5f, 40.0f / 48.0f, 0.0f}, {0.0f, 10.0f, 0.0f});
    render(*voice);
    render(*voice);
    // Two blocks have used 32 of the 40 release steps, so the voice must still sound.
    EXPECT_TRUE(voice->active());
    render(*voice);
    EXPECT_TRUE(voice->amplitudeEnvelope().finished);
    // The level is still 0.5 here: the voice ends because its envelope has finished, not because
    // it has faded to silence.
    EXPECT_EQ(voice->amplitudeEnvelope().value(), 0.5f);
    EXPECT_FALSE(voice->active());
    for (float sample : render(*voice)) // an inactive voice renders silence
        ASSERT_EQ(sample, 0.0f);
}

TEST(WavetableSynthVoice, MuteFadesIn48SamplesAndTheFilterEnvelopeInThreeSteps)
{
    auto voice = makeVoice();
    // The filter envelope needs a level above 0, otherwise its fade to 0 could not be observed.
    voice->pendingNote().filterEnvelope.sustain = 2.0f;
    voice->startNote();
    render(*voice);
    voice->mute();
    render(*voice);
    render(*voice);
    // Two renders cover 32 of the 48 fade samples and two of the three filter steps; the third
    // render completes both.
    EXPECT_TRUE(voice->active());
    EXPECT_FALSE(voice->filterEnvelope().finished);
    render(*voice);
    EXPECT_FALSE(voice->active());
    EXPECT_EQ(voice->amplitudeEnvelope().value(), 0.0f);
    EXPECT_TRUE(voice->filterEnvelope().finished);
    EXPECT_EQ(voice->filterEnvelope().value(), 0.0f);
}

// The destinations against a reference pair of generators stepped alongside.
TEST(WavetableSynthVoice, ModulationReachesItsDestinations)
{
    using T = Voice::ModulationTarget;
    struct Case
    {
        std::int32_t target1, target2;
        float depth1, depth2, resonanceBase;
    };
    // Rows that name one target twice check how both sections combine in a shared value. The two
    // resonance rows start from base 2 and base 0, so the summed offsets press against the upper
    // and the lower end of the 0 to 2 range.
    const Case cases[] = {
        {T::TargetPulseWidth, T::TargetNone, 0.5f, 0.0f, 0.0f},
        {T::TargetMorph, T::TargetMorph, 0.5f, 0.25f, 0.0f},
        {T::TargetPitch, T::TargetPitch, 1.0f, 0.5f, 0.0f},
        {T::TargetCutoff, T::TargetVolume, 1.0f, 0.7f, 0.0f},
        {T::TargetResonance, T::TargetResonance, 1.0f, 1.0f, 2.0f},
        {T::TargetResonance, T::TargetResonance, 1.0f, 1.0f, 0.0f},
        {T::TargetPulseWidth, T::TargetPulseWidth, 1.0f, 1.0f, 0.0f},
        {T::TargetMod2Depth, T::TargetPitch, 1.0f, 0.5f, 0.0f},
        {T::TargetMod2Depth, T::TargetCutoff, 1.0f, 0.5f, 0.0f},
        {T::TargetMod2Speed, T::TargetVolume, 1.0f, 0.5f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.target1 << "/" << c.target2 << " base " << c.resonanceBase);
        auto voice = makeVoice();
        voice->setResonance(c.resonanceBase);
        auto& note = voice->pendingNote();
        note.modulation[0] = {LfoGenerators::Sine, c.target1, c.depth1, 7.0f};
        note.modulation[1] = {LfoGenerators::Triangle, c.target2, c.depth2, 11.0f};
        voice->startNote();
        const float fc = kRate / 16.0f;
        // The references need the voice's control rate, smoothing amount, shapes and speeds, since
        // any difference would make them drift away from it step by step.
        LfoGenerators g1(fc, 5489u, 5489u), g2(fc, 5489u, 5489u);
        g1.setSmoother(fc, 0.9f);
        g2.setSmoother(fc, 0.9f);
        g1.setShape(LfoGenerators::Sine);
        g2.setShape(LfoGenerators::Triangle);
        g1.setRate(7.0f);
        g2.setRate(11.0f);
        // The pulse-width ramp in double precision: a target different from
        // the current value restarts 480 control steps towards it.
        struct
        {
            double target = 0.0, current = 0.0, increment = 0.0;
            int remaining = 0;
            void retarget(double t)
            {
                // The comparison is made in float, so a difference that vanishes at float
                // precision does not restart the ramp.
                if (static_cast<float>(t) == static_cast<float>(current))
                    return;
                target = t;
                remaining = 480;
                // A restart begins at the current value with a full 480 steps, so a target that
                // keeps moving is approached by 1/480 of the remaining distance per step.
                increment = (t - current) / 480.0;
            }
            void step()
            {
                // The final step assigns the target itself instead of adding the increment, which
                // leaves no rounding residue.
                if (remaining > 0)
                    current = --remaining == 0 ? target : current + increment;
            }
        } pulseWidth;
        // 200 steps at 3000 per second cover about 0.47 of a sine cycle at 7 Hz and 0.73 of a
        // triangle cycle at 11 Hz, so the triangle contributes both signs.
        for (int step = 0; step < 200; ++step)
        {
            render(*voice);
            const double w1 = c.depth1 * g1.step();
            // The first generator's new value sets the second one's speed before that one steps,
            // so it acts within the same control step. An offset of 1 doubles 11 Hz to 22 Hz.
            if (c.target1 == T::TargetMod2Speed)
                g2.setRate(11.0f * std::exp2(static_cast<float>(w1)));
            const double w2 = c.target2 == T::TargetNone ? 0.0 : c.depth2 * g2.step();
            const auto& d1 = voice->destinations(0);
            const auto& d2 = voice->destinations(1);
            auto check = [&](double expected, float got, const char* what) {
                // The tolerance is 1e-4 absolute up to magnitude 1 and relative above it, which
                // suits frequencies. A failing ASSERT leaves only this lambda, so the loop carries
                // on.
                ASSERT_NEAR(got, expected, 1e-4 * std::max(1.0, std::abs(expected))) << what << " step " << step;
            };
            // Section 1's own destinations.
            switch (c.target1)
            {
            case T::TargetPulseWidth: check(w1, d1[Voice::PulseWidthOffset], "pwm 1"); break;
            case T::TargetMorph: check(w1, d1[Voice::MorphOffset], "morph 1"); break;
            case T::TargetPitch: check(std::exp2(w1), d1[Voice::PitchRatio], "pitch 1"); break;
            case T::TargetCutoff: check(std::exp2(w1), d1[Voice::CutoffRatio], "cutoff 1"); break;
            case T::TargetResonance: check(w1, d1[Voice::ResonanceOffset], "resonance 1"); break;
            case T::TargetMod2Speed: check(std::exp2(w1), d1[Voice::SpeedFactor], "speed"); break;
            // The depth offset is read from the second section's destinations, unlike the speed
            // factor above, although the first section produces it.
            case T::TargetMod2Depth: check(w1, d2[Voice::DepthOffset], "depth"); break;
            default: break;
            }
            // Section 2, with "Mod2 Depth" scaling only a pitch target.
            switch (c.target2)
            {
            case T::TargetPitch:
            {
                // The scale applies to the exponent: w1 = 0.5 and w2 = 0.4 give a ratio of 2^0.6.
                const double scale = c.target1 == T::TargetMod2Depth ? 1.0 + w1 : 1.0;
                check(std::exp2(w2 * scale), d2[Voice::PitchRatio], "pitch 2");
                // Ratios multiply, so the two sections' offsets add up in octaves.
                if (c.target1 == T::TargetPitch)
                    check(voice->noteFrequency() * std::exp2(w1) * std::exp2(w2), voice->oscillator().frequency(), "frequency");
                break;
            }
            case T::TargetCutoff: check(std::exp2(w2), d2[Voice::CutoffRatio], "cutoff 2"); break;
            case T::TargetVolume: check(w2 + 1.0, d2[Voice::VolumeFactor], "volume 2"); break;
            case T::TargetMorph:
                // The depths add up to at most 0.75, so the expected sum needs no clamping to the
                // morph range.
                check(w1 + w2, voice->oscillator().morphPosition(), "shared morph");
                break;
            case T::TargetPulseWidth:
                // Both offsets are kept; a moving target restarts the 480-step ramp
                // on every control step, which then takes its first step.
                check(w1, d1[Voice::PulseWidthOffset], "pwm 1");
                check(w2, d2[Voice::PulseWidthOffset], "pwm 2");
                // While the sum is negative the target is clamped to 0, which equals the initial
                // value, so the ramp does not start until the sum turns positive.
                pulseWidth.retarget(std::clamp(w1 + w2, 0.0, 1.0));
                pulseWidth.step();
                check(pulseWidth.current, voice->oscillator().pulseWidthOffset(), "shared pwm");
                break;
            case T::TargetResonance:
            {
                const double expected = std::clamp(c.resonanceBase + w1 + w2, 0.0, 2.0);
                check(expected, voice->resonance(), "shared resonance");
                ASSERT_GE(voice->resonance(), 0.0f);
                ASSERT_LE(voice->resonance(), 2.0f);
                break;
            }
            default: break;
            }
            if (c.target1 == T::TargetCutoff)
                check(voice->filterKeyFrequency() * std::exp2(w1), voice->cutoff(), "cutoff"); // contour 0
        }
    }
}

TEST(WavetableSynthVoice, PitchBendReachesTheFrequencyAtOnceWhileTheBandsStay)
{
    auto voice = makeVoice();
    voice->pendingNote().pitch = 57.0f;
    voice->startNote();
    render(*voice);
    // The bands belong to the note as it was started, at 57 or about 220 Hz, and are remembered to
    // show that the bend leaves them alone.
    const auto lower = voice->oscillator().lowerBand();
    const auto upper = voice->oscillator().upperBand();
    // 2400 cents are two octaves, a ratio of 4, which takes the note to about 880 Hz.
    const float ratio = std::exp2(2400.0f / 1200.0f); // two octaves up
    voice->setPitchBendRatio(ratio);
    render(*voice);
    EXPECT_FLOAT_EQ(voice->oscillator().frequency(), voice->noteFrequency() * ratio);
    EXPECT_EQ(voice->oscillator().lowerBand(), lower);
    EXPECT_EQ(voice->oscillator().upperBand(), upper);

    // Pitch 81 is 24 semitones above 57. Without this counter-check, the unchanged bands above
    // could simply mean that both pitches share a table.
    auto twoOctavesUp = makeVoice(); // the bands a note start would choose there differ
    twoOctavesUp->pendingNote().pitch = 81.0f;
    twoOctavesUp->startNote();
    EXPECT_NE(twoOctavesUp->oscillator().lowerBand(), lower);
}

TEST(WavetableSynthVoice, RenderingStealsAndLiveChangesAllocateNothing)
{
    // The voice is built before the guard because make_unique allocates.
    auto voice = makeVoice();
    auto& note = voice->pendingNote();
    // Brown noise and sample-and-hold both draw random numbers, so the generators' random paths
    // run under the guard as well.
    note.modulation[0] = {LfoGenerators::BrownNoise, Voice::TargetMod2Speed, 1.0f, 3.0f};
    note.modulation[1] = {LfoGenerators::SampleHoldNoise, Voice::TargetMorph, 1.0f, 5.0f};
    note.glideTimeMs = 50.0f;
    Morvel::Testing::NoAllocationGuard guard;
    voice->startNote();
    for (int k = 0; k < 50; ++k)
    {
        render(*voice);
        // The differing moduli vary the combinations of settings from block to block; the
        // modulation speed, for one, passes through 0 every ninth block.
        voice->setWave(k % 3, static_cast<Vesk::DSP::BasicWave>(k % 11));
        voice->setMorph(k % 2 ? 1.0f : -1.0f);
        voice->setPulseWidth(0.3f);
        voice->setPulseWidthMode(k % 3);
        voice->setFilterMode(k % 12);
        voice->setFilterInterval(k % 5);
        voice->setDetune(k % 7);
        voice->setModulationSpeed(1, k % 9);
        // Starting again without a release or mute takes over a voice that is still sounding, with
        // its glide and modulation running.
        if (k == 20)
            voice->startNote(); // a steal
    }
    voice->mute();
    // The mute needs three renders, so five are enough for the voice to become inactive.
    for (int k = 0; k < 5; ++k)
        render(*voice);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
    EXPECT_FALSE(voice->active());
}
} // namespace
