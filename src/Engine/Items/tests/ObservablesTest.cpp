/*
 * Checks how `setObservableValue` treats the scalar and array kinds. Values go in as variants and
 * are read back from the slots, which shows clamping, conversion through the scaler and the
 * refusal of wrong alternatives. The array test writes a long input and then a short one to the
 * same object, so its second half depends on the first.
 */
#include "Engine/Observables.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Vesk::Engine;

namespace {

// A missing exception is reported with the observable's id; one of another type escapes and fails
// the test.
void expectInvalid(BaseObservable& o, ObservableValue_T const& v, char const* message)
{
    try {
        setObservableValue(o, v);
        ADD_FAILURE() << "no exception for " << o.id;
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

} // namespace

TEST(Observables, SetClampsAndConvertsScalarKinds)
{
    Observables list;
    auto integer = list.addObservable<IntegerObservable>("Count", "C", 3, 0, 10, NoUnit);
    auto bend = list.addObservable<FloatObservable>("Bend", "PB", DenormalisedValue<float>{0.25f}, NoUnit,
                                                    LinearScaler{{-1.0f, 1.0f}},
                                                    FixedDecimalValueFormatter<Decimals<2>, true>());
    auto flag = list.addObservable<BooleanObservable>("On", "ON", false);

    EXPECT_EQ(bend->controlValue.load(), 0.25f);
    setObservableValue(*integer, 15);
    EXPECT_EQ(integer->audioValue.load(), 10);
    EXPECT_EQ(integer->controlValue.load(), 10);
    // Halfway along -1..1 is 0.5 * 2 - 1 = 0, and the result differs from the initial 0.25, so the
    // write is visible.
    setObservableValue(*bend, NormalisedValue{0.5f});
    EXPECT_EQ(bend->audioValue.load(), 0.0f);
    EXPECT_EQ(bend->controlValue.load(), 0.0f);
    setObservableValue(*flag, true);
    EXPECT_TRUE(flag->controlValue.load());

    expectInvalid(*integer, true, "Invalid value for Integral parameter");
    expectInvalid(*bend, 1, "Invalid value for Continuous parameter");
    expectInvalid(*flag, NormalisedValue{1.0f}, "Invalid value for Boolean parameter");
    // Still the clamped 10: the refused bool above left the slot alone.
    EXPECT_EQ(integer->controlValue.load(), 10);
}

TEST(Observables, ArrayKeepsAtMost128BytesAndZeroFillsTheRest)
{
    ArrayObservable notes("Notes", "N");
    notes.controlValue.fill(9);

    std::vector<std::uint8_t> longer(200);
    for (std::size_t i = 0; i < longer.size(); ++i) {
        // The first 128 bytes become 1..128, none of them zero, so zeros found after the short
        // write must come from that write.
        longer[i] = static_cast<std::uint8_t>(i + 1);
    }
    setObservableValue(notes, longer);
    EXPECT_EQ(notes.controlValue[0], 1);
    // Index 127 holds 127 + 1; the remaining 72 of the 200 bytes are dropped.
    EXPECT_EQ(notes.controlValue[127], 128);

    setObservableValue(notes, std::vector<std::uint8_t>{7, 8, 9});
    EXPECT_EQ(notes.controlValue[2], 9);
    for (std::size_t i = 3; i < 128; ++i) {
        ASSERT_EQ(notes.controlValue[i], 0) << i;
    }
    for (auto b : notes.audioValue) {
        ASSERT_EQ(b, 0); // the audio-side arrays are not touched
    }
    expectInvalid(notes, 1, "Invalid value for Array parameter");
}
