#pragma once

#include "Crypto/EcKey.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string_view>

// Compact JWS (RFC 7515) with a detached, unencoded payload (RFC 7797):
// encoded header + ".." + signature, the payload travelling beside it.
namespace Vesk::Crypto::RFC7797
{
class SignatureVerificationError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Called once, before anything is written, with the encoded header and the
// exact length of the signature text; returns the payload bytes.
using PayloadProvider = std::function<std::string_view(std::string_view encodedHeader, std::size_t length)>;

// Adds "kid", "b64": false, "crit": ["b64"] and "alg" to the caller's header
// members (members already given keep their place) and writes the signature
// text. A failed signing writes nothing.
void serialize_unencoded(std::ostream& out, boost::json::object header, const PrivateEcKey& key,
                         const PayloadProvider& provider);
void serialize_unencoded(std::ostream& out, boost::json::object header, const PrivateEcKey& key,
                         std::string_view payload);

// Returns when the text is a valid signature of the payload under the key;
// throws SignatureVerificationError (std::invalid_argument without "..").
void verify_unencoded(std::string_view jws, std::string_view payload, const PublicEcKey& key);
} // namespace Vesk::Crypto::RFC7797
