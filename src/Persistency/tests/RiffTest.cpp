#include "Persistency/Riff.h"

#include "RiffTesting.h"

#include <boost/json/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

namespace RIFF = Vesk::Persistency::RIFF;
using RIFF::FourCC;
using RIFF::ParseResult;
using RiffTesting::bytes;
using RiffTesting::le32;
using RiffTesting::outcome;

constexpr FourCC form{'T', 'e', 's', 't'};
constexpr FourCC idA{'A', 'A', 'A', 'A'};
constexpr FourCC idB{'B', 'B', 'B', 'B'};
constexpr FourCC idC{'C', 'C', 'C', 'C'};

std::string name(FourCC const& id) { return {id.begin(), id.end()}; }

/// Every chunk the walk delivers, as "<id>:<size>@<offset>=<payload>".
std::vector<std::string> walked(std::istream& in, FourCC const& formType = form)
{
    std::vector<std::string> seen;
    RIFF::parse(in, formType, [&](RIFF::ChunkReader const& chunk) {
        std::string payload(chunk.size, '\0');
        chunk.stream.read(payload.data(), chunk.size);
        seen.push_back(name(chunk.id) + ":" + std::to_string(chunk.size) + "@" +
                       std::to_string(static_cast<long>(chunk.position)) + "=" + payload);
        return ParseResult::Continue;
    });
    return seen;
}

std::string threeChunks(std::string const& prefix = {})
{
    std::ostringstream out;
    out << prefix;
    RIFF::RiffWriter writer(out, form);
    writer.addChunk(idA, "hello", 5);
    writer.addChunk(idB, "", 0);
    writer.addChunk(idC, "1234", 4);
    writer.finalize();
    out << "tail";
    return out.str();
}

// The layout byte for byte: size field, pad byte after the odd payload, chunk
// order; the writer leaves its stream after the last chunk.
TEST(Riff, WriterLaysOutChunksWithPadBytes)
{
    std::string const expected = "RIFF" + le32(4 + 14 + 8 + 12) + "Test" + "AAAA" + le32(5) + "hello" + bytes("\0", 1) +
                                 "BBBB" + le32(0) + "CCCC" + le32(4) + "1234";
    EXPECT_EQ(threeChunks("xy"), "xy" + expected + "tail");

    std::istringstream in(threeChunks());
    EXPECT_EQ(walked(in), (std::vector<std::string>{"AAAA:5@12=hello", "BBBB:0@26=", "CCCC:4@34=1234"}));
}

TEST(Riff, CallbackControlsTheWalkAndTheStreamStaysPut)
{
    auto const file = "junk" + threeChunks();
    std::istringstream in(file);
    in.seekg(4);

    std::vector<std::string> seen;
    RIFF::parse(in, form, [&](RIFF::ChunkReader const& chunk) {
        seen.push_back(name(chunk.id));
        if (chunk.id == idA) {
            char first = 0;
            chunk.stream.read(&first, 1); // a partial read does not disturb the walk
            EXPECT_EQ(first, 'h');
        }
        return ParseResult::Continue;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"AAAA", "BBBB", "CCCC"}));
    EXPECT_EQ(in.tellg(), 4);

    seen.clear();
    RIFF::parse(in, form, [&](RIFF::ChunkReader const& chunk) {
        seen.push_back(name(chunk.id));
        return ParseResult::Stop;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"AAAA"}));
    EXPECT_EQ(in.tellg(), 4);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.exceptions(), std::ios::goodbit);
}

TEST(Riff, SizeFieldBoundsTheWalk)
{
    // A form type alone walks nothing; bytes beyond the declared size are never looked at.
    std::istringstream empty("RIFF" + le32(4) + "Test" + "AAAA" + le32(0));
    EXPECT_TRUE(walked(empty).empty());

    auto file = threeChunks();
    std::istringstream extra(file);
    EXPECT_EQ(walked(extra).size(), 3u);

    file.resize(file.size() - 4); // without "tail": exactly the declared bytes
    std::istringstream exact(file);
    EXPECT_EQ(walked(exact).size(), 3u);

    file.pop_back();
    std::istringstream oneShort(file);
    EXPECT_EQ(outcome([&] { walked(oneShort); }),
              "InvalidFile: File stream is inconsistent: Stream size does not match size in RIFF header");

    // Fewer than 8 bytes left inside the declared size end the walk.
    std::istringstream trailing("RIFF" + le32(4 + 14 + 7) + "Test" + "AAAA" + le32(6) + "abcdef" + "1234567");
    EXPECT_EQ(walked(trailing), (std::vector<std::string>{"AAAA:6@12=abcdef"}));
}

