#pragma once

// One open decoder per registered sample, with its serial queue of loads,
// and the CLOCK-Pro cache that bounds how many stay open: evicted decoders
// keep their object with the file closed (test pages), so a sample that
// returns soon is revived without opening it again.

#include "Memory/RtAllocator.h"
#include "SampleManagement/SampleBuffer.h"
#include "SampleManagement/SampleDataRegistryInterface.h"
#include "SampleManagement/SampleLoader.h"
#include "SampleManagement/TaskQueues.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Vesk::SampleManagement
{
// The decoder cache's tables disagree: a broken invariant, never a file's fault.
struct InconsistentCache : std::runtime_error
{
    InconsistentCache() : std::runtime_error("inconsistent cache") {}
};

// An open decoder and the loads queued on it.
class ActiveDecoder : public std::enable_shared_from_this<ActiveDecoder>
{
public:
    explicit ActiveDecoder(DecoderHandle handle) noexcept : decoder(std::move(handle)) {}
    // Object and control block in one real-time allocation.
    static std::shared_ptr<ActiveDecoder> create(DecoderHandle handle)
    {
        return std::allocate_shared<ActiveDecoder>(Memory::private_detail::RtAllocator<ActiveDecoder>(),
                                                   std::move(handle));
    }

    // Held around a load's read: when no further load is queued and the
    // decoder has been evicted meanwhile, its stream is closed again.
    class ScopedStreamRelease
    {
    public:
        explicit ScopedStreamRelease(ActiveDecoder& decoder) noexcept : decoder_(decoder) {}
        ScopedStreamRelease(const ScopedStreamRelease&) = delete;
        ScopedStreamRelease& operator=(const ScopedStreamRelease&) = delete;
        ~ScopedStreamRelease();

    private:
        ActiveDecoder& decoder_;
    };

    // Queues a load of `region` whose decoded buffer goes to `callback`
    // (called with a const SampleBuffer&; a callback with `wantsRead()` may
    // skip the read). The buffer holds only the frames the read delivered.
    // Throws std::bad_weak_ptr when the decoder is not shared.
    template <class Callback>
    void scheduleLoad(concurrency::ReadySet<concurrency::SerialQueue>& readySet, Audio::OffsetAndLength_t region,
                      Callback callback)
    {
        std::shared_ptr<ActiveDecoder> self = shared_from_this();
        std::weak_ptr<ActiveDecoder> weak = self;
        concurrency::Task task([weak = std::move(weak), region, callback = std::move(callback)]() mutable {
            if constexpr (requires { callback.wantsRead(); })
                if (!callback.wantsRead())
                    return;
            if (const std::shared_ptr<ActiveDecoder> decoder = weak.lock())
                callback(static_cast<const SampleBuffer&>(decoder->load(region)));
        });
        concurrency::SerialQueue::submit(readySet, std::shared_ptr<concurrency::SerialQueue>(self, &self->queue),
                                         std::move(task));
    }

    DecoderHandle decoder;
    concurrency::SerialQueue queue;
    std::mutex stateMutex;
    std::atomic<bool> suspended{false};
    std::atomic<std::uint64_t> userCount{0};

private:
    // Reads the region: the frames delivered (possibly none), or the empty
    // buffer for a region at or past the end.
    SampleBuffer load(Audio::OffsetAndLength_t region);
};

namespace detail
{
enum class PageType : std::uint32_t
{
    Hot = 0,
    Cold = 1,
    Test = 2,
};

template <class Value, class Policy>
struct CacheMetaPage
{
    PageType type = PageType::Cold;
    std::atomic<std::uint8_t> referenced{0};
    std::optional<Value> value;

    CacheMetaPage(PageType t, Value v) : type(t), value(std::move(v)) {}
};
} // namespace detail

// Eviction of a decoder: close its file and keep it, unless a load runs.
struct SuspendDecoderOnEvict
{
    static bool isBusy(const std::shared_ptr<ActiveDecoder>& decoder) noexcept
    {
        return decoder->userCount.load(std::memory_order_acquire) != 0;
    }
    // False when a load runs on the decoder: it stays resident.
    static bool evict(const std::shared_ptr<ActiveDecoder>& decoder)
    {
        const std::lock_guard lock(decoder->stateMutex);
        if (isBusy(decoder))
            return false;
        if (!decoder->suspended.load(std::memory_order_relaxed))
        {
            decoder->decoder.closeStream();
            decoder->suspended.exchange(true);
        }
        return true;
    }
    static bool isSuspended(const std::shared_ptr<ActiveDecoder>& decoder) noexcept
    {
        return decoder->suspended.load(std::memory_order_acquire);
    }
    static void resume(const std::shared_ptr<ActiveDecoder>& decoder)
    {
        const std::lock_guard lock(decoder->stateMutex);
        decoder->suspended.store(false);
    }
};

// CLOCK-Pro over resident (hot and cold) and test pages, swept by three
// hands on one circle. Not thread-safe: the loader-cache mutex guards it.
template <class Key, class Value, class Allocator, class Policy>
class ClockCache
{
public:
    using Page = detail::CacheMetaPage<Value, Policy>;
    using PageType = detail::PageType;
    template <class T>
    using Rebound = typename std::allocator_traits<Allocator>::template rebind_alloc<T>;
    using Clock = std::list<Key, Rebound<Key>>;
    using Position = typename Clock::iterator;
    using Pages = std::map<Key, Page, std::less<>, Rebound<std::pair<const Key, Page>>>;
    using Index = std::map<Key, Position, std::less<>, Rebound<std::pair<const Key, Position>>>;

    ClockCache(std::uint64_t residentCapacity, std::uint64_t testCapacity, std::uint64_t coldTarget)
        : residentCapacity_(residentCapacity), testCapacity_(testCapacity), coldTarget_(coldTarget),
          hotHand_(clock_.end()), coldHand_(clock_.end()), testHand_(clock_.end())
    {
    }
    ClockCache(const ClockCache&) = delete;
    ClockCache& operator=(const ClockCache&) = delete;

    Page* find(const Key& key)
    {
        const auto page = pages_.find(key);
        return page != pages_.end() ? &page->second : nullptr;
    }

    static bool isResident(const Page& page)
    {
        return page.type != PageType::Test && page.value && !Policy::isSuspended(*page.value);
    }
    static void markReferenced(Page& page) noexcept { page.referenced.store(1, std::memory_order_relaxed); }

    // A new key as a cold page.
    void insertCold(const Key& key, Value value)
    {
        pages_.try_emplace(key, PageType::Cold, std::move(value));
        makeRoom();
        index_[key] = clock_.insert(hotHand_, key);
        if (coldHand_ == clock_.end())
            coldHand_ = index_[key];
        ++coldCount_;
    }

    // A test page made hot again, with its own value or with `replacement`.
    void revive(const Key& key, std::optional<Value> replacement)
    {
        const auto position = index_.find(key);
        Page* page = find(key);
        if (position == index_.end() || page == nullptr)
            throw InconsistentCache();
        eraseMeta(position->second);
        --testCount_;
        if (coldTarget_ < residentCapacity_)
            ++coldTarget_;
        makeRoom();
        page->type = PageType::Hot;
        page->referenced.store(0, std::memory_order_relaxed);
        if (replacement && !(page->value && *page->value == *replacement))
            page->value = std::move(replacement);
        else if (page->value)
            Policy::resume(*page->value);
        index_[key] = clock_.insert(hotHand_, key);
        if (hotHand_ == clock_.end())
            hotHand_ = clock_.begin();
        ++hotCount_;
    }

    void erase(const Key& key)
    {
        const auto page = pages_.find(key);
        if (page == pages_.end())
            return;
        countOf(page->second.type) -= 1;
        const auto position = index_.find(key);
        if (position == index_.end())
            throw InconsistentCache();
        eraseMeta(position->second);
        pages_.erase(page);
    }

    void eraseMeta(Position position)
    {
        index_.erase(*position);
        Position next = std::next(position);
        if (next == clock_.end())
            next = clock_.begin();
        if (next == position)
            next = clock_.end();
        for (Position* hand : {&testHand_, &coldHand_, &hotHand_})
            if (*hand == position)
                *hand = next;
        clock_.erase(position);
    }

    void runColdHand()
    {
        if (!placeOnClock(coldHand_))
            return;
        const Position position = coldHand_;
        Page& page = pages_.at(*position);
        if (page.type != PageType::Cold)
        {
            if (coldCount_ != 0)
                advance(coldHand_);
            runHotHandWhileTooHot();
            return;
        }
        if (page.value && Policy::isBusy(*page.value))
        {
            advance(coldHand_);
            return;
        }
        if (page.referenced.exchange(0) != 0)
        {
            page.type = PageType::Hot;
            ++hotCount_;
            --coldCount_;
            Position successor = std::next(position);
            if (successor == clock_.end())
                successor = clock_.begin();
            if (hotHand_ == position)
            {
                if (testHand_ == position)
                    testHand_ = successor;
                hotHand_ = successor;
            }
            else
            {
                if (std::next(position) != hotHand_)
                    clock_.splice(hotHand_, clock_, position);
                if (hotHand_ == clock_.end())
                    hotHand_ = clock_.begin();
            }
            coldHand_ = successor;
            runHotHandWhileTooHot();
            return;
        }
        if (page.value && !Policy::evict(*page.value))
        {
            advance(coldHand_);
            return;
        }
        page.type = PageType::Test;
        --coldCount_;
        ++testCount_;
        if (testHand_ == clock_.end())
            testHand_ = position;
        advance(coldHand_);
        while (testCount_ > testCapacity_)
            runTestHand();
    }

    void runTestHand()
    {
        if (!placeOnClock(testHand_))
            return;
        const auto page = pages_.find(*testHand_);
        if (page->second.type == PageType::Test)
        {
            eraseMeta(testHand_);
            pages_.erase(page);
            --testCount_;
            if (coldTarget_ >= 2)
                --coldTarget_;
            return;
        }
        advance(testHand_);
    }

    std::uint64_t residentCapacity() const noexcept { return residentCapacity_; }
    std::uint64_t testCapacity() const noexcept { return testCapacity_; }
    std::uint64_t coldTarget() const noexcept { return coldTarget_; }
    std::uint64_t hotCount() const noexcept { return hotCount_; }
    std::uint64_t coldCount() const noexcept { return coldCount_; }
    std::uint64_t testCount() const noexcept { return testCount_; }
    const Pages& pages() const noexcept { return pages_; }
    const Index& index() const noexcept { return index_; }
    const Clock& clock() const noexcept { return clock_; }
    Position hotHand() const noexcept { return hotHand_; }
    Position coldHand() const noexcept { return coldHand_; }
    Position testHand() const noexcept { return testHand_; }
    Position clockEnd() noexcept { return clock_.end(); }

private:
    std::uint64_t& countOf(PageType type) noexcept
    {
        return type == PageType::Hot ? hotCount_ : type == PageType::Cold ? coldCount_ : testCount_;
    }

    // A hand on the end marker moves to the first position; false when the
    // clock is empty.
    bool placeOnClock(Position& hand) noexcept
    {
        if (clock_.empty())
            return false;
        if (hand == clock_.end())
            hand = clock_.begin();
        return true;
    }

    void advance(Position& hand) noexcept
    {
        if (clock_.empty())
            return;
        if (hand == clock_.end() || std::next(hand) == clock_.end())
            hand = clock_.begin();
        else
            ++hand;
    }

    void makeRoom()
    {
        if (hotCount_ + coldCount_ < residentCapacity_)
            return;
        const std::uint64_t turns = 2 * clock_.size() + 2;
        for (std::uint64_t k = 0; k < turns && hotCount_ + coldCount_ >= residentCapacity_; ++k)
            runColdHand();
    }

    void runHotHandWhileTooHot()
    {
        while (hotCount_ > residentCapacity_ - coldTarget_)
            hotHandStep();
    }

    void hotHandStep()
    {
        if (!placeOnClock(hotHand_))
            return;
        if (hotHand_ == testHand_ && pages_.at(*hotHand_).type == PageType::Test)
        {
            runTestHand();
            return;
        }
        Page& page = pages_.at(*hotHand_);
        if (page.type == PageType::Hot && page.referenced.exchange(0) == 0)
        {
            page.type = PageType::Cold;
            --hotCount_;
            ++coldCount_;
        }
        advance(hotHand_);
    }

    std::uint64_t residentCapacity_;
    std::uint64_t testCapacity_;
    std::uint64_t coldTarget_;
    std::uint64_t hotCount_ = 0;
    std::uint64_t coldCount_ = 0;
    std::uint64_t testCount_ = 0;
    Pages pages_;
    Index index_;
    Clock clock_;
    Position hotHand_;
    Position coldHand_;
    Position testHand_;
};

// The decoder cache under one mutex, with the openings in progress, so that
// concurrent acquisitions of one sample open its file once.
class SampleLoaderCache
{
public:
    using DecoderReference = std::shared_ptr<ActiveDecoder>;
    using Cache = ClockCache<std::uint64_t, DecoderReference, Memory::private_detail::RtAllocator<DecoderReference>,
                             SuspendDecoderOnEvict>;

    explicit SampleLoaderCache(std::uint64_t residentCapacity = 128, std::uint64_t testCapacity = 512,
                               std::uint64_t coldTarget = 128)
        : cache(residentCapacity, testCapacity, coldTarget)
    {
    }

    // A decoder that openOnce delivers; `current` is false when the key was
    // forgotten while it was opened, so it may have read the file before it
    // changed: it serves its caller's load but never enters the cache.
    struct Opening
    {
        DecoderReference decoder;
        bool current = true;
    };

    // Entered with `lock` holding the mutex; released while opening or
    // waiting for another opening. Throws what opening throws (the mutex is
    // then held again for the opener, released for a waiter).
    Opening openOnce(std::unique_lock<std::mutex>& lock, const SampleLoader& loader, const SampleLocation& location,
                     std::uint64_t key);

    // The decoder of the entry's key: a resident one marked referenced, a
    // test page revived, or a new one opened and entered cold.
    DecoderReference acquireDecoder(std::unique_lock<std::mutex>& lock, const SampleLoader& loader,
                                    const SampleEntry& entry);

    // With the mutex held: drops the key's decoder, and turns an opening of
    // it in progress into one that serves only the loads that asked for it;
    // the next acquisition opens the file again.
    void forget(std::uint64_t key);

    struct PendingOpen
    {
        std::shared_future<DecoderReference> result;
        std::shared_ptr<bool> forgotten;
    };

    std::mutex mutex;
    Cache cache;
    std::map<std::uint64_t, PendingOpen> pendingOpens;
};
} // namespace Vesk::SampleManagement
