/*
 * Decodes FLAC through libFLAC, which calls back into one implementation object for input,
 * metadata and decoded blocks. Opening builds that object, detects Ogg and runs libFLAC to the end
 * of the metadata, which fills in the layout, loops and seek points. After that, decode() empties
 * the pending buffer, points the target fields at the caller's memory and steps libFLAC; onFrame()
 * fills the target and leaves the surplus pending for the next call. A seek runs the same
 * callbacks without a target, so what it delivers lands in pending.
 */
#include "Codecs/FlacDecoder.h"

#include "FileStream.h"
#include "LittleEndian.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Vesk::Codecs
{
namespace
{
constexpr char openFailure[] = "Unable to open FLAC decoder!";
constexpr FLAC__byte riffApplicationId[4] = {'r', 'i', 'f', 'f'};
// The largest block size the FLAC format can state.
constexpr std::uint32_t maxFlacBlockSize = 65535;
} // namespace

namespace detail
{
// Owns the stream, the libFLAC handle and the pending buffer. libFLAC keeps this object's address
// as client data, so the object must stay where it was built; moving a FlacDecoder moves only the
// pointer to it.
struct FlacDecoderImpl
{
    struct SeekPoint
    {
        std::uint64_t firstFrame = 0;
        std::uint64_t frameCount = 0;
    };

    FlacDecoderImpl(Streams::SeekableIStream&& s, bool metadata, const AllocationCallbacks* allocation)
        : stream(std::move(s)), withMetadata(metadata)
    {
        // Copied because the frame buffer is grown and freed after the constructor has returned.
        // Without callbacks the null defaults select malloc and free. Whatever pUserData refers to
        // must stay valid until the decoder is destroyed.
        if (allocation != nullptr)
            callbacks = *allocation;
    }

    // Also runs when open() throws, so either resource may still be null here.
    ~FlacDecoderImpl()
    {
        if (decoder != nullptr)
            FLAC__stream_decoder_delete(decoder);
        freeMemory(pending);
    }

    FlacDecoderImpl(const FlacDecoderImpl&) = delete;
    FlacDecoderImpl& operator=(const FlacDecoderImpl&) = delete;

    Streams::SeekableIStream stream;
    // Empty optional: no usable loop list was read. An empty list: the chunk stated zero loops.
    // numberOfLoops() gives 0 for both.
    std::optional<std::vector<FlacDecoder::Loop>> loops;
    std::optional<std::uint32_t> rootNote;
    // Kept sorted by firstFrame, which the lookup in isBetweenSeekpoints() depends on.
    std::optional<std::vector<SeekPoint>> seekPoints;
    FLAC__StreamDecoder* decoder = nullptr;

    AllocationCallbacks callbacks;
    bool withMetadata = false;

    bool haveStreamInfo = false;
    std::uint32_t channels = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t sampleRate = 0;
    std::uint64_t totalFrames = 0;
    std::uint32_t maxBlockSize = 0;
    // Taken once in open(); a negative value makes lengthCallback() report the length as
    // unsupported.
    long long streamSize = -1;
    // Concerns the byte stream: set by a read that returns nothing, cleared by a successful stream
    // seek.
    bool streamAtEnd = false;

    // Frames libFLAC delivered beyond what the caller asked for (or during a
    // seek), interleaved and shifted.
    std::int32_t* pending = nullptr;
    // Capacity, count and offset are in frames, so an index into pending needs a factor of
    // channels. The unread part is pendingFrames frames long and starts at pendingOffset.
    std::uint64_t pendingCapacityFrames = 0;
    std::uint64_t pendingFrames = 0;
    std::uint64_t pendingOffset = 0;

    // The caller's buffer while a decode call runs.
    std::int32_t* target = nullptr;
    std::uint64_t targetWanted = 0;
    std::uint64_t targetDone = 0;

    // Starts true because open() leaves libFLAC in front of the first audio frame.
    bool positioned = true;
    // Set when seek() was asked for the end or beyond. libFLAC is not moved in that case, so
    // without this flag decode() would carry on from the old position.
    bool atEnd = false;

    void open();
    std::uint64_t decode(std::int32_t* out, std::uint64_t frames) noexcept;
    bool seek(std::uint64_t frame) noexcept;

    // Must choose the same source as freeMemory(). That holds because allocate_unique() refuses
    // callbacks lacking either function, so here both are set or both are null.
    void* allocateMemory(std::size_t bytes) noexcept
    {
        return callbacks.onFree != nullptr && callbacks.onMalloc != nullptr ? callbacks.onMalloc(bytes, callbacks.pUserData)
                                                                            : std::malloc(bytes);
    }
    void freeMemory(void* memory) noexcept
    {
        if (memory == nullptr)
            return;
        if (callbacks.onFree != nullptr)
            callbacks.onFree(memory, callbacks.pUserData);
        else
            std::free(memory);
    }
    // Drops the old contents, so call it only when no pending frame is still wanted. The new block
    // is obtained before the old one is released, which keeps the old buffer valid on failure. For
    // 4096 stereo frames it asks for 4096 * 2 * 4 = 32768 bytes.
    bool reservePending(std::uint64_t frames) noexcept
    {
        if (frames <= pendingCapacityFrames)
            return true;
        void* memory = allocateMemory(static_cast<std::size_t>(frames * channels * sizeof(std::int32_t)));
        if (memory == nullptr)
            return false;
        freeMemory(pending);
        pending = static_cast<std::int32_t*>(memory);
        pendingCapacityFrames = frames;
        return true;
    }

    // Relies on the order of libFLAC's states: the error states and the uninitialized state start
    // at OGG_ERROR, while the end of the stream sorts below them and has to be excluded by name.
    bool decoderUsable() const noexcept
    {
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
        return state != FLAC__STREAM_DECODER_END_OF_STREAM && state < FLAC__STREAM_DECODER_OGG_ERROR;
    }

    void onStreamInfo(const FLAC__StreamMetadata_StreamInfo& info) noexcept;
    void onApplication(const FLAC__byte* data, std::uint64_t length);
    void onSeekTable(const FLAC__StreamMetadata_SeekTable& table);
    FLAC__StreamDecoderWriteStatus onFrame(const FLAC__Frame& frame, const FLAC__int32* const buffer[]) noexcept;
};

namespace
{
FlacDecoderImpl& implOf(void* clientData) noexcept
{
    return *static_cast<FlacDecoderImpl*>(clientData);
}

FLAC__StreamDecoderReadStatus readCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                           void* clientData)
{
    // A request for zero bytes is refused, because its result of zero would be taken for the end
    // of the stream below.
    if (clientData == nullptr || *bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    FlacDecoderImpl& d = implOf(clientData);
    *bytes = d.stream.read(reinterpret_cast<char*>(buffer), *bytes);
    if (*bytes == 0)
    {
        d.streamAtEnd = true;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus seekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* clientData)
{
    // libFLAC's offset is unsigned and the stream's is signed; a larger value would not survive
    // the cast.
    if (clientData == nullptr || offset > static_cast<FLAC__uint64>(std::numeric_limits<long long>::max()))
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    FlacDecoderImpl& d = implOf(clientData);
    if (!d.stream.seek(static_cast<long long>(offset), std::ios_base::beg))
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    // Without this, eofCallback() would still report the end after a jump back.
    d.streamAtEnd = false;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus tellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* clientData)
{
    if (clientData == nullptr || offset == nullptr)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    const long long position = implOf(clientData).stream.tell();
    if (position < 0)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(position);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus lengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length, void* clientData)
{
    if (clientData == nullptr || length == nullptr)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    const long long size = implOf(clientData).streamSize;
    if (size < 0)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    *length = static_cast<FLAC__uint64>(size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool eofCallback(const FLAC__StreamDecoder*, void* clientData)
{
    return clientData == nullptr || implOf(clientData).streamAtEnd;
}

FLAC__StreamDecoderWriteStatus writeCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const buffer[], void* clientData)
{
    if (clientData == nullptr || frame == nullptr)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    return implOf(clientData).onFrame(*frame, buffer);
}

void metadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* clientData)
{
    if (clientData == nullptr || metadata == nullptr)
        return;
    FlacDecoderImpl& d = implOf(clientData);
    // An exception must not unwind through libFLAC's C code.
    try
    {
        switch (metadata->type)
        {
        // libFLAC reports STREAMINFO by default; the other two kinds arrive only because open()
        // asks for them.
        case FLAC__METADATA_TYPE_STREAMINFO:
            d.onStreamInfo(metadata->data.stream_info);
            break;
        case FLAC__METADATA_TYPE_APPLICATION:
            // The block length includes the 4-byte id. Testing it first keeps length - 4 from
            // wrapping around.
            if (d.withMetadata && metadata->length >= 4 &&
                std::memcmp(metadata->data.application.id, riffApplicationId, 4) == 0)
                d.onApplication(metadata->data.application.data, metadata->length - 4);
            break;
        case FLAC__METADATA_TYPE_SEEKTABLE:
            if (d.withMetadata)
                d.onSeekTable(metadata->data.seek_table);
            break;
        default:
            break;
        }
    }
    catch (const std::bad_alloc&)
    {
        // Out of memory while keeping metadata: the block is dropped.
    }
}

void errorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*)
{
    // libFLAC resynchronises on its own; a damaged frame is skipped.
}

// Moves frames [first, last) of a libFLAC frame into interleaved, full-scale
// samples.
void interleave(const FLAC__int32* const buffer[], std::uint32_t channels, std::uint32_t shift, std::uint32_t first,
                std::uint32_t last, std::int32_t* out) noexcept
{
    // Shifts as unsigned, since a left shift of a negative value is undefined before C++20. With a
    // shift of 16, the sample -1 becomes 0xFFFF0000, which is -65536.
    const auto scale = [shift](FLAC__int32 v) noexcept {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << shift);
    };
    // Gives the same result as the general loop below, without an inner loop per frame.
    if (channels == 2)
    {
        const FLAC__int32* left = buffer[0];
        const FLAC__int32* right = buffer[1];
        for (std::uint32_t i = first; i < last; ++i)
        {
            *out++ = scale(left[i]);
            *out++ = scale(right[i]);
        }
        return;
    }
    for (std::uint32_t i = first; i < last; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            *out++ = scale(buffer[c][i]);
}
} // namespace

void FlacDecoderImpl::onStreamInfo(const FLAC__StreamMetadata_StreamInfo& info) noexcept
{
    haveStreamInfo = true;
    channels = info.channels;
    bitsPerSample = info.bits_per_sample;
    sampleRate = info.sample_rate;
    totalFrames = info.total_samples;
    maxBlockSize = info.max_blocksize;
}

void FlacDecoderImpl::onApplication(const FLAC__byte* data, std::uint64_t length)
{
    // The block must hold the "riff" application id, followed by one complete
    // RIFF chunk; only an "smpl" chunk is read.
    if (data == nullptr || length < 8 + smplHeaderBytes)
        return;
    // The stated chunk size has to match the block exactly: with 68 bytes after the application
    // id, it must be 60.
    if (!fourccIs(data, "smpl") || loadLE32(data + 4) != length - 8)
        return;
    const std::uint8_t* body = data + 8;
    // Stored before the loops are checked, so a chunk with a bad loop count still yields its root
    // note. Values above 127 are not MIDI notes and are ignored.
    if (const std::uint32_t note = loadLE32(body + smplUnityNoteOffset); note <= 127)
        rootNote = note;
    // Held in 64 bits so that the product below cannot wrap for a huge stated count. The check
    // also limits reserve() to what the block can really hold.
    const std::uint64_t count = loadLE32(body + smplLoopCountOffset);
    if (8 + smplHeaderBytes + count * smplLoopBytes > length)
        return;
    std::vector<FlacDecoder::Loop> list;
    list.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k)
    {
        const std::uint8_t* record = body + smplHeaderBytes + k * smplLoopBytes;
        list.emplace_back(loadLE32(record + smplLoopStartOffset), loadLE32(record + smplLoopEndOffset));
    }
    loops = std::move(list);
}

void FlacDecoderImpl::onSeekTable(const FLAC__StreamMetadata_SeekTable& table)
{
    std::vector<SeekPoint> points;
    points.reserve(table.num_points);
    for (std::uint32_t i = 0; i < table.num_points; ++i)
        points.push_back({table.points[i].sample_number, table.points[i].frame_samples});
    // Lookups use a binary search, so the order must not depend on the file.
    std::sort(points.begin(), points.end(),
              [](const SeekPoint& a, const SeekPoint& b) { return a.firstFrame < b.firstFrame; });
    seekPoints = std::move(points);
}

// Called by libFLAC during a decoding step or a seek; the caller's request is served first and the
// rest is kept. With a block of 4096 frames and 1000 still wanted, 1000 go to the target and 3096
// to pending. An ABORT leaves libFLAC in a state that decoderUsable() rejects, so decoding stops
// until seek() flushes it.
FLAC__StreamDecoderWriteStatus FlacDecoderImpl::onFrame(const FLAC__Frame& frame,
                                                        const FLAC__int32* const buffer[]) noexcept
{
    const std::uint32_t blockSize = frame.header.blocksize;
    const std::uint32_t bits = frame.header.bits_per_sample;
    // A frame that does not match the stream's layout cannot be interleaved
    // into buffers sized for it.
    if (!haveStreamInfo || frame.header.channels != channels || bits == 0 || bits > 32 || blockSize > maxFlacBlockSize)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    // Uses the frame's own depth: 24 bits give a shift of 8. The check above keeps the shift
    // between 0 and 31; shifting a 32-bit value by 32 would be undefined.
    const std::uint32_t shift = 32 - bits;

    std::uint32_t first = 0;
    if (target != nullptr)
    {
        const auto direct = static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize, targetWanted - targetDone));
        interleave(buffer, channels, shift, 0, direct, target + targetDone * channels);
        targetDone += direct;
        first = direct;
    }
    if (first < blockSize)
    {
        // decode() drains pending and seek() clears it before they run libFLAC, so writing can
        // start at offset 0 again.
        if (!reservePending(blockSize - first))
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        interleave(buffer, channels, shift, first, blockSize, pending);
        pendingFrames = blockSize - first;
        pendingOffset = 0;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Runs after construction, when the smart pointer already owns the object, so that a throw from
// here still releases everything through the destructor.
void FlacDecoderImpl::open()
{
    streamSize = stream.size();

    decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        throw std::runtime_error(openFailure);
    // These requests must come before the init call; libFLAC refuses them afterwards.
    if (withMetadata)
    {
        FLAC__stream_decoder_set_metadata_respond(decoder, FLAC__METADATA_TYPE_SEEKTABLE);
        FLAC__stream_decoder_set_metadata_respond_application(decoder, riffApplicationId);
    }

    // Looks at the first four bytes to choose the container, then rewinds, because libFLAC has to
    // read the marker itself. A shorter stream is treated as native FLAC.
    char magic[4] = {};
    const bool ogg = stream.read(magic, 4) == 4 && std::memcmp(magic, "OggS", 4) == 0;
    if (!stream.seek(0, std::ios_base::beg))
        throw std::runtime_error(openFailure);

    const FLAC__StreamDecoderInitStatus status =
        ogg ? FLAC__stream_decoder_init_ogg_stream(decoder, readCallback, seekCallback, tellCallback, lengthCallback,
                                                   eofCallback, writeCallback, metadataCallback, errorCallback, this)
            : FLAC__stream_decoder_init_stream(decoder, readCallback, seekCallback, tellCallback, lengthCallback,
                                               eofCallback, writeCallback, metadataCallback, errorCallback, this);
    // The layout must be known before any audio arrives, since channels enters into buffer sizes
    // and offsets.
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK || !FLAC__stream_decoder_process_until_end_of_metadata(decoder) ||
        FLAC__stream_decoder_get_state(decoder) >= FLAC__STREAM_DECODER_OGG_ERROR || !haveStreamInfo || channels == 0)
        throw std::runtime_error(openFailure);

    // Room for one whole frame of the largest block size the stream states;
    // a larger frame grows the buffer.
    if (!reservePending(std::clamp<std::uint32_t>(maxBlockSize, 16, maxFlacBlockSize)))
        throw std::bad_alloc();
}

