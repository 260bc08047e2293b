/*
 * Checks FlacDecoder against files made by the flac tool from WAVs that libsndfile wrote, with
 * libsndfile's reading of the same WAV as the reference for samples. The tests of loop and seek
 * point rules take a small tool-made file, splice hand-built metadata blocks in behind STREAMINFO
 * and open the result from memory, once with OpenWithMetadata and once without. The others cover
 * refused input, streams that start failing after the open, and memory taken through callbacks.
 * The flac command must be runnable, since the helper that makes the files throws when it fails.
 */
#include "Codecs/FlacDecoder.h"
#include "Codecs/WavDecoder.h"

#include "Codecs/Testing/CodecTestSupport.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace Vesk::Codecs;
using namespace Vesk::Codecs::testing;

namespace
{
// Reads from the decoder's current position until decode returns 0, which is how the end of the
// stream shows. Counts passed to decode are frames, while the buffer holds interleaved samples, so
// sizes are multiplied by the channel count: 1000 stereo frames need 2000 entries.
std::vector<std::int32_t> decodeAll(FlacDecoder& flac, std::uint64_t chunkFrames = 1000)
{
    std::vector<std::int32_t> out;
    std::vector<std::int32_t> buffer(chunkFrames * flac.channels());
    while (const std::uint64_t n = flac.decode(buffer.data(), chunkFrames))
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n * flac.channels()));
    return out;
}

// A FLAC file made by the flac tool from a libsndfile WAV.
std::filesystem::path flacFromTool(const Morvel::Testing::TemporaryDirectory& dir, const std::string& name,
                                   int format, int channels, int frames, const std::string& options,
                                   const SF_INSTRUMENT* instrument = nullptr)
{
    // The WAV stays in the directory beside the FLAC under the same name, and callers read it
    // again as their reference.
    const auto wav = dir / (name + ".wav");
    const auto flac = dir / (name + ".flac");
    // A format without container bits, such as SF_FORMAT_PCM_16 alone, becomes a plain WAV.
    // SF_FORMAT_WAVEX already has such bits and is left as it is.
    if ((format & SF_FORMAT_TYPEMASK) == 0)
        format |= SF_FORMAT_WAV;
    // The ASSERT macros of gtest need a function returning void, so a failure here is thrown and
    // gtest reports it as a failure of the calling test.
    if (!writeWithSndfile(wav, format, channels, frames, 48000, instrument))
        throw std::runtime_error("libsndfile refused " + name);
    // The options are pasted in without quoting so that one string can hold several switches,
    // while the paths are quoted.
    if (run("flac --silent --force " + options + " -o " + quoted(flac) + " " + quoted(wav)) != 0)
        throw std::runtime_error("flac failed for " + name);
    return flac;
}

// Rebuilds a FLAC file with extra metadata blocks right after STREAMINFO.
Bytes withBlocks(const Bytes& flac, const std::vector<std::pair<int, Bytes>>& extra)
{
    FlacBlocks parsed = flacBlocks(flac);
    auto& blocks = parsed.blocks;
    // FLAC requires STREAMINFO to be the first block, so the extra blocks go in at index 1 and
    // keep their given order. The source must hold at least one block for that position to exist.
    blocks.insert(blocks.begin() + 1, extra.begin(), extra.end());
    Bytes out(flac.begin(), flac.begin() + 4);
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        const std::size_t length = blocks[i].second.size();
        // The top bit of the type byte marks the last metadata block, so it is set from the
        // position in the new list. A final block of type 4 is written as 0x84; without the flag a
        // decoder would take the first audio frame for another block header.
        out.push_back(static_cast<std::uint8_t>(blocks[i].first | (i + 1 == blocks.size() ? 0x80 : 0)));
        // The length field has 24 bits, high byte first, so a body has to stay below 2^24 bytes.
        out.push_back(static_cast<std::uint8_t>(length >> 16));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), blocks[i].second.begin(), blocks[i].second.end());
    }
    // The audio frames are copied unchanged, as nothing in them depends on how much metadata
    // stands before them.
    out.insert(out.end(), flac.begin() + static_cast<std::ptrdiff_t>(parsed.audioOffset), flac.end());
    return out;
}

// Block type numbers of the FLAC format, as they stand in the low seven bits of a block header.
constexpr int applicationBlock = 2;
constexpr int seekTableBlock = 3;

// An application block begins with a four-byte ID. Under the ID "riff" it carries a RIFF chunk,
// here the chunk's own header and body exactly as passed in.
Bytes riffApplication(const Bytes& chunk)
{
    Bytes block = {'r', 'i', 'f', 'f'};
    block.insert(block.end(), chunk.begin(), chunk.end());
    return block;
}

