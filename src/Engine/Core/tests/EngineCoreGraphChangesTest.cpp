/*
 * Drives an EngineCore through a test harness, block by block, and checks what a user or host
 * would notice: output samples, saved state, reported changes and log text. The tests cover
 * restoring a graph, the muted block when one engine replaces another, host event buffers that
 * overflow, batches of property changes, and resetting, renaming and printing the graph. Playing
 * is a harness whose synth and gain already sound note 60. An output of 0.5 therefore means a note
 * sounds at the default level, and 0 means a fade block or silence.
 */
#include "Engine/Testing/EngineCoreFakes.h"

#include "Engine/Testing/LogCapture.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace Vesk::Engine {
namespace {

using Testing::audioOutputId;
using Testing::EngineHarness;
using Testing::midiInputId;
using Testing::noteOn;
using Testing::Playing;
using Testing::RecordingChanges;
using Testing::RecordingErrors;

// ---- restore ------------------------------------------------------------------------

struct Saved {
    // The grid names instances and wires by id, and the descriptors below say what each id is. A
    // restore needs both halves to agree, which the failure cases exploit by changing one or both.
    Commands::GridState grid;
    std::vector<ModuleInstanceDescriptor> instances;
};

// Rebuilds the restore command's form from the core's save state. Edge members are passed by
// position, as source instance, drain instance, source port and target port, so swapping two of
// them would still compile. Everything is copied, so the result outlives the core.
Saved save(EngineCore const& core)
{
    auto const state = core.getGridSaveState();
    Saved saved;
    for (auto const& v : state.vertices) {
        saved.grid.vertices.push_back({v.instanceId, v.annotation});
    }
    for (auto const& e : state.edges.audio) {
        saved.grid.edges.audio.emplace_back(e.sourceInstance, e.drainInstance, e.source, e.target);
    }
    for (auto const& e : state.edges.midi) {
        saved.grid.edges.midi.emplace_back(e.sourceInstance, e.drainInstance, e.source, e.target);
    }
    saved.instances = core.getInstantiatedModules();
    return saved;
}

/// Restores `saved` as a project load does and plays a note.
void restoreAndPlay(EngineHarness& h, Saved const& saved)
{
    // A failed ASSERT leaves just this helper, not the calling test, whose later expectations
    // still run.
    ASSERT_TRUE(h.core.onRestoreModuleGraph(saved.grid, saved.instances, {}, {}, {}, {}));
    h.core.updateGraph(true);
    // The switch to the restored engine is settled before the note is sent, so the block below
    // shows the note and not a fade.
    h.settle();
    h.core.onMidiMessage(noteOn(60));
    h.block();
}

TEST(EngineCoreRestore, InstallsTheSavedInstrumentWithMappingsAndHostNames)
{
    // The temporary Playing lives until the end of this statement, which is long enough because
    // save copies what it needs.
    Saved const saved = save(Playing().core);
    EngineHarness h;
    HostAutomationMappingDescriptor const host{
        {3, {ParameterMappingKey("synth", "LEVEL"), "My Level"}},
        {8, {ParameterMappingKey("synth", "NOPE"), std::nullopt}}, // names no parameter: skipped
        {600, {std::nullopt, "Far"}},                              // no such slot: dropped
    };
    Testing::LogCapture log;
    ASSERT_TRUE(h.core.onRestoreModuleGraph(saved.grid, saved.instances, {},
                                            {{ParameterMappingKey("gain", "GAIN"), 7}}, {}, host));
    EXPECT_TRUE(h.errors->all<GraphError>().empty());
    EXPECT_NE(log.text().find("WARN: Dropping the name of host parameter 600"), std::string::npos) << log.text();
    // Of the three slots just slot 3 survives, both in the map and in the names: slot 8 points to
    // a parameter the synth does not have, and slot 600 is out of range and logged.
    EXPECT_EQ(h.core.getHostAutomationMap(),
              (std::map<std::uint16_t, ParameterMappingKey>{{3, ParameterMappingKey("synth", "LEVEL")}}));
    EXPECT_EQ(h.core.getHostAutomationNaming(), (std::map<std::uint16_t, std::string>{{3, "My Level"}}));
    // The last naming change sent out has to agree with what the core returns, so that the UI and
    // a later save see the same names.
    EXPECT_EQ(h.changes->all<HostAutomationNamingChanged>().back().names, h.core.getHostAutomationNaming());
    EXPECT_EQ(h.host->names[3], "My Level");
    EXPECT_FALSE(h.host->names[8]);
    EXPECT_EQ(h.core.getMidiCCMapping(), (EngineCore::CCMap{{ParameterMappingKey("gain", "GAIN"), 7}}));

    h.core.updateGraph(true);
    h.settle();
    h.core.onMidiMessage(noteOn(60));
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 0.5f);
}

TEST(EngineCoreRestore, ChangesSavedBeforeAnyBlockRanPlayAfterTheRestore)
{
    Playing before;
    // The reads below happen before a block has run, so they must return what was requested,
    // already converted: LEVEL as a denormalised float, STEPS clamped from 1000 to 10, MODE as an
    // unsigned choice.
    before.core.onParameterMessage("synth", "LEVEL", 0.75);             // normalised: 1.5 of 0..2
    before.core.onParameterMessage("synth", "STEPS", 1000LL); // the processor keeps it to 0..10
    before.core.onParameterMessage("synth", "MODE", 2LL);
    before.core.onParameterMessage("synth", "ON", true);
    before.core.onPropertyMessage("synth", "TEXT", std::string("kept"));
    // Saved at once: no block applied the changes and no timer step reported them.
    EXPECT_EQ(before.parameter("synth", "LEVEL"), ParameterValue_T(DenormalisedValue<float>(1.5f)));
    EXPECT_EQ(before.parameter("synth", "STEPS"), ParameterValue_T(10));
    EXPECT_EQ(before.parameter("synth", "MODE"), ParameterValue_T(2u));
    EXPECT_EQ(before.parameter("synth", "ON"), ParameterValue_T(true));
    EXPECT_EQ(before.property("synth", "TEXT"), "kept");
    Saved const saved = save(before.core);

    Playing h;
    restoreAndPlay(h, saved);
    // The output equals the restored level of 1.5, three times the default 0.5, so the saved value
    // reached the processor and not just the parameter list.
    EXPECT_FLOAT_EQ(h.left(), 1.5f);
    EXPECT_EQ(h.parameter("synth", "STEPS"), ParameterValue_T(10));
    EXPECT_EQ(h.property("synth", "TEXT"), "kept");
}

