/*
 * Checks that a stream which lets go of its file between reads goes on at the same position with
 * the same bytes, and that it gives up for good once the file is no longer the one it read. The
 * tests mostly work on real files in a temporary directory: they read, detach, change the file and
 * read again. An empty result can mean the end, a refusal or an error, so isInvalidated() and
 * failed() tell these apart where it matters.
 */
#include "SampleManagement/DetachableIstream.h"

#include "Codecs/WavDecoder.h"

#include "Morvel/Testing/TemporaryDirectory.h"
#include "SampleManagement/Testing/FileStatusChanges.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace Vesk::SampleManagement;
using namespace Vesk::SampleManagement::loader_detail;
using namespace Vesk::SampleManagement::testing;

namespace
{
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    // Rewrites an existing file in place, so the path still names the same file. The temporary
    // stream closes at the end of the statement, before a test looks at the result.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readSome(DetachableIstream& stream, std::size_t n)
{
    std::string out(n, '\0');
    out.resize(stream.read(out.data(), n));
    return out;
}

// Installs test doubles of the system calls for one test.
class ScopedFileSystemCalls
{
public:
    // The destructor puts the former calls back, also when an ASSERT returns early. A null member
    // leaves that call real.
    explicit ScopedFileSystemCalls(const FileSystemCalls& calls) : previous_(setFileSystemCalls(calls)) {}
    ~ScopedFileSystemCalls() { setFileSystemCalls(previous_); }

private:
    FileSystemCalls previous_;
};

int preadCalls = 0;
// Fails calls 0, 2, 4 and so on with EINTR and gives at most 1000 bytes on the others, so a reader
// must both retry and go on after a short read. The counter is global: reset it before use, so
// that the first call is an interrupted one.
ssize_t interruptedEveryOtherCall(int descriptor, void* buffer, std::size_t count, off_t offset)
{
    if (preadCalls++ % 2 == 0)
    {
        errno = EINTR;
        return -1;
    }
    return ::pread(descriptor, buffer, std::min<std::size_t>(count, 1000), offset);
}
ssize_t failingRead(int, void*, std::size_t, off_t)
{
    errno = EIO;
    return -1;
}
std::optional<FileIdentity> unreadableTime(const boost::filesystem::path&) { return std::nullopt; }
} // namespace

// Reading with detaches in between gives the file's bytes, and the position
// survives the detach.
TEST(DetachableIstream, keepsBytesAndPositionAcrossDetaches)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = dir / "sample.bin";
    const std::string content = randomBytes(300000, 3);
    writeFile(path, content);

    auto stream = DetachableIstream::create(path.string());
    EXPECT_EQ(stream->size(), 300000);
    std::string read;
    std::mt19937 random(5);
    while (read.size() < content.size())
    {
        // About half the reads are small, up to 199 bytes, and the rest go up to 69999, so
        // detaches follow short and long reads alike. A length of 0 can occur and only adds a
        // detach.
        const std::size_t n = random() % 2 == 0 ? random() % 200 : random() % 70000;
        read += readSome(*stream, n);
        const long long position = stream->tell();
        stream->detach();
        EXPECT_FALSE(stream->isAttached());
        EXPECT_EQ(stream->tell(), position);
    }
    EXPECT_TRUE(read == content);
    EXPECT_EQ(readSome(*stream, 10), "");

    ASSERT_TRUE(stream->seek(-10, std::ios_base::end));
    stream->detach();
    // The seek came before the detach, so the sought position must survive it, not just one
    // reached by reading.
    EXPECT_EQ(readSome(*stream, 100), content.substr(content.size() - 10));
}

