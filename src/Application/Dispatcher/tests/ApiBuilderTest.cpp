/*
 * Tests how a fluent registration turns a typed C++ callable into a handler that takes a map of
 * JSON parameters. A test names a key and its parameters, binds a lambda, then takes the stored
 * handler out of the action table and calls it with a map built from JSON text. Covered are the
 * order in which parameters are fetched and refused, the documentation derived from the lambda's
 * signature, repeated keys, batches, and the lookup of several names in one pass over the map.
 */
#include "Application/ApiBuilder.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>

namespace {

using namespace Vesk::communication;

// The text must hold a JSON object; its top-level members become the map's entries, while nested
// objects and arrays stay JSON values.
ParameterMap parameters(char const* json)
{
    ParameterMap map;
    auto const parsed = boost::json::parse(json);
    for (auto const& member : parsed.as_object())
        map.emplace(std::string(member.key()), member.value());
    return map;
}

/// What one call produced: the arguments the handler saw, or the error.
struct Outcome {
    std::string seen;
    std::string errorType;
    std::string error;
};

// A row fills either seen or the two error fields and leaves the others empty, since the test
// compares all three.
struct BindingRow {
    char const* parameters;
    char const* seen;       // the handler's view of its arguments when it runs
    char const* errorType;  // "missing" or "mismatch" when it does not
    char const* error;
};

class BindingTest : public testing::TestWithParam<BindingRow> {};

TEST_P(BindingTest, FetchesEveryParameterInOrderAndReportsTheFirstBadOne)
{
    ApiBuilder api;
    std::string seen;
    api.withKey({"ui-global", "set-window-size"})
        .withParameterNames("height", "width", "label", "flag", "list")
        .bind([&](long long height, long long width, std::optional<std::string> const& label, bool flag,
                  boost::json::array const& list) {
            seen = std::to_string(height) + " " + std::to_string(width) + " " + (label ? *label : "<none>") + " " +
                   (flag ? "true" : "false") + " " + std::to_string(list.size());
        });
    // std::get also checks the kind of registration: a key bound without CanBeBatched must hold a
    // SingleHandler, otherwise this throws std::bad_variant_access.
    auto const& handler = std::get<SingleHandler>(api.actions.at({"ui-global", "set-window-size"}));

    Outcome outcome;
    try {
        handler(parameters(GetParam().parameters));
        // Reached only when the handler did not throw, so a refused call leaves seen empty.
        outcome.seen = seen;
    } catch (MissingArgument const& error) {
        outcome = {"", "missing", error.what()};
    } catch (ArgumentTypeMismatch const& error) {
        outcome = {"", "mismatch", error.what()};
    }
    EXPECT_EQ(outcome.seen, GetParam().seen);
    EXPECT_EQ(outcome.errorType, GetParam().errorType);
    EXPECT_EQ(outcome.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BindingTest,
    testing::Values(
        BindingRow{R"({"height": 3, "width": -4, "label": "x", "flag": true, "list": [1, 2], "extra": null})",
                   "3 -4 x true 2", "", ""},
        BindingRow{R"({"height": 3, "width": 4, "flag": false, "list": []})", "3 4 <none> false 0", "", ""},
        BindingRow{R"({"height": 3, "flag": true, "list": []})", "", "missing", "width"},
        BindingRow{R"({"height": "3", "width": 4, "flag": true, "list": []})", "", "mismatch",
                   "type mismatch for 'height' : expected int64, got string"},
        BindingRow{R"({"height": 3.0, "width": 4, "flag": true, "list": []})", "", "mismatch",
                   "type mismatch for 'height' : expected int64, got double"},
        BindingRow{R"({"height": 9223372036854775808, "width": 4, "flag": true, "list": []})", "", "mismatch",
                   "type mismatch for 'height' : expected int64, got uint64"},
        BindingRow{R"({"height": 3, "width": 4, "label": null, "flag": true, "list": []})", "", "mismatch",
                   "type mismatch for optional parameter 'label' : expected string, got null"},
        // only the first bad parameter in registration order is reported
        BindingRow{R"({"height": 1, "width": "w", "flag": 1, "list": {}})", "", "mismatch",
                   "type mismatch for 'width' : expected int64, got string"},
        BindingRow{R"({"list": {}, "flag": 1, "width": "w"})", "", "missing", "height"},
        BindingRow{R"({"height": 1, "width": 2, "flag": true, "list": {}})", "", "mismatch",
                   "type mismatch for 'list' : expected array, got object"}));

TEST(ApiBuilderTest, DocumentsEachParameterTypeAndOptionalFlag)
{
    ApiBuilder api;
    api.withKey({"d", "a"})
        .withParameterNames("s", "b", "i", "a", "o", "v", "m", "os", "om")
        .bind([](std::string, bool, long long const&, boost::json::array const&, boost::json::object,
                 boost::json::value const&, std::map<std::string, std::string> const&,
                 std::optional<std::string>, std::optional<std::map<std::string, std::string>> const&) {});
    // By value or by const reference makes no difference to the documented type. std::optional
    // shows only in the flag: "s" and "os" are both "string", with false and true.
    ParameterDocumentation const expected{{"s", "string", false},
                                          {"b", "bool", false},
                                          {"i", "int64_t", false},
                                          {"a", "array", false},
                                          {"o", "object", false},
                                          {"v", "value", false},
                                          {"m", "map<string, string>", false},
                                          {"os", "string", true},
                                          {"om", "map<string, string>", true}};
    EXPECT_EQ(api.documentation.at({"d", "a"}), expected);
}

TEST(ApiBuilderTest, FirstRegistrationOfAKeyWins)
{
    ApiBuilder api;
    // The handlers add 1, 100 and 1000, so the total tells which of them ran: 1 means the first
    // one alone.
    int calls = 0;
    api.withKey({"d", "a"}).withParameterNames("x").bind([&](std::string const&) { calls += 1; });
    api.withKey({"d", "a"}).withParameterNames().bind([&] { calls += 100; });
    api.withKey({"d", "a"}, CanBeBatched).withParameterNames("y").bind([&](std::vector<std::tuple<bool>> const&) {
        calls += 1000;
    });

    ASSERT_EQ(api.actions.size(), 1u);
    std::get<SingleHandler>(api.actions.at({"d", "a"}))(parameters(R"({"x": "1"})"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(api.documentation.at({"d", "a"}), (ParameterDocumentation{{"x", "string", false}}));
}

TEST(ApiBuilderTest, ZeroNamesIgnoreTheWholeMap)
{
    ApiBuilder api;
    bool called = false;
    api.withKey({"d", "a"}).withParameterNames().bind([&] { called = true; });
    // The map holds nested data and a null, which would matter if a handler without names looked
    // at it.
    std::get<SingleHandler>(api.actions.at({"d", "a"}))(parameters(R"({"anything": [1, {"x": null}]})"));
    EXPECT_TRUE(called);
    EXPECT_TRUE(api.documentation.at({"d", "a"}).empty());
}

TEST(ApiBuilderTest, BatchRegistrationReadsEveryCommandBeforeTheHandlerAndStoresNoDocumentation)
{
    ApiBuilder api;
    std::vector<std::tuple<std::optional<std::string>, long long>> seen;
    api.withKey({"d", "a"}, CanBeBatched)
        .withParameterNames("id", "n")
        .bind([&](std::vector<std::tuple<std::optional<std::string>, long long>> const& records) { seen = records; });
    ASSERT_TRUE(api.documentation.at({"d", "a"}).empty());
    auto const& handler = std::get<BatchHandler>(api.actions.at({"d", "a"}));

    // The second command has no "id", which becomes an empty optional in its tuple; the records
    // keep the order of the commands.
    handler({parameters(R"({"id": "r", "n": 1})"), parameters(R"({"n": 2})")});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_tuple(std::optional<std::string>("r"), 1LL));
    EXPECT_EQ(seen[1], std::make_tuple(std::optional<std::string>(), 2LL));

    // Emptied first, so that a handler run by the next call would show. There the first command is
    // complete and the second lacks "n"; the throw must come before the handler sees either.
    seen.clear();
    EXPECT_THROW(handler({parameters(R"({"n": 1})"), parameters(R"({"id": "r"})")}), MissingArgument);
    EXPECT_TRUE(seen.empty());
}

TEST(ApiBuilderTest, OneWalkFindsWhatASearchPerNameFinds)
{
    // Keys that are prefixes of one another and sort between the names.
    std::array<std::string, 7> const keys{"", "a", "ab", "b", "ba", "bb", "c"};
    // A fixed seed repeats the same trials on each run. The engine's output is laid down by the
    // C++ standard, unlike that of the distributions, hence the plain modulo below.
    std::mt19937 rng(43);
    for (int trial = 0; trial < 2000; ++trial) {
        ParameterMap map;
        for (auto const& key : keys)
            if (rng() % 2 == 0)
                map.emplace(key, boost::json::value(key));
        std::array<std::string, 4> names;
        for (auto& name : names)
            name = keys[rng() % keys.size()]; // repeats included
        auto const found = detail::findAll(map, detail::ParameterNames<4>(names));
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto const searched = map.find(names[i]);
            // Compares addresses, not contents: findAll must return pointers into the map itself,
            // in the order of the names, with null for an absent one. With keys "a" and "b", the
            // names b, c, a, b give b's value, null, a's value and b's value again.
            EXPECT_EQ(found[i], searched == map.end() ? nullptr : &searched->second) << "name '" << names[i] << "'";
        }
        // Stops at the first failing trial instead of repeating the failure up to 2000 times.
        if (testing::Test::HasFailure())
            return;
    }
}

} // namespace
