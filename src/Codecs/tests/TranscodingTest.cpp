/*
 * Runs wavToFlac and FlacEncoder and examines the result with FlacDecoder, with the flac and
 * metaflac tools, and by splitting the metadata blocks by hand. Input WAVs come from libsndfile or
 * are built chunk by chunk, and libsndfile's reading of the source is the reference for samples.
 * Output goes to a file where a tool has to read it, and to memory where a test inspects the bytes
 * or limits the writes. Both command line tools must be runnable.
 */
#include "Codecs/FlacDecoder.h"
#include "Codecs/FlacEncoder.h"
#include "Codecs/Transcoding.h"
#include "Codecs/WavDecoder.h"

#include "Codecs/Testing/CodecTestSupport.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <boost/filesystem/fstream.hpp>

#include <gtest/gtest.h>


using namespace Vesk::Codecs;
using namespace Vesk::Codecs::testing;
using Vesk::Streams::SeekableOStream;

namespace
{
constexpr int applicationBlock = 2;
constexpr int seekTableBlock = 3;

// Truncation matters where a test writes to the same path twice: bytes of a longer earlier file
// would otherwise remain behind the new one.
SeekableOStream fileSink(const std::filesystem::path& path)
{
    return SeekableOStream(boost::filesystem::ofstream(path.string(), std::ios::binary | std::ios::trunc));
}

std::vector<std::int32_t> decodeAll(FlacDecoder& flac)
{
    std::vector<std::int32_t> out(flac.frames() * flac.channels() + 1);
    // The vector is cut to the frames really delivered, so a decode that ends early shows as a
    // size mismatch against the reference.
    out.resize(flac.decode(out.data(), flac.frames() + 1) * flac.channels());
    return out;
}

// The block types metaflac lists, in file order.
std::vector<std::string> metaflacTypes(const std::filesystem::path& path)
{
    // metaflac prints one type line per block, such as "  type: 3 (SEEKTABLE)". The name is taken
    // from between the parentheses, and the search goes on behind the match.
    const std::string listing = output("metaflac --list " + quoted(path));
    std::vector<std::string> types;
    for (std::size_t at = listing.find("  type: "); at != std::string::npos; at = listing.find("  type: ", at + 1))
    {
        const std::size_t open = listing.find('(', at);
        const std::size_t close = listing.find(')', open);
        types.push_back(listing.substr(open + 1, close - open - 1));
    }
    return types;
}

// The expected content of one application block: the ID, then a RIFF chunk header and its body.
// The size is a separate argument because the block for the data chunk states the audio size but
// holds no body.
Bytes riffBlock(const std::string& id, const Bytes& body, std::uint32_t size)
{
    Bytes block = {'r', 'i', 'f', 'f'};
    appendId(block, id);
    appendLE(block, size, 4);
    block.insert(block.end(), body.begin(), body.end());
    return block;
}
} // namespace

// WAV to FLAC and back is bit-exact; the flac tool accepts what we write.
TEST(WavToFlac, roundTripIsBitExact)
{
    Morvel::Testing::TemporaryDirectory dir;
    // The lengths cover no audio, a single frame, exactly one block of 4096 and a long file with a
    // partial block at the end: 70000 is 17 * 4096 + 368.
    for (const int bits : {16, 24})
        for (const int channels : {1, 2})
            for (const int frames : {0, 1, 4096, 70000})
            {
                const std::string name = std::to_string(bits) + "-" + std::to_string(channels) + "-" + std::to_string(frames);
                SCOPED_TRACE(name);
                const auto wav = dir / (name + ".wav");
                const auto flac = dir / (name + ".flac");
                ASSERT_TRUE(writeWithSndfile(wav, SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24),
                                             channels, frames, 48000, nullptr, static_cast<unsigned>(frames + bits)));
                // Both streams are temporaries of this statement, so the FLAC file is closed
                // before the flac tool opens it.
                transcoding::wavToFlac(fileStream(wav), fileSink(flac));
                EXPECT_EQ(run("flac --silent --test " + quoted(flac)), 0);

                FlacDecoder decoded(fileStream(flac), FlacDecoder::OpenWithMetadata);
                EXPECT_EQ(decoded.frames(), static_cast<std::uint64_t>(frames));
                EXPECT_EQ(decoded.channels(), static_cast<std::uint32_t>(channels));
                EXPECT_EQ(decoded.bitsPerSample(), static_cast<std::uint32_t>(bits));
                EXPECT_EQ(decodeAll(decoded), samplesWithSndfile(wav));
                // This holds for 0 frames too, where the table is present but has no points.
                EXPECT_TRUE(decoded.hasSeektable());
                if (frames == 70000)
                {
                    // One seek point per 4096-frame FLAC frame.
                    EXPECT_EQ(decoded.isBetweenSeekpoints(5000), (FlacDecoder::Loop{4096, 8192}));
                    // The last point starts at 17 * 4096 = 69632 and covers the 368 frames that
                    // remain, so the span ends at the total of 70000 and not at a full block.
                    EXPECT_EQ(decoded.isBetweenSeekpoints(69999), (FlacDecoder::Loop{69632, 70000}));
                }
                if (frames == 0)
                {
                    EXPECT_FALSE(decoded.isBetweenSeekpoints(0));
                }
            }
}

