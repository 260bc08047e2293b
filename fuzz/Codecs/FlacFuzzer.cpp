/*
 * Opens arbitrary bytes as an in-memory FLAC stream with its metadata, asks for loops, root note
 * and seek table, decodes forward in chunks, then seeks to several targets and decodes again. A
 * standard exception at any step just ends the input.
 */
#include "Codecs/FlacDecoder.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using Vesk::Codecs::FlacDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        FlacDecoder flac(Vesk::Streams::SeekableIStream(
                             std::istringstream(std::string(reinterpret_cast<const char*>(data), size))),
                         FlacDecoder::OpenWithMetadata);
        // The inclusive bound also asks for the index one past the last loop: with no loops,
        // getLoop(0) is still called. Four calls are the limit, whatever count the metadata gives.
        for (std::size_t k = 0; k <= flac.numberOfLoops() && k < 4; ++k)
            (void)flac.getLoop(k);
        (void)flac.getRootNote();
        (void)flac.hasSeektable();
        const std::uint64_t frames = flac.frames();
        for (const std::uint64_t frame : {std::uint64_t{0}, frames / 2, frames, ~std::uint64_t{0}})
            (void)flac.isBetweenSeekpoints(frame);

        constexpr std::uint64_t chunkFrames = 4096;
        std::vector<std::int32_t> buffer(chunkFrames * flac.channels());
        for (int reads = 0; reads < 16 && flac.decode(buffer.data(), chunkFrames) > 0; ++reads)
        {
        }
        for (const std::uint64_t target : {frames / 3, std::uint64_t{0}, frames, frames + 5,
                                           size > 0 ? std::uint64_t{data[size - 1]} * 131 : 7})
            if (flac.seek(target))
                (void)flac.decode(buffer.data(), chunkFrames);
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
