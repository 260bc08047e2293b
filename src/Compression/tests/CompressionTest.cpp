#include "Compression/Deflator.h"
#include "Compression/Inflator.h"
#include "Compression/InflatingReader.h"

#include "Morvel/Testing/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using Vesk::Compression::Deflator;
using Vesk::Compression::InflatingReader;
using Vesk::Compression::Inflator;

namespace {

std::string deflateAll(std::string const& payload, int level, std::size_t chunk = 1 << 20) {
    std::ostringstream out;
    Deflator deflator(out, level);
    for (std::size_t at = 0; at < payload.size(); at += chunk)
        deflator.write(payload.data() + at, std::min(chunk, payload.size() - at));
    deflator.flush();
    return out.str();
}

// Pushes `stream` in pieces of the given sizes (the rest in one last push)
// and returns each push's result and the output.
std::pair<std::vector<bool>, std::string> inflatePieces(std::string const& stream, std::vector<std::size_t> sizes) {
    std::ostringstream out;
    Inflator inflator(out);
    std::vector<bool> results;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        results.push_back(inflator.write(stream.data() + at, n));
        at += n;
    }
    if (at < stream.size() || results.empty())
        results.push_back(inflator.write(stream.data() + at, stream.size() - at));
    return {results, out.str()};
}

std::string inflateAll(std::string const& stream) {
    auto [results, out] = inflatePieces(stream, {});
    EXPECT_TRUE(results.back()) << "end of stream reached";
    return out;
}

// What a reader with a buffer of `size` bytes gives, read to its last piece.
struct Read {
    std::string text;
    bool ended = false;
    std::size_t largestPiece = 0;
};
Read readAll(std::string_view stream, std::size_t size) {
    InflatingReader reader(stream);
    Read read;
    std::vector<char> buffer(size);
    while (auto const n = reader.read(buffer.data(), buffer.size())) {
        read.text.append(buffer.data(), n);
        read.largestPiece = std::max(read.largestPiece, n);
    }
    read.ended = reader.ended();
    return read;
}

std::string errorOf(std::string const& stream) {
    try {
        inflatePieces(stream, {});
    } catch (std::runtime_error const& e) {
        std::string const pushed = e.what();
        try {
            readAll(stream, 4096);
        } catch (std::runtime_error const& f) {
            return pushed == f.what() ? pushed : pushed + " / read: " + f.what();
        }
        return pushed + " / read: no error";
    }
    return "no error";
}

// Adler-32 and the zlib header checked by hand, independent of zlib.
void expectZlibFraming(std::string const& stream, std::string const& payload) {
    ASSERT_GE(stream.size(), 6u);
    auto const byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(stream[i])); };
    EXPECT_EQ(byte(0) & 0x0f, 8u) << "deflate method";
    EXPECT_EQ((byte(0) * 256 + byte(1)) % 31, 0u) << "header check bits";
    EXPECT_EQ(byte(1) & 0x20, 0u) << "no preset dictionary";
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : payload) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    std::size_t const n = stream.size();
    EXPECT_EQ(byte(n - 4) << 24 | byte(n - 3) << 16 | byte(n - 2) << 8 | byte(n - 1), (b << 16) | a) << "Adler-32";
}

std::string payload(std::string const& kind) {
    std::mt19937 rng(7);
    std::string s;
    if (kind == "empty")
        return s;
    if (kind == "text")
        return "MORVEL state chunk: the quick brown fox jumps over the lazy dog.";
    if (kind == "random") {
        for (int i = 0; i < 300000; ++i)
            s.push_back(static_cast<char>(rng()));
        return s;
    }
    for (int i = 0; i < 200000; ++i) // repetitive, compresses far below 1024-byte passes
        s += "sample " + std::to_string(i % 97) + ";";
    return s;
}

