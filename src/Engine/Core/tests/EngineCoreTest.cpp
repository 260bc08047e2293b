/*
 * Runs a complete EngineCore inside EngineHarness: the tests send it grid changes, notes,
 * parameter messages and resets, render blocks, and read back the output, the recorded changes and
 * errors, and the list of modules. A successful grid change replaces the graph at once but is
 * heard only when playback has switched to the engine built for it, so tests usually call settle()
 * before sending notes: a new synth starts without any. Failures are expected as GraphError
 * records, not as exceptions.
 */
#include "Engine/Testing/EngineCoreFakes.h"

#include "Engine/Midi.h"
#include "Engine/Testing/LogCapture.h"
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace Vesk::Engine {
namespace {

using Testing::audioOutputId;
using Testing::EngineHarness;
using Testing::midiInputId;
using Testing::noteOn;
using Type = Commands::GridChange::Vertex::Type;

// Joins both ids of a module into one string and returns a set, so comparisons do not depend on
// the order in which the core lists its modules.
std::set<std::string> instanceIds(EngineCore const& core)
{
    std::set<std::string> ids;
    for (auto const& d : core.getInstantiatedModules()) {
        ids.insert(d.instanceID + " " + d.moduleID);
    }
    return ids;
}

TEST(EngineCore, StartsWithTheNullGraphAndItsEngine)
{
    EngineHarness h;
    EXPECT_EQ(instanceIds(h.core), (std::set<std::string>{"3be9c44c-51f2-47d9-bf4d-c0128b00b435 Io/MidiIn",
                                                          "c703b38d-314c-4915-a4a3-2b97b41a8371 Io/AudioOut"}));
    EXPECT_EQ(h.core.identity(), "engine-under-test");
    EXPECT_EQ(h.changes->all<ModuleGraphChanged>().size(), 1u) << "the swap of the null graph reported it";
    h.block();
    EXPECT_EQ(h.written[0], 64u) << "the first engine plays before any rebuild";
    EXPECT_EQ(h.left(), 0.0f);

    // Queries with unknown ids give nothing, never throw.
    EXPECT_EQ(h.core.getModuleInstance("nope"), nullptr);
    EXPECT_FALSE(h.core.getModuleInstanceDescriptor("nope"));
    EXPECT_FALSE(h.core.getDeviceDescriptorForInstance("nope"));
    EXPECT_FALSE(h.core.getModuleDescriptorForInstance("nope"));
    ASSERT_NE(h.core.getModuleInstance(audioOutputId), nullptr);
    EXPECT_EQ(h.core.getModuleInstanceDescriptor(audioOutputId)->moduleID, "Io/AudioOut");
}

TEST(EngineCore, TheModuleFactoryOfTheFirstEngineCoreServesEveryLaterOne)
{
    // Has to exist before the second core, so that a factory able to make the fake kinds is
    // already in place. It also lends its registry to the second core and, being declared first,
    // is destroyed last.
    EngineHarness first;
    // A second engine core whose own functions would create and migrate nothing.
    auto changes = std::make_shared<Testing::RecordingChanges>();
    auto errors = std::make_shared<Testing::RecordingErrors>();
    EngineCore second(
        [](MidiEventBuffer&) {}, [](HostParameterEventBuffer&) {}, [](float const*, std::size_t, std::size_t) {},
        changes, errors, std::make_shared<Testing::FakeHost>(), EngineCore::Identity{"second", false}, first.registry,
        [](std::string const&, ModuleVersionTag const&) -> std::unique_ptr<Module> { return nullptr; },
        [](std::string const&, ModuleInstanceDescriptor const&) -> ModuleInstanceDescriptor {
            throw std::runtime_error("not this migration");
        },
        [](std::string_view uri) { return boost::filesystem::path(uri); });

    second.onChangeModuleGraph(EngineHarness::synthChain(true), {});
    EXPECT_TRUE(errors->records.empty());
    EXPECT_EQ(second.getInstantiatedModules().size(), 4u) << "the fake kinds came from the first core's factory";
    first.change(EngineHarness::synthChain(false));
    EXPECT_TRUE(first.errors->records.empty());
    EXPECT_EQ(first.core.getInstantiatedModules().size(), 3u);
}

TEST(EngineCore, AGridChangeRebuildsAndTheNewInstrumentPlays)
{
    EngineHarness h;
    h.change(EngineHarness::synthChain(true));
    ASSERT_TRUE(h.errors->records.empty());
    EXPECT_EQ(instanceIds(h.core).size(), 4u);

    h.settle();
    h.core.onMidiMessage(noteOn(60));
    h.block();
    // Synth level 0.5 through a gain of 1.
    EXPECT_FLOAT_EQ(h.left(), 0.5f);
    EXPECT_FLOAT_EQ(h.output[1][63], 0.5f);

    // The switch faded: the old engine rendered one more (muted) block, then
    // went back to the message thread and was destroyed on a timer step.
    EXPECT_FALSE(h.core.needsSamplePurge()) << "the last of several ticks destroyed nothing";
}

// Each case starts from a fresh core with a sounding synth, sends a change that must fail, and
// checks three things: one GraphError and nothing else is recorded, the saved graph is as before,
// and the note keeps sounding.
TEST(EngineCore, AFailingGridChangeKeepsGraphAndEngine)
{
    struct Case {
        char const* what;
        Commands::GridChange change;
        // Expected error text; an empty string leaves the wording unchecked and only the error
        // itself is required.
        char const* message;
    };
    std::vector<Case> cases;
    {
        auto c = EngineHarness::synthChain(false);
        // Type::Instance refers to a module already in the graph, while NewInstance asks for one
        // to be made, so an id that was never created cannot be resolved.
        c.vertices.push_back(gridVertex(Type::Instance, "ghost"));
        cases.push_back({"an instance that does not exist", c, "Can't use instanceId, because it did not exist id=ghost"});
    }
    {
        auto c = EngineHarness::synthChain(true);
        c.vertices.push_back(gridVertex(Type::NewInstance, "gain2", "Fake/Gain"));
        // gain feeds gain2 and gain2 feeds gain, so neither can be processed before the other.
        c.edges.audio = {{"synth", "gain", "AO1", "AI1"}, {"gain", "gain2", "AO1", "AI1"}, {"gain2", "gain", "AO1", "AI1"},
                         {"gain", audioOutputId, "AO1", "AI1"}};
        cases.push_back({"a cycle", c, ""});
    }
    {
        auto c = EngineHarness::synthChain(false);
        c.vertices.push_back(gridVertex(Type::NewInstance, "bad", std::nullopt));
        cases.push_back({"a new instance without kind or preset", c, "New Vertex must have a moduleID or presetPath"});
    }
    {
        auto c = EngineHarness::synthChain(false);
        c.vertices.push_back(gridVertex(Type::NewInstance, "broken", "Fake/Broken"));
        c.edges.audio.push_back({"synth", "broken", "AO1", "AI1"});
        cases.push_back({"a module that cannot make its processor", c, "no processor for these settings"});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h;
        h.change(EngineHarness::synthChain(false));
        h.settle();
        h.core.onMidiMessage(noteOn(60));
        h.block();
        ASSERT_FLOAT_EQ(h.left(), 0.5f);
        auto const before = h.core.getGridSaveState();
        // Drops whatever the setup recorded, so the single record expected below belongs to the
        // failing change.
        h.errors->records.clear();

        h.change(c.change);
        auto const graphErrors = h.errors->all<GraphError>();
        ASSERT_EQ(h.errors->records.size(), 1u);
        ASSERT_EQ(graphErrors.size(), 1u);
        if (*c.message != 0) {
            EXPECT_EQ(graphErrors[0].message, c.message);
        }
        EXPECT_EQ(h.core.getGridSaveState().vertices.size(), before.vertices.size());
        EXPECT_EQ(h.core.getGridSaveState().edges.audio, before.edges.audio);
        // No engine was queued: the next block plays on without a switch (the
        // sounding note would have ended with a new synth).
        h.block();
        EXPECT_FLOAT_EQ(h.left(), 0.5f) << "the previous instrument still plays";
    }
}

// A host failure that comes after the graph has been swapped must not undo the swap or stop the
// engine from being rebuilt: the error is reported, and both move on to the graph without the
// gain.
TEST(EngineCore, AHostThatRefusesTheNewNamesLeavesGraphAndEngineInStep)
{
    EngineHarness h;
    h.change(EngineHarness::synthChain(true));
    // Maps the gain to slot 3, so that its removal frees a slot and the host has to be told.
    h.core.onAssignHostParameterMessage("gain", "GAIN", 3);
    h.settle();
    h.core.onMidiMessage(noteOn(60));
    h.block();
    ASSERT_FLOAT_EQ(h.left(), 0.5f);

    // Removing the gain drops its host slot: the host is told after the new
    // graph is in place, and refuses.
    h.host->failAnnouncements = true;
    h.change(EngineHarness::synthChain(false));
    auto const graphErrors = h.errors->all<GraphError>();
    ASSERT_EQ(graphErrors.size(), 1u);
    EXPECT_EQ(graphErrors[0].message, "the host refused the names");
    EXPECT_EQ(h.core.getInstantiatedModules().size(), 3u) << "the new graph is in place";
    h.settle();
    // Silence tells the engines apart: the old one would still hold its note at 0.5.
    EXPECT_EQ(h.left(), 0.0f) << "and its engine plays it: the new synth has no note";
}

TEST(EngineCore, ARemovedModuleLivesUntilTheEngineThatPlaysItIsGone)
{
    EngineHarness h;
    h.change(EngineHarness::synthChain(true));
    h.settle();
    // Read after settle(), when the switch to the first chain is over. Later counts are compared
    // with it instead of with a fixed number, so other live fakes do not matter.
    int const withGain = Testing::liveFakeModules;

    auto withoutGain = EngineHarness::synthChain(false);
    // Naming the existing synth, instead of asking for a new one as synthChain does, means no
    // module is created: a new synth would raise the live count and hide the gain's removal.
    withoutGain.vertices[1] = gridVertex(Type::Instance, "synth"); // kept
    h.change(withoutGain);
    ASSERT_TRUE(h.errors->records.empty());
    EXPECT_EQ(Testing::liveFakeModules, withGain) << "the running engine still reads the gain's parameters";
    h.settle();
    EXPECT_EQ(Testing::liveFakeModules, withGain - 1) << "gone with the retired engine, on the message thread";
}

// Reset builds an engine for 48 kHz and 512 frames and puts it to work directly, so no settle() is
// needed between it and the first block.
TEST(EngineCore, ResetRebuildsForTheHostSettingsAndDisarmsLearning)
{
    EngineHarness h;
    h.change(EngineHarness::synthChain(false));
    h.core.onArmMidiLearnMessage("synth", "LEVEL");
    ASSERT_TRUE(h.core.getMidiLearnTarget());
    h.core.onZonePreviewStart("synth", "zone", "session", false);
    // Counts taken before the reset: equality afterwards means that the reset itself added no
    // record.
    auto const learnRecords = h.changes->all<MidiLearnTargetChanged>().size();
    auto const previewRecords = h.changes->all<ZonePreviewStatusChanged>().size();
    ASSERT_EQ(previewRecords, 1u) << "no module kind auditions zones yet: the start ended at once";

    h.core.reset(48000.0f, 512);
    EXPECT_FALSE(h.core.getMidiLearnTarget());
    EXPECT_EQ(h.changes->all<MidiLearnTargetChanged>().size(), learnRecords) << "disarmed without a record";
    EXPECT_EQ(h.changes->all<ZonePreviewStatusChanged>().size(), previewRecords) << "no session was left to end";
    h.core.onMidiMessage(noteOn(60));
    h.block(512);
    EXPECT_EQ(h.written[0], 512u) << "the new engine plays blocks of 512 at once, without a switch";
    EXPECT_FLOAT_EQ(h.left(), 0.5f);
    EXPECT_FLOAT_EQ(h.output[0][511], 0.5f);
}

TEST(EngineCore, BlocksAllocateNothing)
{
    EngineHarness h;
    h.change(EngineHarness::synthChain(true));
    h.core.onAssignHostParameterMessage("synth", "STEPS", 4);
    h.settle();
    h.core.onMidiMessage(noteOn(60));
    h.core.onParameterMessage("gain", "GAIN", 0.5);
    h.hostMidi = {{3, MIDI::ump::fromMidi1ChannelVoice(0x90, 62, 90, 0)}};
    // More host events than the buffers take: some are held for later
    // blocks, some dropped and counted; more points of a mapped parameter
    // than the automation buffer takes.
    for (int i = 0; i < 130; ++i) {
        // The modulo keeps each offset inside a 64-frame block; with the note above, 131 events
        // are offered.
        h.hostMidi.push_back({std::uint64_t(i % 64), MIDI::ump::fromMidi1ChannelVoice(0xB0, 20, 1, 0)});
    }
    h.hostAutomation.assign(600, {1, HostParameterEvent{100, 0.5f}});
    // Every third point goes to slot 4, which drives the synth's STEPS: 200 of the 600, against
    // 128 entries in the automation buffer. The others keep slot 100, which has no mapping here.
    for (std::size_t i = 0; i < 600; i += 3) {
        h.hostAutomation[i].value.hostParameterIndex = 4;
    }
    for (int round = 0; round < 4; ++round) {
        // A rebuild on the message thread, then blocks that switch to it,
        // with a fade block in every other round.
        h.core.onParameterMidiMappingMessage("gain", "GAIN", static_cast<std::uint8_t>(round));
        if (round % 2 == 1) {
            h.core.onPropertyMessage("synth", "TEXT", std::string("rebuilt"));
        }
        // Created after the messages, whose handling may allocate, so that the counts cover just
        // the five blocks.
        Morvel::Testing::NoAllocationGuard guard;
        for (int i = 0; i < 5; ++i) {
            h.block();
        }
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }
    EXPECT_FLOAT_EQ(h.left(), 1.0f) << "level 0.5 times a gain of 0.5 (normalised) of 4";
}

} // namespace
} // namespace Vesk::Engine
