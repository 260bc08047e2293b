/*
 * Tests the way of a parameter value from an incoming event to a notification. Callbacks built
 * from the parameters convert and clamp raw values into changes, and `createParameterEvents` runs
 * them over the input pins. Applied changes go to a parameter's `audioValue`; publishing compares
 * that with the last published value, posts a notification for a difference and remembers the new
 * value. Observables work alike, with array changes split into deltas of limited size.
 */
#include "Engine/ParameterEvents.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Vesk::Engine;

namespace {

// Members are initialised in declaration order, so the parameters are added before `callbacks` is
// built from them. That order also sets the indices: 0 gain, 1 steps, 2 mode, 3 on.
struct Fixture {
    Parameters parameters;
    std::shared_ptr<FloatParameter> gain = parameters.addParameter<FloatParameter>(
        "Gain", "G", DenormalisedValue<float>{0.0f}, "dB", LinearScaler{{-10.0f, 10.0f}});
    std::shared_ptr<IntegerParameter> steps =
        parameters.addParameter<IntegerParameter>("Steps", "S", 0, -5, 5, NoUnit);
    std::shared_ptr<EnumParameter> mode =
        parameters.addParameter<EnumParameter>("Mode", "M", 0u, std::vector<std::string>{"a", "b", "c"});
    std::shared_ptr<BooleanParameter> on = parameters.addParameter<BooleanParameter>("On", "O", false);
    ParameterCallbacks callbacks = makeParameterChangeCallbacks(parameters);
};

} // namespace

TEST(ParameterChangeCallback, ConversionTable)
{
    Fixture f;
    auto& gain = *f.callbacks[0];
    auto& steps = *f.callbacks[1];
    auto& mode = *f.callbacks[2];
    auto& on = *f.callbacks[3];
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        ParameterChangeCallback const* callback;
        ParameterValue_T in;
        BaseParameter* target; // null: the empty change
        ParameterChangeValue out;
    };
    // Each row is converted to the parameter's kind, then clamped. Normalised 0.75 on -10 to 10
    // gives -10 + 0.75 * 20 = 5; for the mode, -3 becomes 0 and 9 becomes 2, the last of three
    // choices. NaN ends at the minimum. Kinds that don't convert give the empty change: null
    // target and a value of 0.0f.
    Case const cases[] = {
        {&gain, DenormalisedValue<float>{2.5f}, f.gain.get(), DenormalisedValue<float>{2.5f}},
        {&gain, DenormalisedValue<float>{25.0f}, f.gain.get(), DenormalisedValue<float>{10.0f}}, // clamped
        {&gain, 3, f.gain.get(), DenormalisedValue<float>{3.0f}},
        {&gain, 4u, f.gain.get(), DenormalisedValue<float>{4.0f}},
        {&gain, NormalisedValue{0.75f}, f.gain.get(), DenormalisedValue<float>{5.0f}},
        {&gain, DenormalisedValue<float>{nan}, f.gain.get(), DenormalisedValue<float>{-10.0f}}, // not the maximum
        {&gain, NormalisedValue{nan}, f.gain.get(), DenormalisedValue<float>{-10.0f}},
        {&gain, true, nullptr, DenormalisedValue<float>{0.0f}},
        {&steps, 3, f.steps.get(), 3},
        {&steps, -9, f.steps.get(), -5},
        {&steps, 4000000000u, f.steps.get(), 5}, // 2147483647, then clamped
        {&steps, DenormalisedValue<float>{1.0f}, nullptr, DenormalisedValue<float>{0.0f}},
        {&mode, 1u, f.mode.get(), 1u},
        {&mode, -3, f.mode.get(), 0u},
        {&mode, 9, f.mode.get(), 2u},
        {&mode, NormalisedValue{0.5f}, nullptr, DenormalisedValue<float>{0.0f}},
        {&on, true, f.on.get(), true},
        {&on, 1, nullptr, DenormalisedValue<float>{0.0f}},
    };
    for (auto const& c : cases) {
        auto const change = (*c.callback)(c.in);
        EXPECT_EQ(change.target, c.target) << c.in.index();
        EXPECT_EQ(change.value, c.out) << c.in.index();
    }

    // These callbacks have no parameter and so no range to clamp to, which shows the conversion
    // alone: a negative int becomes 0u, and an unsigned above the int maximum becomes that
    // maximum.
    ParameterChangeCallback unsignedRaw;
    unsignedRaw.callback = ParameterChangeCallback::UnsignedCallback([](unsigned v) { return ParameterChange{nullptr, v}; });
    EXPECT_EQ(unsignedRaw(-3).value, ParameterChangeValue{0u});
    ParameterChangeCallback intRaw;
    intRaw.callback = ParameterChangeCallback::IntCallback([](int v) { return ParameterChange{nullptr, v}; });
    EXPECT_EQ(intRaw(4000000000u).value, ParameterChangeValue{2147483647});
    // With no function set, the result is the empty change.
    ParameterChangeCallback empty;
    empty.callback = ParameterChangeCallback::FloatCallback{};
    EXPECT_EQ(empty(DenormalisedValue<float>{1.0f}).target, nullptr);
}

