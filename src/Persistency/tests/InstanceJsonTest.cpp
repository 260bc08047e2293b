/*
 * Checks how module instances are read from JSON in three format versions and written back in the
 * third. A complete base object is altered row by row and handed to the reader of each version,
 * and the outcome, either ok or the error text, is compared along with the logged lines. Later
 * tests look at the values: what the older versions leave out, what the typed getters accept, and
 * whether a written descriptor reads back the same. Error and log texts are compared in full, so
 * rewording one in the reader means changing it here too.
 */
#include "Persistency/InstanceJson.h"

#include "Persistency/Testing/Outcome.h"

#include <boost/any.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
namespace E = Vesk::Engine;
namespace P = Vesk::Persistency;
namespace D = Vesk::Persistency::fromJsonDetail;
using PersistencyTesting::outcome;
using PersistencyTesting::parse;
using PersistencyTesting::text;

using Reader = E::ModuleInstanceDescriptor (*)(json::value const&);
// The index is the version minus one: readers[0] reads version 1 and readers[2] version 3. The
// tests below index by position, so a new version belongs at the end, and the loop bound of 3 has
// to grow with it.
Reader const readers[] = {&D::fromJson<E::ModuleInstanceDescriptor, 1>, &D::fromJson<E::ModuleInstanceDescriptor, 2>,
                          &D::fromJson<E::ModuleInstanceDescriptor, 3>};

/// A complete version-3 object, with `changes` applied (a null value removes the key).
json::object instance(json::object const& changes = {})
{
    auto object = parse(R"({"moduleID":"Synth/Sig","instanceID":"sig1","moduleName":"Signal","moduleVersion":4,
        "parameters":[{"parameterID":"on","parameterName":"On","type":"bool","value":true}],
        "properties":[{"propertyID":"s","propertyName":"S","type":"string","value":"x"}],
        "parameterControlSignals":[{"parameterControlSignalID":"lfo","parameterControlSignalName":"LFO","type":"float"}],
        "observables":[{"observableID":"g","observableName":"G","type":"bool","value":false,"displayValue":""}],
        "inputs":[{"modulePinID":"MI1","modulePinName":"Midi In","type":"MIDI"}],
        "outputs":[{"modulePinID":"AO1","modulePinName":"Out","type":"AUDIO"}]})")
                      .as_object();
    // Values replace whole keys, with no merging into lists: a row that gives its own inputs loses
    // the Midi In pin. A key that the base lacks is added. Because null means removal, this route
    // cannot produce a key that is present with a null value.
    for (auto const& [key, value] : changes) {
        if (value.is_null())
            object.erase(key);
        else
            object[key] = value;
    }
    return object;
}

