/*
 * Exercises SampleFileLoader against WAV and FLAC files that each test writes into its own
 * temporary directory. Scanning must sort a location into a status and give metadata, write time
 * and identity for usable files. Decoding, through an open handle or in one call, is compared with
 * the frames referenceFrames yields for the same file. Further tests read near the end, out of
 * order, after closeStream and after the file was rewritten. The last ones cover error texts, the
 * identity comparison behind sampleHasBeenModifiedSince and the ordering of SampleLocation.
 */
#include "SampleManagement/SampleLoader.h"

#include "SampleManagement/Testing/SampleFixtures.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vesk::SampleManagement
{
namespace
{
using namespace testing;
using Status = ScanResult::ResultStatus;
using Region = ScannedAudioMetadata::Region;

SampleLocation at(const std::filesystem::path& path) { return SampleLocation::fromFilePath(path.string()); }

// Wraps the vector without copying, so it must keep its storage for as long as the view is used.
// The frame count is samples per channel: 8192 samples with 2 channels make 4096 frames. channels
// must not be zero, since it divides.
Audio::InterleavedBufferView<float> viewOf(std::vector<float>& samples, std::uint64_t channels)
{
    return {Audio::DynamicChannelsTag{channels}, samples.size() / channels, samples.data()};
}

// Boost returns a std::time_t in whole seconds, which compares directly with the scan's
// lastWriteTime; std::filesystem would return its own clock's time point.
std::time_t modificationTimeOf(const std::filesystem::path& path)
{
    return boost::filesystem::last_write_time(boost::filesystem::path(path.string()));
}

// A RIFF file of 16 frames whose "fmt " names a format outside the
// conversion table.
std::filesystem::path handMadeWav(const std::filesystem::path& path, std::uint16_t tag, std::uint16_t bits)
{
    RiffBuilder riff;
    // Bits are rounded up to whole bytes per sample, so 20 bits take 3 bytes and the mono data
    // chunk holds 48 bytes for its 16 frames.
    riff.fmt(tag, 1, 48000, bits).chunk("data", Bytes(16 * ((bits + 7) / 8), 0x11));
    writeFile(path, riff.bytes());
    return path;
}

TEST(SampleFileLoader, ScanGivesEveryStatusWithMetadataOnlyForOk)
{
    Morvel::Testing::TemporaryDirectory dir;
    // Value initialisation clears the fields not set below, so the instrument carries just the two
    // loops.
    SF_INSTRUMENT loops{};
    loops.loop_count = 2;
    loops.loops[0] = {SF_LOOP_FORWARD, 1000, 5000, 0};
    loops.loops[1] = {SF_LOOP_FORWARD, 6000, 9000, 0};
    const auto looped = wavFile(dir / "looped.wav", SF_FORMAT_PCM_16, 1, 12000, 48000, &loops);
    std::vector<Region> storedLoops;
    // The expected regions come from the smpl chunk as written to disk, not from the numbers
    // above, so the test follows whatever end convention the file really stores.
    for (const auto& [start, end] : smplLoopsInBytes(readFile(looped)))
        storedLoops.push_back({start, end});
    // Without this check an empty list would turn the loop row below into one that expects no
    // regions, and it could pass without testing loops.
    ASSERT_EQ(storedLoops.size(), 2u);

    // The folder has a supported extension, so a refusal has to come from its not being a regular
    // file.
    std::filesystem::create_directories(dir / "folder.wav");
    // Seven bytes end inside the RIFF header's four-byte size field, while the extension still
    // leads to the WAV reader.
    writeFile(dir / "malformed.wav", Bytes{'R', 'I', 'F', 'F', 1, 2, 3});
    writeFile(dir / "malformed.flac", Bytes{'f', 'L', 'a', 'C', 0, 0});

    struct Row
    {
        const char* name;
        // Called in the loop, so a row's file is written just before it is scanned. The lambdas
        // capture dir, loops and looped by reference; all of them outlive the rows.
        std::function<SampleLocation()> make;
        Status status;
        // Rows with a status other than Ok keep these defaults, because the loop leaves them
        // before metadata is compared. For an Ok row an empty regions list is a real expectation:
        // no loops.
        std::uint64_t frames = 0;
        std::uint32_t channels = 0;
        std::vector<Region> regions = {};
    };
    // The .aif row has content written by wavFile and is still Unsupported, so the extension alone
    // can refuse a file. The looped FLAC receives the same instrument as the looped WAV, yet its
    // scan must report no regions.
    const std::vector<Row> rows = {
        {"48 kHz WAV", [&] { return at(wavFile(dir / "a.wav", SF_FORMAT_PCM_16, 2, 1000)); }, Status::Ok, 1000, 2},
        {"48 kHz FLAC", [&] { return at(flacFile(dir / "a.flac", SF_FORMAT_PCM_24, 1, 1500)); }, Status::Ok, 1500, 1},
        {"44.1 kHz WAV", [&] { return at(wavFile(dir / "b.wav", SF_FORMAT_PCM_16, 1, 100, 44100)); },
         Status::Unsupported},
        {"96 kHz FLAC", [&] { return at(flacFile(dir / "b.flac", SF_FORMAT_PCM_16, 1, 100, 96000)); },
         Status::Unsupported},
        {"upper-case .WAV", [&] { return at(wavFile(dir / "C.WAV", SF_FORMAT_PCM_16, 1, 10)); }, Status::Ok, 10, 1},
        {"mixed-case .Flac", [&] { return at(flacFile(dir / "c.Flac", SF_FORMAT_PCM_16, 2, 20)); }, Status::Ok, 20, 2},
        {".aif", [&] { return at(wavFile(dir / "d.aif", SF_FORMAT_PCM_16, 1, 10)); }, Status::Unsupported},
        {"missing file", [&] { return at(dir / "missing.wav"); }, Status::NotFound},
        {"folder named .wav", [&] { return at(dir / "folder.wav"); }, Status::NotFound},
        {"malformed WAV", [&] { return at(dir / "malformed.wav"); }, Status::ReadError},
        {"malformed FLAC", [&] { return at(dir / "malformed.flac"); }, Status::ReadError},
        {"URI", [] { return SampleLocation::fromUri("factory://db/a.wav"); }, Status::NotFound},
        {"A-law WAV", [&] { return at(wavFile(dir / "alaw.wav", SF_FORMAT_ALAW, 1, 100)); }, Status::Unsupported},
        {"mu-law WAV", [&] { return at(wavFile(dir / "ulaw.wav", SF_FORMAT_ULAW, 1, 100)); }, Status::Unsupported},
        {"IMA ADPCM WAV", [&] { return at(wavFile(dir / "ima.wav", SF_FORMAT_IMA_ADPCM, 1, 1000)); },
         Status::Unsupported},
        {"20-bit PCM WAV", [&] { return at(handMadeWav(dir / "pcm20.wav", 1, 20)); }, Status::Unsupported},
        {"16-bit float WAV", [&] { return at(handMadeWav(dir / "float16.wav", 3, 16)); }, Status::Unsupported},
        {"smpl loops in order", [&] { return at(looped); }, Status::Ok, 12000, 1, storedLoops},
        {"FLAC with a riff block", [&] { return at(flacFile(dir / "looped.flac", SF_FORMAT_PCM_16, 1, 12000, 48000,
                                                             &loops)); },
         Status::Ok, 12000, 1},
    };
    const SampleFileLoader loader;
    for (const Row& row : rows)
    {
        // Must come before the scan, since make writes the file in most rows.
        const SampleLocation location = row.make();
        const ScanResult scan = loader.scanLocation(location);
        EXPECT_EQ(scan.status, row.status) << row.name;
        if (row.status != Status::Ok)
        {
            // A failed scan must leave all three optionals empty, so a caller cannot pick up
            // partial results.
            EXPECT_FALSE(scan.metadata) << row.name;
            EXPECT_FALSE(scan.lastWriteTime) << row.name;
            EXPECT_FALSE(scan.identity) << row.name;
            continue;
        }
        // The optionals are dereferenced below, so this has to be an ASSERT, which ends the test,
        // and not an EXPECT, which would go on.
        ASSERT_TRUE(scan.metadata && scan.lastWriteTime && scan.identity) << row.name;
        EXPECT_EQ(*scan.metadata, (ScannedAudioMetadata{row.frames, row.channels, 48000.0f, row.regions})) << row.name;
        EXPECT_EQ(*scan.lastWriteTime, modificationTimeOf(location.filePath()->string())) << row.name;
        // The two times must agree on the seconds; the identity additionally carries nanoseconds.
        EXPECT_EQ(scan.identity->modified.seconds, *scan.lastWriteTime) << row.name;
        EXPECT_EQ(scan.identity->size,
                  static_cast<std::int64_t>(std::filesystem::file_size(location.filePath()->string())))
            << row.name;
    }
}

TEST(SampleFileLoader, ConversionsMatchLibsndfileTimesTheFactorsBitForBit)
{
    Morvel::Testing::TemporaryDirectory dir;
    struct Row
    {
        const char* name;
        std::filesystem::path file;
        // Left empty where no value is quoted; the comparison with the reference still runs for
        // those rows.
        std::optional<float> first; // the quoted value of the first sample (the noise's minimum)
        std::optional<float> second; // and of the second (its maximum)
    };
    // The quoted minimum shows the scale in use. 8-bit WAV gives -128/127 = -1.007874 and 16-bit
    // WAV -32768/32767 = -1.0000305, so their maximum lands on exactly 1.0. 16-bit FLAC gives
    // -32768/32768 = -1.0, so the same bit depth scales differently in the two containers.
    const std::vector<Row> rows = {
        {"8-bit", wavFile(dir / "u8.wav", SF_FORMAT_PCM_U8, 2, 3000), -1.007874f, 1.0f},
        {"16-bit", wavFile(dir / "s16.wav", SF_FORMAT_PCM_16, 2, 3000), -1.0000305f, 1.0f},
        {"24-bit", wavFile(dir / "s24.wav", SF_FORMAT_PCM_24, 2, 3000), -1.0f, std::nullopt},
        {"32-bit", wavFile(dir / "s32.wav", SF_FORMAT_PCM_32, 2, 3000), -1.0f, std::nullopt},
        {"32-bit float", wavFile(dir / "f32.wav", SF_FORMAT_FLOAT, 2, 3000), std::nullopt, std::nullopt},
        {"64-bit float", wavFile(dir / "f64.wav", SF_FORMAT_DOUBLE, 2, 3000), std::nullopt, std::nullopt},
        {"FLAC 16-bit", flacFile(dir / "s16.flac", SF_FORMAT_PCM_16, 2, 5000), -1.0f, std::nullopt},
        {"FLAC 24-bit", flacFile(dir / "s24.flac", SF_FORMAT_PCM_24, 1, 5000), -1.0f, std::nullopt},
    };
    const SampleFileLoader loader;
    for (const Row& row : rows)
    {
        const std::vector<float> expected = referenceFrames(row.file);
        DecoderHandle handle = loader.openLocation(at(row.file));
        const std::uint64_t channels = handle.channels();
        std::vector<float> viaHandle(expected.size());
        // expected counts samples while read returns frames: 3000 stereo frames are 6000 samples,
        // and 6000 / 2 gives 3000 back.
        EXPECT_EQ(handle.read(viewOf(viaHandle, channels), 0), expected.size() / channels) << row.name;
        // A separate buffer, so the one-shot load cannot pass on samples the handle has left
        // behind.
        std::vector<float> viaOneShot(expected.size());
        EXPECT_EQ(loader.loadPartFromLocation(at(row.file), viewOf(viaOneShot, channels), 0),
                  expected.size() / channels)
            << row.name;
        // Compares bytes, not values: a difference in the last bit, or 0.0 against -0.0, fails
        // here.
        EXPECT_EQ(std::memcmp(viaHandle.data(), expected.data(), expected.size() * sizeof(float)), 0) << row.name;
        EXPECT_EQ(std::memcmp(viaOneShot.data(), expected.data(), expected.size() * sizeof(float)), 0) << row.name;
        if (row.first)
        {
            // The quoted decimals are rounded, so they are compared within a few units in the last
            // place.
            EXPECT_FLOAT_EQ(viaHandle[0], *row.first) << row.name;
        }
        if (row.second)
        {
            EXPECT_FLOAT_EQ(viaHandle[1], *row.second) << row.name;
        }
    }

    // These files have a known extension but a sample format the conversion refuses, each with its
    // own message.
    const std::vector<std::pair<std::filesystem::path, std::string>> refused = {
        {handMadeWav(dir / "pcm12.wav", 1, 12), "invalid integer bit depth!"},
        {handMadeWav(dir / "float16.wav", 3, 16), "invalid float bit depth!"},
        {handMadeWav(dir / "alaw.wav", 6, 8), "UNREACHABLE: Unimplemented WAV format"},
    };
    for (const auto& [file, text] : refused)
    {
        // Sixteen mono frames, as many as handMadeWav stores. The 7.0f filling reveals a write to
        // the view.
        std::vector<float> out(16, 7.0f);
        EXPECT_EQ(errorOf([&] { loader.loadPartFromLocation(at(file), viewOf(out, 1), 0); }), text) << file;
        // Opening stands outside errorOf on purpose: it must succeed for these files, and the
        // refusal comes with the first read.
        DecoderHandle handle = loader.openLocation(at(file));
        EXPECT_EQ(errorOf([&] { handle.read(viewOf(out, 1), 0); }), text) << file;
        EXPECT_EQ(out, std::vector<float>(16, 7.0f)) << "the format is checked before reading";
    }
}

TEST(SampleFileLoader, AReadNearTheEndDeliversWhatExistsAndLeavesTheRestOfTheView)
{
    Morvel::Testing::TemporaryDirectory dir;
    const SampleFileLoader loader;
    for (const auto& file : {wavFile(dir / "end.wav", SF_FORMAT_PCM_16, 2, 12000),
                             flacFile(dir / "end.flac", SF_FORMAT_PCM_16, 2, 12000)})
    {
        const std::vector<float> expected = referenceFrames(file);
        DecoderHandle handle = loader.openLocation(at(file));
        // Room for 4096 stereo frames, filled with a marker value so that untouched samples can be
        // told from decoded silence.
        std::vector<float> out(4096 * 2, 7.0f);
        // 12000 - 10000 leaves 2000 frames, which is 4000 samples in the view, and they start at
        // sample 20000 of the reference.
        ASSERT_EQ(handle.read(viewOf(out, 2), 10000), 2000u) << file;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4000, expected.begin() + 20000)) << file;
        EXPECT_TRUE(std::all_of(out.begin() + 4000, out.end(), [](float v) { return v == 7.0f; })) << file;

        // A mono view on a stereo file is refused by returning zero frames, not by an exception,
        // and the view stays as it was.
        std::vector<float> wrongChannels(10, 7.0f);
        EXPECT_EQ(handle.read(viewOf(wrongChannels, 1), 0), 0u);
        // One frame past the end is no error either; it delivers nothing.
        EXPECT_EQ(handle.read(viewOf(out, 2), 12001), 0u);
        EXPECT_EQ(wrongChannels, std::vector<float>(10, 7.0f));
    }
}

