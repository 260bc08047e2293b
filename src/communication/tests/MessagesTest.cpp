/*
 * Checks the JSON text of notification envelopes in two ways. Small messages are compared with
 * golden texts, which fix the format itself. Awkward strings, numbers and deep nesting are
 * compared with what Boost.JSON serializes from the encoded value of the same notification, so the
 * direct writer and the encoder must agree byte for byte. Further tests fix the order of parameter
 * names and of domain and action keys.
 */
#include "communication/Messages.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Vesk::communication;

struct EnvelopeCase {
    // Becomes part of the test's name through the generator at the end of the instantiation, so it
    // must be unique and made of characters GoogleTest accepts, such as letters and digits.
    char const* name;
    // A function and not a finished vector, so the notifications are built when the test body
    // runs, not while the table is set up.
    std::function<std::vector<Notification>()> build;
    char const* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EnvelopeCase. Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(EnvelopeCase const& row, std::ostream* out)
{
    *out << row.name;
}

class Envelopes : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelopes, EncodeToTheGoldenCompactText)
{
    // Nothing is normalised before the comparison, so spacing, key order and number format all
    // count: 0.5 has to come out as 5E-1.
    EXPECT_EQ(serializeNotifications(GetParam().build()), GetParam().expected);
}

std::vector<Notification> one(Notification notification)
{
    return {std::move(notification)};
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Envelopes,
    testing::Values(
        EnvelopeCase{"WithoutParameters",
                     [] { return one(Notification({"structure", "midiLearnArmed"})); },
                     R"([{"domain":"structure","notification":{"action":"midiLearnArmed","parameters":{}}}])"},
        EnvelopeCase{"ParametersInByteOrderFirstValueKept",
                     [] {
                         // Parameters are added out of order and some names twice. The output is
                         // sorted by byte, so "Zeta" (Z is 0x5A) precedes "instanceID" (i is
                         // 0x69), and a repeated name keeps its first value: "message" stays
                         // "boom".
                         Notification n({Keys::errorDomain, Keys::scriptSyntaxErrorAction});
                         n.addParameter("message", "boom")
                             .addParameter("logfile", std::string("/tmp/log.txt"))
                             .addParameter("lineNumber", std::uint64_t{12})
                             .addParameter("instanceID", "i1")
                             .addParameter("Zeta", true)
                             .addParameter("message", "second");
                         // A pointer variable and not a literal, so addParameter also gets a plain
                         // char const*. The name is already taken, so "i1" stays.
                         char const* text = "ignored";
                         n.addParameter("instanceID", text);
                         return one(n);
                     },
                     R"([{"domain":"error","notification":{"action":"script-syntax","parameters":)"
                     R"({"Zeta":true,"instanceID":"i1","lineNumber":12,"logfile":"/tmp/log.txt","message":"boom"}}}])"},
        EnvelopeCase{"JsonKindsAsStored",
                     [] {
                         Notification n({"module", "observableChanged"});
                         n.addParameter("a", std::int64_t{-3})
                             .addParameter("b", 0.5)
                             .addParameter("c", nullptr)
                             .addParameter("d", boost::json::array{1, "x"})
                             .addParameter("e", boost::json::object{{"k", false}});
                         return one(n);
                     },
                     R"([{"domain":"module","notification":{"action":"observableChanged","parameters":)"
                     R"({"a":-3,"b":5E-1,"c":null,"d":[1,"x"],"e":{"k":false}}}}])"},
        EnvelopeCase{"TwoEqualKeysBothEncodedInOrder",
                     [] {
                         // Equal keys are not merged: each call adds another notification, and the
                         // chained parameter goes into the one just added.
                         Message m;
                         m.addNotificationFor({Keys::infoDomain, Keys::scriptMessageAction}).addParameter("message", "1");
                         m.addNotificationFor({Keys::infoDomain, Keys::scriptMessageAction}).addParameter("message", "2");
                         return m.notifications;
                     },
                     R"([{"domain":"info","notification":{"action":"script-print","parameters":{"message":"1"}}},)"
                     R"({"domain":"info","notification":{"action":"script-print","parameters":{"message":"2"}}}])"},
        EnvelopeCase{"EmptySequence", [] { return std::vector<Notification>{}; }, "[]"},
        EnvelopeCase{"ReplyWithRpcid",
                     [] {
                         // The reply already holds its rpcid, so the later "other" is dropped
                         // under the rule that the first value stays. "result" sorts before
                         // "rpcid" because e comes before p.
                         auto reply = createReplyNotification("42");
                         reply.addParameter("result", "ok").addParameter("rpcid", "other");
                         return one(reply);
                     },
                     R"([{"domain":"rpc","notification":{"action":"completed","parameters":{"result":"ok","rpcid":"42"}}}])"},
        EnvelopeCase{"ReplyWithEmptyRpcid", [] { return one(createReplyNotification("")); },
                     R"([{"domain":"rpc","notification":{"action":"completed","parameters":{"rpcid":""}}}])"},
        EnvelopeCase{"ToJsonOfStrings",
                     [] {
                         // Sorting applies to parameter names, not to array elements: "b.wav"
                         // stays ahead of the name starting with a. An empty list becomes [] and
                         // the parameter is still written.
                         Notification n({Keys::errorDomain, Keys::samplesLoadErrorAction});
                         n.addParameter("none", toJson({})).addParameter("samplePaths", toJson({"b.wav", "a \"q\".wav"}));
                         return one(n);
                     },
                     R"([{"domain":"error","notification":{"action":"samples-not-found","parameters":)"
                     R"({"none":[],"samplePaths":["b.wav","a \"q\".wav"]}}}])"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Messages, TextsAreEscapedAsTheJsonSerializerEscapesThem)
{
    // Every byte value, in the key, in a parameter name and in string values
    // at the top and inside a nested value.
    std::string every;
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    // Appending single characters also keeps the zero byte, which a C string would end at.
    for (int byte = 0; byte < 256; ++byte)
        every += static_cast<char>(byte);
    Notification n({every, "a" + every});
    n.addParameter(every, every)
        .addParameter("plain", "x")
        .addParameter("nested", boost::json::array{every, boost::json::object{{every, every}}});
    // The expected side builds a JSON value and lets Boost.JSON serialize it. This also covers
    // bytes that do not form valid UTF-8, for which no golden text is written down.
    EXPECT_EQ(serializeNotification(n), boost::json::serialize(encodeNotification(n)));
    EXPECT_EQ(serializeNotifications({n, n}), boost::json::serialize(encodeNotifications({n, n})));

    // One byte of each value at each place of a longer text that needs no escape otherwise.
    for (int byte = 0; byte < 256; ++byte)
        for (std::size_t at = 0; at < 17; ++at) {
            // Exactly 17 bytes long, matching the loop bound, so each position from first to last
            // is replaced once per byte value. A change of the text needs a change of the bound.
            std::string text = "plain text \xC3\xA9 \x7F~!";
            // Positions 11 and 12 hold the two bytes of one UTF-8 character, so replacing either
            // also tests a broken sequence.
            text[at] = static_cast<char>(byte);
            Notification one({"d", "a"});
            one.addParameter("p", text);
            // Stops at the first mismatch; otherwise one escaping error could be reported for
            // thousands of the 4352 combinations.
            ASSERT_EQ(serializeNotification(one), boost::json::serialize(encodeNotification(one)))
                << "byte " << byte << " at " << at;
        }
}

