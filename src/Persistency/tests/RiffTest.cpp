/*
 * Tests a RIFF writer and parser, then their signing and verifying counterparts, by building files
 * in memory and comparing bytes, visited chunks or error text. Helpers produce whole files as
 * strings, and outcome() turns a call's result into a string such as "ok" or "length_error: ...",
 * so that failures fit in tables. The signed tests share one key pair: signingJwk() holds the
 * private half and verificationJwk() derives the public half from it. craftedFile() assembles a
 * signed file by hand to get headers of a test's own choosing. Offsets and sizes in the
 * expectations depend on the fixed chunks in threeChunks() and signedFile(), so a change to those
 * helpers must be carried into the numbers.
 */
#include "Persistency/Riff.h"
#include "Persistency/SignedContent.h"

#include "Crypto/UrlBase64.h"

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
        // The buffer is sized from the chunk, so an empty chunk gives an empty payload, as BBBB
        // does in the layout test.
        std::string payload(chunk.size, '\0');
        chunk.stream.read(payload.data(), chunk.size);
        seen.push_back(name(chunk.id) + ":" + std::to_string(chunk.size) + "@" +
                       std::to_string(static_cast<long>(chunk.position)) + "=" + payload);
        return ParseResult::Continue;
    });
    return seen;
}

// Covers the three payload shapes that matter for layout: odd (5, needs a pad byte), empty, and
// even (4). The RIFF part is 46 bytes long: 8 for magic and size, then the declared 4 + 14 + 8 +
// 12 = 38.
std::string threeChunks(std::string const& prefix = {})
{
    std::ostringstream out;
    // A non-empty prefix makes the writer start away from offset 0, so its size field has to be
    // patched relative to its own start.
    out << prefix;
    RIFF::RiffWriter writer(out, form);
    writer.addChunk(idA, "hello", 5);
    writer.addChunk(idB, "", 0);
    writer.addChunk(idC, "1234", 4);
    writer.finalize();
    // Written through the same stream after finalize(), so it lands behind the last chunk only if
    // finalize() puts the write position back there after filling in the size.
    out << "tail";
    return out.str();
}

// The layout byte for byte: size field, pad byte after the odd payload, chunk
// order; the writer leaves its stream after the last chunk.
TEST(Riff, WriterLaysOutChunksWithPadBytes)
{
    // AAAA takes 8 + 5 + 1 = 14 bytes, but its own size field says 5: the pad byte counts towards
    // the RIFF size and not towards the chunk size.
    std::string const expected = "RIFF" + le32(4 + 14 + 8 + 12) + "Test" + "AAAA" + le32(5) + "hello" + bytes("\0", 1) +
                                 "BBBB" + le32(0) + "CCCC" + le32(4) + "1234";
    EXPECT_EQ(threeChunks("xy"), "xy" + expected + "tail");

    std::istringstream in(threeChunks());
    // Positions are those of the chunk headers: 12 follows magic, size and form type, 12 + 14 =
    // 26, and 26 + 8 = 34.
    EXPECT_EQ(walked(in), (std::vector<std::string>{"AAAA:5@12=hello", "BBBB:0@26=", "CCCC:4@34=1234"}));
}

