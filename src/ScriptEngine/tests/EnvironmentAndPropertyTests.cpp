/*
 * Tests what travels along with a script: environment variables, whose string values are Lua
 * expressions evaluated into a read-only table called instance, and the JSON property that carries
 * the script, its version and those variables. The first tests load variables into a bare Lua
 * state and then through the declaration pass, covering what expressions can reach and what
 * happens when one fails. The later ones cover how the property's version decides which fields are
 * read, and how parameter values pass from an old set to a new one.
 */
#include "LuaTestSupport.h"

#include "ScriptEngine/EnvironmentVariables.h"
#include "ScriptEngine/ScriptProperty.h"
#include "ScriptEngine/ScriptableAttributes.h"

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>

#include <boost/system/system_error.hpp>

using namespace Vesk::ScriptEngine;
using namespace Vesk::Engine;
using Vesk::ScriptEngine::testing::TestState;
using ::testing::HasSubstr;

namespace
{
// Builds the variables from JSON text, whose top level must be an object. The parsed object is
// handed over through the unique_ptr, so the result owns it.
EnvironmentVariables variables(const char* json)
{
    return EnvironmentVariables(std::make_unique<boost::json::object>(boost::json::parse(json).as_object()));
}

TEST(EnvironmentVariables, EntriesEvaluateIntoInstance)
{
    TestState s;
    s.view.set("types", 7); // published before instance in the declaration pass
    // A text value needs Lua quotes inside the JSON quotes, as in "'lead'", because the content is
    // evaluated as code. The kind entry yields the 7 set above, which shows that expressions see
    // the state's types.
    variables(R"({"gain": "0.5", "name": "'lead'", "list": "{1, 2, 3}", "empty": "", "count": 3,
                  "pi": "math.pi", "kind": "types", "loader": "load", "globals": "_G", "meta": "getmetatable",
                  "two words": "1 + 1"})")
        .loadIntoState(s.view);
    // Results are read by position from 0. The key 'two words' is no Lua identifier and is reached
    // with brackets; its expression gives 2.
    CallResult r = s.run("return instance.gain, instance.name, #instance.list, instance.list[3], instance.empty,"
                         " instance.count, instance.pi == math.pi, instance.kind, instance['two words'],"
                         " instance.loader, instance.globals, instance.meta");
    ASSERT_TRUE(r.valid()) << errorOf(r).message;
    EXPECT_EQ(r.get<double>(0), 0.5);
    EXPECT_EQ(r.get<std::string>(1), "lead");
    EXPECT_EQ(r.get<std::int64_t>(2), 3);
    EXPECT_EQ(r.get<std::int64_t>(3), 3);
    EXPECT_EQ(lua_type(s.L, r.index(4)), LUA_TNIL);
    EXPECT_EQ(lua_type(s.L, r.index(5)), LUA_TNIL); // a JSON number is skipped
    EXPECT_EQ(r.get<bool>(6), true);
    EXPECT_EQ(r.get<std::int64_t>(7), 7);
    EXPECT_EQ(r.get<std::int64_t>(8), 2);
    // Expressions run in their own environment: the base library's escapes
    // are not reachable from content.
    for (int k : {9, 10, 11})
        EXPECT_EQ(lua_type(s.L, r.index(k)), LUA_TNIL) << k;

    // The table is closed to the script once loaded: assigning even to an existing entry raises an
    // error.
    EXPECT_EQ(s.failure("instance.gain = 1").message, "test:1: Cannot overwrite \"gain\" in readonly table \"instance\"");
}