TEST(SampleFileLoader, ClosingTheStreamBetweenReadsChangesNothing)
{
    Morvel::Testing::TemporaryDirectory dir;
    const SampleFileLoader loader;
    for (const auto& file : {wavFile(dir / "close.wav", SF_FORMAT_PCM_24, 2, 20000),
                             flacFile(dir / "close.flac", SF_FORMAT_PCM_24, 2, 20000)})
    {
        const std::vector<float> expected = referenceFrames(file);
        DecoderHandle handle = loader.openLocation(at(file));
        // No start equals the end of the previous read, so each one has to find its position anew:
        // 0 to 2500 is followed by 5000, and 5000 to 7500 by 3000.
        for (const std::uint64_t start : {0u, 5000u, 3000u, 17000u, 9999u})
        {
            // Also called before the first read, so closing a handle that has not read yet must do
            // no harm.
            handle.closeStream();
            std::vector<float> out(2500 * 2);
            const std::uint64_t got = handle.read(viewOf(out, 2), start);
            // The largest start, 17000, still leaves 3000 frames, so each read here is a full
            // 2500.
            ASSERT_EQ(got, std::min<std::uint64_t>(2500, 20000 - start));
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got * 2),
                                   expected.begin() + static_cast<std::ptrdiff_t>(start * 2)))
                << file << " from " << start;
        }
    }
}