TEST(InstanceJson, VersionsReadTheirKeysAndFailAtTheFirstBadOne)
{
    std::string const ok = "ok";
    auto const none = json::value(nullptr);
    struct Row {
        json::object changes;
        std::string v1, v2, v3;        // outcome of each version's reader
        std::string v1Log;             // what version 1 logs
    };
    // Version 1 is the lenient one: a missing name, pin list or signal list is logged and reading
    // goes on, where versions 2 and 3 throw. With parameterControlSignals and outputs both gone it
    // logs two lines and succeeds, while the others stop at the signals. A bad element inside a
    // pin or signal list that is present fails in version 1 too. The observables matter to version
    // 3 alone.
    std::vector<Row> const rows{
        {{}, ok, ok, ok, ""},
        {{{"moduleName", none}}, ok, "invalid_argument: No moduleName present or not a string!",
         "invalid_argument: No moduleName present or not a string!", "ERROR: No module name present or not a string!\n"},
        {{{"moduleName", 5}}, ok, "invalid_argument: No moduleName present or not a string!",
         "invalid_argument: No moduleName present or not a string!", "ERROR: No module name present or not a string!\n"},
        // The first of two bad keys is the one reported.
        {{{"moduleName", none}, {"parameters", none}}, "invalid_argument: No parameters present or not an array!",
         "invalid_argument: No moduleName present or not a string!",
         "invalid_argument: No moduleName present or not a string!", "ERROR: No module name present or not a string!\n"},
        {{{"moduleID", 1}}, "invalid_argument: No moduleID present or not a string!",
         "invalid_argument: No moduleID present or not a string!",
         "invalid_argument: No moduleID present or not a string!", ""},
        {{{"instanceID", none}}, "invalid_argument: No instanceID present or not a string!",
         "invalid_argument: No instanceID present or not a string!",
         "invalid_argument: No instanceID present or not a string!", ""},
        {{{"inputs", json::object{}}}, ok, "invalid_argument: No inputs present or not an array!",
         "invalid_argument: No inputs present or not an array!", "ERROR: Instance sig1 has no inputs field.\n"},
        {{{"parameterControlSignals", none}, {"outputs", none}}, ok,
         "invalid_argument: No parameterControlSignals present or not an array!",
         "invalid_argument: No parameterControlSignals present or not an array!",
         "ERROR: Instance sig1 has no parameterControlSignals field.\nERROR: Instance sig1 has no outputs field.\n"},
        {{{"observables", none}}, ok, ok, "invalid_argument: No observables present or not an array!", ""},
        {{{"observables", 1}}, ok, ok, "invalid_argument: No observables present or not an array!", ""},
        // Module versions: the unsigned getter, then boost.json's exactness.
        {{{"moduleVersion", none}}, ok, "invalid_argument: No moduleVersion present or not an integer!",
         "invalid_argument: No moduleVersion present or not an integer!", ""},
        {{{"moduleVersion", "2"}}, ok, "invalid_argument: No moduleVersion present or not an integer!",
         "invalid_argument: No moduleVersion present or not an integer!", ""},
        {{{"moduleVersion", true}}, ok, "invalid_argument: No moduleVersion present or not an integer!",
         "invalid_argument: No moduleVersion present or not an integer!", ""},
        {{{"moduleVersion", 2.0}}, ok, ok, ok, ""},
        {{{"moduleVersion", 2.5}}, ok, "boost.json: not exact", "boost.json: not exact", ""},
        {{{"moduleVersion", -1}}, ok, "boost.json: not exact", "boost.json: not exact", ""},
        {{{"moduleVersion", 4294967296}}, ok, "boost.json: not exact", "boost.json: not exact", ""},
        {{{"moduleVersion", 4294967295u}}, ok, ok, ok, ""},
        // Pins and control signals: their own texts, else boost.json's errors.
        {{{"inputs", parse(R"([{"modulePinID":"a","modulePinName":"A","type":"audio"}])")}},
         "invalid_argument: Unknown pin type!", "invalid_argument: Unknown pin type!",
         "invalid_argument: Unknown pin type!", ""},
        {{{"outputs", parse(R"([{"modulePinID":"a","modulePinName":"A"}])")}}, "boost.json: no referenced value",
         "boost.json: no referenced value", "boost.json: no referenced value", ""},
        {{{"outputs", parse(R"([{"modulePinID":"a","modulePinName":7,"type":"AUDIO"}])")}},
         "boost.json: value is not a string", "boost.json: value is not a string", "boost.json: value is not a string",
         ""},
        {{{"inputs", parse("[5]")}}, "boost.json: value is not an object", "boost.json: value is not an object",
         "boost.json: value is not an object", ""},
        {{{"parameterControlSignals", parse(R"([{"parameterControlSignalID":"a","parameterControlSignalName":"A","type":"Float"}])")}},
         "invalid_argument: Unknown parameter type!", "invalid_argument: Unknown parameter type!",
         "invalid_argument: Unknown parameter type!", ""},
        {{{"parameterControlSignals", parse(R"([{"parameterControlSignalName":"A","type":"int"}])")}},
         "boost.json: no referenced value", "boost.json: no referenced value", "boost.json: no referenced value", ""},
        // Element failures pass through unchanged.
        {{{"parameters", parse(R"([{"parameterID":"p","parameterName":"P","type":"Float","value":1}])")}},
         "invalid_argument: Unkown parameter type: Float", "invalid_argument: Unkown parameter type: Float",
         "invalid_argument: Unkown parameter type: Float", ""},
        {{{"observables", parse(R"([{"observableID":"o","observableName":"O"}])")}}, ok, ok,
         "boost.json: no referenced value", ""},
    };
    for (auto const& row : rows) {
        json::value const value = instance(row.changes);
        std::string const expected[] = {row.v1, row.v2, row.v3};
        for (int version = 0; version < 3; ++version) {
            PersistencyTesting::LogCapture log;
            EXPECT_EQ(outcome([&] { readers[version](value); }), expected[version])
                << "version " << version + 1 << ": " << text(value);
            // Versions 2 and 3 must stay silent even when they fail, as their errors travel in the
            // exception. Version 1 logs because it carries on after a problem that stops the
            // others.
            EXPECT_EQ(log.text(), version == 0 ? row.v1Log : "") << "version " << version + 1 << ": " << text(value);
        }
    }
    for (auto const reader : readers)
        EXPECT_EQ(outcome([&] { reader(parse("[]")); }),
                  "invalid_argument: Module Instance must be converted from JSON object!");
    // Called directly because inside an instance a list of the wrong kind is caught sooner, by the
    // getter with a message naming the key, or in version 1 by the log line.
    EXPECT_EQ(outcome([] { P::fromJson<std::vector<E::ModulePinDescriptor>, 1>(parse("{}")); }),
              "invalid_argument: Vector must convert from JSON array!");
    EXPECT_EQ(outcome([] { P::fromJson<std::vector<E::ParameterControlSignalDescriptor>, 1>(parse("1")); }),
              "invalid_argument: Vector must convert from JSON array!");
}