// Builds a smpl chunk that can lie in two independent ways. statedLoops replaces the loop count in
// the body without adding loops, and sizeError shifts the size field without changing the body.
// Two loops make a body of 36 + 2 * 24 = 84 bytes, so a sizeError of 1 states 85 while 84 follow.
Bytes smplChunk(std::uint32_t unityNote, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& loops,
                std::optional<std::uint32_t> statedLoops = std::nullopt, int sizeError = 0)
{
    const Bytes body = RiffBuilder::smplBody(unityNote, loops, statedLoops);
    Bytes chunk;
    appendId(chunk, "smpl");
    appendLE(chunk, static_cast<std::uint64_t>(static_cast<long long>(body.size()) + sizeError), 4);
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

// Writes 18 bytes per point: 8 for the first sample number, 8 for the byte offset and 2 for the
// frame count. The points are neither sorted nor checked, which lets the tests pass tables out of
// order. The offsets stay 0, so these tables suit questions about spans and not real seeks.
Bytes seekTable(const std::vector<std::pair<std::uint64_t, std::uint16_t>>& points)
{
    Bytes block;
    for (const auto& [first, count] : points)
    {
        for (int shift = 56; shift >= 0; shift -= 8)
            block.push_back(static_cast<std::uint8_t>(first >> shift)); // sample number, big-endian
        for (int i = 0; i < 8; ++i)
            block.push_back(0); // byte offset
        block.push_back(static_cast<std::uint8_t>(count >> 8));
        block.push_back(static_cast<std::uint8_t>(count));
    }
    return block;
}

// One source layout together with the flac switches for it; bits is the depth the decoder has to
// report for that format.
struct ToolFile
{
    const char* name;
    int format;
    int channels;
    std::uint32_t bits;
    const char* options;
};
} // namespace

// Files of the flac tool decode to libsndfile's full-scale samples of the
// source, and every seek lands where a full decode says.
TEST(FlacDecoder, decodesAndSeeksLikeAFullDecode)
{
    // The three block sizes put frame edges at different places for the seeks below. The Ogg row
    // is opened by the same constructor call as the rest, so the decoder has to recognise the
    // container by itself.
    const ToolFile files[] = {
        {"s16-stereo", SF_FORMAT_PCM_16, 2, 16, "-b 1152"},
        {"s24-mono", SF_FORMAT_PCM_24, 1, 24, "-b 4096"},
        {"u8-three", SF_FORMAT_WAVEX | SF_FORMAT_PCM_U8, 3, 8, "-b 576 --channel-map=none"},
        {"ogg-s16", SF_FORMAT_PCM_16, 2, 16, "--ogg -b 1152"},
    };
    Morvel::Testing::TemporaryDirectory dir;
    constexpr int frames = 10000;
    // The fixed seed makes the random seek targets the same on each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    for (const ToolFile& f : files)
    {
        SCOPED_TRACE(f.name);
        const auto path = flacFromTool(dir, f.name, f.format, f.channels, frames, f.options);
        const std::vector<std::int32_t> reference = samplesWithSndfile(dir / (std::string(f.name) + ".wav"));

        FlacDecoder flac(fileStream(path));
        EXPECT_EQ(flac.channels(), static_cast<std::uint32_t>(f.channels));
        EXPECT_EQ(flac.frames(), static_cast<std::uint64_t>(frames));
        EXPECT_EQ(flac.bitsPerSample(), f.bits);
        EXPECT_EQ(flac.samplerate(), 48000u);
        // Chunks of 777 frames do not line up with the block sizes, so a call can end inside a
        // FLAC frame and the next one has to deliver the remainder.
        ASSERT_EQ(decodeAll(flac, 777), reference);

        // These targets lie on and beside block edges for 576, 1152 and 4096, and at both ends of
        // the file. 10000 is the frame count itself: seeking there succeeds, and the decode that
        // follows returns 0 frames.
        std::vector<std::uint64_t> starts = {0, 575, 576, 577, 1151, 1152, 4095, 4096, 9999, 10000};
        for (int i = 0; i < 20; ++i)
            starts.push_back(random() % frames);
        for (const std::uint64_t start : starts)
        {
            SCOPED_TRACE(start);
            ASSERT_TRUE(flac.seek(start));
            std::vector<std::int32_t> slice(1500 * f.channels);
            const std::uint64_t n = flac.decode(slice.data(), 1500);
            // Near the end the count shrinks to what is left: from 9999 one frame comes back, from
            // 4096 the full 1500.
            ASSERT_EQ(n, std::min<std::uint64_t>(1500, frames - start));
            EXPECT_TRUE(std::equal(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(n * f.channels),
                                   reference.begin() + static_cast<std::ptrdiff_t>(start * f.channels)));
        }
    }
}

