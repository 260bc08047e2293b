/*
 * Runs the routing processors that sit between modules (controller mapping, event and audio mixers
 * and splitters, a silent source, automation) one block at a time and checks what reaches their
 * output pins. A test sizes a Call by pin counts, in the order MIDI in and out, audio in and out,
 * parameter in and out, fills the inputs, hands call.info() to process() and reads the same Call
 * back. The buffers belong to the Call and keep their content between blocks, so a test that
 * processes twice must account for what the first block left. Several tests put an allocation
 * counter around process(), because a block is expected to run without touching the heap.
 */
#include "Engine/InsertedProcessors.h"

#include "Engine/ParameterAccess.h"
#include "Morvel/Testing/AllocationTrap.h"
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <bit>
#include <random>

namespace Vesk::Engine {
namespace {

using Testing::Call;
using Testing::controlChange;
using Testing::noteOn;

// Copies the events out, so a test can index them and the snapshot stays as it was when the buffer
// is cleared or processed again. The copy allocates, so allocation counts are read before it is
// taken.
template <typename T>
std::vector<Event<T>> contents(EventBuffer<T, 128> const& buffer)
{
    return {buffer.begin(), buffer.end()};
}

// Owns the parameters that the processors from make() refer to by raw pointer, both in the target
// table and in the pin map. A processor must therefore not outlive the fixture.
struct CCFixture : ::testing::Test {
    std::shared_ptr<IntegerParameter> cutoff = std::make_shared<IntegerParameter>("Cutoff", "CUT", 0, 0, 1000, NoUnit);
    std::shared_ptr<BooleanParameter> hold = std::make_shared<BooleanParameter>("Hold", "HOLD", false);
    std::shared_ptr<IntegerParameter> other = std::make_shared<IntegerParameter>("Other", "OTH", 0, 0, 10, NoUnit);

