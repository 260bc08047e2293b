#pragma once

#include "SampleManagement/SampleBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <utility>

namespace Vesk::Audio
{
// A sample buffer that grows at either end. Each growth allocates one new
// buffer of the combined length and releases the old storage; a view that is
// empty or has another channel count changes nothing.
template <class Allocator = Memory::private_detail::RtAllocator<float>>
class MutableSampleBuffer
{
public:
    explicit MutableSampleBuffer(DynamicChannelsTag channels, const Allocator& allocator = Allocator())
        : buffer_(0, channels, allocator), allocator_(allocator)
    {
    }

    void prepend(const InterleavedBufferView<const float>& view) { grow(view, true); }
    void append(const InterleavedBufferView<const float>& view) { grow(view, false); }

    const SampleBuffer<Allocator>& buffer() const noexcept { return buffer_; }
    std::uint64_t frames() const noexcept { return buffer_.frames(); }
    std::uint64_t channels() const noexcept { return buffer_.channels(); }

private:
    void grow(const InterleavedBufferView<const float>& view, bool atFront)
    {
        if (view.frames == 0 || view.channels != buffer_.channels())
            return;
        const std::uint64_t channels = buffer_.channels();
        SampleBuffer<Allocator> grown(buffer_.frames() + view.frames, DynamicChannelsTag{channels}, allocator_);
        float* out = grown.data().get();
        const std::uint64_t oldSamples = buffer_.frames() * channels;
        const std::uint64_t viewSamples = view.frames * channels;
        if (atFront)
        {
            std::memcpy(out, view.data, viewSamples * sizeof(float));
            if (oldSamples > 0)
                std::memcpy(out + viewSamples, buffer_.data().get(), oldSamples * sizeof(float));
        }
        else
        {
            if (oldSamples > 0)
                std::memcpy(out, buffer_.data().get(), oldSamples * sizeof(float));
            std::memcpy(out + oldSamples, view.data, viewSamples * sizeof(float));
        }
        buffer_ = std::move(grown);
    }

    SampleBuffer<Allocator> buffer_;
    Allocator allocator_;
};

template <class ChannelsTag, class Allocator, std::size_t MergeThreshold>
class SampleFragmentCache;

// The regions of one sample that a reader holds, keyed by end frame
// (exclusive); each entry holds its start and either a loaded buffer of
// exactly its frames or a pending mark. Entries never overlap. Copies share
// their buffers. Remnants shorter than MergeThreshold frames that a delivery
// leaves of an older entry are merged into the delivered frames; longer ones
// stay entries of their own.
//
// addFragment, readSamples, the lookups, markPending and erase are noexcept
// and allocate only through Allocator: they run on the audio thread.
//
// Reads go through a read window: the loaded entry the last read ended in
// (its span and its frames). A reader moving forward through one entry copies
// from the window without a map search; prefetch opens the same window and
// asks the memory system for the frames the next read will copy, so that an
// owner of many readers can overlap their cache misses in one pass before
// they read. The window is a view of an entry the map holds: every change
// that can remove or replace that entry closes it, and copies start without
// one. Like the rest of the cache, it belongs to one thread.
//
// coveredUntil answers "is there a gap ahead" from a remembered covered run
// [from, until) (loaded and pending entries without a hole): a delivery or a
// pending mark only ever adds covered frames, so the run stays true until an
// entry reaching past its start is erased, which forgets it. A reader asking
// every block from a slowly moving position walks only the entries it has
// not seen yet.
template <class Allocator, std::size_t MergeThreshold>
class SampleFragmentCache<DynamicChannelsTag, Allocator, MergeThreshold>
{
public:
    using allocator_type = Allocator;
    using Fragment_t = SampleFragment<Allocator>;
    using Buffer = SampleBuffer<Allocator>;
    using Entry = Fragment<Fragment_t>;
    using value_type = std::pair<const std::uint64_t, Entry>;
    using Map = std::map<std::uint64_t, Entry, std::less<>,
                         typename std::allocator_traits<Allocator>::template rebind_alloc<value_type>>;
    using const_iterator = typename Map::const_iterator;
    static constexpr std::uint64_t mergeThreshold = MergeThreshold;

