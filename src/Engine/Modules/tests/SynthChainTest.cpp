// The pattern player and the pluck synth inside a real engine core: MIDI input
// -> pattern player -> pluck synth -> audio output, driven by the UI's
// property and parameter messages.

#include "EngineChain.h"
#include "SynthTestSupport.h"

#include "Engine/Modules/MidiPatternPlayerModule.h"
#include "Engine/Modules/PluckSynthModule.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

using namespace Testing;

// Instance ids given to the two new modules in the graph; later property and parameter messages
// address the modules by the same strings.
constexpr std::string_view patternId = "pattern";
constexpr std::string_view pluckId = "pluck";
constexpr std::uint32_t notes[] = {57, 60, 64, 67};
// At 120 BPM a quarter note lasts 24000 samples at 48 kHz and holds 9600 ticks, which gives the
// 0.4 ticks per sample.
constexpr std::size_t noteSpacing = 12000; // 4800 ticks at 0.4 ticks per sample

/// Four notes an eighth apart, each released 100 ticks before the next; a
/// loop of two quarter notes.
std::string fourNotes()
{
    boost::json::array messages;
    for (std::size_t k = 0; k < 4; ++k) {
        messages.push_back({{"timestamp", 4800 * k}, {"status", "90"}, {"note", notes[k]}, {"velocity", 100}});
        // The release at tick 4700 leaves 100 ticks, or 250 samples, before the next note, so with
        // a zero release time there is silence in front of each onset.
        messages.push_back({{"timestamp", 4800 * k + 4700}, {"status", "80"}, {"note", notes[k]}, {"velocity", 0}});
    }
    // The selection end of 19200 ticks is two quarter notes of 9600, which makes the loop 48000
    // samples long; the last release, at tick 19100, still falls inside it.
    boost::json::object header{{"bpm", 120.0},     {"tpqn", 9600},       {"numerator", 4},
                               {"denominator", 4}, {"sequenceName", ""}, {"keySignature", 0},
                               {"selectionEndInTicks", 19200}};
    return boost::json::serialize(
        boost::json::object{{"version", 1}, {"midiHeader", header}, {"timedMidiMessages", messages}});
}

struct SynthChain : Chain {
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper,
    // skipping settle(), and the calling test carries on.
    void buildPatternIntoPluck()
    {
        using Type = Commands::GridChange::Vertex::Type;
        std::string const midiIn(NullGraph::midiInputInstanceId);
        std::string const audioOut(NullGraph::audioOutputInstanceId);
        Commands::GridChange grid;
        grid.vertices = {gridVertex(Type::Io, midiIn, MidiInputModule::kindId),
                         gridVertex(Type::NewInstance, patternId, MidiPatternPlayerModule::kindId),
                         gridVertex(Type::NewInstance, pluckId, KarplusStrongGeneratorModule::kindId),
                         gridVertex(Type::Io, audioOut, AudioOutputModule::kindId)};
        // MIDI reaches the synth only through the player, so the synth can sound only from what
        // the player sends on. The single audio edge feeds the output's first channel, which is
        // the one the checks read.
        grid.edges.midi = {{midiIn, std::string(patternId), "MO1", "MI1"},
                           {std::string(patternId), std::string(pluckId), "MO1", "MI1"}};
        grid.edges.audio = {{std::string(pluckId), audioOut, "AO1", "AI1"}};
        core.onChangeModuleGraph(grid, {});
        ASSERT_TRUE(errors->records.empty());
        settle();
    }
    // Alternates one audio block with one timer call, so that work handed between the audio side
    // and the control side gets several turns to arrive. It also advances the recording, so take
    // frame positions after it.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            render(1);
            core.onTimer();
        }
    }
    // Finds the parameter by id and reads its control value. The cast is unchecked, so the id must
    // belong to an integer parameter; -1 means it was not found, and no valid beat has that value.
    int currentBeat() const
    {
        for (auto const& parameter : core.getModuleInstance(patternId)->getParameters()) {
            if (parameter->id == "CurrentBeat") {
                return static_cast<IntegerParameter const&>(*parameter).controlValue.load();
            }
        }
        return -1;
    }
    // Largest magnitude in the first channel from the given frame up to the last recorded one; 0.0
    // if that range is empty.
    double peakFrom(std::size_t from) const
    {
        double p = 0.0;
        for (std::size_t i = from; i < recorded[0]; ++i) {
            p = std::max(p, double{std::abs(recording[0][i])});
        }
        return p;
    }
};

