/*
 * Exercises parameters from construction through setting, audio-thread writes, display and list
 * sharing, and checks the type tags of control signals. Most checks compare the audio and control
 * slots separately, because the setters differ in which of them they write. Parameters are created
 * through a `Parameters` list, and the returned shared pointers are used to inspect the same
 * objects the list holds. One parameter with an unknown type tag shows what each access does when
 * no kind matches.
 */
#include "Engine/ControlSignals.h"
#include "Engine/Parameters.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using namespace Vesk::Engine;

namespace {

// A float parameter over -72..18 dB with -12 at the middle position and one decimal. The
// conversion object supplies both the scaler and the formatter, so the tests using this cover that
// constructor path too.
std::shared_ptr<FloatParameter> mainVolume(Parameters& list)
{
    return list.addParameter<FloatParameter>("Main Volume", "MAIN_VOLUME", DenormalisedValue<float>{0.0f}, "dB",
                                             LogDecibelValueConversion<Decimals<1>>{{-72.0f, 18.0f}, -12.0f});
}

// `ValueType` is not deducible here, so P comes from the parameter alone and the expected value
// converts to its type. The explicit conversion is needed for floats, whose slot holds a bare
// float while `DenormalisedValue` has an explicit constructor.
template <typename P>
void expectBothSlots(P const& p, typename P::ValueType v)
{
    EXPECT_EQ(typename P::ValueType(p.audioValue.load()), v);
    EXPECT_EQ(typename P::ValueType(p.controlValue.load()), v);
}

} // namespace

TEST(Parameters, ConstructionDefaults)
{
    Parameters list;
    auto volume = mainVolume(list);
    auto mute = list.addParameter<BooleanParameter>("Mute", "MUTE", false);
    // The default 0 lies below the minimum of 1, so both slots are expected to start at 1.
    auto integral = list.addParameter<IntegerParameter>("Voices", "V", 0, 1, 10000, NoUnit);
    // Index 9 is past the three options and is lowered to the last one, 2.
    auto enumeration = list.addParameter<EnumParameter>("Mode", "M", 9u, std::vector<std::string>{"a", "b", "c"});
    auto outside = list.addParameter<FloatParameter>("Wide", "W", DenormalisedValue<float>{50.0f}, NoUnit,
                                                     LinearScaler{{0.0f, 1.0f}});

    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], volume);
    EXPECT_EQ(volume->name, "Main Volume");
    EXPECT_EQ(volume->id, "MAIN_VOLUME");
    EXPECT_EQ(volume->unit, "dB");
    EXPECT_FALSE(integral->unit.has_value());
    expectBothSlots(*integral, 1);
    expectBothSlots(*enumeration, 2u);
    expectBothSlots(*outside, DenormalisedValue<float>{50.0f}); // not clamped at construction
    expectBothSlots(*mute, false);
    // The formatter does not look at the range: 3.14159 is printed although the scaler ends at 1.
    EXPECT_EQ(outside->formatter.format(DenormalisedValue<float>{3.14159f}), "3.1"); // default formatter
}

TEST(Parameters, SetParameterValueClampsAndRejectsOtherKinds)
{
    Parameters list;
    auto volume = mainVolume(list);
    auto integral = list.addParameter<IntegerParameter>("I", "I", 5, 1, 10, NoUnit);
    auto enumeration = list.addParameter<EnumParameter>("E", "E", 0u, std::vector<std::string>{"a", "b", "c"});
    auto boolean = list.addParameter<BooleanParameter>("B", "B", false);

    setParameterValue(*volume, DenormalisedValue<float>{30.0f});
    expectBothSlots(*volume, DenormalisedValue<float>{18.0f});
    setParameterValue(*volume, DenormalisedValue<float>{-100.0f});
    expectBothSlots(*volume, DenormalisedValue<float>{-72.0f});
    // Moves the value away from -72 first; otherwise the NaN check could pass on the value left by
    // the previous set.
    setParameterValue(*volume, DenormalisedValue<float>{5.0f});
    setParameterValue(*volume, DenormalisedValue<float>{std::numeric_limits<float>::quiet_NaN()});
    expectBothSlots(*volume, DenormalisedValue<float>{-72.0f}); // a NaN is no loud maximum
    // The limits are 1..10, so -4 rises to 1 and 11 drops to 10; the enumeration's upper limit is
    // its last index, 2.
    setParameterValue(*integral, -4);
    expectBothSlots(*integral, 1);
    setParameterValue(*integral, 11);
    expectBothSlots(*integral, 10);
    setParameterValue(*enumeration, 7u);
    expectBothSlots(*enumeration, 2u);
    setParameterValue(*boolean, true);
    expectBothSlots(*boolean, true);

    struct Wrong {
        BaseParameter* parameter;
        ParameterValue_T value;
        char const* message;
    };
    // Each kind is offered a neighbouring type and a normalised position. The pairs 5u for the
    // integer and 1 for the enumeration show that signed and unsigned values are not converted
    // into each other. The raw pointers stay valid because the list and the local shared pointers
    // own the parameters.
    Wrong const wrong[] = {
        {volume.get(), 5, "Invalid value for Continuous parameter"},
        {volume.get(), NormalisedValue{0.5f}, "Invalid value for Continuous parameter"},
        {integral.get(), 5u, "Invalid value for Integral parameter"},
        {integral.get(), NormalisedValue{0.5f}, "Invalid value for Integral parameter"},
        {enumeration.get(), 1, "Invalid value for Enumeration parameter"},
        {enumeration.get(), NormalisedValue{0.5f}, "Invalid value for Enumeration parameter"},
        {boolean.get(), DenormalisedValue<float>{1.0f}, "Invalid value for Boolean parameter"},
        {boolean.get(), NormalisedValue{0.5f}, "Invalid value for Boolean parameter"},
    };
    for (auto const& w : wrong) {
        // Read before the attempt and compared after it, to prove that a refused value is not
        // partly stored.
        auto const before = w.parameter->value();
        try {
            setParameterValue(*w.parameter, w.value);
            ADD_FAILURE() << "no exception for " << w.parameter->id;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), w.message);
        }
        EXPECT_EQ(w.parameter->value(), before);
    }
}

