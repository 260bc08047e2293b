/*
 * Tests the JSON layer with GoogleTest, taking boost.json's own parse and serialize as the
 * reference. Tables of rows pair an input with the expected value or error; failureOf turns a
 * thrown system_error into its code and codeOf turns a row's expectation into the code to compare
 * it with. The size tests hold the parser's limit, the two measuring functions and a separate
 * recursive count against each other, one byte either side of the limit. Parsing in pieces is
 * compared with parsing the whole text at every cut.
 */
#include "Json/Json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using Vesk::Json::parseDocument;

// The boost.json code a call fails with; a default code when it succeeds.
// Any other exception class is a test failure.
boost::system::error_code failureOf(std::function<void()> const& call)
{
    try {
        call();
    } catch (boost::system::system_error const& error) {
        return error.code();
    } catch (std::exception const& other) {
        // Marks the test as failed but goes on, and the default code is returned.
        ADD_FAILURE() << "not a system_error: " << other.what();
    }
    return {};
}

// Zero, which is not one of boost.json's error values and so can stand for success in the tables.
json::error const none{};

// The code failureOf gives for a row's expectation (none: no failure).
boost::system::error_code codeOf(json::error expected)
{
    // make_error_code(none) would carry boost.json's category and differ from a default
    // error_code, since codes compare by category as well as value.
    return expected == none ? boost::system::error_code{} : make_error_code(expected);
}

TEST(JsonAccess, KindsAndKeysFailWithBoostJsonCodes)
{
    struct Row {
        char const* text;
        std::function<void(json::value const&)> access;
        json::error expected;
    };
    namespace J = Vesk::Json;
    // Each accessor has a row that succeeds or a row of the wrong kind, and the last row shows
    // that keys match by case.
    std::vector<Row> const rows{
        {R"({"a":1})", [](auto const& v) { J::asObject(v); }, none},
        {"[1]", [](auto const& v) { J::asObject(v); }, json::error::not_object},
        {"null", [](auto const& v) { J::asObject(v); }, json::error::not_object},
        {"[1]", [](auto const& v) { J::asArray(v); }, none},
        {"{}", [](auto const& v) { J::asArray(v); }, json::error::not_array},
        {R"("x")", [](auto const& v) { J::asString(v); }, none},
        {"null", [](auto const& v) { J::asString(v); }, json::error::not_string},
        {"1", [](auto const& v) { J::toString(v); }, json::error::not_string},
        {"true", [](auto const& v) { J::asBool(v); }, none},
        {"1", [](auto const& v) { J::asBool(v); }, json::error::not_bool},
        {R"({"a":null})", [](auto const& v) { J::at(J::asObject(v), "a"); }, none},
        {R"({"a":1})", [](auto const& v) { J::at(J::asObject(v), "b"); }, json::error::not_found},
        {R"({"a":1})", [](auto const& v) { J::at(J::asObject(v), "A"); }, json::error::not_found},
    };
    for (auto const& row : rows) {
        // Uses boost.json's parser directly, so a failure here lies in the accessors and not in
        // parseDocument.
        auto const value = json::parse(row.text);
        EXPECT_EQ(failureOf([&] { row.access(value); }), codeOf(row.expected)) << row.text;
    }
    // Kept as an object of its own, because the parsed value is a temporary and find returns a
    // pointer into the object.
    auto const object = json::parse(R"({"a":2})").as_object();
    EXPECT_EQ(Vesk::Json::find(object, "b"), nullptr);
    // ASSERT ends the test here if the key is missing, before the next line dereferences the
    // pointer.
    ASSERT_NE(Vesk::Json::find(object, "a"), nullptr);
    EXPECT_EQ(*Vesk::Json::find(object, "a"), json::value(2));
    // The length 3 is needed: built from the literal alone, the expected string would end at the
    // zero byte.
    EXPECT_EQ(Vesk::Json::toString(json::parse(R"("a\u0000b")")), std::string("a\0b", 3));
}

