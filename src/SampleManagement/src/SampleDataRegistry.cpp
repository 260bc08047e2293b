/*
 * Turns sample requests into cached file entries and schedules the decoder loads that fill them. A
 * registration scans its locations, shares one entry per location, and schedules the preload
 * regions; for owners with a registered instance it also joins the transfer job's list. The job
 * drains streaming requests, groups them by entry and region, and puts loads on the ready set,
 * which two workers run. Each load carries a ticket whose destruction marks it completed, and an
 * offline block waits on that count. registrationMutex is taken first, and tablesMutex before the
 * loader cache's mutex.
 */
#include "SampleManagement/SampleDataRegistry.h"

#include "Logging/Logging.h"
#include "SampleManagement/CombiningRegions.h"
#include "SampleManagement/DecoderCache.h"
#include "SampleManagement/TaskQueues.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace Vesk::SampleManagement
{
namespace
{
template <class T>
using RtVector = std::vector<T, Memory::private_detail::RtAllocator<T>>;

using Status = ScanResult::ResultStatus;

// Names a location for log messages. A location without a file path must hold a URI, because the
// fallback dereferences it unchecked.
std::string describe(const SampleLocation& location)
{
    return location.filePath() != nullptr ? location.filePath()->string() : *location.uri();
}

// The region a preload asks for, clipped to the file; empty for a range
// whose last frame lies before its first or a rate that is not a finite
// positive number.
Audio::OffsetAndLength_t preloadRegion(const PreloadZone& preload, std::uint64_t frames, float sampleRate)
{
    if (const auto* range = std::get_if<PreloadFrameRange>(&preload))
    {
        // An empty file leaves here too, since any firstFrame is >= 0; the frames - 1 below
        // therefore cannot wrap around.
        if (range->lastFrame < range->firstFrame || range->firstFrame >= frames)
            return {};
        // lastFrame is inclusive. With frames 100 to 9999 asked of a 500-frame file, last becomes
        // 499 and the length 499 - 100 + 1 = 400.
        const std::uint64_t last = std::min(range->lastFrame, frames - 1);
        return {range->firstFrame, last - range->firstFrame + 1};
    }
    const auto& start = std::get<PreloadStartWithRate>(preload);
    // NaN and infinity fail the first test, zero and negative rates the second. A start at or past
    // the end is refused here, so room below is at least 1.
    if (!std::isfinite(start.rate) || !(start.rate > 0.0f) || start.startFrame >= frames)
        return {};
    // A tenth of a second of frames at rate 1. At 48000 Hz that is 4800, so a rate of 1.5 asks for
    // 7200 frames.
    const float r = sampleRate * 0.1f;
    const float wanted = std::ceil(start.rate * r);
    const std::uint64_t room = frames - start.startFrame;
    // The comparison is negated so that an infinite or NaN product also selects room. The cast to
    // an integer is reached only for a value below room, which keeps it in range.
    const std::uint64_t length =
        !(wanted < static_cast<float>(room)) ? room : static_cast<std::uint64_t>(wanted);
    return {start.startFrame, length};
}
} // namespace

class SampleDataRegistry::Impl
{
public:
    // Counts one issued load as completed when it is destroyed.
    class LoadTicket
    {
    public:
        // Takes over a load that issueTicket has already counted; the constructor itself counts
        // nothing.
        explicit LoadTicket(Impl* registry) noexcept : registry_(registry) {}
        // The source is left with a null registry, so a ticket that travels through several
        // callbacks still counts its load once.
        LoadTicket(LoadTicket&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
        LoadTicket& operator=(LoadTicket&&) = delete;
        // Runs whether the load was delivered, its callback was dropped or scheduling threw, so
        // waiters do not hang on a failed load. It takes registryMutex, so a ticket must not die
        // while its thread holds that mutex.
        ~LoadTicket()
        {
            if (registry_ == nullptr)
                return;
            {
                const std::lock_guard lock(registry_->registryMutex);
                ++registry_->loadsCompleted;
            }
            registry_->registryCondition.notify_all();
        }

    private:
        Impl* registry_;
    };

    // The callback of one streaming load: answers every current request the
    // region holds with a window of the region's buffer.
    struct RegionDelivery
    {
        // Requests lying completely inside the region; the transfer job selects them before it
        // builds this callback.
        RtVector<StreamDataRequest> requests;
        // Frame of the file at which the delivered buffer begins. No request here starts before
        // it, so the subtraction in the call operator cannot wrap.
        std::uint64_t regionStart = 0;
        LoadTicket ticket;

        // False once each request has been superseded, in which case a read would have no taker.
        bool wantsRead() const noexcept
        {
            return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.isCurrent(); });
        }
        void operator()(const SampleBuffer& buffer) const
        {
            for (const StreamDataRequest& request : requests)
            {
                // Checked again at delivery, because a request can go stale between scheduling and
                // the end of the read.
                if (!request.isCurrent())
                    continue;
                const std::shared_ptr<SampleMapRegistration> registration = request.registration.lock();
                if (!registration)
                    continue;
                // Position of the request inside the buffer: a region from frame 1000 and a
                // request at 1200 give d = 200.
                const std::uint64_t d = request.offset - regionStart;
                // d is compared first so that the subtraction cannot wrap. With d = 200 and a
                // length of 300 a 500-frame buffer is enough, while one of 499 frames came back
                // short.
                const bool whole = d < buffer.frames() && buffer.frames() - d >= request.length;
                // A short read is still answered, with an empty buffer, so the requester gets a
                // message for its generation either way.
                SampleFragment fragment(
                    Audio::makeSharedSampleBuffer(whole ? buffer.window(d, request.length) : SampleBuffer()), false);
                registration->postMessage(SampleMapRegistration::StreamMessage{
                    request.expectedGeneration, request.generation, request.reader, request.owner, request.offset,
                    std::move(fragment)});
            }
        }
    };

    // The callback of one preload: the region goes to every registration
    // that uses the file.
    struct PreloadDelivery
    {
        bool isPreload = true;
        // Weak, so a scheduled preload does not keep an entry alive that the registry has dropped
        // in the meantime.
        std::weak_ptr<SampleEntry> entry;
        std::uint64_t offset = 0;
        LoadTicket ticket;

        void operator()(const SampleBuffer& buffer) const
        {
            const std::shared_ptr<SampleEntry> sample = entry.lock();
            // Unlike a streaming request, a failed or empty preload sends no message.
            if (!sample || buffer.frames() == 0)
                return;
            sample->distributeMessage(offset, SampleFragment(Audio::makeSharedSampleBuffer(buffer), isPreload));
        }
    };

    // One run collects the pending requests of the live registrations and schedules the loads for
    // them. The transfer thread runs it when signalled, and an offline block calls it directly on
    // its own thread.
    struct TransferJob
    {
        explicit TransferJob(Impl* registry) noexcept : registry(registry) {}
        void operator()() noexcept;

        // Guarded by mutex. The pointers are weak: dropping a registration elsewhere ends it, and
        // the next run removes the expired item.
        std::list<std::weak_ptr<SampleMapRegistration>> registrations;
        std::mutex mutex;
        // Plain back pointer to the owner, used for tickets, decoders and the ready set, so a run
        // must not outlast the Impl.
        Impl* registry;
        // Raised by every posted request, taken by the wake-up at a block's
        // end: a block that posted nothing wakes nothing.
        std::shared_ptr<std::atomic<bool>> requestsPosted = std::make_shared<std::atomic<bool>>(false);
    };
    using TransferThread = concurrency::RepeatedWorkThread<TransferJob>;

    struct SampleCacheEntry
    {
        std::shared_ptr<SampleEntry> entry;
    };

    struct InstanceData
    {
        // A shared reference, so the thread object survives until both the registry's pointer and
        // the instance records are gone.
        std::shared_ptr<TransferThread> transferThread;

        // Builds the function an instance handle calls, with a flag saying whether the block is
        // offline. It captures the thread weakly, so a handle that outlives the registry finds
        // nothing to lock and returns.
        std::function<void(bool)> getSignalTransferWorkerCall() const
        {
            // The flag is shared by every instance of the process, whose
            // blocks run on several host threads: a real-time block reaches
            // this only when its handle saw the flag raised, and touches the
            // thread's reference count only when it takes the flag.
            return [weak = std::weak_ptr<TransferThread>(transferThread),
                    posted = transferThread->job().requestsPosted](bool offline) {
                if (!offline)
                {
                    // The exchange lets one caller take the flag. If two blocks end together after
                    // five posted requests, one signals the thread and the other returns, and a
                    // single run serves them both.
                    if (!posted->exchange(false, std::memory_order_acq_rel))
                        return;
                    if (const std::shared_ptr<TransferThread> thread = weak.lock())
                        thread->signal();
                    return;
                }
                // Offline rendering cannot go on without its data: the job runs here, waiting for
                // its mutex if the thread is in a run, and the call then blocks until the loads
                // issued so far are completed.
                const std::shared_ptr<TransferThread> thread = weak.lock();
                if (!thread)
                    return;
                thread->job()();
                thread->job().registry->waitForIssuedLoads();
            };
        }
    };

    // Members are built in declaration order: readySet exists before the workers that run on it,
    // and the transfer thread comes last.
    Impl()
        : workers(2, [this] { concurrency::runWorker(readySet); }),
          transferThread(std::make_shared<TransferThread>(this))
    {
    }

    ~Impl()
    {
        readySet.stop();
        // Drops just the registry's own reference. Instance records still present hold further
        // ones, which go when the map is cleared below.
        transferThread.reset();
        {
            const std::lock_guard lock(instancesMutex);
            instances.clear();
        }
    }

    // The count goes up before the load is scheduled, so a wait that starts afterwards includes
    // it. The ticket is built straight into the caller's object, and its locking destructor does
    // not run here.
    LoadTicket issueTicket()
    {
        const std::lock_guard lock(registryMutex);
        ++loadsIssued;
        return LoadTicket(this);
    }

    void waitForIssuedLoads()
    {
        std::unique_lock lock(registryMutex);
        // The target is fixed at entry, so loads issued during the wait do not prolong it. With 10
        // issued and 8 completed, the wait ends when loadsCompleted reaches 10.
        const std::uint64_t target = loadsIssued;
        registryCondition.wait(lock, [&] { return loadsCompleted >= target; });
    }

    // Takes the cache's mutex itself, so callers must not hold it. Opening the file may throw, and
    // both callers handle that per file.
    std::shared_ptr<ActiveDecoder> acquireDecoder(const SampleEntry& entry)
    {
        std::unique_lock lock(loaderCache.mutex);
        return loaderCache.acquireDecoder(lock, loader, entry);
    }

    std::shared_ptr<SampleMapRegistration> registerSamples(std::string_view owner, const SampleRequest& request);
    std::vector<ScanResult> scan(const SampleRequest& request);

    std::mutex registryMutex;
    std::condition_variable registryCondition;
    // Guarded by registryMutex together with loadsCompleted, which never exceeds it because each
    // ticket is issued before it completes.
    std::uint64_t loadsIssued = 0;
    std::uint64_t loadsCompleted = 0;
    // Serialises registrations; outermost in the lock order.
    std::mutex registrationMutex;
    // Holds successful scans only. It has no mutex of its own: scan is its sole user and runs
    // under registrationMutex.
    std::map<SampleLocation, ScanResult> scanCache;
    // Guards entries and nextDecoderKey. Where the loader cache's mutex is needed too, this one is
    // taken first.
    mutable std::mutex tablesMutex;
    // Counts up and is not reused, so an entry recreated for a location gets a new key and cannot
    // meet a decoder cached under the old one.
    std::uint64_t nextDecoderKey = 0;
    std::map<SampleLocation, SampleCacheEntry> entries;
    SampleLoader loader{SampleFileLoader{}};
    SampleLoaderCache loaderCache;
    // Declared before workers, so it is destroyed after them; the worker function refers to it.
    concurrency::ReadySet<concurrency::SerialQueue> readySet;
    BasicWorkerPool workers;
    mutable std::mutex instancesMutex;
    // std::less<> allows lookups by string_view without building a string.
    std::map<std::string, InstanceData, std::less<>> instances;
    std::shared_ptr<TransferThread> transferThread;
};

