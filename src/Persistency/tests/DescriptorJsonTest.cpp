/*
 * Pins the JSON form of parameter, property and observable descriptors: the exact text written,
 * what a reader accepts or refuses, and what survives a round trip. A variant over the three
 * families lets one pair of helpers write and read them, and its alternative order is the 0, 1, 2
 * numbering used by the reader switch and the failure table. One shared table of descriptors with
 * their expected text drives both the round-trip test and the comparison of the UI form with the
 * stored form. A second table maps malformed or borderline JSON to the error it must produce. The
 * remaining tests cover cases a table cannot hold well: defaults, integer wrapping, deep nesting,
 * and non-finite floats with their log output.
 */
#include "Persistency/DescriptorJson.h"

#include "Persistency/Testing/Outcome.h"

#include "Json/Json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <variant>

namespace {

namespace json = boost::json;
namespace E = Vesk::Engine;
namespace P = Vesk::Persistency;
using PersistencyTesting::outcome;
using PersistencyTesting::parse;
using PersistencyTesting::text;

using Element = std::variant<E::ParameterDescription, E::PropertyDescription, E::ObservableDescription>;

// With the default writing this yields the stored form, the one spelled out in the table of kinds;
// the UI tests pass their own writing instead.
json::object write(Element const& element, P::ElementWriting const& writing = {})
{
    // The generic lambda is instantiated once per family, so overload resolution picks the toJson
    // for that family.
    return std::visit([&](auto const& description) { return P::toJson(description, writing); }, element);
}

/// Reads with the reader of the element's family.
Element read(Element const& family, json::value const& value)
{
    namespace D = P::fromJsonDetail;
    // Just the index of the argument is looked at, never its contents, so a default-constructed
    // element is enough to choose a reader. The case numbers must follow the order of alternatives
    // in Element.
    switch (family.index()) {
    case 0:
        return D::fromJson<E::ParameterDescription, 1>(value);
    case 1:
        return D::fromJson<E::PropertyDescription, 1>(value);
    default:
        return D::fromJson<E::ObservableDescription, 1>(value);
    }
}

/// What the stored form keeps of a descriptor: no normalised value of a float
/// parameter, no denormalised value of a float observable.
Element stored(Element element)
{
    // Two variants are nested here: the index picks the family, then the type picks the kind
    // inside it. The element was taken by value, so the caller's row stays untouched.
    if (auto* parameter = std::get_if<0>(&element)) {
        if (auto* f = std::get_if<E::FloatParameterDescriptor>(parameter))
            f->normalisedValue.reset();
    }
    if (auto* observable = std::get_if<2>(&element)) {
        // Zero is what the reader fills in for a float observable, so the expected side has to
        // hold it too. The row "lvl" has -6 here before the reset, and comparing that with the
        // read result would fail.
        if (auto* f = std::get_if<E::FloatObservableDescriptor>(observable))
            f->denormalisedValue = E::DenormalisedValue<float>(0.0f);
    }
    return element;
}

// Value 1 is a zero-based index and selects "B". The display value is left at its default, which
// the table expects to be written as an empty string.
E::EnumParameterDescriptor enumParameter()
{
    E::EnumParameterDescriptor d;
    d.parameterID = "mode";
    d.parameterName = "Mode";
    d.options = {"A", "B"};
    d.value = 1;
    return d;
}

// A descriptor together with its serialised text. The two must be edited together, since both
// directions are tested against the same literal.
struct KindRow {
    Element element;
    char const* written; // the exact stored text
};

// Built once on the first call and then shared by reference, so the tests see identical rows. Code
// that needs a changed element has to copy it, as stored() does.
std::vector<KindRow> const& kinds()
{
    static std::vector<KindRow> const rows = [] {
        std::vector<KindRow> r;
        E::BooleanParameterDescriptor boolParameter;
        boolParameter.parameterID = "on";
        boolParameter.parameterName = "On";
        boolParameter.value = true;
        boolParameter.displayValue = "yes";
        r.push_back({E::ParameterDescription(boolParameter),
                     R"({"parameterID":"on","parameterName":"On","type":"bool","value":true,"displayValue":"yes"})"});
        r.push_back({E::ParameterDescription(enumParameter()),
                     R"({"parameterID":"mode","parameterName":"Mode","type":"enum","value":1,"options":["A","B"],"displayValue":""})"});
        // The stored value is the denormalised 0.1f, not the normalised 0.5f. 0.1f has no exact
        // binary form, so widening it to double gives 0.10000000149011612, which is why the
        // literal is so long. The UI test depends on the normalised value being exactly 0.5.
        r.push_back({E::ParameterDescription(E::FloatParameterDescriptor(
                         "cut", "Cutoff", E::NormalisedValue(0.5f), E::DenormalisedValue<float>(0.1f),
                         E::DenormalisedValue<float>(20.0f), E::DenormalisedValue<float>(20000.0f), "20 Hz", "",
                         "Hz", "0.1 Hz")),
                     R"({"parameterID":"cut","parameterName":"Cutoff","type":"float","value":1.0000000149011612E-1,"min":2E1,"max":2E4,"displayMin":"20 Hz","displayMax":"","unit":"Hz","displayValue":"0.1 Hz"})"});
        // The minimum is written as -2147483647 - 1 because 2147483648 does not fit an int, and
        // the minus sign would be applied after that literal got its type. With the maximum beside
        // it, the row covers both ends of the 32-bit range.
        r.push_back({E::ParameterDescription(E::IntegerParameterDescriptor("st", "Steps", -3, -2147483647 - 1,
                                                                           2147483647, "", "max", "", "-3")),
                     R"({"parameterID":"st","parameterName":"Steps","type":"int","value":-3,"min":-2147483648,"max":2147483647,"displayMin":"","displayMax":"max","unit":"","displayValue":"-3"})"});
        r.push_back({E::PropertyDescription(E::BooleanPropertyDescriptor{"b", "B", false}),
                     R"({"propertyID":"b","propertyName":"B","type":"bool","value":false})"});
        // The largest 32-bit unsigned index with a single option: the index must go through
        // without being checked against the options and without turning negative through a signed
        // type.
        r.push_back({E::PropertyDescription(E::EnumPropertyDescriptor{"e", "E", {"x"}, 4294967295u}),
                     R"({"propertyID":"e","propertyName":"E","type":"enum","value":4294967295,"options":["x"]})"});
        // In range properties the constructor takes minimum, maximum, then value, while the JSON
        // puts the value first. The three numbers differ, so a mix-up shows: 0.25 is the value,
        // -1.5 and 1 the bounds.
        r.push_back({E::PropertyDescription(E::RangePropertyDescriptor<float>{"f", "F", "dB", -1.5f, 1.0f, 0.25f}),
                     R"({"propertyID":"f","propertyName":"F","type":"float","value":2.5E-1,"min":-1.5E0,"max":1E0,"unit":"dB"})"});
        r.push_back({E::PropertyDescription(E::RangePropertyDescriptor<int>{"i", "I", "", 0, 10, 7}),
                     R"({"propertyID":"i","propertyName":"I","type":"int","value":7,"min":0,"max":10,"unit":""})"});
        r.push_back({E::PropertyDescription(E::StringPropertyDescriptor{"s", "S", "text \"q\""}),
                     R"({"propertyID":"s","propertyName":"S","type":"string","value":"text \"q\""})"});
        // The descriptor holds JSON as text, yet it is written as a nested value and not as a
        // quoted string. The text is already in the serialiser's compact style, for example 2.5E0,
        // because reading produces that style and the comparison is literal.
        r.push_back({E::PropertyDescription(E::JSONPropertyDescriptor{"j", "J", R"({"a":[1,2.5E0],"b":null})"}),
                     R"({"propertyID":"j","propertyName":"J","type":"json","value":{"a":[1,2.5E0],"b":null}})"});
        // For observables the roles are the reverse of float parameters: the normalised 0.25 is
        // written as the value and the denormalised -6 is dropped. The bounds are still the
        // denormalised ones.
        r.push_back({E::ObservableDescription(E::FloatObservableDescriptor(
                         "lvl", "Level", E::NormalisedValue(0.25f), E::DenormalisedValue<float>(-6.0f),
                         E::DenormalisedValue<float>(-60.0f), E::DenormalisedValue<float>(0.0f), "-60", "0", "dB",
                         "-6 dB")),
                     R"({"observableID":"lvl","observableName":"Level","type":"float","value":2.5E-1,"min":-6E1,"max":0E0,"displayMin":"-60","displayMax":"0","unit":"dB","displayValue":"-6 dB"})"});
        r.push_back({E::ObservableDescription(E::IntegerObservableDescriptor("n", "N", 3, 0, 16, "0", "16", "", "3")),
                     R"({"observableID":"n","observableName":"N","type":"int","value":3,"min":0,"max":16,"displayMin":"0","displayMax":"16","unit":"","displayValue":"3"})"});
        r.push_back({E::ObservableDescription(E::BooleanObservableDescriptor("g", "Gate", true, "open")),
                     R"({"observableID":"g","observableName":"Gate","type":"bool","value":true,"displayValue":"open"})"});
        // Each note becomes a two-element array of note and velocity. 255 is the largest value
        // that eight bits can hold, so it must come back unchanged.
        r.push_back({E::ObservableDescription(E::MidiStateObservableDescriptor("keys", "Keys", {{60, 100}, {255, 0}}, "")),
                     R"({"observableID":"keys","observableName":"Keys","type":"midi-state","value":[[60,100],[255,0]],"displayValue":""})"});
        return r;
    }();
    return rows;
}

TEST(ElementJson, EveryKindWritesItsKeysInOrderAndReadsBack)
{
    // Guards against a kind silently dropping out of the table. Adding a row means raising this
    // number.
    ASSERT_EQ(kinds().size(), 14u);
    for (auto const& row : kinds()) {
        auto const object = write(row.element);
        // Text is compared instead of JSON objects because object equality in Boost.JSON ignores
        // key order, and the order is part of what is tested.
        EXPECT_EQ(text(object), row.written);
        // Through text, so that nothing but what a file holds survives.
        EXPECT_EQ(read(row.element, parse(row.written)), stored(row.element)) << row.written;
    }
}

// One reader input. The outcome it is checked against is the second member of the pair that holds
// this row.
struct FailureRow {
    int family; // 0 parameter, 1 property, 2 observable
    char const* json;
    char const* expected;
};

// Supplies an empty element whose index is all that read() uses. Any number other than 0 or 1
// gives an observable.
Element family(int index)
{
    switch (index) {
    case 0:
        return E::ParameterDescription{};
    case 1:
        return E::PropertyDescription{};
    default:
        return E::ObservableDescription{};
    }
}

TEST(ElementJson, ReadersAcceptAndRefuseWithTheirClassAndCode)
{
    // Outcomes are compared as whole strings, with "ok" standing for a read that did not throw.
    // The error prefix and the message are therefore both pinned letter for letter, and rewording
    // a message in the reader breaks rows here.
    std::string const ok = "ok";
    std::string const notFound = "boost.json: no referenced value";
    std::string const notExact = "boost.json: not exact";
    std::string const notNumber = "boost.json: not a number";
    std::string const notString = "boost.json: value is not a string";
    std::string const notBool = "boost.json: value is not boolean";
    std::string const notArray = "boost.json: value is not an array";
    std::string const notObject = "boost.json: value is not an object";
// The argument is joined to its neighbours as adjacent string literals, so it must itself be a
// literal. A JSON string therefore needs its own escaped quotes, as in PARAM_INT("\"2\"").
#define PARAM_INT(v) R"({"parameterID":"p","parameterName":"P","type":"int","min":0,"max":9,"unit":"","value":)" v "}"
// There is a single option, so the accepted index 5 also shows that the range of the options is
// not enforced.
#define PARAM_ENUM(v) R"({"parameterID":"p","parameterName":"P","type":"enum","options":["a"],"value":)" v "}"
// The three macros leave out the display keys, so their accepted rows also show that parameters
// may omit them. Observables differ: float, int and bool rows without a display key expect "not
// found".
#define PARAM_FLOAT(v) R"({"parameterID":"p","parameterName":"P","type":"float","min":0,"max":1,"unit":"","value":)" v "}"
    // Integers may be spelled as 2.0, but 2.5 has a fraction and 3000000000 exceeds 2147483647, so
    // both are "not exact". Enum indices are unsigned 32-bit: 4294967296 is one too many and -1 is
    // below the range. Floats accept large integers that need rounding, such as
    // 18446744073709551615. An optional key may be absent, but if present it must have the right
    // type, so a null display value is refused. A MIDI value that is an object is accepted, while
    // an array entry that is not a pair is refused.
    std::vector<std::pair<FailureRow, std::string>> const rows{
        // Number form I.
        {{0, PARAM_INT("2.0"), ""}, ok},
        {{0, PARAM_INT("2.5"), ""}, notExact},
        {{0, PARAM_INT("3000000000"), ""}, notExact},
        {{0, PARAM_INT("-2147483648"), ""}, ok},
        {{0, PARAM_INT("\"2\""), ""}, notNumber},
        {{0, PARAM_INT("true"), ""}, notNumber},
        // Number form U.
        {{0, PARAM_ENUM("5"), ""}, ok},
        {{0, PARAM_ENUM("-1"), ""}, notExact},
        {{0, PARAM_ENUM("4294967296"), ""}, notExact},
        {{0, PARAM_ENUM("1.5"), ""}, notExact},
        {{0, PARAM_ENUM("null"), ""}, notNumber},
        // Number form F.
        {{0, PARAM_FLOAT("7"), ""}, ok},
        {{0, PARAM_FLOAT("18446744073709551615"), ""}, ok},
        {{0, PARAM_FLOAT("1e-3"), ""}, ok},
        {{0, PARAM_FLOAT("\"0.5\""), ""}, notNumber},
        {{0, PARAM_FLOAT("[]"), ""}, notNumber},
        // Kinds, keys and types of parameters.
        {{0, "[]", ""}, notObject},
        {{0, R"({"parameterID":"p","parameterName":"P","value":1})", ""}, notFound},
        {{0, R"({"parameterID":"p","parameterName":"P","type":"Float","value":1})", ""},
         "invalid_argument: Unkown parameter type: Float"},
        {{0, R"({"parameterID":"p","parameterName":"P","type":3,"value":1})", ""}, notString},
        {{0, R"({"parameterName":"P","type":"bool","value":true})", ""}, notFound},
        {{0, R"({"parameterID":1,"parameterName":"P","type":"bool","value":true})", ""}, notString},
        {{0, R"({"parameterID":"p","parameterName":"P","type":"bool","value":1})", ""}, notBool},
        {{0, R"({"parameterID":"p","parameterName":"P","type":"bool","value":true,"displayValue":null})", ""}, notString},
        {{0, R"({"parameterID":"p","parameterName":"P","type":"enum","value":0})", ""}, notFound},
        {{0, R"({"parameterID":"p","parameterName":"P","type":"enum","value":0,"options":{}})", ""}, notArray},
        {{0, R"({"parameterID":"p","parameterName":"P","type":"enum","value":0,"options":["a",1]})", ""}, notString},
        {{0, R"({"parameterID":"p","parameterName":"P","type":"float","value":0,"min":0,"max":1})", ""}, notFound},
        {{0, R"({"parameterID":"p","parameterName":"P","type":"int","value":0,"max":1,"unit":""})", ""}, notFound},
        // Properties: every key required.
        {{1, R"({"propertyID":"p","propertyName":"P","type":"Bool","value":true})", ""},
         "invalid_argument: Unkown property type: Bool"},
        {{1, R"({"propertyID":"p","propertyName":"P","type":null,"value":true})", ""}, notString},
        {{1, R"({"propertyID":"p","propertyName":"P","type":"float","value":"0.5","min":0,"max":1,"unit":""})", ""},
         notNumber},
        {{1, R"({"propertyID":"p","propertyName":"P","type":"float","value":0.5,"min":0,"max":1})", ""}, notFound},
        {{1, R"({"propertyID":"p","propertyName":"P","type":"int","value":1.5,"min":0,"max":1,"unit":""})", ""},
         notExact},
        {{1, R"({"propertyID":"p","propertyName":"P","type":"enum","value":0})", ""}, notFound},
        {{1, R"({"propertyID":"p","propertyName":"P","type":"string","value":null})", ""}, notString},
        {{1, R"({"propertyID":"p","propertyName":"P","type":"json"})", ""}, notFound},
        {{1, R"({"propertyID":"p","type":"bool","value":true})", ""}, notFound},
        {{1, "5", ""}, notObject},
        // Observables.
        {{2, R"({"observableID":"o","observableName":"O","type":"Float"})", ""},
         "invalid_argument: Unknown observable type: Float"},
        {{2, R"({"observableID":"o","observableName":"O","type":3})", ""},
         "invalid_argument: observable type is not a string!"},
        {{2, R"({"observableID":"o","observableName":"O"})", ""}, notFound},
        {{2, "[]", ""}, notObject},
        {{2, R"({"observableID":"o","observableName":"O","type":"float","value":0.25,"min":0,"max":1,"displayMax":"","unit":"","displayValue":""})", ""},
         notFound},
        {{2, R"({"observableID":"o","observableName":"O","type":"int","value":1,"min":0,"max":1,"displayMin":"","displayMax":"","unit":""})", ""},
         notFound},
        {{2, R"({"observableID":"o","observableName":"O","type":"bool","value":true})", ""}, notFound},
        {{2, R"({"observableID":"o","observableName":"O","type":"bool","value":0,"displayValue":""})", ""}, notBool},
        {{2, R"({"observableID":"o","observableName":"O","type":"midi-state","value":[[60,100],[62]]})", ""},
         "invalid_argument: Midi state note entry must be a 2-element [note, velocity] array!"},
        {{2, R"({"observableID":"o","observableName":"O","type":"midi-state","value":[60]})", ""},
         "invalid_argument: Midi state note entry must be a 2-element [note, velocity] array!"},
        {{2, R"({"observableID":"o","observableName":"O","type":"midi-state","value":[[60,100.5]]})", ""}, notExact},
        {{2, R"({"observableID":"o","observableName":"O","type":"midi-state"})", ""}, notFound},
        {{2, R"({"observableName":"O","type":"midi-state","value":null})", ""}, notFound},
        {{2, R"({"observableID":"o","observableName":"O","type":"midi-state","value":{"a":1}})", ""}, ok},
    };
#undef PARAM_INT
#undef PARAM_ENUM
#undef PARAM_FLOAT
    for (auto const& [row, expected] : rows) {
        // Parsing happens outside the checked lambda, so a syntax error in a row cannot pass for a
        // refusal by the reader.
        auto const value = parse(row.json);
        EXPECT_EQ(outcome([&] { read(family(row.family), value); }), expected) << row.json;
    }
}

TEST(ElementJson, TheEdgeCasesOfTheStoredForm)
{
    namespace D = P::fromJsonDetail;
    // An optional display value is written back as the last key.
    auto const boolParameter =
        D::fromJson<E::ParameterDescription, 1>(parse(R"({"parameterID":"b","parameterName":"B","type":"bool","value":true})"));
    // The key was absent from the input, so the empty string is the default the reader supplies.
    EXPECT_EQ(std::get<E::BooleanParameterDescriptor>(boolParameter).displayValue, "");
    EXPECT_EQ(text(P::toJson(boolParameter)),
              R"({"parameterID":"b","parameterName":"B","type":"bool","value":true,"displayValue":""})");

    // A float parameter's value is the denormalised one; none is normalised.
    auto const floatParameter = std::get<E::FloatParameterDescriptor>(D::fromJson<E::ParameterDescription, 1>(
        parse(R"({"parameterID":"f","parameterName":"F","type":"float","value":2000,"min":20,"max":20000,"unit":"Hz"})")));
    // The stored form carries no normalised value, and the reader leaves it empty instead of
    // computing it from the range.
    EXPECT_FALSE(floatParameter.normalisedValue.has_value());
    // 2000 lies inside 20 to 20000 and comes back unscaled, which shows that the reader does not
    // treat the number as a 0 to 1 position.
    EXPECT_EQ(floatParameter.value.value, 2000.0f);
    EXPECT_EQ(floatParameter.displayMin, "");

    // An int from 2.0, an enum index beyond its options.
    EXPECT_EQ(std::get<E::IntegerParameterDescriptor>(
                  D::fromJson<E::ParameterDescription, 1>(parse(
                      R"({"parameterID":"i","parameterName":"I","type":"int","value":2.0,"min":0,"max":9,"unit":""})")))
                  .value,
              2);
    // Index 5 is kept as it stands although three options exist; it is neither clamped nor
    // refused.
    EXPECT_EQ(std::get<E::EnumParameterDescriptor>(
                  D::fromJson<E::ParameterDescription, 1>(parse(
                      R"({"parameterID":"e","parameterName":"E","type":"enum","value":5,"options":["a","b","c"]})")))
                  .value,
              5u);

    // A float observable holds its normalised value, with 0 for the denormalised one.
    auto const floatObservable = D::fromJson<E::ObservableDescription, 1>(parse(
        R"({"observableID":"o","observableName":"O","type":"float","value":0.25,"min":0,"max":1,"displayMin":"","displayMax":"","unit":"","displayValue":""})"));
    EXPECT_EQ(std::get<E::FloatObservableDescriptor>(floatObservable).value.value, 0.25f);
    EXPECT_EQ(std::get<E::FloatObservableDescriptor>(floatObservable).denormalisedValue.value, 0.0f);
    // 0.25 is exact in both float and double, so widening adds no digits and the comparison can be
    // strict.
    EXPECT_EQ(P::toJson(floatObservable).at("value"), json::value(0.25));

    // MIDI state: null is no notes; notes keep their low 8 bits.
    auto const midi = [&](char const* value) {
        // The argument is spliced in as raw JSON, so callers pass JSON source text. The display
        // value is left out, which MIDI state allows.
        return std::get<E::MidiStateObservableDescriptor>(D::fromJson<E::ObservableDescription, 1>(parse(
            std::string(R"({"observableID":"k","observableName":"K","type":"midi-state","value":)") + value + "}")));
    };
    EXPECT_TRUE(midi("null").value.empty());
    // Keeping the low eight bits means modulo 256: 300 - 256 = 44, -1 + 256 = 255 and 356 - 256 =
    // 100. Values outside the byte range wrap and raise no error.
    auto const wrapped = midi("[[300,100],[-1,356]]");
    // A fatal assertion, because the indexing below would run out of bounds on a shorter list.
    ASSERT_EQ(wrapped.value.size(), 2u);
    EXPECT_EQ(wrapped.value[0].note, 44);
    EXPECT_EQ(wrapped.value[0].velocity, 100);
    EXPECT_EQ(wrapped.value[1].note, 255);
    EXPECT_EQ(wrapped.value[1].velocity, 100);
    EXPECT_EQ(text(P::toJson(E::ObservableDescription(midi("[[300,100]]"))).at("value")), "[[44,100]]");

    // A "json" property keeps the compact text of any value and writes it back equal.
    for (char const* value : {R"({ "a" : [ 1 , 2 ] })", R"("text")", "null", "-0.5", "[]"}) {
        // The samples cover an object, a string, null, a number and an empty array, so a property
        // value need not be a container.
        auto const property = D::fromJson<E::PropertyDescription, 1>(
            parse(std::string(R"({"propertyID":"j","propertyName":"J","type":"json","value":)") + value + "}"));
        auto const& held = std::get<E::JSONPropertyDescriptor>(property).value;
        // Spacing is not preserved: the first sample is held as {"a":[1,2]}. Numbers are respelled
        // as well, so -0.5 is held as -5E-1.
        EXPECT_EQ(held, text(parse(value)));
        EXPECT_EQ(P::toJson(property).at("value"), parse(value)) << value;
    }

    // Empty lists are empty arrays.
    EXPECT_EQ(text(P::toJson(std::vector<E::ParameterDescription>{})), "[]");
    EXPECT_EQ(text(P::toJson(std::vector<E::PropertyDescription>{})), "[]");
}

// Cancels the two permitted differences in the UI object, then requires the rest to match the
// stored text exactly. A further difference between the forms, key order included, fails the final
// comparison.
TEST(ElementJson, UIFormDiffersOnlyInFloatParameterValueAndJsonType)
{
    P::ElementWriting const ui{P::ElementForm::UI, "inst"};
    for (auto const& row : kinds()) {
        auto const storedForm = write(row.element);
        auto uiForm = write(row.element, ui);
        auto const* parameter = std::get_if<0>(&row.element);
        auto const* property = std::get_if<1>(&row.element);
        if (parameter && std::holds_alternative<E::FloatParameterDescriptor>(*parameter)) {
            // 0.5 is the normalised value of the "cut" row, the float parameter in the table.
            // Another such row with a different normalised value would need this expectation to
            // change.
            EXPECT_EQ(uiForm.at("value"), json::value(0.5));
            // Assigning to an existing key replaces its value in place, so the key order stays as
            // the UI writer produced it.
            uiForm["value"] = storedForm.at("value");
        }
        if (property && std::holds_alternative<E::JSONPropertyDescriptor>(*property)) {
            EXPECT_EQ(uiForm.at("type"), "object");
            uiForm["type"] = "json";
        }
        EXPECT_EQ(text(uiForm), text(storedForm));
    }
    // No normalised value is given here, as is also the case after reading a stored float
    // parameter.
    E::ParameterDescription const withoutNormalised = E::FloatParameterDescriptor(
        "f", "F", std::nullopt, E::DenormalisedValue<float>(1.0f), {}, {}, "", "", "", "");
    // The UI form needs the normalised value and does not fall back to the denormalised one, so a
    // descriptor read from storage must be given one before it is written for the UI.
    EXPECT_THROW(P::toJson(withoutNormalised, ui), std::bad_optional_access);
}

TEST(ElementJson, DeepJsonPropertiesReadWriteAndReadAgain)
{
    // Deeper than boost.json's default of 32 levels, well inside the document limit.
    std::string const deep = std::string(600, '[') + "1" + std::string(600, ']');
    // The enclosing object adds one level to the 600 arrays, which makes 601. Each step that
    // parses or serialises the value has to cope with that depth.
    auto const document = Vesk::Json::parseDocument(
        std::string(R"({"propertyID":"j","propertyName":"J","type":"json","value":)") + deep + "}");
    auto const property = P::fromJsonDetail::fromJson<E::PropertyDescription, 1>(document);
    // The input has no spaces and a plain 1, so it is already compact and must be held character
    // for character.
    EXPECT_EQ(std::get<E::JSONPropertyDescriptor>(property).value, deep);
    // Goes through text again, since the writer has to turn the held string back into nested JSON,
    // which is a separate place where a depth limit could apply.
    auto const again = P::fromJsonDetail::fromJson<E::PropertyDescription, 1>(
        Vesk::Json::parseDocument(text(P::toJson(property))));
    EXPECT_EQ(again, property);

    // A stored text that is no JSON at all cannot be written.
    E::PropertyDescription const broken = E::JSONPropertyDescriptor{"j", "J", "{"};
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test:
    // the failure must come from Boost.JSON, while the exact message stays open. The held text is
    // parsed when writing, so a lone brace goes unnoticed until then.
    EXPECT_EQ(outcome([&] { P::toJson(broken); }).rfind("boost.json: ", 0), 0u);
}

TEST(ElementJson, NonFiniteFloatsAreWrittenAsFiniteNumbersWithOneWarningEach)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The missing normalised value is no obstacle here, because the stored form does not use it.
    E::ParameterDescription const parameter = E::FloatParameterDescriptor(
        "cut", "Cutoff", std::nullopt, E::DenormalisedValue<float>(nan), E::DenormalisedValue<float>(-inf),
        E::DenormalisedValue<float>(inf), "", "", "", "");
    // Must exist before the write, as the warnings are emitted during it.
    PersistencyTesting::LogCapture log;
    auto const written = text(P::toJson(parameter, {P::ElementForm::Stored, "synth 1"}));
    EXPECT_EQ(written,
              R"({"parameterID":"cut","parameterName":"Cutoff","type":"float","value":0E0,"min":-3.4028234663852886E38,"max":3.4028234663852886E38,"displayMin":"","displayMax":"","unit":"","displayValue":""})");
    // One warning per replaced number, in the order the keys are written: value, min, max. Each
    // names the key, the element's identifier and the instance passed in the writing, and quotes
    // the replacement exactly as it appears in the JSON.
    EXPECT_EQ(log.text(), "WARN: Non-finite number nan in \"value\" of 'cut' of instance 'synth 1' written as 0E0\n"
                          "WARN: Non-finite number -inf in \"min\" of 'cut' of instance 'synth 1' written as "
                          "-3.4028234663852886E38\n"
                          "WARN: Non-finite number inf in \"max\" of 'cut' of instance 'synth 1' written as "
                          "3.4028234663852886E38\n");
    // Our reader reads it back, to finite floats.
    auto const back = std::get<E::FloatParameterDescriptor>(
        P::fromJsonDetail::fromJson<E::ParameterDescription, 1>(Vesk::Json::parseDocument(written)));
    EXPECT_EQ(back.value.value, 0.0f);
    // The long decimal is the largest float widened to double, so narrowing it again gives
    // precisely that float and not infinity.
    EXPECT_EQ(back.min.value, -std::numeric_limits<float>::max());
    EXPECT_EQ(back.max.value, std::numeric_limits<float>::max());

