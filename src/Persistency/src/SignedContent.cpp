/*
 * Signs and verifies content laid out as a detached signature, an '@' and the payload. Loading
 * splits off the signature, reads the rest, lets a callback choose the public key from the
 * signature's header and returns the payload once the signature matches. The container functions
 * add the key policy: a content kind has one user key and one factory key, and the reader learns
 * which of them signed. Writing picks the private key from a key set, keeps it in wiped buffers
 * and signs with it.
 */
#include "Persistency/SignedContent.h"

#include "Engine/InstrumentLimits.h"

#include "Crypto/RFC7797.h"
#include "Crypto/UrlBase64.h"
#include "Json/Json.h"

#include <boost/json/serializer.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace Vesk::Persistency
{
namespace JsonLayer = ::Vesk::Json;

// ---------------------------------------------------------------------------
namespace Json
{
boost::json::value loadFromString(std::string_view text) { return JsonLayer::parseDocument(text); }

boost::json::value loadInstrumentFromString(std::string_view text)
{
    // The error-code overload lets the document size limit be passed in; the error is then thrown,
    // so callers need not check a code.
    boost::system::error_code ec;
    auto value = JsonLayer::parseDocument(text, ec, {}, Engine::InstrumentLimits::documentBytes);
    if (ec)
        throw boost::system::system_error(ec);
    return value;
}

boost::json::value loadFromStream(std::istream& in)
{
    // The whole text at once: line breaks separate tokens like any whitespace.
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return loadFromString(text);
}
} // namespace Json

namespace SignedContent
{
namespace
{
// The signature and its '@' must fit in this many bytes; a separator found later is not seen and
// the content counts as unsigned.
constexpr std::size_t signatureWindow = 1024;
constexpr char separator = '@';

// The characters of URL-safe Base64 plus the dot that joins the parts of a signature. '@' is not
// among them, so it can mark the end.
constexpr bool isSignatureByte(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == '-';
}

// Key sets: a parser stack for a few dozen keys and a 64 KiB value store.
constexpr std::size_t keySetScratchBytes = 16 * 1024;
constexpr std::size_t keySetStoreBytes = 64 * 1024;

// Compact JSON text of a value holding secrets, built only in wiped buffers.
Keys::SecretText serializeSecret(boost::json::value const& value)
{
    // A key's object is one level deep: the serializer's own stack buffer holds it.
    boost::json::serializer serializer;
    // The serializer keeps a pointer to the value, which must therefore outlive the loop.
    serializer.reset(&value);
    Keys::SecretText text(512);
    std::size_t filled = 0;
    while (!serializer.done())
    {
        // The buffer doubles when full, 512 to 1024 and so on. The bytes written so far are copied
        // before the old buffer is replaced.
        if (filled == text.size())
        {
            Keys::SecretText larger(text.size() * 2);
            std::copy_n(text.data(), filled, larger.data());
            text = std::move(larger); // the old buffer is wiped as it is released
        }
        filled += serializer.read(text.data() + filled, text.size() - filled).size();
    }
    // Cuts off the unused tail, so the view handed to the key parser ends with the JSON text.
    text.shrink(filled);
    return text;
}
} // namespace

namespace detail
{
std::string trySplitSignature(std::istream& in)
{
    if (!in.good())
        return {};
    const auto start = in.tellg();
    std::array<char, signatureWindow> window;
    // For input shorter than the window the rest stays blank. A space is neither a separator nor a
    // signature byte, so it cannot complete a match.
    window.fill(' ');
    in.read(window.data(), window.size());
    auto restart = [&] {
        // A short read sets the end and fail flags, and seekg would not work until they are
        // cleared.
        in.clear();
        in.seekg(start);
    };
    const auto at = std::find(window.begin(), window.end(), separator);
    // Both conditions are needed, because a plain JSON file may contain '@' inside a string; its
    // opening brace is no signature byte, so it counts as unsigned. For "abc..def@{}" the prefix
    // is "abc..def" and the stream ends up at offset 9, on the brace.
    if (at == window.end() || !std::all_of(window.begin(), at, isSignatureByte))
    {
        restart();
        return {};
    }
    std::string prefix(window.begin(), at);
    restart();
    in.seekg(static_cast<std::streamoff>(prefix.size() + 1), std::ios::cur);
    return prefix;
}

std::string_view obtainSecureHeader(std::string_view signature)
{
    // In a detached signature the middle part is empty, which leaves two dots in a row: "h..s"
    // gives "h". Without them the result is empty.
    const auto splitter = signature.find("..");
    return splitter == std::string_view::npos ? std::string_view{} : signature.substr(0, splitter);
}

bool verifySignature(std::string_view signature, std::string_view payload,
                     std::function<Crypto::PublicEcKey(boost::json::object const&)> const& keyForHeader)
{
    const auto segment = obtainSecureHeader(signature);
    const auto headerBytes = Crypto::fromUrlBase64(segment.data(), segment.size());
    boost::system::error_code error;
    const auto header = JsonLayer::parseDocument(
        std::string_view(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size()), error);
    if (error || !header.is_object())
        return false;
    // The header has not been verified yet; it serves to choose the key. This call stands outside
    // the try block, so the callback's exceptions reach the caller instead of turning into false.
    const auto key = keyForHeader(header.get_object());
    try
    {
        Crypto::RFC7797::verify_unencoded(signature, payload, key);
    }
    catch (const Crypto::RFC7797::SignatureVerificationError&)
    {
        return false;
    }
    return true;
}
} // namespace detail

std::string loadSignedContent(std::istream& in, std::string_view contentType, KeyLookup const& keyLookup)
{
    const auto signature = detail::trySplitSignature(in);
    if (signature.empty())
        throw UnsignedContentException();

    const auto payloadStart = in.tellg();
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.seekg(payloadStart);
    // The clamp guards against a negative difference when a position cannot be obtained, which
    // would become a huge size. The resize below then cuts the buffer to what was really read.
    std::string payload(static_cast<std::size_t>(std::max<std::streamoff>(end - payloadStart, 0)), '\0');
    in.read(payload.data(), static_cast<std::streamsize>(payload.size()));
    payload.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));

    const bool verified = detail::verifySignature(signature, payload, [&](boost::json::object const& header) {
        const auto* kid = header.if_contains("kid");
        if (kid == nullptr || !kid->is_string())
            throw std::invalid_argument("kid missing or invalid type");
        const auto* alg = header.if_contains("alg");
        if (alg == nullptr || !alg->is_string())
            throw std::invalid_argument("alg field missing or invalid type");
        // Optional here: a header without 'cty' passes, but one that is present must match the
        // expected type.
        if (const auto* cty = header.if_contains("cty"))
        {
            if (!cty->is_string())
                throw std::invalid_argument("content type is not a string");
            if (std::string_view(cty->get_string()) != contentType)
                throw std::runtime_error("wrong content type");
        }
        return keyLookup(KeyInfo{kid->get_string(), alg->get_string()});
    });
    if (!verified)
        throw InvalidSignatureException();
    return payload;
}