void SampleDataRegistry::Impl::TransferJob::operator()() noexcept
{
    // Held for the whole run, so an offline caller and the transfer thread take turns, and
    // registerSamples cannot change the list during the walk.
    const std::lock_guard lock(mutex);
    try
    {
        using Requests = RtVector<StreamDataRequest>;
        using Slot = std::pair<Audio::CombiningRegions<>, Requests>;
        using Key = std::shared_ptr<const SampleEntry>;
        // Keyed by entry id, so requests from different registrations for the same file meet in
        // one slot and can share a read.
        std::map<Key, Slot, CompareSampleEntryById, Memory::private_detail::RtAllocator<std::pair<const Key, Slot>>>
            table;

        for (auto registration = registrations.begin(); registration != registrations.end();)
        {
            const std::shared_ptr<SampleMapRegistration> live = registration->lock();
            if (!live)
            {
                registration = registrations.erase(registration);
                continue;
            }
            Requests taken;
            // The callback below is noexcept, so a failed allocation cannot leave it as an
            // exception; it is recorded here and logged after the drain.
            bool complete = true;
            // A list the audio thread held throughout is drained by a later
            // run: the next block's end wakes the thread again.
            if (!live->takeRequests([&](const StreamDataRequest& request) noexcept {
                try
                {
                    taken.push_back(request);
                }
                catch (...)
                {
                    complete = false;
                }
            }))
                requestsPosted->store(true, std::memory_order_release);
            if (!complete)
                VESK_LOG(Logging::ERROR) << "Sample streaming: out of memory, requests were dropped";
            for (const StreamDataRequest& request : taken)
            {
                // Stale requests are dropped before regions are formed, so they cannot enlarge a
                // read.
                if (!request.isCurrent())
                    continue;
                Key sample = request.sample.lock();
                if (!sample)
                    continue;
                // The key is a shared pointer, which keeps the entry alive until its loads are
                // scheduled, even if freeUnusedSamples runs meanwhile.
                Slot& slot = table[std::move(sample)];
                slot.first.addRegion(request.offset, request.length);
                slot.second.push_back(request);
            }
            ++registration;
        }

        for (const auto& [sample, slot] : table)
        {
            // The regions are keyed by their exclusive end frame, hence the length end - start
            // below.
            for (const auto& [end, region] : slot.first)
            {
                const std::uint64_t start = region.start;
                Requests answered;
                // Picks the requests that lie wholly in this region. For 1000 to 2000, a request
                // at 1500 with length 500 fits, as 500 <= 2000 - 1500. Comparing against the
                // remainder avoids an overflow in offset + length, and offset <= end is tested
                // first so the subtraction cannot wrap.
                for (const StreamDataRequest& request : slot.second)
                    if (request.offset >= start && request.offset <= end && request.length <= end - request.offset)
                        answered.push_back(request);
                // Issued outside the try block: if opening the decoder throws, the ticket still
                // dies at the end of this pass and the load counts as completed.
                LoadTicket ticket = registry->issueTicket();
                try
                {
                    const std::shared_ptr<ActiveDecoder> decoder = registry->acquireDecoder(*sample);
                    decoder->scheduleLoad(registry->readySet, {start, end - start},
                                          RegionDelivery{std::move(answered), start, std::move(ticket)});
                }
                catch (const std::exception& error)
                {
                    // A file that cannot be read costs only this region; the loop goes on with the
                    // next.
                    VESK_LOG(Logging::ERROR) << "Sample streaming: cannot read '" << describe(sample->location)
                                             << "': " << error.what();
                }
            }
        }
    }
    catch (const std::exception& error)
    {
        // Catches what fails outside a single load, such as an allocation for the table. The
        // operator is noexcept, so an escaping exception would end the process.
        VESK_LOG(Logging::ERROR) << "Sample streaming: a transfer run failed: " << error.what();
    }
}

