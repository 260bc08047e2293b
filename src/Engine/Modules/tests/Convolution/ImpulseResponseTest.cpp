// Impulse-response loading: files written at test time by libsndfile and the
// flac tool (independent writers), a few hand-made headers for what they do
// not write, and a content root reached only through the URI resolver.

#include "Engine/Modules/Convolution/ImpulseResponse.h"

#include "Codecs/Testing/CodecTestSupport.h"
#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"
#include "Morvel/Testing/TemporaryDirectory.h"
#include "Uri/Uri.h"

#include <boost/filesystem/fstream.hpp>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using Vesk::Engine::EngineContext;
using Vesk::Engine::ImpulseResponse;
using Vesk::Engine::loadImpulseResponse;
using Status = ImpulseResponse::Status;
using namespace Vesk::Codecs::testing;

// Writes interleaved samples with libsndfile: integers at a full scale of 2^31
// for the integer formats, doubles for the float formats.
void writeInts(const fs::path& path, int format, int channels, const std::vector<int>& samples, int rate = 48000)
{
    // Zero-initialised so that the fields not set below start at 0; for writing, libsndfile needs
    // the rate, the channel count and the format.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion in a helper returns from the helper alone, so the calling test goes on and
    // its own checks fail later. Passing nullptr to sf_strerror asks for the error of the last
    // failed open, as there is no handle to ask.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // The writef call counts frames, not samples, hence the division: 200 samples in 2 channels
    // are 100 frames. An empty vector writes 0 frames and leaves a file with a header and no
    // audio, which the NoAudio case relies on.
    sf_writef_int(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    // Closing completes the header and flushes the data, so it has to come before the file is
    // loaded or patched.
    ASSERT_EQ(sf_close(file), 0);
}

// Double-precision counterpart of writeInts. For the float formats libsndfile stores the values
// unscaled and unclipped, so samples such as -1.5 and 3.0 reach the file as given.
void writeDoubles(const fs::path& path, int format, int channels, const std::vector<double>& samples)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_double(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    ASSERT_EQ(sf_close(file), 0);
}

// Needs the flac command on the path. -s silences it, -f lets it overwrite an existing output, and
// -o sets the output name freely, so a name ending in .Flac works as well.
void encodeFlac(const fs::path& wav, const fs::path& flac)
{
    ASSERT_EQ(run("flac -s -f -o " + quoted(flac) + " " + quoted(wav)), 0);
}

// Sets the 36-bit total-samples field of the STREAMINFO block, which follows
// "fLaC" and the block header.
void declareFlacFrames(const fs::path& flac, std::uint64_t frames)
{
    Bytes bytes = readFile(flac);
    // The top bit of this byte flags the last metadata block and is masked off; the remaining
    // seven bits are the block type, 0 for STREAMINFO.
    ASSERT_EQ(bytes.at(4) & 0x7F, 0); // STREAMINFO comes first
    // The block body starts at byte 8, after the 4-byte marker and the 4-byte block header. Within
    // it, block sizes and frame sizes take 10 bytes, then rate (20 bits), channels (3) and sample
    // depth (5) take 28 bits, so the total begins in the low half of byte 13.
    std::uint8_t* field = bytes.data() + 8 + 13;
    // The high four bits belong to the sample depth and must survive; the low four take bits 32 to
    // 35 of the count. Bits above 35 are dropped, so the largest count that fits is 2^36 - 1.
    field[0] = static_cast<std::uint8_t>((field[0] & 0xF0) | ((frames >> 32) & 0x0F));
    // The low 32 bits follow in big-endian order, with shifts of 24, 16, 8 and 0. The encoded
    // audio is left as it was, so afterwards the header and the content disagree on purpose.
    for (int i = 0; i < 4; ++i)
        field[1 + i] = static_cast<std::uint8_t>(frames >> (8 * (3 - i)));
    writeFile(flac, bytes);
}

std::vector<int> ramp(int samples)
{
    std::vector<int> values(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i)
        values[static_cast<std::size_t>(i)] = ((i * 977) % 60000 - 30000) * 65536; // 16-bit values, full scale 2^31
    return values;
}

// A content root: the user root below a temporary folder, a resolver on the
// resource-URI rules and an opener that records every path it is given.
struct Content
{
    // Must stay the first member: members are initialised in declaration order, and both roots
    // below are built from it.
    Morvel::Testing::TemporaryDirectory top;
    fs::path user = top / "user";
    fs::path factory = top / "factory";
    int resolverCalls = 0;
    std::vector<fs::path> opened;

    Content()
    {
        fs::create_directories(user);
        fs::create_directories(factory);
    }

    // The returned callable holds a pointer to this Content, so it must not outlive the object,
    // and the object must not be moved while it is in use.
    EngineContext::PathResolver resolver()
    {
        return [this](std::string_view uri)
        {
            // Counted before resolving, so a call that ends in an exception is counted too.
            ++resolverCalls;
            return Vesk::Uri::resolveResourceUri(uri, user.string(), factory.string(), {});
        };
    }

    EngineContext::StreamOpener opener()
    {
        return [this](const boost::filesystem::path& path) -> std::optional<Vesk::Streams::SeekableIStream>
        {
            // Recorded before the attempt, so a path that turns out not to open still counts as
            // one that was tried.
            opened.emplace_back(path.string());
            boost::filesystem::ifstream file(path, std::ios_base::in | std::ios_base::binary);
            if (!file.is_open())
                return std::nullopt;
            return Vesk::Streams::SeekableIStream(std::move(file));
        };
    }

    ImpulseResponse load(std::string_view uri) { return loadImpulseResponse(uri, resolver(), opener()); }

    // Compares canonical paths, so links and dot-dot segments are resolved first; the weak form
    // also accepts paths that do not exist. Below the temporary folder the relative path starts
    // with a name such as "user"; elsewhere it starts with "..", or is empty when no relative path
    // can be formed. The empty check comes first because the first element is then dereferenced.
    // With nothing opened the result is true.
    bool openedOnlyInside() const
    {
        for (const auto& path : opened)
        {
            auto const relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(top.path()));
            if (relative.empty() || *relative.begin() == "..")
                return false;
        }
        return true;
    }
};