    SampleFragmentCache(DynamicChannelsTag channels, std::uint64_t totalFrames, const Allocator& allocator = Allocator())
        : channels_(channels.channels), entries_(typename Map::allocator_type(allocator)), totalFrames_(totalFrames),
          allocator_(allocator)
    {
    }

    SampleFragmentCache(const SampleFragmentCache& other)
        : channels_(other.channels_), entries_(other.entries_), totalFrames_(other.totalFrames_),
          allocator_(other.allocator_), firstEnd_(other.firstEnd_), lastStart_(other.lastStart_)
    {
    }
    SampleFragmentCache(SampleFragmentCache&& other) noexcept
        : channels_(other.channels_), entries_(std::move(other.entries_)), totalFrames_(other.totalFrames_),
          allocator_(other.allocator_), window_(std::exchange(other.window_, ReadWindow{})),
          covered_(std::exchange(other.covered_, CoveredRun{})), firstEnd_(other.firstEnd_),
          lastStart_(other.lastStart_)
    {
        other.refreshBounds();
    }
    SampleFragmentCache& operator=(const SampleFragmentCache& other)
    {
        if (this != &other)
        {
            Map copy(other.entries_);
            window_ = ReadWindow{};
            covered_ = CoveredRun{};
            entries_.swap(copy);
            firstEnd_ = other.firstEnd_;
            lastStart_ = other.lastStart_;
            channels_ = other.channels_;
            totalFrames_ = other.totalFrames_;
            allocator_ = other.allocator_;
        }
        return *this;
    }
    SampleFragmentCache& operator=(SampleFragmentCache&& other) noexcept
    {
        if (this != &other)
        {
            entries_ = std::move(other.entries_);
            window_ = std::exchange(other.window_, ReadWindow{});
            covered_ = std::exchange(other.covered_, CoveredRun{});
            firstEnd_ = other.firstEnd_;
            lastStart_ = other.lastStart_;
            other.refreshBounds();
            channels_ = other.channels_;
            totalFrames_ = other.totalFrames_;
            allocator_ = other.allocator_;
        }
        return *this;
    }

    std::uint64_t channels() const noexcept { return channels_; }
    std::uint64_t totalFrames() const noexcept { return totalFrames_; }
    const Map& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    // The first entry whose end lies after `frame`.
    const_iterator firstEndingAfter(std::uint64_t frame) const noexcept { return entries_.upper_bound(frame); }
    // The end of the first entry (the largest frame when there is none) and
    // the start of the last (0 when there is none), kept beside the map so
    // that the per-block eviction test reads no map node.
    std::uint64_t firstEnd() const noexcept { return firstEnd_; }
    std::uint64_t lastStart() const noexcept { return lastStart_; }

    // Merges a delivered fragment starting at `offset`. Pending fragments,
    // empty buffers, buffers of another channel count and offsets at or past
    // the sample's end are ignored; a preload that overlaps anything is
    // dropped. When memory runs out the delivery is dropped and the cache
    // stays as it was.
    void addFragment(std::uint64_t offset, const Fragment_t& fragment) noexcept
    {
        const Buffer* buffer = fragment.buffer();
        if (offset >= totalFrames_ || buffer == nullptr || buffer->frames() == 0 || buffer->channels() != channels_ ||
            buffer->frames() > std::numeric_limits<std::uint64_t>::max() - offset)
            return;
        const std::uint64_t a = offset;
        const std::uint64_t e = a + buffer->frames();
        try
        {
            const auto first = entries_.upper_bound(a);
            if (first == entries_.end() || first->second.start >= e)
            {
                entries_.try_emplace(first, e, Entry{fragment, a});
                refreshBounds();
                return;
            }
            if (fragment.isPreload)
                return;

            auto last = entries_.upper_bound(e);
            if (last == entries_.end() || last->second.start >= e)
                last = std::prev(last);
            const auto afterLast = std::next(last);

            Map staging(entries_.get_allocator());
            InterleavedBufferView<const float> leftMerge{DynamicChannelsTag{channels_}, 0, nullptr};
            InterleavedBufferView<const float> rightMerge{DynamicChannelsTag{channels_}, 0, nullptr};

            const std::uint64_t firstStart = first->second.start;
            if (a > firstStart)
            {
                const std::uint64_t length = a - firstStart;
                if (const Buffer* old = first->second.payload.buffer(); old == nullptr)
                    staging.try_emplace(a, Entry{Fragment_t(Fragment_t::PendingLoad), firstStart});
                else if (length < MergeThreshold)
                    leftMerge = framesOf(*old, 0, length);
                else
                    staging.try_emplace(a, Entry{copyOf(framesOf(*old, 0, length)), firstStart});
            }
            const std::uint64_t lastEnd = last->first;
            if (lastEnd > e)
            {
                const std::uint64_t length = lastEnd - e;
                if (const Buffer* old = last->second.payload.buffer(); old == nullptr)
                    staging.try_emplace(lastEnd, Entry{Fragment_t(Fragment_t::PendingLoad), e});
                else if (length < MergeThreshold)
                    rightMerge = framesOf(*old, e - last->second.start, length);
                else
                    staging.try_emplace(lastEnd, Entry{copyOf(framesOf(*old, e - last->second.start, length)), e});
            }
            if (leftMerge.frames > 0 || rightMerge.frames > 0)
            {
                MutableSampleBuffer<Allocator> merged(DynamicChannelsTag{channels_}, allocator_);
                mergeInto(merged, leftMerge, buffer->view(), rightMerge);
                staging.try_emplace(e + rightMerge.frames,
                                    Entry{Fragment_t(makeSharedSampleBuffer(merged.buffer(), allocator_)),
                                          a - leftMerge.frames});
            }
            else
            {
                staging.try_emplace(e, Entry{fragment, a});
            }

            // Everything is allocated: from here on nothing can fail.
            window_ = ReadWindow{};
            entries_.erase(first, afterLast);
            while (!staging.empty())
                entries_.insert(staging.extract(staging.begin()));
            refreshBounds();
        }
        catch (...)
        {
            // Out of memory: the delivery is dropped, the cache is unchanged.
        }
    }