    // Learn is a template argument, so the learning and the plain processor are two distinct types
    // built from the same mappings.
    template <bool Learn>
    CCProcessor<Learn> make()
    {
        // The table is indexed by controller number: 7 drives two parameters at once, 9 drives
        // one, and the remaining entries stay empty.
        auto targets = std::make_unique<CCTargets>();
        (*targets)[7] = {cutoff.get(), hold.get()};
        (*targets)[9] = {other.get()};
        // The pin map decides the output: an event for controller 7 goes to pins 0 and 1, one for
        // controller 9 to pin 2.
        return CCProcessor<Learn>(std::move(targets), CCPinMap{{cutoff.get(), 0}, {hold.get(), 1}, {other.get(), 2}});
    }
};

TEST_F(CCFixture, ControlChangeFeedsEveryMappedParameterAndEveryEventPassesThrough)
{
    auto cc = make<false>();
    EXPECT_EQ(cc.numParameterOutputPins(), 3u);
    Call call(1, 1, 0, 0, 0, 3);
    call.midiInputs[0].push_back(5, noteOn(60));
    call.midiInputs[0].push_back(9, controlChange(7, 100, 3));
    call.midiInputs[0].push_back(11, controlChange(8, 1)); // unmapped controller
    {
        // The guard has its own scope because the checks below build vectors, which would add to
        // the count.
        Morvel::Testing::NoAllocationGuard guard;
        cc.process(call.info());
        EXPECT_EQ(guard.allocations(), 0u);
    }
    // The processor moves the block's events on and leaves its input drained, so the next block
    // does not see them again.
    EXPECT_TRUE(call.midiInputs[0].empty());
    auto const passed = contents(call.midiOutputs[0]);
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(passed[0].value, noteOn(60));
    EXPECT_EQ(passed[1].value, controlChange(7, 100, 3));
    EXPECT_EQ(passed[2].time, 11u);

    // The one event of controller 7 shows up on two pins at its original time 9, each time
    // converted by the parameter it is meant for: the same MIDI value 100 becomes an integer for
    // one and a boolean for the other.
    auto const onCutoff = contents(call.parameterOutputs[0]);
    auto const onHold = contents(call.parameterOutputs[1]);
    ASSERT_EQ(onCutoff.size(), 1u);
    ASSERT_EQ(onHold.size(), 1u);
    EXPECT_EQ(onCutoff[0].time, 9u);
    EXPECT_EQ(onCutoff[0].value, ParameterAccess::parameterValueFromMidiValue(cutoff.get(), 100));
    EXPECT_EQ(onHold[0].value, ParameterAccess::parameterValueFromMidiValue(hold.get(), 100));
    // Controller 9 did not occur in this block, so its pin stays empty.
    EXPECT_TRUE(call.parameterOutputs[2].empty());
    EXPECT_TRUE(call.notifications.empty());
}

TEST_F(CCFixture, LearningPostsTheFirstControllerOfEachBlockOnce)
{
    // In the first block the note at time 1 is passed over, controller 21 at time 2 is reported,
    // and controller 7 at time 3 comes too late. Controller 21 has no mapping, which shows that
    // learning does not depend on the table.
    auto cc = make<true>();
    Call call(1, 1, 0, 0, 0, 3);
    call.midiInputs[0].push_back(1, noteOn(60));
    call.midiInputs[0].push_back(2, controlChange(21, 5));
    call.midiInputs[0].push_back(3, controlChange(7, 5));
    cc.process(call.info());
    ASSERT_EQ(call.notifications.size(), 1u);
    EXPECT_EQ(boost::variant2::get<MidiLearnCompleted>(call.notifications.front()).controller, 21);
    EXPECT_EQ(call.parameterOutputs[0].size(), 1u); // learning still feeds the mapped parameters

    // Without this the front of the list would still be the report for 21. The input needs no
    // clearing, since the first block consumed it, and controller 9 is then the first of the
    // second block.
    call.notifications.clear();
    call.midiInputs[0].push_back(0, controlChange(9, 1));
    cc.process(call.info());
    ASSERT_EQ(call.notifications.size(), 1u);
    EXPECT_EQ(boost::variant2::get<MidiLearnCompleted>(call.notifications.front()).controller, 9);
}

// The mixer against an independent reference: a stable sort by time of the
// inputs in pin order, cut to the 128 earliest.
template <typename T, typename Make>
void checkMixerAgainstStableSort(std::uint32_t seed, Make makeValue)
{
    // The standard fixes the sequence of mt19937, so the seed printed with a failure is enough to
    // reproduce the case.
    std::mt19937 random(seed);
    std::uint32_t const inputs = 1 + random() % 6;
    EventMixerProcessor<EventBuffer<T, 128>> mixer(inputs);
    // This flag only picks the pin counts at run time. Choosing the buffers below needs if
    // constexpr, because the two event types live in containers of different types.
    bool const midi = std::is_same_v<T, UniversalMidiPacket>;
    Call call(midi ? inputs : 0, midi ? 1 : 0, 0, 0, midi ? 0 : inputs, midi ? 0 : 1);
    auto& in = [&]() -> auto& {
        if constexpr (std::is_same_v<T, UniversalMidiPacket>) {
            return call.midiInputs;
        } else {
            return call.parameterInputs;
        }
    }();
    auto& out = [&]() -> auto& {
        if constexpr (std::is_same_v<T, UniversalMidiPacket>) {
            return call.midiOutputs[0];
        } else {
            return call.parameterOutputs[0];
        }
    }();
    std::vector<Event<T>> reference;
    std::uint32_t const timeRange = 1 + random() % 200; // small ranges give many ties
    std::uint32_t serial = 0;
    for (std::uint32_t i = 0; i < inputs; ++i) {
        // Gives 0 to 128 events, so an input may be empty or filled exactly to its capacity.
        std::uint32_t const count = random() % 129;
        for (std::uint32_t n = 0; n < count; ++n) {
            // The serial number makes each value unique. Events with equal times can then be told
            // apart, and a wrong order among them is caught.
            Event<T> const event{random() % timeRange, makeValue(serial++)};
            in[i].push_back(event);
            // Appending pin by pin is what lets the stable sort break ties by lower pin first,
            // then by order of insertion.
            reference.push_back(event);
        }
    }
    out.push_back(0, makeValue(999999)); // a stale event is cleared first
    std::stable_sort(reference.begin(), reference.end(), [](auto const& a, auto const& b) { return a.time < b.time; });
    // With 300 events the reference keeps the first 128 after sorting; with 40 it keeps all 40.
    // Cutting before the sort would drop early events of the later pins.
    reference.resize(std::min<std::size_t>(reference.size(), 128));

    Morvel::Testing::NoAllocationGuard guard;
    mixer.process(call.info());
    EXPECT_EQ(guard.allocations(), 0u);
    auto const merged = contents(out);
    // A failed ASSERT returns from this helper alone, which is why it must return void, and the
    // loop over seeds goes on.
    ASSERT_EQ(merged.size(), reference.size()) << "seed " << seed;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i].time, reference[i].time) << "seed " << seed << " at " << i;
        EXPECT_EQ(merged[i].value, reference[i].value) << "seed " << seed << " at " << i;
    }
}