TEST(Messages, SingleEnvelopeIsAnObjectNotAnArray)
{
    EXPECT_EQ(serializeNotification(createReplyNotification("7")),
              R"({"domain":"rpc","notification":{"action":"completed","parameters":{"rpcid":"7"}}})");
}

TEST(Messages, ParameterNamesCompareAsUnsignedBytes)
{
    Notification n({"d", "a"});
    // Added in the reverse of the expected order. The first byte 0xC3 is 195 unsigned and sorts
    // after z (122); as a signed char it would be -61 and come before Z (90).
    n.addParameter("\xC3\xA9", 1).addParameter("z", 2).addParameter("Z", 3);
    EXPECT_EQ(boost::json::serialize(encodeNotification(n).at("notification").at("parameters")),
              "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(Messages, KeysOrderByDomainThenActionAsByteStrings)
{
    // Each row: a key strictly before the next.
    std::vector<DomainAndAction> const ascending{
        {"", "z"},
        {"grid", "state"},
        {"module", "observableChanged"},
        {"module", "parameterChanged"},
        {"module", "state"},
        {"module", "state\x01"},
        {"module", "state\xFF"},
        {"module\xC3", ""},
    };
    // Compares each key with each, itself included, so both directions of < and its falseness for
    // equal keys are covered. The list shows that the domain decides first ("" with action "z"
    // leads), that a prefix precedes its extensions, and that 0xFF sorts after 0x01.
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " vs " << j;
            EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " vs " << j;
        }
}

} // namespace