// Returns one result per location, in the iteration order of request.locations; registerSamples
// relies on that to pair them up. The caller must hold registrationMutex.
std::vector<ScanResult> SampleDataRegistry::Impl::scan(const SampleRequest& request)
{
    std::vector<ScanResult> scans;
    scans.reserve(request.locations.size());
    for (const auto& [location, zones] : request.locations)
    {
        // Only the same version of the file reuses its scan: a rewrite within
        // the same second keeps the whole-second time, not the identity.
        if (const auto cached = scanCache.find(location);
            cached != scanCache.end() && cached->second.identity &&
            !loader.sampleHasBeenModifiedSince(location, *cached->second.identity))
        {
            scans.push_back(cached->second);
            continue;
        }
        {
            // The location has no reusable scan. A decoder cached for it may belong to the former
            // contents, so it is forgotten and the next load opens the file again.
            const std::lock_guard tables(tablesMutex);
            if (const auto known = entries.find(location); known != entries.end())
            {
                const std::lock_guard cache(loaderCache.mutex);
                loaderCache.forget(known->second.entry->decoderKey);
            }
        }
        // Reads the file with tablesMutex released, so slow disks do not hold up users of the
        // entry table.
        ScanResult scan = loader.scanLocation(location);
        // Failures are not stored, so a file that was missing is looked for again at the next
        // registration.
        if (scan.status == Status::Ok)
            scanCache.insert_or_assign(location, scan);
        scans.push_back(std::move(scan));
    }
    return scans;
}