TEST(EventMixer, MergesLikeAStableSortKeepingThe128Earliest)
{
    // Both event types run with each seed. Their values are made from the serial number, so the
    // same merge order is checked for packets and for parameter values.
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        checkMixerAgainstStableSort<UniversalMidiPacket>(seed, [](std::uint32_t s) { return UniversalMidiPacket{s, 0}; });
        checkMixerAgainstStableSort<ParameterValue_T>(seed,
                                                      [](std::uint32_t s) { return ParameterValue_T(int(s)); });
    }
}

TEST(EventMixer, TwoFullInputsAtEqualTimesGiveInputZeroFirst)
{
    MidiMixerProcessor mixer(2);
    Call call(2, 1, 0, 0, 0, 0);
    // Each time from 0 to 49 gets two events per input, four in all. Of these 200 events 128 fit,
    // which covers 128 / 4 = 32 times, 0 to 31. The first word names the input, the second the
    // position in it.
    for (std::uint32_t n = 0; n < 100; ++n) {
        call.midiInputs[0].push_back(n / 2, UniversalMidiPacket{0, n});
        call.midiInputs[1].push_back(n / 2, UniversalMidiPacket{1, n});
    }
    mixer.process(call.info());
    auto const merged = contents(call.midiOutputs[0]);
    ASSERT_EQ(merged.size(), 128u);
    EXPECT_EQ(merged.back().time, 31u); // 64 distinct times of 2 × 2 events
    // One step covers one time value: two events of input 0, followed by those of input 1.
    for (std::size_t i = 0; i < merged.size(); i += 4) {
        EXPECT_EQ(merged[i].value.word0, 0u);
        EXPECT_EQ(merged[i + 1].value.word0, 0u);
        EXPECT_EQ(merged[i + 2].value.word0, 1u);
    }
    EXPECT_EQ(call.midiInputs[0].size(), 100u); // inputs are read, not consumed
}

TEST(EventSplitter, CopiesEachEventToEveryOutputAndEmptiesTheInput)
{
    // One input pin fans out to three, and values of different kinds, here a boolean and an
    // integer, share the same buffer.
    ParameterSplitterProcessor splitter(3);
    EXPECT_EQ(splitter.numParameterInputPins(), 1u);
    EXPECT_EQ(splitter.numParameterOutputPins(), 3u);
    EXPECT_EQ(splitter.name(), "ParameterSplitter");
    Call call(0, 0, 0, 0, 1, 3);
    call.parameterInputs[0].push_back(3, ParameterValue_T(true));
    call.parameterInputs[0].push_back(4, ParameterValue_T(7));
    Morvel::Testing::NoAllocationGuard guard;
    splitter.process(call.info());
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_TRUE(call.parameterInputs[0].empty());
    for (std::size_t o = 0; o < 3; ++o) {
        auto const copy = contents(call.parameterOutputs[o]);
        ASSERT_EQ(copy.size(), 2u);
        EXPECT_EQ(copy[0].time, 3u);
        EXPECT_EQ(copy[1].value, ParameterValue_T(7));
    }
    // With no outputs there is nothing to copy to, yet the input must still be emptied, or its
    // events would remain for the next block.
    MidiSplitterProcessor none(0);
    Call empty(1, 0, 0, 0, 0, 0);
    empty.midiInputs[0].push_back(0, noteOn(1));
    none.process(empty.info());
    EXPECT_TRUE(empty.midiInputs[0].empty());
}