// Of the five chunks in the input, fmt, data and smpl get a block in file order, while LIST and
// "cue " are left out. The smpl chunk stands behind the audio and still has to be found.
TEST(WavToFlac, carriesFmtDataAndSmplAsRiffBlocks)
{
    Morvel::Testing::TemporaryDirectory dir;
    // 5000 stereo frames of 16 bits, 4 bytes each, filled with a pattern that wraps at 256.
    Bytes audio(4 * 5000);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<std::uint8_t>(i * 7);
    const RiffBuilder builder = RiffBuilder()
                                    .fmt(1, 2, 48000, 16)
                                    .chunk("LIST", Bytes(10, 'x'))
                                    .chunk("data", audio)
                                    .smpl(64, {{10, 4000}, {100, 200}})
                                    .chunk("cue ", Bytes(4, 0));
    const auto wav = dir / "chunks.wav";
    const auto flac = dir / "chunks.flac";
    writeFile(wav, builder.bytes());
    transcoding::wavToFlac(fileStream(wav), fileSink(flac));
    EXPECT_EQ(run("flac --silent --test " + quoted(flac)), 0);

    // libFLAC adds its vendor comment as the second block.
    const std::vector<std::string> expectedTypes = {"STREAMINFO",  "VORBIS_COMMENT", "SEEKTABLE",  "APPLICATION",
                                                    "APPLICATION", "APPLICATION",    "APPLICATION"};
    // The first APPLICATION block is the WAVE marker, and the other three hold fmt, data and smpl.
    // The checks below index the blocks by position and rely on this order.
    EXPECT_EQ(metaflacTypes(flac), expectedTypes);

    const FlacBlocks blocks = flacBlocks(readFile(flac));
    ASSERT_EQ(blocks.blocks.size(), 7u);
    EXPECT_EQ(blocks.blocks[2].first, seekTableBlock);
    EXPECT_EQ(blocks.blocks[2].second.size(), 2u * 18); // frames at 0 and 4096
    // The builder's first chunk is fmt, so its 16-byte body lies behind 8 bytes of id and size, at
    // offsets 8 to 24.
    const Bytes fmtBody(builder.chunks.begin() + 8, builder.chunks.begin() + 24);
    const Bytes smplBody = RiffBuilder::smplBody(64, {{10, 4000}, {100, 200}});
    // The marker block has no size field. The data block states 20000 bytes but carries no audio,
    // since the samples are in the FLAC frames.
    const std::vector<Bytes> expectedApplications = {
        Bytes{'r', 'i', 'f', 'f', 'W', 'A', 'V', 'E'},
        riffBlock("fmt ", fmtBody, 16),
        riffBlock("data", {}, static_cast<std::uint32_t>(audio.size())),
        riffBlock("smpl", smplBody, static_cast<std::uint32_t>(smplBody.size())),
    };
    for (std::size_t i = 0; i < expectedApplications.size(); ++i)
    {
        EXPECT_EQ(blocks.blocks[3 + i].first, applicationBlock);
        EXPECT_EQ(blocks.blocks[3 + i].second, expectedApplications[i]) << "block " << 3 + i;
    }

    // Reading the blocks back with the decoder shows that both sides agree on the layout.
    FlacDecoder decoded(fileStream(flac), FlacDecoder::OpenWithMetadata);
    EXPECT_EQ(decoded.getRootNote(), 64u);
    ASSERT_EQ(decoded.numberOfLoops(), 2u);
    EXPECT_EQ(decoded.getLoop(0), (FlacDecoder::Loop{10, 4000}));
    EXPECT_EQ(decoded.getLoop(1), (FlacDecoder::Loop{100, 200}));
}

// RF64 and Wave64 input keeps its samples and gains a seek table, but none of its chunks are
// carried over.
TEST(WavToFlac, otherContainersGetNoApplicationBlocks)
{
    Morvel::Testing::TemporaryDirectory dir;
    for (const int format : {SF_FORMAT_RF64, SF_FORMAT_W64})
    {
        const auto wav = dir / "in.wav";
        const auto flac = dir / "out.flac";
        ASSERT_TRUE(writeWithSndfile(wav, format | SF_FORMAT_PCM_24, 2, 5000));
        transcoding::wavToFlac(fileStream(wav), fileSink(flac));
        EXPECT_EQ(metaflacTypes(flac), (std::vector<std::string>{"STREAMINFO", "VORBIS_COMMENT", "SEEKTABLE"}));
        FlacDecoder decoded(fileStream(flac));
        EXPECT_EQ(decodeAll(decoded), samplesWithSndfile(wav));
    }
}

