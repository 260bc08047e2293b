/*
 * Checks that detached signature texts with an unencoded payload are written and verified as
 * agreed: an encoded header, two dots, then an encoded signature, with the payload passed
 * separately. Signing goes through serialize_unencoded into a string stream, and the result is
 * taken apart as text or handed to verify_unencoded with the public key. Refusals are compared as
 * strings that hold both the exception type and its message. Most tests share one random P-521
 * key, so expectations cover headers, lengths and messages but no signature characters. The last
 * test trades files with a Python script to check both directions against another implementation.
 */
#include "Crypto/RFC7797.h"
#include "Crypto/UrlBase64.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Vesk::Crypto;
using Vesk::Crypto::RFC7797::serialize_unencoded;
using Vesk::Crypto::RFC7797::SignatureVerificationError;
using Vesk::Crypto::RFC7797::verify_unencoded;

namespace {

// The key takes a detour through its JWK text because the id is set there as a JSON member. The
// exported text has to include the private part, since it is loaded again as a private key.
PrivateEcKey namedKey(bool p256, const std::string& kid)
{
    auto jwk = boost::json::parse(p256 ? PrivateEcKey::generateRandom(ES256).serializeJwk()
                                       : PrivateEcKey::generateRandom(ES512).serializeJwk())
                   .as_object();
    // An empty kid is still written as a member, which gives KeyWithoutIdWritesNothing a key whose
    // id is present but empty.
    jwk["kid"] = kid;
    const auto text = boost::json::serialize(jwk);
    return p256 ? PrivateEcKey::loadFromJWK(text, ES256) : PrivateEcKey::loadFromJWK(text, ES512);
}

const PrivateEcKey& key521()
{
    // Created on first use and then kept for the whole process, so the tests that call this sign
    // and verify with the same key pair.
    static const auto key = namedKey(false, "user-key-1");
    return key;
}

std::string encode(const std::string& text) { return toUrlBase64(text.data(), text.size()); }

std::string headerOf(const std::string& jws)
{
    // Base64url has no dot, so the first ".." is the end of the header. Without a splitter, find
    // gives npos and the whole text is taken as header.
    const auto encoded = jws.substr(0, jws.find(".."));
    const auto bytes = fromUrlBase64(encoded.data(), encoded.size());
    return std::string(bytes.begin(), bytes.end());
}

std::string sign(const boost::json::object& header, const std::string& payload, const PrivateEcKey& key)
{
    std::ostringstream out;
    serialize_unencoded(out, header, key, payload);
    return out.str();
}

// A signature text over any header, signed as RFC 7797 section 3 says.
std::string handMade(const std::string& header, const std::string& payload, const PrivateEcKey& key)
{
    // The signature covers the encoded header, one dot and the raw payload, while the text that is
    // returned has two dots and no payload. ES512 is used even if the header names another
    // algorithm, so such rows differ from a valid text only in what the header claims.
    const auto encoded = encode(header);
    return encoded + ".." + key.signJwt(encoded + "." + payload, ES512);
}

// Turns the outcome of a call into one comparable string. The prefix tells a failed verification
// from a malformed argument; an exception of another type passes through and fails the test.
template <class Call>
std::string errorOf(Call&& call)
{
    try
    {
        call();
    }
    catch (const SignatureVerificationError& error)
    {
        return std::string("verification: ") + error.what();
    }
    catch (const std::invalid_argument& error)
    {
        return std::string("argument: ") + error.what();
    }
    // Success has a text too, so accepted and refused rows can share one table and one comparison.
    return "(no error)";
}

std::string readFile(const std::filesystem::path& path)
{
    // Binary mode keeps line breaks as they are, which matters because signatures cover exact
    // bytes. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RFC7797, HeaderMembersKeepTheCallersPlaces)
{
    // A member of the caller comes first, and the four that signing needs are appended in a fixed
    // order. Comparing the serialized text, not parsed JSON, is what checks that order.
    EXPECT_EQ(headerOf(sign({{"cty", "application/json"}}, "{}", key521())),
              R"({"cty":"application/json","kid":"user-key-1","b64":false,"crit":["b64"],"alg":"ES512"})");
    // Here the caller already holds all four with wrong values and in another order. Each value is
    // replaced where it stands, so "alg" stays first and "cty" last.
    const boost::json::object held{{"alg", "none"}, {"crit", 1}, {"b64", true}, {"kid", "other"}, {"cty", "x"}};
    EXPECT_EQ(headerOf(sign(held, "{}", key521())),
              R"({"alg":"ES512","crit":["b64"],"b64":false,"kid":"user-key-1","cty":"x"})");
    EXPECT_EQ(headerOf(sign({}, "", namedKey(true, "k"))), R"({"kid":"k","b64":false,"crit":["b64"],"alg":"ES256"})");
}

TEST(RFC7797, ProviderLearnsTheExactLengthOnce)
{
    // Sizes 0 and 1 cover the smallest payloads. The expected length below does not depend on the
    // size, because the payload is not part of the output.
    for (const bool p256 : {true, false})
        for (const std::size_t size : {0u, 1u, 5000u})
        {
            const auto key = namedKey(p256, "key-" + std::to_string(size));
            const std::string payload(size, 'p');
            std::ostringstream out;
            int calls = 0;
            std::string seenHeader;
            std::size_t seenLength = 0;
            // The callback form hands over the encoded header and the final length before it asks
            // for the payload. The stream must still be empty at that moment. The returned view
            // points into payload, which outlives the call.
            serialize_unencoded(out, {{"cty", "c"}}, key, [&](std::string_view header, std::size_t length) {
                ++calls;
                seenHeader = header;
                seenLength = length;
                EXPECT_TRUE(out.str().empty());
                return std::string_view(payload);
            });
            const auto jws = out.str();
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(seenLength, jws.size());
            // Two dots plus the signature: ES256 has 64 bytes, which take 86 characters, giving
            // 88; ES512 has 132 bytes, which take 176, giving 178.
            EXPECT_EQ(seenLength, seenHeader.size() + (p256 ? 88u : 178u));
            EXPECT_EQ(jws.substr(0, seenHeader.size() + 2), seenHeader + "..");
            EXPECT_NO_THROW(verify_unencoded(jws, payload, key.makePublicKey()));
        }
}

TEST(RFC7797, KeyWithoutIdWritesNothing)
{
    // Loading from a PEM body gives a key without an id, as that format has no place for one. The
    // second key has an id of length zero, and both must be refused alike.
    const auto fromPem = PrivateEcKey::loadFromPEMPayload(key521().serializeBase64(), ES512);
    const auto emptyId = namedKey(false, "");
    for (const auto* key : {&fromPem, &emptyId})
    {
        std::ostringstream out;
        EXPECT_EQ(errorOf([&] { serialize_unencoded(out, {}, *key, "payload"); }), "argument: key must have an kid!");
        // The id has to be checked before the first write, or a failed call would leave part of a
        // text in the stream.
        EXPECT_TRUE(out.str().empty());
    }
}

TEST(RFC7797, VerifyRefusalsCarryTheirMessages)
{
    const auto& key = key521();
    const auto publicKey = key.makePublicKey();
    const std::string payload = "{\"a\":1}";
    const auto good = sign({{"cty", "c"}}, payload, key);
    const auto encodedHeader = good.substr(0, good.find(".."));
    const auto signature = good.substr(good.find("..") + 2);
    auto changedPayload = payload;
    // Flips one bit of the second quote, 0x22 to 0x23, so the length stays the same and only the
    // content differs.
    changedPayload[3] ^= 0x01;

    const std::string base = R"("kid":"k","alg":"ES512")";
    struct Row
    {
        const char* name;
        std::string jws;
        std::string payload;
        std::string error;
    };
    // The handMade rows carry a signature that fits their header, so a refusal there comes from
    // the header's content. Rows with a broken header and a foreign signature show that the header
    // is judged first. In the truncated row, 173 of 176 characters remain and decode to 129 bytes
    // instead of 132.
    const Row rows[] = {
        {"as written", good, payload, "(no error)"},
        {"dots inside the signature are skipped", good.substr(0, good.size() - 10) + "." + good.substr(good.size() - 10),
         payload, "(no error)"},
        {"crit with other names", handMade(R"({"crit":["x","b64"],"b64":false,)" + base + "}", payload, key), payload,
         "(no error)"},
        {"changed payload", good, changedPayload, "verification: signature verification failed!"},
        {"no splitter", encodedHeader + "." + signature, payload, "argument: no splitter in signature string found"},
        {"starts with the splitter", ".." + signature, payload, "verification: invalid JSON signature header"},
        {"header not JSON", encode("{") + ".." + signature, payload, "verification: invalid JSON signature header"},
        {"header an array", handMade("[]", payload, key), payload, "verification: invalid JSON signature header"},
        {"no alg", handMade(R"({"crit":["b64"],"b64":false})", payload, key), payload,
         "verification: invalid JSON signature header"},
        {"alg not a string", handMade(R"({"crit":["b64"],"b64":false,"alg":512})", payload, key), payload,
         "verification: invalid JSON signature header"},
        {"crit a string", handMade(R"({"crit":"b64","b64":false,)" + base + "}", payload, key), payload,
         "verification: invalid JSON signature header"},
        {"crit empty", handMade(R"({"crit":[],"b64":false,)" + base + "}", payload, key), payload,
         "verification: 'crit' field does not contain 'b64' entry!"},
        {"crit without b64", handMade(R"({"crit":["b65"],"b64":false,)" + base + "}", payload, key), payload,
         "verification: 'crit' field does not contain 'b64' entry!"},
        {"b64 missing", handMade(R"({"crit":["b64"],)" + base + "}", payload, key), payload,
         "verification: 'b64' field not present or is true"},
        {"b64 a string", handMade(R"({"crit":["b64"],"b64":"false",)" + base + "}", payload, key), payload,
         "verification: 'b64' field not present or is true"},
        {"b64 true", handMade(R"({"crit":["b64"],"b64":true,)" + base + "}", payload, key), payload,
         "verification: 'b64' field not present or is true"},
        {"ES256 with a P-521 key", handMade(R"({"crit":["b64"],"b64":false,"alg":"ES256"})", payload, key), payload,
         "verification: signature algorithm unknown or not supported by given key"},
        {"alg none", handMade(R"({"crit":["b64"],"b64":false,"alg":"none"})", payload, key), payload,
         "verification: signature algorithm unknown or not supported by given key"},
        // A short or missing signature is a failed verification, never a format error.
        {"signature truncated", good.substr(0, good.size() - 3), payload,
         "verification: signature verification failed!"},
        {"empty signature", encodedHeader + "..", payload, "verification: signature verification failed!"},
        {"signature moved into the payload", encodedHeader + "..",
         payload + [&] {
             // The 132 raw signature bytes follow the payload directly while the signature field
             // stays empty. They must count as payload and must not be taken for the signature.
             const auto bytes = fromUrlBase64(signature.data(), signature.size());
             return std::string(bytes.begin(), bytes.end());
         }(),
         "verification: signature verification failed!"},
        {"short everything", encode("{}") + "..AA", "", "verification: invalid JSON signature header"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(errorOf([&] { verify_unencoded(row.jws, row.payload, publicKey); }), row.error) << row.name;
}

// python3-cryptography, over OpenSSL, checks our texts as RFC 7797 reads them
// and signs its own, which we verify.
TEST(RFC7797, IndependentSignerAndVerifierAgree)
{
    // The import alone decides whether the test can run; GTEST_SKIP leaves the test body at once,
    // so nothing below runs without the module.
    if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with cryptography";
    const auto script = Morvel::Testing::sourceDirectory() / "src/Crypto/tests/check_jws.py";
    Morvel::Testing::TemporaryDirectory folder;
    const auto dir = folder.path();
    // Holds a dot, a line break and a two-byte UTF-8 character, which both sides must sign as
    // plain bytes without escaping or encoding.
    const std::string payload = "{\"name\":\"A.B\",\n\"bytes\":\"\xc3\xa9\"}";
    // The footer is joined straight to the key body, so serializeBase64 has to end its text with a
    // line break.
    writeFile(dir / "public.pem",
              "-----BEGIN PUBLIC KEY-----\n" + key521().makePublicKey().serializeBase64() + "-----END PUBLIC KEY-----\n");
    writeFile(dir / "ours.jws", sign({{"cty", "application/json"}}, payload, key521()));
    writeFile(dir / "payload", payload);
    const auto command = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "'";
    // An assertion and not an expectation, because the files read below are of no use if the
    // script failed.
    ASSERT_EQ(std::system(command.c_str()), 0);

    const auto theirKey = PublicEcKey::loadFromJWK(readFile(dir / "their.jwk"), ES512);
    EXPECT_EQ(theirKey.keyId(), "their-key");
    const auto theirs = readFile(dir / "their.jws");
    EXPECT_EQ(headerOf(theirs),
              R"({"cty":"application/json","kid":"their-key","b64":false,"crit":["b64"],"alg":"ES512"})");
    EXPECT_NO_THROW(verify_unencoded(theirs, payload, theirKey));
    // One added space must break the signature, although the JSON would still mean the same.
    EXPECT_EQ(errorOf([&] { verify_unencoded(theirs, payload + " ", theirKey); }),
              "verification: signature verification failed!");
}

} // namespace
