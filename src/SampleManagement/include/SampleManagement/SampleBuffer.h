#pragma once

#include "Audio/BufferView.h"
#include "Memory/RtAllocator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

// The forms in which decoded sample audio travels from sample management to
// the sampler: shared interleaved float buffers, the fragments that hand them
// over, and frame region sets. Everything is allocated through the given
// allocator (the real-time allocator in the system), so the audio thread can
// drop the last reference without touching the system heap.
namespace Vesk::Audio
{
namespace detail
{
// Uninitialised floats whose first element sits on a 16-byte boundary; the
// reference counts live in the same allocation. No storage for 0 floats.
template <class Allocator>
std::shared_ptr<float[]> allocateAlignedFloats(std::uint64_t count, const Allocator& allocator)
{
    if (count == 0)
        return {};
    using FloatAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<float>;
    std::shared_ptr<float[]> storage =
        std::allocate_shared_for_overwrite<float[]>(FloatAllocator(allocator), static_cast<std::size_t>(count + 3));
    const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
    auto* aligned = reinterpret_cast<float*>((address + 15) & ~std::uintptr_t{15});
    return std::shared_ptr<float[]>(std::move(storage), aligned);
}
} // namespace detail

template <class Allocator = Memory::private_detail::RtAllocator<float>>
class SampleBuffer
{
public:
    using allocator_type = Allocator;

    // The empty buffer.
    SampleBuffer() noexcept = default;

    // frames × channels uninitialised samples: whoever creates the buffer
    // writes every sample it later reads.
    SampleBuffer(std::uint64_t frames, DynamicChannelsTag channels, const Allocator& allocator = Allocator())
        : data_(detail::allocateAlignedFloats(frames * channels.channels, allocator)),
          frames_(frames),
          channels_(channels.channels)
    {
    }

    static SampleBuffer copyFromView(const InterleavedBufferView<const float>& view,
                                     const Allocator& allocator = Allocator())
    {
        SampleBuffer buffer(view.frames, DynamicChannelsTag{view.channels}, allocator);
        if (buffer.channels_ == view.channels && view.samples() > 0)
            std::memcpy(buffer.data_.get(), view.data,
                        std::min(buffer.frames_, view.frames) * buffer.channels_ * sizeof(float));
        return buffer;
    }

    // New storage of newFrames × channels samples (newFrames defaults to
    // frames()) with this buffer's frames aligned to its end: extending leaves
    // the new leading frames uninitialised, truncating keeps the last frames.
    std::shared_ptr<float[]> raw_copy_extend_or_truncate_front(std::optional<std::uint64_t> newFrames = std::nullopt,
                                                               const Allocator& allocator = Allocator()) const
    {
        const std::uint64_t n = newFrames.value_or(frames_);
        std::shared_ptr<float[]> copy = detail::allocateAlignedFloats(n * channels_, allocator);
        if (n >= frames_)
        {
            if (frames_ > 0)
                std::memcpy(copy.get() + (n - frames_) * channels_, data_.get(), frames_ * channels_ * sizeof(float));
        }
        else if (n > 0)
        {
            std::memcpy(copy.get(), data_.get() + (frames_ - n) * channels_, n * channels_ * sizeof(float));
        }
        return copy;
    }

    // A buffer over frames [first, first + count) of this one, sharing its
    // storage (clamped to the frames that exist).
    SampleBuffer window(std::uint64_t first, std::uint64_t count) const noexcept
    {
        first = std::min(first, frames_);
        count = std::min(count, frames_ - first);
        SampleBuffer w;
        w.frames_ = count;
        w.channels_ = channels_;
        if (count > 0)
            w.data_ = std::shared_ptr<float[]>(data_, data_.get() + first * channels_);
        return w;
    }

    std::uint64_t frames() const noexcept { return frames_; }
    std::uint64_t channels() const noexcept { return channels_; }
    const std::shared_ptr<float[]>& data() const noexcept { return data_; }

    InterleavedBufferView<float> view() noexcept { return {DynamicChannelsTag{channels_}, frames_, data_.get()}; }
    InterleavedBufferView<const float> view() const noexcept
    {
        return {DynamicChannelsTag{channels_}, frames_, data_.get()};
    }

private:
    std::shared_ptr<float[]> data_;
    std::uint64_t frames_ = 0;
    std::uint64_t channels_ = 0;
};

// A buffer held by a shared reference whose control block and object come
// from the allocator together.
template <class Allocator>
std::shared_ptr<const SampleBuffer<Allocator>> makeSharedSampleBuffer(SampleBuffer<Allocator> buffer,
                                                                      const Allocator& allocator = Allocator())
{
    using BufferAllocator =
        typename std::allocator_traits<Allocator>::template rebind_alloc<SampleBuffer<Allocator>>;
    return std::allocate_shared<SampleBuffer<Allocator>>(BufferAllocator(allocator), std::move(buffer));
}

struct PendingLoad_t
{
    explicit PendingLoad_t() = default;
};

// What a receiver gets for one span of a sample: nothing yet, a pending
// request, or a loaded buffer holding exactly the span's frames (0 frames:
// no data exists for the span).
template <class Allocator = Memory::private_detail::RtAllocator<float>>
struct SampleFragment
{
    using Buffer = SampleBuffer<Allocator>;
    using BufferReference = std::shared_ptr<const Buffer>;
    static constexpr PendingLoad_t PendingLoad{};

    bool isPreload = false;
    std::variant<std::monostate, PendingLoad_t, BufferReference> content;

    SampleFragment() noexcept = default;
    explicit SampleFragment(PendingLoad_t, bool preload = false) noexcept : isPreload(preload), content(PendingLoad) {}
    explicit SampleFragment(BufferReference buffer, bool preload = false) noexcept
        : isPreload(preload), content(std::move(buffer))
    {
    }

    bool isPending() const noexcept { return std::holds_alternative<PendingLoad_t>(content); }
    // The loaded buffer, or null in the two other states.
    const Buffer* buffer() const noexcept
    {
        const auto* loaded = std::get_if<BufferReference>(&content);
        return loaded != nullptr ? loaded->get() : nullptr;
    }
};

// An empty payload that takes no storage.
struct Empty
{
};

// The value of a frame-ordered map keyed by the span's end frame
// (exclusive): the node describes [start, key).
template <class Payload>
struct Fragment
{
    [[no_unique_address]] Payload payload{};
    std::uint64_t start = 0;
};

// A frame region as first frame and frame count.
struct OffsetAndLength_t
{
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const OffsetAndLength_t&, const OffsetAndLength_t&) = default;
};
} // namespace Vesk::Audio
