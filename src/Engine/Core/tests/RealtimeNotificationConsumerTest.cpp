/*
 * Pushes notifications through a queue, a transfer queue and RealtimeNotificationConsumer, and
 * checks the records that come out. The fixture's Targets maps the address in a notification to a
 * key or instance id; an address it lacks makes the consumer drop the notification. Each test
 * pushes first, calls deliver() once and then reads what the recording sinks and the targets
 * collected. Notifications for unknown addresses or of the wrong value kind are mixed in, so the
 * counts matter as much as the values.
 */
#include "Engine/Testing/CoreFakes.h"

#include "Engine/Module.h"
#include "Engine/RealtimeNotificationConsumer.h"
#include "Engine/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <map>

namespace Vesk::Engine {
namespace {

/// Items of one live instance "synth"; anything else counts as removed.
struct Targets final : RealtimeNotificationTargets {
    std::map<BaseParameter const*, std::string> parameters;
    std::map<BaseObservable const*, std::string> observables;
    std::map<Module const*, std::string> modules;
    std::vector<std::uint8_t> learned;

    std::optional<ParameterMappingKey> keyForParameter(BaseParameter const* p) const override
    {
        auto const it = parameters.find(p);
        // Wrapping the key in std::optional gives the conditional a type that std::nullopt
        // converts to.
        return it == parameters.end() ? std::nullopt : std::optional(ParameterMappingKey("synth", it->second));
    }
    std::optional<ObservableMappingKey> keyForObservable(BaseObservable const* o) const override
    {
        auto const it = observables.find(o);
        return it == observables.end() ? std::nullopt : std::optional(ObservableMappingKey("synth", it->second));
    }
    std::optional<std::string> instanceIdForModule(Module const* m) const override
    {
        auto const it = modules.find(m);
        return it == modules.end() ? std::nullopt : std::optional(it->second);
    }
    void onMidiLearnCompleted(std::uint8_t controller) override { learned.push_back(controller); }
};

struct ConsumerFixture : ::testing::Test {
    // The linear range 0 to 100 makes the normalised value easy to check: 75 becomes 0.75.
    FloatParameter cutoff{"Cutoff", "CUT", DenormalisedValue<float>(25.0f), NoUnit, LinearScaler{{0.0f, 100.0f}}};
    EnumParameter mode{"Mode", "MD", 1, {"a", "b", "c"}};
    IntegerParameter steps{"Steps", "ST", 3, 0, 10, NoUnit};
    BooleanParameter removed{"Gone", "GONE", false};
    FloatObservable level{"Level", "LVL", DenormalisedValue<float>(0.0f), ParameterUnit{"dB"},
                          LinearScaler{{-60.0f, 0.0f}}, FixedDecimalValueFormatter<Decimals<1>, false>()};
    IntegerObservable voices{"Voices", "VC", 0, 0, 64, ParameterUnit{" voices"}};
    ArrayObservable notes{"Notes", "NT"};
    // Only the address of this int serves as a module's identity. The pointer must not be
    // dereferenced, as no Module lives there.
    int moduleStandIn = 0;
    Module const* module = reinterpret_cast<Module const*>(&moduleStandIn);

    Targets targets;
    Testing::RecordingChanges changes;
    Testing::RecordingErrors errors;
    RealtimeNotificationQueue thread;
    RealtimeNotificationTransferQueue transfer;

    ConsumerFixture()
    {
        // The parameter "removed" is left out, so its lookup yields std::nullopt although the
        // object itself still exists.
        targets.parameters = {{&cutoff, "CUT"}, {&mode, "MD"}, {&steps, "ST"}};
        targets.observables = {{&level, "LVL"}, {&voices, "VC"}, {&notes, "NT"}};
        targets.modules = {{module, "synth"}};
    }

    // Moves what was pushed into the transfer queue before collecting, because the consumer is fed
    // from the transfer queue alone.
    void deliver()
    {
        thread.transferTo(transfer);
        collectRealtimeNotifications(transfer, RealtimeNotificationConsumer(targets, changes, errors));
    }
};

TEST_F(ConsumerFixture, ParameterNotificationsBecomeParameterChanges)
{
    // Brings the parameter's own value, 3 at construction, in line with the 7 pushed below, so the
    // text "7" is right whether it is formatted from the parameter or from the notification.
    steps.controlValue = 7;
    thread.push(RealtimeParameterChanged<DenormalisedValue<float>>{&cutoff, DenormalisedValue<float>(75.0f)});
    thread.push(RealtimeParameterChanged<DenormalisedValue<float>>{&mode, DenormalisedValue<float>(1.0f)});
    thread.push(RealtimeParameterChanged<bool>{&removed, true});
    thread.push(RealtimeParameterChanged<int>{&steps, 7});
    // The parameter itself still holds option 1, so the record carries the value 2 but the text of
    // index 1, "b".
    thread.push(RealtimeParameterChanged<unsigned int>{&mode, 2u});
    deliver();

    auto const floats = changes.all<ParameterChanged<NormalisedValue>>();
    ASSERT_EQ(floats.size(), 1u) << "a float value for an enumeration, and a removed parameter, give nothing";
    EXPECT_EQ(floats[0].instanceId, "synth");
    EXPECT_EQ(floats[0].parameterId, "CUT");
    // The record holds the normalised value, 75 / 100, while its text shows the denormalised one.
    EXPECT_FLOAT_EQ(floats[0].value, 0.75f);
    EXPECT_EQ(floats[0].displayValue, "75.0");
    EXPECT_EQ(floats[0].element, &cutoff);

    auto const ints = changes.all<ParameterChanged<int>>();
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_EQ(ints[0].value, 7);
    EXPECT_EQ(ints[0].displayValue, "7");
    auto const options = changes.all<ParameterChanged<unsigned int>>();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].value, 2u);
    EXPECT_EQ(options[0].displayValue, "b") << "the text of the parameter's current value";
    // Five notifications went in. The total shows that the two dropped ones left no record of
    // another type either.
    EXPECT_EQ(changes.records.size(), 3u);
}