std::string readFile(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void writeFile(std::filesystem::path const& p, std::string const& s) { std::ofstream(p, std::ios::binary) << s; }

// An independent zlib tool run as a filter over files.
struct Tool {
    std::string name;
    std::string compress;   // command compressing stdin to stdout, %L replaced by the level
    std::string decompress; // command decompressing stdin to stdout
    bool compressesEmptyInput; // zlib-flate writes nothing at all for empty input
};

std::vector<Tool> const& tools() {
    static std::vector<Tool> const all{
        {"python3 zlib", "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), %L))'",
         "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'", true},
        {"qpdf zlib-flate", "zlib-flate -compress=%L", "zlib-flate -uncompress", false},
    };
    return all;
}

bool run(std::string command, std::filesystem::path const& in, std::filesystem::path const& out) {
    command += " < '" + in.string() + "' > '" + out.string() + "'";
    return std::system(command.c_str()) == 0;
}

TEST(Compression, InteroperatesWithIndependentZlibTools) {
    Morvel::Testing::TemporaryDirectory dir;
    for (auto const& tool : tools()) {
        for (std::string kind : {"empty", "text", "random", "repetitive"}) {
            std::string const data = payload(kind);
            for (int level : {-1, 0, 1, 6, 9}) {
                SCOPED_TRACE(tool.name + ", " + kind + ", level " + std::to_string(level));
                // Ours, pushed in odd-sized pieces, decompressed by the tool.
                std::string const ours = deflateAll(data, level, 4093);
                expectZlibFraming(ours, data);
                writeFile(dir / "ours.z", ours);
                ASSERT_TRUE(run(tool.decompress, dir / "ours.z", dir / "ours.out")) << tool.decompress;
                EXPECT_TRUE(readFile(dir / "ours.out") == data);

                // The tool's, decompressed by ours.
                if (data.empty() && !tool.compressesEmptyInput)
                    continue;
                int const toolLevel = level < 0 ? 6 : level;
                std::string command = tool.compress;
                command.replace(command.find("%L"), 2, std::to_string(toolLevel));
                writeFile(dir / "plain", data);
                ASSERT_TRUE(run(command, dir / "plain", dir / "theirs.z")) << command;
                EXPECT_TRUE(inflateAll(readFile(dir / "theirs.z")) == data);
            }
        }
    }
}

TEST(Inflator, ReportsTheEndOnlyWhenReachedAndIgnoresTrailingBytes) {
    std::string const data = payload("repetitive");
    std::string const stream = deflateAll(data, 9);

    auto [split, out] = inflatePieces(stream, {stream.size() / 2});
    EXPECT_EQ(split, (std::vector<bool>{false, true}));
    EXPECT_TRUE(out == data);

    // Byte by byte: false for every push but the last.
    std::ostringstream bytewise;
    Inflator inflator(bytewise);
    for (std::size_t i = 0; i < stream.size(); ++i)
        ASSERT_EQ(inflator.write(&stream[i], 1), i + 1 == stream.size()) << "byte " << i;
    EXPECT_TRUE(bytewise.str() == data);

    auto [appended, out2] = inflatePieces(stream + "garbage after the end", {});
    EXPECT_EQ(appended, (std::vector<bool>{true}));
    EXPECT_TRUE(out2 == data);

    std::ostringstream none;
    EXPECT_FALSE(Inflator(none).write(stream.data(), 0));
}

// Both the pushed inflator and the reader.
TEST(Inflator, ErrorsNameTheirCause) {
    std::string corrupt = deflateAll(payload("text"), 6);
    corrupt[corrupt.size() - 1] ^= 1; // trailer checksum

    // A stream needing a preset dictionary (FDICT set): no dictionary is ever given.
    std::string const needsDictionary("\x78\xbb\x00\x00\x00\x01\x03\x00", 8); // 0x78bb % 31 == 0

    struct Case {
        std::string name, stream, error;
    };
    for (auto const& [name, stream, error] : {
             Case{"plain text", "this is not zlib data at all", "Error decoding deflate stream: invalid data"},
             Case{"bad checksum", corrupt, "Error decoding deflate stream: invalid data"},
             Case{"raw deflate", deflateAll("abc", 6).substr(2), "Error decoding deflate stream: invalid data"},
             Case{"preset dictionary", needsDictionary, "Unknown error while decoding deflate stream"},
         }) {
        EXPECT_EQ(errorOf(stream), error) << name;
    }
}

// The reader against zlib's one-call compress2, in buffers of one byte, of
// zlib's window and larger than the text: the same bytes, the end reported
// only once reached, a stream without its check value read whole but never
// ended, one cut inside read as far as it goes, and what follows the end
// ignored.
TEST(InflatingReader, GivesTheTextInTheCallersPieces) {
    for (std::string kind : {"empty", "text", "random", "repetitive"}) {
        std::string const data = payload(kind);
        uLongf size = compressBound(static_cast<uLong>(data.size()));
        std::string stream(size, '\0');
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<Bytef const*>(data.data()),
                            static_cast<uLong>(data.size()), 9),
                  Z_OK);
        stream.resize(size);
        for (std::size_t const buffer : {std::size_t{1}, std::size_t{1} << 15, std::size_t{1} << 22}) {
            SCOPED_TRACE(kind + ", buffer " + std::to_string(buffer));
            auto const whole = readAll(stream, buffer);
            EXPECT_TRUE(whole.text == data);
            EXPECT_TRUE(whole.ended);
            EXPECT_LE(whole.largestPiece, buffer);
            auto const unended = readAll(std::string_view(stream).substr(0, stream.size() - 4), buffer);
            EXPECT_TRUE(unended.text == data);
            EXPECT_FALSE(unended.ended);
            auto const trailed = readAll(stream + "garbage after the end", buffer);
            EXPECT_TRUE(trailed.text == data);
            EXPECT_TRUE(trailed.ended);
            // Cut inside its data: what zlib still holds when the input is used up comes too.
            auto const half = std::string_view(stream).substr(0, stream.size() / 2);
            auto const cut = readAll(half, buffer);
            EXPECT_TRUE(cut.text == readAll(half, std::size_t{1} << 24).text);
            EXPECT_FALSE(cut.ended);
        }
    }
    // Nothing is inflated but what is asked for: a first piece of a stream
    // whose check value is broken reads cleanly.
    std::string corrupt = deflateAll(payload("repetitive"), 9);
    corrupt.back() ^= 1;
    InflatingReader reader(corrupt);
    std::vector<char> buffer(100);
    EXPECT_EQ(reader.read(buffer.data(), buffer.size()), buffer.size());
    EXPECT_EQ(reader.read(buffer.data(), 0), 0u);
    EXPECT_FALSE(reader.ended());
}

