#include "Crypto/EcKey.h"

#include "Crypto/UrlBase64.h"

#include <boost/json.hpp>
#include <cryptopp/asn.h>
#include <cryptopp/base64.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace Vesk::Crypto
{
namespace
{
using Group = CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP>;
using PublicKeyType = CryptoPP::DL_PublicKey_EC<CryptoPP::ECP>;
using PrivateKeyType = CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP>;
using Curve = detail::JwsEcKey::Curve;

// What differs between the two algorithms.
template <class Tag>
struct Algorithm;

template <>
struct Algorithm<ES256_t>
{
    using Hash = CryptoPP::SHA256;
    static constexpr std::size_t width = 32;
    static CryptoPP::OID oid() { return CryptoPP::ASN1::secp256r1(); }
};

template <>
struct Algorithm<ES512_t>
{
    using Hash = CryptoPP::SHA512;
    static constexpr std::size_t width = 66;
    static CryptoPP::OID oid() { return CryptoPP::ASN1::secp521r1(); }
};

template <class Tag>
bool sameGroup(const Group& group)
{
    return group == Group(Algorithm<Tag>::oid());
}

// A fresh pool seeded from the operating system's non-blocking source.
CryptoPP::AutoSeededRandomPool makeRandomPool()
{
    return CryptoPP::AutoSeededRandomPool(false, 32);
}

const std::optional<std::string> noKeyId;

// Standard Base64 with padding, a line feed after every 72 characters and at
// the end: a PEM body without its marker lines.
template <class Key>
std::string pemBody(const Key& key)
{
    std::string text;
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(text), true, 72);
    key.DEREncode(encoder);
    encoder.MessageEnd();
    return text;
}

template <class Key>
void loadPemBody(Key& key, std::string_view payload)
{
    CryptoPP::ByteQueue der;
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(payload.data()), payload.size(), true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::Redirector(der)));
    key.BERDecode(der);
}

std::vector<unsigned char> decodeField(const std::string& text)
{
    return fromUrlBase64(text.data(), text.size());
}

boost::json::string_view curveName(Curve curve)
{
    switch (curve)
    {
    case Curve::P256:
        return "P-256";
    case Curve::P521:
        return "P-521";
    }
    throw std::runtime_error("unknown curve type");
}

std::size_t curveWidth(Curve curve)
{
    return curve == Curve::P256 ? Algorithm<ES256_t>::width : Algorithm<ES512_t>::width;
}

void wipe(std::string& text) noexcept
{
    CryptoPP::SecureWipeArray(reinterpret_cast<CryptoPP::byte*>(text.data()), text.size());
}
} // namespace

// ---------------------------------------------------------------------------

namespace detail
{
JwsEcKey tag_invoke(const boost::json::value_to_tag<JwsEcKey>&, const boost::json::value& value)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        throw std::invalid_argument("jws incorrectly formatted");
    const auto* kty = object->if_contains("kty");
    if (kty == nullptr || !kty->is_string())
        throw std::invalid_argument("not a JWS object");
    if (kty->get_string() != "EC")
        throw std::invalid_argument("JWS must be an 'EC' type key");
    const auto* crv = object->if_contains("crv");
    if (crv == nullptr || !crv->is_string())
        throw std::invalid_argument("JWS EC key is missing 'crv' field");

    JwsEcKey key;
    if (crv->get_string() == "P-256")
        key.curve = JwsEcKey::Curve::P256;
    else if (crv->get_string() == "P-521")
        key.curve = JwsEcKey::Curve::P521;
    else
        throw std::invalid_argument("invalid curve parameter");

    auto text = [object](boost::json::string_view name) -> const boost::json::string* {
        const auto* member = object->if_contains(name);
        return member == nullptr ? nullptr : member->if_string();
    };
    if (const auto* d = text("d"))
        key.d.assign(d->data(), d->size());
    const auto* x = text("x");
    const auto* y = text("y");
    if (x != nullptr && y != nullptr)
    {
        if (x->size() != y->size())
        {
            wipe(key.d);
            throw std::invalid_argument("'x' and 'y' field must be of same size");
        }
        key.x.assign(x->data(), x->size());
        key.y.assign(y->data(), y->size());
    }
    if (const auto* kid = text("kid"))
        key.keyId.emplace(kid->data(), kid->size());
    return key;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const JwsEcKey& key)
{
    if (key.x.size() != key.y.size())
        throw std::invalid_argument("x and y must not differ in size!");
    if (key.x.empty() && key.d.empty())
        throw std::invalid_argument("either public or private must be set!");
    const auto crv = curveName(key.curve);

    auto& object = value.emplace_object();
    object["kty"] = "EC";
    object["crv"] = crv;
    if (!key.x.empty())
    {
        object["x"] = key.x;
        object["y"] = key.y;
    }
    if (!key.d.empty())
        object["d"] = key.d;
    if (key.keyId)
        object["kid"] = *key.keyId;
}