// Serves pending frames first, then steps libFLAC until the request is filled, the stream ends or
// a step fails. With blocks of 4096 frames and requests of 1000, the first call decodes a block
// and leaves 3096 pending; the second only copies and leaves 2096.
std::uint64_t FlacDecoderImpl::decode(std::int32_t* out, std::uint64_t frames) noexcept
{
    if (!positioned || atEnd || out == nullptr || frames == 0)
        return 0;
    std::uint64_t done = 0;
    if (pendingFrames > 0)
    {
        done = std::min(frames, pendingFrames);
        std::memcpy(out, pending + pendingOffset * channels, done * channels * sizeof(std::int32_t));
        pendingOffset += done;
        pendingFrames -= done;
    }
    while (done < frames && decoderUsable())
    {
        // Set anew for each step, because a step may deliver fewer frames than wanted or none, and
        // the next must continue behind them.
        target = out + done * channels;
        targetWanted = frames - done;
        targetDone = 0;
        const bool ok = FLAC__stream_decoder_process_single(decoder);
        // Cleared at once, so a later seek cannot write into memory the caller may have released.
        target = nullptr;
        // Counted before the result is tested: frames delivered ahead of a failure still belong to
        // the caller.
        done += targetDone;
        if (!ok)
            break;
    }
    return done;
}

