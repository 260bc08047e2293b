#include "Crypto/EcKey.h"

#include "Crypto/UrlBase64.h"

#include "Base64.h"

#include <boost/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Vesk::Crypto
{
namespace
{
using Curve = detail::JwsEcKey::Curve;

// What differs between the two curves.
struct CurveInfo
{
    Curve curve;
    int nid;
    const char* groupName;
    std::size_t width; // bytes of a coordinate, a scalar and each half of a signature
    const EVP_MD* (*digest)();
};

constexpr CurveInfo p256{Curve::P256, NID_X9_62_prime256v1, "prime256v1", 32, &EVP_sha256};
constexpr CurveInfo p521{Curve::P521, NID_secp521r1, "secp521r1", 66, &EVP_sha512};
constexpr std::size_t maxWidth = 66;

template <class Tag>
struct Algorithm;
template <>
struct Algorithm<ES256_t>
{
    static constexpr const CurveInfo& info = p256;
};
template <>
struct Algorithm<ES512_t>
{
    static constexpr const CurveInfo& info = p521;
};

const CurveInfo& infoOf(Curve curve) { return curve == Curve::P256 ? p256 : p521; }

// Owners of the library's objects; secrets are cleared as they are released.
template <class T, void (*release)(T*)>
struct Releaser
{
    void operator()(T* object) const noexcept { release(object); }
};
template <class T, void (*release)(T*)>
using Owned = std::unique_ptr<T, Releaser<T, release>>;

using Pkey = Owned<EVP_PKEY, &EVP_PKEY_free>;
using PkeyContext = Owned<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>;
using DigestContext = Owned<EVP_MD_CTX, &EVP_MD_CTX_free>;
using Number = Owned<BIGNUM, &BN_clear_free>;
using NumberContext = Owned<BN_CTX, &BN_CTX_free>;
using Group = Owned<EC_GROUP, &EC_GROUP_free>;
using Point = Owned<EC_POINT, &EC_POINT_clear_free>;
using Signature = Owned<ECDSA_SIG, &ECDSA_SIG_free>;
using PrivateKeyInfo = Owned<PKCS8_PRIV_KEY_INFO, &PKCS8_PRIV_KEY_INFO_free>;

// A failure of the library itself (out of memory, a missing algorithm).
[[noreturn]] void fail(const char* what)
{
    ERR_clear_error();
    throw std::runtime_error(what);
}

const std::optional<std::string> noKeyId;

void wipe(void* bytes, std::size_t size) noexcept { OPENSSL_cleanse(bytes, size); }
void wipe(std::string& text) noexcept { wipe(text.data(), text.size()); }
void wipe(std::vector<unsigned char>& bytes) noexcept { wipe(bytes.data(), bytes.size()); }

// A number of the key as big-endian bytes at the full width.
void toBytes(const BIGNUM& number, unsigned char* bytes, std::size_t width)
{
    if (BN_bn2binpad(&number, bytes, static_cast<int>(width)) < 0)
        fail("number wider than its field");
}

// Reads one number parameter of a key into a number in secure memory.
Number numberOf(const EVP_PKEY& key, const char* name)
{
    Number number(BN_secure_new());
    BIGNUM* target = number.get();
    if (!number || EVP_PKEY_get_bn_param(&key, name, &target) != 1)
        fail("key parameter missing");
    return number;
}

std::optional<Curve> curveOf(const EVP_PKEY& key)
{
    if (EVP_PKEY_is_a(&key, "EC") != 1)
        return std::nullopt;
    std::array<char, 80> name{};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(&key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(), &length) != 1)
    {
        ERR_clear_error();
        return std::nullopt;
    }
    int nid = OBJ_sn2nid(name.data());
    if (nid == NID_undef)
        nid = EC_curve_nist2nid(name.data());
    if (nid == p256.nid)
        return Curve::P256;
    if (nid == p521.nid)
        return Curve::P521;
    return std::nullopt;
}

// Builds a key from its parameters; null when the library refuses them (a
// point off the curve, say).
Pkey fromData(OSSL_PARAM* parameters, int selection)
{
    const PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1)
        fail("EC keys unavailable");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, selection, parameters) != 1)
    {
        ERR_clear_error();
        return nullptr;
    }
    return Pkey(key);
}

// The point on the curve and not the point at infinity; with a cofactor of 1
// on both curves that makes it a member of the group.
bool publicKeyValid(EVP_PKEY& key)
{
    const PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
    if (!context)
        fail("EC keys unavailable");
    const bool valid = EVP_PKEY_public_check_quick(context.get()) == 1;
    ERR_clear_error();
    return valid;
}

