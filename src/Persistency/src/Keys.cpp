/*
 * Manages the keys for signed content: a table of public verification keys and a private signing
 * key set, both read from key files whose owner and permissions are checked after opening. They
 * are reached through process-wide state, a lazily filled snapshot for the table and a replaceable
 * source for the signing keys, guarded by separate mutexes. Signing key text is kept in
 * SecretText, which zeroes its buffer before freeing it. New key pairs are generated in memory and
 * can be written out as two files with the modes that the readers demand.
 */
#include "Persistency/Keys.h"

#include "Crypto/EcKey.h"
#include "Json/Json.h"
#include "Logging/Logging.h"
#include "IOAbstraction/BoundedFile.h"
#include "Platform/Platform.h"

#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Vesk::Persistency::Keys
{
namespace fs = boost::filesystem;
using IOAbstraction::Filesystem::BoundedFile;

namespace
{
// Zero bytes over secret text the compiler may not drop, though nothing reads
// them again before they are freed.
void wipeBytes(char* bytes, std::size_t size) noexcept
{
    if (size != 0)
        ::explicit_bzero(bytes, size);
}
} // namespace

// ---------------------------------------------------------------------------
SecretText::SecretText(std::size_t size) : bytes_(new char[size]()), size_(size), capacity_(size) {}

SecretText::SecretText(std::string_view text) : SecretText(text.size())
{
    std::copy(text.begin(), text.end(), bytes_);
}

SecretText::SecretText(SecretText const& other) : SecretText(other.view()) {}

SecretText& SecretText::operator=(SecretText const& other)
{
    // The copy is made in a temporary and then moved in, so a failed allocation leaves the current
    // text untouched.
    if (this != &other)
        *this = SecretText(other);
    return *this;
}

// The source ends up with a null buffer and zero sizes, so its destructor has nothing to wipe and
// the buffer keeps a single owner.
SecretText::SecretText(SecretText&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr))
    , size_(std::exchange(other.size_, 0))
    , capacity_(std::exchange(other.capacity_, 0))
{
}

