/*
 * Tests the elliptic curve keys through their JWK, PEM body and signature forms, for P-256 with
 * ES256 and P-521 with ES512. Most tests make fresh random keys and compare serialized text, since
 * equal text stands for equal keys. A table of callables lets one loop run the same checks on both
 * curves, while tables of rows hold the refusals with their exact messages. The last tests
 * exchange files with Python and openssl, so that agreement does not rest on this code alone, and
 * are skipped where those tools are missing.
 */
#include "Crypto/EcKey.h"
#include "Crypto/UrlBase64.h"

#include "Morvel/Testing/AllocationTrap.h"
#include "Morvel/Testing/TemporaryDirectory.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Vesk::Crypto;
using Vesk::Crypto::detail::JwsEcKey;

namespace {

// Generated once per run: no private key is kept anywhere.
const PrivateEcKey& key256()
{
    // Made on the first call and then shared by the tests that ask for it, so callers get a const
    // reference and make variants from its serialized text.
    static const auto key = PrivateEcKey::generateRandom(ES256);
    return key;
}
const PrivateEcKey& key521()
{
    static const auto key = PrivateEcKey::generateRandom(ES512);
    return key;
}

boost::json::object objectOf(const std::string& jwk) { return boost::json::parse(jwk).as_object(); }
std::string textOf(const boost::json::object& object) { return boost::json::serialize(object); }

// Edits a JWK as an object and writes it back. The results are compared as text, so member order
// counts: a new member goes to the end, while a replaced one keeps its place.
std::string withMembers(const std::string& jwk, const std::function<void(boost::json::object&)>& change)
{
    auto object = objectOf(jwk);
    change(object);
    return textOf(object);
}

std::vector<unsigned char> decoded(const boost::json::value& member)
{
    const auto& text = member.as_string();
    return fromUrlBase64(text.data(), text.size());
}

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// comparison that follows.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before another process is started to read it.
    std::ofstream(path, std::ios::binary) << text;
}

