#pragma once

// What the engine and the sampler see of the sample registry: the request
// that names a sample map's files, the registration it returns with one
// record per zone, and the guarded lists through which the audio thread asks
// for sample frames and receives them.

#include "Memory/RtAllocator.h"
#include "SampleManagement/GuardedList.h"
#include "SampleManagement/SampleBuffer.h"
#include "SampleManagement/SampleFragmentCache.h"
#include "SampleManagement/SampleLocation.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Vesk::SampleManagement
{
using RtFloatAllocator = Memory::private_detail::RtAllocator<float>;
using SampleFragment = Audio::SampleFragment<RtFloatAllocator>;
using SampleBuffer = Audio::SampleBuffer<RtFloatAllocator>;
using SampleFragmentCache = Audio::SampleFragmentCache<Audio::DynamicChannelsTag, RtFloatAllocator, 128>;

// Frames of a zone to have in memory before a note starts.
struct PreloadFrameRange
{
    std::uint64_t firstFrame = 0;
    std::uint64_t lastFrame = 0; // inclusive
    friend bool operator==(const PreloadFrameRange&, const PreloadFrameRange&) = default;
};
struct PreloadStartWithRate
{
    std::uint64_t startFrame = 0;
    float rate = 1.0f; // source frames per output frame
    friend bool operator==(const PreloadStartWithRate&, const PreloadStartWithRate&) = default;
};
using PreloadZone = std::variant<PreloadFrameRange, PreloadStartWithRate>;

// One sample map's files: for each location the zones that play it and their
// preloads, in zone order.
struct SampleRequest
{
    struct LocationZones
    {
        std::set<std::uint64_t> zones;
        std::vector<PreloadZone> preloads;
    };
    struct ZoneInfo
    {
        SampleLocation location;
        std::vector<PreloadZone> preloads;
    };

    std::map<SampleLocation, LocationZones> locations;
    std::uint64_t zoneCount = 0;

    // Merges one zone into the map: its index joins the location's zones,
    // its preloads are appended.
    void addZone(std::uint64_t zone, const ZoneInfo& info)
    {
        LocationZones& entry = locations[info.location];
        entry.zones.insert(zone);
        entry.preloads.insert(entry.preloads.end(), info.preloads.begin(), info.preloads.end());
    }
};

class SampleMapRegistration;

// One registered sample file, shared by every sample map that uses it.
class SampleEntry : public std::enable_shared_from_this<SampleEntry>
{
public:
    SampleEntry(SampleLocation location, std::uint64_t decoderKey) : location(std::move(location)), decoderKey(decoderKey)
    {
    }
    // Allocated together with its control block through the real-time allocator.
    static std::shared_ptr<SampleEntry> create(SampleLocation location, std::uint64_t decoderKey);

    // Appends a receiver of this sample's preloaded data under the indices
    // the sample has in the registration's sample list.
    void addRegistration(std::vector<std::uint64_t> indices, const std::shared_ptr<SampleMapRegistration>& registration);
    // Posts one sample message per live (registration, index) pair, each
    // with its own buffer object sharing the fragment's storage; unlinks the
    // registrations that are gone.
    void distributeMessage(std::uint64_t offset, const SampleFragment& fragment);
    // For tests: the number of (indices, registration) pairs kept.
    std::size_t registrationCount() const;

    const SampleLocation location;
    const std::uint64_t decoderKey;
    std::atomic<std::uint64_t> retainCount{0};

private:
    using Receiver = std::pair<std::vector<std::uint64_t>, std::weak_ptr<SampleMapRegistration>>;
    mutable std::mutex mutex_;
    std::list<Receiver> registrations_;
};

struct CompareSampleEntryById
{
    bool operator()(const std::shared_ptr<const SampleEntry>& a, const std::shared_ptr<const SampleEntry>& b) const noexcept
    {
        return a->decoderKey < b->decoderKey;
    }
};

// A weak reference to an entry that counts in its retainCount while it lives.
template <class Entry>
class RetainingHandle
{
public:
    RetainingHandle() noexcept = default;
    explicit RetainingHandle(const std::shared_ptr<Entry>& entry) noexcept : entry_(entry)
    {
        if (entry)
            entry->retainCount.fetch_add(1, std::memory_order_relaxed);
    }
    RetainingHandle(RetainingHandle&& other) noexcept : entry_(std::move(other.entry_)) {}
    RetainingHandle& operator=(RetainingHandle&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            entry_ = std::move(other.entry_);
        }
        return *this;
    }
    RetainingHandle(const RetainingHandle&) = delete;
    RetainingHandle& operator=(const RetainingHandle&) = delete;
    ~RetainingHandle() { reset(); }

    std::shared_ptr<Entry> lock() const noexcept { return entry_.lock(); }
    const std::weak_ptr<Entry>& weak() const noexcept { return entry_; }
    void reset() noexcept
    {
        if (auto entry = entry_.lock())
            entry->retainCount.fetch_sub(1, std::memory_order_relaxed);
        entry_.reset();
    }

private:
    std::weak_ptr<Entry> entry_;
};

