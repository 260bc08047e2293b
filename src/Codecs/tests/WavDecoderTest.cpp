/*
 * Checks WavDecoder with two kinds of input: files libsndfile writes in several containers and
 * sample layouts, and files assembled chunk by chunk with RiffBuilder to reach unusual or broken
 * layouts. Audio is compared byte by byte, because decode hands out the content of the data chunk
 * unconverted. The other tests cover loops and root note, the callback that walks the chunks
 * during opening, limits on stated sizes, error texts, failing seeks and memory callbacks.
 */
#include "Codecs/WavDecoder.h"

#include "Codecs/Testing/CodecTestSupport.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Vesk::Codecs;
using namespace Vesk::Codecs::testing;
using Format = WavDecoder::SampleFormat;

namespace
{
// Reads from the current position until decode returns 0. The buffer is sized with bytesPerFrame
// because the samples keep their stored width: 1000 stereo frames of 24 bits take 6000 bytes.
Bytes decodeAll(WavDecoder& wav, std::uint64_t chunkFrames = 1000)
{
    Bytes out;
    Bytes buffer(chunkFrames * wav.bytesPerFrame());
    while (const std::uint64_t n = wav.decode(buffer.data(), chunkFrames))
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n * wav.bytesPerFrame()));
    return out;
}

// One libsndfile format with the properties the decoder has to report for it. The riff flag is
// false for RF64 and Wave64, although the decoder reads them too.
struct IndependentFile
{
    const char* name;
    int format;
    int channels;
    std::uint16_t bits;
    Format sampleFormat;
    bool riff;
};
} // namespace

