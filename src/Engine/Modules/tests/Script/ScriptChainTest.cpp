// The "Function" module inside a real engine core: MIDI input -> script ->
// signal generator -> audio output, built by grid changes, rendered under the
// allocation trap and measured at the output.

#include "SampleManagement/Testing/RecordingSampleRegistry.h"
#include "Engine/EngineCore.h"
#include "Engine/Midi.h"
#include "Engine/ModuleCreator.h"
#include "Engine/ModuleGraphEdit.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>


namespace Vesk::Engine {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kBlock = 256;
constexpr double kRate = 48000.0;

struct NoChanges final : ChangeCollectionWritable {
    void push(ChangeRecord const&) override {}
};
struct ErrorList final : ErrorCollectionWritable {
    void push(ErrorRecord const& record) override { records.push_back(record); }
    std::vector<ErrorRecord> records;
};
struct SilentHost final : HostAutomationInterface {
    void updateParameterFormatters(Formatters const&) const override {}
    void updateParameterNames(Names const&) const override {}
    void updateParameterName(std::uint16_t, std::optional<std::string> const&) const override {}
    void beginChangeGesture(std::uint16_t) const override {}
    void endChangeGesture(std::uint16_t) const override {}
    void changeParameter(std::uint16_t, float) const override {}
};

/// An instrument with or without the script module between the MIDI input and
/// a 440 Hz tone; the left channel is recorded into storage made up front.
struct ScriptChain {
    explicit ScriptChain(bool withScript)
        : withScript(withScript),
          errors(std::make_shared<ErrorList>()),
          core(
              [this](MidiEventBuffer& buffer) {
                  for (auto const& e : hostMidi) {
                      buffer.push_back(e);
                  }
                  hostMidi.clear();
              },
              [](HostParameterEventBuffer&) {},
              [this](float const* samples, std::size_t count, std::size_t channel) {
                  if (channel == 0 && recorded + count <= recording.size()) {
                      std::copy_n(samples, count, recording.begin() + static_cast<std::ptrdiff_t>(recorded));
                      recorded += count;
                  }
              },
              std::make_shared<NoChanges>(), errors, std::make_shared<SilentHost>(),
              EngineCore::Identity{"script chain", false}, registry, ModuleCreator::getCreatorFunction(),
              ModuleCreator::getMigrationFunction(), [](std::string_view uri) { return boost::filesystem::path(uri); })
    {
        recording.assign(400 * kBlock, 0.0f);
        hostMidi.reserve(16);
        core.reset(static_cast<float>(kRate), kBlock);
    }

    /// The graph; with `signal`, the script's signal "freq" drives the tone's "Frequency".
    void grid(bool created, bool signal = false)
    {
        using Type = Commands::GridChange::Vertex::Type;
        auto vertex = [](Type type, std::string_view id, std::string_view kind) {
            Commands::GridChange::Vertex v;
            v.type = type;
            v.instanceID = std::string(id);
            v.moduleID = std::string(kind);
            return v;
        };
        std::string const midiIn(NullGraph::midiInputInstanceId);
        std::string const audioOut(NullGraph::audioOutputInstanceId);
        Type const made = created ? Type::Instance : Type::NewInstance;
        Commands::GridChange change;
        change.vertices = {vertex(Type::Io, midiIn, MidiInputModule::kindId),
                           vertex(made, "tone", SignalGeneratorModule::kindId),
                           vertex(Type::Io, audioOut, AudioOutputModule::kindId)};
        if (withScript) {
            change.vertices.push_back(vertex(made, "fn", ScriptModule::kindId));
            change.edges.midi = {{midiIn, "fn", "MO1", "MI1"}, {"fn", "tone", "MO1", "MI1"}};
        } else {
            change.edges.midi = {{midiIn, "tone", "MO1", "MI1"}};
        }
        change.edges.audio = {{"tone", audioOut, "AO1", "AI1"}};
        if (signal) {
            change.edges.signals = {{"fn", "tone", "freq", "Frequency"}};
        }
        core.onChangeModuleGraph(change, {});
        ASSERT_TRUE(errors->records.empty());
        settle();
    }