TEST(EngineCoreRestore, TheLastOfManyUiValuesSentWhileNoBlockRanIsSavedRestoredAndPlayed)
{
    using Level = DenormalisedValue<float>;
    Playing before;
    // A knob dragged over 1000 steps while the host runs no block: more
    // values than the GUI ring holds, with timer steps in between.
    for (int step = 1; step <= 1000; ++step) {
        before.core.onParameterMessage("synth", "LEVEL", step / 1000.0); // the last: 2 of 0..2
        // Ten timer steps run in all, the last of them right after step 1000. A timer step that
        // wrote back an older reported value would show in the expectation below.
        if (step % 100 == 0) {
            before.core.onTimer();
        }
    }
    EXPECT_EQ(before.parameter("synth", "LEVEL"), ParameterValue_T(Level(2.0f))) << "saved";
    // Saved before blocks resume, so the save cannot rely on the audio side having caught up.
    Saved const saved = save(before.core);

    // Blocks run again here, and the engine must end at the last value even though earlier ones
    // did not fit the ring. Reading the parameter once more shows that no late report moved it
    // back.
    before.settle();
    EXPECT_FLOAT_EQ(before.left(), 2.0f) << "played once blocks resume";
    EXPECT_EQ(before.parameter("synth", "LEVEL"), ParameterValue_T(Level(2.0f)));

    Playing h;
    restoreAndPlay(h, saved);
    EXPECT_FLOAT_EQ(h.left(), 2.0f) << "restored";
}

TEST(EngineCoreRestore, AFailedRestoreReportsAndKeepsThePreviousInstrument)
{
    struct Case {
        char const* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*spoil)(Saved&);
        char const* message;
        bool logged;
    };
    Case const cases[] = {
        {"a wire from an instance that is not in the grid",
         [](Saved& s) { s.grid.edges.audio.emplace_back("ghost", audioOutputId, "AO1", "AI1"); },
         "Grid restore command is inconsistent!", false},
        {"a wire from an instance whose migration gave it another id",
         [](Saved& s) {
             // The copy is a valid descriptor under a new id, and it gets its own vertex, so the
             // grid itself is consistent. The failure comes later, when the wire still says
             // "moved" but the built instance has a different id.
             ModuleInstanceDescriptor moved = s.instances.front();
             moved.instanceID = "moved";
             moved.moduleID = "Fake/Moved";
             s.instances.push_back(moved);
             s.grid.vertices.push_back({"moved", std::nullopt});
             s.grid.edges.audio.emplace_back("moved", audioOutputId, "AO1", "AI1");
         },
         "Can't resolve source or drain to instanceIds", false},
        {"a module version that cannot be migrated",
         [](Saved& s) {
             ModuleInstanceDescriptor old = s.instances.front();
             old.instanceID = "old";
             old.moduleID = "Fake/Old";
             // The message has to name both versions, the saved 3 and the 2 it could not be taken
             // to.
             old.moduleVersion = 3;
             s.instances.push_back(old);
             s.grid.vertices.push_back({"old", std::nullopt});
         },
         "Can't migrate module Fake/Old from version 3 to 2", true},
        {"a kind the registry cannot create",
         [](Saved& s) {
             // No vertex is added, since the existing last instance keeps its id and just changes
             // its kind.
             s.instances.back().moduleID = "Fake/Unknown";
         },
         "Can not create module instance!", false},
    };
    Saved const good = save(Playing().core);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case spoils its own copy and gets a fresh harness, so one failure cannot influence
        // the next.
        Saved spoilt = good;
        c.spoil(spoilt);
        Playing h;
        auto const before = h.core.getGridSaveState();
        Testing::LogCapture log;
        EXPECT_FALSE(h.core.onRestoreModuleGraph(spoilt.grid, spoilt.instances, {}, {}, {}, {}));
        auto const errors = h.errors->all<GraphError>();
        // One error per failure, not a series: the restore stops at the first problem. ASSERT
        // protects the index in the next check.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, c.message);
        // Just the migration case pins the log text; for the others the log is left unchecked.
        if (c.logged) {
            EXPECT_EQ(log.text(), std::string("ERROR: ") + c.message + "\n");
        }
        EXPECT_EQ(h.core.getGridSaveState().edges.audio, before.edges.audio);
        // Four instances remain: MIDI input, audio output, synth and gain. The extra ones from the
        // spoilt save must not be left behind.
        EXPECT_EQ(h.core.getInstantiatedModules().size(), 4u);
        // One block is enough to prove that no switch was started, because a fade would make this
        // very block silent.
        h.block();
        EXPECT_FLOAT_EQ(h.left(), 0.5f) << "still playing, without a switch";
    }
}

TEST(EngineCoreRestore, ALoadWhoseModulesBuildMoreThanItsBudgetIsRefusedAndThePreviousInstrumentPlays)
{
    Saved const saved = save(Playing().core);
    // The saved synth's text ("none") alone passes a budget of seven bytes.
    Playing h;
    auto const before = h.core.getGridSaveState();
    Testing::LogCapture log;
    // The trailing 7 is the byte budget for this load. The same call without it, at the end of the
    // test, uses the default budget and succeeds, so the saved data itself is good.
    EXPECT_FALSE(h.core.onRestoreModuleGraph(saved.grid, saved.instances, {}, {}, {}, {}, 7));
    auto const errors = h.errors->all<GraphError>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Value of property 'TEXT' of module 'synth' (Fake/Synth) is too large to load: its "
                                 "text of 4 bytes would pass the 7 bytes one load may build");
    EXPECT_EQ(log.text(), "ERROR: " + errors[0].message + "\n");
    EXPECT_EQ(h.core.getGridSaveState().edges.audio, before.edges.audio);
    // The refusal must come before the running engine is touched: a switch would mute this block
    // instead of leaving 0.5.
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 0.5f) << "still playing, without a switch";
    // Within the default budget the same load is built.
    EXPECT_TRUE(h.core.onRestoreModuleGraph(saved.grid, saved.instances, {}, {}, {}, {}));
}

// ---- the fade block of a switch ---------------------------------------------------------