TEST(AudioSplitterAndMixer, RouteChannelsByPinArithmetic)
{
    std::size_t const frames = 64;
    // The splitter lays its copies one after another, so output pin = copy * 2 + channel: input 0
    // goes to outputs 0 and 2, input 1 to 1 and 3.
    AudioSplitterProcessor splitter(2, 2);
    EXPECT_EQ(splitter.numAudioInputPins(), 2u);
    EXPECT_EQ(splitter.numAudioOutputPins(), 4u);
    Call split(0, 0, 2, 4, 0, 0, frames);
    for (std::size_t n = 0; n < frames; ++n) {
        split.audioInputs[0][n] = float(n);
        split.audioInputs[1][n] = -float(n);
    }
    splitter.process(split.info());
    for (std::size_t n = 0; n < frames; ++n) {
        ASSERT_EQ(split.audioOutputs[0][n], float(n));
        ASSERT_EQ(split.audioOutputs[2][n], float(n));
        ASSERT_EQ(split.audioOutputs[1][n], -float(n));
        ASSERT_EQ(split.audioOutputs[3][n], -float(n));
    }

    // Three sources of two channels each give six inputs, with input pin = source * 2 + channel.
    // Output 0 therefore sums pins 0, 2 and 4, and output 1 sums 1, 3 and 5.
    AudioMixerProcessor mixer(3, 2);
    EXPECT_EQ(mixer.numAudioInputPins(), 6u);
    EXPECT_EQ(mixer.numAudioOutputPins(), 2u);
    Call mix(0, 0, 6, 2, 0, 0, frames);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t n = 0; n < frames; ++n) {
            mix.audioInputs[i][n] = sample(random);
        }
    }
    mix.audioOutputs[0][0] = 42.0f; // stale output content is replaced
    Morvel::Testing::NoAllocationGuard guard;
    mixer.process(mix.info());
    EXPECT_EQ(guard.allocations(), 0u);
    for (std::size_t n = 0; n < frames; ++n) {
        // An exact comparison of floats works here because the expression adds from left to right,
        // in the pin order the mixer is held to.
        ASSERT_EQ(mix.audioOutputs[0][n], mix.audioInputs[0][n] + mix.audioInputs[2][n] + mix.audioInputs[4][n]);
        ASSERT_EQ(mix.audioOutputs[1][n], mix.audioInputs[1][n] + mix.audioInputs[3][n] + mix.audioInputs[5][n]);
    }

    // The buffers keep their 64 samples and only the block length shrinks. A block of no frames
    // must still overwrite the previous mix with silence over the whole buffer.
    mix.frames = 0;
    mixer.process(mix.info());
    EXPECT_TRUE(std::all_of(mix.audioOutputs[0].begin(), mix.audioOutputs[0].end(), [](float x) { return x == 0; }));

    // Bit for bit the plain sum from zero in pin order, for every fan-in, over
    // a short block whose rest is silence.
    for (std::uint32_t fanIn = 1; fanIn <= 9; ++fanIn) {
        SCOPED_TRACE(fanIn);
        AudioMixerProcessor wide(fanIn, 2);
        Call call(0, 0, 2 * fanIn, 2, 0, 0, frames);
        for (std::size_t i = 0; i < 2 * fanIn; ++i) {
            for (std::size_t n = 0; n < frames; ++n) {
                // The shift takes the values 0, 4, 8, 12 and 16, so the inputs are scaled by 1,
                // 16, 256, 4096 or 65536. All 64 samples are filled, so input read past the end of
                // the short block would show up in the output.
                call.audioInputs[i][n] = sample(random) * float(1 << (i % 5 * 4)); // wide magnitudes: rounding shows order
            }
        }
        for (std::size_t c = 0; c < 2; ++c) {
            std::fill(call.audioOutputs[c].begin(), call.audioOutputs[c].end(), 42.0f);
        }
        call.frames = 37;
        wide.process(call.info());
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::size_t n = 0; n < frames; ++n) {
                float expected = 0.0f;
                // From sample 37 on the condition fails at once and the expected value stays 0.0f,
                // which is the silent rest of the buffer.
                for (std::size_t k = 0; n < call.frames && k < fanIn; ++k) {
                    expected += call.audioInputs[2 * k + c][n];
                }
                // Comparing bit patterns is stricter than ==, which treats -0.0f and 0.0f as
                // equal.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(call.audioOutputs[c][n]), std::bit_cast<std::uint32_t>(expected))
                    << "channel " << c << " sample " << n;
            }
        }
    }
}