// Works in three stages: scan the locations, fill the sample table and collect preload regions
// under tablesMutex, then open decoders and schedule the loads without that lock. The result may
// be returned before its preloads have arrived.
std::shared_ptr<SampleMapRegistration> SampleDataRegistry::Impl::registerSamples(std::string_view owner,
                                                                                 const SampleRequest& request)
{
    const std::lock_guard registering(registrationMutex);
    const std::vector<ScanResult> scans = scan(request);

    auto registration = std::make_shared<SampleMapRegistration>();
    bool streams = false;
    {
        const std::lock_guard lock(instancesMutex);
        // Streaming needs an instance registered under this owner beforehand. Without one the
        // registration gets its preloads but never enters the transfer job's list.
        streams = instances.find(owner) != instances.end();
    }
    if (streams)
    {
        // Set before the registration joins the list, so it shares the flag that wakes the job.
        registration->requestsPosted = transferThread->job().requestsPosted;
        const std::lock_guard lock(transferThread->job().mutex);
        transferThread->job().registrations.push_back(registration);
    }

    // The preloads to schedule, with the zones they serve.
    struct Prefetch
    {
        PrefetchRequest request;
        // Points at the key inside the caller's request, which outlives this call. The address
        // also serves to recognise prefetches of the same location.
        const SampleLocation* location;
        std::vector<std::uint64_t> zones;
    };
    std::vector<Prefetch> prefetches;
    std::vector<SampleMap::Sample> samples(request.zoneCount);
    {
        const std::lock_guard tables(tablesMutex);
        auto scanned = scans.begin();
        for (const auto& [location, wanted] : request.locations)
        {
            // Advanced before the continue statements below, so results and locations stay in step
            // when a location is skipped.
            const ScanResult& result = *scanned++;
            std::vector<std::uint64_t> zones;
            // A zone index at or beyond zoneCount would write past samples, so it is dropped.
            for (const std::uint64_t zone : wanted.zones)
                if (zone < request.zoneCount)
                    zones.push_back(zone);
            if (zones.empty())
                continue;
            if (result.status != Status::Ok || !result.metadata)
            {
                // A failed scan gives its zones the result but neither an entry handle nor a
                // fragment cache, so the caller can see the reason per zone.
                for (const std::uint64_t zone : zones)
                    samples[zone] = SampleMap::Sample{{}, result, std::nullopt};
                continue;
            }
            auto known = entries.find(location);
            // The key counter moves only when a new entry is created; a known location keeps its
            // entry and its key.
            if (known == entries.end())
                known = entries.emplace(location, SampleCacheEntry{SampleEntry::create(location, nextDecoderKey++)}).first;
            const std::shared_ptr<SampleEntry>& entry = known->second.entry;
            const ScannedAudioMetadata& metadata = *result.metadata;
            // Zones of one location share the entry, while each gets a fragment cache of its own,
            // sized by the scanned channels and frames.
            for (const std::uint64_t zone : zones)
                samples[zone] = SampleMap::Sample{
                    RetainingHandle<SampleEntry>(entry), result,
                    SampleFragmentCache(Audio::DynamicChannelsTag{metadata.channels}, metadata.frames)};
            // Done before any preload of this call is scheduled, because delivery goes through the
            // entry to the registrations it knows.
            entry->addRegistration(zones, registration);

            // Collects the location's preloads together, so ranges that combine are loaded once
            // for its zones.
            Audio::CombiningRegions<> regions;
            for (const PreloadZone& preload : wanted.preloads)
            {
                const Audio::OffsetAndLength_t region = preloadRegion(preload, metadata.frames, metadata.sampleRate);
                regions.addRegion(region.offset, region.length);
            }
            for (const auto& [end, region] : regions)
                prefetches.push_back({PrefetchRequest{entry, region.start, end - region.start, true}, &location, zones});
        }
    }
    // In place before the first load is scheduled; the failure path below also overwrites elements
    // of it.
    registration->sampleMap.samples = std::move(samples);

    // The last location that failed to open. Prefetches of one location are adjacent in the list,
    // so one pointer is enough to skip the rest of them.
    const SampleLocation* failed = nullptr;
    for (Prefetch& prefetch : prefetches)
    {
        if (prefetch.location == failed)
            continue;
        const std::shared_ptr<SampleEntry> entry = prefetch.request.entry.lock();
        if (!entry)
            continue;
        // If the decoder cannot be opened, the continue below destroys this ticket and the load
        // counts as completed.
        LoadTicket ticket = issueTicket();
        std::shared_ptr<ActiveDecoder> decoder;
        try
        {
            decoder = acquireDecoder(*entry);
        }
        catch (const InconsistentCache&)
        {
            // Passed on to the caller ahead of the general handler, which would book it as the
            // failure of a single file.
            throw;
        }
        catch (const std::exception& error)
        {
            // The file went away or changed after its scan: only its zones fail.
            VESK_LOG(Logging::ERROR) << "Cannot open sample '" << describe(*prefetch.location)
                                     << "': " << error.what();
            failed = prefetch.location;
            // Replaces the whole sample, handle and fragment cache included. If the file serves
            // zones 2 and 5, both now report ReadError and the other zones keep their data.
            for (const std::uint64_t zone : prefetch.zones)
                registration->sampleMap.samples[zone] = SampleMap::Sample{{}, ScanResult{Status::ReadError, {}, {}},
                                                                          std::nullopt};
            continue;
        }
        decoder->scheduleLoad(readySet, {prefetch.request.offset, prefetch.request.length},
                              PreloadDelivery{prefetch.request.isPreload, prefetch.request.entry,
                                              prefetch.request.offset, std::move(ticket)});
    }
    return registration;
}

