/*
 * Tests the signed RIFF block that stores plugin content: what the writer emits, what the reader
 * accepts or refuses, and how far packed chunks may inflate. A global environment makes one key
 * pair before the tests run and installs it for signing and verifying, so a test that swaps keys
 * has to call ChunkKeys::install() before it ends. Most cases build a block from hand-made chunks,
 * read it, and compare the content or the outcome text with a table row. The shared inflation
 * limit and the document limit are tested on the chunk decoder itself, with unsigned blocks and
 * small limits.
 */
#include "Persistency/PluginChunk.h"

#include "Persistency/Testing/KeyFixture.h"
#include "RiffTesting.h"

#include "Compression/Deflator.h"
#include "Json/Json.h"
#include "Logging/Logging.h"
#include "Persistency/SignedContent.h"

#include <Morvel/Testing/AllocationTrap.h>
#include <Morvel/Testing/LogCapture.h>
#include <Morvel/Testing/TemporaryDirectory.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
namespace P = Vesk::Persistency;
namespace PC = Vesk::Persistency::PluginChunk;
namespace Ids = Vesk::Persistency::Keys::PluginChunk;
namespace Keys = Vesk::Persistency::Keys;
namespace RIFF = Vesk::Persistency::RIFF;
using RiffTesting::checker;
using RiffTesting::quoted;

/// One generated "plugin-chunk-1" key, installed for the whole suite: its
/// public key as the verification table, its key set as the signing source.
class ChunkKeys : public ::testing::Environment {
public:
    // Generates the key pair once. Later calls of install() reuse it, so a block signed early in
    // the run still verifies after another test has swapped the keys and put them back.
    void SetUp() override
    {
        static constexpr std::string_view ids[] = {Keys::pluginChunkKeyId};
        deployment = std::make_unique<Keys::KeyDeployment>(Keys::generateKeyDeployment(ids));
        install();
    }
    // Clears both installed halves, the verification table and the signing source. The deployment
    // itself is static and stays until the program ends.
    void TearDown() override
    {
        Keys::installVerificationKeys({});
        Keys::installSigningKeySource(nullptr);
    }
    // Kept apart from SetUp because tests that install other keys, or none, call it to restore the
    // suite's state. It needs the deployment that SetUp made.
    static void install()
    {
        Keys::installVerificationKeys(deployment->verificationKeys);
        Keys::installSigningKeySource(
            std::make_shared<PersistencyTesting::FixedSigningKeySource>(deployment->signingKeySet.view()));
    }
    // The signing key set is a JSON array of JWKs. Only one id was passed to the generator, so
    // element 0 is the plugin chunk key.
    static std::string privateJwk()
    {
        auto const set = json::parse(deployment->signingKeySet.view());
        return json::serialize(set.as_array().at(0));
    }
    static std::string publicJwk() { return deployment->verificationKeys.at(std::string(Keys::pluginChunkKeyId)); }

    // Null until SetUp has run, so nothing that runs during static initialization may ask for a
    // key. It is static so that the free helper functions can reach it without the environment
    // object.
    static inline std::unique_ptr<Keys::KeyDeployment> deployment;
};
// The initializer registers the environment before main starts the tests, and GoogleTest takes
// ownership of the object, so it must not be deleted here.
auto* const environment = ::testing::AddGlobalTestEnvironment(new ChunkKeys);

using RiffTesting::outcome;

// Fixed values, so that a test can compare what it read with a fresh call instead of keeping the
// original. The empty description checks that an empty string survives as well.
P::Instrument::Metadata metadata()
{
    P::Instrument::Metadata meta;
    meta.name = "Cello";
    meta.id = "cello-1";
    meta.creatorNickname = "nick";
    meta.creatorUid = "u-1";
    meta.description = "";
    meta.lineageID = "line";
    meta.revision = 4;
    return meta;
}

// The two flags switch the optional parts, metadata and patch context. Archive, visuals and UI
// state are always filled.
PC::Content content(bool withMetadata, bool withPatch)
{
    PC::Content c;
    // Each entry is a domain, a version and a state. The note mixes a two-byte UTF-8 character, a
    // newline and quotes, so the round trip also covers JSON escaping.
    c.archive = {{"content", 2, json::object{{"version", 2}, {"softwareVersion", "1.0"}}},
                 {"grid", 1, json::object{{"vertices", json::array{}}, {"note", "\xc3\xa9\n\"x\""}}}};
    c.visuals = json::object{{"page", "main"}, {"scale", 1.25}};
    if (withMetadata)
        c.metadata = metadata();
    // The values are positional: patch name, patch id, creator uid, creator nickname and the
    // factory flag. ContentRoundTrips spells out the JSON they become.
    if (withPatch)
        c.patchContext = PC::Content::PatchContext{"Patch A", "patch-a", "u-2", "creator", true};
    c.uiState = json::object{{"tab", 3}};
    return c;
}

// Signs with whatever signing source is installed at the time of the call, so the result depends
// on the keys a test has set up.
std::string written(PC::Content const& c)
{
    std::ostringstream out;
    PC::Writer::write(out, c);
    return out.str();
}

// Goes through the full reader, signature check included, and lets its exceptions pass to the
// caller's outcome.
PC::Content readBack(std::string const& block)
{
    std::istringstream in(block);
    return PC::Reader::read(in);
}

// The payload starts at offset + 8, after the four bytes of the id and the four bytes of the size.
// The tamper test relies on this to map a byte of the file to its chunk.
struct Walked {
    std::string id;
    std::string payload;
    std::size_t offset; ///< of the chunk's id
};

/// The chunks of a block, in order.
std::vector<Walked> chunksOf(std::string const& block)
{
    std::vector<Walked> chunks;
    std::istringstream in(block);
    // Walks the raw RIFF structure only and checks no signature, so it also lists "Sign" and works
    // on blocks the reader would refuse. Returning Continue for each chunk keeps the walk going to
    // the end.
    RIFF::parse(in, Ids::ChunkFormatIdentifier, [&](RIFF::ChunkReader const& chunk) {
        std::string payload(chunk.size, '\0');
        chunk.stream.read(payload.data(), chunk.size);
        chunks.push_back({std::string(chunk.id.begin(), chunk.id.end()), payload,
                          static_cast<std::size_t>(chunk.position)});
        return RIFF::ParseResult::Continue;
    });
    return chunks;
}

std::vector<std::string> idsOf(std::string const& block)
{
    std::vector<std::string> ids;
    for (auto const& chunk : chunksOf(block))
        ids.push_back(chunk.id);
    return ids;
}

using Chunk = std::pair<RIFF::FourCC, std::string>;