TEST(Riff, CallbackControlsTheWalkAndTheStreamStaysPut)
{
    auto const file = "junk" + threeChunks();
    std::istringstream in(file);
    // The walk starts at the stream's current position, here behind "junk", and must return there
    // instead of to 0.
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
    // A second walk over the same stream works without seeking because the first one put the
    // position back.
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
    // The declared 4 bytes are used up by "Test", so the well-formed AAAA header behind it must
    // not be delivered.
    EXPECT_TRUE(walked(empty).empty());

    auto file = threeChunks();
    std::istringstream extra(file);
    EXPECT_EQ(walked(extra).size(), 3u);

    file.resize(file.size() - 4); // without "tail": exactly the declared bytes
    std::istringstream exact(file);
    EXPECT_EQ(walked(exact).size(), 3u);

    // 45 bytes remain where the header promises 46. The walk compares the stream's length with the
    // declared size, so even one missing byte is an error, while surplus bytes are accepted.
    file.pop_back();
    std::istringstream oneShort(file);
    EXPECT_EQ(outcome([&] { walked(oneShort); }),
              "InvalidFile: File stream is inconsistent: Stream size does not match size in RIFF header");

    // Fewer than 8 bytes left inside the declared size end the walk.
    std::istringstream trailing("RIFF" + le32(4 + 14 + 7) + "Test" + "AAAA" + le32(6) + "abcdef" + "1234567");
    // The declared 25 bytes hold the form type (4), AAAA (8 + 6) and 7 more. Those 7 cannot hold a
    // chunk header, so they are skipped without an error.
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
    // In the rows for payload and pad byte, the stream holds more bytes than declared, so the
    // stream size check passes and the chunk check has to catch them. With 4 + 8 + 5 declared, the
    // payload fits and only its pad byte does not. The huge size guards the arithmetic: 0xFFFFFFFF
    // plus a pad byte wraps to 0 in 32 bits, and the chunk would then seem to fit.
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
        // Two bytes in front make the start position 2, so a parser that seeks back to 0 is told
        // apart from one that restores the caller's position.
        std::istringstream in("ab" + row.file);
        in.seekg(2);
        EXPECT_EQ(outcome([&] { walked(in); }), row.expected) << row.name;
        // The mask is the caller's again and the stream back at the start; a
        // failed read's flags stay.
        EXPECT_EQ(in.exceptions(), std::ios::goodbit) << row.name;
        // Only rows that run out of bytes while reading set failbit. The others are refused on
        // values that were read successfully, so their stream stays usable.
        EXPECT_EQ(in.fail(), row.expected.ends_with("iostream error")) << row.name;
        // tellg() returns -1 while failbit is set, so the flags have to go before the position can
        // be checked.
        in.clear();
        EXPECT_EQ(in.tellg(), 2) << row.name;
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
    // Whatever the callback throws comes out as one InvalidFile with a single prefix. The
    // system_error row expects only the error code's message, and the nested row expects the
    // prefix to be added once although the thrown type is already InvalidFile.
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
                          // Failing in the second chunk means the walk has already moved on from
                          // its start when the exception passes through, so restoring the position
                          // is really exercised.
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
    // Returning the full count tells the ostream that everything was written; a smaller value
    // would set badbit. The data is never read.
    std::streamsize xsputn(char const*, std::streamsize count) override
    {
        position += count;
        return count;
    }
    // No put area is ever set, so single characters arrive here one by one. not_eof() keeps the
    // result different from eof, which would signal failure.
    int_type overflow(int_type c) override
    {
        ++position;
        return traits_type::not_eof(c);
    }
    // tellp() asks for an offset of 0 from the current position and so ends up here; the base
    // class would answer -1. Seeking from the end is refused, since no length is tracked apart
    // from the position.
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
    // Absolute seeks such as seekp(pos) call this overload, not seekoff(), so it has to be
    // forwarded for the position to follow them.
    pos_type seekpos(pos_type to, std::ios::openmode mode) override { return seekoff(off_type(to), std::ios::beg, mode); }

private:
    off_type position = 0;
};

TEST(Riff, WriterRefusesFilesPastFourGigabytes)
{
    // Four gigabytes of zero pages, mapped but never backed.
    std::size_t const span = std::size_t{1} << 32;
    // The mapping spans 2^32 bytes, so any length that fits in 32 bits stays inside it. The sink
    // discards what it is given without reading it.
    void* zeros = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    auto const* data = static_cast<char const*>(zeros);

    CountingBuffer sink;
    std::ostream out(&sink);
    RIFF::RiffWriter writer(out, form);
    // 12 bytes of header and 8 of chunk header: the largest even payload that fits.
    std::uint32_t const largest = static_cast<std::uint32_t>(RIFF::maxFileSize - 20 - 1);
    // With M for maxFileSize, largest is M - 21. One byte more is odd and needs a pad byte, which
    // makes 20 + (M - 20) + 1 = M + 1, one past the limit. The pad byte therefore has to be part
    // of the check.
    EXPECT_EQ(outcome([&] { writer.addChunk(idA, data, largest + 1); }), "length_error: RIFF file too large");
    EXPECT_EQ(out.tellp(), 12); // nothing of the refused chunk was written
    EXPECT_EQ(outcome([&] { writer.addChunk(idA, data, largest); }), "ok");
    // 12 + 8 + (M - 21) = M - 1, with no pad byte because the payload is even.
    EXPECT_EQ(static_cast<std::uint64_t>(out.tellp()), RIFF::maxFileSize - 1);
    // Even an empty chunk needs 8 bytes for its header, and only one is left.
    EXPECT_EQ(outcome([&] { writer.addChunk(idB, data, 0); }), "length_error: RIFF file too large");
    // A refused chunk must leave the writer usable: the chunks accepted before it can still be
    // finalized.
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
    // Initialized once per process, so every file signed here and the public key derived in
    // verificationJwk() belong to the same key pair.
    static std::string const jwk = RiffTesting::privateJwk("plugin-chunk-1");
    return jwk;
}

