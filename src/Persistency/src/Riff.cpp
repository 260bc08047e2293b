/*
 * Writes and reads RIFF files, plain or signed. The writers put a zero in the size field, append
 * chunks and patch the size at the end; the signed one does this in a memory buffer, adds a
 * signature as the last chunk and then copies the finished file to its target. Reading walks the
 * chunks, hands them to a callback and afterwards puts the stream back where it started. The
 * secure reader depends on that: it walks once to find the signature, verifies the bytes before
 * it, and walks again for the caller's callback.
 */
#include "Persistency/Riff.h"

#include "Crypto/RFC7797.h"

#include "Persistency/SignedContent.h"

#include "Json/Json.h"

#include <boost/json/object.hpp>

#include <exception>
#include <optional>

namespace Vesk::Persistency::RIFF {

namespace {

constexpr FourCC riffMagic{'R', 'I', 'F', 'F'};
constexpr std::uint64_t chunkHeaderSize = 8;

constexpr std::uint64_t paddedChunkSize(std::uint64_t payloadSize) noexcept
{
    // Odd payloads take one pad byte: size 5 occupies 8 + 5 + 1 = 14 bytes, size 4 occupies 12.
    // The 64-bit type keeps a size near the 32-bit limit from wrapping.
    return chunkHeaderSize + payloadSize + (payloadSize & 1u);
}

void throwIfTooLarge(std::uint64_t byteCount)
{
    // The file is the magic and the size field plus what the size counts.
    if (byteCount > maxFileSize - 8)
        throw std::length_error("RIFF file too large");
}

FourCC readFourCC(std::istream& in)
{
    FourCC bytes{};
    in.read(bytes.data(), bytes.size());
    return bytes;
}

void writeFourCC(std::ostream& out, FourCC const& bytes) { out.write(bytes.data(), bytes.size()); }

/// Restores the caller's exception mask and seeks back to the start, whatever
/// state the stream is in: a failed walk leaves the flags as the failure left
/// them, but the position where it was.
class StreamRestorer {
public:
    // Position and mask are captured here, so the object must be created before the mask is
    // changed or anything is read.
    explicit StreamRestorer(std::istream& in) : in(in), mask(in.exceptions()), start(in.tellg()) {}
    ~StreamRestorer() { restore(); }
    StreamRestorer(StreamRestorer const&) = delete;
    StreamRestorer& operator=(StreamRestorer const&) = delete;