TEST(JsonNumbers, FormsFIAndU)
{
    struct Row {
        char const* text;
        json::error f, i, u; // codes of forms F, I and U
        double asFloat;
        // 64 bits wide, to hold both the int32 and the uint32 range.
        std::int64_t asInteger; // the I or U value where that form reads
    };
    auto const exact = json::error::not_exact;
    auto const nan = json::error::not_number;
    std::vector<Row> const rows{
        {"0", none, none, none, 0, 0},
        {"3.0", none, none, none, 3, 3},
        {"2.5", none, exact, exact, 2.5, 0},
        {"-1", none, none, exact, -1, -1},
        {"-1.0", none, none, exact, -1, -1},
        {"2147483647", none, none, none, 2147483647.0, 2147483647},
        {"2147483648", none, exact, none, 2147483648.0, 2147483648},
        {"-2147483648", none, none, exact, -2147483648.0, -2147483648},
        {"-2147483649", none, exact, exact, -2147483649.0, 0},
        {"4294967295", none, exact, none, 4294967295.0, 4294967295},
        {"4294967296", none, exact, exact, 4294967296.0, 0},
        {"4.294967295e9", none, exact, none, 4294967295.0, 4294967295},
        {"18446744073709551615", none, exact, exact, 18446744073709551615.0, 0},
        {"1e300", none, exact, exact, std::numeric_limits<float>::infinity(), 0},
        {"-1e300", none, exact, exact, -std::numeric_limits<float>::infinity(), 0},
        {"1e-300", none, exact, exact, 0, 0},
        {R"("1")", nan, nan, nan, 0, 0},
        {"true", nan, nan, nan, 0, 0},
        {"null", nan, nan, nan, 0, 0},
        {"[1]", nan, nan, nan, 0, 0},
    };
    for (auto const& row : rows) {
        auto const value = json::parse(row.text);
        EXPECT_EQ(failureOf([&] { (void)Vesk::Json::toFloat(value); }), codeOf(row.f)) << row.text;
        EXPECT_EQ(failureOf([&] { (void)Vesk::Json::toInt32(value); }), codeOf(row.i)) << row.text;
        EXPECT_EQ(failureOf([&] { (void)Vesk::Json::toUint32(value); }), codeOf(row.u)) << row.text;
        // Values are compared just for the forms that read; in the other rows the call would throw
        // out of the test.
        if (row.f == none) {
            EXPECT_EQ(Vesk::Json::toFloat(value), static_cast<float>(row.asFloat)) << row.text;
        }
        if (row.i == none) {
            EXPECT_EQ(Vesk::Json::toInt32(value), row.asInteger) << row.text;
        }
        if (row.u == none) {
            // The uint32 result widens to int64 for the comparison, so large values do not turn
            // negative.
            EXPECT_EQ(Vesk::Json::toUint32(value), row.asInteger) << row.text;
        }
    }
    // The nearest float, also just above the largest one.
    EXPECT_EQ(Vesk::Json::toFloat(json::value(0.1)), 0.1f);
    // This double is above the largest float, about 3.40282347e38, by less than half a step, so it
    // rounds down to it and not to infinity.
    EXPECT_EQ(Vesk::Json::toFloat(json::value(3.4028235e38)), std::numeric_limits<float>::max());
    // 2^63 is one more than int64 holds, so this goes through the uint64 case; as a power of two
    // it is exact in a double.
    EXPECT_EQ(Vesk::Json::toDouble(json::value(std::uint64_t{1} << 63)), 9223372036854775808.0);
}