TEST(DetachableIstream, refusesAChangedFileForGood)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = dir / "sample.bin";
    const std::string content = randomBytes(1000, 1);
    writeFile(path, content);
    setModificationTime(path, 1000000);

    struct Case
    {
        const char* name;
        std::function<void()> change;
        bool readable;
    };
    // The half second shows that comparing whole seconds is not enough, and the renamed file that
    // equal size and time are not enough either.
    const Case cases[] = {
        {"untouched", [] {}, true},
        {"other size", [&] { writeFile(path, content + "x"); }, false},
        {"same size, other time", [&] { setModificationTime(path, 2000000); }, false},
        {"same size, half a second later in the same second",
         [&] { setModificationTime(path, 1000000, 500000000); }, false},
        {"same size and time, another file renamed over it",
         [&] {
             const auto other = dir / "other.bin";
             writeFile(other, randomBytes(1000, 9));
             setModificationTime(other, 1000000);
             std::filesystem::rename(other, path);
         },
         false},
        {"removed", [&] { std::filesystem::remove(path); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(path, content);
        setModificationTime(path, 1000000);
        auto stream = DetachableIstream::create(path.string());
        EXPECT_EQ(readSome(*stream, 10), content.substr(0, 10));
        stream->detach();
        c.change();
        EXPECT_EQ(readSome(*stream, 10), c.readable ? content.substr(10, 10) : "");
        EXPECT_EQ(stream->isInvalidated(), !c.readable);

        // Putting the original back does not revive a refused stream.
        if (c.readable)
            continue;
        // The file has its old size, bytes and time again, and the detach makes the next read
        // attach anew. The refusal must hold all the same, though seeking still succeeds.
        writeFile(path, content);
        setModificationTime(path, 1000000);
        stream->detach();
        ASSERT_TRUE(stream->seek(0, std::ios_base::beg));
        EXPECT_EQ(readSome(*stream, 5), "");
    }
}

// Reads the head and a later window, then detaches: what the stream holds of
// the file.
void readTheHeadAndAWindowThenDetach(DetachableIstream& stream, const std::string& content)
{
    EXPECT_TRUE(readSome(stream, 100) == content.substr(0, 100));
    // Far beyond the start, so the head and this window are separate ranges. A failed ASSERT
    // leaves only this helper, with the stream still attached.
    ASSERT_TRUE(stream.seek(150000, std::ios_base::beg));
    EXPECT_TRUE(readSome(stream, 100) == content.substr(150000, 100));
    stream.detach();
}

// A change of the file's status alone moves only its change time: the
// detached stream goes on reading, at its position and from its head. So it
// does after a rewrite in place with the same bytes and the old time stamp.
TEST(DetachableIstream, keepsReadingAfterAChangeOfItsFileStatusAlone)
{
    Morvel::Testing::TemporaryDirectory dir;
    const std::string content = randomBytes(300000, 6);
    std::vector<StatusChange> changes = statusChanges();
    changes.push_back({"rewritten in place with the same bytes and the old time stamp", [&](const auto& path) {
                           rewriteKeepingTheTimeStamp(path, [&] { writeFile(path, content); });
                           return true;
                       }});
    std::string unsupported;
    for (std::size_t k = 0; k < changes.size(); ++k)
    {
        SCOPED_TRACE(changes[k].name);
        // Each change gets its own file, so its effect on the status does not carry over to the
        // next.
        const auto path = dir / ("sample" + std::to_string(k) + ".bin");
        writeFile(path, content);
        auto stream = DetachableIstream::create(path.string());
        readTheHeadAndAWindowThenDetach(*stream, content);
        // File times advance in steps: without the wait, the change could get the same change time
        // as the write before it, and the ASSERT_NE below would fail.
        waitForTheChangeTimeToMove(path);
        const struct stat before = statusOf(path);
        if (!changes[k].apply(path))
        {
            unsupported += std::string(" ") + changes[k].name;
            continue;
        }
        const struct stat after = statusOf(path);
        // Confirms that the change is of the intended kind: the change time moved, the
        // modification time did not.
        ASSERT_NE(after.st_ctim.tv_nsec + 1000000000LL * after.st_ctim.tv_sec,
                  before.st_ctim.tv_nsec + 1000000000LL * before.st_ctim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec + 1000000000LL * after.st_mtim.tv_sec,
                  before.st_mtim.tv_nsec + 1000000000LL * before.st_mtim.tv_sec);

        EXPECT_TRUE(readSome(*stream, 100) == content.substr(150100, 100)) << "it reads on at its position";
        EXPECT_FALSE(stream->isInvalidated());
        stream->detach();
        ASSERT_TRUE(stream->seek(0, std::ios_base::beg));
        EXPECT_TRUE(readSome(*stream, 100) == content.substr(0, 100)) << "and from its head";
    }
    // Skips only at the end, after the supported changes were checked.
    if (!unsupported.empty())
        GTEST_SKIP() << "the file system does not offer:" << unsupported;
}

// A rewrite in place that keeps the size and puts the old time stamp back is
// refused when it changed what the stream read: its head (the decoder's
// header and a preload's frames) or the window it read last.
TEST(DetachableIstream, refusesARewriteWithTheOldTimeStampThatChangedWhatItRead)
{
    Morvel::Testing::TemporaryDirectory dir;
    const std::string content = randomBytes(300000, 7);
    const auto path = dir / "sample.bin";
    // Opening for both reading and writing keeps the file from being truncated, so its size stays.
    // XOR with a nonzero value makes the byte differ whatever it was.
    const auto overwriteByte = [&](std::size_t at) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.put(static_cast<char>(content[at] ^ 0x5a));
    };
    struct Case
    {
        const char* name;
        std::function<void()> rewrite;
    };
    // The test asks for only 100 bytes at 0 and at 150000. Bytes 5000 and 160000 still count as
    // read, because the stream takes in larger pieces than it hands out.
    const Case cases[] = {
        {"every byte", [&] { writeFile(path, randomBytes(content.size(), 8)); }},
        {"one byte of its head", [&] { overwriteByte(5000); }},
        {"one byte of the window it read last", [&] { overwriteByte(160000); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        writeFile(path, content);
        auto stream = DetachableIstream::create(path.string());
        readTheHeadAndAWindowThenDetach(*stream, content);
        // Without the wait, the rewrite could leave size, time stamp and change time all equal.
        waitForTheChangeTimeToMove(path);
        rewriteKeepingTheTimeStamp(path, c.rewrite);
        EXPECT_EQ(readSome(*stream, 100), "");
        EXPECT_TRUE(stream->isInvalidated());
    }
}

// The moved time stamp would normally get the stream refused, as refusesAChangedFileForGood shows.
// With the identity unreadable at the reattach only the size is left to compare, and it is still
// 10.
TEST(DetachableIstream, reattachesOnSizeAloneWhenTheTimeIsUnreadable)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = dir / "sample.bin";
    writeFile(path, "0123456789");
    setModificationTime(path, 1000000);
    auto stream = DetachableIstream::create(path.string());
    stream->detach();
    setModificationTime(path, 2000000);
    ScopedFileSystemCalls calls({nullptr, &unreadableTime});
    EXPECT_EQ(readSome(*stream, 4), "0123");
}

// Counts the reads that reach the file. A large one takes a single call; a small one fills a
// window that also serves the next. Offset 32768 lies outside the window filled from 0, so it
// costs a second call.
TEST(DetachableIstream, readsSmallPiecesThroughItsWindow)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = dir / "sample.bin";
    const std::string content = randomBytes(200000, 2);
    writeFile(path, content);

    auto large = DetachableIstream::create(path.string());
    EXPECT_TRUE(readSome(*large, 100000) == content.substr(0, 100000));
    EXPECT_EQ(large->reader()->readCalls(), 1u); // straight into the caller's memory

    auto small = DetachableIstream::create(path.string());
    EXPECT_EQ(readSome(*small, 100), content.substr(0, 100));
    EXPECT_EQ(small->reader()->readCalls(), 1u);
    EXPECT_EQ(readSome(*small, 100), content.substr(100, 100));
    EXPECT_EQ(small->reader()->readCalls(), 1u); // served by the window
    ASSERT_TRUE(small->seek(32768, std::ios_base::beg));
    EXPECT_EQ(readSome(*small, 100), content.substr(32768, 100));
    EXPECT_EQ(small->reader()->readCalls(), 2u);
}