// Loading is all or nothing: when one expression fails, the error is thrown and instance keeps its
// earlier value.
TEST(EnvironmentVariables, FailingExpressionsPublishNothing)
{
    // The error texts show that an expression is compiled with "return " in front. An entry cannot
    // refer to another through instance, so b fails although a is fine. The last literal needs its
    // own delimiter because its text contains a parenthesis followed by a quote.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"x": "1 +"})", "lua: syntax error: [string \"return 1 +\"]:1:"},
        {R"({"x": "undefined.field"})", "lua: runtime error: [string \"return undefined.field\"]:1: attempt to index"},
        {R"({"a": "1", "b": "instance.a"})", "lua: runtime error:"},
        {R"j({"x": "load('\\27Lua')"})j", "lua: runtime error:"},
    };
    for (auto [json, part] : cases)
    {
        TestState s;
        // A marker value: if a failed load replaced instance, the check after the catch would no
        // longer find 5.
        s.view.set("instance", 5);
        try
        {
            variables(json).loadIntoState(s.view);
            ADD_FAILURE() << json << " accepted";
        }
        catch (const ScriptError& e)
        {
            EXPECT_THAT(e.what(), HasSubstr(part)) << json;
        }
        EXPECT_EQ(s.view.get<std::int64_t>("instance"), 5) << json;
    }
}

// The variables are in place before the script runs, so they can serve as arguments; here
// instance.low is the minimum.
TEST(EnvironmentVariables, DeclarationPassSeesThemAndFailsOnBadOnes)
{
    auto a = ScriptableAttributes("assert(instance.low == 0.25 and instance.pi == math.pi)\n"
                                  "parameters.add('P', 'p', types.Continuous, instance.low, 1)",
                                  variables(R"({"low": "0.25", "pi": "math.pi", "kind": "types.Gain"})"), true, 3);
    ASSERT_TRUE(a.ok) << a.errorMessage;
    EXPECT_EQ(a.parameters->size(), 1u);
    // A bad expression makes the constructor throw, whereas an error in the script itself is
    // reported through ok and errorMessage.
    EXPECT_THROW(ScriptableAttributes("", variables(R"({"x": "1 +"})"), true, 3), ScriptError);
}

TEST(EnvironmentVariables, CopiesAreDeep)
{
    EnvironmentVariables v = variables(R"({"a": "1"})");
    boost::json::object copy = v.getObject();
    copy["a"] = "2";
    EXPECT_EQ(v.getObject().at("a"), "1");
    // The update takes over the values as they are now; changing copy to "3" afterwards must leave
    // the stored "2" alone.
    v.updateTable(copy);
    copy["a"] = "3";
    EXPECT_EQ(v.getObject().at("a"), "2");
}