/// The two ways to a new instrument that fade: a grid edit and a restore,
/// both from the null graph, so that no processor of the incoming engine
/// rendered the fade block.
struct Switch {
    char const* what;
    void (*to)(EngineHarness&);
};
// The order counts: the controller and automation test takes the restore as switches[1] and relies
// on its mappings, controller 7 to GAIN and slot 3 to LEVEL.
Switch const switches[] = {
    {"a grid edit", [](EngineHarness& h) { h.change(EngineHarness::synthChain(true)); }},
    {"a restore",
     [](EngineHarness& h) {
         // Static because the lambda may not capture; the save is built on the first call and
         // reused by later ones.
         static Saved const saved = save(Playing().core);
         ASSERT_TRUE(h.core.onRestoreModuleGraph(saved.grid, saved.instances, {},
                                                 {{ParameterMappingKey("gain", "GAIN"), 7}}, {},
                                                 {{3, {ParameterMappingKey("synth", "LEVEL"), std::nullopt}}}));
         h.core.updateGraph(true); // as a project load does
     }},
};

TEST(EngineCoreFadeBlock, ANoteOnInItSoundsInRealTimeFromTheIncomingEnginesFirstSampleAndOfflineAtItsOwn)
{
    for (auto const& s : switches) {
        for (bool const offline : {false, true}) {
            SCOPED_TRACE(std::string(s.what) + (offline ? ", offline" : ", real time"));
            EngineHarness h;
            // One block on the null graph first, already in the chosen mode, so that an engine is
            // running which the new one must replace.
            h.block(64, offline);
            s.to(h);
            // The note starts at sample 40 of 64. Offline this position must be kept to the
            // sample, which is why samples 39 and 40 are compared. In real time the block belongs
            // to the outgoing engine, so the note can be heard no sooner than in the next block.
            h.hostMidi = {{40, MIDI::ump::fromMidi1ChannelVoice(0x90, 60, 100, 0)}};
            h.block(64, offline);
            h.hostMidi.clear();
            if (offline) {
                // No fade block: the incoming engine renders the note's block.
                EXPECT_FLOAT_EQ(h.output[0][39], 0.0f);
                EXPECT_FLOAT_EQ(h.output[0][40], 0.5f) << "at the note's own sample";
            } else {
                EXPECT_FLOAT_EQ(h.output[0][63], 0.0f) << "the outgoing engine's muted fade block";
                h.block();
                EXPECT_FLOAT_EQ(h.left(), 0.5f) << "from the incoming engine's first sample on";
            }
            // A further block shows that the note is held and was not just a single block's sound.
            h.block(64, offline);
            EXPECT_FLOAT_EQ(h.left(), 0.5f) << "and on";
        }
    }
}

TEST(EngineCoreFadeBlock, AControllerAndAHostAutomationChangeInItReachTheIncomingEngine)
{
    struct Case {
        char const* what;
        std::vector<Event<UniversalMidiPacket>> midi;
        std::vector<Event<HostParameterEvent>> automation;
        float level;
    };
    // Both rows end at 2.0 by different ways: the default level 0.5 times gain 4, or level 2 with
    // the gain untouched.
    Case const cases[] = {
        {"controller 7 at 127: gain 4", {{10, MIDI::ump::fromMidi1ChannelVoice(0xB0, 7, 127, 0)}}, {}, 2.0f},
        {"host slot 3 at 1: level 2", {}, {{20, HostParameterEvent{3, 1.0f}}}, 2.0f},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness h;
        switches[1].to(h);
        h.hostMidi = c.midi;
        h.hostAutomation = c.automation;
        // The change arrives while the outgoing engine still renders. The note is sent after this
        // block, so its level shows whether the incoming engine received the change.
        h.block(); // the fade block
        h.hostMidi.clear();
        h.hostAutomation.clear();
        h.core.onMidiMessage(noteOn(60));
        h.block();
        EXPECT_FLOAT_EQ(h.left(), c.level);
    }
}

/// Events of a fade block and the block after it that fit the engine's
/// buffers one block at a time, but not both together.
TEST(EngineCoreFadeBlock, ItsHostEventsAndTheNextBlocksAllArriveInTheirOrder)
{
    using Midi = std::vector<Event<UniversalMidiPacket>>;
    using Automation = std::vector<Event<HostParameterEvent>>;
    auto const midi = [](std::uint8_t status, std::size_t controllers) {
        // The first event uses key or controller 60 at sample 0. With status 0xB0 it is itself a
        // controller, so midi(0xB0, 64) makes 65 events and midi(0xB0, 0) makes one.
        Midi events{{0, MIDI::ump::fromMidi1ChannelVoice(status, 60, status == 0x90 ? 100 : 0, 0)}};
        for (std::size_t i = 0; i < controllers; ++i) {
            // Offsets run from 1 to 60 and then repeat, which keeps them behind the first event
            // and inside a 64-frame block for any count.
            events.push_back({1 + i % 60, MIDI::ump::fromMidi1ChannelVoice(0xB0, 20, std::uint8_t(i % 128), 0)});
        }
        return events;
    };
    auto const automation = [](bool level, std::size_t unmapped) {
        Automation events;
        if (level) {
            events.push_back({0, HostParameterEvent{3, 1.0f}});
        }
        for (std::size_t i = 0; i < unmapped; ++i) {
            // Slot 100 has no mapping here, so these events take up buffer space without changing
            // a parameter.
            events.push_back({1 + i % 60, HostParameterEvent{100, 0.5f}});
        }
        return events;
    };
    struct Case {
        char const* what;
        bool held; ///< note 60 sounds before the switch
        Midi fadeMidi;
        Midi nextMidi;
        Automation fadeAutomation;
        Automation nextAutomation;
        float first; ///< the incoming engine's first block
        float after;
    };
    // The rows go past the limits of 128 MIDI and 512 automation events when both blocks are
    // added: 128 + 1 and 64 + 65 are 129, 512 + 1 and 256 + 257 are 513. The row with its note-off
    // in the second block has 128 + 65, and there the order shows: the note must sound first and
    // end later.
    Case const cases[] = {
        {"a note-on and 127 controllers, then 1 controller", false, midi(0x90, 127), midi(0xB0, 0), {}, {}, 0.5f,
         0.5f},
        {"a note-on and 63 controllers, then 65", false, midi(0x90, 63), midi(0xB0, 64), {}, {}, 0.5f, 0.5f},
        {"a held note's note-off and 127 controllers, then 1", true, midi(0x80, 127), midi(0xB0, 0), {}, {}, 0.0f,
         0.0f},
        {"a held note's note-off and 63 controllers, then 65", true, midi(0x80, 63), midi(0xB0, 64), {}, {}, 0.0f,
         0.0f},
        {"a note-on and 127 controllers, then its note-off", false, midi(0x90, 127), midi(0x80, 64), {}, {}, 0.5f,
         0.0f},
        {"slot 3 at 1 and 511 other slots, then 1", true, {}, {}, automation(true, 511), automation(false, 1), 2.0f,
         2.0f},
        {"slot 3 at 1 and 255 other slots, then 257", true, {}, {}, automation(true, 255), automation(false, 257),
         2.0f, 2.0f},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Playing h; // note 60 sounds at level 0.5
        h.core.onAssignHostParameterMessage("synth", "LEVEL", 3);
        // The cases with a note-on of their own need silence first, so the note that Playing
        // started is released.
        if (!c.held) {
            h.core.onMidiMessage({0x80, 60, 0});
        }
        h.settle();
        // Checks the starting point, so that a silent or sounding block later on can be blamed on
        // the events under test.
        ASSERT_FLOAT_EQ(h.left(), c.held ? 0.5f : 0.0f);
        h.core.onPropertyMessage("synth", "TEXT", std::string("rebuilt")); // the synth asks for a fade
        h.hostMidi = c.fadeMidi;
        h.hostAutomation = c.fadeAutomation;
        h.block();
        ASSERT_FLOAT_EQ(h.left(), 0.0f) << "the outgoing engine's muted fade block";
        h.hostMidi = c.nextMidi;
        h.hostAutomation = c.nextAutomation;
        h.block();
        EXPECT_FLOAT_EQ(h.left(), c.first);
        h.hostMidi.clear();
        h.hostAutomation.clear();
        // Events that did not fit the incoming engine's first block may still be waiting, so two
        // empty blocks pass before the final level is read.
        h.block();
        h.block();
        EXPECT_FLOAT_EQ(h.left(), c.after);
    }
}