// Reads that continue one another, jump back, stop short of a block's end,
// run into the file's end or follow a closed stream: every one delivers the
// frames libsndfile reads there.
TEST(SampleFileLoader, ContinuingAndJumpingReadsMatchLibsndfile)
{
    Morvel::Testing::TemporaryDirectory dir;
    const SampleFileLoader loader;
    constexpr std::uint64_t total = 30000;
    for (const auto& file : {wavFile(dir / "walk.wav", SF_FORMAT_PCM_24, 2, int(total)),
                             flacFile(dir / "walk.flac", SF_FORMAT_PCM_24, 2, int(total))})
    {
        const std::vector<float> expected = referenceFrames(file);
        DecoderHandle handle = loader.openLocation(at(file));
        struct Step
        {
            std::uint64_t start;
            std::uint64_t frames;
            bool closeBefore;
        };
        // The first six steps continue one another: 0 + 1000 = 1000, 1000 + 3096 = 4096, and so on
        // up to 17289, with a closed stream before 9097. Then come jumps back to 2000 and 29000, a
        // read cut short at 25000, two starts exactly at the end, and one read, 29500 + 500, that
        // finishes exactly there.
        const std::vector<Step> steps = {
            {0, 1000, false},     {1000, 3096, false},  {4096, 5000, false}, {9096, 1, false},
            {9097, 8192, true},   {17289, 8192, false}, {2000, 700, false},  {2700, 700, false},
            {25000, 8192, false}, {30000, 100, false},  {29000, 500, false}, {29500, 500, true},
            {30000, 10, false},   {100, 50, false},
        };
        for (const Step& step : steps)
        {
            if (step.closeBefore)
                handle.closeStream();
            std::vector<float> out(step.frames * 2, 7.0f);
            // The inner min keeps the unsigned subtraction from wrapping for a start past the end.
            // From 25000 a request for 8192 frames gives 30000 - 25000 = 5000, and from 30000 it
            // gives 0.
            const std::uint64_t want = std::min(step.frames, total - std::min(step.start, total));
            ASSERT_EQ(handle.read(viewOf(out, 2), step.start), want) << file << " from " << step.start;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want * 2),
                                   expected.begin() + static_cast<std::ptrdiff_t>(step.start * 2)))
                << file << " from " << step.start;
        }
    }
}