void writeSignedContent(std::ostream& out, std::string_view contentType, std::string_view payload,
                        std::string_view privateKeyJwk)
{
    // The key is loaded and the signature finished in memory before the stream is touched, so a
    // bad key produces no partial output.
    const auto key = Crypto::PrivateEcKey::loadFromJWK(privateKeyJwk, Crypto::ES512);
    std::ostringstream signature;
    Crypto::RFC7797::serialize_unencoded(signature, boost::json::object{{"cty", contentType}}, key, payload);
    // The separator is not part of the signed bytes; the payload follows it unchanged up to the
    // end of the stream.
    out << signature.view() << separator;
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
}

// ---------------------------------------------------------------------------
Keys::SecretText extractKey(std::string_view keySetText, std::string_view kid)
{
    Crypto::detail::SecretJsonArena arena(keySetScratchBytes, keySetStoreBytes);
    // Destruction runs in reverse order: the parsed key set goes first, then the scratch memory is
    // wiped, then the arena goes. It also runs when one of the throws below leaves the function.
    struct WipeScratch
    {
        Crypto::detail::SecretJsonArena& arena;
        ~WipeScratch() { arena.wipeScratch(); }
    } wipeScratch{arena};
    // Constructed, not assigned: the value keeps the arena's storage.
    const boost::json::value keySet = arena.parse(keySetText);
    const auto* keys = keySet.if_array();
    if (keys == nullptr)
        throw std::runtime_error("not a keyset!");
    for (const auto& key : *keys)
    {
        const auto& id = JsonLayer::asString(JsonLayer::at(JsonLayer::asObject(key), "kid"));
        // The first match wins if an id occurs twice.
        if (std::string_view(id) == kid)
            return serializeSecret(key);
    }
    throw std::runtime_error("no matching key found!");
}

PublicKeySet publicKeySet(ContentKind const& kind)
{
    const auto table = Keys::verificationKeys();
    PublicKeySet keys;
    // An id without an installed key is skipped, so the result holds two, one or no keys.
    for (const auto id : {kind.userKeyId, kind.factoryKeyId})
        if (const auto entry = table->find(id); entry != table->end())
            keys.emplace(entry->first, entry->second);
    return keys;
}

Crypto::PublicEcKey lookupContainerKey(ContentKind const& kind, KeyInfo const& info, bool& factorySigned)
{
    if (info.algorithm != "ES512" || (info.keyId != kind.userKeyId && info.keyId != kind.factoryKeyId))
        throw std::invalid_argument(std::string(kind.unknownKeyMessage));
    const auto table = Keys::verificationKeys();
    const auto entry = table->find(info.keyId);
    // An allowed id whose key is not installed gives the same message as an unknown id.
    if (entry == table->end())
        throw std::invalid_argument(std::string(kind.unknownKeyMessage));
    // Set before the signature has been checked, so the flag means something only if verification
    // then succeeds.
    factorySigned = info.keyId == kind.factoryKeyId;
    return Crypto::PublicEcKey::loadFromJWK(entry->second, Crypto::ES512);
}

VerifiedPayload loadContainer(std::istream& in, ContentKind const& kind)
{
    VerifiedPayload result;
    // The lookup fills in factorySigned while loadSignedContent runs. If verification fails, the
    // exception discards the result along with the flag.
    result.payload = loadSignedContent(in, kind.contentType, [&](KeyInfo const& info) {
        return lookupContainerKey(kind, info, result.factorySigned);
    });
    return result;
}

void writeContainer(std::ostream& out, ContentKind const& kind, std::string_view payload,
                    std::string_view factoryKeySet)
{
    Keys::SecretText key;
    // An empty key set selects the user key. writePresetContainer uses the same test to clear the
    // factory flag, so the two must stay in step.
    if (!factoryKeySet.empty())
        key = extractKey(factoryKeySet, kind.factoryKeyId);
    else
    {
        auto keySet = Keys::signingKeySource()->readKeySet();
        key = extractKey(keySet.view(), kind.userKeyId);
        // Wiped as soon as the one key has been extracted, so the whole set does not stay in
        // memory during signing.
        keySet.wipe();
    }
    writeSignedContent(out, kind.contentType, payload, key.view());
}
} // namespace SignedContent
} // namespace Vesk::Persistency