namespace {

TEST(Messages, TextIsTheSerialisedEnvelopeByteForByte)
{
    std::vector<Notification> notifications;
    notifications.emplace_back(DomainAndAction("", ""));
    Notification varied({"mod\"ule", "caf\xC3\xA9\n"});
    // A long run that needs no escape is followed directly by characters that do and by a
    // three-byte UTF-8 character, so the switch from plain to escaped text happens far into the
    // string.
    varied.addParameter("text", std::string(5000, 'x') + "\t\\\"\x01\xE2\x82\xAC")
        .addParameter("numbers", boost::json::array{-1, 18446744073709551615u, 0.1, 1e300, -0.0})
        .addParameter("nested", boost::json::object{{"a", boost::json::array{}}, {"b", boost::json::object{}}, {"c", nullptr}})
        .addParameter("\xF0\x9F\x8E\xB9 key", true);
    notifications.push_back(varied);
    // The same notification twice in a row, so an envelope is also checked directly after a large
    // one.
    notifications.push_back(varied);

    EXPECT_EQ(serializeNotifications(notifications), boost::json::serialize(encodeNotifications(notifications)));
    EXPECT_EQ(serializeNotification(varied), boost::json::serialize(encodeNotification(varied)));
    EXPECT_EQ(serializeNotifications({}), "[]");
}

} // namespace

namespace {

// Every number kind with its edge values, and random bit patterns of doubles
// (subnormals, infinities and NaNs among them), each as a parameter and
// inside an array.
TEST(Messages, NumbersAreWrittenAsTheSerializerWritesThem)
{
    // The explicit integer types select the JSON number kind. Zero appears as signed, unsigned,
    // double and negative double, which must not be mixed up. 5e-324 is the smallest positive
    // double and -1.7976931348623157e308 the lowest finite one.
    boost::json::array numbers{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                               std::int64_t{0},   std::int64_t{-1},
                               std::uint64_t{0},  std::numeric_limits<std::uint64_t>::max(),
                               0.0,               -0.0,
                               5e-324,            -1.7976931348623157e308,
                               1.5,               -12.0,
                               0.1,               123456789012345678.0,
                               true,              false,
                               nullptr};
    // The fixed seed gives the same 4000 patterns on each run, so a failure can be repeated.
    std::mt19937_64 random(43);
    for (int i = 0; i < 4000; ++i)
        numbers.emplace_back(std::bit_cast<double>(random()));
    Notification n({"d", "a"});
    // Each value is copied, since the whole array is added afterwards. Names sort as bytes and not
    // as numbers, so "n10" is written before "n2" on both sides.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        n.addParameter("n" + std::to_string(i), boost::json::value(numbers[i]));
    n.addParameter("all", boost::json::value(numbers));
    EXPECT_EQ(serializeNotification(n), boost::json::serialize(encodeNotification(n)));
}

// Values nested around and far beyond the depth the writer recurses to, with
// members before and after each level.
TEST(Messages, DeepValuesAreWrittenAsTheSerializerWritesThem)
{
    for (std::size_t depth : {1u, 62u, 63u, 64u, 65u, 66u, 300u, 2000u}) {
        boost::json::value value = "leaf \"q\"";
        for (std::size_t level = 0; level < depth; ++level) {
            // Wraps from the leaf outwards, arrays on even levels and objects on odd ones. Depth 1
            // gives [0,leaf,"after"], and depth 2 puts that under "k\n" in an object. The
            // outermost value is thus an array for odd depths and an object for even ones, so both
            // kinds occur around 64.
            if (level % 2 == 0)
                value = boost::json::array{level, std::move(value), "after"};
            else
                value = boost::json::object{{"before", 0.5}, {"k\n", std::move(value)}, {"z", nullptr}};
        }
        Notification n({"d", "a"});
        // "next" sorts after "deep", so it is written once the nested value is closed and shows
        // that the writer is back at the parameter level.
        n.addParameter("deep", std::move(value)).addParameter("next", 1);
        ASSERT_EQ(serializeNotification(n), boost::json::serialize(encodeNotification(n))) << depth;
        // Writing two in one call checks that the second envelope starts afresh after the deep
        // value in the first.
        ASSERT_EQ(serializeNotifications({n, n}), boost::json::serialize(encodeNotifications({n, n}))) << depth;
    }
}

} // namespace