TEST(Parameters, AudioThreadSetWritesOnlyAudioSlotUnclamped)
{
    Parameters list;
    auto volume = mainVolume(list);
    // 100 is far above the maximum of 18 and has to arrive unchanged, while the control slot keeps
    // the default 0.
    setParameterValueFromAudioThread(*volume, DenormalisedValue<float>{100.0f});
    EXPECT_EQ(volume->audioValue.load(), 100.0f);
    EXPECT_EQ(volume->controlValue.load(), 0.0f);
    // The literal is an int, not a float value, and this setter drops it silently where
    // `setParameterValue` would throw.
    setParameterValueFromAudioThread(*volume, 3); // wrong kind: ignored
    EXPECT_EQ(volume->audioValue.load(), 100.0f);
}

TEST(Parameters, ValueAndDisplayOfEachKind)
{
    Parameters list;
    auto volume = mainVolume(list);
    auto integral = list.addParameter<IntegerParameter>("I", "I", -3, -10, 10, "st");
    auto enumeration = list.addParameter<EnumParameter>("E", "E", 1u, std::vector<std::string>{"Low", "High"});
    auto boolean = list.addParameter<BooleanParameter>("B", "B", true);

    // Comparing variants also compares which alternative is held, so 1u here would not equal an
    // int 1.
    EXPECT_EQ(volume->value(), ParameterValue_T{DenormalisedValue<float>{0.0f}});
    EXPECT_EQ(integral->value(), ParameterValue_T{-3});
    EXPECT_EQ(enumeration->value(), ParameterValue_T{1u});
    EXPECT_EQ(boolean->value(), ParameterValue_T{true});

    // Zero has no sign bit set, so the signed decibel format puts a plus in front; the "dB" unit
    // stays out of the text.
    EXPECT_EQ(parameterDisplayValue(*volume), "+0.0");
    EXPECT_EQ(parameterDisplayValue(*integral), "-3"); // no unit appended
    EXPECT_EQ(parameterDisplayValue(*enumeration), "High");
    EXPECT_EQ(parameterDisplayValue(*boolean), "true");

    // A tag that matches no kind: display gives an empty text and setting does nothing, but
    // reading the value throws, since there is no alternative it could return.
    BaseParameter broken(static_cast<ParameterType>(7), "X", "X");
    EXPECT_EQ(parameterDisplayValue(broken), "");
    EXPECT_NO_THROW(setParameterValue(broken, true));
    try {
        (void)broken.value();
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Invalid ParameterType value");
    }
}

TEST(Parameters, AppendSharesTheSameObjects)
{
    Parameters a;
    Parameters b;
    auto first = a.addParameter<BooleanParameter>("A", "A", false);
    auto second = b.addParameter<BooleanParameter>("B", "B", false);
    a.appendParameters(b);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], first);
    EXPECT_EQ(a[1], second);
    // The owners are the local pointer, list `b` and list `a`; a deep copy would have left the
    // count at 2.
    EXPECT_EQ(second.use_count(), 3);
}

// The tag comes from the template argument, as the calls pass just a name and an id. Index 1 is
// the second signal added, so the list keeps insertion order, and checking its id and name
// separately would reveal swapped arguments.
TEST(ControlSignals, KindFollowsTheParameterKind)
{
    ParameterControlSignals signals;
    auto f = signals.addParameterControlSignal<ParameterControlSignal<FloatParameter>>("Out", "S1");
    auto e = signals.addParameterControlSignal<ParameterControlSignal<EnumParameter>>("Sel", "S2");
    auto b = signals.addParameterControlSignal<ParameterControlSignal<BooleanParameter>>("Gate", "S3");
    EXPECT_EQ(f->type, ParameterType::Continuous);
    EXPECT_EQ(e->type, ParameterType::Enumeration);
    EXPECT_EQ(b->type, ParameterType::Boolean);
    EXPECT_EQ(signals[1]->id, "S2");
    EXPECT_EQ(signals[1]->name, "Sel");
}
