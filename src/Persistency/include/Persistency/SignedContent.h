#pragma once

// Signed JSON content: a detached JWS with unencoded payload (the signature
// part), one "@", then the payload exactly as signed, to the end of the text.
//
// Readers verify before anything of the payload is parsed: a text without a
// signature part raises UnsignedContentException, a broken one
// InvalidSignatureException, so callers tell unsigned and tampered content from
// malformed content. Everything here runs on the caller's thread and keeps no
// state; the verification keys are read from the installed table (Keys.h).

#include "Crypto/EcKey.h"
#include "Persistency/JsonLoading.h"
#include "Persistency/Keys.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

namespace Vesk::Persistency::SignedContent
{
class UnsignedContentException : public std::exception
{
};
class InvalidSignatureException : public std::exception
{
};

// What a key lookup receives: views into the decoded header, valid during the call.
struct KeyInfo
{
    std::string_view keyId;
    std::string_view algorithm;
};
using KeyLookup = std::function<Crypto::PublicEcKey(KeyInfo const&)>;

// The stream must be seekable and stand on the signed text's first byte; it is
// read to its end. Returns the verified payload.
std::string loadSignedContent(std::istream& in, std::string_view contentType, KeyLookup const& keyLookup);

// Writes one signed text with an ES512 key given as one private JWK text;
// nothing is written when the key cannot be loaded or the signing fails.
void writeSignedContent(std::ostream& out, std::string_view contentType, std::string_view payload,
                        std::string_view privateKeyJwk);

namespace detail
{
// The signature part (the stream then stands on the payload), or empty when the
// text is not signed (the stream position is then unchanged).
std::string trySplitSignature(std::istream& in);
// The header segment: the part before the first "..", else empty.
std::string_view obtainSecureHeader(std::string_view signature);
// False when the header is no JSON object or the signature does not verify;
// what keyForHeader throws passes through.
bool verifySignature(std::string_view signature, std::string_view payload,
                     std::function<Crypto::PublicEcKey(boost::json::object const&)> const& keyForHeader);
} // namespace detail

// ---------------------------------------------------------------------------
// Container kinds: their content type, key ids and key refusal message.
struct ContentKind
{
    std::string_view contentType;
    std::string_view userKeyId;
    std::string_view factoryKeyId;
    std::string_view unknownKeyMessage;
};

inline constexpr ContentKind instrumentKind{"application/vnd.morvel-json-inst-cnt", Keys::instrumentUserKeyId,
                                            Keys::instrumentFactoryKeyId, "unknown signature key!"};
inline constexpr ContentKind presetKind{"application/vnd.morvel-json-preset-cnt", Keys::presetUserKeyId,
                                        Keys::presetFactoryKeyId, "unknwon signature key!"};
inline constexpr ContentKind patchKind{"application/vnd.morvel-json-patch-cnt", Keys::patchUserKeyId,
                                       Keys::patchFactoryKeyId, "unknown signature key!"};

// Key id -> public JWK text, searched with a string view.
using PublicKeySet = std::map<std::string, std::string, std::less<>>;

// The kind's entries of the installed verification table (a kind whose key is
// not deployed has fewer than two).
PublicKeySet publicKeySet(ContentKind const& kind);

// The container key lookup: "alg" must be "ES512" and the id one of the kind's
// deployed keys, else std::invalid_argument with the kind's message; sets
// `factorySigned` to whether the id is the kind's factory key id.
Crypto::PublicEcKey lookupContainerKey(ContentKind const& kind, KeyInfo const& info, bool& factorySigned);

// A signed container's verified payload and whether its key was the factory key.
struct VerifiedPayload
{
    std::string payload;
    bool factorySigned = false;
};
VerifiedPayload loadContainer(std::istream& in, ContentKind const& kind);

// Signs with the kind's factory key from `factoryKeySet` when that is not empty,
// else with its user key from the installed signing key source. Key set and key
// texts are wiped after use; nothing is written when no key can be had.
void writeContainer(std::ostream& out, ContentKind const& kind, std::string_view payload,
                    std::string_view factoryKeySet);

// The key set: a JSON array of JWK objects with a string "kid".
// Not an array: std::runtime_error "not a keyset!"; an element without a string
// "kid": the JSON library's error; no match: std::runtime_error "no matching key
// found!". Returns the first match as compact JSON text. The set is parsed into
// fixed, wiped storage (more than 64 KiB of it fails with std::bad_alloc).
Keys::SecretText extractKey(std::string_view keySetText, std::string_view kid);

// The per-kind key sets the container readers look keys up in.
template <ContentKind const& Kind>
struct KindKeyset
{
    static PublicKeySet getPublicKeySet() { return publicKeySet(Kind); }
    static bool isFactoryKey(std::string_view kid) { return kid == Kind.factoryKeyId; }
};
} // namespace Vesk::Persistency::SignedContent