SampleDataRegistry::SampleDataRegistry() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
SampleDataRegistry::~SampleDataRegistry() = default;

std::shared_ptr<SampleMapRegistration> SampleDataRegistry::registerSamples(std::string_view owner,
                                                                           const SampleRequest& request)
{
    return impl_->registerSamples(owner, request);
}

// Returns null when the name is already registered, and leaves the existing record as it was.
std::unique_ptr<AbstractInstanceHandle> SampleDataRegistry::registerInstance(std::string_view name)
{
    const std::lock_guard lock(impl_->instancesMutex);
    const auto [record, added] = impl_->instances.try_emplace(std::string(name), Impl::InstanceData{impl_->transferThread});
    if (!added)
        return nullptr;
    return std::make_unique<InstanceHandle>(impl_->transferThread->job().requestsPosted,
                                            record->second.getSignalTransferWorkerCall());
}

void SampleDataRegistry::unregisterInstance(std::string_view name, std::unique_ptr<AbstractInstanceHandle> handle)
{
    {
        // The record goes first, under the lock; the handle is destroyed after the lock is
        // released, and also when the name is unknown.
        const std::lock_guard lock(impl_->instancesMutex);
        if (const auto record = impl_->instances.find(name); record != impl_->instances.end())
            impl_->instances.erase(record);
    }
    handle.reset();
}