/// A block of the given chunks, signed with the installed key unless `sign` is false.
std::string block(std::vector<Chunk> const& chunks, bool sign = true)
{
    // Writes the chunks exactly as given, with repeats, odd orders and broken payloads, which the
    // real writer would not produce.
    std::ostringstream out;
    // Takes the plain writer type, so the signed and the unsigned path add and finalize in the
    // same way and differ only in the writer that is passed in.
    auto add = [&](RIFF::RiffWriter& writer) {
        for (auto const& [id, payload] : chunks)
            writer.addChunk(id, payload.data(), static_cast<std::uint32_t>(payload.size()));
        writer.finalize();
    };
    if (sign) {
        // Takes the key directly instead of through the installed source, so a block can be signed
        // with the suite's key whatever source is installed.
        RIFF::SignedRiffWriter writer(out, Ids::ChunkFormatIdentifier, Ids::ContentType, ChunkKeys::privateJwk());
        add(writer);
    } else {
        RIFF::RiffWriter writer(out, Ids::ChunkFormatIdentifier);
        add(writer);
    }
    return out.str();
}

// Uses the production compressor, so hand-made chunks have the same form as those the writer
// packs.
std::string packed(std::string_view text) { return PC::detail::compressChunk(text); }

// This chunk and those below are built during static initialization, before a key exists. They
// hold only ids and payloads; signing happens later, in block().
Chunk const version{Ids::VersionChunkId, R"({"format_version":1})"};
Chunk const noMeta{Ids::MetaChunkId, "null"};
// The page "p" marks this copy. Other copies use "q", so a test can tell from the loaded page
// which of several "UIJS" chunks counted.
Chunk const visuals{Ids::VisualsChunkId, packed(R"({"page":"p"})")};
Chunk const uiState{Ids::UiStateChunkId, packed(R"({"tab":1})")};
Chunk const instrument{Ids::InstrumentChunkId, packed(R"([{"domain":"content","version":2,"state":{}}])")};

TEST(PluginChunk, ContentRoundTrips)
{
    // Runs all four combinations, since the optional patch chunk shifts the position of every
    // chunk after it.
    for (bool const withMetadata : {false, true}) {
        for (bool const withPatch : {false, true}) {
            auto const original = content(withMetadata, withPatch);
            auto const file = written(original);
            auto const back = readBack(file);
            EXPECT_EQ(back.archive, original.archive);
            EXPECT_EQ(back.visuals, original.visuals);
            EXPECT_EQ(back.metadata, original.metadata);
            EXPECT_EQ(back.patchContext, original.patchContext);
            EXPECT_EQ(back.uiState, original.uiState);

            // The writer's order is fixed. "PtcM" appears only with a patch context and then goes
            // in at index 2, right after "META"; "Sign" comes last.
            std::vector<std::string> expected = {"VERS", "META", "UIJS", "UISt", "INST", "Sign"};
            if (withPatch)
                expected.insert(expected.begin() + 2, "PtcM");
            EXPECT_EQ(idsOf(file), expected);
            auto const chunks = chunksOf(file);
            EXPECT_EQ(chunks[0].payload, R"({"format_version":1})");
            // Missing metadata does not drop the chunk: "META" is still written, with the plain
            // text null.
            if (!withMetadata) {
                EXPECT_EQ(chunks[1].payload, "null");
            }
            // Index 2 is "PtcM" only in this case; without a patch context it is "UIJS". The
            // payload is plain JSON, not packed, so it can be compared as text, which also fixes
            // the order of its keys.
            if (withPatch) {
                EXPECT_EQ(chunks[2].payload, R"({"objectVersion":1,"patchId":"patch-a","patchName":"Patch A",)"
                                            R"("isFactory":true,"creator":{"uid":"u-2","nickname":"creator"}})");
            }
        }
    }

    // Empty objects are written as the zlib stream of "{}" and read back as empty, not as missing.
    PC::Content empty = content(false, false);
    empty.visuals = {};
    empty.uiState = {};
    auto const file = written(empty);
    // There is no patch context here, so the chunks run VERS, META, UIJS and index 2 holds the
    // visuals.
    EXPECT_EQ(PC::detail::decompressChunk(chunksOf(file)[2].payload), "{}");
    auto const back = readBack(file);
    EXPECT_TRUE(back.visuals.empty());
    EXPECT_TRUE(back.uiState.empty());
}

// Python's zlib and zlib-flate inflate the packed chunks: level-9 zlib streams (78 DA).
TEST(PluginChunk, PackedChunksInflateIndependently)
{
    if (!RiffTesting::pythonCryptographyAvailable())
        GTEST_SKIP() << "needs /usr/bin/python3 with cryptography";
    Morvel::Testing::TemporaryDirectory folder;
    auto const original = content(true, true);
    auto const path = folder.path() / "block.pcnk";
    RiffTesting::writeFile(path, written(original));
    // The helper writes each inflated chunk into the folder under the chunk's id. The lines below
    // read those files, so the test stops here if the helper fails.
    ASSERT_EQ(checker("inflate " + quoted(path) + " " + quoted(folder.path())).first, 0);
    EXPECT_EQ(RiffTesting::readFile(folder.path() / "UIJS"), json::serialize(original.visuals));
    EXPECT_EQ(RiffTesting::readFile(folder.path() / "UISt"), json::serialize(original.uiState));
    // The archive is compared after parsing, through the production archive reader, while the two
    // objects above are compared byte for byte as text.
    auto const archive = json::parse(RiffTesting::readFile(folder.path() / "INST"));
    EXPECT_EQ(P::Reader::parseArchive(archive), original.archive);

    // This tool is optional: where it is not installed, the second check is left out and the test
    // still passes on the first.
    if (std::system("command -v zlib-flate >/dev/null 2>&1") == 0) {
        auto const packedPath = folder.path() / "packed";
        // With a patch context the order is VERS, META, PtcM, UIJS, so the visuals are at index 3.
        RiffTesting::writeFile(packedPath, chunksOf(written(original))[3].payload);
        auto const [status, text] = RiffTesting::run("zlib-flate -uncompress < " + quoted(packedPath));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(text, json::serialize(original.visuals));
    }
}

