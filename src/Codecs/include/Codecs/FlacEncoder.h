#pragma once

#include "Streams/SeekableOStream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Vesk::Codecs
{
namespace detail
{
class FlacStreamEncoder;
}

// Writes a native FLAC stream with libFLAC at strong, fixed settings (those
// of compression level 8), verification on and the streamable subset kept;
// with a known length it writes a seek table with one point per block.
class FlacEncoder
{
public:
    struct Config
    {
        std::uint32_t channels = 0;
        std::uint32_t bitsPerSample = 0;
        std::uint32_t sampleRate = 0;
        std::optional<std::uint64_t> totalSamples; // frames per channel
        bool exhaustiveSearch = false;
        std::optional<std::uint32_t> blockSize;
    };

    FlacEncoder(Streams::SeekableOStream stream, const Config& config);
    ~FlacEncoder();
    FlacEncoder(const FlacEncoder&) = delete;
    FlacEncoder& operator=(const FlacEncoder&) = delete;

    // Appends an APPLICATION block (a copy of the data); before begin_stream().
    void add_application_chunk(const std::array<std::uint8_t, 4>& id, std::size_t length, const void* data);
    void begin_stream();
    // Encodes `frames` frames of interleaved samples, each a value of the
    // configured bit depth; false when libFLAC reports an error.
    bool encode(const std::int32_t* samples, std::uint32_t frames);
    // Writes the last frame, rewrites STREAMINFO and the seek table, and
    // throws when encoding, verification or writing failed. Destruction
    // finishes an unfinished stream without reporting.
    void finish();

private:
    std::unique_ptr<detail::FlacStreamEncoder> impl_;
};
} // namespace Vesk::Codecs
