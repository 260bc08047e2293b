#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/static_resource.hpp>
#include <boost/json/value.hpp>
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Vesk::Crypto
{
// Algorithm tags: ES256 is ECDSA on P-256 with SHA-256, ES512 is ECDSA on
// P-521 with SHA-512 (RFC 7518, section 3.4).
struct ES256_t
{
    explicit constexpr ES256_t() = default;
};
struct ES512_t
{
    explicit constexpr ES512_t() = default;
};
inline constexpr ES256_t ES256{};
inline constexpr ES512_t ES512{};

class PublicEcKey
{
public:
    class Impl;

    explicit PublicEcKey(std::unique_ptr<Impl> impl);
    PublicEcKey(PublicEcKey&&) noexcept;
    PublicEcKey& operator=(PublicEcKey&&) noexcept;
    PublicEcKey(const PublicEcKey&) = delete;
    PublicEcKey& operator=(const PublicEcKey&) = delete;
    ~PublicEcKey();

    // From the Base64 body of a PEM X.509 SubjectPublicKeyInfo.
    static PublicEcKey loadFromPEMPayload(std::string_view payload, const ES256_t& tag);
    static PublicEcKey loadFromPEMPayload(std::string_view payload, const ES512_t& tag);
    static PublicEcKey loadFromJWK(std::string_view jwk, const ES256_t& tag);
    static PublicEcKey loadFromJWK(std::string_view jwk, const ES512_t& tag);

    bool checkAlg(const ES256_t& tag) const;
    bool checkAlg(const ES512_t& tag) const;
    const std::optional<std::string>& keyId() const;
    std::string serializeBase64() const;
    std::string serializeJwk() const;

    // True when the base64url text is an r‖s signature of the message bytes.
    bool verifyJwtSignature(std::string_view message, std::string_view signature, const ES256_t& tag) const;
    bool verifyJwtSignature(std::string_view message, std::string_view signature, const ES512_t& tag) const;
    // The same for the message head followed by tail, without joining them.
    bool verifyJwtSignature(std::string_view head, std::string_view tail, std::string_view signature,
                            const ES256_t& tag) const;
    bool verifyJwtSignature(std::string_view head, std::string_view tail, std::string_view signature,
                            const ES512_t& tag) const;

private:
    std::unique_ptr<Impl> impl_;
};

class PrivateEcKey
{
public:
    class Impl;

    PrivateEcKey();
    explicit PrivateEcKey(std::unique_ptr<Impl> impl);
    PrivateEcKey(PrivateEcKey&&) noexcept;
    PrivateEcKey& operator=(PrivateEcKey&&) noexcept;
    PrivateEcKey(const PrivateEcKey&) = delete;
    PrivateEcKey& operator=(const PrivateEcKey&) = delete;
    ~PrivateEcKey();

    // From the Base64 body of a PEM PKCS #8 PrivateKeyInfo.
    static PrivateEcKey loadFromPEMPayload(std::string_view payload, const ES256_t& tag);
    static PrivateEcKey loadFromPEMPayload(std::string_view payload, const ES512_t& tag);
    static PrivateEcKey loadFromJWK(std::string_view jwk, const ES256_t& tag);
    static PrivateEcKey loadFromJWK(std::string_view jwk, const ES512_t& tag);
    static PrivateEcKey generateRandom(const ES256_t& tag);
    static PrivateEcKey generateRandom(const ES512_t& tag);

    bool checkAlg(const ES256_t& tag) const;
    bool checkAlg(const ES512_t& tag) const;
    const std::optional<std::string>& keyId() const;
    std::string serializeBase64() const;
    std::string serializeJwk() const;
    PublicEcKey makePublicKey() const;

    // The base64url text of a fresh r‖s signature of the message bytes.
    std::string signJwt(std::string_view message, const ES256_t& tag) const;
    std::string signJwt(std::string_view message, const ES512_t& tag) const;
    // The same for the message head followed by tail, without joining them.
    std::string signJwt(std::string_view head, std::string_view tail, const ES256_t& tag) const;
    std::string signJwt(std::string_view head, std::string_view tail, const ES512_t& tag) const;

private:
    std::unique_ptr<Impl> impl_;
};

namespace detail
{
// The record between a key and its JWK text (RFC 7517, EC keys).
struct JwsEcKey
{
    enum class Curve
    {
        P521,
        P256
    };
    Curve curve = Curve::P521;
    std::string x;
    std::string y;
    std::string d;
    std::optional<std::string> keyId;
};

JwsEcKey tag_invoke(const boost::json::value_to_tag<JwsEcKey>&, const boost::json::value& value);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, const JwsEcKey& key);

// Unsigned big-endian, left-padded with zero bytes to width, then base64url.
std::string cryptoIntToStr(const BIGNUM& integer, std::size_t width);

// Bytes that are filled with zeros when they are made and wiped when released.
class WipedBytes
{
public:
    explicit WipedBytes(std::size_t size);
    ~WipedBytes();
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    unsigned char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    // Zero bytes over the whole buffer, in a way the compiler keeps.
    void wipe() noexcept;

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_;
};

// Fixed, zeroed storage for parsing JSON that holds secrets: the parser may use
// nothing beyond its two buffers (more fails with std::bad_alloc), takes
// nothing from the heap, and both buffers are wiped when the arena goes.
class SecretJsonArena
{
public:
    static constexpr std::size_t scratchSize = 2048;
    static constexpr std::size_t storeSize = 4096;

    SecretJsonArena();
    // Larger texts (key sets); a text that needs more fails with std::bad_alloc.
    SecretJsonArena(std::size_t scratchBytes, std::size_t storeBytes);
    ~SecretJsonArena();
    SecretJsonArena(const SecretJsonArena&) = delete;
    SecretJsonArena& operator=(const SecretJsonArena&) = delete;

    // Parses one JSON value into the store (default options, depth 32); the
    // value must be dropped before the arena.
    boost::json::value parse(std::string_view text);
    // Zero bytes over the parser's scratch buffer.
    void wipeScratch() noexcept;
    // The store, to build a value that holds secrets.
    boost::json::storage_ptr store() const;

private:
    WipedBytes scratch_;
    WipedBytes storeBytes_;
    boost::json::static_resource storeResource_;
};
} // namespace detail
} // namespace Vesk::Crypto
