/*
 * Checks reading and writing of signed texts, which have the form <encoded
 * header>..<signature>@<payload>, together with key extraction and the JSON loaders. craft() signs
 * arbitrary headers, and the fixture's load() sends a text through the reader and gives back the
 * outcome and the stream position. Verification keys come from an installed table that two of the
 * tests replace, so the order of installing and loading matters. The last test exchanges texts
 * with a separate Python implementation in both directions.
 */
#include "Persistency/SignedContent.h"

#include "Crypto/RFC7797.h"
#include "Crypto/UrlBase64.h"
#include "Persistency/InstrumentContainer.h"

#include "Persistency/Testing/KeyFixture.h"
#include "Persistency/Testing/SignedOutcome.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

namespace {

namespace P = Vesk::Persistency;
namespace S = Vesk::Persistency::SignedContent;
namespace C = Vesk::Crypto;
using namespace PersistencyTesting;

std::string encode(std::string_view text) { return C::toUrlBase64(text.data(), text.size()); }

std::string decode(std::string_view text)
{
    auto const bytes = C::fromUrlBase64(text.data(), text.size());
    return {bytes.begin(), bytes.end()};
}

/// A signed text with any header at all, signed over "<encoded header>.<payload>".
std::string craft(std::string_view headerText, std::string_view payload, C::PrivateEcKey const& key)
{
    // The signature covers header and payload joined by one dot, while the text leaves the
    // payload's place empty ("..") and carries it after '@'. For "[1]" and "{}" the header encodes
    // to "WzFd", "WzFd.{}" is signed, and the text is "WzFd..<signature>@{}".
    auto const encoded = encode(headerText);
    return encoded + ".." + key.signJwt(encoded + "." + std::string(payload), C::ES512) + "@" + std::string(payload);
}

class SignedText : public ::testing::Test {
protected:
    C::PrivateEcKey key(std::string_view kid) const
    {
        return C::PrivateEcKey::loadFromJWK(S::extractKey(m_keys.keySet(), kid).view(), C::ES512);
    }

    /// Reads `text` as an instrument container would; "ok <factory flag>" or the failure, and where the stream stands.
    std::pair<std::string, std::streamoff> load(std::string const& text, S::ContentKind const& kind = S::instrumentKind)
    {
        std::istringstream in(text);
        bool factory = false;
        auto result = signedOutcome([&] {
            // The reader hands over what the header says about its key, and the lookup both
            // chooses the key and sets factory, which is how the result can tell "ok factory" from
            // "ok user".
            auto const payload = S::loadSignedContent(in, kind.contentType, [&](S::KeyInfo const& info) {
                return S::lookupContainerKey(kind, info, factory);
            });
            if (payload != text.substr(text.find('@') + 1))
                throw std::runtime_error("payload differs");
        });
        // Reading to the end leaves the stream in a state where tellg() returns -1, so the flags
        // are cleared before the position is taken.
        in.clear();
        return {result == "ok" ? std::string(factory ? "ok factory" : "ok user") : result, in.tellg()};
    }

    InstalledTestKeys m_keys;
};

TEST_F(SignedText, WrittenTextIsSignaturePartSeparatorAndPayload)
{
    for (std::string const& payload : {std::string(R"({"a":[1,2]})"), std::string()}) {
        std::ostringstream out;
        S::writeSignedContent(out, S::patchKind.contentType, payload,
                              S::extractKey(m_keys.keySet(), S::patchKind.userKeyId).view());
        auto const text = out.str();
        auto const at = text.find('@');
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(at + 1), payload);
        auto const signature = text.substr(0, at);
        EXPECT_EQ(signature.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._-"),
                  std::string::npos);
        auto const split = signature.find("..");
        // Compared as text, not as parsed JSON, so the order of the members is checked too.
        EXPECT_EQ(decode(signature.substr(0, split)),
                  R"({"cty":"application/vnd.morvel-json-patch-cnt","kid":"icjg-hncqw-6","b64":false,"crit":["b64"],"alg":"ES512"})");
        // An ES512 signature is two 66-byte numbers; 132 bytes make 176 base64url characters, and
        // the two dots bring the count to 178.
        EXPECT_EQ(signature.size() - split, 178u);
        EXPECT_EQ(load(text, S::patchKind), std::make_pair(std::string("ok user"), std::streamoff(text.size())));
    }
    // A key that cannot be loaded writes nothing.
    std::ostringstream out;
    EXPECT_NE(outcome([&] { S::writeSignedContent(out, "x", "{}", R"({"kty":"EC"})"); }), "ok");
    EXPECT_EQ(out.str(), "");
}