TEST(NullProcessor, SilencesEveryAudioOutput)
{
    NullProcessor null(0, 1, 0, 4);
    EXPECT_EQ(null.numAudioOutputPins(), 4u);
    EXPECT_EQ(null.numMidiOutputPins(), 1u);
    Call call(0, 1, 0, 4, 0, 0);
    // The outputs start at 1.0f so that silence has to be written and cannot be left over from a
    // fresh buffer.
    for (std::size_t i = 0; i < 4; ++i) {
        std::fill(call.audioOutputs[i].begin(), call.audioOutputs[i].end(), 1.0f);
    }
    null.process(call.info());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::all_of(call.audioOutputs[i].begin(), call.audioOutputs[i].end(), [](float x) { return x == 0; }));
    }
}

struct AutomationFixture : ::testing::Test {
    std::shared_ptr<BooleanParameter> mute = std::make_shared<BooleanParameter>("Mute", "MUTE", false);
    std::shared_ptr<IntegerParameter> level = std::make_shared<IntegerParameter>("Level", "LVL", 0, 0, 10, NoUnit);
    // Left out of the pin maps on purpose, to stand for a parameter the processor has no output
    // for.
    IntegerParameter unknown{"Unknown", "UNK", 0, 0, 10, NoUnit};
};

TEST_F(AutomationFixture, DeliversGesturesAndHostEventsToTheirPinsAndDropsTheRest)
{
    // The callback is the source of events for the block: process() hands it a buffer to fill,
    // then sends each event to the pin of its parameter.
    auto automation = std::make_shared<AutomationProcessor>(
        [&](AutomationEventBuffer& events, bool) {
            events.push_back(0, GUIEvent{level.get(), ParameterValue_T(3)});
            events.push_back(17, HostAutomationEvent{level.get(), ParameterValue_T(9)});
            // This parameter has no pin, so its event must vanish without disturbing the two for
            // the level.
            events.push_back(5, HostAutomationEvent{&unknown, ParameterValue_T(1)});
        },
        AutomationPinMap{{mute.get(), 0}, {level.get(), 1}}, MuteParameters{mute.get()});
    EXPECT_EQ(automation->numParameterOutputPins(), 2u);
    // The cast yields the address of the interface part of the object, so the comparison shows
    // that the processor hands out itself and not a separate object.
    EXPECT_EQ(automation->getAutomationProcessorInterface().get(),
              static_cast<AutomationProcessorInterface*>(automation.get()));
    Call call(0, 0, 0, 0, 0, 2);
    Morvel::Testing::NoAllocationGuard guard;
    automation->process(call.info());
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_TRUE(call.parameterOutputs[0].empty());
    auto const onLevel = contents(call.parameterOutputs[1]);
    ASSERT_EQ(onLevel.size(), 2u);
    EXPECT_EQ(onLevel[0].value, ParameterValue_T(3));
    EXPECT_EQ(onLevel[1].time, 17u);
    EXPECT_EQ(onLevel[1].value, ParameterValue_T(9));
}

TEST_F(AutomationFixture, MuteAndUnmuteActAtSampleZeroOfTheNextBlockWithoutAReader)
{
    // The reader callback is empty, so whatever comes out stems from mute() and unmute() alone.
    AutomationProcessor automation({}, AutomationPinMap{{mute.get(), 0}, {level.get(), 1}}, MuteParameters{mute.get()});
    Call call(0, 0, 0, 0, 0, 2);
    // The call itself writes no event; the next process() turns the request into a true value at
    // time 0 for the parameters in the mute set.
    automation.mute();
    automation.process(call.info());
    auto const muted = contents(call.parameterOutputs[0]);
    ASSERT_EQ(muted.size(), 1u);
    EXPECT_EQ(muted[0].time, 0u);
    EXPECT_EQ(muted[0].value, ParameterValue_T(true));
    EXPECT_TRUE(call.parameterOutputs[1].empty());

    call.parameterOutputs[0].clear();
    automation.unmute();
    automation.process(call.info());
    ASSERT_EQ(call.parameterOutputs[0].size(), 1u);
    EXPECT_EQ(call.parameterOutputs[0].front().value, ParameterValue_T(false));

    // A request is spent by the block that delivers it, so a third block without a new one must
    // send nothing.
    call.parameterOutputs[0].clear();
    automation.process(call.info());
    EXPECT_TRUE(call.parameterOutputs[0].empty());
}

} // namespace
} // namespace Vesk::Engine