    void restore() noexcept
    {
        // Makes the destructor a no-op after an explicit restore.
        if (restored)
            return;
        restored = true;
        try {
            // The order matters. Exceptions go off first so that the next steps cannot throw, the
            // flags are saved before clear() drops them, and clear() precedes seekg() because a
            // failed stream does not seek. The mask comes last, since setting it throws at once if
            // a saved flag matches it.
            in.exceptions(std::ios::goodbit);
            auto const state = in.rdstate();
            in.clear();
            in.seekg(start);
            in.setstate(state);
            in.exceptions(mask);
        } catch (std::exception const&) {
            // The caller's mask is in place; it asked for the state to throw.
        }
    }

private:
    std::istream& in;
    std::ios::iostate mask;
    std::streampos start;
    bool restored = false;
};

// Relies on the caller having enabled stream exceptions: the reads below are not checked one by
// one, and a short read has to throw.
void walk(std::istream& in, FourCC const& formType, ChunkCallback const& callback)
{
    if (readFourCC(in) != riffMagic)
        throw std::runtime_error("Not a RIFF file");
    std::uint64_t const declared = detail::readUint32(in);

    // Measures what really follows the size field, which needs a seekable stream. Extra bytes are
    // tolerated: 20 declared and 25 present passes, and the last 5 are not looked at.
    auto const afterSize = in.tellg();
    in.seekg(0, std::ios::end);
    auto const end = in.tellg();
    in.seekg(afterSize);
    if (static_cast<std::uint64_t>(end - afterSize) < declared)
        throw std::runtime_error("Stream size does not match size in RIFF header");
    if (declared < formType.size())
        throw std::runtime_error("Chunk size exceeds RIFF size");

    if (readFourCC(in) != formType)
        throw std::runtime_error("unexpected RIFF form type!");

    // The declared size includes the form type. With 30 declared, 26 remain: a chunk of size 5
    // takes 14 and leaves 12, and a chunk of size 4 takes those. A rest of fewer than 8 bytes
    // cannot hold a header and ends the loop without an error.
    std::uint64_t remaining = declared - formType.size();
    auto position = in.tellg();
    while (remaining >= chunkHeaderSize) {
        auto const id = readFourCC(in);
        std::uint32_t const size = detail::readUint32(in);
        // The pad byte counts too, so an odd-sized last chunk without its padding is refused.
        auto const chunkSize = paddedChunkSize(size);
        if (chunkSize > remaining)
            throw std::runtime_error("Chunk size exceeds RIFF size");
        auto const next = position + static_cast<std::streamoff>(chunkSize);
        // The reader gets the position of the chunk header, while the stream stands at the first
        // payload byte. The callback may read as much or as little as it likes, because the next
        // seek is absolute.
        if (callback(ChunkReader{in, position, size, id}) == ParseResult::Stop)
            break;
        in.seekg(next);
        position = next;
        remaining -= chunkSize;
    }
}

} // namespace

InvalidFile::InvalidFile(std::string_view reason) : std::runtime_error(std::string(prefix).append(reason)) {}

// ---- plain writer ---------------------------------------------------------

RiffWriter::RiffWriter(std::ostream& out, FourCC const& formType) : stream(&out) { initialize(formType); }

void RiffWriter::initialize(FourCC const& formType)
{
    // Remembered so that finalize finds the size field even if the RIFF data does not begin at the
    // start of the stream.
    startPosition = stream->tellp();
    writeFourCC(*stream, riffMagic);
    writeUint32(*stream, 0);
    writeFourCC(*stream, formType);
    // Counts what follows the size field, so the magic and the field itself are left out.
    byteCount += formType.size();
}

void RiffWriter::addChunk(FourCC const& id, char const* data, std::uint32_t size)
{
    // Checked before the first write, so a chunk that is too large leaves the stream unchanged.
    throwIfTooLarge(byteCount + paddedChunkSize(size));
    writeFourCC(*stream, id);
    writeUint32(*stream, size);
    stream->write(data, size);
    // The pad byte is not part of the size written in the header, but it does count towards the
    // file size below.
    if (size & 1u)
        stream->put('\0');
    byteCount += paddedChunkSize(size);
}

void RiffWriter::finalize()
{
    throwIfTooLarge(byteCount);
    auto const here = stream->tellp();
    // The size field sits 4 bytes in, right after the magic. The write position is put back
    // afterwards so that the patch does not leave the stream in the middle of the file.
    stream->seekp(startPosition + std::streamoff(4));
    writeUint32(*stream, static_cast<std::uint32_t>(byteCount));
    stream->seekp(here);
}

void RiffWriter::writeUint32(std::ostream& out, std::uint32_t value)
{
    // Least significant byte first, whatever the host order: 258 is written as 02 01 00 00.
    char const bytes[4] = {static_cast<char>(value & 0xFFu), static_cast<char>((value >> 8) & 0xFFu),
                           static_cast<char>((value >> 16) & 0xFFu), static_cast<char>((value >> 24) & 0xFFu)};
    out.write(bytes, sizeof bytes);
}

// ---- signed writer --------------------------------------------------------

SignedRiffWriter::SignedRiffWriter(std::ostream& target, FourCC const& formType, std::string_view contentType,
                                   std::string_view privateKeyJwk)
    : key(Crypto::PrivateEcKey::loadFromJWK(privateKeyJwk, Crypto::ES512)), target(&target),
      contentType(contentType)
{
    // parse_secure refuses a signature without a 'kid', so a key that cannot supply one is
    // rejected before anything is written.
    if (!key.keyId() || key.keyId()->empty())
        throw std::invalid_argument("private key must have a 'kid'");
    // Has to come before initialize, which already writes the header through the stream set here.
    setStream(buffer);
    initialize(formType);
}

SignedRiffWriter::~SignedRiffWriter() = default;

void SignedRiffWriter::finalize()
{
    std::ostringstream jws;
    Crypto::RFC7797::serialize_unencoded(
        jws, boost::json::object{{"cty", contentType}}, key,
        [this](std::string_view, std::size_t length) -> std::string_view {
            // The signature covers the size field, so the field must hold its final value before
            // signing, signature chunk included. With byteCount 100 and a length of 201, it
            // becomes 100 + 8 + 201 + 1 = 310. byteCount stays as it is, because addChunk adds the
            // chunk later.
            auto const finalCount = byteCount + paddedChunkSize(length);
            throwIfTooLarge(finalCount);
            auto const here = buffer.tellp();
            buffer.seekp(4);
            writeUint32(buffer, static_cast<std::uint32_t>(finalCount));
            // Without this the signature chunk would overwrite the form type and the first chunks.
            buffer.seekp(here);
            return buffer.view();
        });
    auto const signature = jws.view();
    addChunk(SignatureChunkId, signature.data(), static_cast<std::uint32_t>(signature.size()));
    // Taken after addChunk, because a view obtained earlier would not cover the signature chunk.
    // The target is first touched here, so a failure while signing leaves it unwritten.
    auto const file = buffer.view();
    target->write(file.data(), static_cast<std::streamsize>(file.size()));
}

// ---- readers --------------------------------------------------------------

void parse(std::istream& in, FourCC const& formType, ChunkCallback const& callback)
{
    StreamRestorer restorer(in);
    try {
        // Done inside the try block because it throws at once on a stream that has already failed.
        // End of file alone is not in the mask, but a short read sets failbit as well and so
        // throws.
        in.exceptions(std::ios::badbit | std::ios::failbit);
        walk(in, formType, callback);
    } catch (InvalidFile const&) {
        // Passed on unchanged so that the prefix is not added twice. Other standard exceptions,
        // including those the callback throws, become InvalidFile below.
        restorer.restore();
        throw;
    } catch (std::exception const& error) {
        restorer.restore();
        throw InvalidFile(::Vesk::Json::errorText(error));
    }
}

namespace {

/// The header rules of a signed RIFF, in their order; returns the key.
Crypto::PublicEcKey keyForHeader(boost::json::object const& header, std::string_view contentType,
                                 std::string_view publicKeyJwk)
{
    auto const text = [&header](std::string_view name) -> boost::json::string const* {
        auto const* value = header.if_contains(name);
        return value ? value->if_string() : nullptr;
    };
    auto const* cty = text("cty");
    if (!cty)
        throw std::invalid_argument("no 'cty' field in chunk signature!");
    auto const* kid = text("kid");
    if (!kid)
        throw std::invalid_argument("no 'kid' field in chunk signature!");
    auto const* alg = text("alg");
    if (!alg)
        throw std::invalid_argument("no 'alg' field in chunk signature!");
    if (std::string_view(*cty) != contentType)
        throw std::invalid_argument("invalid content type in plugin chunk header!");
    if (std::string_view(*alg) != "ES512")
        throw std::invalid_argument("invalid value for 'alg' field in plugin chunk header");
    // No key installed for this content: refused like content of an unknown key.
    if (publicKeyJwk.empty())
        throw std::invalid_argument("unknown signature key!");
    auto key = Crypto::PublicEcKey::loadFromJWK(publicKeyJwk, Crypto::ES512);
    if (!key.keyId())
        throw std::invalid_argument("public key must have a 'kid' field!");
    // The header names the key it was signed with; comparing the ids gives a clear error for a
    // wrong key before the signature is computed.
    if (*key.keyId() != std::string_view(*kid))
        throw std::invalid_argument("mismatching 'kid' in plugin chunk header");
    return key;
}

} // namespace

void parse_secure(std::istream& in, FourCC const& formType, ChunkCallback const& callback,
                  std::string_view contentType, std::string_view publicKeyJwk)
{
    std::optional<std::streampos> signaturePosition;
    std::string signature;
    parse(in, formType, [&](ChunkReader const& chunk) {
        // Chunks behind the signature would lie outside the signed bytes. The same test catches a
        // second signature chunk, since its position is greater than the first.
        if (signaturePosition && chunk.position > *signaturePosition)
            throw std::invalid_argument("Signature chunk must be last chunk!");
        if (chunk.id == SignatureChunkId) {
            signaturePosition = chunk.position;
            // walk has already checked this size against the bytes present, so the allocation
            // cannot exceed the stream.
            signature.resize(chunk.size);
            chunk.stream.read(signature.data(), chunk.size);
        }
        return ParseResult::Continue;
    });
    if (!signaturePosition)
        throw SignedContent::UnsignedContentException();

    // The signed bytes, from the start (where the walk left the stream) up to the "Sign" id.
    auto const start = in.tellg();
    // Covers the RIFF header with its final size and the chunks before the signature, which is the
    // same range the signed writer passed to the signer.
    std::string signedData(static_cast<std::size_t>(*signaturePosition - start), '\0');
    in.read(signedData.data(), static_cast<std::streamsize>(signedData.size()));
    in.clear();
    in.seekg(start);

    bool const verified = SignedContent::detail::verifySignature(
        signature, signedData,
        [&](boost::json::object const& header) { return keyForHeader(header, contentType, publicKeyJwk); });
    if (!verified)
        throw SignedContent::InvalidSignatureException();
    // The caller's callback first runs here, after verification. It also sees the signature chunk,
    // which is not filtered out.
    parse(in, formType, callback);
}

namespace detail {

std::uint32_t extractUint32(char const* bytes)
{
    // The step through unsigned char prevents sign extension: where char is signed, byte 0x80
    // would otherwise become 0xFFFFFF80 and spoil the higher bytes.
    auto const byte = [bytes](int index) { return std::uint32_t(static_cast<unsigned char>(bytes[index])); };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

std::uint32_t readUint32(std::istream& in)
{
    char bytes[4] = {};
    in.read(bytes, sizeof bytes);
    return extractUint32(bytes);
}

} // namespace detail

} // namespace Vesk::Persistency::RIFF