// libFLAC hands over the block holding the requested frame during the search, trimmed to start
// there, so pending is ready when it returns. With blocks of 4096, a seek to 5000 leaves frames
// 5000 to 8191 pending, 3192 in all.
bool FlacDecoderImpl::seek(std::uint64_t frame) noexcept
{
    pendingFrames = 0;
    // A total of 0 means that the stream does not state its length, so the end cannot be
    // recognised here and libFLAC has to decide.
    if (totalFrames != 0 && frame >= totalFrames)
    {
        // The end position: nothing is left to decode, libFLAC need not agree.
        positioned = true;
        atEnd = true;
        return true;
    }
    // Brings libFLAC back from an error state, in which it would refuse to search.
    if (!decoderUsable())
        FLAC__stream_decoder_flush(decoder);
    if (FLAC__stream_decoder_seek_absolute(decoder, frame))
    {
        positioned = true;
        atEnd = false;
        return true;
    }
    // Whatever the failed search delivered is not the requested frame.
    pendingFrames = 0;
    // Clears the seek error so that a later seek can work; the reset is the fallback. The position
    // is unknown either way, hence positioned becomes false.
    if (!FLAC__stream_decoder_flush(decoder))
        FLAC__stream_decoder_reset(decoder);
    positioned = false;
    return false;
}
} // namespace detail

