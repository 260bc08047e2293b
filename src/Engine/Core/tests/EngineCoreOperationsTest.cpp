/*
 * Drives an engine core the way a user interface, a plug-in host and an audio thread would, and
 * checks what comes out. Commands go in through the core's message handlers, host MIDI and
 * automation are set on the harness, a block then processes them, and the left output level shows
 * what was played. A timer step afterwards turns what the blocks reported into change records and
 * saved values. Tests step blocks and timer by hand where the order between them matters, and
 * settle the harness where just the end state counts. State is not shared between tests, since
 * each builds its own harness.
 */
#include "Engine/Testing/EngineCoreFakes.h"

#include "Engine/Midi.h"
#include "Engine/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using Type = Commands::GridChange::Vertex::Type;

// Status 0xB0 is a control change on the first MIDI channel. The time places the event within the
// block, so a larger one comes later in it; values 0 and 127 move a mapped parameter to the two
// ends of its range.
Event<UniversalMidiPacket> hostCc(std::uint64_t time, std::uint8_t cc, std::uint8_t value)
{
    return {time, MIDI::ump::fromMidi1ChannelVoice(0xB0, cc, value, 0)};
}

// ---- parameters --------------------------------------------------------------------

TEST(EngineCoreParameters, AUiValueReachesTheBlockAndComesBackAsAParameterChangedRecord)
{
    // The left output is level times gain, and the gain starts at 1, so here it reads as the level
    // itself: 0.75 * 2 * 1 = 1.5.
    Playing h;
    h.core.onParameterMessage("synth", "LEVEL", 0.75); // normalised: 1.5 of 0..2
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 1.5f);
    EXPECT_TRUE(h.changes->all<ParameterChanged<NormalisedValue>>().empty()) << "only the timer makes records";

    h.core.onTimer();
    auto const records = h.changes->all<ParameterChanged<NormalisedValue>>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].instanceId, "synth");
    EXPECT_EQ(records[0].parameterId, "LEVEL");
    // The record carries the normalised value, while its display text is in the parameter's own
    // range: 0.75 of 0..2 is shown as 1.5.
    EXPECT_FLOAT_EQ(records[0].value, 0.75f);
    EXPECT_EQ(records[0].displayValue, "1.5");
}

// Two sides write the same saved value. A sent UI value holds against reports of blocks that ran
// before it was applied; once a block has applied it, whatever the audio thread reports is kept
// again. Those older reports still become records, they just don't touch the saved value.
TEST(EngineCoreParameters, AUiValueHoldsUntilABlockAppliedItAndLaterAudioThreadChangesWin)
{
    Playing h;
    h.core.onParameterMidiMappingMessage("synth", "LEVEL", 7);
    h.settle();
    auto const level = [&] { return h.parameter("synth", "LEVEL"); };
    using Level = DenormalisedValue<float>;

    // A controller moves the level in a block; the UI sends a value before
    // the timer has reported that block, and no block applied it yet.
    h.hostMidi = {hostCc(0, 7, 127)};
    // Controller value 127 takes the level to 2.0, which is 1.0 normalised. No timer step follows
    // yet, so the report of this block is still waiting when the UI value is sent.
    h.block();
    h.hostMidi.clear();
    h.core.onParameterMessage("synth", "LEVEL", 0.25); // normalised: 0.5 of 0..2
    EXPECT_EQ(level(), ParameterValue_T(Level(0.5f))) << "the value sent is the value saved";
    h.core.onTimer();
    EXPECT_EQ(level(), ParameterValue_T(Level(0.5f))) << "the report of the older block does not replace it";
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 0.5f);
    h.core.onTimer();
    EXPECT_EQ(level(), ParameterValue_T(Level(0.5f)));
    auto records = h.changes->all<ParameterChanged<NormalisedValue>>();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FLOAT_EQ(records[0].value, 1.0f) << "the controller's value first";
    EXPECT_FLOAT_EQ(records[1].value, 0.25f);

    // The block that applies a UI value moves it on by a controller later
    // in the block: the controller's value is the one kept.
    h.core.onParameterMessage("synth", "LEVEL", 0.75);
    // Time 10 puts the controller after the UI value within one block, so the block ends at 0.0
    // and not at 1.5.
    h.hostMidi = {hostCc(10, 7, 0)};
    h.block();
    h.hostMidi.clear();
    h.core.onTimer();
    EXPECT_EQ(level(), ParameterValue_T(Level(0.0f)));

    // A UI value that changes nothing is settled all the same: a later
    // controller's value replaces it.
    h.core.onParameterMessage("synth", "LEVEL", 0.0);
    // The level is already 0.0, so this block has no change to report. If the UI value stayed
    // pending for that reason, the saved level would be stuck at 0.0 and would miss the 2.0 set by
    // the controller below.
    h.block();
    h.core.onTimer();
    h.hostMidi = {hostCc(0, 7, 127)};
    h.block();
    h.core.onTimer();
    EXPECT_EQ(level(), ParameterValue_T(Level(2.0f)));
}