// A public key from its affine coordinates, big-endian at the curve's width;
// null when they make no point of the curve.
Pkey publicFromCoordinates(const CurveInfo& curve, const unsigned char* x, const unsigned char* y)
{
    std::array<unsigned char, 1 + 2 * maxWidth> encoded{};
    encoded[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::memcpy(encoded.data() + 1, x, curve.width);
    std::memcpy(encoded.data() + 1 + curve.width, y, curve.width);
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.groupName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), 1 + 2 * curve.width),
        OSSL_PARAM_construct_end()};
    auto key = fromData(parameters, EVP_PKEY_PUBLIC_KEY);
    if (key && !publicKeyValid(*key))
        key.reset();
    return key;
}

// The public half of a key of a known curve, as a key of its own.
Pkey publicPart(const EVP_PKEY& key, const CurveInfo& curve)
{
    std::array<unsigned char, maxWidth> x{};
    std::array<unsigned char, maxWidth> y{};
    toBytes(*numberOf(key, OSSL_PKEY_PARAM_EC_PUB_X), x.data(), curve.width);
    toBytes(*numberOf(key, OSSL_PKEY_PARAM_EC_PUB_Y), y.data(), curve.width);
    return publicFromCoordinates(curve, x.data(), y.data());
}

// A key pair from the private scalar, which must lie in [1, n - 1]; null
// otherwise. The public point is derived here: a key pair loaded from a JWK
// or a PEM body never relies on a point that came with it.
Pkey privateFromScalar(const CurveInfo& curve, const BIGNUM& scalar)
{
    const Group group(EC_GROUP_new_by_curve_name(curve.nid));
    const NumberContext numbers(BN_CTX_secure_new());
    if (!group || !numbers)
        fail("EC keys unavailable");
    if (BN_is_zero(&scalar) || BN_is_negative(&scalar) || BN_cmp(&scalar, EC_GROUP_get0_order(group.get())) >= 0)
        return nullptr;

    const Point point(EC_POINT_new(group.get()));
    std::array<unsigned char, 1 + 2 * maxWidth> encoded{};
    const std::size_t encodedSize = 1 + 2 * curve.width;
    if (!point || EC_POINT_mul(group.get(), point.get(), &scalar, nullptr, nullptr, numbers.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encodedSize,
                           numbers.get()) != encodedSize)
        fail("EC point arithmetic failed");

    // The library takes integers in native byte order.
    std::array<unsigned char, maxWidth> native{};
    if (BN_bn2nativepad(&scalar, native.data(), static_cast<int>(curve.width)) < 0)
        fail("number wider than its field");
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.groupName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encodedSize),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), curve.width),
        OSSL_PARAM_construct_end()};
    auto key = fromData(parameters, EVP_PKEY_KEYPAIR);
    wipe(native.data(), native.size());
    return key;
}

// Standard Base64 with padding, a line feed after every 72 characters and at
// the end: a PEM body without its marker lines.
std::string pemBody(const unsigned char* der, std::size_t size)
{
    return detail::encodeBase64(der, size, detail::Alphabet::Standard, 72);
}

std::vector<unsigned char> derOf(std::string_view payload)
{
    return detail::decodeBase64(payload.data(), payload.size(), detail::Alphabet::Standard);
}

[[noreturn]] void notDer()
{
    ERR_clear_error();
    throw std::invalid_argument("BER decode error");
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

std::string cryptoIntToStr(const BIGNUM& integer, std::size_t width)
{
    std::array<unsigned char, maxWidth> bytes{};
    if (width > bytes.size())
        throw std::invalid_argument("integer width out of range");
    toBytes(integer, bytes.data(), width);
    auto text = toUrlBase64(reinterpret_cast<const char*>(bytes.data()), width);
    wipe(bytes.data(), bytes.size());
    return text;
}

WipedBytes::WipedBytes(std::size_t size) : bytes_(new unsigned char[size]()), size_(size) {}

WipedBytes::~WipedBytes() { wipe(); }

void WipedBytes::wipe() noexcept { OPENSSL_cleanse(bytes_.get(), size_); }

SecretJsonArena::SecretJsonArena() : SecretJsonArena(scratchSize, storeSize) {}

SecretJsonArena::SecretJsonArena(std::size_t scratchBytes, std::size_t storeBytes)
    : scratch_(scratchBytes), storeBytes_(storeBytes), storeResource_(storeBytes_.data(), storeBytes_.size())
{
}

SecretJsonArena::~SecretJsonArena() = default; // both buffers wipe themselves

boost::json::value SecretJsonArena::parse(std::string_view text)
{
    boost::json::static_resource scratch(scratch_.data(), scratch_.size());
    boost::json::parser parser{boost::json::storage_ptr(&scratch)};
    parser.reset(store());
    parser.write(text.data(), text.size());
    return parser.release();
}

void SecretJsonArena::wipeScratch() noexcept { scratch_.wipe(); }

boost::json::storage_ptr SecretJsonArena::store() const
{
    return boost::json::storage_ptr(const_cast<boost::json::static_resource*>(&storeResource_));
}
} // namespace detail