// A refusal has to come before the first byte of output, so each case gets a fresh sink that must
// stay empty.
TEST(WavToFlac, refusesUnsupportedInputBeforeWriting)
{
    Morvel::Testing::TemporaryDirectory dir;
    struct Case
    {
        const char* name;
        int format;
        int channels;
        std::string error;
    };
    // The AU row fails with the text WavDecoder uses when opening with metadata, while the other
    // rows open properly and are refused for their depth or channel count.
    const Case cases[] = {
        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, "unsupported bitdepth!"},
        {"8-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, "unsupported bitdepth!"},
        {"32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, "unsupported bitdepth!"},
        {"four channels", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 4, "Only mono or stereo input format supported!"},
        {"not a WAV", SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, "Can't initialize drwav context for reading with metadata!"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto wav = dir / "in.wav";
        ASSERT_TRUE(writeWithSndfile(wav, c.format, c.channels, 100));
        auto sink = std::make_shared<MemorySinkState>();
        EXPECT_EQ(errorOf([&] { transcoding::wavToFlac(fileStream(wav), memorySink(sink)); }), c.error);
        EXPECT_TRUE(sink->bytes.empty());
    }
    // 16-bit data that is not PCM samples is not transcoded as if it were.
    const Bytes compressed = RiffBuilder().fmt(0x11, 1, 48000, 16).chunk("data", Bytes(100, 0)).bytes();
    auto sink = std::make_shared<MemorySinkState>();
    // One channel of 16 bits would pass the checks on depth and channel count, so it is the format
    // tag 0x11 that stops this input.
    EXPECT_EQ(errorOf([&] { transcoding::wavToFlac(memoryStream(compressed), memorySink(sink)); }),
              "UNREACHABLE: Unimplemented WAV format");
    EXPECT_TRUE(sink->bytes.empty());
}

// Nothing reports success over a broken FLAC.
TEST(WavToFlac, reportsFailedWritesAndTruncatedInput)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto wav = dir / "in.wav";
    ASSERT_TRUE(writeWithSndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 100000));
    const Bytes input = readFile(wav);

    // A sink that takes only the first kilobyte, and a full disk.
    auto sink = std::make_shared<MemorySinkState>();
    // The source has 400000 bytes of audio, so the stream opens and the limit is met while the
    // FLAC is being written.
    sink->writableBytes = 1024;
    // The check is that some error is raised; its text is left open, as it may depend on where the
    // write fails.
    EXPECT_NE(errorOf([&] { transcoding::wavToFlac(memoryStream(input), memorySink(sink)); }), "no error");
    // On Linux a write to /dev/full fails for lack of space. With buffering this may not show
    // before a flush, so errors at that point have to be reported as well.
    EXPECT_NE(errorOf([&] { transcoding::wavToFlac(memoryStream(input), fileSink("/dev/full")); }), "no error");

    // Input whose reads stop in the middle of the audio.
    auto source = std::make_shared<FaultyStreamState>();
    // Half the file lies far behind the headers, so opening succeeds and the shortage appears
    // while reading samples. Unreported, it would leave a valid FLAC with part of the audio
    // missing.
    source->readableBytes = input.size() / 2;
    EXPECT_EQ(errorOf([&] { transcoding::wavToFlac(faultyStream(input, source), memorySink(std::make_shared<MemorySinkState>())); }),
              "WAV file is shorter than its header states!");
}

TEST(FlacEncoder, reportsItsErrors)
{
    auto sink = std::make_shared<MemorySinkState>();
    FlacEncoder::Config config{2, 16, 48000, std::nullopt, true, std::nullopt};
    {
        FlacEncoder encoder(memorySink(sink), config);
        const std::uint8_t byte = 0;
        // A FLAC block length has 24 bits, so this size cannot be stored. It has to be refused
        // before the data is read, because the pointer leads to a single byte.
        EXPECT_EQ(errorOf([&] { encoder.add_application_chunk({'t', 'e', 's', 't'}, 4294967295u, &byte); }),
                  "application data too big!");
        const std::int32_t samples[4] = {};
        // The early call is refused without spoiling the encoder. Its two frames are not kept for
        // later, which is why the finished stream holds 2 frames and not 4.
        EXPECT_FALSE(encoder.encode(samples, 2)); // before begin_stream
        encoder.begin_stream();
        EXPECT_TRUE(encoder.encode(samples, 2));
        encoder.finish();
    }
    // Without a total there is no seek table; the stream is still valid.
    const FlacBlocks blocks = flacBlocks(sink->bytes);
    ASSERT_EQ(blocks.blocks.size(), 2u); // STREAMINFO and libFLAC's vendor comment
    FlacDecoder decoded(memoryStream(sink->bytes), FlacDecoder::OpenWithMetadata);
    EXPECT_FALSE(decoded.hasSeektable());
    EXPECT_EQ(decoded.frames(), 2u);

    // Zero channels pass the constructor, and the error comes from begin_stream, so creating an
    // encoder does not prove its settings valid.
    FlacEncoder invalid(memorySink(std::make_shared<MemorySinkState>()), {0, 16, 48000, std::nullopt, false, std::nullopt});
    EXPECT_EQ(errorOf([&] { invalid.begin_stream(); }), "Error while initializing FLAC encoder!");
}