// Gives the message of the exception a call throws. A call that returns normally gives a text no
// row expects, so a missing refusal fails the comparison instead of passing unnoticed.
template <class Call>
std::string errorOf(Call&& call)
{
    try
    {
        call();
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return "(no error)";
}

// ---------------------------------------------------------------------------

TEST(EcKey, JwkRefusalsCarryTheirMessages)
{
    const auto p256 = key256().serializeJwk();
    const auto p521 = key521().serializeJwk();
    const auto publicP521 = key521().makePublicKey().serializeJwk();
    // The helpers keep the name as a pointer, which is fine for the string literals used here, and
    // copy the value, so the returned change can run later.
    const auto drop = [](const char* name) { return [name](boost::json::object& o) { o.erase(name); }; };
    const auto set = [](const char* name, auto value) {
        return [name, value](boost::json::object& o) { o[name] = value; };
    };
    // 88 digits of value zero decode to 66 zero bytes. The width is right for P-521, so the
    // refusal comes from the number zero and not from its length.
    const std::string zero88(88, 'A');
    // The group order of P-521, big-endian over 66 bytes: a private exponent that is not below it.
    const std::string order521 = toUrlBase64(
        "\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
        "\xff\xff\xff\xff\xff\xff\xff\xfa\x51\x86\x87\x83\xbf\x2f\x96\x6b\x7f\xcc\x01\x48\xf7\x09\xa5\xd0\x3b\xb5"
        "\xc9\xb8\x89\x9c\x47\xae\xbb\x6f\xb7\x1e\x91\x38\x64\x09",
        66);

    // Says which loader a row is for. Both is for faults that the two loaders must report with the
    // same message; the other rows are tried on one loader.
    enum class Load { Public, Private, Both };
    struct Row
    {
        const char* name;
        std::string jwk;
        Load load;
        std::string message;
    };
    // Rows with several faults also fix the order of the checks: an RSA key without "crv" is
    // refused for its type, and members of unequal size are refused before their width is looked
    // at. The later rows are valid apart from one change, so that they get past the earlier checks
    // and reach the one they name.
    const Row rows[] = {
        {"array", "[]", Load::Both, "jws incorrectly formatted"},
        {"empty object", "{}", Load::Both, "not a JWS object"},
        {"kty not a string", R"({"kty":1,"crv":"P-521"})", Load::Both, "not a JWS object"},
        {"RSA", R"({"kty":"RSA"})", Load::Both, "JWS must be an 'EC' type key"},
        {"kty case", R"({"kty":"ec","crv":"P-521"})", Load::Both, "JWS must be an 'EC' type key"},
        {"no crv", R"({"kty":"EC"})", Load::Both, "JWS EC key is missing 'crv' field"},
        {"crv not a string", R"({"kty":"EC","crv":521})", Load::Both, "JWS EC key is missing 'crv' field"},
        {"other curve", withMembers(p521, set("crv", "P-384")), Load::Both, "invalid curve parameter"},
        {"curve name with a tail", withMembers(p521, set("crv", "P-5210")), Load::Both, "invalid curve parameter"},
        {"x and y of two lengths", withMembers(p521, set("y", std::string(87, 'A'))), Load::Both,
         "'x' and 'y' field must be of same size"},
        {"x without y", withMembers(publicP521, drop("y")), Load::Public,
         "unable to load public key from JWS data, integer too short!"},
        {"y not a string", withMembers(publicP521, set("y", 7)), Load::Public,
         "unable to load public key from JWS data, integer too short!"},
        {"coordinates one byte short",
         withMembers(publicP521,
                     [](boost::json::object& o) {
                         // Both members are cut, as cutting one would trip the check for equal
                         // sizes first. 87 characters hold 21 groups of four and three more
                         // digits, which is 65 bytes where P-521 needs 66.
                         for (const char* name : {"x", "y"})
                             o[name] = std::string(o[name].as_string()).substr(0, 87);
                     }),
         Load::Public, "unable to load public key from JWS data, integer too short!"},
        {"P-256 key for ES512", key256().makePublicKey().serializeJwk(), Load::Public,
         "unable to load public key from JWS data, integer too short!"},
        {"point off the curve",
         withMembers(publicP521, [](boost::json::object& o) { o["y"] = std::string(o["x"].as_string()); }),
         Load::Public, "public key could not be validated"},
        {"no d", publicP521, Load::Private, "not a private EC key!"},
        {"d not a string", withMembers(p521, set("d", 5)), Load::Private, "not a private EC key!"},
        {"d one byte short", withMembers(p521, set("d", std::string(87, 'B'))), Load::Private,
         "unable to load private key from JWS, integer too short"},
        {"P-256 d for ES512", withMembers(p256, set("crv", "P-521")), Load::Private,
         "unable to load private key from JWS, integer too short"},
        {"d zero", withMembers(p521, set("d", zero88)), Load::Private, "unable to load private key from JWS"},
        {"d the group order", withMembers(p521, set("d", order521)), Load::Private,
         "unable to load private key from JWS"},
    };
    for (const auto& row : rows)
    {
        if (row.load != Load::Private)
        {
            EXPECT_EQ(errorOf([&] { PublicEcKey::loadFromJWK(row.jwk, ES512); }), row.message) << row.name;
        }
        if (row.load != Load::Public)
        {
            EXPECT_EQ(errorOf([&] { PrivateEcKey::loadFromJWK(row.jwk, ES512); }), row.message) << row.name;
        }
        // Faults in the record itself must also have the type invalid_argument, which comparing
        // the message alone would not show.
        if (row.load == Load::Both)
        {
            EXPECT_THROW(PublicEcKey::loadFromJWK(row.jwk, ES512), std::invalid_argument) << row.name;
            EXPECT_THROW(PrivateEcKey::loadFromJWK(row.jwk, ES512), std::invalid_argument) << row.name;
        }
    }
    // Text that is not JSON at all keeps the parser's own exception type, which is not an
    // invalid_argument.
    EXPECT_THROW(PublicEcKey::loadFromJWK("{\"kty\":", ES512), boost::system::system_error);
    EXPECT_THROW(PrivateEcKey::loadFromJWK("{\"kty\":", ES512), boost::system::system_error);
}

TEST(EcKey, RecordWriterRefusals)
{
    struct Row
    {
        const char* name;
        JwsEcKey record;
        std::string message;
    };
    // The last row has a matching x and y, so that it gets past the first two checks and fails on
    // the curve value alone.
    const Row rows[] = {
        {"x and y differ", {JwsEcKey::Curve::P256, "AAAA", "AA", "", {}}, "x and y must not differ in size!"},
        {"neither x nor d", {JwsEcKey::Curve::P256, "", "", "", {"k"}}, "either public or private must be set!"},
        {"curve outside the enumeration", {static_cast<JwsEcKey::Curve>(7), "AA", "AA", "", {}},
         "unknown curve type"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(errorOf([&] { boost::json::value_from(row.record); }), row.message) << row.name;
    // Picks the curve row by its index, so a new row belongs after it.
    EXPECT_THROW(boost::json::value_from(rows[2].record), std::runtime_error);

    // Members in the order of the format, optional ones only when set.
    const JwsEcKey full{JwsEcKey::Curve::P521, "xx", "yy", "dd", {"id"}};
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(full)),
              R"({"kty":"EC","crv":"P-521","x":"xx","y":"yy","d":"dd","kid":"id"})");
    // An empty x and y are equal in size, and d alone is enough for a record to be written.
    const JwsEcKey onlyD{JwsEcKey::Curve::P256, "", "", "dd", {}};
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(onlyD)), R"({"kty":"EC","crv":"P-256","d":"dd"})");
    // Optional members of another JSON type read as absent; unknown members are ignored.
    const auto read = boost::json::value_to<JwsEcKey>(
        boost::json::parse(R"({"kty":"EC","crv":"P-256","x":"a","y":3,"d":[],"kid":{},"use":"sig"})"));
    EXPECT_EQ(read.curve, JwsEcKey::Curve::P256);
    // x is a proper string here and still reads as empty, because y is not: the two coordinates
    // are taken together or not at all. This is also why a JWK with one unusable coordinate is
    // refused above as too short.
    EXPECT_TRUE(read.x.empty() && read.y.empty() && read.d.empty());
    EXPECT_FALSE(read.keyId);
}