std::string cryptoIntToStr(const CryptoPP::Integer& integer, std::size_t width)
{
    CryptoPP::SecByteBlock bytes(width);
    integer.Encode(bytes.data(), bytes.size());
    return toUrlBase64(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

SecretJsonArena::SecretJsonArena() : SecretJsonArena(scratchSize, storeSize) {}

SecretJsonArena::SecretJsonArena(std::size_t scratchBytes, std::size_t storeBytes)
    : scratch_(scratchBytes), storeBytes_(storeBytes), storeResource_(storeBytes_.data(), storeBytes_.size())
{
    std::memset(scratch_.data(), 0, scratch_.size());
    std::memset(storeBytes_.data(), 0, storeBytes_.size());
}

SecretJsonArena::~SecretJsonArena() = default; // SecByteBlock wipes on release

boost::json::value SecretJsonArena::parse(std::string_view text)
{
    boost::json::static_resource scratch(scratch_.data(), scratch_.size());
    boost::json::parser parser{boost::json::storage_ptr(&scratch)};
    parser.reset(store());
    parser.write(text.data(), text.size());
    return parser.release();
}

void SecretJsonArena::wipeScratch() noexcept
{
    CryptoPP::SecureWipeArray(scratch_.data(), scratch_.size());
}

boost::json::storage_ptr SecretJsonArena::store() const
{
    return boost::json::storage_ptr(const_cast<boost::json::static_resource*>(&storeResource_));
}
} // namespace detail

// ---------------------------------------------------------------------------

class PublicEcKey::Impl
{
public:
    PublicKeyType key;
    std::optional<std::string> keyId;

    template <class Tag>
    void validate() const
    {
        auto random = makeRandomPool();
        if (!key.Validate(random, 1))
            throw std::invalid_argument("public key could not be validated");
        if (!sameGroup<Tag>(key.GetGroupParameters()))
            throw std::invalid_argument("public key parameter mismatch");
    }

    template <class Tag>
    void loadFromJWKImpl(std::string_view jwk)
    {
        const auto record = boost::json::value_to<detail::JwsEcKey>(boost::json::parse(jwk));
        constexpr auto width = Algorithm<Tag>::width;
        auto coordinate = [](const std::string& text) {
            const auto bytes = decodeField(text);
            if (bytes.size() < width)
                throw std::invalid_argument("unable to load public key from JWS data, integer too short!");
            return CryptoPP::Integer(bytes.data(), width);
        };
        const CryptoPP::ECP::Point point(coordinate(record.x), coordinate(record.y));
        key.Initialize(Algorithm<Tag>::oid(), point);
        validate<Tag>();
        keyId = record.keyId;
    }

    template <class Tag>
    bool verifyJwtSignatureImpl(std::string_view message, std::string_view signature) const
    {
        const auto bytes = fromUrlBase64(signature.data(), signature.size());
        typename CryptoPP::ECDSA<CryptoPP::ECP, typename Algorithm<Tag>::Hash>::Verifier verifier(key);
        // Anything but r‖s at the full width is no signature (RFC 7518, section 3.4).
        if (bytes.size() != verifier.SignatureLength())
            return false;
        return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                      bytes.data(), bytes.size());
    }
};

class PrivateEcKey::Impl
{
public:
    PrivateKeyType key;
    std::optional<std::string> keyId;

    template <class Tag>
    void validate() const
    {
        auto random = makeRandomPool();
        if (!key.Validate(random, 1))
            throw std::invalid_argument("unable to load private key from JWS");
        if (!sameGroup<Tag>(key.GetGroupParameters()))
            throw std::invalid_argument("private key parameter mismatch");
    }

