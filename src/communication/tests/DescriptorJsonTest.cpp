/*
 * Checks the JSON that the communication writers produce for the UI, both against golden texts and
 * against the persistency writers' stored form. One table of parameters, properties and
 * observables feeds two tests: the first compares the two forms and the second reads the UI form
 * back with the stored readers. The rest covers module kinds, pins, control signals, whole
 * instances, the CC table and embedded JSON documents. Comparisons are mostly made on serialised
 * text, so key order and number format count as well as values. A shared sample instance and its
 * golden text serve the instance tests.
 */
#include "communication/DescriptorJson.h"

#include "Persistency/DescriptorJson.h"
#include "Persistency/InstanceJson.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace json = boost::json;
namespace E = Vesk::Engine;
namespace P = Vesk::Persistency;
namespace C = Vesk::communication;

/// A golden text as the writers would print it: parsed, then serialised, so
/// that the golden may use plain numbers while keys keep their order (a float
/// is a double: 20.0, never 20).
std::string golden(std::string_view text)
{
    // A golden 20.0 parses as a double and prints as 2E1, just as a written float does. A golden
    // 20 would parse as an integer, print as 20 and fail the comparison.
    return json::serialize(json::parse(text));
}

// A json::object converts to the parameter type, so objects, arrays and single values can all be
// passed.
std::string text(json::value const& value)
{
    return json::serialize(value);
}

/// The message of the std::invalid_argument the call throws, else "no refusal".
template <typename Call>
std::string refusal(Call const& call)
{
    // Just std::invalid_argument is turned into text. Another exception type passes through and
    // fails the test, so a refusal for a different reason is not mistaken for the expected one.
    try {
        call();
    } catch (std::invalid_argument const& error) {
        return error.what();
    }
    return "no refusal";
}

// Boost.JSON objects iterate in insertion order, so comparing two of these lists checks the order
// of the keys as well as their presence.
std::vector<std::string> keysOf(json::object const& object)
{
    std::vector<std::string> keys;
    for (auto const& member : object)
        keys.emplace_back(member.key());
    return keys;
}

using Element = std::variant<E::ParameterDescription, E::PropertyDescription, E::ObservableDescription>;

// The visitor picks the overload for the alternative held, so one table can mix parameters,
// properties and observables. The overloads must share a return type, as std::visit requires.
json::object writeUI(Element const& element)
{
    return std::visit([](auto const& description) { return C::toJson(description); }, element);
}

json::object writeStored(Element const& element)
{
    return std::visit([](auto const& description) { return P::toJson(description); }, element);
}

// The sample holds 2000 as its denormalised value and takes the normalised one from the caller.
// The UI form shows the normalised value and the stored form the denormalised one, so the two can
// be told apart. Passing nullopt makes a parameter that the UI writer cannot write.
E::FloatParameterDescriptor cutoff(std::optional<E::NormalisedValue> normalised)
{
    return {"cut",  "Cutoff", normalised, E::DenormalisedValue<float>(2000.0f), E::DenormalisedValue<float>(20.0f),
            E::DenormalisedValue<float>(20000.0f), "20 Hz", "20 kHz", "Hz", "2.00 kHz"};
}

// The value is an index into the options, so 1 stands for "Saw" and the display text has to agree
// with it.
E::EnumParameterDescriptor waveform()
{
    E::EnumParameterDescriptor d;
    d.parameterID = "wave";
    d.parameterName = "Wave";
    d.options = {"Sine", "Saw"};
    d.value = 1;
    d.displayValue = "Saw";
    return d;
}

// One element with its golden UI text. The last field steers both table tests: null means that the
// UI and stored forms are identical and that the stored reader can take the UI text.
struct ElementRow {
    char const* name;
    Element element;
    char const* ui;           ///< the UI object
    char const* storedChange; ///< the one key whose value the stored form writes differently, or null
};