TEST(JsonNumbers, StrictIntegersTellTheirFormsApart)
{
    struct Row {
        char const* text;
        json::error signedCode, unsignedCode;
    };
    // asInt64 and asUint64 go by how the number is stored: 5.0 and 1e2 are doubles and are
    // refused, though toInt32 accepts whole doubles. 9223372036854775807 is the largest int64, and
    // the number after it is stored as uint64.
    std::vector<Row> const rows{
        {"5", none, none},
        {"-5", none, json::error::not_exact},
        {"9223372036854775807", none, none},
        {"9223372036854775808", json::error::not_exact, none},
        {"5.0", json::error::not_number, json::error::not_number},
        {"1e2", json::error::not_number, json::error::not_number},
        {R"("5")", json::error::not_number, json::error::not_number},
        {"false", json::error::not_number, json::error::not_number},
    };
    for (auto const& row : rows) {
        auto const value = json::parse(row.text);
        // An integer here is a number that at least one of the two strict readers accepts.
        EXPECT_EQ(Vesk::Json::isInteger(value), row.signedCode == none || row.unsignedCode == none) << row.text;
        EXPECT_EQ(failureOf([&] { (void)Vesk::Json::asInt64(value); }), codeOf(row.signedCode)) << row.text;
        EXPECT_EQ(failureOf([&] { (void)Vesk::Json::asUint64(value); }), codeOf(row.unsignedCode))
            << row.text;
    }
    EXPECT_EQ(Vesk::Json::asInt64(json::parse("-5")), -5);
    EXPECT_EQ(Vesk::Json::asUint64(json::parse("9223372036854775808")), 9223372036854775808u);
}

TEST(JsonErrors, TextIsTheCodesMessageNotWhat)
{
    try {
        (void)json::value_to<std::string>(json::value(5));
        // Reached just when the conversion did not throw.
        FAIL();
    } catch (boost::system::system_error const& error) {
        // Boost 1.81's what() carries a source location; the layer's text does not.
        EXPECT_NE(std::string(error.what()), "value is not a string");
        EXPECT_EQ(Vesk::Json::errorText(error), "value is not a string");
    }
    try {
        Vesk::Json::at(json::object{}, "k");
        FAIL();
    } catch (std::exception const& error) {
        // Caught as std::exception on purpose: errorText has to find the system_error behind the
        // base reference by itself.
        EXPECT_EQ(Vesk::Json::errorText(error), "no referenced value");
    }
    // An exception without an error code falls back to its what().
    EXPECT_EQ(Vesk::Json::errorText(std::invalid_argument("plain text")), "plain text");
    EXPECT_EQ(Vesk::Json::errorText(make_error_code(json::error::not_exact)), "not exact");
}

// Arrays inside one another, `depth` of them: nested(2) is "[[]]". The innermost is empty.
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDocuments, NestingIsLimitedTo1024Levels)
{
    EXPECT_EQ(Vesk::Json::documentOptions().max_depth, Vesk::Json::maxDepth);
    EXPECT_EQ(Vesk::Json::maxDepth, 1024u);
    // 1024 levels are the last depth accepted, and 1025 below the first one refused.
    auto const deepest = parseDocument(nested(1024));
    EXPECT_EQ(json::serialize(deepest), nested(1024));
    boost::system::error_code ec;
    // On an error the result is null; the code tells why.
    EXPECT_TRUE(parseDocument(nested(1025), ec).is_null());
    EXPECT_EQ(ec, make_error_code(json::error::too_deep));
    // Far deeper texts are refused without building (or recursively destroying) anything.
    EXPECT_EQ(failureOf([] { (void)parseDocument(nested(100000)); }), make_error_code(json::error::too_deep));
    // A complete value followed by more text is a different error from a value that is itself
    // malformed.
    EXPECT_EQ(failureOf([] { (void)parseDocument("[1] x"); }), make_error_code(json::error::extra_data));
    EXPECT_EQ(failureOf([] { (void)parseDocument("[1,]"); }), make_error_code(json::error::syntax));
}