TEST(EngineCoreFadeBlock, AResetAfterItDropsTheEventsItKept)
{
    Playing h;
    h.core.onAssignHostParameterMessage("synth", "LEVEL", 3);
    h.core.onMidiMessage({0x80, 60, 0});
    h.settle();
    h.core.onPropertyMessage("synth", "TEXT", std::string("rebuilt"));
    // A different key than the 60 used later, so a note that survived the reset would be heard
    // before the new one is sent.
    h.hostMidi = {{0, MIDI::ump::fromMidi1ChannelVoice(0x90, 62, 100, 0)}};
    h.hostAutomation = {{0, HostParameterEvent{3, 1.0f}}};
    h.block(); // the fade block
    h.hostMidi.clear();
    h.hostAutomation.clear();
    // The reset comes between the fade block and the block that would have delivered its events,
    // which is the moment when they are held.
    h.core.reset(48000.0f, 64);
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 0.0f) << "the fresh engine plays no note of the block before the reset";
    h.core.onMidiMessage(noteOn(60));
    h.block();
    // Had the held automation survived, slot 3 at 1 would set the level to 2 and this would read
    // 2.0.
    EXPECT_FLOAT_EQ(h.left(), 0.5f) << "nor its automation";
}

/// More host events in one block than the engine's buffers hold: a
/// controller goes before a note-off, and the timer logs what was lost.
TEST(EngineCoreHostEvents, ABlockOverItsBuffersDropsNoNoteOffAndTheTimerLogsTheLoss)
{
    for (bool const fade : {false, true}) {
        SCOPED_TRACE(fade ? "in a fade block" : "without a switch");
        Playing h; // note 60 sounds
        h.settle();
        if (fade) {
            h.core.onPropertyMessage("synth", "TEXT", std::string("rebuilt"));
        }
        // One note-off and 129 controllers make 130 MIDI events for a buffer of 128, so 2 are
        // lost; 515 automation events for 512 lose 3. These are the counts in the log text below.
        // If the note-off were among the lost, the note would ring on.
        h.hostMidi = {{0, MIDI::ump::fromMidi1ChannelVoice(0x80, 60, 0, 0)}};
        for (int i = 0; i < 129; ++i) {
            h.hostMidi.push_back({1, MIDI::ump::fromMidi1ChannelVoice(0xB0, 20, std::uint8_t(i % 128), 0)});
        }
        for (int i = 0; i < 515; ++i) {
            h.hostAutomation.push_back({0, HostParameterEvent{100, 0.5f}});
        }
        Testing::LogCapture log;
        h.block();
        h.hostMidi.clear();
        h.hostAutomation.clear();
        // The extra blocks give the fade case time to deliver what it held; without a switch they
        // just stay silent.
        h.block();
        h.block();
        EXPECT_FLOAT_EQ(h.left(), 0.0f) << "the note ended";
        EXPECT_EQ(log.text(), "") << "the audio thread logs nothing";
        h.core.onTimer();
        std::string const logged = "WARN: Dropped 2 host MIDI events: a block held more than the engine's 128\n"
                                   "WARN: Dropped 3 host automation events: a block held more than the engine's 512\n";
        EXPECT_EQ(log.text(), logged);
        // A second timer step after a block without loss must add nothing, so the counts have to
        // be cleared once they are logged.
        h.block();
        h.core.onTimer();
        EXPECT_EQ(log.text(), logged) << "each loss is logged once";
    }
}

