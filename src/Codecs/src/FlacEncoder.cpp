/*
 * Encodes interleaved integer PCM into a FLAC stream through libFLAC, with metadata blocks placed
 * before the audio. FlacEncoder forwards to one FlacStreamEncoder, which owns the output stream,
 * the libFLAC encoder and the blocks; libFLAC writes back into that stream through callbacks that
 * get the object as client data. The constructor applies the settings and reserves a seek table if
 * the sample count is known. Application chunks may follow, then begin_stream, encode calls and
 * finish, in that order, tracked by the begun and finished flags.
 */
#include "Codecs/FlacEncoder.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Vesk::Codecs::detail
{
namespace
{
constexpr char blockAllocationFailure[] = "can't allocate FLAC metadata block!";
// The largest total-samples value STREAMINFO's 36-bit field can hold.
constexpr std::uint64_t maxStreamInfoSamples = 68719476735ull;
constexpr std::uint32_t defaultSeekPointSpacing = 4096;
} // namespace

// Metadata objects handed to libFLAC, written in list order after STREAMINFO.
class MetadataBlocks
{
public:
    MetadataBlocks() = default;
    MetadataBlocks(const MetadataBlocks&) = delete;
    MetadataBlocks& operator=(const MetadataBlocks&) = delete;
    ~MetadataBlocks()
    {
        for (FLAC__StreamMetadata* block : blocks_)
            FLAC__metadata_object_delete(block);
    }

    FLAC__StreamMetadata* add(FLAC__MetadataType type)
    {
        // Room is made before the block exists, so push_back can't throw and leak a block the list
        // does not yet own.
        blocks_.reserve(blocks_.size() + 1);
        FLAC__StreamMetadata* block = FLAC__metadata_object_new(type);
        if (block == nullptr)
            throw std::runtime_error(blockAllocationFailure);
        blocks_.push_back(block);
        return block;
    }

    // The block joins the list before its data is set, so the destructor still frees it if the
    // copy fails. The bytes are copied, so data need not outlive the call.
    FLAC__StreamMetadata* add_application(const std::array<std::uint8_t, 4>& id, std::size_t length, const void* data)
    {
        if (length >= std::numeric_limits<std::uint32_t>::max())
            throw std::invalid_argument("application data too big!");
        FLAC__StreamMetadata* block = add(FLAC__METADATA_TYPE_APPLICATION);
        std::memcpy(block->data.application.id, id.data(), id.size());
        if (!FLAC__metadata_object_application_set_data(
                block, const_cast<FLAC__byte*>(static_cast<const FLAC__byte*>(data)), static_cast<unsigned>(length),
                /*copy=*/true))
            throw std::runtime_error(blockAllocationFailure);
        return block;
    }

    std::vector<FLAC__StreamMetadata*>& list() noexcept { return blocks_; }

private:
    std::vector<FLAC__StreamMetadata*> blocks_;
};

class FlacStreamEncoder
{
public:
    FlacStreamEncoder(Streams::SeekableOStream&& s, const FlacEncoder::Config& c) : stream(std::move(s)), config(c)
    {
        encoder = FLAC__stream_encoder_new();
        if (encoder == nullptr)
            throw std::bad_alloc();
        // The destructor does not run for an object whose constructor throws, so the encoder has
        // to be deleted here.
        try
        {
            configure();
        }
        catch (...)
        {
            FLAC__stream_encoder_delete(encoder);
            throw;
        }
    }

    ~FlacStreamEncoder()
    {
        // Finishing still writes through the callbacks, which works because stream and metadata
        // are members and outlive this body. The result is dropped, so callers who need to know
        // about errors call finish themselves.
        if (begun && !finished)
            FLAC__stream_encoder_finish(encoder);
        FLAC__stream_encoder_delete(encoder);
    }

    FlacStreamEncoder(const FlacStreamEncoder&) = delete;
    FlacStreamEncoder& operator=(const FlacStreamEncoder&) = delete;

    Streams::SeekableOStream stream;
    FlacEncoder::Config config;
    // libFLAC keeps using these blocks until the stream is finished, for example to fill in the
    // seek table, so they must live that long.
    MetadataBlocks metadata;
    FLAC__StreamEncoder* encoder = nullptr;
    bool begun = false;
    bool finished = false;

    void begin();
    void finish();

private:
    void configure();
};

namespace
{
FlacStreamEncoder* encoderOf(void* clientData) noexcept
{
    return static_cast<FlacStreamEncoder*>(clientData);
}

// A short write counts as fatal, so the encoder stops instead of leaving a gap in the stream.
FLAC__StreamEncoderWriteStatus writeCallback(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                             uint32_t, uint32_t, void* clientData)
{
    FlacStreamEncoder* e = encoderOf(clientData);
    if (e == nullptr)
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    return e->stream.write(reinterpret_cast<const char*>(buffer), bytes) == bytes
               ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
               : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

// libFLAC seeks back at the end to rewrite STREAMINFO and the seek table. Offsets beyond the
// signed 64-bit range are refused before the cast.
FLAC__StreamEncoderSeekStatus seekCallback(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* clientData)
{
    FlacStreamEncoder* e = encoderOf(clientData);
    if (e == nullptr || offset > static_cast<FLAC__uint64>(std::numeric_limits<long long>::max()))
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    return e->stream.seek(static_cast<long long>(offset), std::ios_base::beg) ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                                                                              : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
}

FLAC__StreamEncoderTellStatus tellCallback(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* clientData)
{
    FlacStreamEncoder* e = encoderOf(clientData);
    if (e == nullptr)
        return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    if (offset == nullptr)
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    const long long position = e->stream.tell();
    if (position < 0)
        return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(position);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Nothing to do here, since libFLAC updates STREAMINFO in the output itself when it can seek.
void metadataCallback(const FLAC__StreamEncoder*, const FLAC__StreamMetadata*, void*) {}
} // namespace

void FlacStreamEncoder::configure()
{
    if (!FLAC__stream_encoder_set_channels(encoder, config.channels))
        throw std::runtime_error("FLACEncoder: Can't set number of channels!");
    FLAC__stream_encoder_set_bits_per_sample(encoder, config.bitsPerSample);
    FLAC__stream_encoder_set_sample_rate(encoder, config.sampleRate);

    // The settings of libFLAC's compression level 8.
    FLAC__stream_encoder_set_do_mid_side_stereo(encoder, true);
    FLAC__stream_encoder_set_loose_mid_side_stereo(encoder, false);
    FLAC__stream_encoder_set_apodization(encoder, "subdivide_tukey(3)");
    FLAC__stream_encoder_set_max_lpc_order(encoder, 12);
    FLAC__stream_encoder_set_qlp_coeff_precision(encoder, 0);
    FLAC__stream_encoder_set_do_qlp_coeff_prec_search(encoder, false);
    FLAC__stream_encoder_set_do_exhaustive_model_search(encoder, false);
    FLAC__stream_encoder_set_min_residual_partition_order(encoder, 0);
    FLAC__stream_encoder_set_max_residual_partition_order(encoder, 6);
    if (config.exhaustiveSearch)
    {
        FLAC__stream_encoder_set_do_qlp_coeff_prec_search(encoder, true);
        FLAC__stream_encoder_set_do_exhaustive_model_search(encoder, true);
    }
    if (config.blockSize)
        FLAC__stream_encoder_set_blocksize(encoder, *config.blockSize);
    // libFLAC decodes its own output and compares it with the input; a mismatch makes encode or
    // finish fail.
    FLAC__stream_encoder_set_verify(encoder, true);
    FLAC__stream_encoder_set_streamable_subset(encoder, true);

    if (config.totalSamples)
    {
        // Only the estimate and the seek table use the capped count; it does not limit how many
        // samples can be encoded.
        const std::uint64_t total = std::min(*config.totalSamples, maxStreamInfoSamples);
        FLAC__stream_encoder_set_total_samples_estimate(encoder, total);
        FLAC__StreamMetadata* seekTable = metadata.add(FLAC__METADATA_TYPE_SEEKTABLE);
        // With a spacing of 4096 and 10000 samples this appends points at 0, 4096 and 8192;
        // libFLAC fills in their offsets while encoding.
        if (!FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                seekTable, config.blockSize.value_or(defaultSeekPointSpacing), total))
            throw std::runtime_error(blockAllocationFailure);
    }
}

// Settings and blocks have to be complete by now. begun is set only after libFLAC accepts them, so
// after a failure encode returns false and the destructor skips the finish.
void FlacStreamEncoder::begin()
{
    auto& blocks = metadata.list();
    if (!blocks.empty())
        FLAC__stream_encoder_set_metadata(encoder, blocks.data(), static_cast<unsigned>(blocks.size()));
    if (FLAC__stream_encoder_init_stream(encoder, writeCallback, seekCallback, tellCallback, metadataCallback, this) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        throw std::runtime_error("Error while initializing FLAC encoder!");
    begun = true;
}

void FlacStreamEncoder::finish()
{
    if (!begun || finished)
        return;
    // Set before the work, so a finish that throws is not repeated by a second call or by the
    // destructor.
    finished = true;
    const bool encoded = FLAC__stream_encoder_finish(encoder);
    // Moving to the end pushes buffered bytes out, so that a failed write of the
    // rewritten header shows here.
    const bool written = stream.seek(0, std::ios_base::end) && stream.tell() >= 0;
    if (!encoded || !written)
        throw std::runtime_error("Error while finishing FLAC stream!");
}
} // namespace Vesk::Codecs::detail

namespace Vesk::Codecs
{
FlacEncoder::FlacEncoder(Streams::SeekableOStream stream, const Config& config)
    : impl_(std::make_unique<detail::FlacStreamEncoder>(std::move(stream), config))
{
}

FlacEncoder::~FlacEncoder() = default;

void FlacEncoder::add_application_chunk(const std::array<std::uint8_t, 4>& id, std::size_t length, const void* data)
{
    if (impl_->begun)
        throw std::logic_error("FLAC metadata blocks must be added before the stream begins");
    impl_->metadata.add_application(id, length, data);
}

void FlacEncoder::begin_stream() { impl_->begin(); }

// frames counts samples per channel, so samples must hold frames times channels values. Before
// begin_stream or after finish this returns false rather than throwing.
bool FlacEncoder::encode(const std::int32_t* samples, std::uint32_t frames)
{
    if (!impl_->begun || impl_->finished)
        return false;
    return FLAC__stream_encoder_process_interleaved(impl_->encoder, samples, frames);
}

void FlacEncoder::finish() { impl_->finish(); }
} // namespace Vesk::Codecs