// The algorithm tags are passed as arguments of different types, so a plain loop cannot hold them
// in one variable. Each entry hides its tag inside callables that have the same signature for both
// curves, and adds the sizes the tests expect.
struct Curve
{
    const char* name;
    std::function<PrivateEcKey()> generate;
    std::function<PublicEcKey(const std::string&)> loadPublic;
    std::function<PrivateEcKey(const std::string&)> loadPrivate;
    std::function<PublicEcKey(const std::string&)> loadPublicPem;
    std::function<PrivateEcKey(const std::string&)> loadPrivatePem;
    std::function<std::string(const PrivateEcKey&, const std::string&)> sign;
    std::function<bool(const PublicEcKey&, const std::string&, const std::string&)> verify;
    std::size_t width;      // base64url characters of a member
    std::size_t signature;  // base64url characters of a signature
    bool is256;
};

// The sizes follow from the byte widths without padding: 32 bytes make 43 characters and a
// signature of 64 makes 86; 66 bytes make 88 and a signature of 132 makes 176.
const Curve curves[] = {
    {"P-256", [] { return PrivateEcKey::generateRandom(ES256); },
     [](const std::string& t) { return PublicEcKey::loadFromJWK(t, ES256); },
     [](const std::string& t) { return PrivateEcKey::loadFromJWK(t, ES256); },
     [](const std::string& t) { return PublicEcKey::loadFromPEMPayload(t, ES256); },
     [](const std::string& t) { return PrivateEcKey::loadFromPEMPayload(t, ES256); },
     [](const PrivateEcKey& k, const std::string& m) { return k.signJwt(m, ES256); },
     [](const PublicEcKey& k, const std::string& m, const std::string& s) { return k.verifyJwtSignature(m, s, ES256); },
     43, 86, true},
    {"P-521", [] { return PrivateEcKey::generateRandom(ES512); },
     [](const std::string& t) { return PublicEcKey::loadFromJWK(t, ES512); },
     [](const std::string& t) { return PrivateEcKey::loadFromJWK(t, ES512); },
     [](const std::string& t) { return PublicEcKey::loadFromPEMPayload(t, ES512); },
     [](const std::string& t) { return PrivateEcKey::loadFromPEMPayload(t, ES512); },
     [](const PrivateEcKey& k, const std::string& m) { return k.signJwt(m, ES512); },
     [](const PublicEcKey& k, const std::string& m, const std::string& s) { return k.verifyJwtSignature(m, s, ES512); },
     88, 176, false},
};

