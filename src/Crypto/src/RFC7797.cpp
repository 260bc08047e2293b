/*
 * Writes and checks detached JSON Web Signatures, in which the payload is signed as raw bytes and
 * left out of the text "header..signature". Writing completes the header, encodes it, asks the
 * provider for the payload, then signs the encoded header with its dot and the payload as two
 * pieces. Verifying splits the text at the two dots, checks the header members and runs the
 * signature check over the header text as it was received.
 */
#include "Crypto/RFC7797.h"

#include "Crypto/UrlBase64.h"

#include <boost/json.hpp>

#include <string>

namespace Vesk::Crypto::RFC7797
{
namespace
{
// ".." and the base64url signature text of each algorithm.
constexpr std::size_t tailES256 = 2 + 86;
// 132 signature bytes encode to (132 * 4 + 2) / 3 = 176 characters without padding, as 64 bytes
// give 86 for ES256.
constexpr std::size_t tailES512 = 2 + 176;
} // namespace

void serialize_unencoded(std::ostream& out, boost::json::object header, const PrivateEcKey& key,
                         const PayloadProvider& provider)
{
    const auto& keyId = key.keyId();
    if (!keyId || keyId->empty())
        throw std::invalid_argument("key must have an kid!");
    // These assignments replace members of the same name that the caller put into the header.
    header["kid"] = *keyId;
    header["b64"] = false;
    header["crit"] = boost::json::array{"b64"};

    const bool es256 = key.checkAlg(ES256);
    if (!es256 && !key.checkAlg(ES512))
        throw std::invalid_argument("can't determine key algorithm");
    header["alg"] = es256 ? "ES256" : "ES512";

    const auto headerText = boost::json::serialize(header);
    const auto encodedHeader = toUrlBase64(headerText.data(), headerText.size());
    // The signing input is the encoded header, "." and the payload, hashed in place.
    const std::string head = encodedHeader + ".";
    // The provider learns the length of the finished text before the signature exists: a
    // 100-character header gives 188 for ES256 and 278 for ES512. What it returns must stay valid
    // until signJwt is done.
    const auto payload = provider(encodedHeader, encodedHeader.size() + (es256 ? tailES256 : tailES512));
    const auto signature = es256 ? key.signJwt(head, payload, ES256) : key.signJwt(head, payload, ES512);
    out << encodedHeader << ".." << signature;
}

void serialize_unencoded(std::ostream& out, boost::json::object header, const PrivateEcKey& key,
                         std::string_view payload)
{
    serialize_unencoded(out, std::move(header), key, [payload](std::string_view, std::size_t) { return payload; });
}

void verify_unencoded(std::string_view jws, std::string_view payload, const PublicEcKey& key)
{
    const auto splitter = jws.find("..");
    if (splitter == std::string_view::npos)
        throw std::invalid_argument("no splitter in signature string found");
    const auto encodedHeader = jws.substr(0, splitter);
    const auto signature = jws.substr(splitter + 2);

    const auto headerBytes = fromUrlBase64(encodedHeader.data(), encodedHeader.size());
    boost::system::error_code error;
    const auto value = boost::json::parse(
        boost::json::string_view(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size()), error);
    // Unparsable JSON and a value that is not an object both end as a null header, so one test
    // below refuses them.
    const auto* header = error ? nullptr : value.if_object();
    const auto* alg = header ? header->if_contains("alg") : nullptr;
    const auto* crit = header ? header->if_contains("crit") : nullptr;
    if (alg == nullptr || !alg->is_string() || crit == nullptr || !crit->is_array())
        throw SignatureVerificationError("invalid JSON signature header");

    bool critical = false;
    for (const auto& name : crit->get_array())
        critical = critical || (name.is_string() && name.get_string() == "b64");
    if (!critical)
        throw SignatureVerificationError("'crit' field does not contain 'b64' entry!");
    const auto* b64 = header->if_contains("b64");
    if (b64 == nullptr || !b64->is_bool() || b64->get_bool())
        throw SignatureVerificationError("'b64' field not present or is true");

    // The received characters are used again because encoding the parsed header anew could change
    // its bytes and with them the signing input.
    std::string head(encodedHeader);
    head += '.';

    bool verified = false;
    // Header and key must agree: an ES256 header with an ES512 key ends in the throw below without
    // a signature check.
    if (alg->get_string() == "ES256" && key.checkAlg(ES256))
        verified = key.verifyJwtSignature(head, payload, signature, ES256);
    else if (alg->get_string() == "ES512" && key.checkAlg(ES512))
        verified = key.verifyJwtSignature(head, payload, signature, ES512);
    else
        throw SignatureVerificationError("signature algorithm unknown or not supported by given key");
    if (!verified)
        throw SignatureVerificationError("signature verification failed!");
}
} // namespace Vesk::Crypto::RFC7797