    /// Builds the graph and starts the tone at -6 dB.
    void build()
    {
        grid(false);
        core.onParameterMessage("tone", "OnOff", true);
        core.onParameterMessage("tone", "Volume", 1.0); // the top of its range: audible
        render(12);
    }

    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            render(1);
            core.onTimer();
        }
    }

    void script(std::string const& text, unsigned api)
    {
        // The script declares the output the wire to the tone leaves from.
        boost::json::object o{{"script", "outputs.add('MIDI Output 1', 'MO1')\n" + text},
                              {"version", 3},
                              {"scriptApiVersion", api},
                              {"environmentVariables", boost::json::object()}};
        core.onPropertyMessage("fn", "ScriptContent", JSONString{boost::json::serialize(o)});
        settle();
    }

    void bend(std::uint8_t lsb, std::uint8_t msb)
    {
        hostMidi.push_back({100, MIDI::ump::fromMidi1ChannelVoice(0xE0, lsb, msb, 0)});
    }

    /// `blocks` blocks, none of which may allocate.
    void render(int blocks)
    {
        Morvel::Testing::NoAllocationGuard guard;
        for (int i = 0; i < blocks; ++i) {
            core.process(kBlock, Transport::PlayheadInfo{}, false);
        }
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }

    std::vector<float> last(std::size_t frames) const
    {
        auto const end = recording.begin() + static_cast<std::ptrdiff_t>(recorded);
        return {end - static_cast<std::ptrdiff_t>(frames), end};
    }

    /// The tone's frequency over the last 4800 frames, from its rising zero crossings.
    double frequency() const
    {
        auto const x = last(4800);
        double first = -1.0, lastCrossing = -1.0;
        int count = 0;
        for (std::size_t i = 1; i < x.size(); ++i) {
            if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
                double const at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
                first = count == 0 ? at : first;
                lastCrossing = at;
                ++count;
            }
        }
        return count < 2 ? 0.0 : (count - 1) / (lastCrossing - first) * kRate;
    }

    bool withScript;
    SampleManagement::Testing::RecordingSampleRegistry registry;
    std::shared_ptr<ErrorList> errors;
    std::vector<Event<UniversalMidiPacket>> hostMidi;
    std::vector<float> recording;
    std::size_t recorded = 0;
    EngineCore core;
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
    ASSERT_EQ(direct.recorded, scripted.recorded);
    EXPECT_EQ(direct.last(60 * kBlock), scripted.last(60 * kBlock)) << "the same samples, bent or not";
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
    chain.core.onParameterMessage("fn", "bend", 1.0);
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05);
    chain.core.onParameterMessage("fn", "bend", 0.0);
    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(0), 0.05);
}

TEST(ScriptChain, AV3SignalSetsTheFrequency)
{
    ScriptChain chain(true);
    chain.build();
    chain.script("signals.add('Frequency', 'freq', types.Continuous)\n"
                 "midi.onNoteOn(function() signals.freq(660) end)",
                 3);
    chain.grid(true, true);
    chain.core.onMidiMessage({0x90, 60, 100});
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
    chain.core.process(kBlock, Transport::PlayheadInfo{}, false);
    chain.core.onTimer();
    ASSERT_EQ(chain.errors->records.size(), 1u);
    auto const* error = chain.errors->records[0].getIf<ModuleError<ScriptRuntimeError>>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->instanceId, "fn");
    EXPECT_THAT(error->error.message, HasSubstr("second bend"));
    EXPECT_EQ(error->error.line, 6u); // after the declared output

    chain.render(40);
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05) << "the tone goes on";
    chain.bend(0, 0x40);
    chain.render(40);
    chain.core.onTimer();
    EXPECT_NEAR(chain.frequency(), bent(16383), 0.05) << "later bends change nothing";
    EXPECT_EQ(chain.errors->records.size(), 1u);
}

} // namespace
} // namespace Vesk::Engine
