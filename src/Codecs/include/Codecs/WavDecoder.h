#pragma once

#include "Codecs/AllocationCallbacks.h"

#include "Streams/SeekableIStream.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace Vesk::Codecs
{
namespace detail
{
struct WavDecoderImpl;
}

// Reads PCM and IEEE-float WAV files in RIFF, RF64 and Wave64 containers
// (plain and extensible "fmt " headers) and the loops and root note of their
// first "smpl" chunk. Frames are delivered as raw bytes in the file's sample
// layout (little-endian). Big-endian containers (RIFX, AIFF) are refused.
class WavDecoder
{
public:
    struct OpenWithMetadata_t
    {
        explicit OpenWithMetadata_t() = default;
    };
    static constexpr OpenWithMetadata_t OpenWithMetadata{};

    enum class SampleFormat
    {
        Float = 0,
        Pcm = 1,
    };

    // One chunk of the file as the chunk walk meets it. The id is 4 bytes in
    // RIFF and RF64 and the 16-byte GUID in Wave64; size is the body size from
    // the header, without the pad byte.
    struct RiffChunkHeader
    {
        std::string_view id;
        std::uint64_t size = 0;
    };
    // Reads the chunk body again from its start each time it is called; it
    // delivers at most the bytes the file still holds after the body's start.
    using BodyReader = std::function<std::vector<std::uint8_t>()>;
    using ChunkCallback = std::function<void(const RiffChunkHeader&, const BodyReader&)>;

    using Loop = std::pair<std::uint64_t, std::uint64_t>;

    explicit WavDecoder(Streams::SeekableIStream stream);
    WavDecoder(Streams::SeekableIStream stream, OpenWithMetadata_t);
    WavDecoder(Streams::SeekableIStream stream, ChunkCallback chunkCallback);
    WavDecoder(Streams::SeekableIStream stream, const AllocationCallbacks& callbacks);
    WavDecoder(Streams::SeekableIStream stream, OpenWithMetadata_t, const AllocationCallbacks& callbacks);

    WavDecoder(WavDecoder&&) noexcept;
    WavDecoder& operator=(WavDecoder&&) noexcept;
    WavDecoder(const WavDecoder&) = delete;
    WavDecoder& operator=(const WavDecoder&) = delete;
    ~WavDecoder();

    std::uint32_t samplerate() const noexcept;
    std::uint64_t frames() const noexcept;
    std::uint16_t channels() const noexcept;
    // The container width of one sample in bits, as the "fmt " chunk states it.
    std::uint16_t bitsPerSample() const noexcept;
    // Bytes of one raw frame as decode() delivers it.
    std::uint32_t bytesPerFrame() const noexcept;
    SampleFormat format() const;
    bool isRiff() const noexcept;

    // Reads up to `frames` frames; fewer at the end of the data or after a
    // read error, none after a failed seek until a seek succeeds.
    std::uint64_t decode(void* out, std::uint64_t frames) noexcept;
    // Positions at `frame`, clamped to frames(); false when the stream refused.
    bool seek(std::uint64_t frame) noexcept;

    std::size_t numberOfLoops() const noexcept;
    std::optional<Loop> getLoop(std::size_t index) const noexcept;
    std::optional<std::uint32_t> getRootNote() const noexcept;
    std::optional<Loop> isBetweenSeekpoints(std::uint64_t) const noexcept { return std::nullopt; }
    bool hasSeektable() const noexcept { return false; }

private:
    CallbackUniquePtr<detail::WavDecoderImpl> impl_;
};

WavDecoder openWavFileDecoder(const boost::filesystem::path& path);
WavDecoder openWavFileDecoder(const boost::filesystem::path& path, WavDecoder::OpenWithMetadata_t);
} // namespace Vesk::Codecs