// ---------------------------------------------------------------------------

namespace
{
constexpr const char* publicMismatch = "public key parameter mismatch";
constexpr const char* privateMismatch = "private key parameter mismatch";

// What both key kinds hold.
struct KeyState
{
    Pkey key;
    Curve curve = Curve::P521;
    std::optional<std::string> keyId;

    // Stores a key of a known curve, refusing a key of the other one with `mismatch`.
    template <class Tag>
    void take(Pkey checked, Curve of, const char* mismatch)
    {
        if (of != Algorithm<Tag>::info.curve)
            throw std::invalid_argument(mismatch);
        key = std::move(checked);
        curve = of;
    }
};
} // namespace

class PublicEcKey::Impl : public KeyState
{
public:
    template <class Tag>
    void loadFromJWKImpl(std::string_view jwk)
    {
        const auto record = boost::json::value_to<detail::JwsEcKey>(boost::json::parse(jwk));
        const auto& info = Algorithm<Tag>::info;
        auto coordinate = [&info](const std::string& text) {
            auto bytes = decodeField(text);
            if (bytes.size() < info.width)
                throw std::invalid_argument("unable to load public key from JWS data, integer too short!");
            return bytes; // the first width bytes count
        };
        const auto x = coordinate(record.x);
        const auto y = coordinate(record.y);
        auto loaded = publicFromCoordinates(info, x.data(), y.data());
        if (!loaded)
            throw std::invalid_argument("public key could not be validated");
        take<Tag>(std::move(loaded), info.curve, publicMismatch);
        keyId = record.keyId;
    }

    template <class Tag>
    void loadFromPemImpl(std::string_view payload)
    {
        const auto der = derOf(payload);
        const unsigned char* cursor = der.data();
        const Pkey decoded(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
        if (!decoded || EVP_PKEY_is_a(decoded.get(), "EC") != 1)
            notDer();
        const auto of = curveOf(*decoded);
        if (!of)
        {
            if (!publicKeyValid(*decoded))
                throw std::invalid_argument("public key could not be validated");
            throw std::invalid_argument(publicMismatch);
        }
        auto loaded = publicPart(*decoded, infoOf(*of));
        if (!loaded)
            throw std::invalid_argument("public key could not be validated");
        take<Tag>(std::move(loaded), *of, publicMismatch);
    }

    template <class Tag>
    bool verifyJwtSignatureImpl(std::string_view head, std::string_view tail, std::string_view signature) const
    {
        const auto& info = Algorithm<Tag>::info;
        const auto bytes = fromUrlBase64(signature.data(), signature.size());
        // Anything but r‖s at the full width is no signature (RFC 7518, section 3.4).
        if (bytes.size() != 2 * info.width)
            return false;

        // The library verifies the DER form (an ECDSA-Sig-Value) of the pair.
        const Signature pair(ECDSA_SIG_new());
        BIGNUM* r = BN_bin2bn(bytes.data(), static_cast<int>(info.width), nullptr);
        BIGNUM* s = BN_bin2bn(bytes.data() + info.width, static_cast<int>(info.width), nullptr);
        if (!pair || r == nullptr || s == nullptr || ECDSA_SIG_set0(pair.get(), r, s) != 1)
        {
            BN_free(r);
            BN_free(s);
            fail("out of memory");
        }
        std::array<unsigned char, 160> der{};
        unsigned char* end = der.data();
        if (i2d_ECDSA_SIG(pair.get(), nullptr) > static_cast<int>(der.size()) || i2d_ECDSA_SIG(pair.get(), &end) <= 0)
            fail("signature encoding failed");

        const DigestContext context(EVP_MD_CTX_new());
        if (!context || EVP_DigestVerifyInit(context.get(), nullptr, info.digest(), nullptr, key.get()) != 1 ||
            EVP_DigestVerifyUpdate(context.get(), head.data(), head.size()) != 1 ||
            EVP_DigestVerifyUpdate(context.get(), tail.data(), tail.size()) != 1)
            fail("signature verification unavailable");
        const int result =
            EVP_DigestVerifyFinal(context.get(), der.data(), static_cast<std::size_t>(end - der.data()));
        if (result != 1)
            ERR_clear_error();
        return result == 1;
    }
};

class PrivateEcKey::Impl : public KeyState
{
public:
    // Apart from the public key's: this record holds the secret scalar, so it
    // is read in a wiped arena and every copy of the scalar is wiped.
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