TEST_F(SignedText, RefusalTable)
{
    auto const user = key(S::instrumentKind.userKeyId);
    auto const factory = key(S::instrumentKind.factoryKeyId);
    auto header = [](std::string_view members) { return "{" + std::string(members) + "}"; };
    auto const kid = std::string(R"("kid":"wccq-kmokkwdbjx-9")");
    auto const marks = std::string(R"("b64":false,"crit":["b64"])");
    auto const good = header(kid + "," + marks + R"(,"alg":"ES512","cty":"application/vnd.morvel-json-inst-cnt")");
    auto const valid = craft(good, R"({"x":1})", user);
    auto changedPayload = valid;
    changedPayload.back() = ']';

    struct Row {
        char const* name;
        std::string text;
        std::string expected;
        // A text taken as unsigned is rewound to 0 so that it can be read again as plain content,
        // except that a leading '@' stays consumed and leaves 1. A text taken as signed is read to
        // its end even when it is refused.
        std::streamoff position; // -1: at the end
    };
    // The message shows which check stops a text first: kid comes before alg, and the content type
    // before the key lookup. cty may be absent but must match exactly when present. The algorithm
    // is part of the lookup, so ES256 makes a known kid unknown. The payload runs to the end of
    // the stream, so an appended line break spoils the signature, and an empty payload passes only
    // if it was signed as empty.
    Row const rows[] = {
        {"plain JSON", R"({"a":1})", unsignedText, 0},
        {"empty", "", unsignedText, 0},
        {"leading separator", "@{}", unsignedText, 1},
        {"no separator", "abcdef", unsignedText, 0},
        {"foreign byte before the separator", "ab c@{}", unsignedText, 0},
        {"1024 bytes before the separator", std::string(1024, 'A') + "@{}", unsignedText, 0},
        {"separator beyond the window", std::string(1030, 'A') + "@{}", unsignedText, 0},
        {"no ..", "AAAA@{}", invalidSignature, -1},
        {"header not JSON", encode("{") + "..AAAA@{}", invalidSignature, -1},
        {"header an array", craft("[1]", "{}", user), invalidSignature, -1},
        {"header empty", "..AAAA@{}", invalidSignature, -1},
        {"no kid, no alg", craft(header(marks), "{}", user), "invalid_argument: kid missing or invalid type", -1},
        {"kid a number", craft(header(R"("kid":5,"alg":"ES512")"), "{}", user),
         "invalid_argument: kid missing or invalid type", -1},
        {"kid without alg", craft(header(kid + "," + marks), "{}", user),
         "invalid_argument: alg field missing or invalid type", -1},
        {"cty a number", craft(header(kid + R"(,"alg":"ES512","cty":5)"), "{}", user),
         "invalid_argument: content type is not a string", -1},
        {"cty of patches", craft(header(kid + R"(,"alg":"ES512","cty":"application/vnd.morvel-json-patch-cnt")"), "{}", user),
         "runtime_error: wrong content type", -1},
        {"cty with a suffix", craft(header(kid + R"(,"alg":"ES512","cty":"application/vnd.morvel-json-inst-cntx")"), "{}", user),
         "runtime_error: wrong content type", -1},
        {"no cty", craft(header(kid + "," + marks + R"(,"alg":"ES512")"), "{}", user), "ok user", -1},
        {"ES256", craft(header(kid + "," + marks + R"(,"alg":"ES256")"), "{}", user),
         "invalid_argument: unknown signature key!", -1},
        {"unknown kid", craft(header(R"("kid":"icjg-hncqw-6",)" + marks + R"(,"alg":"ES512")"), "{}", user),
         "invalid_argument: unknown signature key!", -1},
        {"factory kid",
         craft(header(R"("kid":"azxv-xdbiymd-uvojzsubdv-2",)" + marks + R"(,"alg":"ES512")"), "{}", factory),
         "ok factory", -1},
        {"factory kid, user key",
         craft(header(R"("kid":"azxv-xdbiymd-uvojzsubdv-2",)" + marks + R"(,"alg":"ES512")"), "{}", user),
         invalidSignature, -1},
        {"valid", valid, "ok user", -1},
        {"empty payload", craft(good, "", user), "ok user", -1},
        {"payload changed", changedPayload, invalidSignature, -1},
        {"line break appended", valid + "\n", invalidSignature, -1},
        {"signature part alone", valid.substr(0, valid.find('@') + 1), invalidSignature, -1},
    };
    for (auto const& row : rows) {
        auto const [result, position] = load(row.text);
        EXPECT_EQ(result, row.expected) << row.name;
        EXPECT_EQ(position, row.position < 0 ? std::streamoff(row.text.size()) : row.position) << row.name;
    }
    // The preset kind's own refusal text.
    EXPECT_EQ(load(valid, S::presetKind).first, "runtime_error: wrong content type");
    // Without cty the content type check has nothing to object to, so the instrument key id
    // reaches the lookup among the preset keys and is refused there; with cty, as above, the text
    // fails earlier.
    EXPECT_EQ(load(craft(header(kid + "," + marks + R"(,"alg":"ES512")"), "{}", user), S::presetKind).first,
              "invalid_argument: unknwon signature key!");
}