TEST(PluginChunk, VersionIsCheckedBeforeTheSignature)
{
    // No key installed: a block that reached the signature check would be refused there.
    Keys::installVerificationKeys({});
    struct Row {
        char const* name;
        std::vector<Chunk> chunks;
        std::string expected;
    };
    // A format_version of 1.0 parses as a double and is refused as not being a number. With two
    // "VERS" chunks the first decides: 0 is refused although a valid 1 follows. The last row has a
    // good version and so gets as far as the missing signature, which shows that the errors above
    // it came earlier.
    std::vector<Row> const rows = {
        {"version 2", {{Ids::VersionChunkId, R"({"format_version":2})"}, noMeta, visuals, instrument},
         "runtime_error: unknown chunk format!"},
        {"version 1.0", {{Ids::VersionChunkId, R"({"format_version":1.0})"}, noMeta},
         "InvalidFile: File stream is inconsistent: not a number"},
        {"first VERS counts", {{Ids::VersionChunkId, R"({"format_version":0})"}, version},
         "runtime_error: unknown chunk format!"},
        {"no VERS", {noMeta, visuals, instrument}, "runtime_error: No chunk version information found!"},
        {"VERS not JSON", {{Ids::VersionChunkId, "{"}, noMeta},
         "InvalidFile: File stream is inconsistent: incomplete JSON"},
        {"VERS not an object", {{Ids::VersionChunkId, "[1]"}, noMeta},
         "InvalidFile: File stream is inconsistent: value is not an object"},
        {"VERS without format_version", {{Ids::VersionChunkId, "{}"}},
         "InvalidFile: File stream is inconsistent: no referenced value"},
        {"version 1, unsigned", {version, noMeta, visuals, instrument}, "UnsignedContentException"},
    };
    for (auto const& row : rows) {
        // Left unsigned on purpose. A reader that looked at the signature first would report
        // UnsignedContentException for every row.
        auto const file = block(row.chunks, false);
        std::istringstream in(file);
        EXPECT_EQ(outcome([&] { PC::Reader::read(in); }), row.expected) << row.name;
    }
    // The signing source is still installed, so this block is properly signed. It passes the
    // version check and then fails because the verification table is empty.
    std::istringstream signedBlock(written(content(false, false)));
    EXPECT_EQ(outcome([&] { PC::Reader::read(signedBlock); }), "invalid_argument: unknown signature key!");
    // Puts the verification key back; without it every later test that reads a signed block would
    // fail.
    ChunkKeys::install();
}

TEST(PluginChunk, ChunkRules)
{
    auto const ptcm = [](std::string text) { return Chunk{Ids::PatchMetaChunkId, std::move(text)}; };
    auto const good = R"({"objectVersion":1,"patchId":"i","patchName":"n","isFactory":false,)"
                      R"("creator":{"uid":"u","nickname":"k"}})";
    auto const prefix = std::string("InvalidFile: File stream is inconsistent: ");
    // Cutting five bytes removes the four-byte zlib check value and the last byte of the
    // compressed data, so the stream can never reach its end.
    std::string truncated = instrument.second;
    truncated.resize(truncated.size() - 5);
    struct Row {
        char const* name;
        std::vector<Chunk> chunks;
        std::string expected;
        // Unlike page, this is compared in every row that loads: leaving it out states that no
        // patch context may be present.
        std::optional<std::string> patchId = std::nullopt;
        std::optional<std::string> page = std::nullopt; ///< the visuals' "page"
    };
    auto const uijs = [](char const* text) { return Chunk{Ids::VisualsChunkId, packed(text)}; };
    auto const inst = [](std::string payload) { return Chunk{Ids::InstrumentChunkId, std::move(payload)}; };
    // A patch context that is broken, has another objectVersion or lacks its creator is ignored
    // and does not refuse the block, and it does not erase an earlier good one. In the row with a
    // later "UIJS" array, the copies are q, an array, a blank-led array, p and null; the last
    // object is p, so p counts. Packed text that is valid JSON but no archive, such as {}, fails
    // later than broken text, hence the plain boost.json message.
    std::vector<Row> const rows = {
        {"minimal", {version, noMeta, visuals, uiState, instrument}, "ok"},
        {"without UISt", {version, noMeta, visuals, instrument}, "ok"},
        {"unknown chunk before Sign", {version, noMeta, {{'x', 'y', 'z', 'w'}, "abc"}, visuals, instrument}, "ok"},
        {"patch context", {version, noMeta, ptcm(good), visuals, instrument}, "ok", "i"},
        {"patch context version 2",
         {version, noMeta, ptcm(R"({"objectVersion":2,"patchId":"j","patchName":"n","isFactory":false,)"
                                R"("creator":{"uid":"u","nickname":"k"}})"),
          visuals, instrument},
         "ok"},
        {"patch context without creator",
         {version, noMeta, ptcm(R"({"objectVersion":1,"patchId":"j","patchName":"n","isFactory":false})"), visuals,
          instrument},
         "ok"},
        {"broken patch context keeps the earlier one", {version, noMeta, ptcm(good), ptcm("{"), visuals, instrument},
         "ok", "i"},
        {"without UIJS", {version, noMeta, uiState, instrument}, "runtime_error: No UI information in plugin chunk!"},
        {"UIJS an array", {version, noMeta, {Ids::VisualsChunkId, packed("[]")}, instrument},
         "runtime_error: No UI information in plugin chunk!"},
        {"without INST", {version, noMeta, visuals}, "runtime_error: No instrument data in plugin chunk!"},
        {"INST truncated", {version, noMeta, visuals, {Ids::InstrumentChunkId, truncated}},
         prefix + "Invalid JSON in instrument chunk"},
        {"INST not zlib", {version, noMeta, visuals, {Ids::InstrumentChunkId, "[]"}},
         prefix + "Invalid JSON in instrument chunk"},
        {"UIJS not JSON", {version, noMeta, {Ids::VisualsChunkId, packed("{")}, instrument},
         prefix + "Invalid JSON in visuals chunk"},
        {"UISt not JSON", {version, noMeta, visuals, {Ids::UiStateChunkId, packed("x")}, instrument},
         prefix + "Invalid JSON in visuals state"},
        {"INST not an archive", {version, noMeta, visuals, {Ids::InstrumentChunkId, packed("{}")}},
         "boost.json: value is not an array"},
        // Of repeated packed chunks, only the copy that counts is inflated and parsed.
        {"an earlier INST is never inflated", {version, noMeta, visuals, inst("not zlib"), instrument}, "ok"},
        {"the last INST counts", {version, noMeta, visuals, instrument, inst(packed("{}"))},
         "boost.json: value is not an array"},
        {"a broken last INST refuses", {version, noMeta, visuals, instrument, inst(truncated)},
         prefix + "Invalid JSON in instrument chunk"},
        {"an earlier UIJS is never parsed", {version, noMeta, uijs("{"), uijs(R"({"page":"q"})"), instrument}, "ok",
         std::nullopt, "q"},
        {"the last UIJS object counts", {version, noMeta, visuals, uijs(R"({"page":"q"})"), instrument}, "ok",
         std::nullopt, "q"},
        {"a later UIJS array leaves the earlier object",
         {version, noMeta, uijs(R"({"page":"q"})"), uijs("[1]"), uijs(" \n[2]"), visuals, uijs("null"), instrument},
         "ok", std::nullopt, "p"},
        {"a broken last UIJS refuses", {version, noMeta, visuals, uijs("{"), instrument},
         prefix + "Invalid JSON in visuals chunk"},
        {"the last UISt counts",
         {version, noMeta, visuals, {Ids::UiStateChunkId, packed("x")}, uiState, instrument}, "ok"},
        {"META not JSON", {version, {Ids::MetaChunkId, "nul"}, visuals, instrument}, prefix + "incomplete JSON"},
        {"META followed by more text", {version, {Ids::MetaChunkId, "null null"}, visuals, instrument},
         prefix + "extra data"},
        {"META with a bad historyInformation",
         {version, {Ids::MetaChunkId, R"({"version":2,"historyInformation":1})"}, visuals, instrument},
         prefix + "historyInformation must be an object!"},
    };
    for (auto const& row : rows) {
        std::optional<PC::Content> read;
        // Signed with the suite's key, so each refusal comes from the chunk contents and not from
        // the signature.
        auto const file = block(row.chunks);
        EXPECT_EQ(outcome([&] { read = readBack(file); }), row.expected) << row.name;
        // A row that expects a refusal but loads has already failed on the line above, so its
        // content is not looked at.
        if (read && row.expected == "ok") {
            EXPECT_EQ(read->patchContext ? std::optional(read->patchContext->patchId) : std::nullopt, row.patchId)
                << row.name;
            if (row.page) {
                EXPECT_EQ(read->visuals, (json::object{{"page", *row.page}})) << row.name;
            }
        }
    }
}

