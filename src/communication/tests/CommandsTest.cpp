/*
 * Checks how message text becomes commands, how access traits turn parameter values into C++
 * types, and what of a message reaches the log. The parse tests run Protocol::parseCommand under a
 * log capture and compare the rendered commands and the captured log as plain strings. The trait
 * tests wrap each trait in a function that folds its result or its mismatch error into one string,
 * so a single table can hold successes and failures. The redaction tests look at the failure line
 * of a refused batch and at redactForLog directly. The last test looks at the memory resource of
 * parsed parameters.
 */
#include "communication/Commands.h"

#include "Logging/Logging.h"

#include <Morvel/Testing/LogCapture.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Vesk::communication;
using LogCapture = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;

// "domain/action {parameters}" per command, joined by "; ".
std::string render(std::vector<Command> const& commands)
{
    // The parameters are gathered into a JSON object just to serialise them, so a command without
    // parameters prints {}. The expected texts list keys in sorted order, as in the OneCommand
    // row, where "value" comes first in the message and last in the result; they depend on the
    // parameters being iterated by key.
    std::string text;
    for (auto const& command : commands) {
        boost::json::object parameters;
        for (auto const& [name, value] : command.parameters)
            parameters.emplace(name, value);
        // The separator goes before each command but the first, so no commands at all render as an
        // empty string.
        if (!text.empty())
            text += "; ";
        text += command.key.domain + "/" + command.key.action + " " + boost::json::serialize(parameters);
    }
    return text;
}

// Wraps the inner text in that many arrays: nested(2) is [[1]], and nested(0) is the inner text
// alone.
std::string nested(std::size_t levels, std::string const& inner = "1")
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// A command whose whole text is nested exactly `levels` deep (levels >= 3).
std::string commandOfDepth(std::size_t levels)
{
    // Three levels are objects: the message, "command" and "parameters". The arrays supply the
    // rest, so 40 levels need nested(37). The subtraction is unsigned, so fewer than 3 levels
    // would wrap round to a huge count.
    return R"({"domain":"d","command":{"action":"a","parameters":{"p":)" + nested(levels - 3) + "}}}";
}

// One message with everything it must produce. Both results are needed to tell the cases apart: an
// empty array and a refused message both give no commands, but the refusal also logs a line.
struct ParseCase {
    char const* name;
    std::string text;
    std::string commands; ///< render() of the result
    std::string log;      ///< every captured line
};

// GoogleTest finds this overload by argument-dependent lookup when it describes a parameter.
// Printing the name alone keeps the text of the deepest row, about 200,000 characters, out of the
// test output.
void PrintTo(ParseCase const& row, std::ostream* out)
{
    *out << row.name;
}

// Starts the log line for text that is valid JSON but not a valid command; the redacted message
// and the reason in brackets follow. Text that the JSON parser rejects is logged with the parser's
// own message and without this prefix.
std::string const failed = "ERROR: Parse command failed, not a valid command: ";

class ParseCommand : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommand, GivesTheCommandsAndLogLines)
{
    // The capture has to exist before the parse, or the lines logged by it would be missed.
    LogCapture log;
    auto const commands = Protocol::parseCommand(GetParam().text);
    EXPECT_EQ(render(commands), GetParam().commands);
    // Comparing the whole log means that rows with an empty expectation also prove that a good
    // message logs nothing.
    EXPECT_EQ(log.text(), GetParam().log);
}