TEST(Riff, MalformedFilesAreInvalid)
{
    std::string const prefix = "InvalidFile: File stream is inconsistent: ";
    std::string const exceeds = prefix + "Chunk size exceeds RIFF size";
    struct Row {
        char const* name;
        std::string file;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"empty stream", "", prefix + "basic_ios::clear: iostream error"},
        {"short magic", "RIF", prefix + "basic_ios::clear: iostream error"},
        {"short size", "RIFF" + bytes("\4\0", 2), prefix + "basic_ios::clear: iostream error"},
        {"wrong magic", "RIFX" + le32(4) + "Test", prefix + "Not a RIFF file"},
        {"lower-case magic", "riff" + le32(4) + "Test", prefix + "Not a RIFF file"},
        {"wrong form type", "RIFF" + le32(4) + "TesT", prefix + "unexpected RIFF form type!"},
        {"declared size below 4", "RIFF" + le32(3) + "Test", exceeds},
        {"declared size 0", "RIFF" + le32(0) + "Test", exceeds},
        {"payload past the declared size", "RIFF" + le32(4 + 8 + 4) + "Test" + "AAAA" + le32(5) + "hello" + "x",
         exceeds},
        {"pad byte past the declared size", "RIFF" + le32(4 + 8 + 5) + "Test" + "AAAA" + le32(5) + "hello" + "xyz",
         exceeds},
        {"huge payload size", "RIFF" + le32(4 + 8) + "Test" + "AAAA" + le32(0xFFFFFFFFu), exceeds},
        {"declared size past the stream", "RIFF" + le32(0xFFFFFFFFu) + "Test",
         prefix + "Stream size does not match size in RIFF header"},
    };
    for (auto const& row : rows) {
        std::istringstream in(row.file);
        EXPECT_EQ(outcome([&] { walked(in); }), row.expected) << row.name;
        EXPECT_EQ(in.exceptions(), std::ios::goodbit) << row.name;
    }
}

TEST(Riff, CallbackErrorsBecomeInvalidFile)
{
    auto const file = threeChunks("xy");
    struct Row {
        char const* name;
        std::function<void()> fail;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"runtime_error", [] { throw std::runtime_error("bad chunk"); },
         "InvalidFile: File stream is inconsistent: bad chunk"},
        {"JSON error, by its code's text", [] { throw boost::system::system_error(boost::json::error::not_object); },
         "InvalidFile: File stream is inconsistent: value is not an object"},
        {"nested InvalidFile, not prefixed twice", [] { throw RIFF::InvalidFile("inner"); },
         "InvalidFile: File stream is inconsistent: inner"},
    };
    for (auto const& row : rows) {
        std::istringstream in(file);
        in.seekg(2);
        EXPECT_EQ(outcome([&] {
                      RIFF::parse(in, form, [&](RIFF::ChunkReader const& chunk) {
                          if (chunk.id == idB)
                              row.fail();
                          return ParseResult::Continue;
                      });
                  }),
                  row.expected)
            << row.name;
        // The stream is sought back to where the walk started.
        in.clear();
        EXPECT_EQ(in.tellg(), 2) << row.name;
    }
}

/// Discards what is written but keeps the write position, so that a writer
/// can be driven to the size limit without the memory.
class CountingBuffer : public std::streambuf {
protected:
    std::streamsize xsputn(char const*, std::streamsize count) override
    {
        position += count;
        return count;
    }
    int_type overflow(int_type c) override
    {
        ++position;
        return traits_type::not_eof(c);
    }
    pos_type seekoff(off_type offset, std::ios::seekdir way, std::ios::openmode) override
    {
        if (way == std::ios::beg)
            position = offset;
        else if (way == std::ios::cur)
            position += offset;
        else
            return pos_type(off_type(-1));
        return pos_type(position);
    }
    pos_type seekpos(pos_type to, std::ios::openmode mode) override { return seekoff(off_type(to), std::ios::beg, mode); }

private:
    off_type position = 0;
};