        const auto& info = Algorithm<Tag>::info;
        auto decoded = decodeField(record.d);
        wipe(record.d);
        const Number scalar(BN_secure_new());
        const bool longEnough = decoded.size() >= info.width;
        const bool converted =
            longEnough && scalar && BN_bin2bn(decoded.data(), static_cast<int>(info.width), scalar.get()) != nullptr;
        wipe(decoded);
        if (!longEnough)
            throw std::invalid_argument("unable to load private key from JWS, integer too short");
        if (!converted)
            fail("out of memory");
        auto loaded = privateFromScalar(info, *scalar);
        if (!loaded)
            throw std::invalid_argument("unable to load private key from JWS");
        take<Tag>(std::move(loaded), info.curve, privateMismatch);
        keyId = std::move(record.keyId);
    }

    template <class Tag>
    void loadFromPemImpl(std::string_view payload)
    {
        auto der = derOf(payload);
        const unsigned char* cursor = der.data();
        const PrivateKeyInfo info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
        wipe(der);
        const Pkey decoded(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
        if (!decoded || EVP_PKEY_is_a(decoded.get(), "EC") != 1)
            notDer();
        const auto of = curveOf(*decoded);
        if (!of)
        {
            const PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, decoded.get(), nullptr));
            const bool valid = context && EVP_PKEY_private_check(context.get()) == 1;
            ERR_clear_error();
            if (!valid)
                throw std::invalid_argument("unable to load private key from JWS");
            throw std::invalid_argument(privateMismatch);
        }
        auto loaded = privateFromScalar(infoOf(*of), *numberOf(*decoded, OSSL_PKEY_PARAM_PRIV_KEY));
        if (!loaded)
            throw std::invalid_argument("unable to load private key from JWS");
        take<Tag>(std::move(loaded), *of, privateMismatch);
    }

    template <class Tag>
    void generateImpl()
    {
        const auto& info = Algorithm<Tag>::info;
        Pkey generated(EVP_EC_gen(info.groupName));
        if (!generated)
            fail("EC key generation failed");
        if (!publicKeyValid(*generated))
            throw std::invalid_argument("unable to load private key from JWS");
        take<Tag>(std::move(generated), info.curve, privateMismatch);
    }

    template <class Tag>
    std::string signJwtImpl(std::string_view head, std::string_view tail) const
    {
        const auto& info = Algorithm<Tag>::info;
        const DigestContext context(EVP_MD_CTX_new());
        std::array<unsigned char, 160> der{};
        std::size_t length = der.size();
        if (!context || EVP_DigestSignInit(context.get(), nullptr, info.digest(), nullptr, key.get()) != 1 ||
            EVP_DigestSignUpdate(context.get(), head.data(), head.size()) != 1 ||
            EVP_DigestSignUpdate(context.get(), tail.data(), tail.size()) != 1 ||
            EVP_DigestSignFinal(context.get(), der.data(), &length) != 1)
            fail("signing failed");

        // The DER pair, as r‖s at the full width (RFC 7518, section 3.4).
        const unsigned char* cursor = der.data();
        const Signature pair(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
        if (!pair)
            fail("signing failed");
        std::array<unsigned char, 2 * maxWidth> raw{};
        toBytes(*ECDSA_SIG_get0_r(pair.get()), raw.data(), info.width);
        toBytes(*ECDSA_SIG_get0_s(pair.get()), raw.data() + info.width, info.width);
        return toUrlBase64(reinterpret_cast<const char*>(raw.data()), 2 * info.width);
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
    return makeKey<Key>([payload](auto& impl) { impl.template loadFromPemImpl<Tag>(payload); });
}

template <class Tag>
PrivateEcKey generate()
{
    return makeKey<PrivateEcKey>([](auto& impl) { impl.template generateImpl<Tag>(); });
}

// x and y of the key's public point at the curve's width.
void setPoint(detail::JwsEcKey& record, const EVP_PKEY& key)
{
    const auto width = infoOf(record.curve).width;
    record.x = detail::cryptoIntToStr(*numberOf(key, OSSL_PKEY_PARAM_EC_PUB_X), width);
    record.y = detail::cryptoIntToStr(*numberOf(key, OSSL_PKEY_PARAM_EC_PUB_Y), width);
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

bool PublicEcKey::checkAlg(const ES256_t&) const { return impl_ && impl_->curve == Curve::P256; }
bool PublicEcKey::checkAlg(const ES512_t&) const { return impl_ && impl_->curve == Curve::P521; }

const std::optional<std::string>& PublicEcKey::keyId() const { return impl_ ? impl_->keyId : noKeyId; }

std::string PublicEcKey::serializeBase64() const
{
    if (!impl_)
        throw std::runtime_error("invalid public ec key!");
    const int size = i2d_PUBKEY(impl_->key.get(), nullptr);
    std::vector<unsigned char> der(size > 0 ? static_cast<std::size_t>(size) : 0);
    unsigned char* end = der.data();
    if (size <= 0 || i2d_PUBKEY(impl_->key.get(), &end) != size)
        fail("public key encoding failed");
    return pemBody(der.data(), der.size());
}

std::string PublicEcKey::serializeJwk() const
{
    if (!impl_)
        throw std::runtime_error("invalid public ec key!");
    detail::JwsEcKey record;
    record.curve = impl_->curve;
    setPoint(record, *impl_->key);
    record.keyId = impl_->keyId;
    return boost::json::serialize(boost::json::value_from(record));
}

bool PublicEcKey::verifyJwtSignature(std::string_view message, std::string_view signature, const ES256_t&) const
{
    return impl_->verifyJwtSignatureImpl<ES256_t>(message, {}, signature);
}
bool PublicEcKey::verifyJwtSignature(std::string_view message, std::string_view signature, const ES512_t&) const
{
    return impl_->verifyJwtSignatureImpl<ES512_t>(message, {}, signature);
}
bool PublicEcKey::verifyJwtSignature(std::string_view head, std::string_view tail, std::string_view signature,
                                     const ES256_t&) const
{
    return impl_->verifyJwtSignatureImpl<ES256_t>(head, tail, signature);
}
bool PublicEcKey::verifyJwtSignature(std::string_view head, std::string_view tail, std::string_view signature,
                                     const ES512_t&) const
{
    return impl_->verifyJwtSignatureImpl<ES512_t>(head, tail, signature);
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

bool PrivateEcKey::checkAlg(const ES256_t&) const { return impl_ && impl_->curve == Curve::P256; }
bool PrivateEcKey::checkAlg(const ES512_t&) const { return impl_ && impl_->curve == Curve::P521; }

const std::optional<std::string>& PrivateEcKey::keyId() const { return impl_ ? impl_->keyId : noKeyId; }

std::string PrivateEcKey::serializeBase64() const
{
    if (!impl_)
        throw std::runtime_error("key parameters unknown");
    const PrivateKeyInfo info(EVP_PKEY2PKCS8(impl_->key.get()));
    const int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : 0;
    if (size <= 0)
        fail("private key encoding failed");
    detail::WipedBytes der(static_cast<std::size_t>(size));
    unsigned char* end = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &end) != size)
        fail("private key encoding failed");
    return pemBody(der.data(), der.size());
}

std::string PrivateEcKey::serializeJwk() const
{
    if (!impl_)
        throw std::runtime_error("key parameters unknown");
    detail::JwsEcKey record;
    record.curve = impl_->curve;
    setPoint(record, *impl_->key);
    record.d = detail::cryptoIntToStr(*numberOf(*impl_->key, OSSL_PKEY_PARAM_PRIV_KEY), infoOf(record.curve).width);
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
    impl->key = publicPart(*impl_->key, infoOf(impl_->curve));
    if (!impl->key)
        fail("public key derivation failed");
    impl->curve = impl_->curve;
    impl->keyId = impl_->keyId;
    return PublicEcKey(std::move(impl));
}

std::string PrivateEcKey::signJwt(std::string_view message, const ES256_t&) const
{
    return impl_->signJwtImpl<ES256_t>(message, {});
}
std::string PrivateEcKey::signJwt(std::string_view message, const ES512_t&) const
{
    return impl_->signJwtImpl<ES512_t>(message, {});
}
std::string PrivateEcKey::signJwt(std::string_view head, std::string_view tail, const ES256_t&) const
{
    return impl_->signJwtImpl<ES256_t>(head, tail);
}
std::string PrivateEcKey::signJwt(std::string_view head, std::string_view tail, const ES512_t&) const
{
    return impl_->signJwtImpl<ES512_t>(head, tail);
}
} // namespace Vesk::Crypto
