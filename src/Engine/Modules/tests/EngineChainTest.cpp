// The module kinds inside a real engine core: an instrument of MIDI input ->
// signal generator -> audio output, built by a grid change and rendered
// block by block, with the output measured by a direct DFT and by counting
// zero crossings.

#include "EngineChain.h"

#include <functional>
#include <variant>

namespace Vesk::Engine {
namespace {

using namespace Testing;

TEST(EngineChain, MidiInputSignalGeneratorAndAudioOutputPlayASine)
{
    Chain chain;
    chain.build();
    auto const silent = chain.last(blockSize);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }))
        << "the generator starts inactive";

    // A note through the UI keyboard: the MIDI input holds it, the tone ignores it.
    chain.core.onMidiMessage({0x90, 60, 100});
    chain.core.onParameterMessage(std::string(toneId), "OnOff", true);
    chain.set(toneId, "Volume", -6.0f);
    chain.set(NullGraph::audioOutputInstanceId, "MAIN_VOLUME", -12.0f);
    chain.render(12); // past the 960-sample gain ramp and the 1440-sample volume ramp
    chain.core.onTimer();
    auto const* midiIn = dynamic_cast<MidiInputModule const*>(chain.core.getModuleInstance(NullGraph::midiInputInstanceId));
    ASSERT_NE(midiIn, nullptr);
    EXPECT_EQ(midiIn->midiObservables().heldNotes->controlValue[60], 100) << "the note reached the MIDI input";

    // 4800 samples are 44 periods of 440 Hz: bin 44, nothing leaks.
    chain.render(19);
    ASSERT_EQ(chain.recorded[0], chain.recorded[1]);
    auto const window = chain.last(4800);
    auto const spectrum = analyse(window);
    EXPECT_EQ(spectrum.peakBin, 44u);
    EXPECT_LT(spectrum.restToPeak, 1e-6) << "a pure tone";
    EXPECT_NEAR(crossingFrequency(window), 440.0, 0.01);
    // Level -6 dB at Main Volume -12 dB; the oscillator's own amplitude is 1.
    EXPECT_NEAR(spectrum.amplitude / decibels(-18.0), 1.0, 1e-4);
    EXPECT_TRUE(std::equal(window.begin(), window.end(),
                           chain.recording[1].begin() + static_cast<std::ptrdiff_t>(chain.recorded[1] - 4800)))
        << "both channels carry the same tone";

    // A full bend from the host, inside a block, raises it an octave.
    chain.hostMidi.push_back({100, MIDI::ump::fromMidi1ChannelVoice(0xE0, 0x7F, 0x7F, 0)});
    chain.render(2);
    chain.render(19);
    auto const bent = chain.last(4800);
    auto const bentSpectrum = analyse(bent);
    EXPECT_EQ(bentSpectrum.peakBin, 88u);
    EXPECT_LT(bentSpectrum.restToPeak, 1e-6);
    EXPECT_NEAR(crossingFrequency(bent), 880.0, 0.02);
    // A retune keeps the oscillator's amplitude at 1.
    EXPECT_NEAR(bentSpectrum.amplitude / decibels(-18.0), 1.0, 1e-4);
}

TEST(EngineChain, AnEngineSwitchFadesTheToneOutAndInAgain)
{
    Chain chain;
    chain.build();
    chain.core.onParameterMessage(std::string(toneId), "OnOff", true);
    chain.set(toneId, "Volume", -6.0f);
    chain.render(12); // past the gain ramp
    chain.render(19);

    // The tone as it runs on: a sinusoid fitted to the last 4800 samples at
    // the frequency measured from its zero crossings.
    auto const before = chain.last(4800);
    double const omega = 2.0 * std::numbers::pi * crossingFrequency(before) / sampleRate;
    double a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        a += 2.0 / 4800.0 * before[i] * std::cos(omega * static_cast<double>(i));
        b += 2.0 / 4800.0 * before[i] * std::sin(omega * static_cast<double>(i));
    }
    auto tone = [&](std::size_t i) { // i counted from the window's start
        return a * std::cos(omega * static_cast<double>(i)) + b * std::sin(omega * static_cast<double>(i));
    };
    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_NEAR(before[i], tone(i), 1e-4) << i;
    }

    // A rebuild with a fade: the running engine plays one more block with its
    // output muted, the new one starts with it unmuted. The generator keeps
    // its processor, so the tone runs on through both fades.
    chain.core.updateGraph(true);
    chain.render(3);
    auto const after = chain.last(3 * blockSize);
    double const n = blockSize;
    for (std::size_t i = 0; i < after.size(); ++i) {
        std::size_t const frame = i % blockSize;
        double const fade = i < blockSize       ? 1.0 - static_cast<double>(frame) / n
                            : i < 2 * blockSize ? static_cast<double>(frame) / n
                                                : 1.0;
        ASSERT_NEAR(after[i], fade * tone(before.size() + i), 1e-4) << i;
    }
}

/// The audio output's "MUTE" as a save would store it.
bool savedMute(Chain const& chain)
{
    auto const descriptor = chain.core.getModuleInstanceDescriptor(NullGraph::audioOutputInstanceId);
    for (auto const& parameter : descriptor.value().parameters) {
        if (auto const* b = std::get_if<BooleanParameterDescriptor>(&parameter);
            b != nullptr && b->parameterID == AudioOutputParameters::muteId) {
            return b->value;
        }
    }
    ADD_FAILURE() << "the audio output has no MUTE";
    return false;
}

// The hand-over's mute belongs to the outgoing engine's last block: the
// instrument's "MUTE" (what a save stores, what the UI is told) stays as it
// was at every step of a fading switch, however the switch ends.
TEST(EngineChain, AFadingSwitchLeavesTheAudioOutputsMuteAsItWas)
{
    struct Case {
        char const* what;
        std::function<void(Chain&)> afterTheFadeBlock;
    };
    std::vector<Case> const cases{
        {"the incoming engine renders", [](Chain& c) { c.render(1); }},
        {"a third engine takes over unfaded", [](Chain& c) { c.core.updateGraph(false); c.render(1); }},
        {"the host prepares again", [](Chain& c) { c.core.reset(sampleRate, c.block); c.render(1); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Chain chain;
        chain.build();
        chain.core.onTimer();
        ASSERT_FALSE(savedMute(chain)) << "the build's own switch unmuted it";
        chain.changes->records.clear();

        chain.core.updateGraph(true);
        chain.render(1); // the outgoing engine's muted block
        EXPECT_FALSE(savedMute(chain)) << "a save between the two engines' blocks";
        c.afterTheFadeBlock(chain);
        chain.render(2);
        EXPECT_FALSE(savedMute(chain)) << "a save after the switch";
        chain.core.onTimer();
        for (auto const& record : chain.changes->records) {
            if (auto const* changed = record.getIf<ParameterChanged<bool>>()) {
                EXPECT_NE(changed->parameterId, AudioOutputParameters::muteId) << "the UI was told of the hand-over";
            }
        }
    }
}

} // namespace
} // namespace Vesk::Engine