TEST(EngineCoreParameters, KindMismatchesThrowBeforeAnythingIsSentAndUnknownIdsAreSilent)
{
    Playing h;
    // The type of the literal picks the kind of value: a bool or a double sent to a parameter of
    // another kind is an invalid argument. An integer of the right kind can still be out of range,
    // such as 4294967296, which is 2^32 and one more than 32 bits can hold.
    EXPECT_THROW(h.core.onParameterMessage("synth", "LEVEL", true), std::invalid_argument);
    EXPECT_THROW(h.core.onParameterMessage("synth", "STEPS", 0.5), std::invalid_argument);
    EXPECT_THROW(h.core.onParameterMessage("synth", "STEPS", 4294967296LL), std::out_of_range);
    EXPECT_THROW(h.core.onParameterMessage("synth", "MODE", -1LL), std::out_of_range);
    EXPECT_NO_THROW(h.core.onParameterMessage("synth", "NOPE", 0.5));
    EXPECT_NO_THROW(h.core.onParameterMessage("ghost", "LEVEL", 0.5));
    // A block and a timer step give anything sent in spite of the exception the chance to show up
    // as a record or a host change.
    h.block();
    h.core.onTimer();
    EXPECT_TRUE(h.changes->records.empty());
    EXPECT_TRUE(h.host->changes.empty());
}

TEST(EngineCoreParameters, TheValuesOfABlockPeriodArriveInOrderUpToTheLast)
{
    Playing h;
    // Sends 201 rising values with no block in between, more than the ring takes. Dividing by 256
    // keeps each value exact in a float, so the comparisons below are not blurred by rounding.
    for (int v = 0; v <= 200; ++v) {
        h.core.onParameterMessage("synth", "LEVEL", v / 256.0);
    }
    // Sent after the ring has filled up, so the value of a second parameter has to get through as
    // well.
    h.core.onParameterMessage("gain", "GAIN", 0.5);
    h.settle();
    auto const records = h.changes->all<ParameterChanged<NormalisedValue>>();
    ASSERT_FALSE(records.empty());
    std::vector<float> levels;
    for (auto const& r : records) {
        if (r.parameterId == "LEVEL") {
            levels.push_back(r.value);
        }
    }
    ASSERT_FALSE(levels.empty());
    EXPECT_FLOAT_EQ(levels.back(), 200 / 256.0f) << "the last value sent plays, after the ring's first 128";
    // The values were sent in rising order, so sorted records mean that order was kept. Gaps and
    // repeats are allowed; the number of records is not checked.
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end())) << "never an older value after a newer one";
    // Worked out: 0.78125 * 2 is a level of 1.5625, and 0.5 * 4 is a gain of 2, which gives 3.125.
    EXPECT_FLOAT_EQ(h.left(), 200 / 256.0f * 2.0f * 2.0f) << "level 200/256 of 0..2, gain 0.5 of 0..4";
}

