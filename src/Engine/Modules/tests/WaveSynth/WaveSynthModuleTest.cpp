// The wave synth's module: its parameter table, its "MaxVoices" property and
// the processor replacement rule.
#include "../ParameterTable.h"
#include "../SynthTestSupport.h"

#include "Engine/ModuleCreator.h"
#include "Engine/Modules/WavetableSynthModule.h"
#include "Engine/Processors/WavetableSynthProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace Vesk::Engine;
using namespace Vesk::Engine::Testing;

namespace {

using T = ParameterType;

// List position is the enumeration value, so these eleven names match the 0 to 10 range of the
// WAVE_ rows. Reordering them shifts the defaults: 2 is Saw, 1 is Triangle and 4 is Square.
std::vector<std::string> const waves{"Sine",  "Triangle",   "Saw",   "SharkFin",      "Square",           "Pulse",
                                     "Pulse1", "NoiseFloor", "White", "RectifiedSine", "RectifiedTriangle"};
// Eight names for values 0 to 7. The middle of travel, 3.5, is expected to land on 4, "Noise".
std::vector<std::string> const shapes{"Sine",  "Triangle",        "Saw",           "Square",
                                      "Noise", "SampleHoldNoise", "SampleHoldFlipFlop", "BrownNoise"};
// Nine names for values 0 to 8, used by the first modulation only.
std::vector<std::string> const targets1{"None",      "PWM",    "Morph",      "Pitch",     "Cutoff",
                                        "Resonance", "Volume", "Mod2 Speed", "Mod2 Depth"};
// Takes the first seven names, "None" to "Volume", leaving out the two Mod2 entries. It has to
// stay below targets1, because namespace-scope objects in one source file are initialised in the
// order of their definition.
std::vector<std::string> const targets2{targets1.begin(), targets1.begin() + 7};

/// The eleven rows of an envelope section.
void appendEnvelope(std::vector<ParameterRow>& rows, std::string_view idPrefix, std::string const& namePrefix,
                    bool filter)
{
    // Static, so that the id and name text outlives this call and the views stay valid in the rows
    // handed back to the test.
    static std::vector<std::string> storage; // the rows hold views
    // The filter envelope's levels are bipolar, from -1 to 1, while the amplitude envelope's run
    // from 0 to 1. The curve stages use -1 to 1 in both.
    float const low = filter ? -1.0f : 0.0f;
    std::string_view const lowText[3] = {filter ? "-1.00" : "0", filter ? "0" : "0.500", "1.00"};
    struct Stage {
        char const* suffix;
        char const* word;
        bool time;
        // For a time stage min is not read, since its row has a fixed range of 0 to 10000 ms. For
        // the others it picks between the two level ranges below.
        float min, initial;
    };
    // The order of these stages is the order of the rows, and so the order expected of the
    // module's parameters.
    Stage const stages[] = {
        {"ATTACK_TIME", "Attack", true, 0, 100},        {"ATTACK_START", "Attack Start", false, low, filter ? 0.5f : 0.0f},
        {"ATTACK_CURVE", "Attack Curve", false, -1, 0}, {"HOLD_TIME", "Hold", true, 0, 50},
        {"DECAY_TIME", "Decay", true, 0, 100},          {"DECAY_CURVE", "Decay Curve", false, -1, 0},
        {"SUSTAIN", "Sustain", false, low, 0.75f},      {"RELEASE_TIME", "Release", true, 0, 100},
        {"RELEASE_END", "Release End", false, low, filter ? 0.5f : 0.0f},
        {"RELEASE_CURVE", "Release Curve", false, -1, 0}, {"TIME_KEY_FOLLOW", "Key Follow", false, -1, 0},
    };
    // One table build makes two calls of eleven stages with two strings each, 44 in total, so it
    // stays within 64. Growing past the reserved capacity would move the strings and leave the
    // views in earlier rows dangling.
    storage.reserve(64);
    for (auto const& s : stages) {
        // The underscore is added here, whereas namePrefix brings its own trailing space: "ENV"
        // gives "ENV_ATTACK_TIME" and "Envelope " gives "Envelope Attack".
        storage.push_back(std::string(idPrefix) + "_" + s.suffix);
        std::string_view const id = storage.back();
        storage.push_back(namePrefix + s.word);
        std::string_view const name = storage.back();
        if (s.time) {
            // The middle of travel is 100 ms rather than 5000 ms because times follow the
            // logarithmic law that logLaw() computes.
            rows.push_back({id, name, T::Continuous, 0, 10000, s.initial, "ms", 100.0f, {"0", "100", "10000"}});
        } else if (s.min == -1.0f) {
            // Serves the curves and key follow of both envelopes, and also the filter envelope's
            // start, sustain and end levels. The exact float comparison is fine because min is
            // assigned from -1 and never calculated.
            rows.push_back({id, name, T::Continuous, -1, 1, s.initial, "", 0.0f, {"-1.00", "0", "1.00"}});
        } else {
            // Reached by the amplitude envelope's three levels, whose linear range puts 0.5 at mid
            // travel.
            rows.push_back({id, name, T::Continuous, 0, 1, s.initial, "", 0.5f, {lowText[0], lowText[1], lowText[2]}});
        }
    }
}

// Builds the expected table in the module's own list order: 15 leading rows, 11 for the amplitude
// envelope, 6 filter rows, 11 for the filter envelope and 10 for modulation and velocity, 53 in
// all. A new parameter has to be inserted at its matching position, and the counts in the tests
// raised with it.
std::vector<ParameterRow> waveSynthRows()
{
    // After the type, a row gives minimum, maximum, initial value, unit, the value at mid travel
    // and the texts at the low end, middle and high end. For VOLUME the middle is (-72 + 18) / 2 =
    // -27. Enumerations have no unit and end with their value names.
    std::vector<ParameterRow> rows{
        {"VOLUME", "Volume", T::Continuous, -72, 18, 0, "dB", -27.0f, {"-inf", "-27.0", "+18.0"}},
        {"DYNAMICRANGE", "Dynamic Range", T::Continuous, -72, 0, -12, "dB", -36.0f, {"-72.0", "-36.0", "+0.0"}},
        {"GLOBAL_DETUNE", "Detune", T::Continuous, -1200, 1200, 0, "cts", 0.0f, {"-1200", "+0", "+1200"}},
        {"PORTAMENTO", "Portamento", T::Continuous, 0, 10000, 0, "ms", 100.0f, {"0", "100", "10000"}},
        {"SPREAD", "Random Width", T::Continuous, -100, 100, 0, "", 0.0f, {"-100.0", "0.0", "100.0"}},
        {"WAVE_L", "Wave Left", T::Enumeration, 0, 10, 2, std::nullopt, 5, {"Sine", "Pulse", "RectifiedTriangle"}, waves},
        {"WAVE_C", "Wave Center", T::Enumeration, 0, 10, 1, std::nullopt, 5, {"Sine", "Pulse", "RectifiedTriangle"}, waves},
        {"WAVE_R", "Wave Right", T::Enumeration, 0, 10, 4, std::nullopt, 5, {"Sine", "Pulse", "RectifiedTriangle"}, waves},
        {"INTERVAL", "Interval", T::Integral, -24, 24, 0, "semi", 0, {}},
        {"DETUNE", "Fine Tune", T::Continuous, -200, 200, 0, "cts", 0.0f, {"-200", "+0", "+200"}},
        {"MORPH", "Morph", T::Continuous, -100, 100, 0, "", 0.0f, {"-100.0", "0.0", "100.0"}},
        {"PWM_MODE", "PWM Mode", T::Enumeration, 0, 2, 0, std::nullopt, 1, {"Off", "Soft", "Strong"}, {"Off", "Soft", "Strong"}},
        {"PWM", "PWM", T::Continuous, 0, 100, 50, "", 50.0f, {"0.0", "50.0", "100.0"}},
        {"PITCH_RANGESTART", "Pitch Start", T::Continuous, -24, 24, 0, "st", 0.0f, {"-24.0", "0.0", "24.0"}},
        {"PITCH_ENV_TIME", "Pitch Time", T::Continuous, 0, 10000, 100, "ms", 100.0f, {"0", "100", "10000"}},
    };
    // These rows take indices 15 to 25, which the check on parameters[15] relies on.
    appendEnvelope(rows, "ENV", "Envelope ", false);
    std::vector<std::string> const modes{"Low Pass 6dB",   "Low Pass 12dB",  "Low Pass 18dB",  "Low Pass 24dB",
                                         "Band Pass 12dB", "Band Pass 24dB", "High Pass 6dB",  "High Pass 12dB",
                                         "High Pass 18dB", "High Pass 24dB", "Double Notch",   "All Pass 24dB"};
    // FILTER_MODE has twelve modes, so its middle of 5.5 is expected to land on 6, "High Pass
    // 6dB". With two styles the middle, 0.5, lands on 1, which is why "Modern" is listed twice.
    std::vector<ParameterRow> const filter{
        {"FILTER_INTERVAL", "Filter Interval", T::Continuous, -36, 36, 0, "semi", 0.0f, {"-36.00", "+0.00", "+36.00"}},
        {"FILTER_MODE", "Filter Mode", T::Enumeration, 0, 11, 3, std::nullopt, 6, {"Low Pass 6dB", "High Pass 6dB", "All Pass 24dB"}, modes},
        {"FILTER_COMPENSATION", "Filter Style", T::Enumeration, 0, 1, 1, std::nullopt, 1, {"Classic", "Modern", "Modern"}, {"Classic", "Modern"}},
        {"FILTER_RESO", "Filter Resonance", T::Continuous, 0, 2, 0.5f, "", 1.0f, {"0.000", "1.000", "2.000"}},
        {"FILTER_CONTOUR", "Filter Contour", T::Continuous, -8, 8, 4, "", 0.0f, {"-8.000", "+0.000", "+8.000"}},
        {"FILTER_FREQ_KEY_FOLLOW", "Filter Frequency Key Follow", T::Continuous, -2, 2, 1, "", 0.0f, {"-2.000", "+0.000", "+2.000"}},
    };
    rows.insert(rows.end(), filter.begin(), filter.end());
    appendEnvelope(rows, "FILTER", "Filter ", true);
    // The two target rows differ in range because the second modulation has no Mod2 entries: its
    // maximum is 6 and its middle 3, "Pitch", against 8 and 4, "Cutoff", for the first.
    std::vector<ParameterRow> const rest{
        {"MOD1_TYPE", "Modulation 1 Type", T::Enumeration, 0, 7, 0, std::nullopt, 4, {"Sine", "Noise", "BrownNoise"}, shapes},
        {"MOD1_TARGET", "Modulation 1 Target", T::Enumeration, 0, 8, 0, std::nullopt, 4, {"None", "Cutoff", "Mod2 Depth"}, targets1},
        {"MOD1_SPEED", "Modulation 1 Speed", T::Continuous, 0, 100, 1, "", 1.0f, {"0", "1.000", "100.0"}},
        {"MOD1_DEPTH", "Modulation 1 Depth", T::Continuous, 0, 100, 0, "", 50.0f, {"0.0", "50.0", "100.0"}},
        {"MOD2_TYPE", "Modulation 2 Type", T::Enumeration, 0, 7, 0, std::nullopt, 4, {"Sine", "Noise", "BrownNoise"}, shapes},
        {"MOD2_TARGET", "Modulation 2 Target", T::Enumeration, 0, 6, 0, std::nullopt, 3, {"None", "Pitch", "Volume"}, targets2},
        {"MOD2_SPEED", "Modulation 2 Speed", T::Continuous, 0, 100, 1, "", 1.0f, {"0", "1.000", "100.0"}},
        {"MOD2_DEPTH", "Modulation 2 Depth", T::Continuous, 0, 100, 0, "", 50.0f, {"0.0", "50.0", "100.0"}},
        {"VELO_TARGET", "Velocity Target", T::Enumeration, 0, 5, 0, std::nullopt, 3, {"None", "Resonance", "Mod2 Speed"},
         {"None", "Time", "Cutoff", "Resonance", "Mod1 Speed", "Mod2 Speed"}},
        {"VELO_DEPTH", "Velocity Depth", T::Continuous, -100, 100, 0, "", 0.0f, {"-100.0", "0.0", "100.0"}},
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    return rows;
}

/// The logarithmic law with h = 9801 (100 ms, or 1, at mid travel), in double precision.
double logLaw(double x, double maximum) { return maximum * (std::pow(9801.0, x) - 1.0) / 9800.0; }

} // namespace

TEST(WaveSynthModule, ParametersFollowTheTableInListOrder)
{
    WavetableSynthModule module;
    auto const rows = waveSynthRows();
    // Checks the expected table itself first, so that a row lost here is not mistaken for a fault
    // in the module.
    ASSERT_EQ(rows.size(), 53u);
    expectParameterTable(module, rows);

    auto const& settings = *module.settings();
    // The integer parameter, shown as plain integer text.
    EXPECT_EQ(settings.interval->minimum, -24);
    EXPECT_EQ(settings.interval->maximum, 24);
    EXPECT_EQ(settings.interval->controlValue.load(), 0);
    EXPECT_EQ(settings.interval->unit, "semi");
    // The INTERVAL row carries no texts, so its formatting is checked here. Positive values have
    // no plus sign, unlike the detune rows with "+1200".
    EXPECT_EQ(settings.interval->formatter.format(-24), "-24");
    EXPECT_EQ(settings.interval->formatter.format(24), "24");

    // Both logarithmic laws against a double-precision evaluation of h = 9801.
    for (double x : {0.1, 0.25, 0.75, 0.9}) {
        SCOPED_TRACE(x);
        auto const normalised = NormalisedValue{static_cast<float>(x)};
        // The tolerance is relative, 0.1 % of the expected value. At x = 0.25 the law gives about
        // 9.13 ms, where a fixed tolerance suited to 10000 ms would prove little.
        EXPECT_NEAR(settings.portamento->scaler.denormalise(normalised).value, logLaw(x, 10000.0), 1e-3 * logLaw(x, 10000.0));
        EXPECT_NEAR(settings.ampEnvelope[EnvelopeParam::ReleaseTime]->scaler.denormalise(normalised).value,
                    logLaw(x, 10000.0), 1e-3 * logLaw(x, 10000.0));
        EXPECT_NEAR(settings.modulation2.speed->scaler.denormalise(normalised).value, logLaw(x, 100.0),
                    1e-3 * logLaw(x, 100.0));
    }
    // The sections hold the same parameters as the complete list.
    EXPECT_EQ(settings.global.size() + settings.oscillator.size() + settings.pitchEnvelope.size() +
                  settings.ampEnvelope.parameters.size() + settings.filter.size() +
                  settings.filterEnvelope.parameters.size() + settings.modulation1.parameters.size() +
                  settings.modulation2.parameters.size() + settings.velocity.size(),
              53u);
    // The sum of the sizes cannot show that the objects are the same, so two pointers are
    // compared: the first amplitude envelope parameter, after 15 leading rows, and the last
    // parameter of the list.
    EXPECT_EQ(settings.parameters[15].get(), settings.ampEnvelope.params[0]);
    EXPECT_EQ(settings.parameters[52].get(), settings.velocityDepth);

    EXPECT_EQ(module.moduleId(), "Instrument/WavetableSynth");
    EXPECT_EQ(module.moduleName(), "Wave Synth");
    EXPECT_EQ(module.version(), 1u);
    ASSERT_EQ(module.getInputs().size(), 1u);
    EXPECT_EQ(module.getInputs()[0].id, "MI1");
    EXPECT_EQ(module.getInputs()[0].name, "MIDI Input 1");
    ASSERT_EQ(module.getOutputs().size(), 1u);
    EXPECT_EQ(module.getOutputs()[0].id, "AO1");
    EXPECT_EQ(module.getOutputs()[0].name, "Audio Output 1");
    EXPECT_EQ(module.getObservables().size(), 0u);
    EXPECT_EQ(module.getParameterControlSignals().size(), 0u);
    // No processor exists until updateProcessorConfiguration() has been called.
    EXPECT_EQ(module.getProcessor(), nullptr);
    // The module's version is 1: asking for no particular version or for 1 creates it, while 2
    // gives null.
    EXPECT_NE(ModuleCreator::createModuleForUUID("Instrument/WavetableSynth", std::nullopt), nullptr);
    EXPECT_NE(ModuleCreator::createModuleForUUID("Instrument/WavetableSynth", 1u), nullptr);
    EXPECT_EQ(ModuleCreator::createModuleForUUID("Instrument/WavetableSynth", 2u), nullptr);
}

TEST(WaveSynthModule, MaxVoicesRebuildsOnlyForANewCountOnceConfigured)
{
    WavetableSynthModule module;
    RecordingSinks sinks;
    ASSERT_EQ(module.getProperties().size(), 1u);
    // The cast is unchecked, so it depends on the single property being an integer range.
    auto& property = static_cast<RangeProperty<int>&>(*module.getProperties().front());
    EXPECT_EQ(property.id, "MaxVoices");
    EXPECT_EQ(property.name, "MaxVoices");
    EXPECT_EQ(property.value, 16);
    EXPECT_EQ(property.minimum, 1);
    EXPECT_EQ(property.maximum, 128);
    EXPECT_EQ(property.unit, "");
    auto change = [&](int value) { return property.changeProperty(value, sinks.context(module, property)); };
    // Fetches the processor anew on each call because changes may replace it. Call it only once
    // the module is configured, as it dereferences the pointer.
    auto voices = [&] { return static_cast<WavetableSynthProcessor&>(*module.getProcessor()).synth().voiceCount(); };

    EXPECT_TRUE(change(16));
    EXPECT_TRUE(sinks.changes.records.empty()) << "the current value pushes nothing";
    EXPECT_TRUE(change(8));
    EXPECT_EQ(module.getProcessor(), nullptr) << "before the first configuration the count is only stored";
    EXPECT_EQ(module.maxVoices(), 8u);
    // Drops what the earlier changes recorded, so the later checks count only changes made after
    // configuration.
    sinks.clear();

    module.updateProcessorConfiguration({48000.0f, 128});
    auto const first = module.getProcessor();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "WavetableSynthProcessor");
    EXPECT_EQ(first->numAudioInputPins(), 0u);
    EXPECT_EQ(first->numAudioOutputPins(), 2u);
    EXPECT_EQ(first->numMidiInputPins(), 1u);
    // One pin for each row of the parameter table.
    EXPECT_EQ(first->numParameterInputPins(), 53u);
    EXPECT_EQ(voices(), 8u);