void expectStatus(const ImpulseResponse& response, Status status)
{
    EXPECT_EQ(response.status, status);
    EXPECT_STREQ(ImpulseResponse::describe(response.status), ImpulseResponse::describe(status));
    // A failed load must hand back no partial result: no channels and a rate of zero, the same as
    // a default-constructed response.
    if (status != Status::Ok)
    {
        EXPECT_TRUE(response.channels.empty());
        EXPECT_EQ(response.sampleRate, 0.0f);
    }
}

TEST(ImpulseResponse, DescribesEveryStatus)
{
    struct Row
    {
        // Raw integers instead of enumerators, so the table fixes the numeric value behind each
        // text and can also hold values such as 0xFFFFFFFF, which get the same text as 6.
        std::uint32_t status;
        const char* text;
    };
    const Row rows[] = {
        {0, "ok"},
        {1, "no response file selected"},
        {2, "response file not found"},
        {3, "unsupported response format - expected .wav or .flac"},
        {4, "only mono and stereo impulse responses are supported"},
        {5, "response file contains no audio"},
        {6, "could not decode the response file"},
        {7, "could not decode the response file"},
        {0xFFFFFFFF, "could not decode the response file"},
    };
    for (const auto& row : rows)
        EXPECT_STREQ(ImpulseResponse::describe(static_cast<Status>(row.status)), row.text) << row.status;

    const ImpulseResponse none;
    EXPECT_EQ(none.status, Status::NoFileSelected);
    EXPECT_TRUE(none.channels.empty());
    EXPECT_EQ(none.sampleRate, 0.0f);
}