// The table is built on the first call and kept, so the returned reference stays valid for both
// tests.
std::vector<ElementRow> const& elementRows()
{
    // Several rows sit at the edge of their type. The smallest int is spelled -2147483647 - 1
    // because 2147483648 does not fit an int. The enum property holds 4294967295, which would turn
    // negative if written as a signed int. The float property holds 0.1f, which widens to the
    // double 1.0000000149011612E-1, so the golden text carries those digits instead of 0.1. The
    // JSON properties must embed their document: the text [1,2] becomes an array and not a quoted
    // string.
    static std::vector<ElementRow> const rows{
        {"BoolParameter", E::ParameterDescription(E::BooleanParameterDescriptor{{"on", "On"}, true, "yes"}),
         R"({"parameterID":"on","parameterName":"On","type":"bool","value":true,"displayValue":"yes"})", nullptr},
        {"EnumParameter", E::ParameterDescription(waveform()),
         R"({"parameterID":"wave","parameterName":"Wave","type":"enum","value":1,"options":["Sine","Saw"],"displayValue":"Saw"})",
         nullptr},
        {"FloatParameterShowsItsNormalisedValue", E::ParameterDescription(cutoff(E::NormalisedValue(0.5f))),
         R"({"parameterID":"cut","parameterName":"Cutoff","type":"float","value":0.5,"min":20.0,"max":20000.0,"displayMin":"20 Hz","displayMax":"20 kHz","unit":"Hz","displayValue":"2.00 kHz"})",
         "value"},
        {"IntParameter",
         E::ParameterDescription(E::IntegerParameterDescriptor("st", "Steps", -3, -2147483647 - 1, 2147483647, "min",
                                                               "max", "st", "-3")),
         R"({"parameterID":"st","parameterName":"Steps","type":"int","value":-3,"min":-2147483648,"max":2147483647,"displayMin":"min","displayMax":"max","unit":"st","displayValue":"-3"})",
         nullptr},
        {"BoolProperty", E::PropertyDescription(E::BooleanPropertyDescriptor{"b", "B", false}),
         R"({"propertyID":"b","propertyName":"B","type":"bool","value":false})", nullptr},
        {"EnumProperty", E::PropertyDescription(E::EnumPropertyDescriptor{"e", "E", {"x", "y"}, 4294967295u}),
         R"({"propertyID":"e","propertyName":"E","type":"enum","value":4294967295,"options":["x","y"]})", nullptr},
        {"FloatProperty", E::PropertyDescription(E::RangePropertyDescriptor<float>{"f", "F", "dB", -1.5f, 1.0f, 0.1f}),
         R"({"propertyID":"f","propertyName":"F","type":"float","value":1.0000000149011612E-1,"min":-1.5,"max":1.0,"unit":"dB"})",
         nullptr},
        {"IntProperty", E::PropertyDescription(E::RangePropertyDescriptor<int>{"i", "I", "", 0, 10, 7}),
         R"({"propertyID":"i","propertyName":"I","type":"int","value":7,"min":0,"max":10,"unit":""})", nullptr},
        {"StringProperty", E::PropertyDescription(E::StringPropertyDescriptor{"s", "S", "say \"hi\""}),
         R"({"propertyID":"s","propertyName":"S","type":"string","value":"say \"hi\""})", nullptr},
        {"JsonPropertyIsAnObjectHoldingTheDocument", E::PropertyDescription(E::JSONPropertyDescriptor{"j", "J", "[1,2]"}),
         R"({"propertyID":"j","propertyName":"J","type":"object","value":[1,2]})", "type"},
        {"JsonPropertyHoldingAString", E::PropertyDescription(E::JSONPropertyDescriptor{"j", "J", R"("text")"}),
         R"({"propertyID":"j","propertyName":"J","type":"object","value":"text"})", "type"},
        {"FloatObservable",
         E::ObservableDescription(E::FloatObservableDescriptor(
             "lvl", "Level", E::NormalisedValue(0.25f), E::DenormalisedValue<float>(-6.0f),
             E::DenormalisedValue<float>(-60.0f), E::DenormalisedValue<float>(0.0f), "-60", "0", "dB", "-6 dB")),
         R"({"observableID":"lvl","observableName":"Level","type":"float","value":0.25,"min":-60.0,"max":0.0,"displayMin":"-60","displayMax":"0","unit":"dB","displayValue":"-6 dB"})",
         nullptr},
        {"IntObservable", E::ObservableDescription(E::IntegerObservableDescriptor("n", "N", 3, 0, 16, "0", "16", "", "3")),
         R"({"observableID":"n","observableName":"N","type":"int","value":3,"min":0,"max":16,"displayMin":"0","displayMax":"16","unit":"","displayValue":"3"})",
         nullptr},
        {"BoolObservable", E::ObservableDescription(E::BooleanObservableDescriptor("g", "Gate", true, "open")),
         R"({"observableID":"g","observableName":"Gate","type":"bool","value":true,"displayValue":"open"})", nullptr},
        {"MidiStateObservable",
         E::ObservableDescription(E::MidiStateObservableDescriptor("keys", "Keys", {{60, 100}, {255, 0}}, "2 notes")),
         R"({"observableID":"keys","observableName":"Keys","type":"midi-state","value":[[60,100],[255,0]],"displayValue":"2 notes"})",
         nullptr},
    };
    return rows;
}