/// The UI's MIDI beside the host's fills a block's buffer: the host's events
/// that no longer fit, its note-off last, wait for the next block. In a fade
/// block the host's events are held and the UI's wait in their queue, and
/// both then share the next block.
TEST(EngineCoreHostEvents, TheUisMidiBesideTheHostsPastTheBufferLosesNoHostEvent)
{
    struct Case {
        std::size_t frames;
        int ui;          ///< UI controllers queued for the block
        int controllers; ///< host controllers before the host's note-off
        bool fade = false;
    };
    // Each row adds up to 129 events with the host's note-off, one more than the buffer's 128: 8 +
    // 120 + 1, 64 + 64 + 1, 128 + 0 + 1, 4 + 124 + 1 and 127 + 1 + 1. The event that does not fit
    // must wait, not vanish.
    Case const cases[] = {{256, 8, 120},  {1024, 64, 64}, {1024, 128, 0},
                          {2048, 4, 124}, {64, 1, 127},   {256, 8, 120, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.ui) + " UI + " + std::to_string(c.controllers) + " host controllers + the " +
                     "note-off, " + std::to_string(c.frames) + " frames" + (c.fade ? ", in a fade block" : ""));
        EngineHarness h;
        h.change(EngineHarness::synthChain(false));
        h.settle();
        // Tells the engine the block size of this row before blocks of that length are rendered.
        h.core.reset(48000.0f, c.frames);
        h.core.onMidiMessage(noteOn(60));
        h.block(c.frames);
        ASSERT_FLOAT_EQ(h.left(), 0.5f);
        if (c.fade) {
            h.core.onPropertyMessage("synth", "TEXT", std::string("rebuilt"));
        }
        for (int i = 0; i < c.ui; ++i) {
            h.core.onMidiMessage({0xB0, 1, std::uint8_t(i % 128)});
        }
        for (int i = 0; i < c.controllers; ++i) {
            // Spreads the controllers over the block in rising order: at 1024 frames the 64th lies
            // at 63 * 1024 / 128 = 504. The note-off on the last frame stays behind them and is
            // thus the event most at risk.
            h.hostMidi.push_back({std::uint64_t(i) * c.frames / 128, MIDI::ump::fromMidi1ChannelVoice(0xB0, 20, 1, 0)});
        }
        h.hostMidi.push_back({c.frames - 1, MIDI::ump::fromMidi1ChannelVoice(0x80, 60, 0, 0)});
        Testing::LogCapture log;
        h.block(c.frames);
        h.hostMidi.clear();
        // The host sends nothing more, so a note-off that arrives in this block can come just from
        // what was kept.
        h.block(c.frames);
        EXPECT_FLOAT_EQ(h.left(), 0.0f) << "the note ended";
        h.block(c.frames);
        EXPECT_FLOAT_EQ(h.output[0][c.frames - 1], 0.0f) << "and stays ended";
        h.core.onTimer();
        EXPECT_EQ(log.text(), "") << "nothing was lost";
    }
}

/// Sixteen notes held on channel 1, then a host's panic: a note-off for every
/// key of 2 or 16 channels in channel order, more than the engine's buffer
/// holds. What is dropped are note-offs of keys not down, so that every held
/// note ends, also with the panic over two blocks, in a fade block, beside
/// the UI's MIDI and after note-ons of the panic's own block.
TEST(EngineCoreHostEvents, APanicOfANoteOffForEveryKeyEndsEveryHeldNote)
{
    enum class Route { OneBlock, TwoBlocks, FadeBlock, BesideTheUi, AfterNoteOns };
    struct Case {
        std::size_t frames;
        int channels;
        Route route;
        int blocksLate;  ///< after the panic's (first) block, when the last note ends
        unsigned dropped; ///< what the log counts
    };
    // The dropped count is what exceeds 128 in a block: 256 - 128 = 128 for two channels and 2048
    // - 128 = 1920 for sixteen. Over two blocks it is twice 1024 - 128, so 1792. The eight
    // note-ons before the panic add 8, giving 136 and 1928. UI events beside the panic do not
    // raise the count. After a fade block the notes end one block later.
    Case const cases[] = {
        {64, 2, Route::OneBlock, 0, 128},       {256, 2, Route::OneBlock, 0, 128},
        {1024, 2, Route::OneBlock, 0, 128},     {2048, 2, Route::OneBlock, 0, 128},
        {64, 16, Route::OneBlock, 0, 1920},     {256, 16, Route::OneBlock, 0, 1920},
        {1024, 16, Route::OneBlock, 0, 1920},   {2048, 16, Route::OneBlock, 0, 1920},
        {64, 16, Route::TwoBlocks, 0, 1792},    {2048, 16, Route::TwoBlocks, 0, 1792},
        {256, 2, Route::FadeBlock, 1, 128},     {1024, 16, Route::FadeBlock, 1, 1920},
        {64, 16, Route::BesideTheUi, 0, 1920},  {2048, 2, Route::BesideTheUi, 0, 128},
        {64, 16, Route::AfterNoteOns, 0, 1928}, {1024, 2, Route::AfterNoteOns, 0, 136},
    };
    auto const note = [](std::uint8_t status, int channel, int key) {
        return MIDI::ump::fromMidi1ChannelVoice(std::uint8_t(status | channel), std::uint8_t(key), 100, 0);
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels * 128) + " note-offs at " + std::to_string(c.frames) +
                     " frames, route " + std::to_string(int(c.route)));
        EngineHarness h;
        h.change(EngineHarness::synthChain(false));
        h.settle();
        h.core.reset(48000.0f, c.frames);
        for (int key = 48; key < 64; ++key) {
            h.hostMidi.push_back({std::uint64_t(key), note(0x90, 0, key)});
        }
        h.block(c.frames);
        // Sixteen held notes give the same 0.5 as one, so the level does not tell how many sound.
        // Silence later on therefore requires that every one of them has ended.
        ASSERT_FLOAT_EQ(h.output[0][c.frames - 1], 0.5f);

        std::vector<Event<UniversalMidiPacket>> panic;
        if (c.route == Route::AfterNoteOns) {
            for (int key = 70; key < 78; ++key) {
                panic.push_back({0, note(0x90, 0, key)});
            }
        }
        for (int channel = 0; channel < c.channels; ++channel) {
            for (int key = 0; key < 128; ++key) {
                // The 8 in the divisor leaves room for the note-ons of one route and keeps the
                // offset inside the block: with 2056 events and 64 frames the last one lies at
                // 2055 * 64 / 2056 = 63.
                panic.push_back({panic.size() * c.frames / (128 * std::size_t(c.channels) + 8), note(0x80, channel, key)});
            }
        }
        h.hostMidi = panic;
        if (c.route == Route::TwoBlocks) {
            // Half of sixteen channels is 1024 note-offs, channels 1 to 8. The held notes are on
            // channel 1, so they must end in the first block already.
            h.hostMidi.resize(panic.size() / 2);
        } else if (c.route == Route::FadeBlock) {
            h.core.onPropertyMessage("synth", "TEXT", std::string("rebuilt"));
        } else if (c.route == Route::BesideTheUi) {
            for (int i = 0; i < 8; ++i) {
                h.core.onMidiMessage({0xB0, 1, std::uint8_t(i)});
            }
        }
        Testing::LogCapture log;
        int late = -1;
        for (int block = 0; block < 4 && late < 0; ++block) {
            h.block(c.frames);
            h.hostMidi.clear();
            if (c.route == Route::TwoBlocks && block == 0) {
                // The second half is queued even though the loop may stop here, because the notes
                // have ended. In that case the block after the loop plays it, and its losses enter
                // the logged count.
                h.hostMidi.assign(panic.begin() + std::ptrdiff_t(panic.size() / 2), panic.end());
            }
            // The frame count is checked as well, so that a block which wrote less than asked is
            // not taken for silence.
            if (h.written[0] == c.frames && h.output[0][c.frames - 1] == 0.0f) {
                // A fade block is silent by itself, so its zero does not prove that the notes
                // ended, and the search goes on.
                late = c.route == Route::FadeBlock && block == 0 ? -1 : block;
            }
        }
        EXPECT_EQ(late, c.blocksLate) << "-1: the notes ring on";
        h.block(c.frames);
        EXPECT_EQ(h.output[0][0], 0.0f) << "and stay ended";
        h.core.onTimer();
        EXPECT_EQ(log.text(), "WARN: Dropped " + std::to_string(c.dropped) +
                                  " host MIDI events: a block held more than the engine's 128\n");
    }
}