TEST(EcKey, JwkRoundTripsAtFixedWidths)
{
    for (const auto& curve : curves)
    {
        const auto generated = curve.generate();
        EXPECT_FALSE(generated.keyId());
        EXPECT_EQ(generated.checkAlg(ES256), curve.is256) << curve.name;
        EXPECT_EQ(generated.checkAlg(ES512), !curve.is256) << curve.name;

        // A generated key has no id, so one is added here. It lands behind "d", which is also
        // where the writer puts it, and the exact text comparison below depends on that.
        const auto jwk = withMembers(generated.serializeJwk(), [](auto& o) { o["kid"] = "user-key-1"; });
        const auto object = objectOf(jwk);
        EXPECT_EQ(object.at("crv").as_string(), curve.name);
        for (const char* member : {"x", "y", "d"})
            EXPECT_EQ(object.at(member).as_string().size(), curve.width) << curve.name << member;

        // Loading and writing again must give the same text, which covers the id, the curve name
        // and the full width of the three numbers at once.
        const auto privateKey = curve.loadPrivate(jwk);
        EXPECT_EQ(privateKey.keyId(), "user-key-1");
        EXPECT_EQ(privateKey.serializeJwk(), jwk) << curve.name;

        // A private JWK reads as a public key too; the public forms agree.
        const auto publicKey = curve.loadPublic(jwk);
        const auto derived = privateKey.makePublicKey();
        EXPECT_EQ(derived.keyId(), "user-key-1");
        EXPECT_EQ(publicKey.serializeJwk(), derived.serializeJwk());
        // Erasing may move the last member into the gap. With "kid" directly behind "d" this gives
        // the same order as the public form.
        EXPECT_EQ(withMembers(jwk, [](auto& o) { o.erase("d"); }), publicKey.serializeJwk());
        EXPECT_EQ(curve.loadPublic(publicKey.serializeJwk()).serializeJwk(), publicKey.serializeJwk());

        // Coordinates that decode to more bytes than the width load from the leading bytes.
        const auto longer = withMembers(publicKey.serializeJwk(), [](auto& o) {
            // Four more digits add three bytes, so 32 become 35 and 66 become 69. Both coordinates
            // grow alike to keep passing the check for equal sizes.
            for (const char* name : {"x", "y"})
                o[name] = std::string(o[name].as_string()) + "AAAA";
        });
        EXPECT_EQ(curve.loadPublic(longer).serializeJwk(), publicKey.serializeJwk());

        // "crv" is not compared with the tag as long as it names one of the two curves.
        const auto otherName = withMembers(jwk, [&](auto& o) { o["crv"] = curve.is256 ? "P-521" : "P-256"; });
        EXPECT_EQ(curve.loadPublic(otherName).serializeJwk(), publicKey.serializeJwk());
        // The name written back comes from the loaded key and not from the text it was read from,
        // so the original "crv" returns.
        EXPECT_EQ(curve.loadPrivate(otherName).serializeJwk(), jwk);
    }
}

TEST(EcKey, LeadingZeroCoordinatesKeepTheirWidth)
{
    // About one P-256 key in 256 has an x whose first byte is zero.
    for (int attempt = 0; attempt < 8192; ++attempt)
    {
        // Such a key cannot be asked for, so keys are drawn until one turns up. Missing it in 8192
        // draws has a chance of around one in 10^14, so the failure at the end points to a real
        // defect.
        const auto key = PrivateEcKey::generateRandom(ES256).makePublicKey();
        const auto jwk = key.serializeJwk();
        const auto object = objectOf(jwk);
        if (decoded(object.at("x"))[0] != 0)
            continue;
        // A number written without its leading zero byte would be 31 bytes and 42 characters, and
        // would be too short to load again.
        EXPECT_EQ(object.at("x").as_string().size(), 43u);
        // The first digit holds the top six bits of the first byte, which are zero here.
        EXPECT_EQ(object.at("x").as_string()[0], 'A');
        const auto named = withMembers(jwk, [](auto& o) { o["kid"] = "zero-led"; });
        const auto loaded = PublicEcKey::loadFromJWK(named, ES256);
        EXPECT_EQ(loaded.serializeJwk(), named);
        EXPECT_EQ(loaded.keyId(), "zero-led");
        // One such key is enough; leaving the loop normally means that none was found.
        return;
    }
    FAIL() << "no key with a leading zero byte in x";
}