    // Copies the contiguous frames cached from `start` into `out` and returns
    // how many there were; the rest of `out` is zeroed. A cache of another
    // channel count than N, or an empty output, returns 0 and writes nothing.
    template <std::size_t N>
    std::uint64_t readSamples(std::uint64_t start, InterleavedStaticBufferView<float, N> out) const noexcept
    {
        if (channels_ != N || out.frames == 0)
            return 0;
        std::uint64_t copied = 0;
        std::uint64_t p = start;
        if (window_.data != nullptr && p >= window_.start && p < window_.end)
        {
            copied = std::min(window_.end - p, out.frames);
            std::memcpy(out.data, window_.data + (p - window_.start) * N, copied * N * sizeof(float));
            p += copied;
        }
        if (copied < out.frames)
        {
            for (auto entry = entries_.upper_bound(p); copied < out.frames && entry != entries_.end() &&
                                                      entry->second.start <= p;
                 ++entry)
            {
                const Buffer* buffer = entry->second.payload.buffer();
                if (buffer == nullptr)
                    break;
                window_ = ReadWindow{entry->second.start, entry->first, buffer->data().get()};
                const std::uint64_t count = std::min(entry->first - p, out.frames - copied);
                std::memcpy(out.data + copied * N, window_.data + (p - window_.start) * N, count * N * sizeof(float));
                copied += count;
                p += count;
            }
        }
        if (copied < out.frames)
            std::fill(out.data + copied * N, out.data + out.frames * N, 0.0f);
        return copied;
    }

    // The lookup behind readSamples, without copying: the loaded frames from
    // `frame` to the end of the entry holding it; an empty view when no
    // loaded entry holds the frame.
    InterleavedBufferView<const float> framesAt(std::uint64_t frame) const noexcept
    {
        const auto entry = entries_.upper_bound(frame);
        if (entry == entries_.end() || entry->second.start > frame)
            return {DynamicChannelsTag{channels_}, 0, nullptr};
        const Buffer* buffer = entry->second.payload.buffer();
        if (buffer == nullptr)
            return {DynamicChannelsTag{channels_}, 0, nullptr};
        return framesOf(*buffer, frame - entry->second.start, entry->first - frame);
    }

    // Marks [start, min(start + length, total frames)) pending when no entry
    // intersects it; false when nothing was marked.
    bool markPending(std::uint64_t start, std::uint64_t length) noexcept
    {
        if (start >= totalFrames_ || length == 0)
            return false;
        const std::uint64_t end = start + std::min(length, totalFrames_ - start);
        const auto next = entries_.upper_bound(start);
        if (next != entries_.end() && next->second.start < end)
            return false;
        try
        {
            const bool marked =
                entries_.try_emplace(next, end, Entry{Fragment_t(Fragment_t::PendingLoad), start})->first == end;
            refreshBounds();
            return marked;
        }
        catch (...)
        {
            return false;
        }
    }