TEST(EngineCoreParameters, ASavedValueIsTheOnePlayedWhenItsNotificationFoundTheRingFull)
{
    Playing h;
    h.core.onAssignHostParameterMessage("gain", "GAIN", 3);
    h.settle();
    // Blocks without a timer step: each change of the gain posts a
    // notification, until the ring that carries them holds no more.
    for (int i = 0; i < 200; ++i) {
        // Alternating between two values makes each block a real change. The last round, 199, is
        // odd and leaves the gain at 0.25 of 0..4, which is 1.0.
        h.hostAutomation = {{0, HostParameterEvent{3, (i % 2) == 0 ? 0.5f : 0.25f}}};
        h.block();
    }
    h.hostAutomation.clear();
    h.core.onParameterMessage("synth", "LEVEL", 0.75); // 1.5 of 0..2
    h.block();
    float const played = h.left();
    EXPECT_FLOAT_EQ(played, 1.5f * 1.0f) << "gain 0.25 of 0..4";
    // Drops the records made while settling, so the loop below sees just what this timer step
    // takes from the ring.
    h.changes->records.clear();
    h.core.onTimer();
    for (auto const& record : h.changes->all<ParameterChanged<NormalisedValue>>()) {
        ASSERT_NE(record.parameterId, "LEVEL") << "the ring was full when the level's notification came";
    }
    // No record told of this level, yet the saved value must match what is heard, so it cannot
    // depend on the notifications alone.
    EXPECT_EQ(h.parameter("synth", "LEVEL"), ParameterValue_T(DenormalisedValue<float>(1.5f)));
    EXPECT_EQ(h.parameter("gain", "GAIN"), ParameterValue_T(DenormalisedValue<float>(1.0f)));
    // Another timer step and block must not send an older value back to the audio thread; the
    // output stays at 1.5.
    h.core.onTimer();
    h.block();
    EXPECT_FLOAT_EQ(h.left(), played);
}

TEST(EngineCoreParameters, AHostMappedParameterGoesThroughTheHostUnlessStandalone)
{
    for (bool const standalone : {false, true}) {
        SCOPED_TRACE(standalone ? "standalone" : "plug-in");
        Playing h(standalone);
        h.core.onAssignHostParameterMessage("synth", "LEVEL", 5);
        h.settle();
        // Mapping a parameter already sends its current value to the host, so that entry is
        // cleared before the changes are counted.
        h.host->changes.clear();

        h.core.onParameterMessage("synth", "LEVEL", 0.25);
        h.block();
        if (standalone) {
            EXPECT_TRUE(h.host->changes.empty());
            EXPECT_FLOAT_EQ(h.left(), 0.5f) << "0.25 of 0..2, straight to the audio thread";
        } else {
            ASSERT_EQ(h.host->changes.size(), 1u);
            EXPECT_EQ(h.host->changes[0], (std::pair<std::uint16_t, float>{5, 0.25f}));
            EXPECT_FLOAT_EQ(h.left(), 0.5f) << "unchanged until the host sends it back";
        }

        // Gestures go to the host in both builds, and only for mapped parameters.
        h.core.onParameterGesture("synth", "LEVEL", true);
        h.core.onParameterGesture("synth", "LEVEL", false);
        // STEPS has no host slot, so this gesture must leave no entry in the list below.
        h.core.onParameterGesture("synth", "STEPS", true);
        EXPECT_EQ(h.host->gestures, (std::vector<std::pair<std::uint16_t, bool>>{{5, true}, {5, false}}));
    }
}

TEST(EngineCoreParameters, HostAutomationOfMappedSlotsDrivesTheParameter)
{
    Playing h;
    h.core.onAssignHostParameterMessage("synth", "LEVEL", 3);
    h.settle();
    // Slot 4 is not mapped. Its 0.0 arrives in the same block, and the level would not be 2.0 if
    // it were taken for slot 3.
    h.hostAutomation = {{0, HostParameterEvent{3, 1.0f}}, {0, HostParameterEvent{4, 0.0f}}};
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 2.0f);

    h.core.onRemoveHostParameterMessage("synth", "LEVEL");
    // The blocks have to get the new mapping before the slot moves again. Removing the mapping
    // leaves the level where it was, at 2.0.
    h.settle();
    h.hostAutomation = {{0, HostParameterEvent{3, 0.0f}}};
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 2.0f) << "an unmapped slot drives nothing";
}