TEST(ElementUIJson, EveryKindGivesItsGoldenObjectAndDiffersFromTheStoredFormOnlyWhereAllowed)
{
    for (auto const& row : elementRows()) {
        SCOPED_TRACE(row.name);
        auto const ui = writeUI(row.element);
        EXPECT_EQ(text(ui), golden(row.ui));

        auto const stored = writeStored(row.element);
        // Without an allowed difference the two texts must match byte for byte, and the steps
        // below do not apply.
        if (!row.storedChange) {
            EXPECT_EQ(text(ui), text(stored));
            continue;
        }
        // Apart from that one key, byte for byte the stored object.
        auto expected = ui;
        // Assigning to an existing key replaces its value in place, so the key order survives and
        // the text comparison still checks it.
        expected[row.storedChange] = stored.at(row.storedChange);
        EXPECT_EQ(text(expected), text(stored));
        // Guards the table itself: a row that names a key whose value is the same in both forms
        // fails here.
        EXPECT_NE(ui.at(row.storedChange), stored.at(row.storedChange));
    }
    // The stored form of the float parameter holds the denormalised value.
    EXPECT_EQ(text(P::toJson(E::ParameterDescription(cutoff(E::NormalisedValue(0.5f)))).at("value")), "2E3");
    // The same property is typed "object" for the UI and "json" in the stored form, which is why
    // both JSON rows name "type" as their difference.
    EXPECT_EQ(P::toJson(E::PropertyDescription(E::JSONPropertyDescriptor{"j", "J", "[1,2]"})).at("type"), "json");
}

TEST(ElementUIJson, SharedKindsReadBackWithTheStoredReaders)
{
    namespace D = P::fromJsonDetail;
    for (auto const& row : elementRows()) {
        // In these rows the differing key means something else to the stored reader, for example a
        // normalised 0.5 where it expects the denormalised 2000, so a round trip cannot hold.
        if (row.storedChange)
            continue;
        SCOPED_TRACE(row.name);
        // Going through text rather than passing the object on makes the reader see what a real
        // parse yields. Number kinds can change on the way: an unsigned 1 is parsed back as a
        // signed one.
        auto const value = json::parse(text(writeUI(row.element)));
        Element back;
        // The index follows the order of the alternatives in Element, so reordering that variant
        // means changing these branches too.
        if (row.element.index() == 0)
            back = D::fromJson<E::ParameterDescription, 1>(value);
        else if (row.element.index() == 1)
            back = D::fromJson<E::PropertyDescription, 1>(value);
        else
            back = D::fromJson<E::ObservableDescription, 1>(value);
        // The row is const and shared, so the expectation is adjusted on a copy. The float
        // observable row holds -6.0 there, which is set to 0.0 before the comparison.
        auto expected = row.element;
        // The stored form carries no denormalised value of a float observable.
        if (auto* observable = std::get_if<2>(&expected))
            if (auto* f = std::get_if<E::FloatObservableDescriptor>(observable))
                f->denormalisedValue = E::DenormalisedValue<float>(0.0f);
        EXPECT_EQ(back, expected);
    }
}