// An earlier "UIJS" copy is looked at only when every later one holds another
// type, and then only as far as its first non-blank byte, unless that is "{".
// Each row's copy stands between the object {"page":"p"} and a last copy "[]".
TEST(PluginChunk, EarlierCopiesOfAnObjectChunk)
{
    auto const prefix = std::string("InvalidFile: File stream is inconsistent: ");
    // Again cuts the check value and one byte of data. In this position, as an earlier copy, such
    // a stream is passed over; as the only "INST" chunk in ChunkRules it refuses the block.
    auto const truncated = [](std::string packedText) {
        packedText.resize(packedText.size() - 5);
        return packedText;
    };
    // A copy far larger than what its first byte needs, whose stream is sound
    // but for its check value: only inflating all of it meets the fault.
    auto const badTail = [](char first, char last) {
        std::string text(1, first);
        std::uint32_t state = 1;
        // A small generator makes 262144 digits with no pattern to compress. A digit carries about
        // 3.3 bits, so they still take roughly 106 KiB when packed, which leaves room above the 64
        // KiB asserted below. Repeated characters would shrink to almost nothing, and the reader
        // could take in the whole stream at once.
        for (std::size_t i = 0; i < (std::size_t{1} << 18); ++i) {
            state = state * 1664525u + 1013904223u;
            text += static_cast<char>('0' + (state >> 24) % 10);
        }
        text += last;
        auto packedText = packed(text);
        EXPECT_GT(packedText.size(), std::size_t{64} << 10);
        // A zlib stream ends with its four-byte checksum, so flipping one bit of the last byte
        // leaves the compressed data intact and makes only the final check fail.
        packedText.back() = static_cast<char>(packedText.back() ^ 1);
        return packedText;
    };
    struct Row {
        char const* name;
        std::string copy;
        std::string expected; ///< the page that counts, or the refusal
    };
    std::vector<Row> const rows = {
        {"an object counts", packed(R"({"page":"q"})"), "q"},
        {"a blank text is skipped", packed(" \n\t\r "), "p"},
        {"an empty text is skipped", packed(""), "p"},
        {"another type is skipped", packed(" [1]"), "p"},
        {"a stream that ends early is skipped", truncated(packed(R"({"page":"q"})")), "p"},
        {"another type with a broken tail is skipped unread", badTail('[', ']'), "p"},
        {"an object that does not parse refuses", packed("{"), prefix + "Invalid JSON in visuals chunk"},
        {"an object with a broken tail refuses", badTail('{', '}'), prefix + "Invalid JSON in visuals chunk"},
        {"bytes that are no zlib stream refuse", "not zlib", prefix + "Invalid JSON in visuals chunk"},
    };
    for (auto const& row : rows) {
        std::optional<PC::Content> read;
        // The trailing array is needed: it is of another type, so the reader has to go back to the
        // row's copy, and from there to the page "p" if that copy is skipped.
        auto const file = block({version, noMeta, visuals, {Ids::VisualsChunkId, row.copy},
                                 {Ids::VisualsChunkId, packed("[]")}, instrument});
        auto const result = outcome([&] { read = readBack(file); });
        // A block that loaded gives its page and a refused one its outcome text, so a single
        // expected column serves both.
        EXPECT_EQ(read ? Vesk::Json::toString(read->visuals.at("page")) : result, row.expected) << row.name;
    }
}

// The reader works from the stream's current position, not from byte 0, and puts the stream back
// there when it is done. A caller that wants to go on after the block has to move past it itself.
TEST(PluginChunk, StreamStandsWhereItStood)
{
    auto const file = "prefix" + written(content(true, false));
    std::istringstream in(file);
    // Skips the six characters of "prefix", which are no part of the block.
    in.seekg(6);
    auto const back = PC::Reader::read(in);
    EXPECT_EQ(in.tellg(), 6);
    EXPECT_EQ(back.metadata, metadata());
}

// A block that inflates past the cap is refused, though the text would be JSON.
TEST(PluginChunk, InflationStopsAtTheCap)
{
    // The cap is inclusive: ten bytes pass with a cap of 10 and are refused with a cap of 9.
    EXPECT_EQ(PC::detail::decompressChunk(packed("0123456789"), 10), "0123456789");
    EXPECT_EQ(outcome([] { PC::detail::decompressChunk(packed("0123456789"), 9); }),
              "length_error: the block's packed chunks inflate to more than 9 bytes");
    // A stream that stops early is not an exception here but gives an empty text. Callers of
    // decompressChunk therefore can't tell a cut stream from one that holds nothing.
    EXPECT_EQ(PC::detail::decompressChunk(packed("0123456789").substr(0, 8)), "");

    // Compressed piece by piece, so the test never holds the huge text itself. An array full of
    // blanks is valid JSON, which leaves the cap as the only reason to refuse it.
    std::ostringstream bomb;
    {
        Vesk::Compression::Deflator deflator(bomb, 1);
        std::string const spaces(1 << 20, ' ');
        deflator.write("[", 1);
        // The condition is tested before each write, so the loop ends only once the blanks alone
        // exceed the cap. The brackets come on top.
        for (std::size_t written = 0; written <= PC::maxInflatedSize; written += spaces.size())
            deflator.write(spaces.data(), spaces.size());
        deflator.write("]", 1);
        deflator.flush();
    }
    auto const file = block({version, noMeta, visuals, {Ids::InstrumentChunkId, bomb.str()}});
    // Makes sure the block is small on disk: the refusal has to come from the inflated size, not
    // from the size of the file.
    EXPECT_LT(file.size(), std::size_t{4} << 20);
    EXPECT_EQ(outcome([&] { readBack(file); }), "InvalidFile: File stream is inconsistent: Invalid JSON in instrument chunk");
}

