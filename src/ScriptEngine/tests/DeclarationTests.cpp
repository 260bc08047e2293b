/*
 * Runs short Lua scripts through the declaration pass, which is what constructing a
 * ScriptableAttributes does, and checks what comes out: the parameters, signals, indicators and
 * outputs on success, or the error message and line on refusal. Scripts enter through declare(),
 * which gives every case a result of its own, so IDs such as 'x' can be reused from case to case.
 * Most refusals sit in tables that pair a script with its exact message, so rewording an error
 * means changing the table too. The last test covers the pass as a whole: which globals a script
 * can reach under a given API version, and how runaway scripts end.
 */
#include "ScriptEngine/ScriptableAttributes.h"
#include "ScriptEngine/ScriptTools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace Vesk::ScriptEngine;
using namespace Vesk::Engine;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
// Runs one script with no environment variables. The defaults, API version 2 with outputs allowed,
// suit the declaration tests; the pass tests give both explicitly because the visible globals
// depend on them.
ScriptableAttributes declare(const std::string& script, std::uint32_t api = 2, bool allowOutputs = true)
{
    return ScriptableAttributes(script, EnvironmentVariables(), allowOutputs, api);
}

// Gain, Continuous and Logarithmic declarations all end up as a FloatParameter of type Continuous,
// so the three share this cast. The check is an EXPECT: a wrong type is recorded as a failure, but
// the unchecked cast still goes ahead.
FloatParameter& asFloat(BaseParameter& p)
{
    EXPECT_EQ(p.type, ParameterType::Continuous);
    return static_cast<FloatParameter&>(p);
}

