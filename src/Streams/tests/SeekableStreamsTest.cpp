/*
 * Checks positions, short reads and failure reporting of the two type-erased streams. The typed
 * tests run the same input cases over a real file and over a string stream, so both must behave
 * alike. The remaining tests cover what is special to one kind: taking over an open file, a
 * hand-written model, overwriting in a file and a device that refuses data.
 */
#include "Streams/SeekableIStream.h"
#include "Streams/SeekableOStream.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Vesk::Streams::SeekableIStream;
using Vesk::Streams::SeekableOStream;

namespace {

// The letters repeat after 26 bytes, so a read from a slightly wrong position gives different
// text. Index 312 is 12 * 26 and holds 'a'.
std::string numberedBytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

std::string readFile(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The same input behaviour must hold over a file stream and over any other
// standard stream wrapped by the generic model.
struct FileSource {
    // Held as a member so that the directory lasts as long as the source, and with it the file
    // behind the returned stream.
    Morvel::Testing::TemporaryDirectory dir;
    SeekableIStream open(std::string const& content) {
        auto const p = dir / "in.bin";
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before it is opened for reading.
        std::ofstream(p, std::ios::binary) << content;
        boost::filesystem::ifstream in(boost::filesystem::path(p.string()), std::ios::binary);
        return SeekableIStream(std::move(in));
    }
};

struct StringSource {
    SeekableIStream open(std::string const& content) { return SeekableIStream(std::istringstream(content)); }
};

template <typename Source>
class SeekableIStreamTest : public ::testing::Test {
protected:
    // A member of the fixture, so it outlives the streams that the test bodies open from it.
    Source source;
};

using Sources = ::testing::Types<FileSource, StringSource>;
TYPED_TEST_SUITE(SeekableIStreamTest, Sources);

TYPED_TEST(SeekableIStreamTest, ShortReadAtEndThenSeekRecovers) {
    auto const content = numberedBytes(1000);
    auto s = this->source.open(content);
    ASSERT_TRUE(s.seek(-10, std::ios_base::end));
    EXPECT_EQ(s.tell(), 990);

    std::vector<char> buffer(100);
    // From 990, 10 of the 100 requested bytes are left. The read that hits the end clears the
    // stream's state, so the next one returns 0 and the seek after it still works.
    EXPECT_EQ(s.read(buffer.data(), buffer.size()), 10u);
    EXPECT_EQ(std::string(buffer.data(), 10), content.substr(990));
    EXPECT_EQ(s.read(buffer.data(), buffer.size()), 0u);

    ASSERT_TRUE(s.seek(0, std::ios_base::beg));
    EXPECT_EQ(s.tell(), 0);
    EXPECT_EQ(s.read(buffer.data(), 100), 100u);
    EXPECT_EQ(std::string(buffer.data(), 100), content.substr(0, 100));
}

TYPED_TEST(SeekableIStreamTest, SizeKeepsThePosition) {
    auto s = this->source.open(numberedBytes(777));
    ASSERT_TRUE(s.seek(300, std::ios_base::beg));
    ASSERT_TRUE(s.seek(12, std::ios_base::cur));
    // Finding the size moves to the end and back, so the position 300 + 12 = 312 must survive it.
    EXPECT_EQ(s.size(), 777);
    EXPECT_EQ(s.tell(), 312);
    char c = 0;
    ASSERT_EQ(s.read(&c, 1), 1u);
    EXPECT_EQ(c, numberedBytes(777)[312]);
}

TYPED_TEST(SeekableIStreamTest, SeekBeforeBeginningFailsAndStreamStaysUsable) {
    auto const content = numberedBytes(64);
    auto s = this->source.open(content);
    ASSERT_TRUE(s.seek(20, std::ios_base::beg));
    EXPECT_FALSE(s.seek(-1, std::ios_base::beg));
    // The target would be 20 - 100 = -80. Both refused seeks must leave the position at 20 and the
    // stream readable.
    EXPECT_FALSE(s.seek(-100, std::ios_base::cur));
    EXPECT_EQ(s.tell(), 20);
    char buffer[4];
    ASSERT_EQ(s.read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), content.substr(20, 4));
}

TYPED_TEST(SeekableIStreamTest, EmptySource) {
    auto s = this->source.open("");
    EXPECT_EQ(s.size(), 0);
    char c;
    EXPECT_EQ(s.read(&c, 1), 0u);
    EXPECT_TRUE(s.seek(0, std::ios_base::beg));
    EXPECT_EQ(s.tell(), 0);
}

TEST(SeekableIStream, TakesOverTheFileStreamWithItsPosition) {
    Morvel::Testing::TemporaryDirectory dir;
    auto const p = dir / "in.bin";
    std::ofstream(p, std::ios::binary) << "0123456789";
    boost::filesystem::ifstream in(boost::filesystem::path(p.string()), std::ios::binary);
    // Moved before the wrapping, so a result of 4 shows that the position travels with the stream.
    in.seekg(4);
    SeekableIStream s(std::move(in));
    EXPECT_EQ(s.tell(), 4);

    SeekableIStream moved(std::move(s));
    char buffer[3];
    ASSERT_EQ(moved.read(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "456");
}

TEST(SeekableIStream, AcceptsItsOwnModel) {
    // Returns fixed answers that no real stream would give for this call sequence, which proves
    // that the wrapper passes its calls on: 10 / 2 = 5 bytes read, position 7, size 42.
    struct Counting final : SeekableIStream::SeekableIStreamConcept {
        std::size_t read_(char*, std::size_t count) override { return count / 2; }
        bool seek_(long long, std::ios_base::seekdir) override { return true; }
        long long tell_() override { return 7; }
        long long size_() override { return 42; }
    };
    SeekableIStream s(std::make_unique<Counting>());
    char buffer[10];
    EXPECT_EQ(s.read(buffer, 10), 5u);
    EXPECT_EQ(s.tell(), 7);
    EXPECT_EQ(s.size(), 42);
}

TEST(SeekableOStream, SeeksBackAndOverwritesInAFile) {
    Morvel::Testing::TemporaryDirectory dir;
    auto const p = dir / "out.bin";
    {
        // The inner scope destroys the stream, which writes out its buffer before the file is read
        // back.
        boost::filesystem::ofstream out(boost::filesystem::path(p.string()), std::ios::binary);
        SeekableOStream s(std::move(out));
        EXPECT_EQ(s.write("RIFF----WAVE", 12), 12u);
        EXPECT_EQ(s.tell(), 12);
        // Positions 4 to 7 hold the dashes; the four digits replace them and leave the length at
        // 12.
        ASSERT_TRUE(s.seek(4, std::ios_base::beg));
        EXPECT_EQ(s.tell(), 4);
        s.write("1234", 4);
        ASSERT_TRUE(s.seek(0, std::ios_base::end));
        EXPECT_EQ(s.tell(), 12);
        s.write("data", 4);
        // A refused seek must not move the position, which is 12 + 4 = 16 after the last write.
        EXPECT_FALSE(s.seek(-1, std::ios_base::beg));
        EXPECT_EQ(s.tell(), 16);
    }
    EXPECT_EQ(readFile(p), "RIFF1234WAVEdata");
}

TEST(SeekableOStream, WorksOverAStringStream) {
    std::ostringstream text;
    SeekableOStream s(std::move(text));
    s.write("abcdef", 6);
    ASSERT_TRUE(s.seek(-2, std::ios_base::cur));
    EXPECT_EQ(s.tell(), 4);
}

TEST(SeekableOStream, WriteFailureShowsAtTheNextTellOrSeek) {
    // 1 MiB is meant to exceed the file buffer, so the data reaches the device during the write
    // and not at closing.
    std::string const big(1 << 20, 'x');
    for (bool viaSeek : {false, true}) {
        SCOPED_TRACE(viaSeek ? "seek" : "tell");
        // On Linux this device opens normally but refuses data as if the disk were full. Each pass
        // opens its own stream, so one way of reporting cannot affect the other.
        boost::filesystem::ofstream out(boost::filesystem::path("/dev/full"), std::ios::binary);
        ASSERT_TRUE(out.is_open());
        SeekableOStream s(std::move(out));
        // The full count comes back although the write failed; the failure shows in the calls
        // below.
        EXPECT_EQ(s.write(big.data(), big.size()), big.size());
        if (viaSeek) {
            EXPECT_FALSE(s.seek(0, std::ios_base::beg));
        } else {
            EXPECT_EQ(s.tell(), -1);
        }
    }
}

} // namespace