TEST(EcKey, PrivateJwkParsesIntoFixedStorageOnly)
{
    // The text is built before the guard starts, because its own heap use must not be counted.
    const auto jwk = withMembers(key521().serializeJwk(), [](auto& o) { o["kid"] = "plugin-chunk-1"; });
    {
        detail::SecretJsonArena arena;
        std::size_t allocations = 0;
        {
            // The guard counts heap calls while it lives. The parsed value sits in an inner scope
            // so that its destruction falls inside the count, and the numbers are read before the
            // guard itself ends.
            Morvel::Testing::NoAllocationGuard guard;
            {
                const auto value = arena.parse(jwk);
                EXPECT_EQ(value.at("kid").as_string(), "plugin-chunk-1");
            }
            allocations = guard.allocations() + guard.deallocations();
        }
        // Zero calls would prove nothing if the counting hook were not in place, so that is
        // checked as well.
        EXPECT_TRUE(Morvel::Testing::allocationTrapInstalled());
        EXPECT_EQ(allocations, 0u);
    }
    // An id of 4097 characters is more than the private loader's storage takes, and it gives up
    // with bad_alloc. The public loader has no such bound and reads the same text.
    const auto longKid = withMembers(key521().serializeJwk(), [](auto& o) { o["kid"] = std::string(4097, 'k'); });
    EXPECT_THROW(PrivateEcKey::loadFromJWK(longKid, ES512), std::bad_alloc);
    EXPECT_EQ(PublicEcKey::loadFromJWK(longKid, ES512).keyId()->size(), 4097u);
}

TEST(EcKey, SignaturesVerifyAndRefuseChanges)
{
    for (const auto& curve : curves)
    {
        const auto privateKey = curve.generate();
        const auto publicKey = privateKey.makePublicKey();
        const std::string message = "eyJhbGciOiJFUzUxMiJ9.{\"payload\":[1,2,3]}";
        // ECDSA mixes a fresh random number into each signature, so two over one message differ
        // and both must verify. Tests can therefore compare whether signatures verify, but not
        // their text.
        const auto first = curve.sign(privateKey, message);
        const auto second = curve.sign(privateKey, message);
        EXPECT_NE(first, second) << curve.name;
        EXPECT_EQ(first.size(), curve.signature);
        EXPECT_EQ(second.size(), curve.signature);
        EXPECT_TRUE(curve.verify(publicKey, message, first)) << curve.name;
        EXPECT_TRUE(curve.verify(publicKey, message, second)) << curve.name;
        // A line break and padding characters are not digits of the alphabet, so the decoder
        // passes over them and the signature bytes stay the same.
        EXPECT_TRUE(curve.verify(publicKey, message, first.substr(0, 40) + "\n" + first.substr(40) + "==")) << curve.name;

        const auto bytes = fromUrlBase64(first.data(), first.size());
        const auto text = [](std::vector<unsigned char> b) {
            return toUrlBase64(reinterpret_cast<const char*>(b.data()), b.size());
        };
        auto flipped = bytes;
        // The signature is two numbers of equal width, one after the other, so the middle index is
        // the first byte of the second: 32 of 64 or 66 of 132.
        flipped[flipped.size() / 2] ^= 0x01;
        auto oneMore = bytes;
        // The extra byte is zero and comes last, which leaves the two numbers in front as they
        // were: the length has to match exactly.
        oneMore.push_back(0);
        const std::vector<unsigned char> oneShort(bytes.begin(), bytes.end() - 1);
        const std::vector<unsigned char> moved(bytes.begin() + 1, bytes.end());
        struct Row
        {
            const char* name;
            std::string message;
            std::string signature;
        };
        // These must come back as false and not as an exception. In the row with the moved byte,
        // message and signature put together are still the same bytes and just the border has
        // shifted, so a check that ran over the joined bytes without fixed lengths would be
        // fooled.
        const Row refused[] = {
            {"changed message", message + " ", first},
            {"empty message", "", first},
            {"other key's signature", message, curve.sign(curve.generate(), message)},
            {"changed signature", message, text(flipped)},
            {"one byte longer", message, text(oneMore)},
            {"one byte shorter", message, text(oneShort)},
            // Bytes moved from the signature into the message, the empty
            // signature, a short message with a short signature: no signature.
            {"byte moved into the message", message + char(bytes[0]), text(moved)},
            {"empty signature", message + std::string(bytes.begin(), bytes.end()), ""},
            {"short message and signature", "a", text(oneShort)},
        };
        for (const auto& row : refused)
            EXPECT_FALSE(curve.verify(publicKey, row.message, row.signature)) << curve.name << ": " << row.name;
    }
}