TEST(EngineChain, APatternPlaysThePluckSynthInTimeAndInTune)
{
    SynthChain chain;
    chain.buildPatternIntoPluck();
    chain.core.onPropertyMessage(std::string(patternId), "TimedMidiObject", JSONString{fourNotes()});
    chain.settle();
    ASSERT_TRUE(chain.errors->records.empty());

    // Host MIDI before play is not heard: the player forwards nothing.
    chain.hostMidi.push_back({0, midi2(9, 0, 40, 0xFFFF0000u)});
    chain.render(20);
    // Looks back over exactly the 20 blocks just rendered and demands exact zeros, not merely a
    // low level.
    EXPECT_EQ(chain.peakFrom(chain.recorded[0] - 20 * blockSize), 0.0);

    chain.set(pluckId, "RELEASE", 0.0f); // each note ends at its note-off: onsets stand out
    chain.core.onParameterMessage(std::string(patternId), "PlaybackState", 1LL);
    // Taken after the play message and before the next block, so this frame is tick 0 of the
    // pattern and note k is due at start + 12000 * k.
    std::size_t const start = chain.recorded[0];
    std::vector<int> beats;
    // Stopping short of the loop's end matters: a wrap would take the beat from 1 back to 0 and
    // the sorted check below would fail.
    for (int block = 0; block < 187; ++block) { // just under one pass of 48000 samples
        chain.render(1);
        chain.core.onTimer();
        beats.push_back(chain.currentBeat());
    }
    EXPECT_TRUE(std::is_sorted(beats.begin(), beats.end()));
    EXPECT_EQ(beats.front(), 0);
    EXPECT_EQ(beats.back(), 1);

    auto const& left = chain.recording[0];
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(notes[k]);
        std::size_t const stamp = start + k * noteSpacing;
        // The search begins 8 frames early so that a note that comes too soon is noticed as well.
        // If nothing sounds it gives up 100 frames late, which fails the tolerance of 2.
        std::size_t onset = stamp - 8;
        while (onset < stamp + 100 && std::abs(left[onset]) < 1e-6f) {
            ++onset;
        }
        // Both values are unsigned, so the smaller is subtracted from the larger to keep the
        // difference from wrapping.
        EXPECT_LE(onset > stamp ? onset - stamp : stamp - onset, 2u);
        // Equal temperament around note 69 at 440 Hz: note 57 is twelve semitones lower, so 220
        // Hz.
        double const expected = 440.0 * std::pow(2.0, (static_cast<double>(notes[k]) - 69.0) / 12.0);
        // The window covers samples 2400 to 9600 of the note, after the attack and well before its
        // release at sample 11750.
        double const measured = measuredFrequency(left, stamp + 2400, 7200, expected);
        // The frequency ratio in cents, 100 to a semitone, so the same tolerance applies to low
        // and high notes.
        EXPECT_NEAR(1200.0 * std::log2(measured / expected), 0.0, 5.0);
    }

    // A new pattern while a note sounds: nothing sounds once the release has passed.
    chain.set(pluckId, "RELEASE", 50.0f);
    chain.render(10);
    chain.core.onPropertyMessage(std::string(patternId), "TimedMidiObject", JSONString{fourNotes()});
    chain.settle();
    chain.render(40);
    // Only the last 10 of the 40 blocks count; the earlier ones give the release time to fade.
    EXPECT_LT(chain.peakFrom(chain.recorded[0] - 10 * blockSize), 1e-4);

    // Play again, then stop: every note is released.
    chain.core.onParameterMessage(std::string(patternId), "PlaybackState", 1LL);
    chain.render(30);
    // Proves that the synth sounds again, without which the silence checked after the stop would
    // mean nothing.
    EXPECT_GT(chain.peakFrom(chain.recorded[0] - 10 * blockSize), 1e-3);
    chain.core.onParameterMessage(std::string(patternId), "PlaybackState", 0LL);
    chain.render(60);
    EXPECT_LT(chain.peakFrom(chain.recorded[0] - 10 * blockSize), 1e-4);
    EXPECT_TRUE(chain.errors->records.empty());
}

} // namespace
} // namespace Vesk::Engine