/// A zlib stream of `head`, `blanks` spaces and `tail`, without its check
/// value when `unended`: inflating it then never reaches the end.
std::string packedBlanks(std::string_view head, std::size_t blanks, std::string_view tail, bool unended = false)
{
    // The text is packed whole and cut afterwards. The last four bytes of a zlib stream are its
    // checksum, so without them all the text still comes out but the end is never confirmed.
    auto text = packed(std::string(head) + std::string(blanks, ' ') + std::string(tail));
    if (unended)
        text.resize(text.size() - 4);
    return text;
}

/// The content of an unsigned block's chunks as the block reader's decoder
/// builds it with the given inflation limit.
PC::Content decoded(std::vector<Chunk> const& chunks, std::size_t inflationLimit)
{
    // Needs no signature because the decoder is driven directly, without the reader's checks. This
    // also lets a test choose a small limit.
    auto const file = block(chunks, false);
    std::istringstream in(file);
    PC::detail::ChunkDecoder decoder(inflationLimit);
    RIFF::parse(in, Ids::ChunkFormatIdentifier, [&](RIFF::ChunkReader const& chunk) { return decoder(chunk); });
    // finish() is called on an rvalue and uses up the decoder, so a decoder serves for one block
    // only. A refusal may surface here or during the walk; callers wrap both in one outcome.
    return std::move(decoder).finish();
}

// One inflation limit holds for all packed chunks of a block together: every
// copy and every chunk, blanks included, counts against it. Blocks of copies
// that each fit but together do not are refused, with the limit in the log;
// copies of the same packed bytes are inflated once.
TEST(PluginChunk, ThePackedChunksOfABlockShareOneInflationLimit)
{
    constexpr std::size_t limit = std::size_t{1} << 20;
    // 1048576 * 3 / 5 is 629145. One such copy fits under the limit, while two make 1258290 bytes
    // and do not.
    constexpr std::size_t large = limit * 3 / 5;
    auto const uijs = [](std::string payload) { return Chunk{Ids::VisualsChunkId, std::move(payload)}; };
    Chunk const lastArray = uijs(packed("[]"));
    // Each with a second copy of other bytes, one blank more.
    auto const blanksThenArray = uijs(packedBlanks("", large, "[]"));
    // The extra blank makes the packed bytes differ. Two equal copies would be inflated once and
    // count once, so the pair would not reach the limit.
    auto const blanksThenArray2 = uijs(packedBlanks("", large + 1, "[]"));
    // Starts like an object but has no proper end, so the decoder inflates all of it in search of
    // one and then skips the copy as cut short. Its blanks count against the limit all the same.
    auto const openObject = uijs(packedBlanks("{", large, "", true));
    auto const openObject2 = uijs(packedBlanks("{", large + 1, "", true));
    // Here the blanks come first, so they are already inflated by the time the first character
    // that tells the type is found.
    auto const blanksThenOpen = uijs(packedBlanks("", large, "{", true));
    auto const blanksThenOpen2 = uijs(packedBlanks("", large + 1, "{", true));
    auto const withBlanks = [](RIFF::FourCC id, std::size_t blanks, std::string_view text) {
        return Chunk{id, packedBlanks("", blanks, text)};
    };
    // Texts of "UIJS", "UISt" and "INST" that inflate to `limit` bytes together.
    std::string_view const archive = R"([{"domain":"content","version":2,"state":{}}])";
    std::string_view const page = R"({"page":"q"})";
    // Worked out so that the sum is exact. With 45 bytes of archive, 12 of page and 2 for {},
    // filling is 349467; the three texts are then 349537, 349527 and 349512 bytes, together
    // 1048576.
    std::size_t const filling = limit - archive.size() - page.size() - 2 - 2 * (limit / 3);
    // The extra bytes go into the instrument's blanks. With more = 1 the total is one byte over,
    // and the refusal names the instrument chunk, so that one is the last to be inflated.
    auto const exactly = [&](std::size_t more) {
        return std::vector<Chunk>{version, noMeta, withBlanks(Ids::VisualsChunkId, limit / 3, page),
                                  withBlanks(Ids::UiStateChunkId, limit / 3, "{}"),
                                  withBlanks(Ids::InstrumentChunkId, filling + more, archive)};
    };
    // Sixteen copies of about 600 KiB would pass the 1 MiB limit many times over if each were
    // counted. They load only because equal packed bytes are inflated once.
    auto const sixteen = [&](Chunk const& copy, std::vector<Chunk> const& after) {
        std::vector<Chunk> chunks{version, noMeta, visuals};
        chunks.insert(chunks.end(), 16, copy);
        chunks.insert(chunks.end(), after.begin(), after.end());
        return chunks;
    };
    auto const refused = [](char const* chunk) { return std::string("Invalid JSON in ") + chunk; };
    struct Row {
        char const* name;
        std::vector<Chunk> chunks;
        std::string expected; ///< the visuals' "page", or the refusal
    };
    // The copies without a proper end are followed by a small array, so that they are earlier
    // copies and not the last one. The row with four times the limit in blanks after "[" still
    // loads, because its first byte already rules it out as an object and the rest stays packed.
    std::vector<Row> const rows = {
        {"one copy of blanks then an array", {version, noMeta, visuals, blanksThenArray, instrument}, "p"},
        {"two copies of blanks then an array",
         {version, noMeta, visuals, blanksThenArray, blanksThenArray2, instrument}, refused("visuals chunk")},
        {"one unended copy that begins an object", {version, noMeta, visuals, openObject, lastArray, instrument}, "p"},
        {"two unended copies that begin an object",
         {version, noMeta, visuals, openObject, openObject2, lastArray, instrument}, refused("visuals chunk")},
        {"one unended copy of blanks then an object",
         {version, noMeta, visuals, blanksThenOpen, lastArray, instrument}, "p"},
        {"two unended copies of blanks then an object",
         {version, noMeta, visuals, blanksThenOpen, blanksThenOpen2, lastArray, instrument}, refused("visuals chunk")},
        {"sixteen equal copies of blanks then an array", sixteen(blanksThenArray, {instrument}), "p"},
        {"sixteen equal unended copies that begin an object", sixteen(openObject, {lastArray, instrument}), "p"},
        {"an earlier array is inflated only about as far as its first byte",
         {version, noMeta, visuals, uijs(packedBlanks("[", 4 * limit, "]")), lastArray, instrument}, "p"},
        {"the chunks inflating to the limit", exactly(0), "q"},
        {"the chunks inflating to one byte more", exactly(1), refused("instrument chunk")},
    };
    for (auto const& row : rows) {
        // A fresh capture for each row, so a message logged by an earlier row can't satisfy the
        // search below.
        Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
        std::optional<PC::Content> read;
        auto const result = outcome([&] { read = decoded(row.chunks, limit); });
        // This also catches a row that should have been refused but loads: its expected text is
        // then a refusal and can't equal a page.
        if (read) {
            EXPECT_EQ(Vesk::Json::toString(read->visuals.at("page")), row.expected) << row.name;
            continue;
        }
        EXPECT_EQ(result, "InvalidFile: File stream is inconsistent: " + row.expected) << row.name;
        // The exception names only the chunk. The limit as the cause is found in the log alone, so
        // the log line is part of what is tested.
        EXPECT_NE(log.text().find("WARN: " + row.expected + ": the block's packed chunks inflate to more than 1 MiB"),
                  std::string::npos)
            << row.name << "\n"
            << log.text();
    }
}