    // A hint, no change: asks the memory system for the loaded frames
    // [from, from + frames) that the next read will copy, so that a pass over
    // many readers before they read overlaps their cache misses instead of
    // taking them one after the other. It opens the read window on the
    // loaded entry holding `from` (the search that read would make) and hints
    // at most the rest of that entry and a bounded amount.
    void prefetch(std::uint64_t from, std::uint64_t frames) const noexcept
    {
        constexpr std::uint64_t line = 64;
        constexpr std::uint64_t mostBytes = 16 * 1024;
        if (window_.data == nullptr || from < window_.start || from >= window_.end)
        {
            const auto entry = entries_.upper_bound(from);
            const Buffer* buffer = entry == entries_.end() ? nullptr : entry->second.payload.buffer();
            if (buffer == nullptr || entry->second.start > from)
                return;
            window_ = ReadWindow{entry->second.start, entry->first, buffer->data().get()};
        }
        const std::uint64_t bytes = std::min(frames, window_.end - from) * channels_ * sizeof(float);
        const char* at = reinterpret_cast<const char*>(window_.data + (from - window_.start) * channels_);
        const char* end = at + std::min(bytes, mostBytes);
        for (; at < end; at += line)
            __builtin_prefetch(at, 0, 3);
    }

    // The first frame of [from, to) that no entry covers (pending entries
    // count as covered), or `to` when there is none.
    std::uint64_t coveredUntil(std::uint64_t from, std::uint64_t to) const noexcept
    {
        if (from >= to)
            return to;
        std::uint64_t p = from;
        if (covered_.known && covered_.from <= from && from <= covered_.until)
            p = covered_.until;
        else
            covered_ = CoveredRun{true, from, from};
        if (p < to)
        {
            for (auto entry = entries_.upper_bound(p); p < to && entry != entries_.end() && entry->second.start <= p;
                 ++entry)
                p = entry->first;
            covered_.until = p;
        }
        return std::min(p, to);
    }

    const_iterator erase(const_iterator entry) noexcept
    {
        if (entry->first == window_.end)
            window_ = ReadWindow{};
        if (entry->first > covered_.from)
            covered_ = CoveredRun{};
        const auto next = entries_.erase(entry);
        refreshBounds();
        return next;
    }

private:
    // A view of the loaded entry [start, end) and its frames; data is null
    // when the window is closed.
    struct ReadWindow
    {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        const float* data = nullptr;
    };

    // [from, until) is covered without a hole, when known.
    struct CoveredRun
    {
        bool known = false;
        std::uint64_t from = 0;
        std::uint64_t until = 0;
    };

    void refreshBounds() noexcept
    {
        firstEnd_ = entries_.empty() ? std::numeric_limits<std::uint64_t>::max() : entries_.begin()->first;
        lastStart_ = entries_.empty() ? 0 : std::prev(entries_.end())->second.start;
    }

    static InterleavedBufferView<const float> framesOf(const Buffer& buffer, std::uint64_t first,
                                                       std::uint64_t count) noexcept
    {
        return {DynamicChannelsTag{buffer.channels()}, count, buffer.data().get() + first * buffer.channels()};
    }

    Fragment_t copyOf(const InterleavedBufferView<const float>& frames) const
    {
        return Fragment_t(makeSharedSampleBuffer(Buffer::copyFromView(frames, allocator_), allocator_));
    }

    static void mergeInto(MutableSampleBuffer<Allocator>& merged, const InterleavedBufferView<const float>& left,
                          const InterleavedBufferView<const float>& middle,
                          const InterleavedBufferView<const float>& right)
    {
        merged.append(left);
        merged.append(middle);
        merged.append(right);
    }

    std::uint64_t channels_ = 0;
    Map entries_;
    std::uint64_t totalFrames_ = 0;
    [[no_unique_address]] Allocator allocator_;
    mutable ReadWindow window_;
    mutable CoveredRun covered_;
    std::uint64_t firstEnd_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t lastStart_ = 0;
};
} // namespace Vesk::Audio