// One block per type, each with its own script. The ASSERT lines return from the whole test, so a
// declaration that fails in one block keeps the later blocks from running.
TEST(ParameterDeclarations, EachTypeBuildsItsParameter)
{
    {
        // The numbers after the type are minimum, maximum and initial value. No unit is passed,
        // yet Gain reports dB.
        auto a = declare("parameters.add('Volume', 'volume', types.Gain, -72, 12, 0)");
        ASSERT_TRUE(a.ok) << a.errorMessage;
        ASSERT_EQ(a.parameters->size(), 1u);
        auto& p = asFloat(*a.parameters->front());
        EXPECT_EQ(p.name, "Volume");
        EXPECT_EQ(p.id, "volume");
        EXPECT_EQ(p.audioValue.load(), 0.0f);
        EXPECT_EQ(p.unit, ParameterUnit("dB"));
        EXPECT_EQ(p.scaler.range(), (MinMax<float>{-72.0f, 12.0f}));
        // The range spans 84, so the middle is -72 + 0.5 * 84 = -30.
        EXPECT_EQ(p.scaler.denormalise(NormalisedValue(0.5f)).value, -30.0f); // linear in decibels
        // The bottom of this range is shown as minus infinity instead of a number, and a positive
        // gain carries its plus sign.
        EXPECT_EQ(p.formatter.format(DenormalisedValue<float>(-72.0f)), "-inf");
        EXPECT_EQ(p.formatter.format(DenormalisedValue<float>(3.0f)), "+3.0");
    }
    {
        // The nil keeps the place of the initial value so that a unit can follow. The parameter
        // then starts at its minimum, -72, and the unit 'x' is accepted but has no effect: Gain
        // stays in dB.
        auto a = declare("parameters.add('Volume', 'volume', types.Gain, -72, 12, nil, 'x')");
        ASSERT_TRUE(a.ok) << a.errorMessage;
        auto& p = asFloat(*a.parameters->front());
        EXPECT_EQ(p.unit, ParameterUnit("dB"));
        EXPECT_EQ(p.audioValue.load(), -72.0f);
    }
    {
        // Without an initial value a Continuous parameter starts at its minimum, and without a
        // unit it has an empty one.
        auto a = declare("parameters.add('Pan', 'pan', types.Continuous, 0, 1)");
        ASSERT_TRUE(a.ok) << a.errorMessage;
        auto& p = asFloat(*a.parameters->front());
        EXPECT_EQ(p.audioValue.load(), 0.0f);
        EXPECT_EQ(p.unit, ParameterUnit(""));
        // The number of decimals drops as the value grows: three for 0.5, two for 12.5.
        EXPECT_EQ(p.formatter.format(DenormalisedValue<float>(0.5f)), "0.500");
        EXPECT_EQ(p.formatter.format(DenormalisedValue<float>(12.5f)), "12.50");
        EXPECT_EQ(p.scaler.denormalise(NormalisedValue(0.25f)).value, 0.25f);
    }
    {
        auto a = declare("parameters.add('X', 'x', types.Continuous, 0, 1, nil, 'Hz')");
        ASSERT_TRUE(a.ok) << a.errorMessage;
        EXPECT_EQ(asFloat(*a.parameters->front()).unit, ParameterUnit("Hz"));
    }
    {
        // Bounds and initial value are written as Lua integers here, which Integral insists on;
        // the refusal table below shows 0.0 being turned down.
        auto a = declare("parameters.add('Steps', 'steps', types.Integral, 0, 10, 5, 'st')");
        ASSERT_TRUE(a.ok) << a.errorMessage;
        auto& p = static_cast<IntegerParameter&>(*a.parameters->front());
        // Asserted before the fields that belong to IntegerParameter are read, so a parameter of
        // another kind ends the test here.
        ASSERT_EQ(p.type, ParameterType::Integral);
        EXPECT_EQ(p.audioValue.load(), 5);
        EXPECT_EQ(p.minimum, 0);
        EXPECT_EQ(p.maximum, 10);
        EXPECT_EQ(p.unit, ParameterUnit("st"));
    }
    {
        // In Lua the explicit [0] entry sits before the positional ones, which take keys 1 to 3.
        // All four become options in key order, and the initial value counts from 0, so 2 selects
        // "Mid".
        auto a = declare("parameters.add('Mode', 'mode', types.Enumeration, {[0] = 'Zero', 'Low', 'Mid', 'High'}, 2)");
        ASSERT_TRUE(a.ok) << a.errorMessage;
        auto& p = static_cast<EnumParameter&>(*a.parameters->front());
        ASSERT_EQ(p.type, ParameterType::Enumeration);
        EXPECT_EQ(p.options, (std::vector<std::string>{"Zero", "Low", "Mid", "High"}));
        EXPECT_EQ(p.audioValue.load(), 2u);
    }
    {
        // Two declarations in one chunk show both forms: with no initial value a Boolean starts
        // false, and the list keeps the order of the calls.
        auto a = declare("parameters.add('On', 'on', types.Boolean) parameters.add('Off', 'off', types.Boolean, true)");
        ASSERT_TRUE(a.ok) << a.errorMessage;
        ASSERT_EQ(a.parameters->size(), 2u);
        EXPECT_FALSE(static_cast<BooleanParameter&>(*(*a.parameters)[0]).audioValue.load());
        EXPECT_TRUE(static_cast<BooleanParameter&>(*(*a.parameters)[1]).audioValue.load());
    }
    {
        auto a = declare("parameters.add('T', 't', 1.5, 0, 1)"); // a type with a fraction is Continuous
        ASSERT_TRUE(a.ok) << a.errorMessage;
        EXPECT_EQ(a.parameters->front()->type, ParameterType::Continuous);
    }
}