TEST(ScriptProperty, Parsing)
{
    using ScriptProperty::parseScriptPropertyChange;
    struct Case
    {
        const char* json;
        std::uint32_t version;
        std::uint32_t api;
        // How many environment variables the result should hold.
        std::size_t variables;
    };
    // The version decides what is read. Below 2 the variables are ignored, so version 1 yields
    // none; below 3 scriptApiVersion is ignored and stays 2, which is also the value when it is
    // absent. 3.0 passes as a whole number, 4294967295 is the largest 32-bit version, and an API
    // version of 7 is passed on as given.
    const Case accepted[] = {
        {R"({"version": 1, "script": "x", "environmentVariables": {"a": "1"}, "scriptApiVersion": 3})", 1, 2, 0},
        {R"({"version": 0, "script": "x"})", 0, 2, 0},
        {R"({"version": 2, "script": "x", "environmentVariables": {"a": "1"}, "scriptApiVersion": 3})", 2, 2, 1},
        {R"({"version": 3, "script": "x", "environmentVariables": {}})", 3, 2, 0},
        {R"({"version": 3.0, "script": "x", "environmentVariables": {}, "scriptApiVersion": 3})", 3, 3, 0},
        {R"({"version": 4294967295, "script": "x", "environmentVariables": {}, "scriptApiVersion": 7})", 4294967295u, 7,
         0},
    };
    for (const auto& c : accepted)
    {
        auto d = parseScriptPropertyChange(JSONString{c.json});
        EXPECT_EQ(d.script, "x") << c.json;
        EXPECT_EQ(d.version, c.version) << c.json;
        EXPECT_EQ(d.scriptApiVersion, c.api) << c.json;
        EXPECT_EQ(d.environmentVariables.size(), c.variables) << c.json;
    }

    // The version is checked before the script, so a property with both wrong reports the version.
    // From version 2 on the variables must be present and be an object; scriptApiVersion may be
    // missing but not be a string.
    const std::pair<const char*, const char*> refused[] = {
        {"[1]", "Script JSON property must be an object, not a array"},
        {"\"text\"", "Script JSON property must be an object, not a string"},
        {"null", "Script JSON property must be an object, not a null"},
        {R"({"version": "3", "script": "x"})", "Script property must contain a numeric version"},
        {R"({"script": 1})", "Script property must contain a numeric version"},
        {R"({"version": 1})", "Script property must include a script string"},
        {R"({"version": 1, "script": 5})", "Script property must include a script string"},
        {R"({"version": 2, "script": "x"})",
         "Script versions above 1 must must include an environmentVariables string. Version: 2"},
        {R"({"version": 3, "script": "x", "environmentVariables": "a"})",
         "Script versions above 1 must must include an environmentVariables string. Version: 3"},
        {R"({"version": 3, "script": "x", "environmentVariables": {}, "scriptApiVersion": "3"})",
         "scriptApiVersion must be a number!"},
    };
    for (auto [json, message] : refused)
    {
        try
        {
            parseScriptPropertyChange(JSONString{json});
            ADD_FAILURE() << json << " accepted";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), message) << json;
        }
    }

    // The JSON library's own texts, taken from the library at run time.
    boost::system::error_code ec;
    // This overload reports through ec instead of throwing, which supplies the expected text
    // without tying the test to the library's wording.
    boost::json::parse("{oops", ec);
    try
    {
        parseScriptPropertyChange(JSONString{"{oops"});
        ADD_FAILURE();
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_EQ(e.what(), ec.message());
    }
    // Numbers that do not fit an unsigned 32-bit integer (negative, fractional, or 2^32 =
    // 4294967296) surface as the library's system_error, not as invalid_argument, so a caller has
    // to expect both.
    for (const char* json : {R"({"version": -1, "script": "x"})", R"({"version": 3.5, "script": "x"})",
                             R"({"version": 4294967296, "script": "x"})",
                             R"({"version": 3, "script": "x", "environmentVariables": {}, "scriptApiVersion": -2})"})
        EXPECT_THROW(parseScriptPropertyChange(JSONString{json}), boost::system::system_error) << json;
}

// A restored value is fitted to the new parameter's limits, and a parameter whose kind has changed
// keeps its own initial value.
TEST(ScriptProperty, RestoreParameterValues)
{
    auto old = std::make_shared<Parameters>();
    old->addParameter<FloatParameter>("Cutoff", "cutoff", DenormalisedValue<float>(0.0f), ParameterUnit(""),
                                      LinearScaler{{0.0f, 1.0f}},
                                      DefaultValueFormatter<DenormalisedValue<float>, false>{});
    // Moves the value away from its initial 0, to a point above the new maximum of 0.5.
    setParameterValue(*old->back(), DenormalisedValue<float>(0.8f));
    old->addParameter<EnumParameter>("Mode", "mode", 4u, std::vector<std::string>{"a", "b", "c", "d", "e"});
    old->addParameter<BooleanParameter>("On", "on", true);

    auto narrower = std::make_shared<Parameters>();
    narrower->addParameter<FloatParameter>("Cutoff", "cutoff", DenormalisedValue<float>(0.1f), ParameterUnit(""),
                                           LinearScaler{{0.0f, 0.5f}},
                                           DefaultValueFormatter<DenormalisedValue<float>, false>{});
    narrower->addParameter<EnumParameter>("Mode", "mode", 0u, std::vector<std::string>{"a", "b", "c"});
    narrower->addParameter<IntegerParameter>("On", "on", 3, 0, 5, ParameterUnit("")); // kind changed
    restoreParameterValues(old, narrower);
    // 0.8 is cut to the new maximum 0.5 and does not fall back to the initial 0.1. Likewise option
    // 4 becomes 2, the last of three, and the integer stays at 3 because the old value was a
    // Boolean.
    EXPECT_EQ(std::get<DenormalisedValue<float>>((*narrower)[0]->value()).value, 0.5f);
    EXPECT_EQ(std::get<unsigned int>((*narrower)[1]->value()), 2u);
    EXPECT_EQ(std::get<int>((*narrower)[2]->value()), 3);
}
} // namespace