// A short packed text that would parse into a document far larger than itself
// is refused at the instrument's document limit, with the reason in the log;
// inside a property's value, the refusal names the value and its module.
TEST(PluginChunk, AnInstrumentTooLargeWhenParsedIsRefusedNamingTheValueItStoppedIn)
{
    constexpr std::size_t limit = std::size_t{1} << 20;
    std::string pad = "[0";
    // Adds as many zeros as json::value objects fit into the limit, on top of the first one, so
    // the array's elements alone need more than the limit. At 16 bytes a value, for example, that
    // would be 65537 elements from only 131075 characters of text.
    for (std::size_t i = 0; i < limit / sizeof(json::value); ++i)
        pad += ",0";
    pad += "]";
    // Puts the value into the second property, "Big", of module "one". The property "small" before
    // it makes sure that a refusal names the property being read and not the first one seen.
    auto const instance = [](std::string const& value) {
        return R"([{"domain":"instances","version":3,"state":{"instances":[{"moduleID":"Instrument/Kind",)"
               R"("instanceID":"one","parameters":[],"properties":[{"propertyID":"small","value":"x"},)"
               R"({"propertyID":"Big","propertyName":"Big","type":"json","value":)" +
               value + "}]}]}}]";
    };
    struct Row {
        char const* name;
        std::string text;
        std::string expected;
    };
    // The refusal takes two forms: outside a property's value it is the general chunk error,
    // inside one it is a length_error with property, instance and module. The last row has
    // propertyID and instanceID keys within the value itself, and these must not replace the outer
    // names.
    std::vector<Row> const rows{
        {"outside any value", R"([{"domain":"content","version":2,"state":{"pad":)" + pad + "}}]",
         "InvalidFile: File stream is inconsistent: Invalid JSON in instrument chunk"},
        {"in a property's value", instance(pad),
         "length_error: Value of property 'Big' of module 'one' (Instrument/Kind) is too large to load: the "
         "instrument's document would pass the 1 MiB one load may parse"},
        {"in a property's value that holds ids of its own",
         instance(R"({"propertyID":"inner","instanceID":"nested","list":)" + pad + "}"),
         "length_error: Value of property 'Big' of module 'one' (Instrument/Kind) is too large to load: the "
         "instrument's document would pass the 1 MiB one load may parse"},
    };
    for (auto const& row : rows) {
        Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
        auto const file = block({version, noMeta, visuals, {Ids::InstrumentChunkId, packed(row.text)}}, false);
        // The packed block stays under 64 KiB, so neither its size nor the inflation limit can
        // explain the refusal.
        EXPECT_LT(file.size(), std::size_t{64} << 10) << row.name;
        std::istringstream in(file);
        // The second argument limits the parsed document. The inflation limit stays at its normal
        // maximum, so the two can't be mixed up.
        PC::detail::ChunkDecoder decoder(PC::maxInflatedSize, limit);
        EXPECT_EQ(outcome([&] {
                      RIFF::parse(in, Ids::ChunkFormatIdentifier,
                                  [&](RIFF::ChunkReader const& chunk) { return decoder(chunk); });
                      std::move(decoder).finish();
                  }),
                  row.expected)
            << row.name;
        // The log states the reason in the same words for every row, including those whose
        // exception has the longer text.
        EXPECT_NE(log.text().find("WARN: Invalid JSON in instrument chunk: document too large"), std::string::npos)
            << row.name << "\n"
            << log.text();
    }
    // Within the limit the same document loads.
    std::istringstream in(
        block({version, noMeta, visuals, {Ids::InstrumentChunkId, packed(instance("[0,0]"))}}, false));
    PC::detail::ChunkDecoder decoder(PC::maxInflatedSize, limit);
    RIFF::parse(in, Ids::ChunkFormatIdentifier, [&](RIFF::ChunkReader const& chunk) { return decoder(chunk); });
    EXPECT_EQ(std::move(decoder).finish().archive.size(), 1u);
}

// A chunk's text is parsed as it inflates, never held whole: a string of
// control characters writes back six times its length, and reading it
// takes no allocation near the size of that text.
TEST(PluginChunk, ChunkTextsAreParsedAsTheyInflate)
{
    std::string const controls(std::size_t{2} << 20, '\x01');
    auto c = content(false, false);
    c.archive.push_back({"notes", 1, json::object{{"text", controls}}});
    c.visuals = json::object{{"caption", controls}};
    auto const file = written(c);
    auto const textSize = json::serialize(c.visuals).size();
    // Strictly greater because of the key and the braces around the string: 12582912 characters
    // for the string's content plus 14 more.
    ASSERT_GT(textSize, 6 * controls.size());

    // Created only after the block is written and the text measured, since both of those steps
    // build large buffers that would otherwise count.
    Morvel::Testing::LargestAllocationProbe probe;
    auto const back = readBack(file);
    // Half the text is about 6 MiB. That leaves room for the 2 MiB string that has to be stored,
    // but not for a buffer holding the whole inflated text.
    EXPECT_LT(probe.largest(), textSize / 2);
    EXPECT_EQ(back.visuals, c.visuals);
    ASSERT_EQ(back.archive.size(), c.archive.size());
    EXPECT_EQ(back.archive.back().state, c.archive.back().state);
}