TEST(EngineCoreParameters, AfterALongQuietStretchEachInputArrivesInItsOwnBlock)
{
    // Quiet blocks skip what finds nothing to do; the first block with
    // something to do still does all of it.
    Playing h;
    h.core.onAssignHostParameterMessage("synth", "LEVEL", 3);
    h.core.onParameterMidiMappingMessage("synth", "LEVEL", 7);
    h.settle();
    // Runs 2000 blocks with a timer step after every tenth, starting with the first. The extra
    // timer step at the end picks up the blocks after the last of those, and clearing the records
    // lets later counts start from zero.
    auto const quiet = [&] {
        for (int i = 0; i < 2000; ++i) {
            h.block();
            if (i % 10 == 0) {
                h.core.onTimer();
            }
        }
        h.core.onTimer();
        h.changes->records.clear();
    };

    quiet();
    h.hostAutomation = {{0, HostParameterEvent{3, 1.0f}}};
    h.block();
    h.hostAutomation.clear();
    EXPECT_FLOAT_EQ(h.left(), 2.0f) << "a host change";

    quiet();
    // While the slot is mapped, a plug-in build passes a UI value to the host and not to the audio
    // thread, so the mapping goes first. The controller mapping stays and is used further down.
    h.core.onRemoveHostParameterMessage("synth", "LEVEL");
    h.settle();
    quiet();
    h.core.onParameterMessage("synth", "LEVEL", 0.25); // normalised: 0.5 of 0..2
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 0.5f) << "a UI change";
    h.core.onTimer();
    auto const records = h.changes->all<ParameterChanged<NormalisedValue>>();
    ASSERT_EQ(records.size(), 1u) << "the block's report of it";
    EXPECT_FLOAT_EQ(records[0].value, 0.25f);
    h.hostMidi = {hostCc(0, 7, 0)};
    h.block();
    h.hostMidi.clear();
    h.core.onTimer();
    EXPECT_EQ(h.parameter("synth", "LEVEL"), ParameterValue_T(DenormalisedValue<float>(0.0f)))
        << "the UI value was settled as applied, so a later controller's value replaces it";

    quiet();
    h.core.onMidiMessage(MIDI::Message{0x80, 60, 0});
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 0.0f) << "a UI note-off";
}

// ---- host automation naming ------------------------------------------------------------

TEST(EngineCoreHostAutomation, MappingAnnouncesTheSlotAndRenamingOverridesItsName)
{
    Playing h;
    h.core.onAssignHostParameterMessage("gain", "GAIN", 3);
    EXPECT_EQ(h.host->names[3], "Gain");
    EXPECT_TRUE(h.host->formatters.contains(3));
    ASSERT_FALSE(h.host->changes.empty());
    EXPECT_EQ(h.host->changes.back(), (std::pair<std::uint16_t, float>{3, 0.25f})) << "1 of 0..4";
    EXPECT_EQ(h.core.getHostAutomationMap().at(3), ParameterMappingKey("gain", "GAIN"));

    h.core.onRenameHostParameterMessage(3, "Filter");
    h.core.onRenameHostParameterMessage(9, "Spare");
    EXPECT_EQ(h.core.getHostAutomationNaming(), (std::map<std::uint16_t, std::string>{{3, "Filter"}, {9, "Spare"}}));
    h.core.onRenameHostParameterMessage(3, "");
    h.core.onRenameHostParameterMessage(9, "");
    EXPECT_EQ(h.core.getHostAutomationNaming(), (std::map<std::uint16_t, std::string>{{3, "Gain"}}));
    using Names = std::vector<std::pair<std::uint16_t, std::optional<std::string>>>;
    // A mapped slot without a name of its own falls back to the name of its parameter, while an
    // unmapped slot has nothing to fall back on, so the host is given no name for it.
    EXPECT_EQ(h.host->singleNames,
              (Names{{3, "Filter"}, {9, "Spare"}, {3, "Gain"}, {9, std::nullopt}}));
    EXPECT_EQ(h.changes->all<HostAutomationNamingChanged>().size(), 4u);

    Testing::LogCapture log;
    // The rejected index is logged and not thrown, and the count of naming records stays at four.
    h.core.onRenameHostParameterMessage(512, "Far");
    EXPECT_EQ(log.text(), "WARN: Invalid host parameter index: 512\n");
    EXPECT_EQ(h.changes->all<HostAutomationNamingChanged>().size(), 4u);
}

// ---- MIDI learn and CC mapping ---------------------------------------------------------