// Compares the scaler with a formula worked out separately in the test. At n = 0.5 the power 10^(n
// k) is just r, so the formula reduces to min + (max - min) / (r + 1), which is the center. For 0,
// 15 and 0.5: r = 14.5 / 0.5 = 29, and 15 / 30 = 0.5.
TEST(ParameterDeclarations, LogarithmicScalerPutsTheCenterAtTheMiddle)
{
    // Independent reference: min + (max - min) * (10^(n k) - 1) / (b - 1), k = 2 log10 r, b = r^2.
    auto reference = [](float min, float max, float center, float n) {
        // r is above 1 when the center lies below the midpoint and below 1 when it lies above.
        // With center 10, r = 5 / 10 = 0.5; numerator and denominator are then both negative and
        // the result is still 15 * (-0.5) / (-0.75) = 10.
        double r = (double(max) - center) / (double(center) - min);
        double k = 2.0 * std::log10(r);
        return min + (max - min) * (std::pow(10.0, n * k) - 1.0) / (r * r - 1.0);
    };
    struct Case
    {
        const char* declaration;
        float min, max, center;
        // False when the center is the exact midpoint. There r = 1, so the reference would divide
        // zero by zero, and a straight line is expected instead.
        bool logarithmic;
    };
    // Each string is pasted in after the type. In the third, the center is left out and falls to
    // the midpoint, (0 + 15) / 2 = 7.5.
    const Case cases[] = {
        {"0, 15, 0.5", 0, 15, 0.5f, true},
        {"0, 15, 10", 0, 15, 10.0f, true},
        {"0, 15", 0, 15, 7.5f, false},
        {"20, 20000, 1000, 440, 'Hz'", 20, 20000, 1000.0f, true},
    };
    for (const auto& c : cases)
    {
        auto a = declare(std::string("parameters.add('F', 'f', types.Logarithmic, ") + c.declaration + ")");
        ASSERT_TRUE(a.ok) << c.declaration << ": " << a.errorMessage;
        auto& p = asFloat(*a.parameters->front());
        // The tolerance follows the width of the range: 0.015 for 0 to 15, but about 20 for 20 to
        // 20000.
        EXPECT_NEAR(p.scaler.denormalise(NormalisedValue(0.5f)).value, c.center, 1e-3 * (c.max - c.min))
            << c.declaration;
        // The middle, 0.5, is left out because it was just compared with the center. The ends
        // matter as well: 0 and 1 must land on the minimum and maximum.
        for (float n : {0.0f, 0.1f, 0.25f, 0.75f, 1.0f})
        {
            double expected = c.logarithmic ? reference(c.min, c.max, c.center, n) : c.min + (c.max - c.min) * n;
            EXPECT_NEAR(p.scaler.denormalise(NormalisedValue(n)).value, expected, 1e-4 * (c.max - c.min))
                << c.declaration << " at " << n;
        }
    }
    // Logarithmic takes one number more than the other ranged types: the center comes third and
    // the initial value fourth, so 440 is where the parameter starts and 1000 only shapes the
    // curve.
    auto withDefault = declare("parameters.add('F', 'f', types.Logarithmic, 20, 20000, 1000, 440, 'Hz')");
    ASSERT_TRUE(withDefault.ok);
    EXPECT_EQ(asFloat(*withDefault.parameters->front()).audioValue.load(), 440.0f);
    EXPECT_EQ(asFloat(*withDefault.parameters->front()).unit, ParameterUnit("Hz"));
}

// A refused script with the whole text of its error. Both refusal tests use it and compare for
// equality, not for a fragment.
struct MessageCase
{
    const char* script;
    const char* message;
};

