#pragma once

// RIFF files: "RIFF", a 32-bit little-endian size (the bytes after it), a form
// type, then chunks (id, payload size, payload, one zero pad byte after an odd
// payload). The signed form ends with a "Sign" chunk holding a detached
// unencoded-payload JWS over every byte before that chunk's id.
//
// Readers work on a seekable stream that the caller owns and leave it where it
// stood; they never write to it. Nothing here keeps state between calls.

#include "Crypto/EcKey.h"

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Vesk::Persistency::RIFF {

using FourCC = std::array<char, 4>;

inline constexpr FourCC SignatureChunkId{'S', 'i', 'g', 'n'};

/// The largest file the 32-bit size field can describe here: 2^32 - 1 bytes.
inline constexpr std::uint64_t maxFileSize = 0xFFFFFFFFu;

/// Every message begins with "File stream is inconsistent: ".
class InvalidFile : public std::runtime_error {
public:
    static constexpr std::string_view prefix = "File stream is inconsistent: ";
    explicit InvalidFile(std::string_view reason);
};

/// What a parse callback receives; valid only during the call. The stream
/// stands on the first payload byte; the callback may read any part of it.
struct ChunkReader {
    std::istream& stream;
    std::streampos position; ///< of the chunk's id
    std::uint32_t size;      ///< payload bytes, without the pad byte
    FourCC id;
};

enum class ParseResult : std::uint8_t { Stop = 0, Continue = 1 };

using ChunkCallback = std::function<ParseResult(ChunkReader const&)>;

class RiffWriter {
public:
    RiffWriter() = default;
    RiffWriter(std::ostream& out, FourCC const& formType);
    RiffWriter(RiffWriter const&) = default;
    RiffWriter(RiffWriter&&) = default;
    RiffWriter& operator=(RiffWriter const&) = default;
    RiffWriter& operator=(RiffWriter&&) = default;
    virtual ~RiffWriter() = default;

    void setStream(std::ostream& out) { stream = &out; }
    /// Starts a file at the stream's write position.
    void initialize(FourCC const& formType);
    /// Throws std::length_error "RIFF file too large" (writing nothing) when the
    /// file would pass maxFileSize.
    void addChunk(FourCC const& id, char const* data, std::uint32_t size);
    /// Patches the size field; call once, after the last chunk.
    virtual void finalize();

    static void writeUint32(std::ostream& out, std::uint32_t value);

protected:
    std::ostream* stream = nullptr;
    std::streampos startPosition = 0;
    std::uint64_t byteCount = 0; ///< bytes after the size field
};

/// Keeps the file in memory; `finalize` signs it and writes it to the target
/// in one write. Nothing reaches the target before that, or after a failure.
class SignedRiffWriter : public RiffWriter {
public:
    /// Throws what loading the ES512 key throws, and std::invalid_argument
    /// "private key must have a 'kid'".
    SignedRiffWriter(std::ostream& target, FourCC const& formType, std::string_view contentType,
                     std::string_view privateKeyJwk);
    SignedRiffWriter(SignedRiffWriter const&) = delete;
    SignedRiffWriter& operator=(SignedRiffWriter const&) = delete;
    ~SignedRiffWriter() override;

    void finalize() override;

private:
    Crypto::PrivateEcKey key;
    std::ostringstream buffer;
    std::ostream* target;
    std::string contentType;
};

/// Walks the chunks, calling `callback` for each until it returns Stop.
/// Every failure (a stream too short, a wrong magic, size or form type, a
/// chunk that does not fit, anything the callback throws) is InvalidFile.
void parse(std::istream& in, FourCC const& formType, ChunkCallback const& callback);

/// Verifies the "Sign" chunk against `publicKeyJwk` (one ES512 public JWK) and
/// `contentType`, then walks the chunks like `parse`, "Sign" included.
/// No "Sign" chunk: SignedContent::UnsignedContentException; a broken
/// signature: SignedContent::InvalidSignatureException; a header that fails
/// its checks: std::invalid_argument with the failed check's message.
void parse_secure(std::istream& in, FourCC const& formType, ChunkCallback const& callback,
                  std::string_view contentType, std::string_view publicKeyJwk);

namespace detail {
std::uint32_t readUint32(std::istream& in);
std::uint32_t extractUint32(char const* bytes);
} // namespace detail

} // namespace Vesk::Persistency::RIFF
