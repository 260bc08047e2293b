/*
 * Opens WAV and FLAC files, converts their samples to interleaved floats and reports whether a
 * file can be used. A location's extension selects a reader; openLocation wraps it in a
 * DecoderHandle for repeated reads, while loadPartFromLocation builds one for a single read. Both
 * readers decode in bounded steps through a buffer of their own and fill the undelivered rest of
 * the clipped range with zeros. scanLocation accepts 48000 Hz files only and turns failures into a
 * status, and the identity it records is what sampleHasBeenModifiedSince compares later.
 */
#include "SampleManagement/SampleLoader.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The vector path needs an x86-64 target and a compiler with the target attribute and CPU
// builtins; elsewhere the scalar loop does the whole conversion.
#define MORVEL_LOADER_HAS_SSSE3 1
#include <immintrin.h>
#else
#define MORVEL_LOADER_HAS_SSSE3 0
#endif

namespace Vesk::SampleManagement
{
namespace loader_detail
{
namespace
{
// Upper limit of one decode call. The readers size their buffers by it, so a step must not ask for
// more.
constexpr std::uint64_t framesPerStep = 2048;
constexpr float factor8 = 0.007874016f;        // 1/127
constexpr float factor24 = 1.0f / 8388608.0f;  // 2^-23
constexpr float factor32 = 1.0f / 2147483648.0f; // 2^-31

enum class Conversion
{
    Pcm8,
    Pcm16,
    Pcm24,
    Pcm32,
    Float32,
    Float64,
};

// The conversion of the decoder's samples; throws the read's texts for the
// formats outside the table.
Conversion conversionOf(const Codecs::WavDecoder& decoder)
{
    const Codecs::WavDecoder::SampleFormat format = decoder.format();
    const std::uint16_t bits = decoder.bitsPerSample();
    if (format == Codecs::WavDecoder::SampleFormat::Pcm)
    {
        switch (bits)
        {
        case 8: return Conversion::Pcm8;
        case 16: return Conversion::Pcm16;
        case 24: return Conversion::Pcm24;
        case 32: return Conversion::Pcm32;
        default: throw std::runtime_error("invalid integer bit depth!");
        }
    }
    // Any format other than Pcm is treated as floating point here, so just the bit depth decides.
    switch (bits)
    {
    case 32: return Conversion::Float32;
    case 64: return Conversion::Float64;
    default: throw std::runtime_error("invalid float bit depth!");
    }
}

// Samples [from, to) of 24-bit little-endian PCM.
void convertPcm24(const unsigned char* bytes, float* out, std::uint64_t from, std::uint64_t to) noexcept
{
    // from and to index samples from the start of bytes, so the loop can pick up exactly where the
    // vector version stopped.
    for (std::uint64_t k = from; k < to; ++k)
    {
        const unsigned char* b = bytes + 3 * k;
        // The three bytes go to the top of a 32-bit word, so the sign bit lands in place and the
        // shift right by 8 extends it. Bytes 00 00 80 give 0x80000000, then -8388608, and finally
        // -1.0. The unsigned casts keep the shift by 24 out of signed overflow.
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) << 8 |
                                                     static_cast<std::uint32_t>(b[1]) << 16 |
                                                     static_cast<std::uint32_t>(b[2]) << 24) >>
                           8;
        out[k] = static_cast<float>(value) * factor24;
    }
}

#if MORVEL_LOADER_HAS_SSSE3
// The 24-bit conversion eight samples at a time: one byte shuffle puts each
// sample's three bytes at the top of a 32-bit lane, an arithmetic shift
// extends the sign, and the products are the scalar loop's, bit for bit
// (every 24-bit integer is exact in a float and the factor is a power of
// two). Returns how many samples it converted; the scalar loop does the rest
// (each 16-byte load reads 4 bytes past its group, so the last groups stay
// out of reach of the raw data's end).
__attribute__((target("ssse3"))) std::uint64_t convertPcm24Ssse3(const unsigned char* bytes, float* out,
                                                                 std::uint64_t samples) noexcept
{
    // An index of -1 writes a zero byte, which forms the low byte of each lane. The other indices
    // take 12 of the 16 loaded bytes, four samples.
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128 factor = _mm_set1_ps(factor24);
    std::uint64_t k = 0;
    // A pass converts 8 samples but reads up to byte 28, and 10 samples guarantee 30 bytes where 9
    // would give only 27. With 17 samples one pass runs and the scalar loop does the other 9.
    for (; k + 10 <= samples; k += 8)
    {
        const unsigned char* b = bytes + 3 * k;
        const __m128i low = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), spread);
        // Starts 12 bytes further on, at sample k + 4.
        const __m128i high = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 12)), spread);
        _mm_storeu_ps(out + k, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(low, 8)), factor));
        _mm_storeu_ps(out + k + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(high, 8)), factor));
    }
    return k;
}

