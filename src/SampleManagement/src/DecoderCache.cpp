/*
 * Finds or opens the decoder of a sample and reads regions of frames from it. acquireDecoder looks
 * in the page cache first and otherwise goes through openOnce, which gives up the caller's lock
 * during the opening and lets later callers for the same key wait for one shared result. forget
 * cuts a running opening loose from the table, so that its decoder still reaches the callers but
 * is not cached. load reads through the decoder and, on its way out, closes the stream of a
 * suspended one.
 */
#include "SampleManagement/DecoderCache.h"

namespace Vesk::SampleManagement
{
ActiveDecoder::ScopedStreamRelease::~ScopedStreamRelease()
{
    // Tasks still queued may need the stream, so it stays open for them.
    if (decoder_.queue.queuedTasks() != 0)
        return;
    const std::lock_guard lock(decoder_.stateMutex);
    if (decoder_.suspended.load())
    {
        try
        {
            decoder_.decoder.closeStream();
        }
        catch (...)
        {
            // Closing a detachable stream cannot fail; a foreign decoder's
            // failure to close leaves its file open until the next eviction.
        }
    }
}

SampleBuffer ActiveDecoder::load(Audio::OffsetAndLength_t region)
{
    struct User
    {
        ActiveDecoder& decoder;
        explicit User(ActiveDecoder& d) : decoder(d)
        {
            const std::lock_guard lock(decoder.stateMutex);
            decoder.userCount.fetch_add(1);
        }
        ~User() { decoder.userCount.fetch_sub(1); }
    } user(*this);
    // Declared after user and so destroyed before it: the stream is closed while this load still
    // counts as a user.
    const ScopedStreamRelease release(*this);

    const std::uint64_t frames = decoder.frames();
    if (region.offset >= frames)
        return {};
    // The subtraction cannot wrap, as the offset lies below frames: with 1000 frames, offset 900
    // and length 300, n is 100.
    const std::uint64_t n = std::min(frames - region.offset, region.length);
    if (n == 0)
        return {};
    SampleBuffer buffer(n, Audio::DynamicChannelsTag{decoder.channels()});
    const std::uint64_t delivered = std::min(decoder.read(buffer.view(), region.offset), n);
    // Only what the read delivered travels on: a short read leaves frames
    // nobody wrote, and zeros are not sample data.
    return delivered == n ? buffer : buffer.window(0, delivered);
}

SampleLoaderCache::Opening SampleLoaderCache::openOnce(std::unique_lock<std::mutex>& lock, const SampleLoader& loader,
                                                       const SampleLocation& location, std::uint64_t key)
{
    if (const auto pending = pendingOpens.find(key); pending != pendingOpens.end())
    {
        // A copy, because the record may leave the table while the lock is released.
        const PendingOpen opening = pending->second;
        lock.unlock();
        DecoderReference decoder = opening.result.get(); // rethrows the opener's error
        lock.lock();
        return {std::move(decoder), !*opening.forgotten};
    }
    std::promise<DecoderReference> promise;
    const auto forgotten = std::make_shared<bool>(false);
    // Entered before the lock is released, so that a second caller for the key finds it and waits
    // instead of opening again.
    pendingOpens.emplace(key, PendingOpen{promise.get_future().share(), forgotten});
    // Only this opening's own record leaves the table: after a forget, the
    // key may stand for a newer opening.
    const auto finish = [&] {
        lock.lock();
        if (!*forgotten)
            pendingOpens.erase(key);
    };
    lock.unlock();
    DecoderReference decoder;
    try
    {
        decoder = ActiveDecoder::create(loader.openLocation(location));
    }
    catch (...)
    {
        promise.set_exception(std::current_exception());
        finish();
        throw;
    }
    promise.set_value(decoder);
    finish();
    return {std::move(decoder), !*forgotten};
}

void SampleLoaderCache::forget(std::uint64_t key)
{
    cache.erase(key);
    if (const auto pending = pendingOpens.find(key); pending != pendingOpens.end())
    {
        *pending->second.forgotten = true;
        pendingOpens.erase(pending);
    }
}

SampleLoaderCache::DecoderReference SampleLoaderCache::acquireDecoder(std::unique_lock<std::mutex>& lock,
                                                                      const SampleLoader& loader,
                                                                      const SampleEntry& entry)
{
    const std::uint64_t key = entry.decoderKey;
    if (Cache::Page* page = cache.find(key))
    {
        if (Cache::isResident(*page))
        {
            Cache::markReferenced(*page);
            return *page->value;
        }
        // Copied out before revive, so that the result does not depend on what becomes of the
        // page.
        DecoderReference own = *page->value;
        cache.revive(key, std::nullopt);
        return own;
    }
    auto [opened, current] = openOnce(lock, loader, entry.location, key);
    if (!current)
        return opened;
    // Looked up again, since the lock was released during the opening: another caller given the
    // same result may have cached it first.
    Cache::Page* page = cache.find(key);
    if (page == nullptr)
    {
        cache.insertCold(key, opened);
        return opened;
    }
    if (Cache::isResident(*page))
    {
        Cache::markReferenced(*page);
        return *page->value;
    }
    cache.revive(key, opened);
    return opened;
}
} // namespace Vesk::SampleManagement