namespace Vesk::Engine {
namespace {

// What each inserted processor says of its block. Those whose output follows
// from their inputs sleep when told their inputs are quiet (and their outputs
// are then silent and empty); the silent source always sleeps; the automation
// processor, which reads every block, is quiet when nothing came.
TEST(InsertedProcessors, SayWhenTheyRest)
{
    // Each case holds a factory and not a processor, so both runs start from a fresh object and no
    // state carries over.
    struct Case {
        char const* name;
        std::function<std::shared_ptr<Processor>()> make;
        BlockRest quiet;   ///< told its inputs are quiet
        BlockRest unquiet; ///< not told so
    };
    std::vector<Case> const cases{
        {"null", [] { return std::make_shared<NullProcessor>(0, 1, 0, 2); }, BlockRest::Asleep, BlockRest::Asleep},
        {"audio splitter", [] { return std::make_shared<AudioSplitterProcessor>(2, 2); }, BlockRest::Asleep,
         BlockRest::Busy},
        {"audio mixer", [] { return std::make_shared<AudioMixerProcessor>(3, 2); }, BlockRest::Asleep, BlockRest::Busy},
        {"MIDI splitter", [] { return std::make_shared<MidiSplitterProcessor>(2); }, BlockRest::Asleep, BlockRest::Busy},
        {"parameter mixer", [] { return std::make_shared<ParameterMixerProcessor>(2); }, BlockRest::Asleep,
         BlockRest::Busy},
        {"MIDI CC",
         [] { return std::make_shared<CCProcessor<true>>(std::make_unique<CCTargets>(), CCPinMap{}); },
         BlockRest::Asleep, BlockRest::Busy},
        {"automation", [] { return std::make_shared<AutomationProcessor>(nullptr, AutomationPinMap{}, MuteParameters{}); },
         BlockRest::Quiet, BlockRest::Quiet},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool const quiet : {true, false}) {
            auto const processor = c.make();
            Call call(processor->numMidiInputPins(), processor->numMidiOutputPins(), processor->numAudioInputPins(),
                      processor->numAudioOutputPins(), processor->numParameterInputPins(),
                      processor->numParameterOutputPins());
            for (auto& output : call.audioOutputs.owned) {
                std::fill(output->begin(), output->end(), 1.0f); // last block's content
            }
            // Set before info() is called, so that the block description can carry it.
            call.inputsQuiet = quiet;
            // Kept in a variable because process() reports its rest state through this object,
            // which is read afterwards.
            ProcessingInfo const info = call.info();
            processor->process(info);
            EXPECT_EQ(info.rest, quiet ? c.quiet : c.unquiet);
            // A busy processor makes no promise about its outputs. For the two resting states the
            // 1.0f written above must be gone and no MIDI events may remain.
            if (info.rest != BlockRest::Busy) {
                for (auto const& output : call.audioOutputs.owned) {
                    EXPECT_TRUE(std::all_of(output->begin(), output->end(), [](float x) { return x == 0.0f; }));
                }
                for (auto const& output : call.midiOutputs.owned) {
                    EXPECT_TRUE(output->empty());
                }
            }
        }
    }
    // Automation that came is not quiet.
    IntegerParameter level{"Level", "LVL", 0, 0, 10, NoUnit};
    // One event for a mapped parameter is enough to turn the block from quiet to busy.
    AutomationProcessor automation([&](AutomationEventBuffer& events, bool) {
        events.push_back(3, GUIEvent{&level, ParameterValue_T(4)});
    }, AutomationPinMap{{&level, 0}}, MuteParameters{});
    Call call(0, 0, 0, 0, 0, 1);
    ProcessingInfo const info = call.info();
    automation.process(info);
    EXPECT_EQ(info.rest, BlockRest::Busy);
}

} // namespace
} // namespace Vesk::Engine