// Every row of the conversion table: the samples the file holds (in the
// file's own integer domain, or as floats) and the values they load as.
TEST(ImpulseResponse, ConvertsEachSampleFormat)
{
    struct Row
    {
        const char* name;
        int format;
        int shift; // file integer << shift = libsndfile's full-scale int; -1 for float formats
        std::vector<double> stored;
        std::vector<double> loaded;
    };
    // The expected values show two scalings. 8-bit and 16-bit samples are divided by the largest
    // positive value, so 127 gives exactly 1 and -128 gives -128 / 127 = -1.007874. 24-bit and
    // 32-bit samples are divided by 2^23 and 2^31, so -8388608 gives -1 and 8388607 stays just
    // below 1. Float samples keep values beyond 1, and doubles are expected at float precision,
    // hence 0.1f.
    const Row rows[] = {
        {"u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 24, {-128, 0, 127, -1}, {-1.007874, 0.0, 1.0, -0.007874016}},
        {"16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, {-32768, 32767, 0, 16384}, {-1.0000305, 1.0, 0.0, 0.50001526}},
        {"24",
         SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         8,
         {-8388608, 8388607, 1, -4194304},
         {-1.0, 0.99999988, 1.1920929e-7, -0.5}},
        {"32",
         SF_FORMAT_WAV | SF_FORMAT_PCM_32,
         0,
         {-2147483648.0, 1073741824, -536870912, 0},
         {-1.0, 0.5, -0.25, 0.0}},
        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, -1, {0.25, -1.5, 0.1, 3.0}, {0.25, -1.5, 0.1f, 3.0}},
        {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, -1, {0.1, -0.7, 1e-30, 2.0}, {0.1f, -0.7f, 1e-30f, 2.0}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Content content;
        if (row.shift >= 0)
        {
            std::vector<int> ints;
            // Multiplies in 64 bits instead of shifting, as the stored values can be negative. The
            // results fit an int: -128 * 2^24 is exactly -2^31, and 127 * 2^24 is 2130706432.
            for (double value : row.stored)
                ints.push_back(static_cast<int>(static_cast<std::int64_t>(value) * (std::int64_t{1} << row.shift)));
            writeInts(content.user / "r.wav", row.format, 1, ints);
        }
        else
        {
            writeDoubles(content.user / "r.wav", row.format, 1, row.stored);
        }

        auto const response = content.load("user://r.wav");
        expectStatus(response, Status::Ok);
        ASSERT_EQ(response.channels.size(), 1u);
        EXPECT_EQ(response.sampleRate, 48000.0f);
        const auto& array = *response.channels[0];
        ASSERT_EQ(array.size(), row.stored.size());
        // The margin is 2e-7 up to a magnitude of 1 and grows in proportion above it, so 3.0 may
        // be off by 6e-7.
        for (std::size_t i = 0; i < row.stored.size(); ++i)
            EXPECT_NEAR(array[i], row.loaded[i], 2e-7 * std::max(1.0, std::abs(row.loaded[i]))) << "frame " << i;
    }
}

// Every status through the content root, each file written before the load;
// nothing outside the root is ever opened.
TEST(ImpulseResponse, GivesEachStatus)
{
    struct Row
    {
        const char* name;
        std::function<void(Content&)> make; // writes the fixture
        std::string uri;
        Status status;
        bool withResolver = true;
        bool withOpener = true;
    };
    auto const wav = [](const char* name, int channels, int frames)
    {
        // Captures by value, because the returned callable runs after this lambda's parameters are
        // gone.
        return [=](Content& c)
        { writeInts(c.user / name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, ramp(channels * frames)); };
    };
    auto const flac = [](const char* name, int channels, std::optional<std::uint64_t> declared = std::nullopt)
    {
        return [=](Content& c)
        {
            // The source goes beside the user root, not into it, so the root holds just the FLAC
            // file under test.
            writeInts(c.top / "source.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, ramp(channels * 3000));
            encodeFlac(c.top / "source.wav", c.user / name);
            // Tests whether a count was given, not whether it is non-zero: a declared 0 still
            // patches the header, which is how the file declaring no frames is made.
            if (declared)
                declareFlacFrames(c.user / name, *declared);
        };
    };
    auto const handMade = [](const char* name, std::uint16_t bits)
    {
        // The 60 data bytes are a whole number of samples at two or three bytes each, so the
        // 12-bit and 20-bit files have no partial sample at the end.
        return [=](Content& c)
        { writeFile(c.user / name, RiffBuilder().fmt(1, 1, 48000, bits).chunk("data", Bytes(60, 0x11)).bytes()); };
    };
    auto const bytes = [](const char* name, Bytes content)
    { return [=](Content& c) { writeFile(c.user / name, content); }; };
    auto const nothing = [](Content&) {};
    auto const directory = [](Content& c) { fs::create_directories(c.user / "dir.wav"); };
    // Opening a pipe for reading normally blocks until a writer appears, so a load that tried to
    // open this one would hang instead of failing.
    auto const fifo = [](Content& c) { ASSERT_EQ(::mkfifo((c.user / "pipe.wav").c_str(), 0600), 0); };
    // The file really exists one level above the user root, exactly where the dot-dot URIs would
    // lead. FileNotFound in those rows therefore comes from refusing the path, not from a missing
    // file.
    auto const outside = [](Content& c)
    { writeInts(c.top / "outside.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ramp(100)); };

    // The extension, compared without regard to case, picks the format, and the content does not
    // override it: valid WAV data is unsupported when named noext and fails to decode when named
    // w.flac. Several refusals are repeated without an opener, because they must hold on that path
    // as well.
    const Row rows[] = {
        {"mono wav", wav("a.wav", 1, 100), "user://a.wav", Status::Ok},
        {"stereo wav, no opener", wav("a.wav", 2, 100), "user://a.wav", Status::Ok, true, false},
        {"upper-case extension", wav("x.WAV", 1, 100), "user://x.WAV", Status::Ok},
        {"mixed-case flac", flac("x.Flac", 1), "user://x.Flac", Status::Ok},
        {"stereo flac", flac("s.flac", 2), "user://s.flac", Status::Ok},
        {"empty uri", nothing, "", Status::NoFileSelected},
        {"missing file", nothing, "user://missing.wav", Status::FileNotFound},
        {"missing file, no opener", nothing, "user://missing.wav", Status::FileNotFound, true, false},
        {"dot-dot segments", outside, "user://x/../../outside.wav", Status::FileNotFound},
        {"encoded dot-dot", outside, "user://%2e%2e/outside.wav", Status::FileNotFound},
        {"encoded dot-dot, no opener", outside, "user://%2e%2e/outside.wav", Status::FileNotFound, true, false},
        {"no resolver", wav("a.wav", 1, 100), "user://a.wav", Status::FileNotFound, false},
        {"no resolver, path text", outside, "", Status::FileNotFound, false}, // uri set below
        {"directory", directory, "user://dir.wav", Status::FileNotFound},
        {"directory, no opener", directory, "user://dir.wav", Status::FileNotFound, true, false},
        {"fifo", fifo, "user://pipe.wav", Status::FileNotFound},
        {"fifo, no opener", fifo, "user://pipe.wav", Status::FileNotFound, true, false},
        {"aiff", bytes("a.aiff", Bytes(64, 0)), "user://a.aiff", Status::UnsupportedFormat},
        {"no extension", wav("noext", 1, 100), "user://noext", Status::UnsupportedFormat},
        {"three channels", wav("three.wav", 3, 100), "user://three.wav", Status::UnsupportedChannelCount},
        {"header without frames", wav("empty.wav", 1, 0), "user://empty.wav", Status::NoAudio},
        {"flac declaring no frames", flac("zero.flac", 1, 0), "user://zero.flac", Status::NoAudio},
        {"12-bit wav", handMade("b12.wav", 12), "user://b12.wav", Status::DecodeFailed},
        {"20-bit wav", handMade("b20.wav", 20), "user://b20.wav", Status::DecodeFailed},
        {"not a wav", bytes("junk.wav", Bytes(200, 0x5A)), "user://junk.wav", Status::DecodeFailed},
        {"not a flac", bytes("junk.flac", Bytes(200, 0x5A)), "user://junk.flac", Status::DecodeFailed},
        {"wav data in a .flac", wav("w.flac", 1, 100), "user://w.flac", Status::DecodeFailed},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new folder and new counters for each row, so no file or recorded path carries over.
        Content content;
        row.make(content);
        std::string uri = row.uri;
        // The path is known only once Content exists, so the table leaves it empty. The row for an
        // empty URI has a resolver and keeps its empty text.
        if (uri.empty() && !row.withResolver)
            uri = (content.top / "outside.wav").string(); // an existing file named by its path
        auto const response = loadImpulseResponse(uri, row.withResolver ? content.resolver() : nullptr,
                                                  row.withOpener ? content.opener() : nullptr);
        expectStatus(response, row.status);
        EXPECT_TRUE(content.openedOnlyInside());
        if (row.status == Status::Ok)
        {
            // With an opener the file is opened exactly once, with no separate probe. Without one
            // the recorder was not passed in, so its list stays empty.
            EXPECT_EQ(content.opened.size(), row.withOpener ? 1u : 0u);
        }
        if (row.status == Status::NoFileSelected)
        {
            // An empty URI has to be settled before the resolver is consulted.
            EXPECT_EQ(content.resolverCalls, 0);
        }
        if (row.status == Status::FileNotFound || row.status == Status::UnsupportedFormat)
        {
            EXPECT_TRUE(content.opened.empty()); // refused before anything was opened
        }
    }
}

TEST(ImpulseResponse, ResolverThatThrowsFindsNothing)
{
    Content content;
    writeInts(content.user / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ramp(10));
    EngineContext::PathResolver const refusing = [](std::string_view) -> boost::filesystem::path
    { throw std::runtime_error("refused"); };
    // The URI text is an existing file's path: it is never tried as one.
    expectStatus(loadImpulseResponse((content.user / "a.wav").string(), refusing, content.opener()),
                 Status::FileNotFound);
    EXPECT_TRUE(content.opened.empty());
}

// Unlike an exception from the resolver, which becomes FileNotFound, one from the opener passes
// through to the caller. The file exists and resolves, so the opener is reached.
TEST(ImpulseResponse, ExceptionFromOpenerLeaves)
{
    Content content;
    writeInts(content.user / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ramp(10));
    EngineContext::StreamOpener const throwing =
        [](const boost::filesystem::path&) -> std::optional<Vesk::Streams::SeekableIStream>
    { throw std::runtime_error("opener failed"); };
    EXPECT_THROW(loadImpulseResponse("user://a.wav", content.resolver(), throwing), std::runtime_error);
}

// Stereo at 44.1 kHz and FLAC: channels in file order, samples as libsndfile
// reads them (full scale 2^31), the rate reported and nothing resampled.
TEST(ImpulseResponse, LoadsChannelsAsLibsndfileReadsThem)
{
    struct Row
    {
        const char* name;
        int rate;
        bool flac;
    };
    for (const Row& row :
         {Row{"wav 44.1 kHz", 44100, false}, Row{"flac 44.1 kHz", 44100, true}, Row{"flac 48 kHz", 48000, true}})
    {
        SCOPED_TRACE(row.name);
        Content content;
        // 5000 frames split into 2048, 2048 and a short last piece of 904, so piece boundaries and
        // the remainder are both covered.
        constexpr int frames = 5000; // more than two 2048-frame pieces
        auto const wavPath = content.user / "st.wav";
        ASSERT_TRUE(writeWithSndfile(wavPath, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, frames, row.rate));
        // Read from the WAV file even in the FLAC rows: the encoding is lossless, so both files
        // must give the same samples.
        auto const reference = samplesWithSndfile(wavPath);
        if (row.flac)
            encodeFlac(wavPath, content.user / "st.flac");
        auto const response = content.load(row.flac ? "user://st.flac" : "user://st.wav");
        expectStatus(response, Status::Ok);
        EXPECT_EQ(response.sampleRate, static_cast<float>(row.rate));
        ASSERT_EQ(response.channels.size(), 2u);
        for (std::size_t c = 0; c < 2; ++c)
        {
            const auto& array = *response.channels[c];
            ASSERT_EQ(array.size(), static_cast<std::size_t>(frames));
            // Exact equality is possible because a 24-bit sample fits a float's significand and
            // scaling by 2^-31 changes only the exponent. The reference is interleaved, so frame 3
            // of channel 1 is at index 7.
            for (std::size_t i = 0; i < array.size(); ++i)
                ASSERT_EQ(array[i], static_cast<double>(static_cast<float>(reference[i * 2 + c]) * 0x1p-31f))
                    << "channel " << c << " frame " << i;
        }
    }
}

TEST(ImpulseResponse, FileCutShortGivesTheFramesItHolds)
{
    Content content;
    auto const path = content.user / "cut.wav";
    writeInts(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, ramp(2 * 3000));
    Bytes bytes = readFile(path);
    // A frame is 4 bytes, two 16-bit samples. Of 12000 data bytes 7998 remain, which is 1999 whole
    // frames and 2 bytes; the incomplete frame must be dropped although its first sample is
    // present. The header still declares 3000 frames.
    bytes.erase(bytes.end() - (4 * 1000 + 2), bytes.end()); // a thousand frames and half of one missing
    writeFile(path, bytes);

    auto const response = content.load("user://cut.wav");
    expectStatus(response, Status::Ok);
    ASSERT_EQ(response.channels.size(), 2u);
    auto const full = ramp(2 * 3000);
    for (std::size_t c = 0; c < 2; ++c)
    {
        const auto& array = *response.channels[c];
        EXPECT_EQ(array.size(), 1999u);
        // Dividing by 65536 restores the 16-bit value exactly, and the division by 32767 is done
        // in float to match the loaded sample bit for bit. The first sample is -30000 / 32767,
        // about -0.9156.
        for (std::size_t i = 0; i < array.size(); ++i)
            ASSERT_EQ(array[i], static_cast<double>(static_cast<float>(full[i * 2 + c] / 65536) / 32767.0f));
    }
}

// A FLAC header can declare any length: beyond the maximum nothing is sized
// (an allocation of the declared 2^36 frames would end the sanitized run).
TEST(ImpulseResponse, RefusesDeclaredLengthBeyondMaximum)
{
    // The first length above the limit and the largest the 36-bit field can hold. The files
    // contain just 100 frames, so the refusal can rest on the declared length alone.
    for (std::uint64_t declared : {Vesk::Engine::maxImpulseResponseFrames + 1, (std::uint64_t{1} << 36) - 1})
    {
        Content content;
        writeInts(content.top / "source.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, ramp(2 * 100));
        encodeFlac(content.top / "source.wav", content.user / "long.flac");
        declareFlacFrames(content.user / "long.flac", declared);
        // Has to exist before the load to catch its warning, which must appear exactly once and
        // name the declared length.
        Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
        expectStatus(content.load("user://long.flac"), Status::DecodeFailed);
        EXPECT_EQ(log.count("WARN: impulse response declares " + std::to_string(declared) + " frames"), 1u)
            << log.text();
    }
    Content content;
    writeInts(content.top / "source.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, ramp(100));
    encodeFlac(content.top / "source.wav", content.user / "max.flac");
    // The limit itself is allowed. The result then has the 100 frames that were decoded, not the
    // declared number, so the channel size must follow the decoded audio.
    declareFlacFrames(content.user / "max.flac", Vesk::Engine::maxImpulseResponseFrames);
    auto const response = content.load("user://max.flac"); // at the maximum: what the file holds
    expectStatus(response, Status::Ok);
    EXPECT_EQ(response.channels.at(0)->size(), 100u);
}
} // namespace