    template <class Tag>
    void loadFromJWKImpl(std::string_view jwk)
    {
        detail::SecretJsonArena arena;
        detail::JwsEcKey record;
        {
            const auto value = arena.parse(jwk);
            record = boost::json::value_to<detail::JwsEcKey>(value);
        }
        arena.wipeScratch();
        if (record.d.empty())
            throw std::invalid_argument("not a private EC key!");

        constexpr auto width = Algorithm<Tag>::width;
        auto decoded = decodeField(record.d);
        wipe(record.d);
        const CryptoPP::SecByteBlock exponent(decoded.data(), decoded.size());
        CryptoPP::SecureWipeArray(decoded.data(), decoded.size());
        if (exponent.size() < width)
            throw std::invalid_argument("unable to load private key from JWS, integer too short");
        key.Initialize(Algorithm<Tag>::oid(), CryptoPP::Integer(exponent.data(), width));
        validate<Tag>();
        keyId = std::move(record.keyId);
    }

    template <class Tag>
    std::string signJwtImpl(std::string_view message) const
    {
        auto random = makeRandomPool();
        typename CryptoPP::ECDSA<CryptoPP::ECP, typename Algorithm<Tag>::Hash>::Signer signer(key);
        std::vector<CryptoPP::byte> signature(signer.MaxSignatureLength());
        const auto length = signer.SignMessage(random, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                               message.size(), signature.data());
        return toUrlBase64(reinterpret_cast<const char*>(signature.data()), length);
    }
};

namespace
{
// Fills a new Impl; a failed load releases it before the exception leaves.
template <class Key, class Fill>
Key makeKey(Fill&& fill)
{
    auto impl = std::make_unique<typename Key::Impl>();
    fill(*impl);
    return Key(std::move(impl));
}

template <class Key, class Tag>
Key loadJwk(std::string_view jwk)
{
    return makeKey<Key>([jwk](auto& impl) { impl.template loadFromJWKImpl<Tag>(jwk); });
}

template <class Key, class Tag>
Key loadPem(std::string_view payload)
{
    return makeKey<Key>([payload](auto& impl) {
        loadPemBody(impl.key, payload);
        impl.template validate<Tag>();
    });
}

template <class Tag>
PrivateEcKey generate()
{
    return makeKey<PrivateEcKey>([](auto& impl) {
        auto random = makeRandomPool();
        impl.key.Initialize(random, Algorithm<Tag>::oid());
        impl.template validate<Tag>();
    });
}

// The curve a key's group belongs to, if it is one of the two.
std::optional<Curve> curveOf(const Group& group)
{
    if (sameGroup<ES256_t>(group))
        return Curve::P256;
    if (sameGroup<ES512_t>(group))
        return Curve::P521;
    return std::nullopt;
}

void setPoint(detail::JwsEcKey& record, const CryptoPP::ECP::Point& point)
{
    const auto width = curveWidth(record.curve);
    record.x = detail::cryptoIntToStr(point.x, width);
    record.y = detail::cryptoIntToStr(point.y, width);
}
} // namespace

// ---------------------------------------------------------------------------

PublicEcKey::PublicEcKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PublicEcKey::PublicEcKey(PublicEcKey&&) noexcept = default;
PublicEcKey& PublicEcKey::operator=(PublicEcKey&&) noexcept = default;
PublicEcKey::~PublicEcKey() = default;

PublicEcKey PublicEcKey::loadFromPEMPayload(std::string_view payload, const ES256_t&)
{
    return loadPem<PublicEcKey, ES256_t>(payload);
}
PublicEcKey PublicEcKey::loadFromPEMPayload(std::string_view payload, const ES512_t&)
{
    return loadPem<PublicEcKey, ES512_t>(payload);
}
PublicEcKey PublicEcKey::loadFromJWK(std::string_view jwk, const ES256_t&) { return loadJwk<PublicEcKey, ES256_t>(jwk); }
PublicEcKey PublicEcKey::loadFromJWK(std::string_view jwk, const ES512_t&) { return loadJwk<PublicEcKey, ES512_t>(jwk); }

bool PublicEcKey::checkAlg(const ES256_t&) const { return impl_ && sameGroup<ES256_t>(impl_->key.GetGroupParameters()); }
bool PublicEcKey::checkAlg(const ES512_t&) const { return impl_ && sameGroup<ES512_t>(impl_->key.GetGroupParameters()); }

const std::optional<std::string>& PublicEcKey::keyId() const { return impl_ ? impl_->keyId : noKeyId; }