// Every one-byte change of the signed bytes and of the signature is refused,
// by our reader and by python3-cryptography; nothing ever loads.
TEST(PluginChunk, TamperedBlocksNeverLoad)
{
    // Uses the smallest contents that load, because the loop below reads the whole block again for
    // each of its bytes.
    auto const file = block({version, noMeta, {Ids::VisualsChunkId, packed("{}")}, {Ids::InstrumentChunkId, packed("[]")}});
    // The unchanged block has to load first; otherwise the refusals below would prove nothing.
    ASSERT_EQ(outcome([&] { readBack(file); }), "ok");
    auto const chunks = chunksOf(file);
    auto const& sign = chunks.back();
    // Ends with the last byte of the signature's payload, so a padding byte that RIFF puts after
    // an odd-sized chunk is not tried.
    std::size_t const end = sign.offset + 8 + sign.payload.size();
    // The signature is a JWS with its content left out, so header and signature stand on either
    // side of two dots. In "abc..def" the dots are found at 3, and adding 2 gives 5, the first
    // character of the signature.
    std::size_t const signatureSegment = sign.offset + 8 + sign.payload.find("..") + 2;
    auto const inPayloadAfterVersion = [&](std::size_t index) {
        // Starts at 1 to leave out "VERS", whose content is checked before the signature and may
        // fail with an error of its own, and stops before the last chunk, "Sign".
        for (std::size_t c = 1; c + 1 < chunks.size(); ++c) {
            if (index >= chunks[c].offset + 8 && index < chunks[c].offset + 8 + chunks[c].payload.size())
                return true;
        }
        return false;
    };
    for (std::size_t index = 0; index < end; ++index) {
        auto changed = file;
        changed[index] = static_cast<char>(changed[index] ^ 0x01);
        auto const result = outcome([&] { readBack(changed); });
        EXPECT_NE(result, "ok") << "byte " << index;
        // Only for these bytes is the kind of refusal fixed. A changed id, size, version or
        // signature header may be caught earlier with another error, and there it is enough that
        // the block does not load.
        if (inPayloadAfterVersion(index) || index >= signatureSegment) {
            EXPECT_EQ(result, "InvalidSignatureException") << "byte " << index;
        }
    }
    auto const signOffset = sign.offset;
    // A compressed chunk's byte gives exactly the signature error.
    auto changed = file;
    // Three bytes before "Sign" is still inside the packed "INST" payload, even if a padding byte
    // stands between the two.
    changed[signOffset - 3] = static_cast<char>(changed[signOffset - 3] ^ 0x01);
    EXPECT_EQ(outcome([&] { readBack(changed); }), "InvalidSignatureException");

    // Placed after the reader's own checks, so these have run even where Python is missing and the
    // test is reported as skipped.
    if (!RiffTesting::pythonCryptographyAvailable())
        GTEST_SKIP() << "needs /usr/bin/python3 with cryptography";
    Morvel::Testing::TemporaryDirectory folder;
    RiffTesting::writeFile(folder.path() / "block.pcnk", file);
    RiffTesting::writeFile(folder.path() / "public.jwk", ChunkKeys::publicJwk());
    // Compares the output along with the exit status: the helper must succeed and print nothing.
    EXPECT_EQ(checker("tamper " + quoted(folder.path() / "block.pcnk") + " " + quoted(folder.path() / "public.jwk")),
              std::make_pair(0, std::string()));
}

// python3-cryptography verifies our block; its own block loads here.
TEST(PluginChunk, IndependentSignerAndVerifierAgree)
{
    if (!RiffTesting::pythonCryptographyAvailable())
        GTEST_SKIP() << "needs /usr/bin/python3 with cryptography";
    Morvel::Testing::TemporaryDirectory folder;
    auto const ours = folder.path() / "ours.pcnk";
    RiffTesting::writeFile(ours, written(content(true, true)));
    RiffTesting::writeFile(folder.path() / "public.jwk", ChunkKeys::publicJwk());
    // Has to run before "write" below, which puts its own public.jwk into the same folder in place
    // of ours.
    EXPECT_EQ(checker("verify " + quoted(ours) + " " + quoted(folder.path() / "public.jwk")).first, 0);

    ASSERT_EQ(checker("write " + quoted(folder.path())).first, 0);
    auto const theirs = RiffTesting::readFile(folder.path() / "block.pcnk");
    // Their key goes in under the id our reader looks up, so their block is checked against their
    // key and ours is gone until install() runs.
    Keys::installVerificationKeys(
        {{std::string(Keys::pluginChunkKeyId), RiffTesting::readFile(folder.path() / "public.jwk")}});
    std::optional<PC::Content> read;
    EXPECT_EQ(outcome([&] { read = readBack(theirs); }), "ok");
    // Comes before the ASSERT lines on purpose: a failed one returns at once and would leave the
    // foreign key installed for later tests.
    ChunkKeys::install();
    ASSERT_TRUE(read);
    EXPECT_EQ(json::serialize(read->visuals), R"({"page":"python"})");
    EXPECT_EQ(json::serialize(read->uiState), R"({"zoom":2})");
    EXPECT_EQ(read->archive.size(), 1u);
    EXPECT_FALSE(read->metadata);
    ASSERT_TRUE(read->patchContext);
    EXPECT_EQ(*read->patchContext, (PC::Content::PatchContext{"Theirs", "p-1", "u-7", "py", false}));
    // Under our key, theirs is refused.
    EXPECT_EQ(outcome([&] { readBack(theirs); }), "InvalidSignatureException");
}