// A message given as a head and a tail signs and verifies as the two joined,
// wherever it is split.
template <class Tag>
void checkSplitMessages(const Tag& tag)
{
    const auto privateKey = PrivateEcKey::generateRandom(tag);
    const auto publicKey = privateKey.makePublicKey();
    const std::string message = "eyJhbGciOiJFUzUxMiJ9.{\"payload\":[1,2,3]}";
    const auto whole = privateKey.signJwt(message, tag);
    // Splits 0 and the full size leave one piece empty. 21 falls right behind the dot after the 20
    // header characters, which is how a detached signature divides its input.
    for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{21}, message.size()})
    {
        const auto head = std::string_view(message).substr(0, split);
        const auto tail = std::string_view(message).substr(split);
        EXPECT_TRUE(publicKey.verifyJwtSignature(head, tail, whole, tag)) << split;
        // The other direction: the signature is made from the pieces and checked against the
        // joined message.
        EXPECT_TRUE(publicKey.verifyJwtSignature(message, privateKey.signJwt(head, tail, tag), tag)) << split;
        // An added character must be noticed at the end of the tail and, in the next line, at the
        // seam between the pieces, where a faulty join could lose it.
        EXPECT_FALSE(publicKey.verifyJwtSignature(head, std::string(tail) + "x", whole, tag)) << split;
        EXPECT_FALSE(publicKey.verifyJwtSignature(std::string(head) + "x", tail, whole, tag)) << split;
    }
}

TEST(EcKey, MessagesInTwoPiecesSignAsTheirJoin)
{
    checkSplitMessages(ES256);
    checkSplitMessages(ES512);
}

// The published examples of RFC 7515, appendices A.3 (ES256) and A.4 (ES512):
// public keys and signatures only.
TEST(EcKey, PublishedSignaturesVerify)
{
    const std::string a3 = R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
                           R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
    const std::string a3Input = "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFt"
                                "cGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const std::string a3Signature =
        "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
    const auto p256 = PublicEcKey::loadFromJWK(a3, ES256);
    // These values were made elsewhere, so they catch a mistake that signing and verifying here
    // would share and cancel out.
    EXPECT_TRUE(p256.verifyJwtSignature(a3Input, a3Signature, ES256));
    EXPECT_FALSE(p256.verifyJwtSignature(a3Input + "A", a3Signature, ES256));
    // Writing the key back must give the published text, including its order of members.
    EXPECT_EQ(p256.serializeJwk(), a3);

    // Its y starts with a zero byte.
    const std::string a4 =
        R"({"kty":"EC","crv":"P-521",)"
        R"("x":"AekpBQ8ST8a8VcfVOTNl353vSrDCLLJXmPk06wTjxrrjcBpXp5EOnYG_NjFZ6OvLFV1jSfS9tsz4qUxcWceqwQGk",)"
        R"("y":"ADSmRA43Z1DSNx_RvcLI87cdL07l6jQyyBXMoxVg_l2Th-x3S1WDhjDly79ajL4Kkd0AZMaZmh9ubmf63e3kyMj2"})";
    const std::string a4Input = "eyJhbGciOiJFUzUxMiJ9.UGF5bG9hZA";
    const std::string a4Signature =
        "AdwMgeerwtHoh-l192l60hp9wAHZFVJbLfD_UxMi70cwnZOYaRI1bKPWROc-mZZqwqT2SI-KGDKB34XO0aw_7XdtAG8GaSwFKdCAPZgoXD2Y"
        "BJZCPEX3xKpRwcdOO8KpEHwJjyqOgzDO7iKvU8vcnwNrmxYbSW9ERBXukOXolLzeO_Jn";
    const auto p521 = PublicEcKey::loadFromJWK(a4, ES512);
    EXPECT_TRUE(p521.verifyJwtSignature(a4Input, a4Signature, ES512));
    // The ES256 signature decodes to 64 bytes where ES512 needs 132, and is refused with false.
    EXPECT_FALSE(p521.verifyJwtSignature(a4Input, a3Signature, ES512));
    // The zero byte at the start of y must survive the round trip. In the ES256 load below, 66
    // bytes are more than the 32 needed, so the length check passes and it is the validation of
    // the point that refuses.
    EXPECT_EQ(p521.serializeJwk(), a4);
    // Its leading 32 bytes make no P-256 point.
    EXPECT_EQ(errorOf([&] { PublicEcKey::loadFromJWK(a4, ES256); }), "public key could not be validated");
}