SecretText& SecretText::operator=(SecretText&& other) noexcept
{
    if (this != &other)
    {
        // The old text must be zeroed and freed before the pointer is overwritten. The self-check
        // above matters because wiping first would destroy the very text being moved.
        wipe();
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::shrink(std::size_t size) noexcept
{
    // A larger size is ignored. Shrinking from 100 to 60 zeroes bytes 60 to 99 at once and leaves
    // capacity_ at 100; the buffer isn't reallocated.
    if (size < size_)
    {
        wipeBytes(bytes_ + size, size_ - size);
        size_ = size;
    }
}

void SecretText::wipe() noexcept
{
    if (bytes_ != nullptr)
    {
        // Uses capacity_, not size_, so the whole allocation is zeroed even after a shrink.
        wipeBytes(bytes_, capacity_);
        delete[] bytes_;
    }
    // Resetting the members makes a second wipe harmless and lets the move assignment fill the
    // object again.
    bytes_ = nullptr;
    size_ = capacity_ = 0;
}

// ---------------------------------------------------------------------------
namespace
{
struct VerificationKeyState
{
    std::mutex mutex;
    VerificationKeySnapshot table;
};

VerificationKeyState& verificationKeyState()
{
    // A function-local static is built on first use, and the language makes that thread-safe, so
    // code running during static initialisation can call this too.
    static VerificationKeyState state;
    return state;
}

struct SigningKeySourceState
{
    std::mutex mutex;
    std::shared_ptr<const SigningKeySource> source;
};

SigningKeySourceState& signingKeySourceState()
{
    static SigningKeySourceState state;
    return state;
}

// Marked noreturn so that the switch in readKeySet can end its cases with these calls without
// falling into the next one.
[[noreturn]] void noKeySet() { throw std::runtime_error("No signing key set available"); }
[[noreturn]] void notPrivate() { throw std::runtime_error("Signing key file must be private to its owner"); }

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copying is disabled because two owners would close the same descriptor twice.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// What the key files must be: regular files of at most maxKeyFileBytes that
// no one but their owner can change. The signing key file is a secret as
// well, so nobody else may even read it; the verification key file decides
// what counts as trusted content and may be a system file owned by root.
struct KeyFileRule
{
    // Example: mode 0644 has none of the verification rule's bits (0022) and passes there, but
    // 0644 & 0077 is 0044, so the signing rule refuses it and needs something like 0600.
    BoundedFile::Links links;
    bool rootMayOwn;
    mode_t forbiddenModeBits;
};
constexpr KeyFileRule signingKeyFileRule{BoundedFile::Links::Refuse, false, S_IRWXG | S_IRWXO};
constexpr KeyFileRule verificationKeyFileRule{BoundedFile::Links::Follow, true, S_IWGRP | S_IWOTH};

enum class KeyFileCheck
{
    Passed,
    Refused, // the file's refusal() tells why
    ForeignOwner,
    ForbiddenPermissions, // a bit of the rule's forbiddenModeBits is set
};

// Checks an opened key file against `rule` on its descriptor, so the file
// checked is the file read (and a FIFO never blocks the open).
KeyFileCheck checkKeyFile(BoundedFile const& file, KeyFileRule const& rule)
{
    if (file.refusal() != BoundedFile::Refusal::None)
        return KeyFileCheck::Refused;
    const auto& status = file.status();
    // Compares with the effective user, the identity the process opens files with. Root's
    // ownership is accepted only where the rule says so.
    if (status.st_uid != ::geteuid() && !(rule.rootMayOwn && status.st_uid == 0))
        return KeyFileCheck::ForeignOwner;
    if ((status.st_mode & rule.forbiddenModeBits) != 0)
        return KeyFileCheck::ForbiddenPermissions;
    return KeyFileCheck::Passed;
}

// Writes the whole text to a file that must not exist yet.
void writeNewFile(fs::path const& file, std::string_view text, mode_t mode)
{
    // O_EXCL makes creation fail if the name is already taken, so existing keys are never
    // overwritten. The mode is still reduced by the process umask.
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0)
        throw std::runtime_error("Can't create " + file.string() + ": " + std::strerror(errno));
    auto failed = [&file] {
        // The reason is taken first because unlink may change errno. The partial file is then
        // removed, which is right only because this function created it; a failed open above
        // removes nothing.
        const std::string reason = std::strerror(errno);
        ::unlink(file.c_str());
        throw std::runtime_error("Can't write " + file.string() + ": " + reason);
    };
    while (!text.empty())
    {
        // write may take fewer bytes than offered, so what was taken is cut from the front and the
        // loop goes on: with 700 bytes offered and 500 taken, 200 remain. An interrupted call is
        // simply repeated.
        const auto written = ::write(fd.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            failed();
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // Data still in the system's cache can fail to reach the disk later, so success is reported
    // only after fsync.
    if (::fsync(fd.get()) != 0)
        failed();
}

// `{"kid":"<id>",` followed by the JWK text after its opening brace.
std::size_t withKeyIdSize(std::string_view jwk, std::string_view keyId) { return jwk.size() + keyId.size() + 9; }
// The 9 in withKeyIdSize is the 8 characters of head plus the closing quote and comma, less the
// dropped brace. With the 12 characters {"kty":"EC"} and the id a1 the result has 23:
// {"kid":"a1","kty":"EC"}. The JWK must start with its brace and have a member, and the id must
// need no JSON escaping. The caller provides the room; the returned pointer is one past the last
// character.
char* writeWithKeyId(char* out, std::string_view jwk, std::string_view keyId)
{
    static constexpr std::string_view head = "{\"kid\":\"";
    out = std::copy(head.begin(), head.end(), out);
    out = std::copy(keyId.begin(), keyId.end(), out);
    *out++ = '"';
    *out++ = ',';
    return std::copy(jwk.begin() + 1, jwk.end(), out);
}
} // namespace

VerificationKeySnapshot verificationKeys()
{
    auto& state = verificationKeyState();
    std::lock_guard lock(state.mutex);
    // The file is read while the lock is held, so concurrent first callers load it once; the
    // loading code must not call verificationKeys itself. An empty table is kept as well, so a key
    // file that appears later has no effect until a table is installed.
    if (!state.table)
        state.table = std::make_shared<const VerificationKeyTable>(readDefaultVerificationKeys());
    return state.table;
}

void installVerificationKeys(VerificationKeyTable table)
{
    // Built before the lock is taken. After the swap it holds the old table, which is released
    // after the lock because it was declared earlier; callers that still hold the old snapshot
    // keep using it.
    auto snapshot = std::make_shared<const VerificationKeyTable>(std::move(table));
    auto& state = verificationKeyState();
    std::lock_guard lock(state.mutex);
    state.table.swap(snapshot);
}

fs::path userVerificationKeyFile()
{
    return Platform::getProductDataDirectory() / "verification-keys.json";
}

fs::path systemVerificationKeyFile() { return fs::path(MORVEL_SYSTEM_VERIFICATION_KEYS); }

VerificationKeyTable readDefaultVerificationKeys()
{
    fs::path file;
    try
    {
        file = userVerificationKeyFile();
    }
    catch (const std::exception&)
    {
        // No user data folder: only the system deployment can apply.
    }
    boost::system::error_code error;
    // The choice depends on existence alone. A user file that is present but refused or malformed
    // gives an empty table and doesn't fall back to the system file.
    if (file.empty() || !fs::exists(file, error))
        file = systemVerificationKeyFile();
    try
    {
        BoundedFile in(file, maxKeyFileBytes, verificationKeyFileRule.links);
        switch (checkKeyFile(in, verificationKeyFileRule))
        {
        case KeyFileCheck::Passed:
            break;
        case KeyFileCheck::Refused:
            // Thrown to reach the handler below, so an unreadable, refused or malformed file ends
            // in one warning and an empty table.
            throw std::runtime_error(in.reason());
        case KeyFileCheck::ForeignOwner:
            VESK_LOG_ERROR << "Refusing verification keys from " << file.string()
                           << ": the file is owned by another user; signed content will be refused";
            return {};
        case KeyFileCheck::ForbiddenPermissions:
            VESK_LOG_ERROR << "Refusing verification keys from " << file.string()
                           << ": the file is writable by its group or others; signed content will be refused";
            return {};
        }
        const auto text = in.readAll();
        if (!text)
            throw std::runtime_error(in.reason());
        return parseVerificationKeys(*text);
    }
    catch (const std::exception& failure)
    {
        VESK_LOG_WARN << "No verification keys loaded from " << file.string() << ": " << Json::errorText(failure)
                      << "; signed content will be refused";
        return {};
    }
}

VerificationKeyTable parseVerificationKeys(std::string_view text)
{
    const auto document = Json::parseDocument(text);
    const auto* object = document.if_object();
    const auto* keys = object != nullptr ? object->if_contains("keys") : nullptr;
    // Parsing is all or nothing: one entry without a string "kid", or with a private part, rejects
    // the set. An empty array is valid and gives an empty table.
    if (keys == nullptr || !keys->is_array())
        throw std::runtime_error("verification keys must be a JWK set");
    VerificationKeyTable table;
    for (const auto& key : keys->get_array())
    {
        const auto* jwk = key.if_object();
        const auto* kid = jwk != nullptr ? jwk->if_contains("kid") : nullptr;
        if (kid == nullptr || !kid->is_string())
            throw std::runtime_error("every verification key must have a string 'kid'");
        const std::string id(kid->get_string());
        // In an EC JWK "d" is the private value, which has no place in a file that others may
        // read.
        if (jwk->contains("d"))
            throw std::runtime_error("verification key '" + id + "' holds a private key");
        // For a repeated id the first key stays and later ones are ignored.
        table.try_emplace(id, boost::json::serialize(key));
    }
    return table;
}

std::string serializeVerificationKeys(VerificationKeyTable const& table)
{
    boost::json::array keys;
    // The table stores JWKs as text; parsing them again nests them as objects, where the plain
    // text would become quoted strings that parseVerificationKeys refuses.
    for (const auto& [id, jwk] : table)
        keys.push_back(Json::parseDocument(jwk));
    return boost::json::serialize(boost::json::object{{"keys", std::move(keys)}}) + "\n";
}

// ---------------------------------------------------------------------------
SigningKeySource::~SigningKeySource() = default;

FileSigningKeySource::FileSigningKeySource(fs::path file) : file_(std::move(file)) {}

fs::path userSigningKeyFile()
{
    const auto config = Platform::getUserConfigDirectory();
    if (!config)
        noKeySet();
    return *config / "MORVEL" / "signing-keys.json";
}

SecretText FileSigningKeySource::readKeySet() const
{
    // The default path is looked up on each read, not when the source is constructed.
    const fs::path file = file_.empty() ? userSigningKeyFile() : file_;
    // No symbolic link is followed, and a FIFO must not block the open.
    BoundedFile in(file, maxKeyFileBytes, signingKeyFileRule.links);
    switch (checkKeyFile(in, signingKeyFileRule))
    {
    case KeyFileCheck::Passed:
        break;
    case KeyFileCheck::Refused:
        // Size and file kind get their own messages; the remaining refusals are reported as having
        // no key set.
        if (in.refusal() == BoundedFile::Refusal::TooLarge)
            throw std::runtime_error("Signing key file is " + in.reason());
        if (in.refusal() == BoundedFile::Refusal::SymbolicLink || in.refusal() == BoundedFile::Refusal::NotRegular)
            notPrivate();
        noKeySet();
    case KeyFileCheck::ForeignOwner:
    case KeyFileCheck::ForbiddenPermissions:
        notPrivate();
    }

    // The file is read straight into a buffer of its checked size, so no ordinary string ever
    // holds the secret. If fewer bytes arrive, shrink cuts the text to what was read.
    SecretText text(static_cast<std::size_t>(in.status().st_size));
    const auto filled = in.read(text.data(), text.size());
    if (!filled)
        noKeySet();
    text.shrink(*filled);
    return text;
}

std::shared_ptr<const SigningKeySource> signingKeySource()
{
    auto& state = signingKeySourceState();
    std::lock_guard lock(state.mutex);
    if (!state.source)
        state.source = std::make_shared<const FileSigningKeySource>();
    return state.source;
}

void installSigningKeySource(std::shared_ptr<const SigningKeySource> source)
{
    auto& state = signingKeySourceState();
    std::lock_guard lock(state.mutex);
    // The old source moves into the parameter and is released after the lock. Installing a null
    // pointer makes the next signingKeySource call create the file-based default again.
    state.source.swap(source);
}

// ---------------------------------------------------------------------------
KeyDeployment generateKeyDeployment(std::span<const std::string_view> keyIds)
{
    std::vector<SecretText> privateKeys;
    privateKeys.reserve(keyIds.size());
    KeyDeployment deployment;
    // Counts the two brackets and the commas between entries: 4 for three ids, 2 for none. The key
    // lengths are added in the loop, so the secret text is allocated once at its exact size and
    // never regrown.
    std::size_t size = 2 + (keyIds.empty() ? 0 : keyIds.size() - 1);
    for (const auto keyId : keyIds)
    {
        const auto key = Crypto::PrivateEcKey::generateRandom(Crypto::ES512);
        std::string jwk = key.serializeJwk();
        privateKeys.emplace_back(jwk);
        // The ordinary string would free its memory without clearing it, so it is zeroed as soon
        // as the SecretText has its copy.
        wipeBytes(jwk.data(), jwk.size());
        size += withKeyIdSize(privateKeys.back().view(), keyId);

        const auto publicJwk = key.makePublicKey().serializeJwk();
        std::string withId(withKeyIdSize(publicJwk, keyId), '\0');
        writeWithKeyId(withId.data(), publicJwk, keyId);
        // Key ids should be distinct: a repeated one keeps only its first public key here, while
        // the signing set gets an entry for both.
        deployment.verificationKeys.try_emplace(std::string(keyId), std::move(withId));
    }
    deployment.signingKeySet = SecretText(size);
    char* out = deployment.signingKeySet.data();
    *out++ = '[';
    for (std::size_t i = 0; i < keyIds.size(); ++i)
    {
        if (i > 0)
            *out++ = ',';
        // Must write exactly the bytes counted by withKeyIdSize, so that the closing bracket lands
        // on the last byte of the buffer.
        out = writeWithKeyId(out, privateKeys[i].view(), keyIds[i]);
    }
    *out = ']';
    return deployment;
}

void writeDevelopmentDeployment(fs::path const& signingKeyFile, fs::path const& verificationKeyFile)
{
    for (const auto& file : {signingKeyFile, verificationKeyFile})
    {
        boost::system::error_code error;
        // symlink_status looks at the link itself, so a dangling link counts as existing. Both
        // paths are checked before keys are generated or directories created.
        if (fs::exists(fs::symlink_status(file, error)))
            throw std::runtime_error("A key deployment file already exists: " + file.string());
    }
    const auto deployment = generateKeyDeployment(userKeyIds);
    for (const auto& file : {signingKeyFile, verificationKeyFile})
        if (file.has_parent_path())
            fs::create_directories(file.parent_path());
    writeNewFile(signingKeyFile, deployment.signingKeySet.view(), S_IRUSR | S_IWUSR);
    try
    {
        // The signing file gets 0600 and this one 0644, which fit the rules checked when the files
        // are read back.
        writeNewFile(verificationKeyFile, serializeVerificationKeys(deployment.verificationKeys),
                     S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    }
    catch (...)
    {
        // Half a pair is useless and would make the next attempt stop at the existence check, so
        // the signing file is removed. An error in doing so is ignored, and the original exception
        // is the one that gets out.
        boost::system::error_code ignored;
        fs::remove(signingKeyFile, ignored);
        throw;
    }
}
} // namespace Vesk::Persistency::Keys