/// Note-ons the engine took but has not delivered yet: the host's sixteen
/// note-ons on channel 1 beside 112 controllers in a fade block, so that
/// the next block's buffer holds them with the controllers, or after one
/// more fade block, so that they wait in the held list. A panic of 2048
/// note-offs in that next block keeps channel 1's: every note ends, at the
/// latest when the held events before them were delivered.
TEST(EngineCoreHostEvents, NoteOnsNotYetDeliveredCountForAPanicsNoteOffs)
{
    auto const midi = [](std::uint8_t status, int data1, int data2) {
        return MIDI::ump::fromMidi1ChannelVoice(status, std::uint8_t(data1), std::uint8_t(data2), 0);
    };
    std::vector<Event<UniversalMidiPacket>> notes;
    std::vector<Event<UniversalMidiPacket>> controllers;
    for (int i = 0; i < 128; ++i) {
        // Sixteen note-ons for keys 48 to 63 and 112 controllers make exactly 128 events, so
        // together they fill one buffer and leave no space for events of the block after.
        notes.push_back({std::uint64_t(i / 2), i < 16 ? midi(0x90, 48 + i, 100) : midi(0xB0, 1, i)});
        controllers.push_back({std::uint64_t(i / 2), midi(0xB0, 2, i)});
    }
    std::vector<Event<UniversalMidiPacket>> panic;
    for (int i = 0; i < 2048; ++i) {
        // One note-off per key and channel in channel order: i = 130 is key 2 on channel 2.
        // Dividing by 32 spreads the 2048 events over samples 0 to 63.
        panic.push_back({std::uint64_t(i / 32), midi(std::uint8_t(0x80 | i / 128), i % 128, 0)});
    }
    for (bool const held : {false, true}) {
        SCOPED_TRACE(held ? "the note-ons wait in the held list" : "the note-ons are in the block's buffer");
        EngineHarness h;
        h.change(EngineHarness::synthChain(false));
        h.settle();
        h.core.onPropertyMessage("synth", "TEXT", std::string("rebuilt"));
        h.hostMidi = held ? controllers : notes;
        h.block(); // a fade block: held for the next
        if (held) {
            h.hostMidi = controllers;
            // The held controllers take the whole buffer, so this block's own controllers become
            // the held ones. The fade block below then adds the note-ons behind them, which puts
            // the notes one block further back.
            h.block(); // what was held fills the buffer; these are held
            h.core.onPropertyMessage("synth", "TEXT", std::string("again"));
            h.hostMidi = notes;
            h.block(); // a fade block: held after them
        }
        h.hostMidi = panic;
        // At this point the note-ons have not reached a processor. If just sounding keys counted
        // as down, their note-offs would look useless and be dropped, and the notes would ring on.
        h.block();
        h.hostMidi.clear();
        // The notes sound for one block, when the note-ons are delivered
        // (the panic's: they fill it), and end at the next block's start,
        // where the note-offs that waited behind them arrive.
        int const sounding = held ? 1 : 0;
        for (int block = 0; block < 4; ++block) {
            // The output is read before the next block is rendered, so index 0 is the panic's own
            // block. Controllers held in front of the note-ons delay the sound from block 0 to
            // block 1.
            EXPECT_EQ(h.output[0][63], block == sounding ? 0.5f : 0.0f) << "block " << block << " of the panic's";
            h.block();
        }
    }
}

/// The held list full: sixteen notes held on channel 16, then three fade
/// blocks, each followed by a block whose buffer the held events fill, with
/// controllers, then channel 16's note-offs for every key, then those of
/// channels 1 and 2. The last fade block's events overflow the held list,
/// which drops note-offs of keys not down, so that the held notes end.
TEST(EngineCoreHostEvents, AFullHeldListDropsNoteOffsOfKeysNotDownFirst)
{
    auto const midi = [](std::uint8_t status, int data1, int data2) {
        return MIDI::ump::fromMidi1ChannelVoice(status, std::uint8_t(data1), std::uint8_t(data2), 0);
    };
    // Makes 128 events, one for each key or controller number, exactly as many as one buffer
    // takes.
    auto const block = [&](std::uint8_t status, int data2) {
        std::vector<Event<UniversalMidiPacket>> events;
        for (int i = 0; i < 128; ++i) {
            events.push_back({std::uint64_t(i / 2), midi(status, i, data2)});
        }
        return events;
    };
    EngineHarness h;
    h.change(EngineHarness::synthChain(false));
    h.settle();
    for (int key = 48; key < 64; ++key) {
        h.hostMidi.push_back({0, midi(0x9F, key, 100)});
    }
    h.block();
    ASSERT_FLOAT_EQ(h.output[0][63], 0.5f);
    // Followed one buffer at a time, the held list has 128 events after the first block, again 128
    // after the second, and 256 after the third and fourth. The fifth block offers 128 more, and
    // the log has to count 128 as dropped. The note-offs of channel 16 are still waiting then, and
    // the ones for keys 48 to 63 must not be among the lost.
    std::vector<Event<UniversalMidiPacket>> const blocks[] = {block(0xB0, 1), block(0xB1, 2), block(0x8F, 0),
                                                              block(0x80, 0), block(0x81, 0), {}};
    Testing::LogCapture log;
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
        if (i % 2 == 0) {
            // The number makes the text different each time, so that each of these messages is a
            // real change.
            h.core.onPropertyMessage("synth", "TEXT", "fade " + std::to_string(i)); // the next block fades
        }
        h.hostMidi = blocks[i];
        h.block();
    }
    h.hostMidi.clear();
    // The held events leave one buffer per block, so some empty blocks are needed before the
    // note-offs have been delivered.
    for (int i = 0; i < 3; ++i) {
        h.block();
    }
    EXPECT_EQ(h.output[0][0], 0.0f) << "the held notes ended";
    h.core.onTimer();
    EXPECT_EQ(log.text(), "WARN: Dropped 128 host MIDI events: a block held more than the engine's 128\n");
}