// Where a script has several things wrong, the message shows which check comes first: the name,
// then the ID, then the type, then what the type needs. An empty call and an empty table both stop
// at the missing name. A bare 3 is a type that needs no further arguments, while 6 and -1 match no
// type.
TEST(ParameterDeclarations, RefusedDeclarationsReportTheirMessage)
{
    // NaN compares false with everything, so the range checks must refuse whatever is not provably
    // in order; both signs of NaN print as nan. Integral wants Lua's integer subtype: 0.0 and 20/2
    // are floats, and since Lua calls both subtypes "number", the message reads "not a number".
    // Logarithmic 10 to 1 fails on its derived center, (10 + 1) / 2 = 5.5, before the bounds are
    // compared. An Enumeration's initial value is held unsigned in 32 bits, so -1 becomes
    // 4294967295 and fails the upper check; with no options even 0 is too large.
    const MessageCase cases[] = {
        {"parameters.add()", "Invalid parameter name. Name must be a string, not a nil."},
        {"parameters.add({})", "Invalid parameter name. Name must be a string, not a nil."},
        {"parameters.add(1, 'x', 0)", "Invalid parameter name. Name must be a string, not a number."},
        {"parameters.add('X', nil, 0)", "Invalid parameter ID. ID must be a string, not a nil."},
        {"parameters.add('X', 'add', 0, 0, 1)", "Invalid ID: add. ID must not be a reserved keyword."},
        {"parameters.add('X', 'onChange', 0, 0, 1)", "Invalid ID: onChange. ID must not be a reserved keyword."},
        {"parameters.add('X', 'end', 0, 0, 1)", "Invalid ID: end. ID must not be a reserved keyword."},
        {"parameters.add('X', '9lives', 0, 0, 1)",
         "Invalid ID: 9lives. IDs can only contain alphanumeric symbols and '_', and must not begin with a number."},
        {"parameters.add('X', 'a-b', 0, 0, 1)",
         "Invalid ID: a-b. IDs can only contain alphanumeric symbols and '_', and must not begin with a number."},
        {"parameters.add('X', 'x', 0, 0, 1) parameters.add('Y', 'x', 3)",
         "Invalid ID: x. IDs must be unique within Function Module."},
        {"indicators.add('X', 'x', 0, 0, 1) parameters.add('Y', 'x', 3)",
         "Invalid ID: x. IDs must be unique within Function Module."},
        {"indicators.add('X', 'onChange', 3) parameters.add('Y', 'onChange', 3)",
         "Invalid ID: onChange. ID must not be a reserved keyword."},
        {"parameters.add('X', 'x', '0')", "Invalid parameter type. Type must be from the \"types\" table, not a string."},
        {"parameters.add('X', 'x', 6)", "Unknown parameter type!"},
        {"parameters.add('X', 'x', -1)", "Unknown parameter type!"},
        {"parameters.add('Pan', 'pan', types.Continuous, 1, 1)",
         "Parameter's minimum (1.000000) must be less than its maximum (1.000000)."},
        {"parameters.add('Pan', 'pan', types.Continuous, 0/0, 1)",
         "Parameter's minimum (nan) must be less than its maximum (1.000000)."},
        {"parameters.add('Pan', 'pan', types.Continuous, 0, 1, -(0/0))",
         "Parameter's initial value (nan) must be greater than or equal to its minimum (0.000000)."},
        {"parameters.add('Pan', 'pan', types.Continuous, 0)",
         "Invalid parameter maximum. Must be a number, not a nil."},
        {"parameters.add('Pan', 'pan', types.Continuous, 0, 1, 2)",
         "Parameter's initial value (2.000000) must be less than or equal to its maximum (1.000000)."},
        {"parameters.add('Pan', 'pan', types.Continuous, 0, 1, -0.5)",
         "Parameter's initial value (-0.500000) must be greater than or equal to its minimum (0.000000)."},
        {"parameters.add('V', 'v', types.Gain, -72, 12, 0, 7)", "Invalid parameter unit. Must be a string, not a number."},
        {"parameters.add('I', 'i', types.Integral, 0.0, 10)", "Invalid parameter minimum. Must be a number, not a number."},
        {"parameters.add('I', 'i', types.Integral, 0, 20/2)", "Invalid parameter maximum. Must be a number, not a number."},
        {"parameters.add('I', 'i', types.Integral, 5, 1)", "Parameter's minimum (5) must be less than its maximum (1)."},
        {"parameters.add('F', 'f', types.Logarithmic, 10, 1)",
         "Parameter's center value (5.500000) must be greater than its minimum (10.000000)."},
        {"parameters.add('F', 'f', types.Logarithmic, 0, 15, 20)",
         "Parameter's center value (20.000000) must be less than its maximum (15.000000)."},
        {"parameters.add('F', 'f', types.Logarithmic, 0, 15, 0.5, 20)",
         "Parameter's initial value (20.000000) must be less than or equal to its maximum (15.000000)."},
        {"parameters.add('E', 'e', types.Enumeration, {'Low', 'Mid', 'High'}, 3)",
         "Parameter's initial value (3) must be less than its number of options (3)."},
        {"parameters.add('E', 'e', types.Enumeration, {'Low', 'Mid', 'High'}, -1)",
         "Parameter's initial value (4294967295) must be less than its number of options (3)."},
        {"parameters.add('E', 'e', types.Enumeration, {})",
         "Parameter's initial value (0) must be less than its number of options (0)."},
        {"parameters.add('E', 'e', types.Enumeration, 'Low')",
         "Invalid parameter options. Must be a table of strings, not a string."},
        {"parameters.add('B', 'b', types.Boolean, 1)", "Invalid parameter default. Must be a boolean, not a number."},
        {"parameters.add({{'A', 'a', types.Boolean}, {{'B', 'b', types.Boolean}}})",
         "Invalid parameter name. Name must be a string, not a table."},
    };
    for (const auto& c : cases)
    {
        auto a = declare(c.script);
        EXPECT_FALSE(a.ok) << c.script;
        EXPECT_EQ(a.errorMessage, c.message) << c.script;
        EXPECT_EQ(a.errorLine, 1) << c.script;
        // Holds even for the duplicate ID cases, whose first declaration was fine: a refused
        // script leaves no parameters behind.
        EXPECT_TRUE(a.parameters->empty()) << c.script;
    }
    // A number among the options is refused and not turned into text. Only a fragment of this
    // message is pinned down.
    auto option = declare("parameters.add('E', 'e', types.Enumeration, {'Low', 2})");
    EXPECT_FALSE(option.ok);
    EXPECT_THAT(option.errorMessage, HasSubstr("must be a string"));
}