std::string signedFile(std::string_view type = contentType, std::string const& jwk = signingJwk())
{
    std::ostringstream out;
    RIFF::SignedRiffWriter writer(out, form, type, jwk);
    writer.addChunk(idA, "hello", 5);
    writer.addChunk(idB, "{}", 2);
    // The signature covers the size field, which in turn counts the signature chunk, so the chunks
    // are held back until finalize().
    EXPECT_TRUE(out.str().empty()); // nothing reaches the target before finalize
    writer.finalize();
    return out.str();
}

/// The "Sign" chunk's payload, the JWS text.
std::string signatureOf(std::string const& file)
{
    // Stays empty when the file has no signature chunk. The plain parse() is used, so the text is
    // returned without being verified.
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
    // Unpadded base64 turns 3k, 3k + 1 and 3k + 2 bytes into 4k, 4k + 2 and 4k + 3 characters.
    // Four consecutive type lengths pass through all three cases, so the JWS length becomes odd at
    // least once and even at least once.
    for (std::string type = contentType; type.size() < contentType.size() + 4; type += "x") {
        auto const file = signedFile(type);
        auto const jws = signatureOf(file);
        parities.insert(jws.size() % 2);
        // The size field leaves out the 4 bytes of magic and its own 4, but includes the signature
        // chunk and its pad byte.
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
        // The checker accepts only the unextended content type. Files with a longer one still walk
        // correctly but are expected to give 1.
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
    // The constructor itself must throw, before any chunk is added, so a key without an id is
    // noticed early and the target stays empty.
    EXPECT_EQ(outcome([&] { RIFF::SignedRiffWriter(out, form, contentType, boost::json::serialize(jwk)); }),
              "invalid_argument: private key must have a 'kid'");
    EXPECT_TRUE(out.str().empty());
}

} // namespace