TEST(InstanceJson, VersionsOneAndTwoIgnoreWhatTheyDoNotKnow)
{
    // The observables stay in the object, so an empty list below means the reader passed over data
    // that was there. The unknown key is given to version 3 as well, which also reads on.
    auto const value = json::value(instance({{"moduleVersion", 7}, {"unknown", "x"}}));
    auto const v1 = readers[0](value);
    // Version 1 reports 1 although the key says 7, which fits the rows above where a negative,
    // fractional or text moduleVersion still reads as ok.
    EXPECT_EQ(v1.moduleVersion, 1u);
    EXPECT_TRUE(v1.observables.empty());
    auto const v2 = readers[1](value);
    EXPECT_EQ(v2.moduleVersion, 7u);
    EXPECT_TRUE(v2.observables.empty());
    auto const v3 = readers[2](value);
    EXPECT_EQ(v3.observables.size(), 1u);
    // The fields go in the order type, name, identifier, unlike the JSON, where the type comes
    // last. For the control signals the type is last in both, and the JSON word float becomes
    // Continuous.
    EXPECT_EQ(v3.inputs, (std::vector<E::ModulePinDescriptor>{{E::ModulePinType::Midi, "Midi In", "MI1"}}));
    EXPECT_EQ(v3.parameterControlSignals,
              (std::vector<E::ParameterControlSignalDescriptor>{{"lfo", "LFO", E::ParameterType::Continuous}}));
}

TEST(InstanceJson, TypedGetters)
{
    auto const object = parse(R"({"s":"text","a":[1],"n":3,"d":3.0,"f":3.5,"neg":-1,"big":4294967296,"b":true,"z":null})")
                            .as_object();
    // The first three columns are outcomes of getters that throw; the last is a returned value, as
    // the optional getter is expected not to throw for these keys.
    struct Row {
        char const* key;
        std::string asString, asArray, asUnsigned;
        std::optional<std::string> optional;
    };
    // The unsigned getter fails in two ways. A value that is not a number, such as true, gets the
    // getter's own text naming the key. A number that does not convert without loss gets the not
    // exact error of Boost.JSON: 3.5, -1, or 4294967296, which is one more than 32 unsigned bits
    // can hold. A whole number written as 3.0 passes.
    std::vector<Row> const rows{
        {"s", "ok", "invalid_argument: No s present or not an array!", "invalid_argument: No s present or not an integer!",
         "text"},
        {"a", "invalid_argument: No a present or not a string!", "ok", "invalid_argument: No a present or not an integer!",
         std::nullopt},
        {"n", "invalid_argument: No n present or not a string!", "invalid_argument: No n present or not an array!", "ok",
         std::nullopt},
        {"d", "invalid_argument: No d present or not a string!", "invalid_argument: No d present or not an array!", "ok",
         std::nullopt},
        {"f", "invalid_argument: No f present or not a string!", "invalid_argument: No f present or not an array!",
         "boost.json: not exact", std::nullopt},
        {"neg", "invalid_argument: No neg present or not a string!", "invalid_argument: No neg present or not an array!",
         "boost.json: not exact", std::nullopt},
        {"big", "invalid_argument: No big present or not a string!", "invalid_argument: No big present or not an array!",
         "boost.json: not exact", std::nullopt},
        {"b", "invalid_argument: No b present or not a string!", "invalid_argument: No b present or not an array!",
         "invalid_argument: No b present or not an integer!", std::nullopt},
        {"z", "invalid_argument: No z present or not a string!", "invalid_argument: No z present or not an array!",
         "invalid_argument: No z present or not an integer!", std::nullopt},
        {"missing", "invalid_argument: No missing present or not a string!",
         "invalid_argument: No missing present or not an array!",
         "invalid_argument: No missing present or not an integer!", std::nullopt},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(outcome([&] { D::get<std::string>(object, row.key); }), row.asString) << row.key;
        EXPECT_EQ(outcome([&] { D::get<json::array>(object, row.key); }), row.asArray) << row.key;
        EXPECT_EQ(outcome([&] { D::get<std::uint32_t>(object, row.key); }), row.asUnsigned) << row.key;
        // Runs outside outcome(), so an exception would fail the test. A wrong kind, a null and a
        // missing key give the same nullopt, which means a caller of this getter cannot tell a bad
        // value from an absent one.
        EXPECT_EQ(D::get<std::optional<std::string>>(object, row.key), row.optional) << row.key;
    }
    EXPECT_EQ(D::get<std::string>(object, "s"), "text");
    EXPECT_EQ(D::get<json::array>(object, "a"), json::array{1});
    EXPECT_EQ(D::get<std::uint32_t>(object, "d"), 3u);
}