TEST(ElementUIJson, FailuresPassToTheCaller)
{
    // The UI form of a float parameter needs the normalised value, and its absence surfaces as the
    // optional's own exception.
    EXPECT_THROW(C::toJson(E::ParameterDescription(cutoff(std::nullopt))), std::bad_optional_access);
    // The property's text is parsed while it is written, so an unfinished document fails at this
    // point with Boost's parse error.
    EXPECT_THROW(C::toJson(E::PropertyDescription(E::JSONPropertyDescriptor{"j", "J", "{"})),
                 boost::system::system_error);
    // Deeper than boost.json's default of 32 levels: what the engine holds can be shown.
    std::string const deep = std::string(600, '[') + "1" + std::string(600, ']');
    // The depth of 600 is well above the 32 levels of the parser's default, so this fails if the
    // writer falls back to default parse options.
    auto const shown = C::toJson(E::PropertyDescription(E::JSONPropertyDescriptor{"j", "J", deep}));
    EXPECT_EQ(text(shown.at("value")), deep);
}

TEST(ElementUIJson, NonFiniteFloatsBecomeFiniteNumbers)
{
    // JSON has no notation for NaN or infinity. The writer is expected to turn NaN into 0 and an
    // infinity into the largest finite float with the same sign.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    auto const observable = C::toJson(E::ObservableDescription(E::FloatObservableDescriptor(
        "o", "O", E::NormalisedValue(nan), {}, E::DenormalisedValue<float>(-inf), E::DenormalisedValue<float>(inf), "",
        "", "", "")));
    EXPECT_EQ(observable.at("value"), json::value(0.0));
    // The limit is that of float, widened to double, and not the far larger limit of double.
    EXPECT_EQ(observable.at("min"), json::value(-double(std::numeric_limits<float>::max())));
    EXPECT_EQ(observable.at("max"), json::value(double(std::numeric_limits<float>::max())));
}

// The order is type, name, id, while the JSON puts the id first. Name and id are both plain
// strings, so swapping them still compiles.
E::ModulePinDescriptor pin(E::ModulePinType type, char const* name, char const* id)
{
    return {type, name, id};
}

TEST(ModuleUIJson, CategoriesAndPins)
{
    struct CategoryRow {
        unsigned category;
        char const* text;
    };
    // Values 3 to 6 share the text "io". Numbers past the known categories, here 7 and 4294967295,
    // give "other" instead of an exception, so an unknown category does not stop the list from
    // being sent.
    for (auto const& row : std::vector<CategoryRow>{{0, "instrument"},
                                                    {1, "audio-effect"},
                                                    {2, "midi-effect"},
                                                    {3, "io"},
                                                    {4, "io"},
                                                    {5, "io"},
                                                    {6, "io"},
                                                    {7, "other"},
                                                    {4294967295u, "other"}}) {
        E::ModuleDescriptor const kind("K", "Kind/K", E::ModuleCategory(row.category), {}, {});
        EXPECT_EQ(text(C::toJson(kind)), golden(std::string(R"({"name":"K","id":"Kind/K","category":")") + row.text +
                                                R"(","inputs":[],"outputs":[]})"))
            << row.category;
    }

    // Both modules are written as one list, which checks the order of modules and of pins. The
    // output module has pins on its input side alone, and its empty side must still appear as [].
    E::ModuleDescriptor const output("Audio Output", "Io/AudioOut", E::ModuleCategory::AudioOutput,
                                     {pin(E::ModulePinType::Audio, "Audio Input 1", "AI1"),
                                      pin(E::ModulePinType::Audio, "Audio Input 2", "AI2")},
                                     {});
    E::ModuleDescriptor const arpeggiator("Arp", "Midi/Arp", E::ModuleCategory::MidiEffect,
                                          {pin(E::ModulePinType::Midi, "MIDI In", "MI1")},
                                          {pin(E::ModulePinType::Midi, "MIDI Out", "MO1")});
    EXPECT_EQ(text(C::toJson(std::vector<E::ModuleDescriptor>{output, arpeggiator})),
              golden(R"([{"name":"Audio Output","id":"Io/AudioOut","category":"io","inputs":[)"
                     R"({"id":"AI1","name":"Audio Input 1","type":"AUDIO"},{"id":"AI2","name":"Audio Input 2","type":"AUDIO"}],)"
                     R"("outputs":[]},)"
                     R"({"name":"Arp","id":"Midi/Arp","category":"midi-effect",)"
                     R"("inputs":[{"id":"MI1","name":"MIDI In","type":"MIDI"}],)"
                     R"("outputs":[{"id":"MO1","name":"MIDI Out","type":"MIDI"}]}])"));
    EXPECT_EQ(text(C::toJson(std::vector<E::ModuleDescriptor>{})), "[]");
    EXPECT_EQ(text(C::toJson(std::vector<E::ModulePinDescriptor>{})), "[]");

    // The pin type the stored and UI forms have no text for.
    auto const signalPin = pin(E::ModulePinType::Signal, "Signal", "S1");
    // A signal pin has no text, and the refusal must reach the caller from each level that
    // contains pins: the pin itself, a list, a module kind and an instance.
    EXPECT_EQ(refusal([&] { C::toJson(signalPin); }), "Unknown pin type!");
    // The valid pin comes first to show that a list with one bad pin is refused as a whole and not
    // returned shortened.
    EXPECT_EQ(refusal([&] { C::toJson(std::vector<E::ModulePinDescriptor>{pin(E::ModulePinType::Audio, "a", "a"), signalPin}); }),
              "Unknown pin type!");
    EXPECT_EQ(refusal([&] { C::toJson(E::ModuleDescriptor("K", "K", {}, {}, {signalPin})); }), "Unknown pin type!");
    E::ModuleInstanceDescriptor instance;
    // The rest of the instance keeps its defaults, so the pin is the one thing that can be
    // refused.
    instance.inputs = {signalPin};
    EXPECT_EQ(refusal([&] { C::toJson(instance); }), "Unknown pin type!");
}

