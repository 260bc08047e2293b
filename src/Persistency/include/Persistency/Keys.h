#pragma once

// Key deployment: the public keys that signed content is verified with, and
// where the private keys that sign a user's content come from.
//
// Neither is part of the program. The verification keys are a table from key
// id to public JWK text, read once from the deployment file (or installed by
// the application or a test); the signing key set is read from a file that
// only its owner may read, each time a writer needs it, and wiped after use.

#include <boost/filesystem/path.hpp>

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Vesk::Persistency::Keys
{
// Key ids of the content kinds; key ids are fixed, key values are deployment data.
inline constexpr std::string_view instrumentUserKeyId = "wccq-kmokkwdbjx-9";
inline constexpr std::string_view instrumentFactoryKeyId = "azxv-xdbiymd-uvojzsubdv-2";
inline constexpr std::string_view presetUserKeyId = "fcsm-cnwoha-5";
inline constexpr std::string_view presetFactoryKeyId = "kaxl-tvpbeyh-wlzalk-6";
inline constexpr std::string_view patchUserKeyId = "icjg-hncqw-6";
inline constexpr std::string_view patchFactoryKeyId = "lmgw-kengjfq-bigkz-5";
inline constexpr std::string_view pluginChunkKeyId = "plugin-chunk-1";

// The ids the user signing key set holds a private key for.
inline constexpr std::array<std::string_view, 4> userKeyIds{instrumentUserKeyId, presetUserKeyId, patchUserKeyId,
                                                             pluginChunkKeyId};

// ---------------------------------------------------------------------------
// Key material in memory: zeroed with a wipe the compiler cannot remove, and
// released, when it goes out of scope or wipe() is called.
class SecretText
{
public:
    SecretText() noexcept = default;
    explicit SecretText(std::size_t size); // zero-filled
    explicit SecretText(std::string_view text);
    SecretText(SecretText const& other);
    SecretText& operator=(SecretText const& other);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    std::string_view view() const noexcept { return {bytes_, size_}; }
    char* data() noexcept { return bytes_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Keeps the first `size` bytes (wipes the rest).
    void shrink(std::size_t size) noexcept;
    // Wipes and releases everything.
    void wipe() noexcept;

private:
    char* bytes_ = nullptr; // from new char[capacity_]
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// ---------------------------------------------------------------------------
// Verification keys: key id -> public JWK text, searched with a string view.
using VerificationKeyTable = std::map<std::string, std::string, std::less<>>;
using VerificationKeySnapshot = std::shared_ptr<const VerificationKeyTable>;

// The installed table. The first call without an installed table reads the
// default deployment (readDefaultVerificationKeys). Safe from any thread: a
// snapshot never changes, later installs only affect later snapshots.
VerificationKeySnapshot verificationKeys();
// Replaces the table for every later snapshot (the application and tests).
void installVerificationKeys(VerificationKeyTable table);

// $XDG_DATA_HOME (else ~/.local/share)/MORVEL/verification-keys.json.
boost::filesystem::path userVerificationKeyFile();
// The system deployment file, fixed at build time.
boost::filesystem::path systemVerificationKeyFile();

// A key file (the verification table or a signing key set) larger than this
// is refused.
inline constexpr std::size_t maxKeyFileBytes = std::size_t{1} << 20;

// The user's deployment file when it exists, else the system one. A missing,
// unreadable or malformed file, or one that is not a regular file of at most
// maxKeyFileBytes (a FIFO is never waited on), gives an empty table and one WARN. A file that
// someone other than its owner could change (writable by its group or others,
// or owned by neither the current user nor root) is refused with one ERROR and
// also gives an empty table: no content verifies then.
VerificationKeyTable readDefaultVerificationKeys();

// The file form is a JWK set, {"keys": [public JWK, ...]}, each key with a
// string "kid"; the first key of a repeated id is kept. Throws
// std::runtime_error for anything else, and for a key that holds a private part.
VerificationKeyTable parseVerificationKeys(std::string_view text);
std::string serializeVerificationKeys(VerificationKeyTable const& table);

// ---------------------------------------------------------------------------
// Where the user signing key set (a JSON array of private JWKs) comes from.
class SigningKeySource
{
public:
    virtual ~SigningKeySource();
    // Throws std::runtime_error when no key set is available.
    virtual SecretText readKeySet() const = 0;
};

// Reads a signing key file each time it is asked; caches nothing. The file must
// be a regular file owned by the current user with no group or other
// permission bit. Missing: "No signing key set available"; not private: "Signing
// key file must be private to its owner"; larger than maxKeyFileBytes: "Signing
// key file is larger than 1048576 bytes" (all std::runtime_error).
class FileSigningKeySource final : public SigningKeySource
{
public:
    // The user's file, userSigningKeyFile(), resolved at each read.
    FileSigningKeySource() = default;
    explicit FileSigningKeySource(boost::filesystem::path file);
    SecretText readKeySet() const override;

private:
    boost::filesystem::path file_;
};

// $XDG_CONFIG_HOME (else ~/.config)/MORVEL/signing-keys.json; throws
// "No signing key set available" when there is no configuration folder.
boost::filesystem::path userSigningKeyFile();

// The installed source (a FileSigningKeySource of the user's file unless
// another was installed). Safe from any thread; null restores the default.
std::shared_ptr<const SigningKeySource> signingKeySource();
void installSigningKeySource(std::shared_ptr<const SigningKeySource> source);

// ---------------------------------------------------------------------------
// Fresh keys: a signing key set with one new P-521 private key per id, and the
// verification table of their public keys.
struct KeyDeployment
{
    SecretText signingKeySet;
    VerificationKeyTable verificationKeys;
};
KeyDeployment generateKeyDeployment(std::span<const std::string_view> keyIds);

// Writes a fresh development deployment for userKeyIds: the signing key file
// (mode 0600) and the verification key file. Never overwrites: throws
// std::runtime_error naming the file when either exists, and writes nothing.
void writeDevelopmentDeployment(boost::filesystem::path const& signingKeyFile,
                                boost::filesystem::path const& verificationKeyFile);
} // namespace Vesk::Persistency::Keys
