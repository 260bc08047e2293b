#pragma once

#include "Codecs/AllocationCallbacks.h"

#include "Streams/SeekableIStream.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace Vesk::Codecs
{
namespace detail
{
struct FlacDecoderImpl;
}

// Reads native and Ogg FLAC through libFLAC, delivering interleaved signed
// 32-bit samples scaled to the full 32-bit range. With metadata it also reads
// the loops and root note of an "smpl" chunk carried in an APPLICATION block
// with the id "riff", and the SEEKTABLE.
//
// libFLAC allocates its own decoder state with the system allocator; only
// the implementation object and the frame buffer come from
// AllocationCallbacks. Decoders are therefore never created or destroyed on
// the real-time audio thread (offline rendering may do both).
class FlacDecoder
{
public:
    struct OpenWithMetadata_t
    {
        explicit OpenWithMetadata_t() = default;
    };
    static constexpr OpenWithMetadata_t OpenWithMetadata{};

    using Loop = std::pair<std::uint64_t, std::uint64_t>;

    explicit FlacDecoder(Streams::SeekableIStream stream);
    FlacDecoder(Streams::SeekableIStream stream, OpenWithMetadata_t);
    FlacDecoder(Streams::SeekableIStream stream, const AllocationCallbacks& callbacks);
    FlacDecoder(Streams::SeekableIStream stream, OpenWithMetadata_t, const AllocationCallbacks& callbacks);

    FlacDecoder(FlacDecoder&&) noexcept;
    FlacDecoder& operator=(FlacDecoder&&) noexcept;
    FlacDecoder(const FlacDecoder&) = delete;
    FlacDecoder& operator=(const FlacDecoder&) = delete;
    ~FlacDecoder();

    std::uint32_t channels() const noexcept;
    std::uint64_t frames() const noexcept;
    std::uint32_t bitsPerSample() const noexcept;
    std::uint32_t samplerate() const noexcept;

    // Decodes up to `frames` interleaved frames into `out` (channels() samples
    // per frame, each shifted to the full 32-bit range); fewer at the end of the
    // stream or after a decoding error, none after a failed seek until a seek
    // succeeds.
    std::uint64_t decode(std::int32_t* out, std::uint64_t frames) noexcept;
    bool seek(std::uint64_t frame) noexcept;

    std::size_t numberOfLoops() const noexcept;
    std::optional<Loop> getLoop(std::size_t index) const noexcept;
    std::optional<std::uint32_t> getRootNote() const noexcept;
    // The span of the seek point around `frame` (see the seek table rules).
    std::optional<Loop> isBetweenSeekpoints(std::uint64_t frame) const noexcept;
    bool hasSeektable() const noexcept;

private:
    CallbackUniquePtr<detail::FlacDecoderImpl> impl_;
};

FlacDecoder openFlacFileDecoder(const boost::filesystem::path& path);
FlacDecoder openFlacFileDecoder(const boost::filesystem::path& path, FlacDecoder::OpenWithMetadata_t);
} // namespace Vesk::Codecs
