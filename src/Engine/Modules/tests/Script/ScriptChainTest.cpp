// The "Function" module inside a real engine core: MIDI input -> script ->
// signal generator -> audio output, built by grid changes, rendered under the
// allocation trap and measured at the output.

#include "../EngineChain.h"

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>

#include <cmath>
#include <string>
#include <vector>

namespace Vesk::Engine {
namespace {

using ::testing::HasSubstr;
using Testing::blockSize;
using Testing::toneId;

/// The shared chain with or without the script module ("fn") between the MIDI
/// input and a 440 Hz tone.
struct ScriptChain {
    explicit ScriptChain(bool withScript) : withScript(withScript) {}

    /// The graph; with `signal`, the script's signal "freq" drives the tone's "Frequency".
    void grid(bool created, bool signal = false)
    {
        using Type = Commands::GridChange::Vertex::Type;
        std::string const midiIn(NullGraph::midiInputInstanceId);
        std::string const audioOut(NullGraph::audioOutputInstanceId);
        std::string const tone(toneId);
        Type const made = created ? Type::Instance : Type::NewInstance;
        Commands::GridChange change;
        change.vertices = {gridVertex(Type::Io, midiIn, MidiInputModule::kindId),
                           gridVertex(made, tone, SignalGeneratorModule::kindId),
                           gridVertex(Type::Io, audioOut, AudioOutputModule::kindId)};
        if (withScript) {
            change.vertices.push_back(gridVertex(made, "fn", ScriptModule::kindId));
            change.edges.midi = {{midiIn, "fn", "MO1", "MI1"}, {"fn", tone, "MO1", "MI1"}};
        } else {
            change.edges.midi = {{midiIn, tone, "MO1", "MI1"}};
        }
        change.edges.audio = {{tone, audioOut, "AO1", "AI1"}};
        if (signal) {
            change.edges.signals = {{"fn", tone, "freq", "Frequency"}};
        }
        chain.core.onChangeModuleGraph(change, {});
        ASSERT_TRUE(chain.errors->records.empty());
        settle();
    }

    /// Builds the graph and starts the tone at the top of its level range.
    void build()
    {
        grid(false);
        chain.core.onParameterMessage(std::string(toneId), "OnOff", true);
        chain.core.onParameterMessage(std::string(toneId), "Volume", 1.0);
        render(12);
    }

    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            render(1);
            chain.core.onTimer();
        }
    }

    /// Sets the script; without `settleAfter` no block runs afterwards, so
    /// the engine with the new processor is still on its way.
    void script(std::string const& text, unsigned api, bool settleAfter = true)
    {
        // The script declares the output the wire to the tone leaves from.
        boost::json::object o{{"script", "outputs.add('MIDI Output 1', 'MO1')\n" + text},
                              {"version", 3},
                              {"scriptApiVersion", api},
                              {"environmentVariables", boost::json::object()}};
        chain.core.onPropertyMessage("fn", "ScriptContent", JSONString{boost::json::serialize(o)});
        if (settleAfter) {
            settle();
        }
    }

    void bend(std::uint8_t lsb, std::uint8_t msb)
    {
        chain.hostMidi.push_back({100, MIDI::ump::fromMidi1ChannelVoice(0xE0, lsb, msb, 0)});
    }

    /// `blocks` blocks, none of which may allocate.
    void render(int blocks) { chain.render(blocks); }
    std::vector<float> last(std::size_t frames) const { return chain.last(frames); }
    /// The tone's frequency over the last 4800 frames.
    double frequency() const { return Testing::crossingFrequency(last(4800)); }

    bool withScript;
    Testing::Chain chain;
};

/// The generator's pitch under a 14-bit bend.
double bent(double bend)
{
    return 440.0 * std::pow(2.0, (bend - 8191.0) / 8192.0);
}