void SampleDataRegistry::freeUnusedSamples()
{
    {
        const std::lock_guard tables(impl_->tablesMutex);
        std::vector<std::uint64_t> unused;
        for (auto entry = impl_->entries.begin(); entry != impl_->entries.end();)
        {
            // A retain count of zero marks an entry for removal. The key is noted before the
            // erase, since erasing may destroy the entry that holds it.
            if (entry->second.entry->retainCount.load() == 0)
            {
                unused.push_back(entry->second.entry->decoderKey);
                entry = impl_->entries.erase(entry);
            }
            else
            {
                ++entry;
            }
        }
        // Still under tablesMutex, so the decoders are forgotten before another call can look at
        // the table.
        for (const std::uint64_t key : unused)
        {
            const std::lock_guard cache(impl_->loaderCache.mutex);
            impl_->loaderCache.forget(key);
        }
    }
    // Runs after tablesMutex is released and after the entries and decoders have been let go.
    Memory::RawRtAllocator::collect(true);
}

// Waits for a running registration, so one scan pass uses the same loader throughout. Cached scans
// remain, and the new loader decides whether their files have changed.
void SampleDataRegistry::registerLoader(SampleLoader loader)
{
    const std::lock_guard registering(impl_->registrationMutex);
    impl_->loader = std::move(loader);
}

// Takes one mutex at a time, so the groups of figures can stem from slightly different moments.
SampleDataRegistry::Statistics SampleDataRegistry::statistics() const
{
    Statistics statistics;
    {
        const std::lock_guard lock(impl_->registryMutex);
        statistics.loadsIssued = impl_->loadsIssued;
        statistics.loadsCompleted = impl_->loadsCompleted;
    }
    {
        const std::lock_guard tables(impl_->tablesMutex);
        for (const auto& [location, entry] : impl_->entries)
            statistics.decoderKeys.emplace(location, entry.entry->decoderKey);
    }
    {
        const std::lock_guard job(impl_->transferThread->job().mutex);
        // May include registrations that have expired since the last run of the job, because only
        // a run removes them.
        statistics.streamingRegistrations = impl_->transferThread->job().registrations.size();
    }
    {
        const std::lock_guard cache(impl_->loaderCache.mutex);
        statistics.residentDecoders = impl_->loaderCache.cache.hotCount() + impl_->loaderCache.cache.coldCount();
    }
    return statistics;
}
} // namespace Vesk::SampleManagement