// Determined once at static initialisation. __builtin_cpu_init comes first because it fills in the
// data that __builtin_cpu_supports reads.
const bool hasSsse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// Counts samples, not frames: the caller multiplies by the channel count. raw and out must not
// overlap, as the Float32 case uses memcpy.
void convert(Conversion conversion, const std::byte* raw, float* out, std::uint64_t samples) noexcept
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw);
    switch (conversion)
    {
    case Conversion::Pcm8:
        // 8-bit samples are unsigned with silence at 128: 128 gives 0 and 255 gives 1.0, while 0
        // gives about -1.008, a little beyond full scale.
        for (std::uint64_t k = 0; k < samples; ++k)
            out[k] = static_cast<float>(static_cast<int>(bytes[k]) - 128) * factor8;
        break;
    case Conversion::Pcm16:
        // Dividing by 32767 maps the largest value to exactly 1.0 and -32768 to slightly below -1.
        // The memcpy avoids reading through a pointer that may be misaligned.
        for (std::uint64_t k = 0; k < samples; ++k)
        {
            std::int16_t value;
            std::memcpy(&value, bytes + 2 * k, 2);
            out[k] = static_cast<float>(value) / 32767.0f;
        }
        break;
    case Conversion::Pcm24:
    {
        std::uint64_t k = 0;
#if MORVEL_LOADER_HAS_SSSE3
        // k is the number of samples already done, so the scalar call below finishes the tail, or
        // does everything when k is still 0.
        if (hasSsse3)
            k = convertPcm24Ssse3(bytes, out, samples);
#endif
        convertPcm24(bytes, out, k, samples);
        break;
    }
    case Conversion::Pcm32:
        // A float holds 24 significant bits, so large values are rounded: 2147483647 becomes
        // 2147483648 and gives exactly 1.0.
        for (std::uint64_t k = 0; k < samples; ++k)
        {
            std::int32_t value;
            std::memcpy(&value, bytes + 4 * k, 4);
            out[k] = static_cast<float>(value) * factor32;
        }
        break;
    case Conversion::Float32:
        // Copied without scaling or clipping; values beyond 1.0 stay as they are in the file.
        std::memcpy(out, bytes, samples * sizeof(float));
        break;
    case Conversion::Float64:
        for (std::uint64_t k = 0; k < samples; ++k)
        {
            double value;
            std::memcpy(&value, bytes + 8 * k, 8);
            out[k] = static_cast<float>(value);
        }
        break;
    }
}

// Only the path's extension is lowered, so the argument must be lower case and include the dot:
// ".wav" matches a file ending in ".WAV".
bool hasExtension(const boost::filesystem::path& path, const char* extension)
{
    return boost::algorithm::to_lower_copy(path.extension().string()) == extension;
}

// Returns a reference into the location, which must outlive its use. Locations without a file path
// cannot be opened here and throw.
const boost::filesystem::path& pathOf(const SampleLocation& location)
{
    const boost::filesystem::path* path = location.filePath();
    if (path == nullptr)
        throw std::runtime_error("Unresolved file location");
    return *path;
}

template <class Reader>
struct ReaderModel final : DecoderHandle::Concept
{
    explicit ReaderModel(const boost::filesystem::path& path) : reader(path) {}
    // Seek points are known for FLAC only. The if constexpr keeps the decoder call out of the WAV
    // instantiation, which always answers with no span.
    std::optional<DecoderHandle::Span> isBetweenSeekpoints_(std::uint64_t frame) const override
    {
        if constexpr (std::is_same_v<Reader, FlacReader>)
            return reader.decoder().isBetweenSeekpoints(frame);
        (void)frame;
        return std::nullopt;
    }
    bool hasSeektable_() const override
    {
        if constexpr (std::is_same_v<Reader, FlacReader>)
            return reader.decoder().hasSeektable();
        return false;
    }
    std::uint64_t read_(const Audio::InterleavedBufferView<float>& view, std::uint64_t startFrame) override
    {
        return reader.read(view, startFrame);
    }
    std::uint64_t frames_() const override { return reader.frames(); }
    std::uint32_t channels_() const override { return reader.channels(); }
    void closeStream_() override { reader.closeStream(); }

    Reader reader;
};

// allocate_shared places the reader and its reference count together in memory from the
// RtAllocator. Opening happens in the reader's constructor, whose exceptions reach the caller.
template <class Reader>
DecoderHandle makeHandle(const boost::filesystem::path& path)
{
    using Model = ReaderModel<Reader>;
    return DecoderHandle(std::allocate_shared<Model>(Memory::private_detail::RtAllocator<Model>(), path));
}