TEST(ModuleUIJson, ControlSignalTypes)
{
    struct SignalRow {
        unsigned type;
        char const* text;
    };
    // Types 0 to 3 have texts. Others, here 4 and 99, give an empty type instead of an exception,
    // unlike an unknown pin type.
    for (auto const& row : std::vector<SignalRow>{{0, "float"}, {1, "int"}, {2, "enum"}, {3, "bool"}, {4, ""}, {99, ""}}) {
        E::ParameterControlSignalDescriptor const signal{"lfo", "LFO", E::ParameterType(row.type)};
        EXPECT_EQ(text(C::toJson(signal)),
                  golden(std::string(R"({"parameterControlSignalID":"lfo","parameterControlSignalName":"LFO","type":")") +
                         row.text + "\"}"))
            << row.type;
    }
}

// Fills each list of an instance with at least one item and sets no annotation. The result must
// stay in step with synthGolden, which spells out the same data. The version is the largest 32-bit
// unsigned number, so writing it as a signed int would show.
E::ModuleInstanceDescriptor synthInstance()
{
    E::ModuleInstanceDescriptor d;
    d.moduleID = "Synth/Wave";
    d.instanceID = "synth 1";
    d.moduleName = "Wave Synth";
    d.moduleVersion = 4294967295u;
    d.parameters = {cutoff(E::NormalisedValue(0.5f)), waveform()};
    d.properties = {E::JSONPropertyDescriptor{"map", "Map", R"({"zones":[]})"}};
    d.parameterControlSignals = {{"env", "Envelope", E::ParameterType::Continuous}};
    d.observables = {E::BooleanObservableDescriptor("g", "Gate", false, "")};
    d.inputs = {pin(E::ModulePinType::Midi, "MIDI In", "MI1")};
    d.outputs = {pin(E::ModulePinType::Audio, "Out L", "AO1"), pin(E::ModulePinType::Audio, "Out R", "AO2")};
    return d;
}

// The closing brace is left off on purpose: a test appends "}" for a plain instance, or an
// annotation member and then the brace.
constexpr char synthGolden[] =
    R"({"moduleID":"Synth/Wave","instanceID":"synth 1","moduleName":"Wave Synth","moduleVersion":4294967295,)"
    R"("parameters":[{"parameterID":"cut","parameterName":"Cutoff","type":"float","value":0.5,"min":20.0,"max":20000.0,)"
    R"("displayMin":"20 Hz","displayMax":"20 kHz","unit":"Hz","displayValue":"2.00 kHz"},)"
    R"({"parameterID":"wave","parameterName":"Wave","type":"enum","value":1,"options":["Sine","Saw"],"displayValue":"Saw"}],)"
    R"("properties":[{"propertyID":"map","propertyName":"Map","type":"object","value":{"zones":[]}}],)"
    R"("parameterControlSignals":[{"parameterControlSignalID":"env","parameterControlSignalName":"Envelope","type":"float"}],)"
    R"("observables":[{"observableID":"g","observableName":"Gate","type":"bool","value":false,"displayValue":""}],)"
    R"("inputs":[{"id":"MI1","name":"MIDI In","type":"MIDI"}],)"
    R"("outputs":[{"id":"AO1","name":"Out L","type":"AUDIO"},{"id":"AO2","name":"Out R","type":"AUDIO"}])";