// The rows run from accepted shapes through valid JSON of the wrong shape to text that is not
// strict JSON, and end with the nesting limit: 512 levels pass, 513 are refused. A batch is taken
// whole or not at all, so SecondOfThreeLacksAction expects no commands although its first and
// third entries are valid. The index 18446744073709551615 is the largest 64-bit unsigned number
// and must come through unchanged. The last argument names each test after its row, so names must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, ParseCommand,
    testing::Values(
        ParseCase{"EmptyArray", "[]", "", ""},
        ParseCase{"EmptyObject", "{}", "", failed + "{} (no referenced value)\n"},
        ParseCase{"OneCommand",
                  R"({"domain":"module","command":{"action":"changeParameter","parameters":)"
                  R"({"value":0.5,"instanceID":"i1","index":18446744073709551615,"n":-2}}})",
                  R"(module/changeParameter {"index":18446744073709551615,"instanceID":"i1","n":-2,"value":5E-1})", ""},
        ParseCase{"WithoutParameters", R"({"domain":"grid","command":{"action":"get"}})", "grid/get {}", ""},
        ParseCase{"UnknownKeysIgnored", R"({"x":1,"domain":"grid","command":{"y":[],"action":"get","z":null}})",
                  "grid/get {}", ""},
        ParseCase{"ArrayInOrder",
                  R"([{"domain":"b","command":{"action":"1"}},{"domain":"a","command":{"action":"2","parameters":{"k":true}}}])",
                  R"(b/1 {}; a/2 {"k":true})", ""},
        ParseCase{"SecondOfThreeLacksAction",
                  R"([{"domain":"a","command":{"action":"1"}},{"domain":"a","command":{}},{"domain":"a","command":{"action":"3"}}])",
                  "",
                  failed +
                      R"([{"domain":"a","command":{"action":"1"}},{"domain":"a","command":{}},{"domain":"a","command":{"action":"3"}}])"
                      " (no referenced value)\n"},
        ParseCase{"ParametersAsArray", R"({"domain":"a","command":{"action":"b","parameters":[]}})", "",
                  failed + R"({"domain":"a","command":{"action":"b","parameters":[]}} (value is not an object))" "\n"},
        ParseCase{"ParametersAsNull", R"({"domain":"a","command":{"action":"b","parameters":null}})", "",
                  failed + R"({"domain":"a","command":{"action":"b","parameters":null}} (value is not an object))" "\n"},
        ParseCase{"CommandNotAnObject", R"({"domain":"a","command":"b"})", "",
                  failed + R"({"domain":"a","command":"b"} (value is not an object))" "\n"},
        ParseCase{"DomainNotAString", R"({"domain":7,"command":{"action":"b"}})", "",
                  failed + R"({"domain":7,"command":{"action":"b"}} (value is not a string))" "\n"},
        ParseCase{"ActionNotAString", R"({"domain":"a","command":{"action":false}})", "",
                  failed + R"({"domain":"a","command":{"action":false}} (value is not a string))" "\n"},
        ParseCase{"WholeMessageString", R"("text")", "", failed + R"("text" (value is not an object))" "\n"},
        ParseCase{"WholeMessageNumber", "60", "", failed + "60 (value is not an object)\n"},
        ParseCase{"WholeMessageBool", "true", "", failed + "true (value is not an object)\n"},
        ParseCase{"NotJson", R"({"domain":)", "", "ERROR: incomplete JSON\n"},
        ParseCase{"TrailingComma", R"([{"domain":"a","command":{"action":"b"}},])", "", "ERROR: syntax error\n"},
        ParseCase{"Comment", R"({"domain":"a",/* x */"command":{"action":"b"}})", "", "ERROR: syntax error\n"},
        ParseCase{"InvalidUtf8", "{\"domain\":\"\xFF\",\"command\":{\"action\":\"b\"}}", "", "ERROR: syntax error\n"},
        ParseCase{"ExtraText", R"({"domain":"a","command":{"action":"b"}} {})", "", "ERROR: extra data\n"},
        ParseCase{"Beyond32Levels", commandOfDepth(40), "d/a {\"p\":" + nested(37) + "}", ""},
        ParseCase{"Depth512Accepted", commandOfDepth(512), "d/a {\"p\":" + nested(509) + "}", ""},
        ParseCase{"Depth513Refused", commandOfDepth(513), "", "ERROR: too deep\n"},
        ParseCase{"Depth100000Refused", commandOfDepth(100000), "", "ERROR: too deep\n"}),
    [](auto const& info) { return std::string(info.param.name); });

// --- Access traits ---------------------------------------------------------

// The outcome of one trait on one value: "= <result as JSON>" or "! <message>".
template <typename T>
std::string access(boost::json::value const& value)
{
    // The native result is converted back to JSON so that traits of different types share one
    // string form. Just the type mismatch is caught; another exception leaves the function and
    // fails the test.
    try {
        return "= " + boost::json::serialize(boost::json::value_from(CommandParameterAccessTrait<T>::get(value)));
    } catch (ArgumentTypeMismatch const& error) {
        return std::string("! ") + error.what();
    }
}

using Trait = std::function<std::string(boost::json::value const&)>;

// One trait under test, with its type erased by std::function so that different instantiations fit
// in one vector.
struct TraitColumn {
    char const* name;
    Trait access;
    char const* accepts; ///< the one kind text it accepts ("" for all)
};