// The size a document counts, walked over boost.json's own parse of it.
std::size_t documentSize(json::value const& value)
{
    // Recursive, and so for the shallow texts of these tests. {"a":"bc"} counts 3 *
    // sizeof(json::value) + 3: the object, the key with 1 byte and the string with 2.
    std::size_t size = sizeof(json::value);
    if (auto const* string = value.if_string())
        size += string->size();
    if (auto const* array = value.if_array())
        for (auto const& element : *array)
            size += documentSize(element);
    if (auto const* object = value.if_object())
        for (auto const& member : *object)
            size += sizeof(json::value) + member.key().size() + documentSize(member.value());
    return size;
}

TEST(JsonDocuments, SizeLimitCountsWhatTheValueHolds)
{
    // Longer than the parser's 4096-byte first buffer, so the value stack has to take further
    // memory.
    std::string const longText(10000, 'x');
    std::string escaped;
    for (int i = 0; i < 3000; ++i)
        escaped += "a\\n\\u00e9";
    // No object here repeats a key; the text would then count more than the value built from it.
    std::vector<std::string> const texts{
        "0",
        "null",
        R"("")",
        R"("a\u00e9\n")",
        " [ true , false , -1 , 18446744073709551615 , 2.5e300 ] ",
        "[[],{},[[]],{\"\":{}}]",
        R"({"key":"value","n":[1,2,{"deep":[null]}]})",
        "\"" + longText + "\"",
        "\"" + escaped + "\"",
        "{\"" + longText + "\":\"" + escaped + "\"}",
    };
    for (auto const& text : texts) {
        auto const reference = json::parse(text);
        auto const size = documentSize(reference);
        boost::system::error_code ec;
        // A limit of exactly the size is enough.
        EXPECT_EQ(parseDocument(text, ec, {}, size), reference) << text.substr(0, 60);
        EXPECT_FALSE(ec) << text.substr(0, 60);
        // One byte less is refused. The smallest size, that of "0", is sizeof(json::value), so the
        // subtraction cannot wrap.
        EXPECT_TRUE(parseDocument(text, ec, {}, size - 1).is_null()) << text.substr(0, 60);
        EXPECT_EQ(ec, Vesk::Json::DocumentError::too_large) << text.substr(0, 60);
        // Measured without building, and over the built value, alike.
        EXPECT_EQ(Vesk::Json::documentSize(text), size) << text.substr(0, 60);
        EXPECT_EQ(Vesk::Json::documentSize(reference), size) << text.substr(0, 60);
    }
    // Malformed texts fail as boost.json's own parser fails on them.
    for (std::string const text : {"", " ", "[", "[1] x", "{\"a\":}", "[1,]", "\"\\x\"", "nul"}) {
        boost::system::error_code expected;
        // Gets the same options, so that the two parsers differ in nothing but the handler and the
        // way the text is fed.
        json::parse(text, expected, {}, Vesk::Json::documentOptions());
        ASSERT_TRUE(expected) << text;
        boost::system::error_code ec;
        EXPECT_TRUE(parseDocument(text, ec).is_null()) << text;
        EXPECT_EQ(ec, expected) << text;
        // The measuring parser must refuse these texts as well and give no size.
        EXPECT_FALSE(Vesk::Json::documentSize(text)) << text;
    }
}