// Whether the loader can convert the file's samples (decoders accept more).
bool isConvertible(const Codecs::WavDecoder& decoder) noexcept
{
    // Uses the exception of conversionOf as the test, so a scan and a later read agree on which
    // formats are accepted.
    try
    {
        conversionOf(decoder);
        return true;
    }
    catch (...)
    {
        return false;
    }
}
} // namespace

// The decoders' allocation callbacks. The second pointer is ignored, since the allocator is
// reached through static calls, and blocks are aligned to 16 bytes.
void* AllocAdaptor::malloc(std::size_t size, void*) noexcept { return Memory::RawRtAllocator::memalign(16, size); }
void AllocAdaptor::free(void* memory, void*) noexcept { Memory::RawRtAllocator::free(memory); }
void* AllocAdaptor::realloc(void* memory, std::size_t size, void*) noexcept
{
    return Memory::RawRtAllocator::realloc(memory, size);
}

// Returns the frames really decoded, while out is filled for the full count. raw must have room
// for one step of framesPerStep frames. A call for 5000 frames runs in steps of 2048, 2048 and
// 904. An unsupported format throws before anything is written.
std::uint64_t decodePCM(Codecs::WavDecoder& decoder, float* out, std::uint64_t frames, std::byte* raw)
{
    const Conversion conversion = conversionOf(decoder);
    const std::uint64_t channels = decoder.channels();
    std::uint64_t delivered = 0;
    while (delivered < frames)
    {
        const std::uint64_t wanted = std::min(frames - delivered, framesPerStep);
        // Limited to wanted, so a larger count from the decoder could not push the conversion past
        // either buffer.
        const std::uint64_t got = std::min(decoder.decode(raw, wanted), wanted);
        if (got == 0)
            break;
        convert(conversion, raw, out + delivered * channels, got * channels);
        delivered += got;
    }
    // After an early end the rest becomes silence instead of leftover memory contents; after a
    // complete read the range is empty.
    std::fill(out + delivered * channels, out + frames * channels, 0.0f);
    return delivered;
}

WavReader::WavReader(const boost::filesystem::path& path)
    : stream_(DetachableIstream::create(path)), decoder_(makeSeekableIStream(stream_), AllocAdaptor::callbacks())
{
    // Room for one step: 24-bit stereo has 6 bytes per frame, so 6 * 2048 = 12288 bytes.
    raw_.assign(std::size_t{decoder_.bytesPerFrame()} * framesPerStep, std::byte{0});
}

std::uint64_t WavReader::read(const Audio::InterleavedBufferView<float>& view, std::uint64_t startFrame)
{
    // The view's layout depends on the channel count, so a mismatch is refused with the view
    // untouched. A start exactly at the end passes and delivers 0 frames.
    if (frames() < startFrame || view.channels != channels())
        return 0;
    decoder_.seek(startFrame);
    // Clipped to the file's end: 512 frames from frame 800 of a 1000-frame file become 200. The
    // view's frames beyond those are not written.
    return decodePCM(decoder_, view.data, std::min(view.frames, frames() - startFrame), raw_.data());
}

FlacReader::FlacReader(const boost::filesystem::path& path)
    : stream_(DetachableIstream::create(path)),
      decoder_(makeSeekableIStream(stream_), Codecs::FlacDecoder::OpenWithMetadata, AllocAdaptor::callbacks())
{
    samples_.assign(std::size_t{decoder_.channels()} * framesPerStep, 0);
}

// Like the WAV read, but it remembers where the last read ended, so consecutive reads go on
// decoding without a seek.
std::uint64_t FlacReader::read(const Audio::InterleavedBufferView<float>& view, std::uint64_t startFrame)
{
    if (frames() < startFrame || view.channels != channels())
        return 0;
    const bool positioned = startFrame == nextFrame_ && startFrame < frames();
    // Cleared before any decoding, so an exception or a short read leaves the position unknown and
    // the next call seeks.
    nextFrame_ = unpositioned;
    // The seek is skipped when the decoder already stands on startFrame. A failed seek keeps
    // seeked false, so the position is not recorded below.
    const bool seeked = positioned || decoder_.seek(startFrame);
    const std::uint64_t n = std::min(view.frames, frames() - startFrame);
    const std::uint64_t channelCount = channels();
    std::uint64_t delivered = 0;
    while (delivered < n)
    {
        const std::uint64_t wanted = std::min(n - delivered, framesPerStep);
        const std::uint64_t got = std::min(decoder_.decode(samples_.data(), wanted), wanted);
        if (got == 0)
            break;
        float* out = view.data + delivered * channelCount;
        // The decoder delivers 32-bit integers that are scaled by 2^-31, whatever the file's own
        // bit depth.
        for (std::uint64_t k = 0; k < got * channelCount; ++k)
            out[k] = static_cast<float>(samples_[k]) * factor32;
        delivered += got;
    }
    // Only a complete read is known to leave the decoder on the next frame.
    if (seeked && delivered == n)
        nextFrame_ = startFrame + delivered;
    std::fill(view.data + delivered * channelCount, view.data + n * channelCount, 0.0f);
    return delivered;
}
} // namespace loader_detail