std::string PublicEcKey::serializeBase64() const { return pemBody(impl_->key); }

std::string PublicEcKey::serializeJwk() const
{
    const auto curve = impl_ ? curveOf(impl_->key.GetGroupParameters()) : std::nullopt;
    if (!curve)
        throw std::runtime_error("invalid public ec key!");
    detail::JwsEcKey record;
    record.curve = *curve;
    setPoint(record, impl_->key.GetPublicElement());
    record.keyId = impl_->keyId;
    return boost::json::serialize(boost::json::value_from(record));
}

bool PublicEcKey::verifyJwtSignature(std::string_view message, std::string_view signature, const ES256_t&) const
{
    return impl_->verifyJwtSignatureImpl<ES256_t>(message, signature);
}
bool PublicEcKey::verifyJwtSignature(std::string_view message, std::string_view signature, const ES512_t&) const
{
    return impl_->verifyJwtSignatureImpl<ES512_t>(message, signature);
}

// ---------------------------------------------------------------------------

PrivateEcKey::PrivateEcKey() = default;
PrivateEcKey::PrivateEcKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateEcKey::PrivateEcKey(PrivateEcKey&&) noexcept = default;
PrivateEcKey& PrivateEcKey::operator=(PrivateEcKey&&) noexcept = default;
PrivateEcKey::~PrivateEcKey() = default;

PrivateEcKey PrivateEcKey::loadFromPEMPayload(std::string_view payload, const ES256_t&)
{
    return loadPem<PrivateEcKey, ES256_t>(payload);
}
PrivateEcKey PrivateEcKey::loadFromPEMPayload(std::string_view payload, const ES512_t&)
{
    return loadPem<PrivateEcKey, ES512_t>(payload);
}
PrivateEcKey PrivateEcKey::loadFromJWK(std::string_view jwk, const ES256_t&) { return loadJwk<PrivateEcKey, ES256_t>(jwk); }
PrivateEcKey PrivateEcKey::loadFromJWK(std::string_view jwk, const ES512_t&) { return loadJwk<PrivateEcKey, ES512_t>(jwk); }
PrivateEcKey PrivateEcKey::generateRandom(const ES256_t&) { return generate<ES256_t>(); }
PrivateEcKey PrivateEcKey::generateRandom(const ES512_t&) { return generate<ES512_t>(); }

bool PrivateEcKey::checkAlg(const ES256_t&) const { return impl_ && sameGroup<ES256_t>(impl_->key.GetGroupParameters()); }
bool PrivateEcKey::checkAlg(const ES512_t&) const { return impl_ && sameGroup<ES512_t>(impl_->key.GetGroupParameters()); }

const std::optional<std::string>& PrivateEcKey::keyId() const { return impl_ ? impl_->keyId : noKeyId; }

std::string PrivateEcKey::serializeBase64() const { return pemBody(impl_->key); }

std::string PrivateEcKey::serializeJwk() const
{
    const auto curve = impl_ ? curveOf(impl_->key.GetGroupParameters()) : std::nullopt;
    if (!curve)
        throw std::runtime_error("key parameters unknown");
    detail::JwsEcKey record;
    record.curve = *curve;
    PublicKeyType publicKey;
    impl_->key.MakePublicKey(publicKey);
    setPoint(record, publicKey.GetPublicElement());
    record.d = detail::cryptoIntToStr(impl_->key.GetPrivateExponent(), curveWidth(*curve));
    record.keyId = impl_->keyId;
    std::string text;
    {
        detail::SecretJsonArena arena;
        const auto value = boost::json::value_from(record, arena.store());
        text = boost::json::serialize(value);
    }
    wipe(record.d);
    return text;
}

PublicEcKey PrivateEcKey::makePublicKey() const
{
    auto impl = std::make_unique<PublicEcKey::Impl>();
    impl_->key.MakePublicKey(impl->key);
    impl->keyId = impl_->keyId;
    return PublicEcKey(std::move(impl));
}

std::string PrivateEcKey::signJwt(std::string_view message, const ES256_t&) const
{
    return impl_->signJwtImpl<ES256_t>(message);
}
std::string PrivateEcKey::signJwt(std::string_view message, const ES512_t&) const
{
    return impl_->signJwtImpl<ES512_t>(message);
}
} // namespace Vesk::Crypto