// A declaration may be written as plain arguments, as one or more tables, or as a table of such
// tables. Nesting stops there: the refusal table above has a list one level deeper, which is
// turned down.
TEST(ParameterDeclarations, CallFormsDeclareInOrder)
{
    // Joins the IDs with a comma after each, so that one string comparison checks both their
    // number and their order.
    auto ids = [](const ScriptableAttributes& a) {
        std::string s;
        for (auto& p : *a.parameters)
            s += p->id + ",";
        return s;
    };
    // Whether the first argument is a table decides the form. In the list forms, entries that are
    // not tables ('x' and 5) are skipped, named fields such as name are ignored, and single
    // declarations can be mixed with nested lists. In the plain form a surplus argument is
    // ignored.
    const std::pair<const char*, const char*> cases[] = {
        {"parameters.add({'A', 'a', types.Boolean}, 'x', {'B', 'b', types.Boolean})", "a,b,"},
        {"parameters.add({{'A', 'a', types.Boolean}, 5, {'B', 'b', types.Boolean}})", "a,b,"},
        {"parameters.add({'A', 'a', types.Boolean, name = 'ignored'}, {{'B', 'b', types.Boolean}})", "a,b,"},
        {"parameters.add('A', 'a', types.Boolean, false, 'extra')", "a,"},
    };
    for (auto [script, expected] : cases)
    {
        auto a = declare(script);
        ASSERT_TRUE(a.ok) << script << ": " << a.errorMessage;
        EXPECT_EQ(ids(a), expected) << script;
    }
    // A failing second declaration leaves the first in the working list, but
    // the pass fails as a whole, so the result holds none.
    auto failed = declare("parameters.add({{'A', 'a', types.Boolean}, {'B', 1, types.Boolean}})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.errorMessage, "Invalid parameter ID. ID must be a string, not a number.");
}

// Besides the basic forms, this fixes which IDs may coincide. A parameter may reuse the ID of a
// signal ('s') and an output that of an indicator ('level'), whereas parameters and indicators
// share one set of IDs, as the refusal tests show.
TEST(SignalIndicatorOutputDeclarations, EachFamilyMember)
{
    // The type 0.5 has a fraction and so counts as Continuous, as it does for parameters. The 3
    // between two output tables is skipped like other entries that are not tables.
    auto a = declare("signals.add('S', 's', types.Enumeration)\n"
                     "signals.add('All', 'all', types.Continuous)\n"
                     "signals.add({'F', 'f', 0.5})\n"
                     "indicators.add('Level', 'level', types.Continuous, 0, 1)\n"
                     "indicators.add('Count', 'count', types.Integral, 0, 10, 5)\n"
                     "indicators.add('Lit', 'lit', types.Boolean)\n"
                     "outputs.add('Out', 'out')\n"
                     "outputs.add({{'A', 'a'}, 3, {'B', 'b'}})\n"
                     "parameters.add('P', 's', types.Boolean)\n"
                     "outputs.add('Shared', 'level')");
    ASSERT_TRUE(a.ok) << a.errorMessage;
    ASSERT_EQ(a.signals->size(), 3u);
    EXPECT_EQ((*a.signals)[0]->type, ParameterType::Enumeration);
    // 'all' is accepted as the ID of a signal, although an output may not use it.
    EXPECT_EQ((*a.signals)[1]->id, "all");
    EXPECT_EQ((*a.signals)[2]->type, ParameterType::Continuous);
    ASSERT_EQ(a.observables->size(), 3u);
    auto& level = static_cast<FloatObservable&>(*(*a.observables)[0]);
    EXPECT_EQ(level.type, ObservableType::Float);
    EXPECT_EQ(level.audioValue.load(), 0.0f);
    EXPECT_EQ(level.unit, ParameterUnit(""));
    EXPECT_EQ(level.scaler.range(), (MinMax<float>{0.0f, 1.0f}));
    EXPECT_EQ((*a.observables)[1]->type, ObservableType::Integer);
    EXPECT_EQ((*a.observables)[2]->type, ObservableType::Boolean);
    EXPECT_FALSE(static_cast<BooleanObservable&>(*(*a.observables)[2]).audioValue.load());
    // Out, a, b and level, in call order; a nested list adds its entries in place.
    ASSERT_EQ(a.outputs.size(), 4u);
    // The script gives outputs a name and an ID but no type, and they come out as Midi pins.
    EXPECT_EQ(a.outputs[0].type, ModulePinType::Midi);
    EXPECT_EQ(a.outputs[0].name, "Out");
    EXPECT_EQ(a.outputs[2].id, "b");
    EXPECT_EQ(a.outputs[3].id, "level");
}

// The wording depends on the family: signals reuse the parameter texts for name, ID and type,
// indicators speak of an observable there but of a parameter in their range errors, and outputs
// have their own.
TEST(SignalIndicatorOutputDeclarations, RefusedDeclarationsReportTheirMessage)
{
    // The families accept different types. Enumeration works for a signal but not for an
    // indicator; Gain works for neither, though only signals get a hint to use Continuous. For
    // outputs the reserved words include count and all as well as Lua keywords such as repeat.
    const MessageCase cases[] = {
        {"signals.add()", "Invalid parameter name. Name must be a string, not a nil."},
        {"signals.add({})", "Invalid parameter name. Name must be a string, not a nil."},
        {"signals.add('S', 's', types.Gain)", "Can't make a signal of \"Gain\" type! Use Continuous instead."},
        {"signals.add('S', 's', types.Logarithmic)", "Unknown signal type!"},
        {"signals.add('S', 's', '1')", "Invalid parameter type. Type must be from the \"types\" table, not a string."},
        {"signals.add('S', 'add', 0)", "Invalid ID: add. ID must not be a reserved keyword."},
        {"signals.add('S', 's', 0) signals.add('T', 's', 0)", "Invalid ID: s. IDs must be unique within Function Module."},
        {"indicators.add(1, 'i', 0)", "Invalid observable name. Name must be a string, not a number."},
        {"indicators.add('I', true, 0)", "Invalid observable ID. ID must be a string, not a boolean."},
        {"indicators.add('I', 'i', {})", "Invalid observable type. Type must be from the \"types\" table, not a table."},
        {"indicators.add('I', 'i', types.Enumeration)", "Unknown observable type!"},
        {"indicators.add('I', 'i', types.Gain, 0, 1)", "Unknown observable type!"},
        {"indicators.add('I', 'i', types.Continuous, 1, 1)",
         "Parameter's minimum (1.000000) must be less than its maximum (1.000000)."},
        {"indicators.add('I', 'i', types.Boolean, 1)", "Invalid parameter default. Must be a boolean, not a number."},
        {"indicators.add('I', 'i', types.Integral, 0, 1.5)", "Invalid parameter maximum. Must be a number, not a number."},
        {"parameters.add('P', 'p', 3) indicators.add('I', 'p', 3)",
         "Invalid ID: p. IDs must be unique within Function Module."},
        {"indicators.add('I', 'p', 3) indicators.add('J', 'p', 3)",
         "Invalid ID: p. IDs must be unique within Function Module."},
        {"outputs.add(nil, 'o')", "Invalid output name. Name must be a string, not a nil."},
        {"outputs.add('O', 5)", "Invalid output ID. ID must be a string, not a number."},
        {"outputs.add('O', 'count')", "Invalid ID: count. ID must not be a reserved keyword."},
        {"outputs.add('O', 'all')", "Invalid ID: all. ID must not be a reserved keyword."},
        {"outputs.add('O', 'add')", "Invalid ID: add. ID must not be a reserved keyword."},
        {"outputs.add('O', 'repeat')", "Invalid ID: repeat. ID must not be a reserved keyword."},
    };
    for (const auto& c : cases)
    {
        auto a = declare(c.script);
        EXPECT_FALSE(a.ok) << c.script;
        EXPECT_EQ(a.errorMessage, c.message) << c.script;
        EXPECT_EQ(a.errorLine, 1) << c.script;
    }
}

// Runs whole scripts under a chosen API version and output setting. What a script may not use is
// simply absent, so misuse shows up as Lua's own "attempt to index" or "attempt to call" error
// naming the missing global or field.
TEST(DeclarationPass, Cases)
{
    struct Case
    {
        const char* script;
        std::uint32_t api;
        bool allowOutputs;
        bool ok;
        // 0 stands for no line: on success, for the memory error, and for the syntax error, whose
        // line appears only inside the message text.
        std::int64_t line;
        // Not looked at when ok is true.
        const char* messagePart;
    };
    // The script global exists under version 3 but not under 1, 2 or 4, so the test is for that
    // exact version and not for a minimum. Handlers can be registered during the pass, yet
    // midi.sendNoteOn is nil. Strings have no methods, and tonumber, load, setmetatable and _G are
    // missing. The empty loop ends on the instruction budget; the table loop keeps every table
    // reachable, runs out of memory and reports only the unknown error text.
    const Case cases[] = {
        {"", 2, true, true, 0, ""},
        {"midi.onNoteOn(function() end)\ntransport.setGridDivision(1, 4)\nscript.onInit(print)\n"
         "parameters.onChange('x', print)\ntransport.onGridDivision()",
         3, true, true, 0, ""},
        {"\nmidi.sendNoteOn(1, 60, 100)", 3, true, false, 2, "attempt to call a nil value (field 'sendNoteOn')"},
        {"script.onInit(print)", 2, true, false, 1, "attempt to index a nil value (global 'script')"},
        {"script.onInit(print)", 1, true, false, 1, "global 'script'"},
        {"script.onInit(print)", 4, true, false, 1, "global 'script'"},
        {"parameters.onChange('x', print)", 2, true, false, 1, "field 'onChange'"},
        {"outputs.add('Out', 'out')", 2, false, false, 1, "global 'outputs'"},
        {"local s = ('x'):upper()", 2, true, false, 1, "attempt to index a string value"},
        {"local n = tonumber('1')", 2, true, false, 1, "global 'tonumber'"},
        {"local g = _G.print", 2, true, false, 1, "global '_G'"},
        {"load('return 1')", 2, true, false, 1, "global 'load'"},
        {"setmetatable(types, nil)", 2, true, false, 1, "global 'setmetatable'"},
        {"types.Gain = 1", 2, true, false, 1, "Cannot overwrite \"Gain\" in readonly table \"types\""},
        {"assert(types.Gain == 4 and types.Logarithmic == 5 and types.Continuous == 0)", 2, true, true, 0, ""},
        {"x = 1\nwhile true do end", 2, true, false, 2, kInstructionBudgetMessage},
        {"local t = {} for i = 1, 1e9 do t[i] = {i} end", 2, true, false, 0, kUnknownErrorMessage},
        {"local x = 1 +", 2, true, false, 0, "[string \"local x = 1 +\"]:1:"},
    };
    for (const auto& c : cases)
    {
        auto a = declare(c.script, c.api, c.allowOutputs);
        EXPECT_EQ(a.ok, c.ok) << c.script << ": " << a.errorMessage;
        EXPECT_EQ(a.errorLine, c.line) << c.script;
        // The requested version is reported back unchanged, even 4, for which the script global is
        // missing.
        EXPECT_EQ(a.apiVersion, c.api);
        // A successful result still carries the unknown error text, so callers have to look at ok
        // and not at whether the message is empty.
        if (c.ok)
            EXPECT_EQ(a.errorMessage, kUnknownErrorMessage) << c.script;
        else
            EXPECT_THAT(a.errorMessage, HasSubstr(c.messagePart)) << c.script;
    }

    auto failedLate = declare("parameters.add('A', 'a', 3)\nparameters.add('B', 'b', 3)\nerror('late')");
    EXPECT_FALSE(failedLate.ok);
    EXPECT_EQ(failedLate.errorLine, 3);
    EXPECT_TRUE(failedLate.parameters->empty());
    EXPECT_TRUE(failedLate.outputs.empty());

    // Lua names the chunk after its source text, keeping only the start of the first line and
    // marking the cut with "...". The 600 characters force that cut, while the line number still
    // counts within the full script, giving 2.
    std::string longScript = "-- " + std::string(600, 'x') + "\nerror('e')";
    auto longName = declare(longScript);
    EXPECT_THAT(longName.errorMessage, StartsWith("[string \"-- xxxx"));
    EXPECT_THAT(longName.errorMessage, HasSubstr("...\"]:2: e"));
}
} // namespace