TEST(EcKey, PemBodiesReadBackAndRefuseTheOtherCurve)
{
    for (const auto& curve : curves)
    {
        const auto privateKey = curve.generate();
        const auto publicKey = privateKey.makePublicKey();
        for (const auto& body : {privateKey.serializeBase64(), publicKey.serializeBase64()})
        {
            // Must stop the test, as back() on an empty string is undefined.
            ASSERT_FALSE(body.empty());
            // The final newline lets a PEM footer be appended directly, as the tests with other
            // libraries do.
            EXPECT_EQ(body.back(), '\n');
            std::istringstream lines(body);
            for (std::string line; std::getline(lines, line);)
                EXPECT_LE(line.size(), 72u);
        }
        const auto privateBack = curve.loadPrivatePem(privateKey.serializeBase64());
        // A PEM body has no place for a key id, so a key read from one has none.
        EXPECT_FALSE(privateBack.keyId());
        EXPECT_EQ(privateBack.serializeJwk(), privateKey.serializeJwk());
        EXPECT_EQ(curve.loadPublicPem(publicKey.serializeBase64()).serializeJwk(), publicKey.serializeJwk());
    }
    // A key of the other curve is refused by the validation step.
    EXPECT_EQ(errorOf([] { PublicEcKey::loadFromPEMPayload(key256().makePublicKey().serializeBase64(), ES512); }),
              "public key parameter mismatch");
    // Unlike a JWK, whose curve name may differ from the tag, the body states its curve in a way
    // that is compared with the tag.
    EXPECT_EQ(errorOf([] { PrivateEcKey::loadFromPEMPayload(key521().serializeBase64(), ES256); }),
              "private key parameter mismatch");
    // The four digits decode to three zero bytes, which is no key structure, and the next line
    // offers a public body to the private loader. The message is left open and just the refusal is
    // required.
    EXPECT_ANY_THROW(PublicEcKey::loadFromPEMPayload("AAAA", ES512));
    EXPECT_ANY_THROW(PrivateEcKey::loadFromPEMPayload(key521().makePublicKey().serializeBase64(), ES512));
}

TEST(EcKey, EmptyKeysAnswerWithoutACurve)
{
    // A key without content answers questions about itself with "no", but has no form to write and
    // throws there.
    const PrivateEcKey empty;
    EXPECT_FALSE(empty.checkAlg(ES256));
    EXPECT_FALSE(empty.checkAlg(ES512));
    EXPECT_FALSE(empty.keyId());
    EXPECT_EQ(errorOf([&] { empty.serializeJwk(); }), "key parameters unknown");
    EXPECT_EQ(errorOf([&] { empty.serializeBase64(); }), "key parameters unknown");

    auto source = PrivateEcKey::generateRandom(ES512);
    auto publicSource = source.makePublicKey();
    // Moving must hand over the curve along with the key, or the target would answer like an empty
    // key. The moved-from objects are not used again.
    const auto moved = std::move(source);
    const auto publicMoved = std::move(publicSource);
    EXPECT_TRUE(moved.checkAlg(ES512));
    EXPECT_TRUE(publicMoved.checkAlg(ES512));
    EXPECT_FALSE(publicMoved.checkAlg(ES256));
}