TEST(InstanceJson, WritesVersionThreeAndReadsBackEqualWithTheAnnotationUnchanged)
{
    // The empty text stands for no annotation at all, while the text null is an annotation whose
    // value is JSON null. The two must stay apart through reading and writing.
    for (char const* annotation : {"", "null", R"({"x":[1,"y"],"z":{}})", "\"label\"", "0.5"}) {
        auto source = instance();
        // Set directly and not through the changes of instance(), which would take the null
        // annotation as a request to remove the key.
        if (*annotation)
            source["annotation"] = parse(annotation);
        auto const descriptor = readers[2](source);
        EXPECT_EQ(descriptor.annotation.has_value(), *annotation != '\0');
        auto const written = P::toJson(descriptor);
        // Keys in the fixed order, the annotation last and only when present.
        std::vector<std::string> keys;
        // Iteration over a Boost.JSON object follows insertion order here, so the comparison below
        // checks the order of writing as well as the set of keys.
        for (auto const& entry : written)
            keys.emplace_back(entry.key());
        std::vector<std::string> expected{"moduleID", "instanceID", "moduleName", "moduleVersion", "parameters",
                                          "properties", "parameterControlSignals", "observables", "inputs", "outputs"};
        if (*annotation)
            expected.emplace_back("annotation");
        EXPECT_EQ(keys, expected);
        auto const back = readers[2](parse(text(written)));
        // Compared as text because the annotation sits in a boost::any, which has no equality of
        // its own.
        EXPECT_EQ(text(P::toJson(back)), text(written)) << annotation;
        // The cast also fixes the stored type: it throws if the reader puts anything but a
        // json::value in the any. Without an annotation the optional is empty and must not be
        // dereferenced.
        if (*annotation) {
            EXPECT_EQ(boost::any_cast<json::value const&>(*back.annotation), parse(annotation));
        }
    }
    // Element order survives in every list.
    auto many = instance({{"inputs", parse(R"([{"modulePinID":"b","modulePinName":"B","type":"AUDIO"},
                                              {"modulePinID":"a","modulePinName":"A","type":"MIDI"}])")}});
    // The identifiers come as b then a, so a reader that sorted them would be caught.
    auto const read = readers[2](many);
    ASSERT_EQ(read.inputs.size(), 2u);
    EXPECT_EQ(read.inputs[0].modulePinID, "b");
    EXPECT_EQ(read.inputs[1].modulePinID, "a");
}

TEST(InstanceJson, PinAndSignalWritersRefuseUnknownTypes)
{
    EXPECT_EQ(text(P::toJson(E::ModulePinDescriptor{E::ModulePinType::Audio, "Out", "AO1"})),
              R"({"modulePinID":"AO1","modulePinName":"Out","type":"AUDIO"})");
    EXPECT_EQ(text(P::toJson(E::ParameterControlSignalDescriptor{"s", "S", E::ParameterType::Boolean})),
              R"({"parameterControlSignalID":"s","parameterControlSignalName":"S","type":"bool"})");
    // Signal exists as a pin type in memory, but the writer has no JSON name for it, so it must
    // throw and not produce text with a made-up type.
    EXPECT_EQ(outcome([] { P::toJson(E::ModulePinDescriptor{E::ModulePinType::Signal, "S", "s"}); }),
              "invalid_argument: Unknown pin type!");
    EXPECT_EQ(outcome([] { P::toJson(E::ParameterControlSignalDescriptor{"s", "S", E::ParameterType(4)}); }),
              "invalid_argument: Unknown parameter type!");
}

} // namespace