    // A sounding voice survives a configuration with the same settings.
    auto& processor = static_cast<WavetableSynthProcessor&>(*first);
    BlockFixture block(processor, 128);
    block.midiIn[0].push_back(0, noteOn(0, 60, 0xFFFF));
    // The note has to be processed before the repeated configuration, so that there is a sounding
    // voice to lose.
    block.run(processor, 128);
    module.updateProcessorConfiguration({48000.0f, 128});
    EXPECT_EQ(module.getProcessor(), first);
    // An unchanged pointer would not reveal a processor that was reset in place, so the note and
    // the active voice are checked as well.
    EXPECT_EQ(processor.synth().slot(0).note, 60);
    EXPECT_TRUE(processor.synth().voice(0).active());

    EXPECT_TRUE(change(8));
    EXPECT_TRUE(sinks.changes.records.empty());
    EXPECT_EQ(module.getProcessor(), first);

    EXPECT_TRUE(change(1));
    // Going from 8 voices to 1 is the first real change since the sinks were cleared, hence
    // exactly one record. The assertion also guards the indexing that follows.
    ASSERT_EQ(sinks.changes.records.size(), 1u);
    EXPECT_EQ(sinks.changes.records[0].getIf<PropertyChanged<int>>()->value, 1);
    EXPECT_NE(module.getProcessor(), first);
    EXPECT_EQ(voices(), 1u);
    auto const second = module.getProcessor();
    module.updateProcessorConfiguration({44100.0f, 128});
    EXPECT_NE(module.getProcessor(), second) << "a new sample rate builds a new processor";
    auto const third = module.getProcessor();
    // Keeps 44100 Hz and changes the block size alone, so the replacement can have no other cause.
    module.updateProcessorConfiguration({44100.0f, 64});
    EXPECT_NE(module.getProcessor(), third) << "so does a new block size";

    // An out-of-range request is still accepted, and the clamped count of 128 reaches the
    // processor as well as the property.
    EXPECT_TRUE(change(500));
    EXPECT_EQ(property.value, 128) << "the range clamps";
    EXPECT_EQ(voices(), 128u);
}