// A seek to before the start fails and leaves the position alone: from 4, five back would be -1.
// One back gives 3, where two bytes read "34". Past the end is allowed: 10 beyond it is 20, where
// nothing can be read.
TEST(DetachableIstream, seeksWithinBounds)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = dir / "sample.bin";
    writeFile(path, "0123456789");
    auto stream = DetachableIstream::create(path.string());
    ASSERT_TRUE(stream->seek(4, std::ios_base::beg));
    EXPECT_FALSE(stream->seek(-1, std::ios_base::beg));
    EXPECT_FALSE(stream->seek(-5, std::ios_base::cur));
    EXPECT_EQ(stream->tell(), 4);
    EXPECT_TRUE(stream->seek(-1, std::ios_base::cur));
    EXPECT_EQ(readSome(*stream, 2), "34");
    EXPECT_TRUE(stream->seek(10, std::ios_base::end));
    EXPECT_EQ(stream->tell(), 20);
    EXPECT_EQ(readSome(*stream, 2), "");
}

// An interruption is retried and a short read continued, while another error marks the reader as
// failed. That mark outlasts the return of the real calls until a detach. The failed reads did not
// move the position, so reading then starts at 0.
TEST(DetachableIstream, retriesInterruptedReadsAndStopsOnErrors)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = dir / "sample.bin";
    const std::string content = randomBytes(100000, 4);
    writeFile(path, content);
    {
        preadCalls = 0;
        ScopedFileSystemCalls calls({&interruptedEveryOtherCall, nullptr});
        auto stream = DetachableIstream::create(path.string());
        std::string read = readSome(*stream, 50000);
        read += readSome(*stream, 50);
        EXPECT_TRUE(read == content.substr(0, 50050));
    }
    auto stream = DetachableIstream::create(path.string());
    {
        ScopedFileSystemCalls calls({&failingRead, nullptr});
        EXPECT_EQ(readSome(*stream, 10), "");
        EXPECT_TRUE(stream->reader()->failed());
    }
    EXPECT_EQ(readSome(*stream, 10), ""); // failed until it reattaches
    stream->detach();
    EXPECT_EQ(readSome(*stream, 10), content.substr(0, 10));
}