    // The UI form substitutes without a word.
    PersistencyTesting::LogCapture quiet;
    // The initialiser order is minimum, maximum, value, so all three numbers of this property are
    // non-finite. What is checked is the silence of the log, not the substituted numbers.
    P::toJson(E::PropertyDescription(E::RangePropertyDescriptor<float>{"p", "P", "", nan, nan, inf}),
              {P::ElementForm::UI, "x"});
    EXPECT_EQ(quiet.text(), "");

    // An independent strict reader: Python's json module with its NaN and
    // Infinity extension turned into an error.
    if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";
    // Reached when the probe for Python succeeded. Skipping returns from the test, but the
    // expectations before it have already run and any failure among them still counts.
    auto const file = std::string(::testing::TempDir()) + "nonfinite.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it. A named stream would have to be closed explicitly.
    std::ofstream(file) << written;
    // The script sits in single quotes for the shell, so its own strings use double quotes. Python
    // calls parse_constant for NaN, Infinity and -Infinity; raising there ends the script with a
    // nonzero status, as does a number that differs from the expected one.
    std::string const check = "python3 -c 'import json,sys\n"
                              "def refuse(t): raise ValueError(t)\n"
                              "v=json.load(open(sys.argv[1]),parse_constant=refuse)\n"
                              "sys.exit(0 if v[\"value\"]==0 and v[\"max\"]==3.4028234663852886e38 and "
                              "v[\"min\"]==-v[\"max\"] else 1)' " +
                              file;
    EXPECT_EQ(std::system(check.c_str()), 0);
    // The expectation above does not stop the test, so the file is removed even when the check
    // fails.
    std::remove(file.c_str());
}

} // namespace
