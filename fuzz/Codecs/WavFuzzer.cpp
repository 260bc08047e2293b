/*
 * Parses arbitrary bytes as a WAV file twice, first with a callback that reads the bodies of the
 * chunks handed to it, then without one, and puts both decoders through the same queries, reads
 * and seeks. Each pass has its own stream and try block, so an exception in the first does not
 * skip the second.
 */
#include "Codecs/WavDecoder.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using Vesk::Codecs::WavDecoder;

namespace
{
Vesk::Streams::SeekableIStream streamOf(const std::uint8_t* data, std::size_t size)
{
    return Vesk::Streams::SeekableIStream(std::istringstream(std::string(reinterpret_cast<const char*>(data), size)));
}

void exercise(WavDecoder& wav, const std::uint8_t* data, std::size_t size)
{
    // Caught separately, so that a format() that throws still lets the loops, reads and seeks
    // below run.
    try
    {
        (void)wav.format();
    }
    catch (const std::exception&)
    {
    }
    for (std::size_t k = 0; k <= wav.numberOfLoops() && k < 4; ++k)
        (void)wav.getLoop(k);
    (void)wav.getRootNote();

    // Bounded work per input: at most 64 KiB of frames per read.
    const std::uint64_t frameBytes = wav.bytesPerFrame();
    // Frames of 6 bytes give 10922 per read, or 65532 bytes; a frame larger than 65536 bytes is
    // read singly.
    const std::uint64_t chunkFrames = frameBytes > 65536 ? 1 : 65536 / frameBytes;
    std::vector<std::uint8_t> buffer(chunkFrames * frameBytes);
    for (int reads = 0; reads < 16 && wav.decode(buffer.data(), chunkFrames) > 0; ++reads)
    {
    }
    const std::uint64_t frames = wav.frames();
    for (const std::uint64_t target : {std::uint64_t{0}, frames / 2, frames, frames + 1,
                                       size > 0 ? std::uint64_t{data[0]} * 977 : 1})
        if (wav.seek(target))
            (void)wav.decode(buffer.data(), chunkFrames);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        std::size_t bodies = 0;
        WavDecoder wav(streamOf(data, size),
                       [&bodies](const WavDecoder::RiffChunkHeader&, const WavDecoder::BodyReader& body) {
                           if (bodies++ < 8)
                               (void)body();
                       });
        exercise(wav, data, size);
    }
    catch (const std::exception&)
    {
    }
    try
    {
        WavDecoder plain(streamOf(data, size));
        exercise(plain, data, size);
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