// Files written by libsndfile in every container and sample layout we read:
// the properties, the raw bytes of the data chunk, and seeks into it.
TEST(WavDecoder, readsFilesOfAnIndependentWriter)
{
    // s32 and f32 have the same width, so sampleFormat is what tells them apart. In the WAVEX rows
    // the main format tag is the extensible one, and integer or float has to be found in the
    // subformat.
    const IndependentFile files[] = {
        {"u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8, Format::Pcm, true},
        {"s16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 16, Format::Pcm, true},
        {"s24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 24, Format::Pcm, true},
        {"s32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 3, 32, Format::Pcm, true},
        {"f32", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 32, Format::Float, true},
        {"f64", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 64, Format::Float, true},
        {"ext-s24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 2, 24, Format::Pcm, true},
        {"ext-f32", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 4, 32, Format::Float, true},
        {"rf64-s16", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, 16, Format::Pcm, false},
        {"w64-s24", SF_FORMAT_W64 | SF_FORMAT_PCM_24, 2, 24, Format::Pcm, false},
    };
    Morvel::Testing::TemporaryDirectory dir;
    // The odd count gives the mono 8-bit file 3001 bytes of audio. RIFF follows an odd body with a
    // pad byte, which must not be delivered as another frame.
    constexpr int frames = 3001;
    for (const IndependentFile& f : files)
    {
        SCOPED_TRACE(f.name);
        const auto path = dir / (std::string(f.name) + ".wav");
        ASSERT_TRUE(writeWithSndfile(path, f.format, f.channels, frames, 44100));
        const Bytes data = rawDataWithSndfile(path);

        WavDecoder wav(fileStream(path), WavDecoder::OpenWithMetadata);
        EXPECT_EQ(wav.samplerate(), 44100u);
        EXPECT_EQ(wav.frames(), static_cast<std::uint64_t>(frames));
        EXPECT_EQ(wav.channels(), f.channels);
        EXPECT_EQ(wav.bitsPerSample(), f.bits);
        EXPECT_EQ(wav.format(), f.sampleFormat);
        EXPECT_EQ(wav.isRiff(), f.riff);
        EXPECT_EQ(wav.numberOfLoops(), 0u);
        EXPECT_FALSE(wav.getRootNote());
        // 3001 is 5 * 512 + 441, so the last chunk that holds data is a short one.
        EXPECT_EQ(decodeAll(wav, 512), data);

        const std::uint32_t frameBytes = wav.bytesPerFrame();
        // For stereo of 24 bits this is 2 * 24 / 8 = 6. The offsets below are built from it, so
        // the test stops here on a mismatch.
        ASSERT_EQ(frameBytes, f.channels * f.bits / 8u);
        for (const std::uint64_t start : {0ull, 1ull, 1500ull, 3000ull})
        {
            // The decoder stands at the end after the full read, so the first seek also shows that
            // it can go back to 0.
            ASSERT_TRUE(wav.seek(start));
            Bytes slice(200 * frameBytes);
            const std::uint64_t n = wav.decode(slice.data(), 200);
            // From 3000 a single frame is left, so the count is 1 and not 200.
            ASSERT_EQ(n, std::min<std::uint64_t>(200, frames - start));
            EXPECT_TRUE(std::equal(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(n * frameBytes),
                                   data.begin() + static_cast<std::ptrdiff_t>(start * frameBytes)));
        }
        // Positions past the end clamp to it.
        EXPECT_TRUE(wav.seek(frames + 10));
        Bytes one(frameBytes);
        EXPECT_EQ(wav.decode(one.data(), 1), 0u);
    }
}

// The loops are written by libsndfile and read by both libraries, so the decoder is not judged by
// this project's own idea of a smpl chunk.
TEST(WavDecoder, readsLoopsAndRootNoteOfAnIndependentWriter)
{
    Morvel::Testing::TemporaryDirectory dir;
    const SF_INSTRUMENT instrument = twoLoopInstrument();
    const auto path = dir / "loops.wav";
    ASSERT_TRUE(writeWithSndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 2000, 48000, &instrument));

    WavDecoder wav(fileStream(path), WavDecoder::OpenWithMetadata);
    EXPECT_EQ(wav.getRootNote(), 62u);
    ASSERT_EQ(wav.numberOfLoops(), 2u);
    // libsndfile stores the last frame of a loop (end - 1) and adds the one
    // again when it reads; we report the field as stored.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    SF_INSTRUMENT readBack{};
    ASSERT_EQ(sf_command(file, SFC_GET_INSTRUMENT, &readBack, sizeof readBack), SF_TRUE);
    sf_close(file);
    for (std::size_t k = 0; k < 2; ++k)
    {
        const auto loop = wav.getLoop(k);
        // The result is dereferenced in the next lines, so an empty one has to end the test here.
        ASSERT_TRUE(loop);
        EXPECT_EQ(loop->first, readBack.loops[k].start);
        EXPECT_EQ(loop->second + 1, readBack.loops[k].end);
    }
    EXPECT_FALSE(wav.getLoop(2));

    // Without the metadata flag the same file reports neither loops nor a root note.
    WavDecoder plain(fileStream(path));
    EXPECT_EQ(plain.numberOfLoops(), 0u);
    EXPECT_FALSE(plain.getRootNote());
}

// Hand-made smpl layouts: which chunk counts and how malformed counts end.
TEST(WavDecoder, followsTheSmplRules)
{
    // 400 bytes are 200 mono frames of 16 bits. Every case below checks that number, so a
    // malformed smpl chunk must not disturb the audio.
    const Bytes audio(400, 0);
    struct Case
    {
        const char* name;
        Bytes file;
        std::size_t loops;
        std::optional<std::uint32_t> rootNote;
    };
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> three = {{10, 20}, {30, 40}, {50, 60}};
    // The first smpl chunk wins, before or behind the audio, unlike the FLAC decoder, where loops
    // of a later block replace earlier ones. A count larger than the chunk can hold gives 0 loops,
    // not the ones present, but the root note is kept. Note 128 is the first value above the MIDI
    // range and is reported as absent. A chunk of 20 bytes is shorter than the 36-byte fixed part,
    // so neither loops nor a note come from it.
    const Case cases[] = {
        {"three loops", RiffBuilder().fmt(1, 1, 48000, 16).smpl(60, three).chunk("data", audio).bytes(), 3, 60},
        {"second smpl ignored",
         RiffBuilder().fmt(1, 1, 48000, 16).smpl(60, three).smpl(61, {{1, 2}}).chunk("data", audio).bytes(), 3, 60},
        {"smpl after data", RiffBuilder().fmt(1, 1, 48000, 16).chunk("data", audio).smpl(60, three).bytes(), 3, 60},
        {"unity note 128", RiffBuilder().fmt(1, 1, 48000, 16).smpl(128, three).chunk("data", audio).bytes(), 3,
         std::nullopt},
        {"count beyond the chunk",
         RiffBuilder().fmt(1, 1, 48000, 16).smpl(60, {{1, 2}, {3, 4}}, 10).chunk("data", audio).bytes(), 0, 60},
        {"count of 2^32-1",
         RiffBuilder().fmt(1, 1, 48000, 16).smpl(60, {{1, 2}}, 0xFFFFFFFFu).chunk("data", audio).bytes(), 0, 60},
        {"zero loops", RiffBuilder().fmt(1, 1, 48000, 16).smpl(5, {}).chunk("data", audio).bytes(), 0, 5},
        {"short smpl", RiffBuilder().fmt(1, 1, 48000, 16).chunk("smpl", Bytes(20, 0)).chunk("data", audio).bytes(), 0,
         std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WavDecoder wav(memoryStream(c.file), WavDecoder::OpenWithMetadata);
        EXPECT_EQ(wav.frames(), 200u);
        EXPECT_EQ(wav.numberOfLoops(), c.loops);
        EXPECT_EQ(wav.getRootNote(), c.rootNote);
        EXPECT_FALSE(wav.getLoop(c.loops));
        // The third loop is reached by stepping over two records, so it shows that the record size
        // is right.
        if (c.loops == 3)
        {
            EXPECT_EQ(wav.getLoop(2), (WavDecoder::Loop{50, 60}));
        }
    }
}

// The callback runs while the constructor walks the file, so the lists are complete once the
// decoder exists. It sees chunks the decoder has no use for, and those behind the audio as well.
TEST(WavDecoder, chunkCallbackSeesEveryChunkInFileOrder)
{
    Bytes audio(64);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<std::uint8_t>(i);
    // A RIFF body of odd length is followed by a pad byte. The reported size must be 3, and the
    // walk has to step over 4 bytes to find the data chunk.
    const Bytes odd = {1, 2, 3};
    const Bytes file = RiffBuilder()
                           .fmt(1, 2, 48000, 16)
                           .chunk("LIST", odd)
                           .chunk("data", audio)
                           .smpl(60, {{1, 2}})
                           .chunk("cue ", Bytes(28, 7))
                           .bytes();
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    std::vector<Bytes> listBodies;
    WavDecoder wav(memoryStream(file), [&](const WavDecoder::RiffChunkHeader& header, const WavDecoder::BodyReader& body) {
        // The id is copied into a string of its own because the list is examined after the
        // callback has returned.
        seen.emplace_back(std::string(header.id), header.size);
        if (header.id == "LIST")
        {
            // The body is read twice on purpose: the second call has to start at the beginning
            // again instead of continuing where the first one stopped.
            listBodies.push_back(body());
            listBodies.push_back(body());
        }
    });
    // The smpl size of 60 is the 36-byte fixed part and one loop record of 24 bytes.
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"fmt ", 16}, {"LIST", 3}, {"data", 64}, {"smpl", 60}, {"cue ", 28}};
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(listBodies.size(), 2u);
    EXPECT_EQ(listBodies[0], odd);
    EXPECT_EQ(listBodies[1], odd);
    // Reading bodies on the way does not disturb the walk or the audio.
    EXPECT_EQ(wav.numberOfLoops(), 1u);
    // Passing a callback has loaded the loop without OpenWithMetadata, and decoding still begins
    // at the first byte of the data chunk after the walk has gone past it.
    EXPECT_EQ(decodeAll(wav), audio);
}

// Wave64 names its chunks by 16-byte GUIDs, and the callback passes them on whole. The first four
// bytes of the data GUID spell "data", so the search compares just those and not the full id.
TEST(WavDecoder, chunkCallbackReportsWave64Guids)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = dir / "guids.w64";
    ASSERT_TRUE(writeWithSndfile(path, SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1, 100));
    std::vector<std::string> ids;
    WavDecoder wav(fileStream(path), [&](const WavDecoder::RiffChunkHeader& header, const WavDecoder::BodyReader&) {
        ids.emplace_back(header.id);
    });
    ASSERT_FALSE(ids.empty());
    bool sawData = false;
    for (const std::string& id : ids)
    {
        EXPECT_EQ(id.size(), 16u);
        sawData = sawData || id.compare(0, 4, "data") == 0;
    }
    EXPECT_TRUE(sawData);
    EXPECT_EQ(wav.frames(), 100u);
}

// Sizes stated in headers never make the reader trust more bytes than exist.
TEST(WavDecoder, boundsStatedSizesByTheFile)
{
    const Bytes audio(100, 1);
    // A chunk claiming 4 GiB before the end of the file: its body reader gives
    // what is left, not 4 GiB of zeros.
    Bytes file = RiffBuilder().fmt(1, 1, 48000, 16).chunk("data", audio).bytes();
    appendId(file, "junk");
    appendLE(file, 0xFFFFFFF0u, 4);
    file.insert(file.end(), 10, 9);
    std::size_t junkBody = 0;
    WavDecoder wav(memoryStream(file), [&](const WavDecoder::RiffChunkHeader& header, const WavDecoder::BodyReader& body) {
        if (header.id == "junk")
        {
            // The header reports the size as stated, so a callback must not allocate by it. The
            // body reader is what limits the length to the 10 bytes present.
            EXPECT_EQ(header.size, 0xFFFFFFF0u);
            junkBody = body().size();
        }
    });
    EXPECT_EQ(junkBody, 10u);

    // A data chunk longer than the file holds only the frames present.
    const Bytes truncated = RiffBuilder().fmt(1, 2, 48000, 16).chunk("data", Bytes(402, 3), 4000).bytes();
    // 402 bytes are present though the chunk states 4000. At 4 bytes a frame that makes 100 whole
    // frames, and the 2 bytes left over are not counted.
    WavDecoder clamped(memoryStream(truncated));
    EXPECT_EQ(clamped.frames(), 100u);
}

// A WAV that cannot be opened gives one general text, which differs between opening with and
// without metadata. The big-endian containers have a text of their own that is the same in both
// modes.
TEST(WavDecoder, reportsEveryFailureWithItsText)
{
    const Bytes audio(8, 0);
    const std::string plain = "Can't initialize drwav context for reading!";
    const std::string withMetadata = "Can't initialize drwav context for reading with metadata!";
    const std::string bigEndian = "Big-endian WAV containers (RIFX, AIFF) are not supported!";
    struct Case
    {
        const char* name;
        Bytes file;
        std::string error;
    };
    Morvel::Testing::TemporaryDirectory dir;
    ASSERT_TRUE(writeWithSndfile(dir / "rifx.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 1, 10));
    ASSERT_TRUE(writeWithSndfile(dir / "aiff.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 10));
    // The cases range from no bytes at all to a single bad field. The order of chunks counts as
    // well: data before fmt is refused. The short fmt body has 14 bytes, fewer than the 16 of the
    // basic layout.
    const Case cases[] = {
        {"empty", {}, plain},
        {"not a WAV", Bytes(100, 'x'), plain},
        {"no fmt", RiffBuilder().chunk("data", audio).bytes(), plain},
        {"data before fmt", RiffBuilder().chunk("data", audio).fmt(1, 1, 48000, 16).bytes(), plain},
        {"no data", RiffBuilder().fmt(1, 1, 48000, 16).bytes(), plain},
        {"zero channels", RiffBuilder().fmt(1, 0, 48000, 16).chunk("data", audio).bytes(), plain},
        {"zero rate", RiffBuilder().fmt(1, 1, 0, 16).chunk("data", audio).bytes(), plain},
        {"short fmt", RiffBuilder().chunk("fmt ", Bytes(14, 1)).chunk("data", audio).bytes(), plain},
        {"RIFX", readFile(dir / "rifx.wav"), bigEndian},
        {"AIFF", readFile(dir / "aiff.aif"), bigEndian},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { WavDecoder wav(memoryStream(c.file)); }), c.error);
        EXPECT_EQ(errorOf([&] { WavDecoder wav(memoryStream(c.file), WavDecoder::OpenWithMetadata); }),
                  c.error == plain ? withMetadata : c.error);
    }
    // A missing file is reported with the same words as unreadable content.
    EXPECT_EQ(errorOf([&] { openWavFileDecoder(dir / "missing.wav"); }), plain);

    const Bytes adpcm = RiffBuilder().fmt(2, 1, 48000, 4).chunk("data", audio).bytes();
    // A compressed format opens without error, and the refusal comes from format(). Code that
    // needs plain samples therefore has to call it and cannot rely on the constructor.
    WavDecoder wav(memoryStream(adpcm));
    EXPECT_EQ(errorOf([&] { (void)wav.format(); }), "UNREACHABLE: Unimplemented WAV format");
}

TEST(WavDecoder, failedSeekDeliversNothingUntilASeekSucceeds)
{
    Bytes audio(200);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<std::uint8_t>(i);
    // The test keeps a share of the state, so it can break and repair seeking while the decoder
    // owns the stream.
    auto state = std::make_shared<FaultyStreamState>();
    WavDecoder wav(faultyStream(RiffBuilder().fmt(1, 1, 48000, 16).chunk("data", audio).bytes(), state));
    state->failSeeks = true;
    EXPECT_FALSE(wav.seek(10));
    std::uint8_t frame[2];
    // The stream itself can still be read here, so the 0 comes from the decoder refusing to
    // deliver from an unknown position.
    EXPECT_EQ(wav.decode(frame, 1), 0u);
    state->failSeeks = false;
    ASSERT_TRUE(wav.seek(10));
    ASSERT_EQ(wav.decode(frame, 1), 1u);
    // Bytes count upwards from 0 and a frame has 2 of them, so frame 10 begins with the value 20.
    EXPECT_EQ(frame[0], 20);
}

TEST(AllocationCallbacks, placeTheDecoderAndReleaseIt)
{
    const Bytes file = RiffBuilder().fmt(1, 1, 48000, 16).chunk("data", Bytes(8, 0)).bytes();
    CountingAllocator counter;
    const AllocationCallbacks callbacks{&CountingAllocator::onMalloc, &CountingAllocator::onRealloc,
                                        &CountingAllocator::onFree, &counter};
    {
        WavDecoder wav(memoryStream(file), WavDecoder::OpenWithMetadata, callbacks);
        // The move must neither allocate again nor free early, which the counts of 1 and 0 confirm
        // while both objects still exist.
        WavDecoder moved(std::move(wav));
        EXPECT_EQ(moved.frames(), 4u);
        EXPECT_EQ(counter.mallocs, 1);
        EXPECT_EQ(counter.frees, 0);
    }
    EXPECT_EQ(counter.frees, 1);

    // A failing open hands the memory back.
    EXPECT_EQ(errorOf([&] { WavDecoder wav(memoryStream(Bytes(10, 0)), callbacks); }),
              "Can't initialize drwav context for reading!");
    // The refused open allocated once more, which raises the count from 1 to 2, and released that
    // memory before throwing.
    EXPECT_EQ(counter.mallocs, 2);
    EXPECT_EQ(counter.frees, 2);

    // A failed allocation is passed on as std::bad_alloc and does not get the text for an
    // unreadable file.
    counter.failMalloc = true;
    EXPECT_THROW(WavDecoder(memoryStream(file), callbacks), std::bad_alloc);

    AllocationCallbacks noFree = callbacks;
    noFree.onFree = nullptr;
    // Resetting in place keeps the address the callbacks hold. It also clears failMalloc and the
    // counts, so the zero below shows that the missing free function is noticed before memory is
    // requested.
    counter = CountingAllocator{};
    EXPECT_EQ(errorOf([&] { WavDecoder wav(memoryStream(file), noFree); }), "Free ptr must not be null!");
    EXPECT_EQ(counter.mallocs, 0);
}