namespace
{
CallbackUniquePtr<detail::FlacDecoderImpl> openImpl(Streams::SeekableIStream&& stream, bool withMetadata,
                                                    const AllocationCallbacks* callbacks)
{
    // The callbacks serve twice: for the object's own memory and, through the constructor, for its
    // frame buffer. Both branches yield the same pointer type, as the choice of how to free lies
    // in the deleter's values.
    auto impl = callbacks != nullptr
                    ? allocate_unique<detail::FlacDecoderImpl>(*callbacks, std::move(stream), withMetadata, callbacks)
                    : make_unique_with_deleter<detail::FlacDecoderImpl>(std::move(stream), withMetadata, nullptr);
    impl->open();
    return impl;
}
} // namespace

FlacDecoder::FlacDecoder(Streams::SeekableIStream stream) : impl_(openImpl(std::move(stream), false, nullptr)) {}

FlacDecoder::FlacDecoder(Streams::SeekableIStream stream, OpenWithMetadata_t)
    : impl_(openImpl(std::move(stream), true, nullptr))
{
}

FlacDecoder::FlacDecoder(Streams::SeekableIStream stream, const AllocationCallbacks& callbacks)
    : impl_(openImpl(std::move(stream), false, &callbacks))
{
}

FlacDecoder::FlacDecoder(Streams::SeekableIStream stream, OpenWithMetadata_t, const AllocationCallbacks& callbacks)
    : impl_(openImpl(std::move(stream), true, &callbacks))
{
}

