#pragma once

// The registry's way to sample files: scanning (status, frames, channels,
// loops, modification time, identity), change checks, open decoders for
// streaming and one-shot reads. Only WAV and FLAC files at 48000 Hz are
// accepted. Frames are delivered as interleaved floats; reading never throws
// for the end of a file or an I/O error, it delivers fewer frames and
// zero-fills the rest of what it was asked for.

#include "Audio/BufferView.h"
#include "Codecs/AllocationCallbacks.h"
#include "Codecs/FlacDecoder.h"
#include "Codecs/WavDecoder.h"
#include "Memory/RtAllocator.h"
#include "SampleManagement/DetachableIstream.h"
#include "SampleManagement/SampleLocation.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Vesk::SampleManagement
{
namespace loader_detail
{
// Codec allocation callbacks over the real-time allocator.
struct AllocAdaptor
{
    static void* malloc(std::size_t size, void* userData) noexcept;
    static void free(void* memory, void* userData) noexcept;
    static void* realloc(void* memory, std::size_t size, void* userData) noexcept;
    static Codecs::AllocationCallbacks callbacks() noexcept { return {&malloc, &realloc, &free, nullptr}; }
};

template <class T>
using RtVector = std::vector<T, Memory::private_detail::RtAllocator<T>>;

// Converts up to `frames` frames of the decoder's raw samples to floats at
// `out`, through `raw` (room for 2048 raw frames); zero-fills what it could
// not deliver and returns the frames delivered. Throws for a format outside
// the conversion table before reading anything.
std::uint64_t decodePCM(Codecs::WavDecoder& decoder, float* out, std::uint64_t frames, std::byte* raw);

// An open WAV file read through a detachable stream.
class WavReader
{
public:
    explicit WavReader(const boost::filesystem::path& path);
    std::uint64_t read(const Audio::InterleavedBufferView<float>& view, std::uint64_t startFrame);
    std::uint64_t frames() const noexcept { return decoder_.frames(); }
    std::uint32_t channels() const noexcept { return decoder_.channels(); }
    void closeStream() noexcept { stream_->detach(); }

private:
    RtVector<std::byte> raw_;
    DetachableIstreamHandle stream_;
    Codecs::WavDecoder decoder_;
};

// An open FLAC file (with its seek table) read through a detachable stream.
class FlacReader
{
public:
    explicit FlacReader(const boost::filesystem::path& path);
    std::uint64_t read(const Audio::InterleavedBufferView<float>& view, std::uint64_t startFrame);
    std::uint64_t frames() const noexcept { return decoder_.frames(); }
    std::uint32_t channels() const noexcept { return decoder_.channels(); }
    // The next read seeks again: frames the decoder still holds may come from
    // a file that has changed by the time the stream is reattached.
    void closeStream() noexcept
    {
        stream_->detach();
        nextFrame_ = unpositioned;
    }
    const Codecs::FlacDecoder& decoder() const noexcept { return decoder_; }

private:
    static constexpr std::uint64_t unpositioned = ~std::uint64_t{0};

    RtVector<std::int32_t> samples_;
    DetachableIstreamHandle stream_;
    Codecs::FlacDecoder decoder_;
    // The frame the decoder delivers next, when a read left it there: a read
    // that continues the previous one needs no seek (libFLAC's seek searches
    // the file and decodes from the start of the containing block again).
    std::uint64_t nextFrame_ = unpositioned;
};
} // namespace loader_detail

// A shared open decoder. One thread at a time reads it or closes its stream;
// a read after closeStream opens the file again (and reads nothing, zero-
// filled, when the file changed meanwhile).
class DecoderHandle
{
public:
    using Span = std::pair<std::uint64_t, std::uint64_t>;

    struct Concept
    {
        virtual ~Concept() = default;
        virtual std::optional<Span> isBetweenSeekpoints_(std::uint64_t frame) const = 0;
        virtual bool hasSeektable_() const = 0;
        virtual std::uint64_t read_(const Audio::InterleavedBufferView<float>& view, std::uint64_t startFrame) = 0;
        virtual std::uint64_t frames_() const = 0;
        virtual std::uint32_t channels_() const = 0;
        virtual void closeStream_() = 0;
    };

    DecoderHandle() noexcept = default;
    explicit DecoderHandle(std::shared_ptr<Concept> model) noexcept : model_(std::move(model)) {}

    explicit operator bool() const noexcept { return model_ != nullptr; }
    std::optional<Span> isBetweenSeekpoints(std::uint64_t frame) const { return model_->isBetweenSeekpoints_(frame); }
    bool hasSeektable() const { return model_->hasSeektable_(); }
    // Fills `view` from `startFrame`: the frames that exist, the rest of the
    // frames asked for (up to the file's end) zero-filled, the part of the
    // view past the end untouched. 0 when startFrame lies past the end or the
    // view's channel count differs.
    std::uint64_t read(const Audio::InterleavedBufferView<float>& view, std::uint64_t startFrame)
    {
        return model_->read_(view, startFrame);
    }
    std::uint64_t frames() const { return model_->frames_(); }
    std::uint32_t channels() const { return model_->channels_(); }
    void closeStream() { model_->closeStream_(); }

private:
    std::shared_ptr<Concept> model_;
};

// The loader of sample files on disk. Stateless.
class SampleFileLoader
{
public:
    DecoderHandle openLocation(const SampleLocation& location) const;
    std::uint64_t loadPartFromLocation(const SampleLocation& location, const Audio::InterleavedBufferView<float>& view,
                                       std::uint64_t startFrame) const;
    ScanResult scanLocation(const SampleLocation& location) const noexcept;
    // True unless the file still has the identity a scan saw (size, inode,
    // modification and change time to the nanosecond), also when its status
    // cannot be read.
    bool sampleHasBeenModifiedSince(const SampleLocation& location, const FileIdentity& identity) const noexcept;
};

// Any loader, by value.
class SampleLoader
{
public:
    template <class Loader, class = std::enable_if_t<!std::is_same_v<std::decay_t<Loader>, SampleLoader>>>
    SampleLoader(Loader loader) : model_(std::make_unique<Model<Loader>>(std::move(loader)))
    {
    }

    DecoderHandle openLocation(const SampleLocation& location) const { return model_->openLocation_(location); }
    std::uint64_t loadPartFromLocation(const SampleLocation& location, const Audio::InterleavedBufferView<float>& view,
                                       std::uint64_t startFrame) const
    {
        return model_->loadPartFromLocation_(location, view, startFrame);
    }
    ScanResult scanLocation(const SampleLocation& location) const { return model_->scanLocation_(location); }
    bool sampleHasBeenModifiedSince(const SampleLocation& location, const FileIdentity& identity) const
    {
        return model_->sampleHasBeenModifiedSince_(location, identity);
    }

private:
    struct Concept
    {
        virtual ~Concept() = default;
        virtual DecoderHandle openLocation_(const SampleLocation& location) const = 0;
        virtual std::uint64_t loadPartFromLocation_(const SampleLocation& location,
                                                    const Audio::InterleavedBufferView<float>& view,
                                                    std::uint64_t startFrame) const = 0;
        virtual ScanResult scanLocation_(const SampleLocation& location) const = 0;
        virtual bool sampleHasBeenModifiedSince_(const SampleLocation& location, const FileIdentity& identity) const = 0;
    };
    template <class Loader>
    struct Model final : Concept
    {
        explicit Model(Loader l) : loader(std::move(l)) {}
        DecoderHandle openLocation_(const SampleLocation& location) const override
        {
            return loader.openLocation(location);
        }
        std::uint64_t loadPartFromLocation_(const SampleLocation& location,
                                            const Audio::InterleavedBufferView<float>& view,
                                            std::uint64_t startFrame) const override
        {
            return loader.loadPartFromLocation(location, view, startFrame);
        }
        ScanResult scanLocation_(const SampleLocation& location) const override { return loader.scanLocation(location); }
        bool sampleHasBeenModifiedSince_(const SampleLocation& location, const FileIdentity& identity) const override
        {
            return loader.sampleHasBeenModifiedSince(location, identity);
        }
        Loader loader;
    };
    std::unique_ptr<Concept> model_;
};
} // namespace Vesk::SampleManagement