/// A step of one mapped parameter, then more points of another than the
/// automation buffer takes: both end at the last value the host sent.
TEST(EngineCoreHostEvents, MappedParametersEndABlockPastTheAutomationBufferAtTheirLastValues)
{
    for (bool const fade : {false, true}) {
        SCOPED_TRACE(fade ? "in a fade block" : "without a switch");
        Playing h; // note 60 sounds at level 0.5
        h.core.onAssignHostParameterMessage("synth", "LEVEL", 3);
        h.core.onAssignHostParameterMessage("synth", "STEPS", 4);
        h.settle();
        if (fade) {
            h.core.onPropertyMessage("synth", "TEXT", std::string("rebuilt"));
        }
        h.hostAutomation = {{0, HostParameterEvent{3, 1.0f}}}; // level 2
        for (int i = 0; i <= 127; ++i) {
            // Together with the LEVEL point this makes 129 changes of mapped parameters for a
            // buffer of 128. The last point has i = 127, so 127 % 10 / 10 = 0.7, which is 7 on the
            // scale of 0 to 10.
            h.hostAutomation.push_back({std::uint64_t(i) / 2, HostParameterEvent{4, float(i % 10) / 10.0f}}); // 7 last
        }
        Testing::LogCapture log;
        h.block();
        h.hostAutomation.clear();
        h.block();
        // LEVEL had a single point, sent before the flood, so dropping it would leave 0.5 here.
        // Points may be lost just where a later one of the same parameter follows.
        EXPECT_FLOAT_EQ(h.left(), 2.0f);
        h.core.onTimer();
        EXPECT_EQ(h.parameter("synth", "LEVEL"), ParameterValue_T(DenormalisedValue<float>(2.0f)));
        EXPECT_EQ(h.parameter("synth", "STEPS"), ParameterValue_T(7));
        // Searched for and not compared as a whole, so other log lines do not matter. The fade
        // case expects one dropped point more.
        EXPECT_NE(log.text().find("WARN: Dropped " + std::string(fade ? "2" : "1") +
                                  " host automation points followed by later ones of their parameters: a block held "
                                  "more than the engine's 128 parameter changes\n"),
                  std::string::npos)
            << log.text();
    }
}

// ---- properties -------------------------------------------------------------------------

