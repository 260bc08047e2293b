/*
 * Opens RIFF, RF64 and Wave64 files, finds the format, the audio and optional sampler loops, and
 * hands out raw frames on request. The constructors go through openImpl to WavDecoderImpl::open,
 * which walks the chunks from the start; without metadata it stops at the audio, otherwise it goes
 * on to the end, feeds the chunk callback if there is one and parses smpl. The walk leaves the
 * stream at the first frame, and decode reads on from there. decode and seek share the stream
 * position, currentFrame and positioned, which must agree.
 */
#include "Codecs/WavDecoder.h"

#include "LittleEndian.h"

#include "FileStream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Vesk::Codecs
{
namespace
{
constexpr char plainOpenFailure[] = "Can't initialize drwav context for reading!";
constexpr char metadataOpenFailure[] = "Can't initialize drwav context for reading with metadata!";
constexpr char bigEndianRefusal[] = "Big-endian WAV containers (RIFX, AIFF) are not supported!";

// A chunk body handed to the chunk callback is never larger than this; the
// chunks anyone reads that way (fmt, smpl, cue, LIST) are tiny.
constexpr std::uint64_t maxChunkBodyBytes = 16u << 20;
// More loops than this in one smpl chunk are not a sampler's loops.
constexpr std::uint64_t maxSmplLoops = 65536;

// Wave64 GUIDs: the chunk ids of the RIFF family share one GUID suffix.
constexpr std::array<std::uint8_t, 16> w64RiffGuid = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                                      0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr std::array<std::uint8_t, 16> w64WaveGuid = {0x77, 0x61, 0x76, 0x65, 0xF3, 0xAC, 0xD3, 0x11,
                                                      0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr std::array<std::uint8_t, 12> w64FourccGuidSuffix = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                                              0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

constexpr std::uint16_t formatExtensible = 0xFFFE;

enum class Container
{
    Riff,
    Rf64,
    Wave64,
};

// Sizes come from the file and can be 64 bits wide, so the chunk walk adds offsets through this.
// On overflow it returns false and leaves sum alone.
bool checkedAdd(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) noexcept
{
    if (b > std::numeric_limits<std::uint64_t>::max() - a)
        return false;
    sum = a + b;
    return true;
}
} // namespace

namespace detail
{
struct WavDecoderImpl
{
    WavDecoderImpl(Streams::SeekableIStream&& s, WavDecoder::ChunkCallback&& callback)
        : stream(std::move(s)), chunkCallback(std::move(callback))
    {
    }

    Streams::SeekableIStream stream;
    WavDecoder::ChunkCallback chunkCallback;

    Container container = Container::Riff;
    std::uint16_t formatTag = 0;
    // The tag that format() decides by: equal to formatTag, or taken from the sub-format when that
    // is the extensible tag.
    std::uint16_t translatedFormatTag = 0;
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint32_t sampleRate = 0;
    // Never zero once parseFmt succeeds, so open and decode can divide by it. 24-bit stereo gives
    // 3 × 2 = 6.
    std::uint32_t bytesPerFrame = 0;

    std::uint64_t dataOffset = 0;
    std::uint64_t totalFrames = 0;
    // Stays at or below totalFrames, so the subtraction in decode can't wrap.
    std::uint64_t currentFrame = 0;
    // False after a failed seek, when the stream may no longer match currentFrame; decode then
    // returns 0 until a seek works.
    bool positioned = true;

    bool hasSmpl = false;
    std::uint32_t unityNote = 0;
    std::vector<WavDecoder::Loop> loops; // global heap, like any other metadata

    // Size of the whole stream, or "unknown" when the stream cannot tell.
    std::uint64_t streamSize = std::numeric_limits<std::uint64_t>::max();

    bool seekTo(std::uint64_t offset) noexcept
    {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
            return false;
        return stream.seek(static_cast<long long>(offset), std::ios_base::beg);
    }

    // Reads from an absolute offset, so a caller need not care where the stream stands. A failed
    // seek looks like a read of 0 bytes, and callers that must have all the bytes compare the
    // result with count.
    std::uint64_t readAt(std::uint64_t offset, void* buffer, std::uint64_t count)
    {
        if (!seekTo(offset))
            return 0;
        return stream.read(static_cast<char*>(buffer), count);
    }

    std::uint64_t bytesLeftFrom(std::uint64_t offset) const noexcept
    {
        return offset >= streamSize ? 0 : streamSize - offset;
    }

    bool open(bool walkWholeFile);
    bool parseFmt(std::uint64_t bodyOffset, std::uint64_t bodySize);
    void parseSmpl(std::uint64_t bodyOffset, std::uint64_t bodySize);
    void reportChunk(const std::uint8_t* id, std::size_t idLength, std::uint64_t bodyOffset, std::uint64_t bodySize);
};

// Returns false if the header is unknown or fmt or data can't be found or read, and throws for
// big-endian containers. The first fmt, data and ds64 chunks count; later ones are only reported.
bool WavDecoderImpl::open(bool walkWholeFile)
{
    if (const long long size = stream.size(); size >= 0)
        streamSize = static_cast<std::uint64_t>(size);

    std::uint8_t header[40];
    if (readAt(0, header, 12) != 12)
        return false;

    std::uint64_t position = 0;
    if (fourccIs(header, "RIFF") && fourccIs(header + 8, "WAVE"))
    {
        container = Container::Riff;
        position = 12;
    }
    else if (fourccIs(header, "RF64") && fourccIs(header + 8, "WAVE"))
    {
        container = Container::Rf64;
        position = 12;
    }
    else if (fourccIs(header, "RIFX") || fourccIs(header, "FORM"))
    {
        throw std::runtime_error(bigEndianRefusal);
    }
    else if (std::memcmp(header, w64RiffGuid.data(), 12) == 0)
    {
        // The Wave64 header is 40 bytes: a 16-byte GUID, an 8-byte size and the WAVE GUID at
        // offset 24. This read goes on at byte 12, where the first one ended.
        if (stream.read(reinterpret_cast<char*>(header + 12), 28) != 28 ||
            std::memcmp(header, w64RiffGuid.data(), 16) != 0 ||
            std::memcmp(header + 24, w64WaveGuid.data(), 16) != 0)
            return false;
        container = Container::Wave64;
        position = 40;
    }
    else
    {
        return false;
    }

    const bool wave64 = container == Container::Wave64;
    const std::size_t headerBytes = wave64 ? 24 : 8;
    bool haveFmt = false;
    bool haveData = false;
    bool haveDs64 = false;
    std::uint64_t ds64DataSize = 0;

    for (;;)
    {
        std::uint64_t bodyOffset = 0;
        if (!checkedAdd(position, headerBytes, bodyOffset) || bodyOffset > streamSize)
            break;
        std::uint8_t chunk[24];
        if (readAt(position, chunk, headerBytes) != headerBytes)
            break;

        std::uint64_t bodySize = 0;
        // The four-character id of the chunk, also for Wave64's GUIDs of the
        // RIFF family; unknown GUIDs get no four-character id.
        const std::uint8_t* fourcc = chunk;
        if (wave64)
        {
            // Wave64 sizes include the 24 header bytes, so a stated 40 means a 16-byte body. Less
            // than 24 would wrap the subtraction.
            const std::uint64_t stated = loadLE64(chunk + 16);
            if (stated < 24)
                break;
            bodySize = stated - 24;
            if (std::memcmp(chunk + 4, w64FourccGuidSuffix.data(), 12) != 0)
                fourcc = nullptr;
        }
        else
        {
            bodySize = loadLE32(chunk + 4);
            // RF64 writes 0xFFFFFFFF here when the real size is in the ds64 chunk, which therefore
            // has to come before data.
            if (container == Container::Rf64 && haveDs64 && fourccIs(chunk, "data") && bodySize == 0xFFFFFFFFu)
                bodySize = ds64DataSize;
        }

        // Repeated chunks and unknown GUIDs are reported too. The callback may move the stream, as
        // the reads below seek to absolute offsets.
        reportChunk(chunk, wave64 ? 16 : 4, bodyOffset, bodySize);

        if (fourcc != nullptr)
        {
            if (fourccIs(fourcc, "ds64") && container == Container::Rf64 && !haveDs64 && bodySize >= 28)
            {
                std::uint8_t ds64[28];
                if (readAt(bodyOffset, ds64, sizeof ds64) != sizeof ds64)
                    return false;
                ds64DataSize = loadLE64(ds64 + 8);
                haveDs64 = true;
            }
            else if (fourccIs(fourcc, "fmt ") && !haveFmt)
            {
                if (!parseFmt(bodyOffset, bodySize))
                    return false;
                haveFmt = true;
            }
            else if (fourccIs(fourcc, "data") && !haveData)
            {
                // The frame size comes from fmt, so the audio can't be measured before it.
                if (!haveFmt)
                    return false;
                // A stated size past the end of the stream is cut, and a partial last frame is
                // dropped: 1000 bytes stated with 602 left and 4-byte frames gives 150 frames.
                const std::uint64_t dataBytes = std::min(bodySize, bytesLeftFrom(bodyOffset));
                dataOffset = bodyOffset;
                totalFrames = dataBytes / bytesPerFrame;
                haveData = true;
                if (!walkWholeFile)
                    break;
            }
            else if (fourccIs(fourcc, "smpl") && walkWholeFile && !hasSmpl)
            {
                // A malformed smpl chunk costs only the loops or the root note, not the whole
                // open.
                parseSmpl(bodyOffset, bodySize);
            }
        }

        // Bodies are padded to an even size (RIFF) or to 8 bytes (Wave64).
        std::uint64_t next = 0;
        if (!checkedAdd(bodyOffset, bodySize, next))
            break;
        // next is an absolute offset, which works because the first chunk starts on a padded
        // boundary. In RIFF 45 gets 1 pad byte; in Wave64 61 gets 3, and the outer modulo gives 64
        // none instead of 8.
        const std::uint64_t pad = wave64 ? (8 - next % 8) % 8 : (next & 1u);
        if (!checkedAdd(next, pad, next))
            break;
        position = next;
    }

    // Running out of file ends the walk without an error, so whether enough was found is decided
    // here.
    if (!haveFmt || !haveData)
        return false;
    currentFrame = 0;
    // decode reads without seeking, so the stream must stand at the first frame when this returns.
    return seekTo(dataOffset);
}

bool WavDecoderImpl::parseFmt(std::uint64_t bodyOffset, std::uint64_t bodySize)
{
    if (bodySize < 16)
        return false;
    std::uint8_t fmt[40] = {};
    const std::uint64_t wanted = std::min<std::uint64_t>(bodySize, sizeof fmt);
    if (readAt(bodyOffset, fmt, wanted) != wanted)
        return false;

    formatTag = loadLE16(fmt);
    channels = loadLE16(fmt + 2);
    sampleRate = loadLE32(fmt + 4);
    const std::uint16_t blockAlign = loadLE16(fmt + 12);
    bitsPerSample = loadLE16(fmt + 14);
    if (channels == 0 || sampleRate == 0 || bitsPerSample == 0 || blockAlign == 0)
        return false;

    translatedFormatTag = formatTag;
    // The sub-format GUID starts at byte 24 and its first two bytes are the actual tag. If the
    // extension is too short, the extensible tag stays and format() throws.
    if (formatTag == formatExtensible && wanted >= 40 && loadLE16(fmt + 16) >= 22)
        translatedFormatTag = loadLE16(fmt + 24);

    // Whole-byte samples make a frame of channels × bytes; odd widths (packed
    // ADPCM and the like) use the block alignment.
    bytesPerFrame = bitsPerSample % 8 == 0 ? static_cast<std::uint32_t>(bitsPerSample / 8) * channels : blockAlign;
    return true;
}

void WavDecoderImpl::parseSmpl(std::uint64_t bodyOffset, std::uint64_t bodySize)
{
    if (bodySize < smplHeaderBytes)
        return;
    std::uint8_t head[smplHeaderBytes];
    if (readAt(bodyOffset, head, sizeof head) != sizeof head)
        return;
    hasSmpl = true;
    unityNote = loadLE32(head + smplUnityNoteOffset);

    const std::uint64_t count = loadLE32(head + smplLoopCountOffset);
    const std::uint64_t loopBytes = count * smplLoopBytes; // at most 2^32 × 24, no overflow
    // bodySize was checked above and the 36 header bytes were just read, so this counts what can
    // follow them. Two loops need 48 bytes, that is a body of at least 84.
    const std::uint64_t available = std::min(bodySize, bytesLeftFrom(bodyOffset)) - smplHeaderBytes;
    if (count > maxSmplLoops || loopBytes > available)
        return; // a count that does not fit the chunk gives no loops; the root note stays

    std::vector<std::uint8_t> records(loopBytes);
    if (readAt(bodyOffset + smplHeaderBytes, records.data(), loopBytes) != loopBytes)
        return;
    loops.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k)
    {
        const std::uint8_t* record = records.data() + k * smplLoopBytes;
        loops.emplace_back(loadLE32(record + smplLoopStartOffset), loadLE32(record + smplLoopEndOffset));
    }
}

// header.id points into the buffer of the walk and holds 4 bytes, or 16 for Wave64, so a callback
// that keeps it must copy it. header.size is the stated size, while the body may be cut at the
// stream's end or at maxChunkBodyBytes.
void WavDecoderImpl::reportChunk(const std::uint8_t* id, std::size_t idLength, std::uint64_t bodyOffset,
                                 std::uint64_t bodySize)
{
    if (!chunkCallback)
        return;
    const WavDecoder::RiffChunkHeader header{std::string_view(reinterpret_cast<const char*>(id), idLength), bodySize};
    const std::uint64_t readable = std::min({bodySize, bytesLeftFrom(bodyOffset), maxChunkBodyBytes});
    // The body is read only when the callback asks for it. The reader captures this, so it must
    // not be used after the decoder is gone.
    const WavDecoder::BodyReader bodyReader = [this, bodyOffset, readable] {
        std::vector<std::uint8_t> body(readable);
        const std::uint64_t got = readAt(bodyOffset, body.data(), readable);
        // The walk positions the stream itself; put it back at the body's start.
        seekTo(bodyOffset);
        (void)got; // a short read leaves zeros at the end
        return body;
    };
    chunkCallback(header, bodyReader);
}
} // namespace detail

namespace
{
// impl is returned only after open succeeds, so a constructed WavDecoder has a format, a nonzero
// frame size and a data position.
CallbackUniquePtr<detail::WavDecoderImpl> openImpl(bool withMetadata, const AllocationCallbacks* callbacks,
                                                   Streams::SeekableIStream&& stream,
                                                   WavDecoder::ChunkCallback&& chunkCallback)
{
    auto impl = callbacks != nullptr
                    ? allocate_unique<detail::WavDecoderImpl>(*callbacks, std::move(stream), std::move(chunkCallback))
                    : make_unique_with_deleter<detail::WavDecoderImpl>(std::move(stream), std::move(chunkCallback));
    if (!impl->open(withMetadata))
        throw std::runtime_error(withMetadata ? metadataOpenFailure : plainOpenFailure);
    return impl;
}
} // namespace

WavDecoder::WavDecoder(Streams::SeekableIStream stream)
    : impl_(openImpl(false, nullptr, std::move(stream), ChunkCallback{}))
{
}

WavDecoder::WavDecoder(Streams::SeekableIStream stream, OpenWithMetadata_t)
    : impl_(openImpl(true, nullptr, std::move(stream), ChunkCallback{}))
{
}

WavDecoder::WavDecoder(Streams::SeekableIStream stream, ChunkCallback chunkCallback)
    : impl_(openImpl(true, nullptr, std::move(stream), std::move(chunkCallback)))
{
}

WavDecoder::WavDecoder(Streams::SeekableIStream stream, const AllocationCallbacks& callbacks)
    : impl_(openImpl(false, &callbacks, std::move(stream), ChunkCallback{}))
{
}

WavDecoder::WavDecoder(Streams::SeekableIStream stream, OpenWithMetadata_t, const AllocationCallbacks& callbacks)
    : impl_(openImpl(true, &callbacks, std::move(stream), ChunkCallback{}))
{
}

WavDecoder::WavDecoder(WavDecoder&&) noexcept = default;
WavDecoder& WavDecoder::operator=(WavDecoder&&) noexcept = default;
WavDecoder::~WavDecoder() = default;

// The getters use impl_ unchecked, unlike decode and seek, so it must not be empty.
std::uint32_t WavDecoder::samplerate() const noexcept { return impl_->sampleRate; }
std::uint64_t WavDecoder::frames() const noexcept { return impl_->totalFrames; }
std::uint16_t WavDecoder::channels() const noexcept { return impl_->channels; }
std::uint16_t WavDecoder::bitsPerSample() const noexcept { return impl_->bitsPerSample; }
std::uint32_t WavDecoder::bytesPerFrame() const noexcept { return impl_->bytesPerFrame; }
bool WavDecoder::isRiff() const noexcept { return impl_->container == Container::Riff; }

// open accepts other tags too, so a compressed file may open and throw only when its format is
// asked for.
WavDecoder::SampleFormat WavDecoder::format() const
{
    switch (impl_->translatedFormatTag)
    {
    case 1:
        return SampleFormat::Pcm;
    case 3:
        return SampleFormat::Float;
    default:
        throw std::runtime_error("UNREACHABLE: Unimplemented WAV format");
    }
}

// Copies raw frames, so out needs room for frames × bytesPerFrame() bytes. Fewer frames come back
// at the end of the audio or after a short read, and none for a null out.
std::uint64_t WavDecoder::decode(void* out, std::uint64_t frames) noexcept
{
    if (!impl_ || !impl_->positioned || out == nullptr)
        return 0;
    detail::WavDecoderImpl& d = *impl_;
    const std::uint64_t wanted = std::min(frames, d.totalFrames - d.currentFrame);
    if (wanted == 0)
        return 0;
    const std::uint64_t bytes = wanted * d.bytesPerFrame;
    const std::uint64_t got = d.stream.read(static_cast<char*>(out), bytes);
    const std::uint64_t framesGot = std::min(got, bytes) / d.bytesPerFrame;
    d.currentFrame += framesGot;
    // If 40 bytes are wanted at 4 per frame and 26 arrive, 6 frames count and the stream goes back
    // 2 bytes to a frame boundary.
    if (got != framesGot * d.bytesPerFrame)
        d.positioned = d.seekTo(d.dataOffset + d.currentFrame * d.bytesPerFrame); // drop a partial frame
    return framesGot;
}

// A frame past the end is cut to totalFrames, where decode has nothing left to return. On failure
// currentFrame keeps its old value, and decode returns 0 until a later seek works.
bool WavDecoder::seek(std::uint64_t frame) noexcept
{
    if (!impl_)
        return false;
    detail::WavDecoderImpl& d = *impl_;
    frame = std::min(frame, d.totalFrames);
    d.positioned = d.seekTo(d.dataOffset + frame * d.bytesPerFrame);
    if (d.positioned)
        d.currentFrame = frame;
    return d.positioned;
}

std::size_t WavDecoder::numberOfLoops() const noexcept { return impl_->loops.size(); }

std::optional<WavDecoder::Loop> WavDecoder::getLoop(std::size_t index) const noexcept
{
    if (index >= impl_->loops.size())
        return std::nullopt;
    return impl_->loops[index];
}

// MIDI notes run from 0 to 127, so a larger value counts as no root note.
std::optional<std::uint32_t> WavDecoder::getRootNote() const noexcept
{
    if (!impl_->hasSmpl || impl_->unityNote >= 128)
        return std::nullopt;
    return impl_->unityNote;
}

WavDecoder openWavFileDecoder(const boost::filesystem::path& path)
{
    return WavDecoder(detail::openFileStream(path));
}

// Walks the whole file, so loops and root note are filled in; the overload above leaves them empty
// even if the file has them.
WavDecoder openWavFileDecoder(const boost::filesystem::path& path, WavDecoder::OpenWithMetadata_t)
{
    return WavDecoder(detail::openFileStream(path), WavDecoder::OpenWithMetadata);
}
} // namespace Vesk::Codecs