TEST(CommandTraits, EachTypeAcceptsExactlyItsKind)
{
    std::vector<TraitColumn> const traits{
        {"string", access<std::string>, "string"},
        {"array", access<boost::json::array>, "array"},
        {"long long", access<long long>, "int64"},
        {"bool", access<bool>, "bool"},
        {"object", access<boost::json::object>, "object"},
        {"string map", access<std::map<std::string, std::string>>, "object"},
        {"value", access<boost::json::value>, ""},
    };
    // JSON text and the kind text a mismatch message names.
    std::vector<std::pair<char const*, char const*>> const values{
        {"null", "null"},     {"true", "bool"},         {"60", "int64"},
        {"-60", "int64"},     {"18446744073709551615", "uint64"},
        {"60.0", "double"},   {"6E1", "double"},        {R"("s")", "string"},
        {"[1,\"x\"]", "array"}, {R"({"a":"1","b":"2"})", "object"},
    };
    // Seven traits meet ten values, which makes 70 checks. The kind follows from how a number is
    // written: 60 is int64, while 60.0 and 6E1 are double and so are refused by the long long
    // trait despite their whole value.
    for (auto const& trait : traits)
        for (auto const& [text, kind] : values) {
            auto const value = boost::json::parse(text);
            bool const accepted = *trait.accepts == '\0' || std::string(trait.accepts) == kind;
            // An accepted value must come back unchanged, so its own serialised form is expected.
            // A refused one must name both kinds: bool on 60 gives "! expected bool, got int64".
            std::string const expected =
                accepted ? "= " + boost::json::serialize(value)
                         : std::string("! expected ") + (std::string(trait.name) == "string map" ? "object" : trait.accepts) +
                               ", got " + kind;
            EXPECT_EQ(trait.access(value), expected) << trait.name << " on " << text;
        }
}

TEST(CommandTraits, ExactResults)
{
    struct Row {
        Trait access;
        char const* text;
        char const* expected;
    };
    // These rows pin down what the kind table leaves open: the smallest int64, an embedded zero
    // character that must not cut the string short, and string maps. A map comes back sorted by
    // key, so b before a in the text turns into a before b. One member that is not a string
    // refuses the whole map, and the message names its key.
    std::vector<Row> const rows{
        {access<long long>, "60", "= 60"},
        {access<long long>, "-9223372036854775808", "= -9223372036854775808"},
        {access<long long>, "60.0", "! expected int64, got double"},
        {access<long long>, "18446744073709551615", "! expected int64, got uint64"},
        {access<std::string>, "null", "! expected string, got null"},
        {access<std::string>, R"("a\u0000b")", R"(= "a\u0000b")"},
        {access<bool>, "false", "= false"},
        {access<std::map<std::string, std::string>>, "{}", "= {}"},
        {access<std::map<std::string, std::string>>, R"({"b":"2","a":"1"})", R"(= {"a":"1","b":"2"})"},
        {access<std::map<std::string, std::string>>, R"({"a":"1","b":2})",
         "! value for key 'b' should be string, but got int64"},
        {access<std::map<std::string, std::string>>, R"({"a":null})",
         "! value for key 'a' should be string, but got null"},
        {access<std::map<std::string, std::string>>, R"({"a":{"x":"y"}})",
         "! value for key 'a' should be string, but got object"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(row.access(boost::json::parse(row.text)), row.expected) << row.text;
}

TEST(CommandTraits, MissingArgumentCarriesItsText)
{
    // The message is the given text with nothing added, so a caller can read the argument's name
    // straight from what().
    EXPECT_STREQ(MissingArgument("instanceID").what(), "instanceID");
}

// --- Redaction -------------------------------------------------------------

std::string randomBase64Url(std::mt19937& random, std::size_t bytes)
{
    // The URL-safe alphabet has exactly 64 characters, matching the modulus below.
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    // Each character carries 6 bits, and the division rounds up: 32 bytes are 256 bits, and (32 *
    // 4 + 2) / 3 gives 43 characters, without padding.
    for (std::size_t i = 0; i < (bytes * 4 + 2) / 3; ++i)
        text += alphabet[random() % 64];
    return text;
}

TEST(Redaction, MalformedBatchWithKeySetLogsNoKeyMaterial)
{
    // The fixed seed gives the same key texts in each run, so a failure can be repeated.
    std::mt19937 random(27);
    // The generator is captured by reference so that its state moves on and the two keys get
    // different members. The members are returned in the order x, y, d; the checks below rely on
    // index 2 being d.
    auto const jwk = [&random](std::string const& kid) {
        std::vector<std::string> members{randomBase64Url(random, 32), randomBase64Url(random, 32),
                                         randomBase64Url(random, 32)};
        std::string const text = R"({"kty":"EC","crv":"P-256","kid":")" + kid + R"(","x":")" + members[0] +
                                 R"(","y":")" + members[1] + R"(","d":")" + members[2] + R"("})";
        return std::pair{text, members};
    };
    auto const [factoryKey, factoryMembers] = jwk("factory-1");
    auto const [userKey, userMembers] = jwk("user-1");
    // The third entry has no command, which refuses the batch and so sends its text to the log.
    // One key sits inside a "keyset", the other directly under "key", because the two are redacted
    // differently.
    std::string const text = R"([{"domain":"release","command":{"action":"sign","parameters":{"keyset":{"keys":[)" +
                             factoryKey + R"(]}}}},{"domain":"release","command":{"action":"sign","parameters":{"key":)" +
                             userKey + R"(}}},{"domain":"release"}])";

    LogCapture log;
    EXPECT_TRUE(Protocol::parseCommand(text).empty());
    auto const logged = log.text();
    // A key set is replaced as a whole, so even x and y of the factory key must be absent. The
    // user key keeps x and y and loses just d.
    for (auto const& member : factoryMembers)
        EXPECT_EQ(logged.find(member), std::string::npos) << logged;
    EXPECT_EQ(logged.find(userMembers[2]), std::string::npos) << logged;
    EXPECT_EQ(logged,
              failed +
                  R"([{"domain":"release","command":{"action":"sign","parameters":{"keyset":"<redacted>"}}},)"
                  R"({"domain":"release","command":{"action":"sign","parameters":{"key":{"kty":"EC","crv":"P-256",)"
                  R"("kid":"user-1","x":")" +
                  userMembers[0] + R"(","y":")" + userMembers[1] +
                  R"(","d":"<redacted>"}}}},{"domain":"release"}] (no referenced value))" "\n");
}