TEST(CreateParameterEvents, KeepsTimesAndTheLast128)
{
    Fixture f;
    ParameterEventBuffer gainIn;
    ParameterEventBuffer stepsIn;
    ParameterEventBuffer modeIn;
    ParameterEventBuffer onIn;
    // The gain and steps events share the times 0 to 99, so the output shows whether pins are
    // merged by time or appended one after another.
    for (int i = 0; i < 100; ++i) {
        gainIn.push_back(static_cast<std::uint64_t>(i), DenormalisedValue<float>{0.01f * i});
        stepsIn.push_back(static_cast<std::uint64_t>(i), i % 5);
    }
    onIn.push_back(7, 3); // wrong kind: an empty change, still appended
    PinBuffers<ParameterEventBuffer> const inputs{{0, &gainIn}, {1, &stepsIn}, {2, &modeIn}, {3, &onIn}};

    ParameterChangeBuffer out;
    Morvel::Testing::NoAllocationGuard guard;
    createParameterEvents(inputs, f.callbacks, out);
    EXPECT_EQ(guard.allocations(), 0u);

    ASSERT_EQ(out.size(), 128u); // 201 appended, the last 128 kept
    // The first 201 - 128 = 73 changes are lost, all from gain, so its event at time 73 is now the
    // oldest.
    EXPECT_EQ(out.front().time, 73u);
    EXPECT_EQ(out.front().value.target, f.gain.get());
    // Pins are appended in turn and not sorted by time: 7 comes last, after the steps events up to
    // 99.
    EXPECT_EQ(out.back().time, 7u);
    EXPECT_EQ(out.back().value.target, nullptr);
    auto it = out.begin();
    // Gain events 73 to 99 take the first 27 places, so place 27 holds the first steps event.
    std::advance(it, 27);
    EXPECT_EQ(it->value.target, f.steps.get());
    EXPECT_EQ(it->time, 0u);
}

TEST(Publication, PostsOncePerChangeAndNothingWhenUnchanged)
{
    Fixture f;
    RealtimeNotificationQueue queue;
    Morvel::Testing::NoAllocationGuard guard;

    // Fresh parameters have nothing to announce.
    publishParameters(f.parameters, queue);
    EXPECT_TRUE(queue.empty());

    applyParameterChange({f.gain.get(), DenormalisedValue<float>{1.0f}});
    // Two changes before one publish collapse into a single notification with the later value.
    applyParameterChange({f.gain.get(), DenormalisedValue<float>{2.0f}});
    applyParameterChange({f.mode.get(), 2u});
    applyParameterChange({f.on.get(), true});
    publishParameters(f.parameters, queue);
    EXPECT_EQ(guard.allocations(), 0u);

    // One entry for each changed parameter, in the order they were added; `steps` was not touched
    // and is absent.
    ASSERT_EQ(queue.size(), 3u);
    auto it = queue.begin();
    auto const* g = boost::variant2::get_if<RealtimeParameterChanged<DenormalisedValue<float>>>(&*it++);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->parameter, f.gain.get());
    EXPECT_EQ(g->value, DenormalisedValue<float>{2.0f});
    auto const* m = boost::variant2::get_if<RealtimeParameterChanged<unsigned int>>(&*it++);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value, 2u);
    EXPECT_TRUE(boost::variant2::get_if<RealtimeParameterChanged<bool>>(&*it));
    // Publishing copies the value here. The next call then finds no difference and stays silent.
    EXPECT_EQ(f.gain->controlValue.load(), 2.0f);

    queue.clear();
    publishParameters(f.parameters, queue);
    EXPECT_TRUE(queue.empty());

    // NaN compares unequal even to its stored copy, so each of the two calls posts again.
    f.gain->audioValue.store(std::numeric_limits<float>::quiet_NaN());
    publishParameters(f.parameters, queue);
    publishParameters(f.parameters, queue); // NaN never equals itself
    EXPECT_EQ(queue.size(), 2u);
}

TEST(Publication, ObservablesAndArrayDeltas)
{
    Observables observables;
    auto level = observables.addObservable<FloatObservable>("L", "L", DenormalisedValue<float>{0.0f}, NoUnit,
                                                            LinearScaler{{0.0f, 1.0f}},
                                                            DefaultValueFormatter<DenormalisedValue<float>>{});
    auto count = observables.addObservable<IntegerObservable>("C", "C", 0, 0, 10, NoUnit);
    auto notes = observables.addObservable<ArrayObservable>("N", "N");
    RealtimeNotificationQueue queue;

    publishObservables(observables, queue);
    EXPECT_TRUE(queue.empty());

    Morvel::Testing::NoAllocationGuard guard;
    level->audioValue.store(0.5f);
    count->audioValue.store(3);
    for (int i = 0; i < 35; ++i) {
        // Touches the elements 0, 3, 6 up to 102. The gaps show that a delta lists changed
        // elements rather than a continuous range.
        notes->audioValue[static_cast<std::size_t>(i * 3)] = 100;
    }
    publishObservables(observables, queue);
    EXPECT_EQ(guard.allocations(), 0u);

    // One notification each for level and count, plus three deltas for the array.
    ASSERT_EQ(queue.size(), 5u);
    std::vector<std::size_t> deltaSizes;
    std::vector<std::uint16_t> indices;
    for (auto const& n : queue) {
        if (auto const* d = boost::variant2::get_if<RealtimeObservableChanged<ArrayObservable::Delta>>(&n)) {
            EXPECT_EQ(d->observable, notes.get());
            deltaSizes.push_back(d->value.size);
            for (std::size_t i = 0; i < d->value.size; ++i) {
                indices.push_back(d->value.entries[i].index);
                EXPECT_EQ(d->value.entries[i].value, 100);
            }
        }
    }
    // A delta holds at most 16 entries, so 35 changes split into 16 + 16 + 3.
    EXPECT_EQ(deltaSizes, (std::vector<std::size_t>{16, 16, 3}));
    ASSERT_EQ(indices.size(), 35u);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // Read one after another, the deltas give the changed elements in ascending order, with
        // none lost or repeated where a delta ends.
        EXPECT_EQ(indices[i], i * 3);
    }
    queue.clear();
    // The array's changes are remembered as well, so a second call finds nothing new.
    publishObservables(observables, queue);
    EXPECT_TRUE(queue.empty());
}