TEST(EngineCoreMidiLearn, TheFirstControllerIsMappedExactlyOnce)
{
    Playing h;
    h.core.onArmMidiLearnMessage("synth", "NOPE");
    EXPECT_FALSE(h.core.getMidiLearnTarget());
    h.core.onArmMidiLearnMessage("synth", "LEVEL");
    ASSERT_EQ(h.core.getMidiLearnTarget(), ParameterMappingKey("synth", "LEVEL"));
    h.core.onArmMidiLearnMessage("synth", "NOPE");
    EXPECT_EQ(h.core.getMidiLearnTarget(), ParameterMappingKey("synth", "LEVEL")) << "an unknown target changes nothing";
    // The blocks must know that learning is armed before the first controller comes in.
    h.settle();

    // Two blocks, each with a controller, before the timer sees either report.
    h.hostMidi = {hostCc(0, 7, 0)};
    h.block();
    h.hostMidi = {hostCc(0, 9, 0)};
    h.block();
    h.hostMidi.clear();
    // A single timer step meets both blocks' input. Controller 7 came first and completes the
    // learning, so 9 must neither replace the mapping nor complete it a second time.
    h.core.onTimer();

    EXPECT_EQ(h.core.getMidiCCMapping(), (EngineCore::CCMap{{ParameterMappingKey("synth", "LEVEL"), 7}}));
    EXPECT_FALSE(h.core.getMidiLearnTarget());
    auto const targets = h.changes->all<MidiLearnTargetChanged>();
    ASSERT_EQ(targets.size(), 2u) << "armed once, completed once";
    EXPECT_TRUE(targets[0].target);
    EXPECT_FALSE(targets[1].target);

    // The plain CC processor now drives the parameter.
    h.settle();
    h.hostMidi = {hostCc(0, 7, 127)};
    h.block();
    EXPECT_FLOAT_EQ(h.left(), 2.0f);

    h.core.onRemoveParameterMidiMappingMessage("synth", "LEVEL");
    EXPECT_TRUE(h.core.getMidiCCMapping().empty());
}

// Two records are expected in all: one for arming, one for the disarming done by the mapping
// command. The two disarm calls find nothing armed and add none.
TEST(EngineCoreMidiLearn, DisarmingTellsTheUiOnlyWhenArmed)
{
    Playing h;
    h.core.onDisarmMidiLearnMessage();
    EXPECT_TRUE(h.changes->all<MidiLearnTargetChanged>().empty());
    h.core.onArmMidiLearnMessage("gain", "GAIN");
    h.core.onParameterMidiMappingMessage("synth", "LEVEL", 1); // a mapping command disarms
    EXPECT_FALSE(h.core.getMidiLearnTarget());
    h.core.onDisarmMidiLearnMessage();
    EXPECT_EQ(h.changes->all<MidiLearnTargetChanged>().size(), 2u);
}

// ---- timer -------------------------------------------------------------------------------

TEST(EngineCoreTimer, ReportsWhenItDestroyedAnEngine)
{
    Playing h;
    // The order matters: the graph update, then a block, then the timer step that destroys an
    // engine and raises the flag. The second timer step has nothing left to destroy, so the flag
    // stays down.
    h.core.updateGraph(false);
    h.block();
    h.core.onTimer();
    EXPECT_TRUE(h.core.needsSamplePurge());
    EXPECT_FALSE(h.core.needsSamplePurge()) << "reading clears it";
    h.core.onTimer();
    EXPECT_FALSE(h.core.needsSamplePurge());
}

TEST(EngineCoreTimer, WireActivityOfModulesReachesTheUi)
{
    Playing h;
    h.core.setWireActivityFeedbackEnabled(true);
    h.block();
    h.core.onTimer();
    std::set<std::string> active;
    for (auto const& r : h.changes->all<PinActivityChanged>()) {
        // Records without an active output pin are skipped, and the set folds repeated reports of
        // one instance into a single entry.
        if (r.activeOutputPins != 0) {
            active.insert(r.instanceId);
        }
    }
    EXPECT_EQ(active, (std::set<std::string>{"synth", "gain"})) << "no MIDI came in; inserted processors never report";
}

} // namespace
} // namespace Vesk::Engine