TEST(SampleFileLoader, ARewrittenFileReadsAsZeroFramesAndZeros)
{
    Morvel::Testing::TemporaryDirectory dir;
    const SampleFileLoader loader;
    for (const char* name : {"rewritten.wav", "rewritten.flac"})
    {
        const auto file = dir / name;
        const bool flac = std::string(name).ends_with(".flac");
        // Writes to the same path both times. The seed varies the noise, and the differing frame
        // count changes the WAV's size, so the change does not depend on the clock's resolution.
        const auto write = [&](int frames, unsigned seed) {
            flac ? flacFile(file, SF_FORMAT_PCM_16, 1, frames, 48000, nullptr, seed)
                 : wavFile(file, SF_FORMAT_PCM_16, 1, frames, 48000, nullptr, seed);
        };
        write(8000, 1);
        DecoderHandle handle = loader.openLocation(at(file));
        std::vector<float> out(1000, 7.0f);
        ASSERT_EQ(handle.read(viewOf(out, 1), 0), 1000u);
        // The stream is closed before the file is replaced, so the next read cannot simply go on
        // with the one already open.
        handle.closeStream();
        write(9000, 2);
        // Refilled with the marker so that the zeros expected below must have been written by the
        // read itself.
        out.assign(1000, 7.0f);
        // Unlike a read past the end, which leaves the view alone, a read from a changed file
        // returns zero frames and also clears the view.
        EXPECT_EQ(handle.read(viewOf(out, 1), 1000), 0u) << name << ": continuing the read before the change";
        EXPECT_EQ(out, std::vector<float>(1000, 0.0f)) << name;
        out.assign(1000, 7.0f);
        EXPECT_EQ(handle.read(viewOf(out, 1), 2000), 0u) << name;
        EXPECT_EQ(out, std::vector<float>(1000, 0.0f)) << name;
        // The very start, which was readable before the rewrite, is refused as well.
        EXPECT_EQ(handle.read(viewOf(out, 1), 0), 0u) << name;
    }
}