TEST(PluginChunk, WriterKeyRefusalsWriteNothingAndLeakNoKey)
{
    using Logs = Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel>;
    auto const privateKey = json::parse(ChunkKeys::privateJwk()).as_object();
    // The private part of the JWK, as its encoded text. The check below searches logs and error
    // messages for pieces of it.
    std::string const d(privateKey.at("d").as_string());
    // Changes only the id in a copy of the real key, so a row can offer a usable key that the
    // writer must not pick.
    auto const withKid = [&](char const* kid) {
        auto key = privateKey;
        key["kid"] = kid;
        return json::serialize(key);
    };
    auto const unloadable = [&] {
        auto key = privateKey;
        // Four base64url characters decode to three bytes, too few for the private number. The kid
        // is unchanged, so the key is found and fails only when it is loaded.
        key["d"] = "AAAA";
        return json::serialize(key);
    }();
    struct Row {
        char const* name;
        std::string keySet;
        std::string expected;
    };
    // Each keySet is raw text, so it can be broken at every level. An element without a kid
    // refuses the whole set although a good key follows it, and of two matching keys the first is
    // taken.
    std::vector<Row> const rows = {
        {"not JSON", "[" + withKid("plugin-chunk-1"), "boost.json: incomplete JSON"},
        {"not an array", "{\"keys\":[" + withKid("plugin-chunk-1") + "]}", "runtime_error: not a keyset!"},
        {"no plugin chunk key", "[" + withKid("other") + "]", "runtime_error: no plugin chunk signing key found!"},
        {"element without kid", "[{\"kty\":\"EC\"}," + withKid("plugin-chunk-1") + "]", "boost.json: no referenced value"},
        {"unloadable key", "[" + unloadable + "]", "invalid_argument: unable to load private key from JWS, integer too short"},
        {"first match counts", "[" + withKid("plugin-chunk-1") + "," + withKid("plugin-chunk-1") + "]", "ok"},
    };
    // The user's key file itself refused: missing, or readable by the group.
    Morvel::Testing::TemporaryDirectory folder;
    auto const keyFile = folder.path() / "signing-keys.json";
    // Writes the file before setting its permissions, which replace those from the row before. The
    // content is a good key set, so only the permissions can cause a refusal.
    auto const fromFile = [&](std::filesystem::perms perms) {
        RiffTesting::writeFile(keyFile, "[" + withKid("plugin-chunk-1") + "]");
        std::filesystem::permissions(keyFile, perms);
        return std::make_shared<Keys::FileSigningKeySource>(keyFile.string());
    };
    using std::filesystem::perms;
    struct FileRow {
        char const* name;
        // A function and not a finished source, because all rows share one path. Each must prepare
        // the file just before its own check; built in advance, the last row would have removed
        // the file for all of them.
        std::function<std::shared_ptr<Keys::SigningKeySource const>()> source;
        std::string expected;
    };
    std::vector<FileRow> const fileRows = {
        {"private key file", [&] { return fromFile(perms::owner_read | perms::owner_write); }, "ok"},
        {"group-readable key file",
         [&] { return fromFile(perms::owner_read | perms::owner_write | perms::group_read); },
         "runtime_error: Signing key file must be private to its owner"},
        {"missing key file",
         [&] {
             std::filesystem::remove(keyFile);
             return std::make_shared<Keys::FileSigningKeySource>(keyFile.string());
         },
         "runtime_error: No signing key set available"},
    };
    auto check = [&](char const* name, std::shared_ptr<Keys::SigningKeySource const> source,
                     std::string const& expected) {
        // The source stays installed after the check, so each call replaces the one before, and
        // the last is undone by the install() at the end of the test.
        Keys::installSigningKeySource(std::move(source));
        Logs logs;
        std::ostringstream out;
        std::string message;
        auto const result = outcome([&] {
            // Catches the exception only to keep its text for the search below, then rethrows it
            // so that outcome still sees the original type.
            try {
                PC::Writer::write(out, content(true, true));
            } catch (std::exception const& error) {
                message = error.what();
                throw;
            }
        });
        EXPECT_EQ(result, expected) << name;
        // Output must be empty exactly when the write was refused, so the key has to be dealt with
        // before the first byte goes out.
        EXPECT_EQ(out.str().empty(), expected != "ok") << name;
        // Looks for pieces of eight characters, starting at every fourth one. A leaked run of 11
        // characters or more contains at least one whole piece wherever it starts, while pieces
        // this long are unlikely to match by chance.
        for (std::size_t at = 0; at + 8 <= d.size(); at += 4) {
            EXPECT_EQ(logs.text().find(d.substr(at, 8)), std::string::npos) << name;
            EXPECT_EQ(message.find(d.substr(at, 8)), std::string::npos) << name;
        }
    };
    for (auto const& row : rows)
        check(row.name, std::make_shared<PersistencyTesting::FixedSigningKeySource>(row.keySet), row.expected);
    // source() runs here, right before its check, so the file is in the state this row describes.
    for (auto const& row : fileRows)
        check(row.name, row.source(), row.expected);
    ChunkKeys::install();
}

} // namespace

namespace {

// Writes the seed corpus of persistency_riff_fuzzer into $MORVEL_WRITE_RIFF_SEEDS
// (skipped otherwise), signed by a key made for it: its public JWK is written
// to "seed-key.jwk" there, to be copied into the fuzzer (and the file removed);
// the private key is dropped.
TEST(PluginChunk, WritesFuzzSeeds)
{
    // Without the variable nothing is written, so an ordinary test run leaves no files behind. The
    // folder has to exist already, as no line here creates it.
    char const* folder = std::getenv("MORVEL_WRITE_RIFF_SEEDS");
    if (!folder)
        GTEST_SKIP() << "set MORVEL_WRITE_RIFF_SEEDS to a folder to write the fuzz seeds";
    std::filesystem::path const dir(folder);
    static constexpr std::string_view ids[] = {Keys::pluginChunkKeyId};
    auto const seedKeys = Keys::generateKeyDeployment(ids);
    // Replaces only the signing source. The suite's verification key stays, so blocks written from
    // here on can't be read back in this test.
    Keys::installSigningKeySource(
        std::make_shared<PersistencyTesting::FixedSigningKeySource>(seedKeys.signingKeySet.view()));
    // The deployment was made for a single id, so the first entry is the only one.
    RiffTesting::writeFile(dir / "seed-key.jwk", seedKeys.verificationKeys.begin()->second);
    auto const full = written(content(true, true));
    auto const plain = written(content(false, false));
    auto const unsignedBlock = block({version, noMeta, visuals, uiState, instrument}, false);
    // The mode is stored as a raw byte of value 0 to 3 in front of the block, while the file name
    // gets it as a digit. With three blocks for each mode this makes twelve files.
    for (char mode = 0; mode < 4; ++mode) {
        std::string const prefix(1, mode);
        RiffTesting::writeFile(dir / ("mode" + std::to_string(mode) + "-full"), prefix + full);
        RiffTesting::writeFile(dir / ("mode" + std::to_string(mode) + "-plain"), prefix + plain);
        RiffTesting::writeFile(dir / ("mode" + std::to_string(mode) + "-unsigned"), prefix + unsignedBlock);
    }
    // For the chunk decoders (under the fuzzer's 1 MiB limit): repeated copies
    // that fit one by one but not together.
    constexpr std::size_t large = std::size_t{600} << 10;
    Chunk const lastArray{Ids::VisualsChunkId, packed("[]")};
    // The three texts have the same shapes as the copies in
    // ThePackedChunksOfABlockShareOneInflationLimit; the two that begin an object lack their check
    // value.
    for (auto const& [name, copy] : {std::pair{"blanks-then-array", packedBlanks("", large, "[]")},
                                     std::pair{"open-object", packedBlanks("{", large, "", true)},
                                     std::pair{"blanks-then-open", packedBlanks("", large, "{", true)}}) {
        Chunk const chunk{Ids::VisualsChunkId, copy};
        // Signing is left out, and the leading byte selects mode 3. The small array comes last so
        // that the repeated copies are earlier ones.
        RiffTesting::writeFile(dir / (std::string("mode3-repeated-") + name),
                               '\3' + block({version, noMeta, visuals, chunk, chunk, lastArray, instrument}, false));
    }
    // Puts the suite's signing key back, so that tests running after this one sign with a key that
    // verifies.
    ChunkKeys::install();
}

} // namespace