TEST(Redaction, Rows)
{
    struct Row {
        std::string text;
        std::string expected;
    };
    // Member names are matched exactly and at each depth, so "keysets" and "D" stay, as do "d" and
    // "keyset" when they are array elements rather than names. What is printed is the reserialised
    // value, hence the lost spaces and 2.5E0. Text that does not parse is replaced by its size:
    // nested(513) is 513 + 1 + 513 = 1027 bytes and is one level too deep.
    std::vector<Row> const rows{
        {R"( { "a" : [ 1 , 2.5 , "s" ] } )", R"({"a":[1,2.5E0,"s"]})"},
        {R"({"d":{"keyset":1},"e":[{"d":null},{"keyset":[]}],"keysets":"kept","D":"kept"})",
         R"({"d":"<redacted>","e":[{"d":"<redacted>"},{"keyset":"<redacted>"}],"keysets":"kept","D":"kept"})"},
        {R"(["d","keyset"])", R"(["d","keyset"])"},
        {R"({"secret":"d")", "<13 bytes, not JSON>"},
        {"", "<0 bytes, not JSON>"},
        {nested(513), "<1027 bytes, not JSON>"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(Protocol::redactForLog(row.text), row.expected) << row.text;
}

} // namespace

namespace {

TEST(Commands, ParametersKeepTheParsesWipedMemory)
{
    // A nested object and a plain number are both passed, so the check covers parameters with and
    // without memory of their own.
    auto const commands = Vesk::communication::Protocol::parseCommand(
        R"({"domain":"release","command":{"action":"sign","parameters":{"keyset":{"keys":[{"d":"secret"}]},"n":1}}})");
    // This must stop the test on failure, since front() on an empty vector is undefined.
    ASSERT_EQ(commands.size(), 1u);
    // A default storage_ptr refers to Boost.JSON's default resource. The test shows that no
    // parameter uses that one; it does not identify the resource used instead.
    for (auto const& [name, parameter] : commands.front().parameters)
        EXPECT_NE(parameter.storage().get(), boost::json::storage_ptr().get()) << name;
}

} // namespace