// The flac tool stores the WAV's chunks in application blocks when told to keep foreign metadata.
// Loops and root note read from there must equal those that WavDecoder finds in the source WAV.
TEST(FlacDecoder, readsLoopsKeptByTheFlacTool)
{
    Morvel::Testing::TemporaryDirectory dir;
    const SF_INSTRUMENT instrument = twoLoopInstrument();
    const auto path =
        flacFromTool(dir, "kept", SF_FORMAT_PCM_16, 2, 2000, "--keep-foreign-metadata", &instrument);
    WavDecoder wav(fileStream(dir / "kept.wav"), WavDecoder::OpenWithMetadata);

    FlacDecoder flac(fileStream(path), FlacDecoder::OpenWithMetadata);
    EXPECT_EQ(flac.getRootNote(), wav.getRootNote());
    ASSERT_EQ(flac.numberOfLoops(), 2u);
    EXPECT_EQ(flac.getLoop(0), wav.getLoop(0));
    EXPECT_EQ(flac.getLoop(1), wav.getLoop(1));
    // An index equal to the loop count gives an empty result instead of an error.
    EXPECT_FALSE(flac.getLoop(2));

    // Metadata is opt-in: the same file opened without the flag reports no loops, no root note and
    // no seek table.
    FlacDecoder plain(fileStream(path));
    EXPECT_EQ(plain.numberOfLoops(), 0u);
    EXPECT_FALSE(plain.getRootNote());
    EXPECT_FALSE(plain.hasSeektable());
}

