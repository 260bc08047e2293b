/*
 * Checks how parameters, observables, pins and control signals are turned into descriptors, and
 * how descriptors are looked up by ID. Most expected descriptors are built by hand and compared
 * whole, so a missing or swapped field shows up. Unknown kinds are made by casting a number to the
 * type enum and must throw.
 */
#include "Engine/ItemDescriptors.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Vesk::Engine;

TEST(DescribeParameter, EveryKindFillsEveryField)
{
    Parameters list;
    auto volume = list.addParameter<FloatParameter>("Main Volume", "MAIN_VOLUME", DenormalisedValue<float>{-12.0f}, "dB",
                                                    LogDecibelValueConversion<Decimals<1>>{{-72.0f, 18.0f}, -12.0f});
    auto plain = list.addParameter<FloatParameter>("Mix", "MIX", DenormalisedValue<float>{0.25f}, NoUnit,
                                                   LinearScaler{{0.0f, 1.0f}});
    auto voices = list.addParameter<IntegerParameter>("Voices", "VOICES", 8, 1, 16, " v");
    auto mode = list.addParameter<EnumParameter>("Mode", "MODE", 1u, std::vector<std::string>{"Low", "High"});
    auto mute = list.addParameter<BooleanParameter>("Mute", "MUTE", true);

    // The low end is shown as -inf although the numeric minimum stays -72. The expected normalised
    // value comes from the parameter's own scaler, so this checks that it is passed on, not the
    // shape of the curve.
    EXPECT_EQ(std::get<FloatParameterDescriptor>(describeParameter(*volume)),
              FloatParameterDescriptor("MAIN_VOLUME", "Main Volume", NormalisedValue{volume->scaler.normalise(
                                                                         DenormalisedValue<float>{-12.0f})},
                                       DenormalisedValue<float>{-12.0f}, DenormalisedValue<float>{-72.0f},
                                       DenormalisedValue<float>{18.0f}, "-inf", "+18.0", "dB", "-12.0"));
    auto const mix = std::get<FloatParameterDescriptor>(describeParameter(*plain));
    // A parameter without a unit gets an empty string in its descriptor.
    EXPECT_EQ(mix.unit, "");
    // Must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(mix.normalisedValue.has_value());
    // The range is 0..1 and linear, so 0.25 is its own normalised value.
    EXPECT_FLOAT_EQ(*mix.normalisedValue, 0.25f);
    // Here the ends have one decimal and no plus sign, unlike the +18.0 of the decibel parameter.
    EXPECT_EQ(mix.displayMin, "0.0");
    EXPECT_EQ(mix.displayMax, "1.0");

    // The unit keeps its leading space and stays out of the display texts, which hold the bare
    // numbers.
    EXPECT_EQ(std::get<IntegerParameterDescriptor>(describeParameter(*voices)),
              IntegerParameterDescriptor("VOICES", "Voices", 8, 1, 16, "1", "16", " v", "8"));

    EnumParameterDescriptor expectedMode;
    expectedMode.parameterID = "MODE";
    expectedMode.parameterName = "Mode";
    expectedMode.options = {"Low", "High"};
    // The value is an index into options, so 1 is displayed as High.
    expectedMode.value = 1;
    expectedMode.displayValue = "High";
    EXPECT_EQ(std::get<EnumParameterDescriptor>(describeParameter(*mode)), expectedMode);

    auto const m = std::get<BooleanParameterDescriptor>(describeParameter(*mute));
    EXPECT_EQ(m.parameterID, "MUTE");
    EXPECT_EQ(m.parameterName, "Mute");
    EXPECT_TRUE(m.value);
    // Descriptors say true, whereas the host formatter in ParameterAccess says ON.
    EXPECT_EQ(m.displayValue, "true");

    // Goes the other way, from the alternative held in the description back to the parameter type.
    EXPECT_EQ(parameterTypeOf(describeParameter(*mode)), ParameterType::Enumeration);
    EXPECT_EQ(parameterTypeOf(describeParameter(*volume)), ParameterType::Continuous);

    // No parameter kind that describeParameter handles has this number.
    BaseParameter unknown(static_cast<ParameterType>(4), "X", "X");
    // The inner catch checks the message and throws again, so that EXPECT_THROW can still check
    // the exception type.
    EXPECT_THROW(
        {
            try {
                describeParameter(unknown);
            } catch (std::invalid_argument const& e) {
                EXPECT_STREQ(e.what(), "Unknown parameter type!");
                throw;
            }
        },
        std::invalid_argument);
}

TEST(DescribeParameter, ConstructorWithoutNormalisedValue)
{
    FloatParameterDescriptor const d("A", "a", std::nullopt, DenormalisedValue<float>{1.0f},
                                     DenormalisedValue<float>{0.0f}, DenormalisedValue<float>{2.0f}, "0", "2", "", "1");
    // A missing normalised value must stay missing and not become 0.
    EXPECT_FALSE(d.normalisedValue.has_value());
}