TEST_F(SignedText, KeyNotDeployedIsAnUnknownKey)
{
    auto const text = craft(R"({"kid":"wccq-kmokkwdbjx-9","b64":false,"crit":["b64"],"alg":"ES512"})", "{}",
                            key(S::instrumentKind.userKeyId));
    // The empty table replaces the installed keys. The id is still the kind's own user key id, yet
    // the failure reads the same as for a foreign id.
    Vesk::Persistency::Keys::installVerificationKeys({});
    EXPECT_EQ(load(text).first, "invalid_argument: unknown signature key!");
    EXPECT_TRUE(S::publicKeySet(S::instrumentKind).empty());
}

TEST(SignatureWindow, EndsWithinTheFirst1023Bytes)
{
    // The window is 1024 bytes including the separator. After 1023 bytes '@' is the last byte
    // inside it; after 1024 it lies one past and is not seen.
    for (auto const& [length, signed_] : {std::pair{1023u, true}, std::pair{1024u, false}, std::pair{1u, true}}) {
        std::istringstream in(std::string(length, 'A') + "@rest");
        auto const prefix = S::detail::trySplitSignature(in);
        EXPECT_EQ(prefix.size(), signed_ ? length : 0u) << length;
        std::string rest;
        in >> rest;
        // On success the stream stands just past '@'; on failure it is back at the start, with
        // nothing lost.
        EXPECT_EQ(rest, signed_ ? "rest" : std::string(length, 'A') + "@rest") << length;
    }
    // The header ends at the first ".."; a single dot is no boundary and gives an empty result.
    EXPECT_EQ(S::detail::obtainSecureHeader("abc..def..g"), "abc");
    EXPECT_EQ(S::detail::obtainSecureHeader("abc.def"), "");
}

TEST(ExtractKey, Rows)
{
    struct Row {
        char const* keySet;
        std::string expected;
    };
    // Ids match in full, so "bb" is not "b", and the first of two equal ids wins. Malformed
    // elements ahead of the match are not skipped: one without kid, or one that is no object,
    // fails the search although the wanted key follows.
    Row const rows[] = {
        {R"({"keys":[]})", "runtime_error: not a keyset!"},
        {"[]", "runtime_error: no matching key found!"},
        {R"([{"kid":"a","n":1},{"kid":"b","n":2},{"kid":"b","n":3}])", R"(ok {"kid":"b","n":2})"},
        {R"([{"kid":"bb"}])", "runtime_error: no matching key found!"},
        {R"([{"kid":"a"},{"n":1},{"kid":"b"}])", "boost.json: no referenced value"},
        {R"([{"kid":"a"},5,{"kid":"b"}])", "boost.json: value is not an object"},
        {R"([{"kid":7}])", "boost.json: value is not a string"},
        {R"([{"kid":"b"} )", "boost.json: incomplete JSON"},
    };
    for (auto const& row : rows) {
        std::string key;
        auto const result = outcome([&] { key = std::string(S::extractKey(row.keySet, "b").view()); });
        EXPECT_EQ(result == "ok" ? "ok " + key : result, row.expected) << row.keySet;
    }
    // Key sets parse into fixed storage only.
    std::string big = R"([{"kid":"a","pad":")" + std::string(70 * 1024, 'x') + R"("},{"kid":"b"}])";
    // The wanted key is there, so size alone causes the failure: the padding of 71680 bytes does
    // not fit the storage, and the result is std::bad_alloc rather than a move to the heap.
    EXPECT_EQ(outcome([&] { S::extractKey(big, "b"); }), "other: std::bad_alloc");
}

TEST(PersistenceJson, LoadersReadOneWholeText)
{
    struct Row {
        std::string text;
        std::string expected; // "ok <compact>" or the failure
    };
    // White space around the value is accepted, further text is not. The rows with a break inside
    // an array or word guard against joining lines: dropping the break would turn "[1\n2]" into
    // [12] and "[tr\nue]" into [true]. The last row must end in an error, not in exhausting the
    // stack.
    Row const rows[] = {
        {" {} ", "ok {}"},
        {"{} a", "boost.json: extra data"},
        {"[1\n2]", "boost.json: syntax error"},
        {"[tr\nue]", "boost.json: syntax error"},
        {"{\"a\":\n[1,\n2]}\n", R"(ok {"a":[1,2]})"},
        {"[1", "boost.json: incomplete JSON"},
        {std::string(100000, '[') + std::string(100000, ']'), "boost.json: too deep"},
    };
    for (auto const& row : rows) {
        for (bool const stream : {false, true}) {
            boost::json::value value;
            auto const result = outcome([&] {
                std::istringstream in(row.text);
                value = stream ? P::Json::loadFromStream(in) : P::Json::loadFromString(row.text);
            });
            EXPECT_EQ(result == "ok" ? "ok " + boost::json::serialize(value) : result, row.expected)
                << row.text.substr(0, 20) << (stream ? " (stream)" : "");
        }
    }
}