TEST(SampleFileLoader, RefusalsCarryTheirExactTexts)
{
    Morvel::Testing::TemporaryDirectory dir;
    const SampleFileLoader loader;
    // Valid samples under an extension the loader does not accept, so the name is what gets
    // refused.
    const auto aif = wavFile(dir / "a.aif", SF_FORMAT_PCM_16, 1, 10);
    std::vector<float> out(10);
    const SampleLocation uri = SampleLocation::fromUri("user://library/a.wav");
    EXPECT_EQ(errorOf([&] { loader.openLocation(uri); }), "Unresolved file location");
    EXPECT_EQ(errorOf([&] { loader.loadPartFromLocation(uri, viewOf(out, 1), 0); }), "Unresolved file location");
    // The two entry points word this refusal differently, whereas an unresolved URI gives the same
    // text in both.
    EXPECT_EQ(errorOf([&] { loader.openLocation(at(aif)); }), "unknown format");
    EXPECT_EQ(errorOf([&] { loader.loadPartFromLocation(at(aif), viewOf(out, 1), 0); }), "Unknown file format!");
}

// A file is unchanged only while every part of the identity its scan saw
// still holds: a nanosecond, a changed size, inode or change time all count.
TEST(SampleFileLoader, ModifiedSinceComparesTheWholeIdentity)
{
    Morvel::Testing::TemporaryDirectory dir;
    const SampleFileLoader loader;
    const auto file = wavFile(dir / "t.wav", SF_FORMAT_PCM_16, 1, 10);
    const std::optional<FileIdentity> scanned = loader.scanLocation(at(file)).identity;
    ASSERT_TRUE(scanned);
    struct Row
    {
        const char* name;
        // Alters one field of a copied identity while the file stays untouched, so a true result
        // shows that this field takes part in the comparison.
        std::function<void(FileIdentity&)> change;
        bool modified;
    };
    // An earlier time counts as modified too: the check is for equality, not for a newer file.
    const std::vector<Row> rows = {
        {"unchanged", [](FileIdentity&) {}, false},
        {"a nanosecond later", [](FileIdentity& i) { ++i.modified.nanoseconds; }, true},
        {"a second earlier", [](FileIdentity& i) { --i.modified.seconds; }, true},
        {"other size", [](FileIdentity& i) { ++i.size; }, true},
        {"other inode", [](FileIdentity& i) { ++i.inode; }, true},
        {"other device", [](FileIdentity& i) { ++i.device; }, true},
        {"other change time", [](FileIdentity& i) { ++i.changed.nanoseconds; }, true},
    };
    for (const Row& row : rows)
    {
        // A fresh copy for each row, so that changes do not add up and hide which field was
        // noticed.
        FileIdentity identity = *scanned;
        row.change(identity);
        EXPECT_EQ(loader.sampleHasBeenModifiedSince(at(file), identity), row.modified) << row.name;
    }
    // Where no current identity can be obtained, as for a missing file or a URI, the answer is
    // modified.
    EXPECT_TRUE(loader.sampleHasBeenModifiedSince(at(dir / "missing.wav"), *scanned));
    EXPECT_TRUE(loader.sampleHasBeenModifiedSince(SampleLocation::fromUri("factory://db/t.wav"), *scanned));
}

TEST(SampleLocation, PathsOrderBeforeUrisAndUrisByteWise)
{
    // Each location orders strictly before the next.
    const std::vector<SampleLocation> ascending = {
        SampleLocation::fromFilePath(std::string("/a/b.wav")),
        SampleLocation::fromFilePath(std::string("/a/c.wav")),
        SampleLocation::fromFilePath(std::string("/b.wav")),
        SampleLocation::fromUri("factory://db/a"),
        SampleLocation::fromUri("factory://db/ab"),
        SampleLocation::fromUri("user://x"),
    };
    // Checking all ordered pairs, equal indices included, also shows that no location is less than
    // itself and that no pair is less in both directions.
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j)
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
    EXPECT_EQ(SampleLocation::fromUri("factory://db/a"), SampleLocation::fromUri("factory://db/a"));
    // The same text as a path and as a URI gives two different locations.
    EXPECT_NE(SampleLocation::fromUri("/a/b.wav"), SampleLocation::fromFilePath(std::string("/a/b.wav")));
}
} // namespace
} // namespace Vesk::SampleManagement