// Python's cryptography package (OpenSSL underneath) reads our DER forms and
// checks our signatures; openssl names the curve and the point form.
TEST(EcKey, IndependentLibrariesReadOurKeysAndSignatures)
{
    // A non-zero exit status from either probe means the tool is absent, and the test is skipped,
    // not failed.
    if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0 ||
        std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with cryptography, and openssl";
    const auto script = Morvel::Testing::sourceDirectory() / "src/Crypto/tests/check_ec_key.py";
    Morvel::Testing::TemporaryDirectory folder;
    for (const auto& curve : curves)
    {
        const auto privateKey = curve.generate();
        const auto publicKey = privateKey.makePublicKey();
        // Two control bytes make sure that the message is handled as bytes and not as printable
        // text.
        const std::string message = "signed \x01\x02 bytes";
        const auto signature = curve.sign(privateKey, message);
        const auto dir = folder.path();
        // The body brings its own final newline, so the footer starts on a new line as PEM
        // requires.
        writeFile(dir / "public.pem", "-----BEGIN PUBLIC KEY-----\n" + publicKey.serializeBase64() +
                                          "-----END PUBLIC KEY-----\n");
        writeFile(dir / "private.b64", privateKey.serializeBase64());
        writeFile(dir / "public.jwk", publicKey.serializeJwk());
        writeFile(dir / "message", message);
        writeFile(dir / "signature", signature);
        // The script gets the folder and the curve name and reads the files written above; the
        // quotes keep paths with spaces in one piece. Its exit status is the verdict.
        const auto command = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "' " + curve.name;
        EXPECT_EQ(std::system(command.c_str()), 0) << curve.name;

        const auto text = dir / "openssl.txt";
        const auto openssl = "openssl pkey -pubin -text -noout -in '" + (dir / "public.pem").string() + "' > '" +
                             text.string() + "' 2>&1";
        // Error output goes to the same file, so a failure can show what openssl said. The test
        // stops here because the searches below need a proper printout.
        ASSERT_EQ(std::system(openssl.c_str()), 0) << readFile(text);
        const auto printed = readFile(text);
        // openssl has its own names for the curves: P-256 is printed as prime256v1 and P-521 as
        // secp521r1.
        EXPECT_NE(printed.find(curve.is256 ? "ASN1 OID: prime256v1" : "ASN1 OID: secp521r1"), std::string::npos)
            << printed;
        EXPECT_NE(printed.find("pub:\n    04:"), std::string::npos) << printed; // uncompressed point
    }
}

// Keys made by python3-cryptography load here from their PEM bodies and their
// JWK texts, and our signatures under them verify there; a key of a third
// curve is refused as one of another curve.
TEST(EcKey, KeysOfAnIndependentLibraryLoadAndSignForIt)
{
    if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with cryptography";
    const auto scripts = Morvel::Testing::sourceDirectory() / "src/Crypto/tests";
    Morvel::Testing::TemporaryDirectory folder;
    const auto dir = folder.path();
    const auto run = [&](const char* script, const char* curve) {
        const auto command =
            "/usr/bin/python3 '" + (scripts / script).string() + "' '" + dir.string() + "' " + curve;
        return std::system(command.c_str());
    };
    for (const auto& curve : curves)
    {
        // Stops on failure, since the files of the previous curve are still in the folder and
        // would be read as if they were new.
        ASSERT_EQ(run("make_ec_key.py", curve.name), 0) << curve.name;
        const auto jwk = readFile(dir / "private.jwk");
        const auto fromPem = curve.loadPrivatePem(readFile(dir / "private.b64"));
        // A comparison of exact text, so the script has to write its members in the same order and
        // with the same widths as the writer here.
        EXPECT_EQ(fromPem.serializeJwk(), jwk) << curve.name;
        EXPECT_EQ(curve.loadPrivate(jwk).serializeJwk(), jwk) << curve.name;
        const auto publicKey = curve.loadPublicPem(readFile(dir / "public.b64"));
        EXPECT_EQ(publicKey.serializeJwk(), withMembers(jwk, [](auto& o) { o.erase("d"); })) << curve.name;

        const std::string message = "their key, our signature";
        // From here on the folder gets our own forms of the key, which replace the script's
        // private body, so that the second script judges what this code writes.
        writeFile(dir / "public.pem", "-----BEGIN PUBLIC KEY-----\n" + publicKey.serializeBase64() +
                                          "-----END PUBLIC KEY-----\n");
        writeFile(dir / "private.b64", fromPem.serializeBase64());
        writeFile(dir / "public.jwk", publicKey.serializeJwk());
        writeFile(dir / "message", message);
        writeFile(dir / "signature", curve.sign(fromPem, message));
        EXPECT_EQ(run("check_ec_key.py", curve.name), 0) << curve.name;
    }
    // Overwrites the key files with a curve that neither tag stands for. It is well formed, so the
    // refusals below come from comparing curves and not from reading the body.
    ASSERT_EQ(run("make_ec_key.py", "P-384"), 0);
    EXPECT_EQ(errorOf([&] { PublicEcKey::loadFromPEMPayload(readFile(dir / "public.b64"), ES512); }),
              "public key parameter mismatch");
    EXPECT_EQ(errorOf([&] { PrivateEcKey::loadFromPEMPayload(readFile(dir / "private.b64"), ES256); }),
              "private key parameter mismatch");
}

} // namespace
