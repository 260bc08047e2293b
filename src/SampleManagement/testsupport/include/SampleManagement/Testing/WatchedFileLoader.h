#pragma once

// The sample file loader with its decoders watched: every decoder it opens
// is handed to a callable that may wrap it in a forwarding decoder, whose
// subclass sees the calls it overrides.

#include "SampleManagement/SampleLoader.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace Vesk::SampleManagement::Testing
{
// Hands every call on to the decoder it holds.
struct ForwardingDecoder : DecoderHandle::Concept
{
    explicit ForwardingDecoder(DecoderHandle decoder) noexcept : real(std::move(decoder)) {}
    std::optional<DecoderHandle::Span> isBetweenSeekpoints_(std::uint64_t frame) const override
    {
        return real.isBetweenSeekpoints(frame);
    }
    bool hasSeektable_() const override { return real.hasSeektable(); }
    std::uint64_t read_(const Audio::InterleavedBufferView<float>& view, std::uint64_t startFrame) override
    {
        return real.read(view, startFrame);
    }
    std::uint64_t frames_() const override { return real.frames(); }
    std::uint32_t channels_() const override { return real.channels(); }
    void closeStream_() override { real.closeStream(); }

    DecoderHandle real;
};

// The file loader; `watch(location, decoder)` returns the decoder handed out
// for each one it opens.
template <class Watch>
struct WatchedFileLoader
{
    Watch watch;
    SampleFileLoader real;

    DecoderHandle openLocation(const SampleLocation& location) const
    {
        return watch(location, real.openLocation(location));
    }
    std::uint64_t loadPartFromLocation(const SampleLocation& location, const Audio::InterleavedBufferView<float>& view,
                                       std::uint64_t startFrame) const
    {
        return real.loadPartFromLocation(location, view, startFrame);
    }
    ScanResult scanLocation(const SampleLocation& location) const { return real.scanLocation(location); }
    bool sampleHasBeenModifiedSince(const SampleLocation& location, const FileIdentity& identity) const
    {
        return real.sampleHasBeenModifiedSince(location, identity);
    }
};
} // namespace Vesk::SampleManagement::Testing