TEST(FlacDecoder, followsTheRiffSmplRules)
{
    Morvel::Testing::TemporaryDirectory dir;
    // The base file is made without a seek table or padding and without kept RIFF chunks, so the
    // spliced blocks are the only ones of their kind.
    const Bytes base = readFile(flacFromTool(dir, "base", SF_FORMAT_PCM_16, 1, 100, "--no-seektable --no-padding"));
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> two = {{100, 200}, {300, 400}};
    using Loops = std::vector<FlacDecoder::Loop>;
    struct Case
    {
        const char* name;
        std::vector<Bytes> blocks;
        // Absent loops and an empty list are checked alike, as a count of 0.
        std::optional<Loops> loops;
        std::optional<std::uint32_t> rootNote;
    };
    // Changing one letter to a capital gives a different application ID, since the four bytes are
    // compared exactly.
    Bytes notRiff = riffApplication(smplChunk(60, two));
    notRiff[0] = 'R';
    // Loops and root note stand or fall separately. A unity note of 200 lies above the MIDI range
    // of 0 to 127, so the loops stay and the note is absent. Claiming 10 loops while holding 2
    // drops the loops but keeps note 60, whereas a wrong chunk size discards both. In the case
    // with two smpl blocks the second one's loop {7, 8} replaces the earlier pair, but its note
    // 200 is out of range, so 60 from the first block remains.
    const Case cases[] = {
        {"two loops", {riffApplication(smplChunk(60, two))}, Loops{{100, 200}, {300, 400}}, 60},
        {"unity note 200", {riffApplication(smplChunk(200, two))}, Loops{{100, 200}, {300, 400}}, std::nullopt},
        {"size one byte off", {riffApplication(smplChunk(60, two, std::nullopt, 1))}, std::nullopt, std::nullopt},
        {"10 loops claimed, 2 held", {riffApplication(smplChunk(60, two, 10))}, std::nullopt, 60},
        {"no loops", {riffApplication(smplChunk(60, {}))}, Loops{}, 60},
        {"other chunks ignored", {riffApplication({'W', 'A', 'V', 'E'}), riffApplication(Bytes{'f', 'm', 't', ' ', 0, 0, 0, 0})},
         std::nullopt, std::nullopt},
        {"other application id", {notRiff}, std::nullopt, std::nullopt},
        {"later block replaces loops", {riffApplication(smplChunk(60, two)), riffApplication(smplChunk(200, {{7, 8}}))},
         Loops{{7, 8}}, 60},
        {"start above end kept", {riffApplication(smplChunk(1, {{50, 10}}))}, Loops{{50, 10}}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, Bytes>> blocks;
        for (const Bytes& b : c.blocks)
            blocks.emplace_back(applicationBlock, b);
        const Bytes file = withBlocks(base, blocks);
        FlacDecoder flac(memoryStream(file), FlacDecoder::OpenWithMetadata);
        EXPECT_EQ(flac.getRootNote(), c.rootNote);
        const std::size_t count = c.loops ? c.loops->size() : 0;
        ASSERT_EQ(flac.numberOfLoops(), count);
        for (std::size_t k = 0; k < count; ++k)
            EXPECT_EQ(flac.getLoop(k), (*c.loops)[k]);
        EXPECT_FALSE(flac.getLoop(count));
        // Odd metadata must leave the audio alone: the 100 mono frames still decode.
        EXPECT_EQ(decodeAll(flac).size(), 100u);

        FlacDecoder plain(memoryStream(file));
        EXPECT_EQ(plain.numberOfLoops(), 0u);
        EXPECT_FALSE(plain.getRootNote());
    }
}

TEST(FlacDecoder, answersSeekPointSpans)
{
    Morvel::Testing::TemporaryDirectory dir;
    const Bytes base = readFile(flacFromTool(dir, "base", SF_FORMAT_PCM_16, 1, 100, "--no-seektable --no-padding"));
    using Span = std::optional<FlacDecoder::Loop>;
    const auto spans = [](FlacDecoder& flac) {
        std::vector<Span> out;
        for (const std::uint64_t frame : {0, 4095, 4096, 5000, 8192, 9000, 20000})
            out.push_back(flac.isBetweenSeekpoints(frame));
        return out;
    };
    // Expected answers for points at 4096 and 8192 that cover 4096 frames each. Frames before the
    // first point get a span starting at 0. From the last point on, the span ends at 8192 + 4096 =
    // 12288, even for frame 20000. The audio has just 100 frames, so these answers come from the
    // table alone.
    const std::vector<Span> twoPoints = {FlacDecoder::Loop{0, 4096},    FlacDecoder::Loop{0, 4096},
                                         FlacDecoder::Loop{4096, 8192}, FlacDecoder::Loop{4096, 8192},
                                         FlacDecoder::Loop{8192, 12288}, FlacDecoder::Loop{8192, 12288},
                                         FlacDecoder::Loop{8192, 12288}};
    struct Case
    {
        const char* name;
        std::vector<Bytes> tables;
        bool hasTable;
        std::vector<Span> expected;
    };
    // The points are sorted before use, and a second table replaces the first instead of adding to
    // it. A placeholder has the highest possible sample number, so it sorts last and must not
    // serve as the end of a span. An empty table differs from none in hasSeektable, yet both give
    // seven empty spans.
    const Case cases[] = {
        {"in order", {seekTable({{4096, 4096}, {8192, 4096}})}, true, twoPoints},
        {"out of order", {seekTable({{8192, 4096}, {4096, 4096}})}, true, twoPoints},
        {"empty", {seekTable({})}, true, std::vector<Span>(7)},
        {"second replaces first", {seekTable({{0, 10}}), seekTable({{4096, 4096}, {8192, 4096}})}, true, twoPoints},
        {"placeholders sort last", {seekTable({{0xFFFFFFFFFFFFFFFFull, 0}, {4096, 4096}, {8192, 4096}})}, true,
         twoPoints},
        {"none", {}, false, std::vector<Span>(7)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, Bytes>> blocks;
        for (const Bytes& t : c.tables)
            blocks.emplace_back(seekTableBlock, t);
        const Bytes file = withBlocks(base, blocks);
        FlacDecoder flac(memoryStream(file), FlacDecoder::OpenWithMetadata);
        EXPECT_EQ(flac.hasSeektable(), c.hasTable);
        EXPECT_EQ(spans(flac), c.expected);

        FlacDecoder plain(memoryStream(file));
        EXPECT_FALSE(plain.hasSeektable());
        EXPECT_EQ(spans(plain), std::vector<Span>(7));
    }
}

TEST(FlacDecoder, refusesWhatIsNotFlac)
{
    Morvel::Testing::TemporaryDirectory dir;
    const Bytes good = readFile(flacFromTool(dir, "good", SF_FORMAT_PCM_16, 1, 5000, ""));
    // The 30-byte piece of a good file ends inside STREAMINFO, which with the marker and block
    // header would take 42 bytes. The last entry has the Ogg page marker but no complete page.
    const Bytes cases[] = {
        {},
        Bytes(5000, 0x55),
        RiffBuilder().fmt(1, 1, 48000, 16).chunk("data", Bytes(100, 0)).bytes(),
        Bytes(good.begin(), good.begin() + 30),
        Bytes{'O', 'g', 'g', 'S', 0, 0, 0},
    };
    for (const Bytes& c : cases)
    {
        EXPECT_EQ(errorOf([&] { FlacDecoder flac(memoryStream(c)); }), "Unable to open FLAC decoder!");
        EXPECT_EQ(errorOf([&] { FlacDecoder flac(memoryStream(c), FlacDecoder::OpenWithMetadata); }),
                  "Unable to open FLAC decoder!");
    }
    // A missing file gives the same text as unusable content, so callers cannot tell the two apart
    // by the message.
    EXPECT_EQ(errorOf([&] { openFlacFileDecoder(dir / "missing.flac"); }), "Unable to open FLAC decoder!");
    FlacDecoder opened = openFlacFileDecoder(dir / "good.flac", FlacDecoder::OpenWithMetadata);
    EXPECT_EQ(opened.frames(), 5000u);
}

TEST(FlacDecoder, failedSeekDeliversNothingUntilASeekSucceeds)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = flacFromTool(dir, "seek", SF_FORMAT_PCM_16, 1, 20000, "-b 1024");
    const std::vector<std::int32_t> reference = samplesWithSndfile(dir / "seek.wav");
    // The state is shared with the stream, so the test can switch faults on and off after the
    // decoder has taken the stream over.
    auto state = std::make_shared<FaultyStreamState>();
    FlacDecoder flac(faultyStream(readFile(path), state));
    std::int32_t sample = 0;
    // With blocks of 1024, this leaves 1023 frames of the first block undelivered. They must not
    // come out after the failed seek.
    ASSERT_EQ(flac.decode(&sample, 1), 1u);

    state->failSeeks = true;
    EXPECT_FALSE(flac.seek(15000));
    EXPECT_EQ(flac.decode(&sample, 1), 0u);
    state->failSeeks = false;
    ASSERT_TRUE(flac.seek(12345));
    ASSERT_EQ(flac.decode(&sample, 1), 1u);
    // The value shows that the recovered decoder is at the exact frame and not just working again.
    EXPECT_EQ(sample, reference[12345]);

    // A stream that stops delivering bytes ends the decode early.
    state->readableBytes = 0;
    (void)flac.seek(0); // may fail already, as no frame can be read
    std::vector<std::int32_t> rest(20000);
    // Losing the input shows as a short count from decode, not as an exception.
    EXPECT_LT(flac.decode(rest.data(), 20000), 20000u);
}

TEST(FlacDecoder, placesItsMemoryThroughTheCallbacks)
{
    Morvel::Testing::TemporaryDirectory dir;
    const Bytes file = readFile(flacFromTool(dir, "cb", SF_FORMAT_PCM_16, 2, 3000, ""));
    CountingAllocator counter;
    // The last member is handed back to the callbacks as their context, so the counter has to
    // outlive the decoders that use it.
    const AllocationCallbacks callbacks{&CountingAllocator::onMalloc, &CountingAllocator::onRealloc,
                                        &CountingAllocator::onFree, &counter};
    {
        FlacDecoder flac(memoryStream(file), FlacDecoder::OpenWithMetadata, callbacks);
        // Moving must pass the allocation on and leave the source with nothing to release.
        // Otherwise the frees would not match the mallocs once both objects are gone.
        FlacDecoder moved = std::move(flac);
        EXPECT_EQ(decodeAll(moved, 100).size(), 6000u);
        EXPECT_EQ(counter.mallocs, 2); // the implementation and its frame buffer
    }
    EXPECT_EQ(counter.frees, counter.mallocs);

    EXPECT_EQ(errorOf([&] { FlacDecoder flac(memoryStream(Bytes(100, 1)), callbacks); }),
              "Unable to open FLAC decoder!");
    // The refused open has no object left to clean up, so the constructor itself must give back
    // what it took before throwing.
    EXPECT_EQ(counter.frees, counter.mallocs);

    AllocationCallbacks noFree = callbacks;
    noFree.onFree = nullptr;
    EXPECT_EQ(errorOf([&] { FlacDecoder flac(memoryStream(file), noFree); }), "Free ptr must not be null!");
    // A failed allocation surfaces as std::bad_alloc and is not turned into the message for bad
    // input.
    counter.failMalloc = true;
    EXPECT_THROW(FlacDecoder(memoryStream(file), callbacks), std::bad_alloc);
}
