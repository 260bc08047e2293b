#include "Persistency/Riff.h"

#include "Crypto/RFC7797.h"

#include "Json/Json.h"

#include <boost/json/object.hpp>

#include <exception>

namespace Vesk::Persistency::RIFF {

namespace {

constexpr FourCC riffMagic{'R', 'I', 'F', 'F'};
constexpr std::uint64_t chunkHeaderSize = 8;

constexpr std::uint64_t paddedChunkSize(std::uint64_t payloadSize) noexcept
{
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
/// them.
class StreamRestorer {
public:
    explicit StreamRestorer(std::istream& in) : in(in), mask(in.exceptions()), start(in.tellg()) {}
    ~StreamRestorer() { restore(); }
    StreamRestorer(StreamRestorer const&) = delete;
    StreamRestorer& operator=(StreamRestorer const&) = delete;

    std::streampos startPosition() const noexcept { return start; }

    void restore() noexcept
    {
        if (restored)
            return;
        restored = true;
        try {
            in.exceptions(std::ios::goodbit);
            in.seekg(start);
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

void walk(std::istream& in, FourCC const& formType, ChunkCallback const& callback)
{
    if (readFourCC(in) != riffMagic)
        throw std::runtime_error("Not a RIFF file");
    std::uint64_t const declared = detail::readUint32(in);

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

    std::uint64_t remaining = declared - formType.size();
    auto position = in.tellg();
    while (remaining >= chunkHeaderSize) {
        auto const id = readFourCC(in);
        std::uint32_t const size = detail::readUint32(in);
        auto const chunkSize = paddedChunkSize(size);
        if (chunkSize > remaining)
            throw std::runtime_error("Chunk size exceeds RIFF size");
        auto const next = position + static_cast<std::streamoff>(chunkSize);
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
    startPosition = stream->tellp();
    writeFourCC(*stream, riffMagic);
    writeUint32(*stream, 0);
    writeFourCC(*stream, formType);
    byteCount += formType.size();
}

void RiffWriter::addChunk(FourCC const& id, char const* data, std::uint32_t size)
{
    throwIfTooLarge(byteCount + paddedChunkSize(size));
    writeFourCC(*stream, id);
    writeUint32(*stream, size);
    stream->write(data, size);
    if (size & 1u)
        stream->put('\0');
    byteCount += paddedChunkSize(size);
}

void RiffWriter::finalize()
{
    throwIfTooLarge(byteCount);
    auto const here = stream->tellp();
    stream->seekp(startPosition + std::streamoff(4));
    writeUint32(*stream, static_cast<std::uint32_t>(byteCount));
    stream->seekp(here);
}

void RiffWriter::writeUint32(std::ostream& out, std::uint32_t value)
{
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
    if (!key.keyId() || key.keyId()->empty())
        throw std::invalid_argument("private key must have a 'kid'");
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
            auto const finalCount = byteCount + paddedChunkSize(length);
            throwIfTooLarge(finalCount);
            auto const here = buffer.tellp();
            buffer.seekp(4);
            writeUint32(buffer, static_cast<std::uint32_t>(finalCount));
            buffer.seekp(here);
            return buffer.view();
        });
    auto const signature = jws.view();
    addChunk(SignatureChunkId, signature.data(), static_cast<std::uint32_t>(signature.size()));
    auto const file = buffer.view();
    target->write(file.data(), static_cast<std::streamsize>(file.size()));
}

// ---- readers --------------------------------------------------------------

void parse(std::istream& in, FourCC const& formType, ChunkCallback const& callback)
{
    StreamRestorer restorer(in);
    try {
        in.exceptions(std::ios::badbit | std::ios::failbit);
        walk(in, formType, callback);
    } catch (InvalidFile const&) {
        restorer.restore();
        throw;
    } catch (std::exception const& error) {
        restorer.restore();
        throw InvalidFile(Json::errorText(error));
    }
}

namespace detail {

std::uint32_t extractUint32(char const* bytes)
{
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