namespace {

/// parse_secure's outcome.
std::string secureOutcome(std::string const& file, std::string const& publicKeyJwk,
                          std::vector<std::string>* seen = nullptr, std::string_view type = contentType)
{
    std::istringstream in(file);
    return outcome([&] {
        RIFF::parse_secure(
            in, form,
            [&](RIFF::ChunkReader const& chunk) {
                // Callers that only care about the result pass no vector.
                if (seen)
                    seen->push_back(name(chunk.id));
                return ParseResult::Continue;
            },
            type, publicKeyJwk);
    });
}

std::string const& verificationJwk()
{
    static std::string const jwk = RiffTesting::publicJwkOf(signingJwk());
    return jwk;
}

/// A signed file whose protected header is exactly `header` (no member added).
std::string craftedFile(boost::json::object const& header)
{
    auto const headerText = boost::json::serialize(header);
    auto const encoded = Vesk::Crypto::toUrlBase64(headerText.data(), headerText.size());
    // The JWS is header, two dots and signature. An ES512 signature is two 66-byte integers, and
    // 132 bytes become 132 / 3 * 4 = 176 base64url characters. The length has to be known before
    // signing because the signed bytes contain the size field that counts it.
    std::size_t const jwsLength = encoded.size() + 2 + 176;
    std::ostringstream body;
    RIFF::RiffWriter writer(body, form);
    writer.addChunk(idA, "hello", 5);
    auto file = body.str();
    // Minus 8 for magic and size field, plus 8 for the "Sign" chunk header. The body is 12 + 14 =
    // 26 bytes, so a JWS of 301 characters gives 26 + 301 + 1 = 328.
    auto const size = static_cast<std::uint32_t>(file.size() - 8 + 8 + jwsLength + jwsLength % 2);
    // Has to happen before signing, since the size field is among the signed bytes. It also does
    // the job of finalize(), which is not called on this writer.
    file.replace(4, 4, le32(size));
    auto const key = Vesk::Crypto::PrivateEcKey::loadFromJWK(signingJwk(), Vesk::Crypto::ES512);
    // The payload is detached: the signature is made over the encoded header, a dot and the raw
    // file bytes, while the JWS text leaves the part between its two dots empty. ES512 is used
    // whatever `header` claims as its algorithm.
    auto const jws = encoded + ".." + key.signJwt(encoded + "." + file, Vesk::Crypto::ES512);
    file += "Sign" + le32(static_cast<std::uint32_t>(jws.size())) + jws;
    if (jws.size() % 2)
        file.push_back('\0');
    return file;
}

TEST(SignedRiff, VerifiedFilesWalkWithTheirSignature)
{
    std::vector<std::string> seen;
    EXPECT_EQ(secureOutcome(signedFile(), verificationJwk(), &seen), "ok");
    EXPECT_EQ(seen, (std::vector<std::string>{"AAAA", "BBBB", "Sign"}));

    auto const file = "ab" + signedFile();
    std::istringstream in(file);
    // Verification has to take its bytes from the stream's current position; including the "ab" in
    // front would break the signature.
    in.seekg(2);
    RIFF::parse_secure(in, form, [](RIFF::ChunkReader const&) { return ParseResult::Stop; }, contentType,
                       verificationJwk());
    EXPECT_EQ(in.tellg(), 2);

    // A form type alone, or chunks without "Sign", are unsigned.
    EXPECT_EQ(secureOutcome("RIFF" + le32(4) + "Test", verificationJwk()), "UnsignedContentException");
    // These chunks are well formed and plain parse() accepts them, so the refusal comes from the
    // absent signature alone.
    EXPECT_EQ(secureOutcome(threeChunks(), verificationJwk()), "UnsignedContentException");
}

TEST(SignedRiff, ChangesAreRefused)
{
    auto const file = signedFile();
    auto const jws = signatureOf(file);
    // Counts back from the end over the pad byte, the JWS and the 8-byte chunk header. For this
    // file it is 12 + 14 + 10 = 36.
    std::size_t const signOffset = file.size() - 8 - jws.size() - jws.size() % 2;
    // Every payload byte of the chunks before "Sign".
    for (std::size_t index : {20, 21, 22, 23, 24, 25, 34, 35}) {
        auto changed = file;
        // Flips one bit and leaves the ids and sizes alone, so the file still walks and only the
        // signature can give the change away. Index 25 is the pad byte after "hello", which is
        // signed as well.
        changed[index] = static_cast<char>(changed[index] ^ 0x20);
        EXPECT_EQ(secureOutcome(changed, verificationJwk()), "InvalidSignatureException") << index;
    }
    // One character of the signature segment for another base64url character.
    for (std::size_t at = jws.find("..") + 2; at < jws.size(); at += 25) {
        auto changed = file;
        // Skips the "Sign" id and size to reach the JWS text. Steps of 25 through 176 characters
        // hit offsets 0 to 175, the last character included; as 132 bytes fill 176 characters
        // exactly, that one has no unused bits a change could hide in.
        char& c = changed[signOffset + 8 + at];
        // Picks B when the character is already A, so that the text really changes.
        c = c == 'A' ? 'B' : 'A';
        EXPECT_EQ(secureOutcome(changed, verificationJwk()), "InvalidSignatureException") << at;
    }
    // A chunk after "Sign", with the size fixed.
    auto appended = file + "CCCC" + le32(2) + "xy";
    // 8 bytes of header plus 2 of payload. Without the larger size the added chunk would lie
    // outside the declared range and never be seen. The new size also invalidates the signature,
    // so the expected message shows that the chunk order is checked first.
    appended.replace(4, 4, le32(RiffTesting::extractSize(file) + 10));
    EXPECT_EQ(secureOutcome(appended, verificationJwk()),
              "InvalidFile: File stream is inconsistent: Signature chunk must be last chunk!");
    // A copy of the genuine signature chunk is refused in the same way: the first "Sign" is then
    // no longer last.
    auto twice = file + "Sign" + le32(jws.size()) + jws + (jws.size() % 2 ? std::string(1, '\0') : "");
    twice.replace(4, 4, le32(static_cast<std::uint32_t>(twice.size() - 8)));
    EXPECT_EQ(secureOutcome(twice, verificationJwk()),
              "InvalidFile: File stream is inconsistent: Signature chunk must be last chunk!");
    // The file is intact and correctly signed; it is refused because the caller expects another
    // content type.
    EXPECT_EQ(secureOutcome(signedFile(), verificationJwk(), nullptr, "application/vnd.other"),
              "invalid_argument: invalid content type in plugin chunk header!");
}

TEST(SignedRiff, HeaderChecksInTheirOrder)
{
    using boost::json::object;
    // The header that passes every check. Rows start from it and alter what they name, so a
    // refusal can be traced to that change.
    object const full{{"cty", contentType}, {"kid", "plugin-chunk-1"}, {"b64", false}, {"crit", {"b64"}},
                      {"alg", "ES512"}};
    auto without = [&](std::initializer_list<char const*> names) {
        auto header = full;
        for (auto const* name : names)
            header.erase(name);
        return header;
    };
    auto with = [&](char const* name, boost::json::value value) {
        auto header = full;
        header[name] = std::move(value);
        return header;
    };
    // Same key material under another id: the signature itself would verify, so only the
    // comparison of ids can refuse it.
    auto const otherKid = [] {
        auto jwk = boost::json::parse(verificationJwk());
        jwk.as_object()["kid"] = "plugin-chunk-2";
        return boost::json::serialize(jwk);
    }();
    auto const noKid = [] {
        auto jwk = boost::json::parse(verificationJwk());
        jwk.as_object().erase("kid");
        return boost::json::serialize(jwk);
    }();
    struct Row {
        char const* name;
        object header;
        std::string key;
        std::string expected;
    };
    // Rows with two defects fix the order: a missing 'cty' is reported before a missing 'kid', and
    // a wrong content type before a wrong algorithm. The longer 'cty' begins with the expected
    // one, so a prefix match is not enough. Without 'b64' the named fields all pass, and the file
    // fails only at the signature, which was made over raw bytes.
    std::vector<Row> const rows = {
        {"as written", full, verificationJwk(), "ok"},
        {"no cty", without({"cty"}), verificationJwk(), "invalid_argument: no 'cty' field in chunk signature!"},
        {"cty a number", with("cty", 5), verificationJwk(), "invalid_argument: no 'cty' field in chunk signature!"},
        {"no kid", without({"kid"}), verificationJwk(), "invalid_argument: no 'kid' field in chunk signature!"},
        {"no alg", without({"alg"}), verificationJwk(), "invalid_argument: no 'alg' field in chunk signature!"},
        {"no cty, no kid", without({"cty", "kid"}), verificationJwk(),
         "invalid_argument: no 'cty' field in chunk signature!"},
        {"longer cty", with("cty", (contentType + "x").c_str()), verificationJwk(),
         "invalid_argument: invalid content type in plugin chunk header!"},
        {"ES256", with("alg", "ES256"), verificationJwk(),
         "invalid_argument: invalid value for 'alg' field in plugin chunk header"},
        {"wrong cty before wrong alg", [&] { auto h = with("cty", "x"); h["alg"] = "ES256"; return h; }(), verificationJwk(),
         "invalid_argument: invalid content type in plugin chunk header!"},
        {"key of another id", full, otherKid, "invalid_argument: mismatching 'kid' in plugin chunk header"},
        {"key without id", full, noKid, "invalid_argument: public key must have a 'kid' field!"},
        {"no key installed", full, "", "invalid_argument: unknown signature key!"},
        {"unencoded marker missing", without({"b64"}), verificationJwk(), "InvalidSignatureException"},
    };
    // Each file is signed anew over its own header, so a changed header does not by itself break
    // the signature.
    for (auto const& row : rows)
        EXPECT_EQ(secureOutcome(craftedFile(row.header), row.key), row.expected) << row.name;
}

} // namespace