TEST(ModuleUIJson, InstanceObjects)
{
    // Not const, because the loop below sets annotations on this same instance.
    auto instance = synthInstance();
    auto const plain = C::toJson(instance);
    EXPECT_EQ(text(plain), golden(std::string(synthGolden) + "}"));
    // Ten keys without an annotation and eleven with one, so an absent annotation leaves no empty
    // member behind.
    EXPECT_EQ(plain.size(), 10u);
    // Signed and unsigned numbers print alike, so the kind has to be checked on the value itself.
    EXPECT_TRUE(plain.at("moduleVersion").is_uint64());
    // The stored instance has the same keys in the same order.
    EXPECT_EQ(keysOf(plain), keysOf(P::toJson(instance)));

    struct AnnotationRow {
        char const* annotation;
    };
    // The first row is a JSON null: an annotation that holds null is still present and must be
    // written. What decides is whether the any holds something, not what it holds.
    for (auto const& row : std::vector<AnnotationRow>{{"null"}, {R"({"x":1,"y":[true]})"}, {R"("note")"}}) {
        instance.annotation = boost::any(json::parse(row.annotation));
        auto const annotated = C::toJson(instance);
        EXPECT_EQ(text(annotated), golden(std::string(synthGolden) + R"(,"annotation":)" + row.annotation + "}"));
        EXPECT_EQ(annotated.size(), 11u);
        // The annotation must come last, since the golden text is extended at its end.
        EXPECT_EQ(keysOf(annotated).back(), "annotation");
    }

    // Sequences keep their order; an empty one is [].
    auto other = synthInstance();
    other.instanceID = "synth 2";
    other.annotation.reset();
    auto const list = C::toJson(std::vector<E::ModuleInstanceDescriptor>{other, synthInstance()});
    // Stops the test on a wrong size, because operator[] on the array is not range-checked.
    ASSERT_EQ(list.as_array().size(), 2u);
    EXPECT_EQ(list.as_array()[0].as_object().at("instanceID"), "synth 2");
    EXPECT_EQ(list.as_array()[1].as_object().at("instanceID"), "synth 1");
    EXPECT_EQ(text(C::toJson(std::vector<E::ModuleInstanceDescriptor>{})), "[]");
}

TEST(ModuleUIJson, InstanceDiffersFromTheStoredFormOnlyInPinsItemsAndSignalTypes)
{
    auto instance = synthInstance();
    // The sample's float parameter and JSON property are the items whose two forms differ.
    // Replacing them with kinds written alike lets the eight keys below be compared directly.
    instance.parameters = {waveform()};
    instance.properties = {E::StringPropertyDescriptor{"s", "S", "x"}};
    auto const ui = C::toJson(instance);
    auto const stored = P::toJson(instance);
    for (auto const* key : {"moduleID", "instanceID", "moduleName", "moduleVersion", "parameters", "properties",
                            "parameterControlSignals", "observables"})
        EXPECT_EQ(text(ui.at(key)), text(stored.at(key))) << key;
    // Pins are where the forms part: the stored one uses modulePinID and modulePinName, the UI one
    // id and name. The order and the type text are the same.
    EXPECT_EQ(text(stored.at("inputs")), golden(R"([{"modulePinID":"MI1","modulePinName":"MIDI In","type":"MIDI"}])"));
    EXPECT_EQ(text(ui.at("inputs")), golden(R"([{"id":"MI1","name":"MIDI In","type":"MIDI"}])"));

    // A control signal of an unknown kind: the stored form refuses, the page is shown "".
    instance.parameterControlSignals.push_back({"odd", "Odd", E::ParameterType(7)});
    EXPECT_EQ(refusal([&] { P::toJson(instance); }), "Unknown parameter type!");
    EXPECT_EQ(text(C::toJson(instance).at("parameterControlSignals").as_array().back()),
              golden(R"({"parameterControlSignalID":"odd","parameterControlSignalName":"Odd","type":""})"));

    // An item that cannot be written fails the whole instance.
    instance.parameters.push_back(cutoff(std::nullopt));
    EXPECT_THROW(C::toJson(instance), std::bad_optional_access);
}