TEST_F(ConsumerFixture, ObservableNotificationsCarryTheirUnits)
{
    ArrayObservable::Delta delta;
    // Entries are index and value pairs applied in order: index 60 is set to 100 and then back to
    // 0 by the third entry, so only index 64 stays non-zero.
    delta.entries[0] = {60, 100};
    delta.entries[1] = {64, 90};
    delta.entries[2] = {60, 0};
    delta.size = 3;
    thread.push(RealtimeObservableChanged<DenormalisedValue<float>>{&level, DenormalisedValue<float>(-15.0f)});
    thread.push(RealtimeObservableChanged<int>{&voices, 12});
    thread.push(RealtimeObservableChanged<int>{&level, 3}); // kind mismatch
    thread.push(RealtimeObservableChanged<ArrayObservable::Delta>{&notes, delta});
    deliver();

    auto const levels = changes.all<ObservableChanged<NormalisedValue>>();
    ASSERT_EQ(levels.size(), 1u);
    // (-15 + 60) / 60 = 0.75 on the range -60 to 0.
    EXPECT_FLOAT_EQ(levels[0].value, 0.75f);
    EXPECT_EQ(levels[0].displayValue, "-15.0dB");
    auto const counts = changes.all<ObservableChanged<int>>();
    ASSERT_EQ(counts.size(), 1u);
    // Units are appended without a separator, so the space comes from the unit text " voices";
    // "dB" has none.
    EXPECT_EQ(counts[0].displayValue, "12 voices");
    auto const arrays = changes.all<ObservableChanged<std::vector<std::uint8_t>>>();
    ASSERT_EQ(arrays.size(), 1u);
    // The record carries the whole array of 128 values rather than the changed entries.
    std::vector<std::uint8_t> expected(128, 0);
    expected[64] = 90;
    EXPECT_EQ(arrays[0].value, expected);
    EXPECT_EQ(arrays[0].displayValue, "");
    // Collecting also writes the delta into the observable itself.
    EXPECT_EQ(notes.controlValue[64], 90);
}

TEST_F(ConsumerFixture, ScriptReportsNeedALiveModule)
{
    int otherStandIn = 0;
    auto const* other = reinterpret_cast<Module const*>(&otherStandIn);
    LuaScriptError error;
    error.module = module;
    error.line = 12;
    error.message.assign("attempt to index a nil value");
    thread.push(error);
    // The queue holds its own copy of the first error, so the same object can be changed and
    // pushed again.
    error.module = other;
    thread.push(error);
    thread.push(LuaScriptMessage{module, InlineText<16>("hello")});
    thread.push(LuaScriptMessage{other, InlineText<16>("lost")});
    thread.push(DfdDeadlineMissed{});
    thread.push(MidiLearnCompleted{7});
    thread.push(CurrentVoiceCount{3});
    thread.push(LuaMemoryMessage{module, 4096});
    // The warning is logged while deliver() runs, so the capture has to exist before that call.
    Testing::LogCapture log;
    deliver();

    auto const scriptErrors = errors.all<ModuleError<ScriptRuntimeError>>();
    ASSERT_EQ(scriptErrors.size(), 1u);
    EXPECT_EQ(scriptErrors[0].instanceId, "synth");
    EXPECT_EQ(scriptErrors[0].error.line, 12u);
    EXPECT_EQ(scriptErrors[0].error.message, "attempt to index a nil value");
    EXPECT_EQ(scriptErrors[0].element, module);
    auto const messages = changes.all<ScriptMessage>();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, "hello");
    auto const generic = changes.all<GenericMessage>();
    ASSERT_EQ(generic.size(), 1u);
    EXPECT_EQ(generic[0].message, "DFD deadline missed");
    EXPECT_NE(log.text().find("WARN: DFD deadline missed"), std::string::npos)
        << "the log file shows it without an editor: " << log.text();
    EXPECT_EQ(targets.learned, (std::vector<std::uint8_t>{7}));
    // The script message and the deadline message are the only change records; the voice count and
    // the memory message add none, and MIDI learn goes to the targets.
    EXPECT_EQ(changes.records.size(), 2u);
    // Dropped notifications are taken off the queue as well.
    EXPECT_EQ(transfer.read_available(), 0u);
}

} // namespace
} // namespace Vesk::Engine