// Defaulted here and not in the header, because destroying the implementation needs its complete
// type.
FlacDecoder::FlacDecoder(FlacDecoder&&) noexcept = default;
FlacDecoder& FlacDecoder::operator=(FlacDecoder&&) noexcept = default;
FlacDecoder::~FlacDecoder() = default;

// The accessors use impl_ unchecked, so they must not be called on a moved-from decoder. decode()
// and seek() do accept one and return 0 or false.
std::uint32_t FlacDecoder::channels() const noexcept { return impl_->channels; }
std::uint64_t FlacDecoder::frames() const noexcept { return impl_->totalFrames; }
std::uint32_t FlacDecoder::bitsPerSample() const noexcept { return impl_->bitsPerSample; }
std::uint32_t FlacDecoder::samplerate() const noexcept { return impl_->sampleRate; }

std::uint64_t FlacDecoder::decode(std::int32_t* out, std::uint64_t frames) noexcept
{
    return impl_ ? impl_->decode(out, frames) : 0;
}

bool FlacDecoder::seek(std::uint64_t frame) noexcept { return impl_ && impl_->seek(frame); }

std::size_t FlacDecoder::numberOfLoops() const noexcept { return impl_->loops ? impl_->loops->size() : 0; }

std::optional<FlacDecoder::Loop> FlacDecoder::getLoop(std::size_t index) const noexcept
{
    if (!impl_->loops || index >= impl_->loops->size())
        return std::nullopt;
    return (*impl_->loops)[index];
}