TEST(DescribeObservable, EveryKindFillsEveryField)
{
    // In the range -1..1 the value 0.5 normalises to (0.5 + 1) / 2 = 0.75. The formatter gives two
    // decimals and a plus sign for positive numbers.
    FloatObservable level("Level", "LVL", DenormalisedValue<float>{0.5f}, "dB", LinearScaler{{-1.0f, 1.0f}},
                          FixedDecimalValueFormatter<Decimals<2>, true>());
    // The cast to the base selects the overload that returns a variant, hence std::get. The calls
    // with concrete types below return their descriptor directly.
    EXPECT_EQ(std::get<FloatObservableDescriptor>(describeObservable(static_cast<BaseObservable const&>(level))),
              FloatObservableDescriptor("LVL", "Level", NormalisedValue{0.75f}, DenormalisedValue<float>{0.5f},
                                        DenormalisedValue<float>{-1.0f}, DenormalisedValue<float>{1.0f}, "-1.00",
                                        "+1.00", "dB", "+0.50"));
    IntegerObservable count("Count", "CNT", 4, 0, 10, NoUnit);
    EXPECT_EQ(describeObservable(count), IntegerObservableDescriptor("CNT", "Count", 4, 0, 10, "0", "10", "", "4"));
    BooleanObservable on("On", "ON", true);
    EXPECT_EQ(describeObservable(on), BooleanObservableDescriptor("ON", "On", true, "true"));

    ArrayObservable notes("Notes", "NOTES");
    // With no note set the list is empty, so notes at zero are left out and not listed with
    // velocity 0.
    EXPECT_TRUE(describeObservable(notes).value.empty());
    // Note 64 is written before note 3, so the expected order 3, 64 shows that the result follows
    // the note number and not the order of writing.
    notes.controlValue[64] = 1;
    notes.controlValue[3] = 100;
    auto const held = describeObservable(notes);
    using NV = MidiStateObservableDescriptor::NoteVelocity;
    EXPECT_EQ(held.value, (std::vector<NV>{{3, 100}, {64, 1}}));
    // The display text stays empty even while notes are held.
    EXPECT_EQ(held.displayValue, "");
    EXPECT_EQ(held.observableID, "NOTES");

    struct Odd : BaseObservable {
        Odd() : BaseObservable(static_cast<ObservableType>(9), "odd", "odd") {}
    } odd;
    // As above, the cast selects the overload that has to find out the kind, and 9 is a kind it
    // does not know.
    EXPECT_THROW(describeObservable(static_cast<BaseObservable const&>(odd)), std::invalid_argument);
}

TEST(DescribePinsAndSignals, CopyTypeNameAndId)
{
    EXPECT_EQ(describeModulePin(ModulePin(ModulePinType::Midi, "MIDI Output 1", "MO1")),
              ModulePinDescriptor(ModulePinType::Midi, "MIDI Output 1", "MO1"));
    // The signal takes its name first, while its descriptor starts with the ID. The type Integral
    // follows from the template argument alone.
    ParameterControlSignal<IntegerParameter> const signal("Step", "STEP");
    EXPECT_EQ(describeParameterControlSignal(signal),
              (ParameterControlSignalDescriptor{"STEP", "Step", ParameterType::Integral}));
}

TEST(DescriptorLookups, FirstMatchOrEnd)
{
    std::vector<ParameterDescription> parameters;
    // An empty list has to give its own end().
    EXPECT_EQ(findParameterById(parameters, "A"), parameters.end());
    BooleanParameterDescriptor first;
    first.parameterID = "A";
    first.value = true;
    // Both entries have the ID A and differ only in value, so the position tells which one was
    // found.
    BooleanParameterDescriptor second = first;
    second.value = false;
    parameters = {IntegerParameterDescriptor("B", "b", 1, 0, 2, "0", "2", "", "1"), first, second};
    // The first A comes after B, hence begin() + 1.
    EXPECT_EQ(findParameterById(parameters, "A"), parameters.begin() + 1);
    // IDs are case-sensitive.
    EXPECT_EQ(findParameterById(parameters, "a"), parameters.end());

    std::vector<PropertyDescription> properties;
    EXPECT_EQ(findPropertyById(properties, "P"), properties.end());
    // The two properties share an ID but differ in kind; the lookup ignores the kind and returns
    // the first.
    properties = {StringPropertyDescriptor{"P", "p", "one"}, JSONPropertyDescriptor{"P", "p", "{}"}};
    EXPECT_EQ(findPropertyById(properties, "P"), properties.begin());
    EXPECT_EQ(propertyIdFromDescriptor(properties[1]), "P");
}