// The extension alone decides, not the contents; a wrongly named file fails in the reader's
// constructor. The open reader lives on in the returned handle.
DecoderHandle SampleFileLoader::openLocation(const SampleLocation& location) const
{
    const boost::filesystem::path& path = loader_detail::pathOf(location);
    if (loader_detail::hasExtension(path, ".wav"))
        return loader_detail::makeHandle<loader_detail::WavReader>(path);
    if (loader_detail::hasExtension(path, ".flac"))
        return loader_detail::makeHandle<loader_detail::FlacReader>(path);
    throw std::runtime_error("unknown format");
}

std::uint64_t SampleFileLoader::loadPartFromLocation(const SampleLocation& location,
                                                     const Audio::InterleavedBufferView<float>& view,
                                                     std::uint64_t startFrame) const
{
    const boost::filesystem::path& path = loader_detail::pathOf(location);
    // The reader is a temporary, so each call opens the file, reads once and closes it again.
    if (loader_detail::hasExtension(path, ".wav"))
        return loader_detail::WavReader(path).read(view, startFrame);
    if (loader_detail::hasExtension(path, ".flac"))
        return loader_detail::FlacReader(path).read(view, startFrame);
    throw std::runtime_error("Unknown file format!");
}

// Does not throw: missing files, unsupported formats and decoder errors come back as a status, and
// only an Ok result carries metadata and the file's identity.
ScanResult SampleFileLoader::scanLocation(const SampleLocation& location) const noexcept
{
    using Status = ScanResult::ResultStatus;
    try
    {
        const boost::filesystem::path* path = location.filePath();
        if (path == nullptr)
            return {Status::NotFound, {}, {}};
        boost::system::error_code error;
        // The error_code overload reports a failure without throwing, so a missing file gives
        // NotFound rather than the ReadError of the handler below. Directories are turned away as
        // well.
        const boost::filesystem::file_status status = boost::filesystem::status(*path, error);
        if (error || !boost::filesystem::is_regular_file(status))
            return {Status::NotFound, {}, {}};
        // Taken before the file is read: a change while it is read shows at
        // the next check.
        const std::optional<FileIdentity> identity = loader_detail::fileIdentity(*path);
        if (!identity)
            return {Status::ReadError, {}, {}};
        const std::time_t time = identity->modified.seconds;

        if (loader_detail::hasExtension(*path, ".wav"))
        {
            const Codecs::WavDecoder decoder = Codecs::openWavFileDecoder(*path, Codecs::WavDecoder::OpenWithMetadata);
            // The decoder can open formats for which decodePCM would throw, so these are sorted
            // out at the scan, before a load meets them.
            if (decoder.samplerate() != 48000 || !loader_detail::isConvertible(decoder))
                return {Status::Unsupported, {}, {}};
            ScannedAudioMetadata metadata{decoder.frames(), decoder.channels(), 48000.0f, {}};
            // A loop that cannot be read is left out, so regions may hold fewer items than
            // numberOfLoops reports.
            for (std::size_t k = 0; k < decoder.numberOfLoops(); ++k)
                if (const auto loop = decoder.getLoop(k))
                    metadata.regions.push_back({loop->first, loop->second});
            return {Status::Ok, std::move(metadata), time, identity};
        }
        if (loader_detail::hasExtension(*path, ".flac"))
        {
            const Codecs::FlacDecoder decoder = Codecs::openFlacFileDecoder(*path);
            // No conversion test is needed here: FLAC samples reach the reader as 32-bit integers
            // at any bit depth. No regions are reported for FLAC.
            if (decoder.samplerate() != 48000)
                return {Status::Unsupported, {}, {}};
            return {Status::Ok, ScannedAudioMetadata{decoder.frames(), decoder.channels(), 48000.0f, {}}, time,
                    identity};
        }
        return {Status::Unsupported, {}, {}};
    }
    catch (...)
    {
        return {Status::ReadError, {}, {}};
    }
}

bool SampleFileLoader::sampleHasBeenModifiedSince(const SampleLocation& location,
                                                  const FileIdentity& identity) const noexcept
{
    const boost::filesystem::path* path = location.filePath();
    if (path == nullptr)
        return true;
    // Compares for equality, not age, so a file replaced by an older copy also counts as modified.
    // A file whose identity cannot be read does too, which makes the caller scan it again.
    const std::optional<FileIdentity> current = loader_detail::fileIdentity(*path);
    return !current || *current != identity;
}
} // namespace Vesk::SampleManagement