struct SampleMap
{
    // One zone's sample: the shared entry (empty when the zone cannot play),
    // its scan, and, for every zone whose scan succeeded, the cache that
    // preloaded fragments fill.
    struct Sample
    {
        RetainingHandle<SampleEntry> entry;
        ScanResult scan;
        std::optional<SampleFragmentCache> fragmentCache;
    };
    std::vector<Sample> samples;
};

using GenerationCounter = std::atomic<std::uint64_t>;

// A reader's need for frames [offset, offset + length) of one sample. It is
// current while `generation` is empty or still holds `expectedGeneration`.
// The audio thread may drop the last reference to the counter, so whoever
// makes it allocates it through the real-time allocator.
struct StreamDataRequest
{
    std::weak_ptr<SampleMapRegistration> registration;
    std::weak_ptr<const SampleEntry> sample;
    std::shared_ptr<const GenerationCounter> generation;
    std::uint64_t expectedGeneration = 0;
    const void* reader = nullptr;
    const void* owner = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool isCurrent() const noexcept
    {
        return !generation || generation->load(std::memory_order_acquire) == expectedGeneration;
    }
};

// The answer to one request; `fragment` is loaded, never a preload.
template <class Fragment>
struct StreamDataMessage
{
    std::uint64_t expectedGeneration = 0;
    std::shared_ptr<const GenerationCounter> generation;
    const void* reader = nullptr;
    const void* owner = nullptr;
    std::uint64_t offset = 0;
    Fragment fragment;

    bool isCurrent() const noexcept
    {
        return !generation || generation->load(std::memory_order_acquire) == expectedGeneration;
    }
};

// Preloaded data for one zone of the receiving registration.
struct SampleMessage
{
    std::uint64_t sampleIndex = 0;
    std::uint64_t offset = 0;
    SampleFragment fragment;
};

// One load of preloaded data.
struct PrefetchRequest
{
    std::weak_ptr<SampleEntry> entry;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool isPreload = true;
};

// The result of registering one sample map. The sampler owns it; the
// registry keeps weak references only.
class SampleMapRegistration
{
public:
    using StreamMessage = StreamDataMessage<SampleFragment>;
    using Message = std::variant<SampleMessage, StreamMessage>;
    using MessageLists = GuardedListGroup<Message, 3>;
    using RequestLists = GuardedListGroup<StreamDataRequest, 2>;

    // Audio thread: posts a request. False when the real-time allocator had
    // no memory or both request lists stayed held for a bounded time. A
    // posted request raises `requestsPosted`, so that the block's end wakes
    // the transfer thread only when there is something to hand over.
    bool postRequest(StreamDataRequest request) noexcept
    {
        const bool posted = requestLists.post(true, std::move(request));
        if (posted && requestsPosted)
            requestsPosted->store(true, std::memory_order_release);
        return posted;
    }

    // Loader threads: posts a message, waiting (yielding) while every list is
    // held. False only when no node could be allocated.
    bool postMessage(Message message) noexcept { return messageLists.post(false, std::move(message)); }

    // Audio thread, at the start of every block: drains the message lists.
    // Sample messages go to the zone's fragment cache; every stream message
    // goes to `handler(const StreamMessage&)`, which decides whether to
    // accept it. Every message is consumed once; a list a producer holds
    // throughout is drained by a later call (the result is then false).
    template <class Handler>
    bool processStreamUpdates(Handler&& handler) noexcept
    {
        static_assert(std::is_nothrow_invocable_v<Handler&, const StreamMessage&>, "the handler runs on the audio thread");
        return messageLists.drain([&](typename MessageLists::List& list) noexcept {
            for (auto* node = list.head(); node != nullptr; node = node->next)
            {
                if (const auto* sample = std::get_if<SampleMessage>(&node->value))
                {
                    if (sample->sampleIndex < sampleMap.samples.size())
                        if (auto& cache = sampleMap.samples[sample->sampleIndex].fragmentCache)
                            cache->addFragment(sample->offset, sample->fragment);
                }
                else
                {
                    handler(std::get<StreamMessage>(node->value));
                }
            }
        });
    }

    // The transfer job: hands every request to `take(const StreamDataRequest&)`
    // in the order the lists held them.
    template <class Take>
    bool takeRequests(Take&& take) noexcept
    {
        return requestLists.drain([&](typename RequestLists::List& list) noexcept {
            for (auto* node = list.head(); node != nullptr; node = node->next)
                take(node->value);
        });
    }

    MessageLists messageLists;
    RequestLists requestLists;
    SampleMap sampleMap;
    // The registry's marker of posted requests (set before the registration
    // reaches the audio thread); none where no transfer thread serves it.
    std::shared_ptr<std::atomic<bool>> requestsPosted;
};

// The engine's and the sampler's way to the registry. `owner` is the name
// under which the calling plug-in instance registered.
class SampleDataRegistryInterface
{
public:
    virtual ~SampleDataRegistryInterface() = default;
    virtual std::shared_ptr<SampleMapRegistration> registerSamples(std::string_view owner,
                                                                   const SampleRequest& request) = 0;
};
} // namespace Vesk::SampleManagement