// A parser given keys to label by keeps their string members in the objects
// it holds open: where a refusal stopped, those of the objects around it,
// outermost first, wherever the text was cut into pieces.
TEST(JsonDocuments, ARefusalKeepsTheLabelsOfTheObjectsItStoppedIn)
{
    // Up to and including {"id":"x"} the text costs 22 values and 51 bytes, and the eight zeros
    // bring it to 30 values. The limit of 28 values therefore runs out among the zeros, while the
    // outer object, "inner" and "list" are open.
    std::string const text = R"({"id":"outer","count":5,"done":{"id":"closed"},"name":"n","inner":{"id":5,)"
                             R"("name":"in\u00e9","list":[{"id":"x"},0,0,0,0,0,0,0,0]}})";
    using Labels = std::vector<std::pair<std::string, std::string>>;
    // "closed" and "x" are missing because their objects had ended, and the id of "inner" because
    // 5 is not a string.
    Labels const expected{{"id", "outer"}, {"name", "n"}, {"name", "in\u00e9"}};
    for (std::size_t piece : {text.size(), std::size_t{1}, std::size_t{7}}) {
        Vesk::Json::DocumentParser parser({}, 28 * sizeof(json::value), {"id", "name"});
        boost::system::error_code ec;
        // Stops at the first error; the min shortens the last piece to what is left.
        for (std::size_t at = 0; at < text.size() && !ec; at += piece)
            parser.write(text.data() + at, std::min(piece, text.size() - at), ec);
        EXPECT_EQ(ec, Vesk::Json::DocumentError::too_large) << piece;
        EXPECT_EQ(parser.labels(), expected) << piece;
    }
}

// A text given in pieces parses as the whole text does, wherever it is cut:
// the same value, or the same refusal (extra data after the end included).
TEST(JsonDocuments, ATextInPiecesParsesAsTheWholeText)
{
    // A bare number such as "0" can end just at finish, since more digits might follow. "12 3" and
    // "[1] x" have extra data after the value, and "[1]  " has blanks, which are allowed.
    std::vector<std::string> const texts{
        "0", "-12.5e3", "null", R"("a\u00e9\n")", " [ true , false , 18446744073709551615 ] ",
        R"({"key":"value","n":[1,2,{"deep":[null]}]} )", "", " ", "[", "[1] x", "[1]  ", "{\"a\":}", "12 3",
        "\"\\x\"", "nul", nested(1025),
    };
    for (auto const& text : texts) {
        boost::system::error_code expected;
        auto const whole = parseDocument(text, expected);
        // At every cut into two pieces, and in pieces of one byte.
        for (std::size_t cut = 0; cut <= text.size() + 1; ++cut) {
            // Made anew for each cut, because a parser takes one document.
            Vesk::Json::DocumentParser parser;
            boost::system::error_code ec;
            // Cuts from 0 to the full length give two pieces, one of them empty at either end; the
            // extra round past the length stands for single bytes.
            if (cut <= text.size()) {
                parser.write(text.data(), cut, ec);
                // Written even if the first piece failed: the first error has to survive further
                // writes.
                parser.write(text.data() + cut, text.size() - cut, ec);
            } else {
                for (char const& byte : text)
                    parser.write(&byte, 1, ec);
            }
            // finish sets `ec` again, so the comparison below sees the final code, kept from a
            // write or found at the end.
            auto const value = parser.finish(ec);
            EXPECT_EQ(ec, expected) << text.substr(0, 60) << " cut at " << cut;
            EXPECT_EQ(value, whole) << text.substr(0, 60) << " cut at " << cut;
        }
    }
    // The size limit holds across pieces.
    Vesk::Json::DocumentParser small({}, 2 * sizeof(json::value));
    boost::system::error_code ec;
    // The array and the 1 use up the limit of two values exactly, so this piece still passes and
    // the 2 in the next one is refused.
    small.write("[1,", 3, ec);
    EXPECT_FALSE(ec);
    small.write("2]", 2, ec);
    EXPECT_EQ(ec, Vesk::Json::DocumentError::too_large);
    // After a refusal, finish builds nothing and repeats the code.
    EXPECT_TRUE(small.finish(ec).is_null());
    EXPECT_EQ(ec, Vesk::Json::DocumentError::too_large);
}