TEST(Deflator, EmptyStreamIncompleteStreamAndMisuse) {
    std::string const empty = deflateAll("", 9);
    expectZlibFraming(empty, "");
    EXPECT_EQ(inflatePieces(empty, {}).first, std::vector<bool>{true});
    EXPECT_EQ(inflateAll(empty), "");

    // Destroyed without flush: a valid but unfinished stream.
    std::ostringstream unfinished;
    {
        Deflator deflator(unfinished, 1);
        std::string const data = payload("random");
        deflator.write(data.data(), data.size());
    }
    auto const [results, out] = inflatePieces(unfinished.str(), {});
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_GT(out.size(), 0u);

    std::ostringstream sink;
    Deflator finished(sink, 6);
    finished.write("abc", 3);
    finished.flush();
    EXPECT_THROW(
        {
            try {
                finished.write("more", 4);
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "compressor error!");
                throw;
            }
        },
        std::runtime_error);

    try {
        Deflator bad(sink, 10);
        ADD_FAILURE() << "level 10 accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "can't initialize Deflator");
    }
}

TEST(Compression, RefusesPushesBeyondZlibsCounterBeforeTouchingData) {
    std::ostringstream out;
    Deflator deflator(out, 6);
    Inflator inflator(out);
    char const* const data = "x"; // never read: the size is refused first
    std::size_t const tooLarge = std::size_t{1} << 32;
    for (auto push : {std::function<void()>([&] { deflator.write(data, tooLarge); }),
                      std::function<void()>([&] { inflator.write(data, tooLarge); }),
                      std::function<void()>([&] { InflatingReader reader(std::string_view(data, tooLarge)); })}) {
        try {
            push();
            ADD_FAILURE() << "accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "data size too large!");
        }
    }
    EXPECT_TRUE(out.str().empty());
}

} // namespace