std::optional<std::uint32_t> FlacDecoder::getRootNote() const noexcept { return impl_->rootNote; }

bool FlacDecoder::hasSeektable() const noexcept { return impl_->seekPoints.has_value(); }

// Finds the first point at or after the frame and, unless it matches exactly, steps back to the
// one before. With points at 0 and 8192, each 4096 frames long, frame 100 gives {0, 4096}, while
// frames 8192 and 9000 both give {8192, 12288}.
std::optional<FlacDecoder::Loop> FlacDecoder::isBetweenSeekpoints(std::uint64_t frame) const noexcept
{
    if (!impl_->seekPoints || impl_->seekPoints->empty())
        return std::nullopt;
    const auto& points = *impl_->seekPoints;
    const auto p = std::lower_bound(points.begin(), points.end(), frame,
                                    [](const auto& point, std::uint64_t f) { return point.firstFrame < f; });
    if (p == points.end())
        return Loop{points.back().firstFrame, points.back().firstFrame + points.back().frameCount};
    if (p->firstFrame == frame)
        return Loop{frame, frame + p->frameCount};
    // No point lies before the frame, so the span runs from the start of the stream to the first
    // point.
    if (p == points.begin())
        return Loop{0, p->firstFrame};
    const auto q = std::prev(p);
    return Loop{q->firstFrame, q->firstFrame + q->frameCount};
}

// Opens without metadata, so loops, root note and seek points stay empty; the overload below reads
// them.
FlacDecoder openFlacFileDecoder(const boost::filesystem::path& path)
{
    return FlacDecoder(detail::openFileStream(path));
}

FlacDecoder openFlacFileDecoder(const boost::filesystem::path& path, FlacDecoder::OpenWithMetadata_t)
{
    return FlacDecoder(detail::openFileStream(path), FlacDecoder::OpenWithMetadata);
}
} // namespace Vesk::Codecs