// Creating a stream on a missing file does not throw: it is just empty, and the decoder built on
// it is what throws.
TEST(DetachableIstream, missingFileReadsNothing)
{
    Morvel::Testing::TemporaryDirectory dir;
    auto stream = DetachableIstream::create((dir / "missing.wav").string());
    EXPECT_EQ(stream->size(), 0);
    EXPECT_EQ(readSome(*stream, 10), "");
    EXPECT_THROW(Vesk::Codecs::WavDecoder(makeSeekableIStream(stream)), std::runtime_error);
}

// A decoder reading through the stream model sees the same frames when the
// loader detaches the stream between reads.
TEST(DetachableIstream, servesADecoderAcrossDetaches)
{
    Morvel::Testing::TemporaryDirectory dir;
    const auto path = dir / "tone.wav";
    // The underscores hold the place of the RIFF size, filled in last: 44 header bytes and 40000
    // of audio make 40044, less 8 gives 40036.
    std::string wav = "RIFF____WAVEfmt ";
    // Little-endian in n bytes: le(48000, 4), which is 0xBB80, gives 80 BB 00 00.
    const auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back(static_cast<char>(v >> (8 * i)));
        return s;
    };
    const std::string audio = randomBytes(40000, 9);
    // Mono 16-bit PCM at 48000 Hz: 2 bytes a frame, so 96000 bytes a second.
    wav += le(16, 4) + le(1, 2) + le(1, 2) + le(48000, 4) + le(96000, 4) + le(2, 2) + le(16, 2);
    wav += "data" + le(static_cast<std::uint32_t>(audio.size()), 4) + audio;
    wav.replace(4, 4, le(static_cast<std::uint32_t>(wav.size() - 8), 4));
    writeFile(path, wav);

    auto stream = DetachableIstream::create(path.string());
    Vesk::Codecs::WavDecoder decoder(makeSeekableIStream(stream));
    std::string decoded;
    char frames[2 * 3000];
    // decode() counts frames, not bytes: the 40000 bytes are 20000 frames, taken up to 3000 at a
    // time with a detach after each piece, until 0 ends the loop.
    while (const std::uint64_t n = decoder.decode(frames, 3000))
    {
        decoded.append(frames, n * 2);
        stream->detach();
    }
    EXPECT_TRUE(decoded == audio);
}