TEST(EngineCoreProperties, ABatchIsOneEditAndOneRebuildFadingWhenAModuleAsks)
{
    struct Case {
        char const* what;
        std::vector<EngineCore::PropertyChange> batch;
        bool fade;
    };
    std::vector<Case> const cases{
        {"a module that asks for a fade", {{"gain", "BYPASS", true}, {"synth", "TEXT", std::string("abc")}}, true},
        {"modules that do not", {{"gain", "BYPASS", true}}, false},
        {"an empty batch", {}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Playing h;
        RecordingChanges batchChanges;
        RecordingErrors batchErrors;
        // The counter is shared between harnesses, so its change is measured and not its value.
        // One more translation, whatever the batch's length, shows that the entries share a single
        // rebuild.
        int const translations = Testing::translations;
        h.core.onPropertyMessages(c.batch, &batchChanges, &batchErrors);
        EXPECT_EQ(Testing::translations, translations + 1);
        h.block();
        // The first block tells the kinds apart: muted when the outgoing engine fades, unchanged
        // at 0.5 when the switch needs no fade. The second block is back at 0.5 for both.
        EXPECT_FLOAT_EQ(h.left(), c.fade ? 0.0f : 0.5f) << "a fade mutes the outgoing engine's last block";
        h.block();
        EXPECT_FLOAT_EQ(h.left(), 0.5f);
        if (!c.batch.empty()) {
            EXPECT_FALSE(batchChanges.records.empty()) << "the edit reports into the batch's collection";
            EXPECT_TRUE(h.changes->records.empty());
        }
    }
    Playing h;
    // Null collections are allowed, and the change is applied all the same.
    h.core.onPropertyMessages({{"synth", "TEXT", std::string("abc")}}, nullptr, nullptr);
    EXPECT_EQ(h.property("synth", "TEXT"), "abc");
}

TEST(EngineCoreProperties, ARefusedEntryLeavesEveryEntryUnapplied)
{
    struct Case {
        std::vector<EngineCore::PropertyChange> batch;
        char const* message;
    };
    // The first entry of the two-entry rows is valid, so applying entries while checking them
    // would leave "abc" behind. Positions in the messages count from 1.
    std::vector<Case> const cases{
        {{{"synth", "TEXT", std::string("abc")}, {"gain", "NOPE", true}},
         "Property change 2 of 2 refused: no property 'NOPE' in instance 'gain'"},
        {{{"synth", "TEXT", std::string("abc")}, {"ghost", "TEXT", true}},
         "Property change 2 of 2 refused: no instance 'ghost'"},
        {{{"synth", "TEXT", 3.0f}}, "Property change 1 of 1 refused: a value of the wrong type for property 'TEXT'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        Playing h;
        int const translations = Testing::translations;
        // Caught by hand because the text matters too. It is compared as a string, since two char
        // pointers would be compared by address.
        try {
            h.core.onPropertyMessages(c.batch, nullptr, nullptr);
            ADD_FAILURE() << "accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_EQ(e.what(), std::string(c.message));
        }
        EXPECT_EQ(h.property("synth", "TEXT"), "none");
        EXPECT_EQ(Testing::translations, translations) << "no rebuild";
    }
}

TEST(EngineCoreProperties, ASingleMessageForAPropertyThatDoesNotExistIsReportedNotRaised)
{
    struct Case {
        char const* instance;
        char const* property;
    };
    for (auto const& c : {Case{"gain", "NOPE"}, Case{"ghost", "TEXT"}}) {
        SCOPED_TRACE(std::string(c.instance) + "/" + c.property);
        Playing h;
        // Errors recorded while the harness was set up would spoil the count of one below.
        h.errors->records.clear();
        int const translations = Testing::translations;
        // Here a single message differs from a batch: an unknown instance or property becomes an
        // error record with both ids, where the batch throws.
        EXPECT_NO_THROW(h.core.onPropertyMessage(c.instance, c.property, PropertyValue{std::string("abc")}));
        auto const unknown = h.errors->all<UnknownPropertyData>();
        ASSERT_EQ(unknown.size(), 1u);
        EXPECT_EQ(unknown[0].instanceId, c.instance);
        EXPECT_EQ(unknown[0].propertyId, c.property);
        EXPECT_EQ(h.errors->records.size(), 1u);
        EXPECT_EQ(Testing::translations, translations) << "nothing to rebuild";
        EXPECT_EQ(h.property("synth", "TEXT"), "none");
        h.block();
        EXPECT_FLOAT_EQ(h.left(), 0.5f) << "still playing, without a switch";
    }
    // A value of the wrong type for a property that exists is still raised.
    Playing h;
    EXPECT_THROW(h.core.onPropertyMessage("synth", "TEXT", PropertyValue{3.0f}), std::invalid_argument);
    EXPECT_TRUE(h.errors->all<UnknownPropertyData>().empty());
}

TEST(EngineCoreProperties, AFailureAfterEntriesWereAppliedRebuildsAndSaysWhich)
{
    Playing h;
    // Makes the change fail late, after the entries have been checked and applied, unlike the
    // refusals tested above.
    h.host->failAnnouncements = true; // the swap's host re-announcement fails
    RecordingChanges batchChanges;    // (the swap re-announces only with a change collection)
    RecordingErrors batchErrors;
    int const translations = Testing::translations;
    try {
        h.core.onPropertyMessages({{"synth", "TEXT", std::string("x")}, {"gain", "BYPASS", true}}, &batchChanges,
                                  &batchErrors);
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(e.what(), std::string("Property changes 1 to 2 of 2 were applied, then the change failed: "
                                        "the host refused the names"));
    }
    // The applied values stay; there is no rollback. That is why the engine must be rebuilt
    // although the call throws, or it would play something other than what the properties say.
    EXPECT_EQ(h.property("synth", "TEXT"), "x");
    EXPECT_EQ(Testing::translations, translations + 1) << "the engine follows the applied entries";
}

TEST(EngineCoreProperties, AnAnnotationChangeDoesNotRebuild)
{
    Playing h;
    int const translations = Testing::translations;
    h.core.onUpdateInstanceAnnotation("synth", boost::any(std::string("ui data")));
    EXPECT_EQ(Testing::translations, translations);
    auto const annotation = h.core.getModuleInstanceDescriptor("synth")->annotation;
    ASSERT_TRUE(annotation);
    // The annotation is handed back as the same type that was stored; any_cast throws on any other
    // type.
    EXPECT_EQ(boost::any_cast<std::string>(*annotation), "ui data");
}

// ---- reset, renaming, printing --------------------------------------------------------------

TEST(EngineCoreGraph, ResetGoesBackToTheNullGraphWithoutNames)
{
    Playing h;
    // Gives the reset a controller mapping and a host name to clear, so that the empty results
    // below mean something.
    h.core.onParameterMidiMappingMessage("synth", "LEVEL", 7);
    h.core.onRenameHostParameterMessage(4, "Name");
    h.changes->records.clear();

    h.core.resetModuleGraph();
    std::set<std::string> ids;
    for (auto const& d : h.core.getInstantiatedModules()) {
        ids.insert(d.instanceID);
    }
    EXPECT_EQ(ids, (std::set<std::string>{midiInputId, audioOutputId}));
    EXPECT_TRUE(h.core.getHostAutomationNaming().empty());
    auto const& records = h.changes->records;
    // The records are read from the end, and this guards the index size - 3. The order of the last
    // three is fixed: the graph, then its two remaining instances, then the empty controller
    // mapping.
    ASSERT_GE(records.size(), 3u);
    EXPECT_TRUE(records[records.size() - 3].getIf<ModuleGraphChanged>());
    EXPECT_EQ(records[records.size() - 2].getIf<ModuleInstancesChanged>()->instances.size(), 2u);
    EXPECT_TRUE(records.back().getIf<MidiCCMappingChanged>()->ccMapping.empty());
}

TEST(EngineCoreGraph, RenamingInstancesCarriesTheLearnTarget)
{
    Playing h;
    h.core.onArmMidiLearnMessage("synth", "LEVEL");
    // The map has to cover all four instances, with unchanged ones mapped to themselves. The armed
    // MIDI learn target must follow from "synth" to "lead".
    h.core.remapInstanceIds({{midiInputId, midiInputId}, {audioOutputId, audioOutputId}, {"synth", "lead"}, {"gain", "gain"}});
    EXPECT_NE(h.core.getModuleInstance("lead"), nullptr);
    EXPECT_EQ(h.core.getModuleInstance("synth"), nullptr);
    EXPECT_EQ(h.core.getMidiLearnTarget(), ParameterMappingKey("lead", "LEVEL"));
    // Three of the four instances are missing from this map. The check after it shows that the
    // refused call renamed nothing, not even the one entry it had.
    EXPECT_THROW(h.core.remapInstanceIds({{"lead", "x"}}), std::invalid_argument) << "every instance needs an entry";
    EXPECT_NE(h.core.getModuleInstance("lead"), nullptr);
}

TEST(EngineCoreGraph, PrintsTheGraphAsDotText)
{
    Playing h;
    // The percent signs are replaced by random digits, so test runs at the same time do not share
    // a file.
    auto const path = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("graph-%%%%%%.dot");
    h.core.onPrintModuleGraph(path);
    std::ifstream in(path.string());
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::filesystem::remove(path);
    // Searching backwards from position 0 can match just at the start, so a result of 0 means the
    // text begins with this header.
    EXPECT_EQ(text.rfind("digraph G {\n", 0), 0u);
    EXPECT_NE(text.find("->"), std::string::npos);
    // A path that cannot be opened must not let an exception reach the caller.
    EXPECT_NO_THROW(h.core.onPrintModuleGraph("/nonexistent-folder/graph.dot"));
}

TEST(EngineCoreGraph, ZonePreviewHooksReachTheCoordinator)
{
    Playing h;
    h.core.stopZonePreview();
    EXPECT_TRUE(h.changes->records.empty()) << "no session runs";
    h.core.onZonePreviewStart("synth", "zone-1", "session-1", true);
    auto const status = h.changes->all<ZonePreviewStatusChanged>();
    // A successful start emits no status until a timer step, so this one record, sent at once,
    // comes from a start that was turned down. It still carries the requested mode, which shows
    // that the flag arrived as loop.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].mode, "loop");
}

} // namespace
} // namespace Vesk::Engine