TEST(Riff, WriterRefusesFilesPastFourGigabytes)
{
    // Four gigabytes of zero pages, mapped but never backed.
    std::size_t const span = std::size_t{1} << 32;
    void* zeros = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    auto const* data = static_cast<char const*>(zeros);

    CountingBuffer sink;
    std::ostream out(&sink);
    RIFF::RiffWriter writer(out, form);
    // 12 bytes of header and 8 of chunk header: the largest even payload that fits.
    std::uint32_t const largest = static_cast<std::uint32_t>(RIFF::maxFileSize - 20 - 1);
    EXPECT_EQ(outcome([&] { writer.addChunk(idA, data, largest + 1); }), "length_error: RIFF file too large");
    EXPECT_EQ(out.tellp(), 12); // nothing of the refused chunk was written
    EXPECT_EQ(outcome([&] { writer.addChunk(idA, data, largest); }), "ok");
    EXPECT_EQ(static_cast<std::uint64_t>(out.tellp()), RIFF::maxFileSize - 1);
    EXPECT_EQ(outcome([&] { writer.addChunk(idB, data, 0); }), "length_error: RIFF file too large");
    EXPECT_EQ(outcome([&] { writer.finalize(); }), "ok");
    munmap(zeros, span);
}

} // namespace

namespace {

using RiffTesting::checker;
using RiffTesting::quoted;

std::string const contentType = "application/vnd.morvel-plugin-chunk";

std::string const& signingJwk()
{
    static std::string const jwk = RiffTesting::privateJwk("plugin-chunk-1");
    return jwk;
}

std::string signedFile(std::string_view type = contentType, std::string const& jwk = signingJwk())
{
    std::ostringstream out;
    RIFF::SignedRiffWriter writer(out, form, type, jwk);
    writer.addChunk(idA, "hello", 5);
    writer.addChunk(idB, "{}", 2);
    EXPECT_TRUE(out.str().empty()); // nothing reaches the target before finalize
    writer.finalize();
    return out.str();
}

/// The "Sign" chunk's payload, the JWS text.
std::string signatureOf(std::string const& file)
{
    std::string jws;
    std::istringstream in(file);
    RIFF::parse(in, form, [&](RIFF::ChunkReader const& chunk) {
        if (chunk.id == RIFF::SignatureChunkId) {
            jws.resize(chunk.size);
            chunk.stream.read(jws.data(), chunk.size);
        }
        return ParseResult::Continue;
    });
    return jws;
}

// python's struct walker sees the layout and python3-cryptography verifies
// the signature over every byte before the "Sign" id; the JWS length, odd or
// even, is counted in the size field before signing.
TEST(SignedRiff, WriterOutputWalksAndVerifiesIndependently)
{
    if (!RiffTesting::pythonCryptographyAvailable())
        GTEST_SKIP() << "needs /usr/bin/python3 with cryptography";
    Morvel::Testing::TemporaryDirectory folder;
    auto const jwkPath = folder.path() / "public.jwk";
    RiffTesting::writeFile(jwkPath, RiffTesting::publicJwkOf(signingJwk()));
    // One more character of content type shifts the base64 header length by 0 or 1 or 2.
    std::set<std::size_t> parities;
    for (std::string type = contentType; type.size() < contentType.size() + 4; type += "x") {
        auto const file = signedFile(type);
        auto const jws = signatureOf(file);
        parities.insert(jws.size() % 2);
        EXPECT_EQ(RiffTesting::extractSize(file), file.size() - 8) << type;
        if (jws.size() % 2)
            EXPECT_EQ(file.back(), '\0') << type;
        else
            EXPECT_EQ(file.substr(file.size() - 8), jws.substr(jws.size() - 8)) << type;

        auto const path = folder.path() / "signed.riff";
        RiffTesting::writeFile(path, file);
        EXPECT_EQ(checker("walk " + quoted(path)),
                  std::make_pair(0, "Test\nAAAA 5\nBBBB 2\nSign " + std::to_string(jws.size()) + "\n"))
            << type;
        EXPECT_EQ(checker("verify " + quoted(path) + " " + quoted(jwkPath)).first, type == contentType ? 0 : 1)
            << type;
    }
    EXPECT_EQ(parities.size(), 2u) << "both an odd and an even JWS length";
}

TEST(SignedRiff, WriterRefusesKeysWithoutId)
{
    auto jwk = boost::json::parse(signingJwk());
    jwk.as_object().erase("kid");
    std::ostringstream out;
    EXPECT_EQ(outcome([&] { RIFF::SignedRiffWriter(out, form, contentType, boost::json::serialize(jwk)); }),
              "invalid_argument: private key must have a 'kid'");
    EXPECT_TRUE(out.str().empty());
}

} // namespace
