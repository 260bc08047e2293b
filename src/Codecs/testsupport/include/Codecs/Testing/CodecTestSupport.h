/*
 * Builds test inputs in memory or on disk and gives tests independent ways to read results back.
 * Byte vectors are the common currency: the RIFF builder and file reader produce them, the stream
 * helpers wrap them, and the FLAC block parser and libsndfile readers supply values to compare.
 * The sink and the faulty stream each share a state object with the test through a shared_ptr, so
 * the test can inspect bytes or change limits while the stream owns its model. The allocator
 * callbacks instead reach their counters through a user pointer.
 */
#pragma once

// Fixtures for the codec tests: in-memory streams, a small RIFF builder for
// hand-made chunk layouts, files written by libsndfile (an independent
// writer) and the flac command-line tools.

#include "Streams/SeekableIStream.h"
#include "Streams/SeekableOStream.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vesk::Codecs::testing
{
using Bytes = std::vector<std::uint8_t>;

// Copies the bytes into the string stream, so the vector may be changed or destroyed while the
// stream is in use.
inline Streams::SeekableIStream memoryStream(const Bytes& bytes)
{
    return Streams::SeekableIStream(std::istringstream(std::string(bytes.begin(), bytes.end())));
}

// A file that cannot be opened yields an empty vector, the same result as an empty file.
inline Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Loads the whole file first, so later changes to the file, or its removal, do not affect the
// stream.
inline Streams::SeekableIStream fileStream(const std::filesystem::path& path)
{
    return memoryStream(readFile(path));
}

// Runs a shell command built only from the test's own temporary paths.
inline int run(const std::string& command)
{
    // The command's own output is discarded; what comes back is the raw std::system status, where
    // 0 means success.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Single quotes keep the shell from splitting the path at spaces or expanding characters such as $
// and *.
inline std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// Captures what a command prints on standard output.
inline std::string output(const std::string& command)
{
    std::string text;
    // The deleter closes the pipe on every exit, including a throw from append, and is not called
    // when popen returned null. The command's exit status is dropped, so callers see only its
    // text.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        throw std::runtime_error("popen failed");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get()))
        text.append(buffer, n);
    return text;
}

// Appends the lowest `bytes` bytes of value, least significant first, and silently drops higher
// ones: 0x1234 with bytes 2 gives 34 12. Keep `bytes` at 8 or less, since shifting a 64-bit value
// by 64 or more is undefined.
inline void appendLE(Bytes& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Adds the characters without length or terminator; a chunk id must be exactly four characters,
// padded with spaces as in "fmt ", or everything after it shifts.
inline void appendId(Bytes& out, const std::string& id)
{
    out.insert(out.end(), id.begin(), id.end());
}

// A RIFF/WAVE file assembled chunk by chunk (pad bytes added for odd sizes).
struct RiffBuilder
{
    Bytes chunks;

    // statedSize replaces only the number in the header, so a test can make a chunk claim more or
    // less than it holds; all ones means use the real size. The body and padding always follow the
    // real size.
    RiffBuilder& chunk(const std::string& id, const Bytes& body, std::uint64_t statedSize = ~0ull)
    {
        appendId(chunks, id);
        appendLE(chunks, statedSize == ~0ull ? body.size() : statedSize, 4);
        chunks.insert(chunks.end(), body.begin(), body.end());
        // The pad byte keeps the next chunk at an even offset and is not counted in the size
        // field: a 3-byte body states 3 but takes 8 + 4 = 12 bytes.
        if (body.size() % 2 != 0)
            chunks.push_back(0);
        return *this;
    }

    RiffBuilder& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits)
    {
        Bytes body;
        // Bits are rounded up to whole bytes per sample: 24-bit stereo gives 2 * (31 / 8) = 6, and
        // 12 bits would take 2 bytes per channel. At 48000 Hz the byte rate written below is then
        // 48000 * 6 = 288000.
        const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
        appendLE(body, tag, 2);
        appendLE(body, channels, 2);
        appendLE(body, rate, 4);
        appendLE(body, std::uint64_t{rate} * blockAlign, 4);
        appendLE(body, blockAlign, 2);
        appendLE(body, bits, 2);
        return chunk("fmt ", body);
    }

    RiffBuilder& smpl(std::uint32_t unityNote, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& loops,
                      std::optional<std::uint32_t> statedLoopCount = std::nullopt)
    {
        return chunk("smpl", smplBody(unityNote, loops, statedLoopCount));
    }

    // Produces 36 fixed bytes plus 24 for each loop, so two loops make 84. It is static and
    // separate from smpl so that a test can alter or truncate the body before passing it to chunk.
    static Bytes smplBody(std::uint32_t unityNote, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& loops,
                          std::optional<std::uint32_t> statedLoopCount = std::nullopt)
    {
        Bytes body;
        appendLE(body, 0, 4);          // manufacturer
        appendLE(body, 0, 4);          // product
        // Fixed, whatever rate was given to fmt.
        appendLE(body, 20833, 4);      // sample period
        appendLE(body, unityNote, 4);  // MIDI unity note
        appendLE(body, 0, 4);          // pitch fraction
        appendLE(body, 0, 4);          // SMPTE format
        appendLE(body, 0, 4);          // SMPTE offset
        // A stated count changes only this field; the entries that follow still come from `loops`,
        // so the two can be made to disagree.
        appendLE(body, statedLoopCount.value_or(static_cast<std::uint32_t>(loops.size())), 4);
        appendLE(body, 0, 4); // sampler data
        for (std::size_t k = 0; k < loops.size(); ++k)
        {
            appendLE(body, k, 4);               // cue point id
            appendLE(body, 0, 4);               // type
            appendLE(body, loops[k].first, 4);  // start
            appendLE(body, loops[k].second, 4); // end
            appendLE(body, 0, 4);               // fraction
            appendLE(body, 0, 4);               // play count
        }
        return body;
    }

    Bytes bytes(const std::string& form = "RIFF") const
    {
        Bytes out;
        appendId(out, form);
        // The size covers "WAVE" and the chunks but not the 8 bytes of form and size before it.
        // With only a 24-byte fmt chunk it is 28, in a file of 36 bytes.
        appendLE(out, chunks.size() + 4, 4);
        appendId(out, "WAVE");
        out.insert(out.end(), chunks.begin(), chunks.end());
        return out;
    }
};

// Deterministic test signal: full-range noise with both extremes at its start.
inline std::vector<int> noise(std::size_t samples, unsigned seed)
{
    // The standard fixes mt19937's output for a given seed, so a test can regenerate the exact
    // samples that writeWithSndfile wrote by passing frames * channels and the same seed.
    std::mt19937 generator(seed);
    std::vector<int> values(samples);
    for (auto& v : values)
        v = static_cast<int>(generator());
    if (samples >= 2)
    {
        values[0] = INT32_MIN;
        values[1] = INT32_MAX;
    }
    return values;
}

// Root note 62 and two loops, (100, 900) and (1000, 1800), for libsndfile's smpl chunk.
inline SF_INSTRUMENT twoLoopInstrument()
{
    SF_INSTRUMENT instrument{};
    instrument.basenote = 62;
    instrument.loop_count = 2;
    instrument.loops[0] = {SF_LOOP_FORWARD, 100, 900, 0};
    instrument.loops[1] = {SF_LOOP_FORWARD, 1000, 1800, 0};
    return instrument;
}

// Writes `frames` frames of noise with libsndfile; `format` is a full
// SF_FORMAT_* major|subtype combination. Returns false when libsndfile
// refuses the combination.
inline bool writeWithSndfile(const std::filesystem::path& path, int format, int channels, int frames,
                             int rate = 48000, const SF_INSTRUMENT* instrument = nullptr, unsigned seed = 1)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    if (instrument != nullptr)
        sf_command(file, SFC_SET_INSTRUMENT, const_cast<SF_INSTRUMENT*>(instrument), sizeof *instrument);
    const std::vector<int> samples = noise(static_cast<std::size_t>(frames) * channels, seed);
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT || (format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE)
    {
        // Floating-point files take samples in the range -1.0 to 1.0. Dividing by 2^31 maps
        // INT32_MIN to exactly -1.0 and INT32_MAX to just below 1.0, and a double holds each
        // result without rounding.
        std::vector<double> values(samples.begin(), samples.end());
        for (auto& v : values)
            v /= 2147483648.0;
        sf_writef_double(file, values.data(), frames);
    }
    else
    {
        sf_writef_int(file, samples.data(), frames);
    }
    return sf_close(file) == 0;
}

// The raw bytes of the audio data as libsndfile reads them back.
inline Bytes rawDataWithSndfile(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error("libsndfile cannot read " + path.string());
    // Raw reads come in whole frames: 24 is a multiple of every sample width.
    const sf_count_t chunk = 1024 * 24 * static_cast<sf_count_t>(info.channels);
    Bytes bytes;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
    // For 24-bit stereo a full read is 49152 bytes, or 8192 frames. The last read may be shorter,
    // so only the n bytes delivered are appended; 0 ends the loop.
    while (const sf_count_t n = sf_read_raw(file, buffer.data(), chunk))
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    sf_close(file);
    return bytes;
}

// An output stream into shared bytes; writes beyond `writableBytes` are
// refused (reported short), as a full disk would.
struct MemorySinkState
{
    Bytes bytes;
    // A limit on position, not on the total written: after seeking back, bytes below it can still
    // be overwritten.
    std::uint64_t writableBytes = ~0ull;
};

// Writes into the shared state at its own position, so the test can read the bytes even after the
// stream is gone.
class MemorySinkModel final : public Streams::SeekableOStream::SeekableOStreamConcept
{
public:
    explicit MemorySinkModel(std::shared_ptr<MemorySinkState> state) : state_(std::move(state)) {}
    std::size_t write_(const char* data, std::size_t count) override
    {
        // Comparing first keeps the unsigned subtraction from wrapping once the position is past
        // the limit. With a limit of 10 and position 8, a 4-byte write stores 2 and returns 2, and
        // the next returns 0.
        const std::uint64_t room = position_ >= state_->writableBytes ? 0 : state_->writableBytes - position_;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
        // Only ever grows the vector, so going back to patch a header keeps the data after it; a
        // gap left by seeking past the end is filled with zeros.
        if (state_->bytes.size() < position_ + n)
            state_->bytes.resize(position_ + n);
        std::copy_n(data, n, state_->bytes.begin() + static_cast<std::ptrdiff_t>(position_));
        position_ += n;
        return n;
    }
    bool seek_(long long offset, std::ios_base::seekdir direction) override
    {
        const long long base = direction == std::ios_base::beg   ? 0
                               : direction == std::ios_base::cur ? static_cast<long long>(position_)
                                                                 : static_cast<long long>(state_->bytes.size());
        // A target before the start is refused and leaves the position unchanged, while one past
        // the end is accepted.
        if (base + offset < 0)
            return false;
        position_ = static_cast<std::uint64_t>(base + offset);
        return true;
    }
    long long tell_() override { return static_cast<long long>(position_); }

private:
    std::shared_ptr<MemorySinkState> state_;
    std::uint64_t position_ = 0;
};

inline Streams::SeekableOStream memorySink(std::shared_ptr<MemorySinkState> state)
{
    return Streams::SeekableOStream(std::make_unique<MemorySinkModel>(std::move(state)));
}

// The metadata blocks of a FLAC file: (type, body) in file order, and the
// offset where the audio frames begin.
struct FlacBlocks
{
    std::vector<std::pair<int, Bytes>> blocks;
    std::size_t audioOffset = 0;
};

inline FlacBlocks flacBlocks(const Bytes& flac)
{
    FlacBlocks out;
    // Skips the four-byte "fLaC" marker without checking it.
    std::size_t at = 4;
    for (bool last = false; !last;)
    {
        // Each block header is one byte with the last-block flag in its top bit and the type
        // below, then a 24-bit big-endian length. For 84 00 00 28 at offset 4, that is a final
        // block of type 4 and length 40, and audioOffset becomes 48. A header cut short makes at()
        // throw std::out_of_range.
        last = (flac.at(at) & 0x80) != 0;
        const int type = flac[at] & 0x7F;
        const std::size_t length = (flac.at(at + 1) << 16) | (flac.at(at + 2) << 8) | flac.at(at + 3);
        out.blocks.emplace_back(type, Bytes(flac.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                            flac.begin() + static_cast<std::ptrdiff_t>(at + 4 + length)));
        at += 4 + length;
    }
    out.audioOffset = at;
    return out;
}

// Full-scale 32-bit samples of a file as libsndfile reads them.
inline std::vector<std::int32_t> samplesWithSndfile(const std::filesystem::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        throw std::runtime_error("libsndfile cannot read " + path.string());
    // Samples are interleaved by channel. libsndfile scales narrower integer formats up to 32
    // bits, so a 16-bit value of 1 reads back as 65536.
    std::vector<std::int32_t> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// Turns the outcome into text that a test can compare. Exceptions not derived from std::exception
// pass through to the caller.
inline std::string errorOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

// A stream over bytes whose reads and seeks can be made to fail.
struct FaultyStreamState
{
    bool failSeeks = false;
    std::uint64_t readableBytes = ~0ull; // reads stop delivering beyond this position
};

// Reads from its own copy of the bytes and consults the shared state on every read and seek, so
// faults can be switched on after a decoder has opened the stream.
class FaultyStreamModel final : public Streams::SeekableIStream::SeekableIStreamConcept
{
public:
    FaultyStreamModel(Bytes bytes, std::shared_ptr<FaultyStreamState> state)
        : bytes_(std::move(bytes)), state_(std::move(state))
    {
    }
    std::size_t read_(char* buffer, std::size_t count) override
    {
        // Reads stop at whichever comes first, the data's end or the limit. With 100 bytes, a
        // limit of 10 and position 8, a request for 4 delivers 2, then 0.
        const std::uint64_t end = std::min<std::uint64_t>(bytes_.size(), state_->readableBytes);
        const std::uint64_t n = position_ >= end ? 0 : std::min<std::uint64_t>(count, end - position_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer);
        position_ += n;
        return n;
    }
    bool seek_(long long offset, std::ios_base::seekdir direction) override
    {
        if (state_->failSeeks)
            return false;
        const long long base = direction == std::ios_base::beg   ? 0
                               : direction == std::ios_base::cur ? static_cast<long long>(position_)
                                                                 : static_cast<long long>(bytes_.size());
        if (base + offset < 0)
            return false;
        position_ = static_cast<std::uint64_t>(base + offset);
        return true;
    }
    long long tell_() override { return static_cast<long long>(position_); }
    // Reports the full size even when readableBytes is lower, so a reader meets the shortfall only
    // when it reads.
    long long size_() override { return static_cast<long long>(bytes_.size()); }

private:
    Bytes bytes_;
    std::shared_ptr<FaultyStreamState> state_;
    std::uint64_t position_ = 0;
};

inline Streams::SeekableIStream faultyStream(Bytes bytes, std::shared_ptr<FaultyStreamState> state)
{
    return Streams::SeekableIStream(std::make_unique<FaultyStreamModel>(std::move(bytes), std::move(state)));
}

// Allocation callbacks that count what passes through them.
struct CountingAllocator
{
    // Counts successful onMalloc calls only. Reallocations are not counted, even from null, while
    // onFree also counts null pointers, so compare the two totals with that in mind.
    int mallocs = 0;
    int frees = 0;
    bool failMalloc = false;

    // `user` must point to a CountingAllocator that outlives every callback. A forced failure
    // returns null without counting.
    static void* onMalloc(std::size_t size, void* user)
    {
        auto* self = static_cast<CountingAllocator*>(user);
        if (self->failMalloc)
            return nullptr;
        ++self->mallocs;
        return std::malloc(size);
    }
    static void* onRealloc(void* memory, std::size_t size, void* user)
    {
        (void)user;
        return std::realloc(memory, size);
    }
    static void onFree(void* memory, void* user)
    {
        ++static_cast<CountingAllocator*>(user)->frees;
        std::free(memory);
    }
};
} // namespace Vesk::Codecs::testing