TEST(ScriptChain, TheDefaultScriptPassesAHostBendUnchanged)
{
    ScriptChain direct(false);
    ScriptChain scripted(true);
    for (auto* chain : {&direct, &scripted}) {
        chain->build();
        chain->render(20);
        chain->bend(0x7F, 0x7F);
        chain->render(40);
    }
    EXPECT_NEAR(scripted.frequency(), bent(16383), 0.05);
    ASSERT_EQ(direct.chain.recorded[0], scripted.chain.recorded[0]);
    EXPECT_EQ(direct.last(60 * blockSize), scripted.last(60 * blockSize)) << "the same samples, bent or not";
}

TEST(ScriptChain, AV2ScriptInvertsBends)
{
    ScriptChain chain(true);
    chain.build();
    chain.script("function onPitchbend(v)\n  midi.sendPitchbend(1, 16383 - v)\nend", 2);
    chain.bend(0x7F, 0x7F);
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(0), 0.05);
}

TEST(ScriptChain, AV3ParameterChangesWhatTheScriptSends)
{
    ScriptChain chain(true);
    chain.build();
    chain.script("parameters.add('Bend', 'bend', types.Continuous, 0, 1, 0.5)\n"
                 "parameters.onChange('bend', function(v)\n"
                 "  midi.sendPitchbend(outputs.all, midi.controllerFromNormalised(v))\nend)",
                 3);
    chain.render(20);
    EXPECT_NEAR(chain.frequency(), 440.0, 0.05);
    chain.chain.core.onParameterMessage("fn", "bend", 1.0);
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05);
    chain.chain.core.onParameterMessage("fn", "bend", 0.0);
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(0), 0.05);
}

TEST(ScriptChain, AParameterChangeSentDuringTheHandOverReachesTheNewProcessor)
{
    std::string const bender = "parameters.add('Bend', 'bend', types.Continuous, 0, 1, 0.5)\n"
                               "parameters.onChange('bend', function(v)\n"
                               "  midi.sendPitchbend(outputs.all, midi.controllerFromNormalised(v))\nend)";
    ScriptChain chain(true);
    chain.build();
    chain.script(bender, 3);
    chain.render(20);
    ASSERT_NEAR(chain.frequency(), 440.0, 0.05);
    // The new text builds a new processor; the faded switch to it starts at
    // the next block, and the change is sent before it.
    chain.script(bender + "\n-- edited", 3, false);
    chain.chain.core.onParameterMessage("fn", "bend", 1.0);
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05);
    chain.settle();
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05) << "the processor that plays on keeps it";
}

TEST(ScriptChain, AV3SignalSetsTheFrequency)
{
    ScriptChain chain(true);
    chain.build();
    chain.script("signals.add('Frequency', 'freq', types.Continuous)\n"
                 "midi.onNoteOn(function() signals.freq(660) end)",
                 3);
    chain.grid(true, true);
    chain.chain.core.onMidiMessage({0x90, 60, 100});
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), 660.0, 0.05);
}

TEST(ScriptChain, AFailingHandlerStopsTheScriptAndTheToneGoesOn)
{
    ScriptChain chain(true);
    chain.build();
    chain.script("local calls = 0\nmidi.onPitchbend(function(v, channel)\n  calls = calls + 1\n"
                 "  if calls == 2 then\n    error('second bend')\n  end\n  midi.sendPitchbend(outputs.all, v, channel)\nend)",
                 3);
    chain.bend(0x7F, 0x7F);
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05) << "the first bend is heard";

    // The failing block may allocate its error; every other block may not.
    chain.bend(0, 0);
    chain.chain.core.process(blockSize, Transport::PlayheadInfo{}, false);
    chain.chain.core.onTimer();
    ASSERT_EQ(chain.chain.errors->records.size(), 1u);
    auto const* error = chain.chain.errors->records[0].getIf<ModuleError<ScriptRuntimeError>>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->instanceId, "fn");
    EXPECT_THAT(error->error.message, HasSubstr("second bend"));
    EXPECT_EQ(error->error.line, 6u); // after the declared output

    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05) << "the tone goes on";
    chain.bend(0, 0x40);
    chain.render(40);
    chain.chain.core.onTimer();
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05) << "later bends change nothing";
    EXPECT_EQ(chain.chain.errors->records.size(), 1u);
}

} // namespace
} // namespace Vesk::Engine