TEST(ModuleUIJson, MappingKeysAndTheCcTableInByteOrder)
{
    EXPECT_EQ(text(C::toJson(E::ParameterMappingKey("synth 1", "cut"))),
              golden(R"({"instanceID":"synth 1","parameterID":"cut"})"));
    EXPECT_EQ(text(C::toJson(P::CcMap{})), "[]");

    // Mapped in another order; byte order puts upper case before lower case,
    // a prefix before its extensions and a UTF-8 lead byte after ASCII.
    P::CcMap table;
    // The letter t is no hex digit, so it ends the escape before it; a letter from a to f there
    // would be read as part of the escape.
    table.emplace(E::ParameterMappingKey("\xC3\xA9t\xC3\xA9", "a"), 1);
    table.emplace(E::ParameterMappingKey("b", "x"), 2);
    table.emplace(E::ParameterMappingKey("a", "cutoff"), 3);
    table.emplace(E::ParameterMappingKey("a", "Q"), 4);
    table.emplace(E::ParameterMappingKey("a", "cut"), 127);
    table.emplace(E::ParameterMappingKey("B", "x"), 255);
    auto const written = C::toJson(table);
    // The instance is compared first and the parameter second. Among instances, B (0x42) comes
    // before a (0x61), then b, then the lead byte 0xC3. Within a, Q precedes the lower-case names
    // and cut precedes cutoff. The CC numbers therefore appear as 255, 4, 127, 3, 2, 1. The last
    // line has the accented name as literal characters, so this source must be compiled as UTF-8.
    EXPECT_EQ(text(written), golden(R"([{"instanceID":"B","parameterID":"x","ccFunction":255},)"
                                    R"({"instanceID":"a","parameterID":"Q","ccFunction":4},)"
                                    R"({"instanceID":"a","parameterID":"cut","ccFunction":127},)"
                                    R"({"instanceID":"a","parameterID":"cutoff","ccFunction":3},)"
                                    R"({"instanceID":"b","parameterID":"x","ccFunction":2},)"
                                    R"({"instanceID":"été","parameterID":"a","ccFunction":1}])"));
    // Text cannot show whether a small number is unsigned, so each entry's kind is checked on the
    // value.
    for (auto const& entry : written.as_array())
        EXPECT_TRUE(entry.as_object().at("ccFunction").is_uint64());
}

TEST(ModuleUIJson, JsonStringsAreSentAsTheirDocuments)
{
    struct Row {
        char const* text;
        json::kind kind;
    };
    // Each kind of document keeps its kind. The third row matters most: a quoted "[1,2]" is a
    // string document and must stay a string, not be parsed a second time into an array.
    for (auto const& row : std::vector<Row>{{"[1,2]", json::kind::array},
                                            {R"({"a":{"b":null}})", json::kind::object},
                                            {R"("[1,2]")", json::kind::string},
                                            {"2.5", json::kind::double_},
                                            {"null", json::kind::null}}) {
        auto const value = C::toJson(E::JSONString{row.text});
        EXPECT_EQ(value.kind(), row.kind) << row.text;
        EXPECT_EQ(text(value), golden(row.text));
    }
    // With 1024 opening and 1024 closing brackets this is the deepest document the test expects to
    // be accepted.
    std::string const deep = std::string(1024, '[') + std::string(1024, ']');
    EXPECT_EQ(text(C::toJson(E::JSONString{deep})), deep);
    // Unfinished arrays, a second document after the first and a trailing comma are errors, so the
    // writer takes exactly one strict JSON document.
    for (auto const* bad : {"", "[1,", "{} {}", "[1,]"})
        EXPECT_THROW(C::toJson(E::JSONString{bad}), boost::system::system_error) << bad;
    // One more pair of brackets makes 1025 levels, which must be refused. Together with the
    // accepted text above, this fixes the limit at exactly 1024.
    EXPECT_THROW(C::toJson(E::JSONString{"[" + deep + "]"}), boost::system::system_error);
}

} // namespace