/// Our texts verify in python3-jwcrypto and theirs here; every one-byte change is refused by both.
TEST_F(SignedText, IndependentVerifierAgreesBothWaysAndRefusesEveryChange)
{
    if (!pythonHas("jwcrypto"))
        GTEST_SKIP() << "needs /usr/bin/python3 with jwcrypto";
    Morvel::Testing::TemporaryDirectory folder;

    // Theirs, here: a jwcrypto key deployed under the instrument user key id.
    std::string const payload = R"({"instrument":[],"meta":{"version":2,"name":"a.b"},"performanceUI":null})";
    writeText(folder / "payload", payload);
    ASSERT_TRUE(runPython("check_signed_content.py", "sign '" + folder.path().string() +
                                                         "' application/vnd.morvel-json-inst-cnt wccq-kmokkwdbjx-9"));
    auto const theirs = readText(folder / "their.txt");
    auto const theirKey = readText(folder / "their.jwk");
    auto const signature = theirs.substr(0, theirs.find('@'));
    // The bare verifier is tried first, so a failure here points at the cryptography and one
    // further down at the container code.
    EXPECT_NO_THROW(C::RFC7797::verify_unencoded(signature, payload, C::PublicEcKey::loadFromJWK(theirKey, C::ES512)));
    Vesk::Persistency::Keys::installVerificationKeys({{std::string(S::instrumentKind.userKeyId), theirKey}});
    std::istringstream in(theirs);
    EXPECT_EQ(S::loadContainer(in, S::instrumentKind).payload, payload);
    std::istringstream again(theirs);
    EXPECT_EQ(Vesk::Persistency::Instrument::Reader::readContainer(again).metadata.name, "a.b");
    auto changed = theirs;
    changed[changed.size() - 3] ^= 1;
    EXPECT_EQ(load(changed).first, invalidSignature);
    // The fixture's own table has to be back before the second half, which verifies texts signed
    // with the fixture's keys.
    Vesk::Persistency::Keys::installVerificationKeys(m_keys.table());

    // Ours, there, with every single-byte change of a small fixture.
    std::ostringstream out;
    // The empty last argument supplies no key set; the text is then signed with the user key,
    // which is why it loads as "ok user" below.
    S::writeContainer(out, S::instrumentKind, R"({"n":1})", {});
    auto const ours = out.str();
    auto const at = ours.find('@');
    auto const split = ours.find("..");
    std::vector<std::string> texts{ours};
    // Runs parallel to texts; entry 0 belongs to the unchanged text, so its 0 is only a filler.
    std::vector<std::size_t> positions{0};
    std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // The three separator bytes are outside the base64url alphabet, so the shift below has no
        // index for them.
        if (i == at || i == split || i == split + 1)
            continue;
        auto changed = ours;
        // Signature bytes stay in the base64url alphabet, so the text still reads as signed; adding 16
        // changes a bit that every position carries (the last one of a segment has unused low bits).
        changed[i] = i > at ? char(changed[i] ^ 0x01) : alphabet[(alphabet.find(changed[i]) + 16) % alphabet.size()];
        texts.push_back(changed);
        positions.push_back(i);
    }
    boost::json::array cases;
    for (auto const& text : texts)
        cases.emplace_back(text);
    writeText(folder / "cases.json",
              boost::json::serialize(boost::json::object{
                  {"jwk", boost::json::parse(m_keys.table().at(std::string(S::instrumentKind.userKeyId)))},
                  {"texts", cases}}));
    ASSERT_TRUE(runPython("check_signed_content.py", "verify '" + folder.path().string() + "'"));
    auto const results = boost::json::parse(readText(folder / "results.json")).as_array();
    // The loop below indexes both lists together, so a count mismatch has to stop the test here.
    ASSERT_EQ(results.size(), texts.size());
    EXPECT_EQ(results[0], "ok");
    EXPECT_EQ(load(ours).first, "ok user");
    for (std::size_t i = 1; i < texts.size(); ++i) {
        auto const position = positions[i];
        EXPECT_EQ(results[i], "refused") << "byte " << position;
        auto const result = load(texts[i]).first;
        EXPECT_NE(result.substr(0, 2), "ok") << "byte " << position;
        // Header changes give whichever header error comes first; the rest is the signature's.
        if (position > split) {
            EXPECT_EQ(result, invalidSignature) << "byte " << position;
        }
    }
}

} // namespace