TEST(JsonDocuments, AShortTextCannotBuildALargeDocument)
{
    EXPECT_EQ(Vesk::Json::maxDocumentBytes, std::size_t{64} << 20);
    // Two bytes of text per value: an eighth of the limit in text is too much.
    std::string text = "[0";
    // With the leading 0 and the array itself this makes two values more than the limit divided by
    // the size of one.
    for (std::size_t i = 0; i < Vesk::Json::maxDocumentBytes / sizeof(json::value); ++i)
        text += ",0";
    text += "]";
    auto const code = failureOf([&] { (void)parseDocument(text); });
    EXPECT_EQ(code, Vesk::Json::DocumentError::too_large);
    // The code comes from the layer's own category, which supplies this text.
    EXPECT_EQ(Vesk::Json::errorText(code), "document too large");
    // A document within the limit loads in full.
    text.resize(text.size() / 2);
    text.back() = ']';
    EXPECT_EQ(parseDocument(text).as_array().size(), (text.size() - 1) / 2);
}

TEST(JsonDocuments, SerializingWithinALimitStopsWhereTheTextPassesIt)
{
    // Texts longer than the writer's pieces too, and strings that write back
    // six times their length.
    json::array long_;
    // Thousands of small objects give a text far longer than the 4096-byte pieces it is written
    // in.
    for (int i = 0; i < 3000; ++i)
        long_.emplace_back(json::object{{"id", i}, {"x", 2.5}});
    json::value const values[] = {
        nullptr,
        json::string(""),
        json::parse(R"({"a":[1,-2,3.5e300,"\u0001\"\\\n\u00e9"],"b":{}})"),
        std::move(long_),
        json::string(std::string(5000, '\x01')),
    };
    for (auto const& value : values) {
        auto const text = json::serialize(value);
        // A limit equal to the length still gives the whole text.
        EXPECT_EQ(Vesk::Json::serializeWithin(value, text.size()), text) << text.substr(0, 60);
        // The shortest text here is the two quotes of the empty string, so the subtraction cannot
        // wrap.
        EXPECT_EQ(Vesk::Json::serializeWithin(value, text.size() - 1), std::nullopt) << text.substr(0, 60);
    }
    EXPECT_EQ(json::serialize(values[4]).size(), 6 * 5000 + 2);
}

TEST(JsonFloats, FormFWriterWritesOnlyFiniteNumbers)
{
    constexpr float largest = std::numeric_limits<float>::max();
    struct Row {
        float in;
        double out;
        // True where the input was not finite and another number took its place.
        bool substituted;
        char const* text;
    };
    // 0.1f is written as the double equal to that float, not as 0.1, so the text shows the float's
    // own digits. The last three rows are the inputs JSON cannot express.
    std::vector<Row> const rows{
        {0.25f, 0.25, false, "2.5E-1"},
        {0.1f, static_cast<double>(0.1f), false, "1.0000000149011612E-1"},
        {1.0f, 1.0, false, "1E0"},
        {-0.0f, -0.0, false, "-0E0"},
        {largest, largest, false, "3.4028234663852886E38"},
        {std::numeric_limits<float>::quiet_NaN(), 0.0, true, "0E0"},
        {std::numeric_limits<float>::infinity(), largest, true, "3.4028234663852886E38"},
        {-std::numeric_limits<float>::infinity(), -static_cast<double>(largest), true, "-3.4028234663852886E38"},
    };
    for (auto const& row : rows) {
        auto const written = Vesk::Json::formF(row.in);
        EXPECT_EQ(written.value, row.out) << row.text;
        // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(written.value), std::signbit(row.out)) << row.text;
        EXPECT_EQ(written.substituted, row.substituted) << row.text;
        auto const text = json::serialize(Vesk::Json::writeFloat(row.in));
        EXPECT_EQ(text, row.text);
        // What is written reads back, to the same float where it was finite.
        auto const back = Vesk::Json::toFloat(parseDocument(text));
        // A replaced value reads back as the replacement, so it cannot equal the NaN or infinity
        // that went in.
        if (!row.substituted) {
            EXPECT_EQ(back, row.in) << row.text;
        }
    }
}

} // namespace
