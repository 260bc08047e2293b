/*
 * Converts a mono or stereo 16- or 24-bit PCM WAV into FLAC. Opening the decoder walks the file
 * and collects its fmt, smpl and data chunks as records; for plain RIFF input these become
 * application blocks, so the format and sampler data travel with the audio. The audio then goes in
 * steps from raw bytes to 32-bit samples to the encoder. Failures throw, and by then the output
 * may already hold part of a stream.
 */
#include "Codecs/Transcoding.h"

#include "Codecs/FlacEncoder.h"
#include "Codecs/WavDecoder.h"

#include "LittleEndian.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Vesk::Codecs::transcoding
{
namespace
{
constexpr std::uint32_t stepFrames = 32768;
constexpr std::uint32_t flacBlockSize = 4096;
constexpr std::array<std::uint8_t, 4> riffApplicationId = {'r', 'i', 'f', 'f'};

// One chunk the FLAC file carries along, in file order.
struct ChunkRecord
{
    std::array<std::uint8_t, 4> id{};
    std::vector<std::uint8_t> body; // empty for "data", whose audio is not carried
    std::uint32_t dataSize = 0;
    bool isData = false;
};

std::array<std::uint8_t, 4> fourcc(std::string_view id)
{
    return {static_cast<std::uint8_t>(id[0]), static_cast<std::uint8_t>(id[1]), static_cast<std::uint8_t>(id[2]),
            static_cast<std::uint8_t>(id[3])};
}

// The first block holds the form type, and each following one a chunk header plus its body, so a
// 16-byte fmt body gives a 24-byte block. For data only the 8 header bytes are stored, with the
// size the WAV stated.
void addRiffBlocks(FlacEncoder& encoder, const std::vector<ChunkRecord>& records)
{
    encoder.add_application_chunk(riffApplicationId, 4, "WAVE");
    std::vector<std::uint8_t> block;
    for (const ChunkRecord& record : records)
    {
        const auto bodySize = static_cast<std::uint32_t>(record.isData ? record.dataSize : record.body.size());
        block.assign(record.id.begin(), record.id.end());
        block.resize(8);
        detail::storeLE32(block.data() + 4, bodySize);
        block.insert(block.end(), record.body.begin(), record.body.end());
        encoder.add_application_chunk(riffApplicationId, block.size(), block.data());
    }
}

void toInt32(const std::uint8_t* raw, std::int32_t* out, std::size_t samples, std::uint16_t bits) noexcept
{
    if (bits == 16)
    {
        for (std::size_t i = 0; i < samples; ++i, raw += 2)
            out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[0] | (raw[1] << 8)));
        return;
    }
    for (std::size_t i = 0; i < samples; ++i, raw += 3)
    {
        // The three bytes go to the top of the word so that the shift back copies the sign: FF FF
        // FF gives 0xFFFFFF00, then -1.
        const std::uint32_t word = (static_cast<std::uint32_t>(raw[0]) << 8) | (static_cast<std::uint32_t>(raw[1]) << 16) |
                                   (static_cast<std::uint32_t>(raw[2]) << 24);
        out[i] = static_cast<std::int32_t>(word) >> 8; // sign-extended from bit 23
    }
}
} // namespace

void wavToFlac(Streams::SeekableIStream input, Streams::SeekableOStream output)
{
    std::vector<ChunkRecord> records;
    // The callback runs inside the WavDecoder constructor, so records is complete when that
    // returns.
    WavDecoder wav(std::move(input), [&records](const WavDecoder::RiffChunkHeader& header,
                                                const WavDecoder::BodyReader& readBody) {
        // Wave64 reports 16-byte GUIDs, which do not fit the four-byte id of a record.
        if (header.id.size() != 4)
            return;
        if (header.id == "fmt " || header.id == "smpl")
            records.push_back({fourcc(header.id), readBody(), 0, false});
        else if (header.id == "data")
            records.push_back({fourcc(header.id), {}, static_cast<std::uint32_t>(header.size), true});
    });

    const std::uint16_t channels = wav.channels();
    const std::uint16_t bits = wav.bitsPerSample();
    if (channels != 1 && channels != 2)
        throw std::runtime_error("Only mono or stereo input format supported!");
    if (bits != 16 && bits != 24)
        throw std::runtime_error("unsupported bitdepth!");
    // Anything but integer PCM (compressed or float data) is not PCM samples.
    if (wav.format() != WavDecoder::SampleFormat::Pcm)
        throw std::runtime_error("unsupported bitdepth!");

    const FlacEncoder::Config config{channels, bits, wav.samplerate(), wav.frames(), false, flacBlockSize};
    FlacEncoder encoder(std::move(output), config);
    // RF64 and Wave64 input gets no application blocks. The blocks have to be added before
    // begin_stream, after which adding throws.
    if (wav.isRiff())
        addRiffBlocks(encoder, records);
    encoder.begin_stream();

    const std::uint32_t bytesPerSample = bits / 8u;
    std::vector<std::uint8_t> raw(std::size_t{channels} * stepFrames * bytesPerSample);
    std::vector<std::int32_t> samples(std::size_t{channels} * stepFrames);
    for (std::uint64_t remaining = wav.frames(); remaining > 0;)
    {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, stepFrames));
        // frames() is already cut to the stream's size when that is known; this catches reads that
        // still come up short.
        if (wav.decode(raw.data(), n) != n)
            throw std::runtime_error("WAV file is shorter than its header states!");
        toInt32(raw.data(), samples.data(), std::size_t{n} * channels, bits);
        if (!encoder.encode(samples.data(), n))
            throw std::runtime_error("Error while encoding FLAC stream!");
        remaining -= n;
    }
    // Called here because the encoder's destructor would drop any error from writing the last
    // frames.
    encoder.finish();
}
} // namespace Vesk::Codecs::transcoding
