/*
 * Checks the decoder cache and the decoders it hands out against a fake loader, without reading
 * sample files. The fakes count opens, reads and closes and can hold an opening at a gate, so a
 * test can act while another thread is inside it. Fixture ties one loader state to one cache and
 * uses the key as the file name. Background threads are finished through their futures before a
 * test reads the cache without its mutex.
 */
#include "SampleManagement/DecoderCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Vesk::SampleManagement
{
namespace
{
using detail::PageType;

// A decoder that counts its reads and stream closings.
struct FakeDecoderState
{
    std::atomic<int> reads{0};
    std::atomic<int> closes{0};
    // A read after closeStream_() sets it again, which stands for a reopened stream.
    std::atomic<bool> attached{true};
};

struct FakeDecoder final : DecoderHandle::Concept
{
    explicit FakeDecoder(std::shared_ptr<FakeDecoderState> s) : state(std::move(s)) {}
    std::optional<DecoderHandle::Span> isBetweenSeekpoints_(std::uint64_t) const override { return std::nullopt; }
    bool hasSeektable_() const override { return false; }
    std::uint64_t read_(const Audio::InterleavedBufferView<float>& view, std::uint64_t) override
    {
        ++state->reads;
        state->attached = true;
        std::fill(view.data, view.data + view.samples(), 0.5f);
        return view.frames;
    }
    std::uint64_t frames_() const override { return 1000; }
    std::uint32_t channels_() const override { return 1; }
    void closeStream_() override
    {
        ++state->closes;
        state->attached = false;
    }
    std::shared_ptr<FakeDecoderState> state;
};

// A loader that counts openings; openings can fail or wait at a gate.
struct FakeLoaderState
{
    // Counted on entry, before the gate, so a nonzero value tells a test that a thread is inside
    // openLocation().
    std::atomic<int> opens{0};
    std::atomic<bool> fail{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool holdOpens = false;
    // One state per file name, kept over openings: a file opened twice adds to the same counters.
    std::map<std::string, std::shared_ptr<FakeDecoderState>> decoders;

    void release()
    {
        {
            const std::lock_guard lock(mutex);
            holdOpens = false;
        }
        changed.notify_all();
    }
    std::shared_ptr<FakeDecoderState> decoder(const std::string& name)
    {
        const std::lock_guard lock(mutex);
        auto& state = decoders[name];
        if (!state)
            state = std::make_shared<FakeDecoderState>();
        return state;
    }
};

struct FakeLoader
{
    std::shared_ptr<FakeLoaderState> state;
    DecoderHandle openLocation(const SampleLocation& location) const
    {
        ++state->opens;
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [this] { return !state->holdOpens; });
        }
        if (state->fail)
            throw std::runtime_error("cannot open");
        return DecoderHandle(std::make_shared<FakeDecoder>(state->decoder(location.filePath()->string())));
    }
    std::uint64_t loadPartFromLocation(const SampleLocation&, const Audio::InterleavedBufferView<float>&,
                                       std::uint64_t) const
    {
        return 0;
    }
    ScanResult scanLocation(const SampleLocation&) const { return {}; }
    bool sampleHasBeenModifiedSince(const SampleLocation&, const FileIdentity&) const { return false; }
};

struct Fixture
{
    // The default cold target equals the resident capacity, so a fresh cache takes 128 decoders
    // before it evicts one.
    explicit Fixture(std::uint64_t resident = 128, std::uint64_t test = 512, std::uint64_t coldTarget = 128)
        : caches(resident, test, coldTarget)
    {
    }

    // Builds a new entry for each call, so a repeated key is found by its number and not by the
    // entry's identity.
    std::shared_ptr<ActiveDecoder> acquire(std::uint64_t key)
    {
        const auto entry = SampleEntry::create(SampleLocation::fromFilePath(std::to_string(key)), key);
        std::unique_lock lock(caches.mutex);
        return caches.acquireDecoder(lock, loader, *entry);
    }
    // Dereferences the lookup without a check: the key must be in the cache.
    SampleLoaderCache::Cache::Page& page(std::uint64_t key) { return *caches.cache.find(key); }
    std::shared_ptr<FakeDecoderState> decoder(std::uint64_t key) { return state->decoder(std::to_string(key)); }
    std::uint64_t resident() const { return caches.cache.hotCount() + caches.cache.coldCount(); }

    // Must stay declared before loader, whose initializer copies this pointer.
    std::shared_ptr<FakeLoaderState> state = std::make_shared<FakeLoaderState>();
    SampleLoader loader = FakeLoader{state};
    SampleLoaderCache caches;
};

// pages, index and clock agree; counts match types; hands are valid;
// coldTarget stays within 1 .. residentCapacity.
::testing::AssertionResult invariantsHold(SampleLoaderCache::Cache& cache)
{
    const auto& pages = cache.pages();
    const auto& index = cache.index();
    const auto& clock = cache.clock();
    if (pages.size() != index.size() || pages.size() != clock.size())
        return ::testing::AssertionFailure() << pages.size() << " pages, " << index.size() << " indexed, "
                                             << clock.size() << " on the clock";
    std::set<std::uint64_t> onClock;
    for (auto position = clock.begin(); position != clock.end(); ++position)
    {
        if (!onClock.insert(*position).second || !pages.contains(*position))
            return ::testing::AssertionFailure() << "clock position " << *position;
        // The index must hold this very position; an iterator to another place would make an erase
        // hit the wrong page.
        const auto indexed = index.find(*position);
        if (indexed == index.end() || indexed->second != position)
            return ::testing::AssertionFailure() << "index of " << *position;
    }
    // Indexed by the enumerator's value: hot, cold, test.
    std::uint64_t counts[3] = {};
    for (const auto& [key, page] : pages)
        ++counts[static_cast<int>(page.type)];
    if (counts[0] != cache.hotCount() || counts[1] != cache.coldCount() || counts[2] != cache.testCount())
        return ::testing::AssertionFailure() << "counts";
    // A hand may stand at the end only when no page has its type. Otherwise any position on the
    // clock is accepted, also one whose page has another type.
    const auto valid = [&](auto hand, std::uint64_t pagesOfItsType) {
        if (hand == cache.clockEnd())
            return pagesOfItsType == 0;
        for (auto position = clock.begin(); position != clock.end(); ++position)
            if (position == hand)
                return true;
        return false;
    };
    if (!valid(cache.hotHand(), counts[0]) || !valid(cache.coldHand(), counts[1]) || !valid(cache.testHand(), counts[2]))
        return ::testing::AssertionFailure() << "a hand is off the clock";
    if (cache.coldTarget() < 1 || cache.coldTarget() > cache.residentCapacity())
        return ::testing::AssertionFailure() << "coldTarget " << cache.coldTarget();
    return ::testing::AssertionSuccess();
}

TEST(SampleLoaderCache, ConcurrentAcquiresOfANewKeyOpenOnceAndShare)
{
    Fixture f;
    f.state->holdOpens = true;
    std::future<std::shared_ptr<ActiveDecoder>> first = std::async(std::launch::async, [&] { return f.acquire(7); });
    while (f.state->opens.load() == 0)
        std::this_thread::yield();
    std::future<std::shared_ptr<ActiveDecoder>> second = std::async(std::launch::async, [&] { return f.acquire(7); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // lets the second caller find the opening
    f.state->release();
    const auto a = first.get();
    const auto b = second.get();
    // Should the second caller come only after the release, it finds the cached decoder instead,
    // with the same expected results.
    EXPECT_EQ(a, b);
    EXPECT_EQ(f.state->opens.load(), 1);
    EXPECT_TRUE(f.caches.pendingOpens.empty());
    EXPECT_TRUE(invariantsHold(f.caches.cache));
}

// Both callers must get the exception, and neither a page nor a pending opening may remain, or a
// later acquisition would not open the file anew.
TEST(SampleLoaderCache, AFailedOpenReachesEveryWaiterAndLeavesNoTrace)
{
    Fixture f;
    f.state->holdOpens = true;
    f.state->fail = true;
    auto first = std::async(std::launch::async, [&] { return f.acquire(7); });
    while (f.state->opens.load() == 0)
        std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] { return f.acquire(7); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.state->release();
    EXPECT_THROW(first.get(), std::runtime_error);
    EXPECT_THROW(second.get(), std::runtime_error);
    // One or two: a second caller delayed past the failure opens for itself and fails too. The
    // last check therefore counts from this value.
    const int opensAfterFailure = f.state->opens.load();
    EXPECT_TRUE(f.caches.pendingOpens.empty());
    EXPECT_EQ(f.caches.cache.find(7), nullptr);
    f.state->fail = false;
    EXPECT_NE(f.acquire(7), nullptr);
    EXPECT_EQ(f.state->opens.load(), opensAfterFailure + 1) << "the next acquisition opens again";
}

// A key forgotten (its file changed) while its decoder was being opened: that
// opening may have read the old file, so it serves only the caller that asked
// for it; the next acquisition opens the file again, and its decoder stays.
TEST(SampleLoaderCache, AnOpeningOfAForgottenKeyServesOnlyItsCaller)
{
    Fixture f;
    f.state->holdOpens = true;
    auto stale = std::async(std::launch::async, [&] { return f.acquire(7); });
    while (f.state->opens.load() == 0)
        std::this_thread::yield();
    {
        // Can be locked while the opening is held at the gate only because acquireDecoder() lets
        // go of it while opening.
        const std::lock_guard lock(f.caches.mutex);
        f.caches.forget(7);
    }
    auto fresh = std::async(std::launch::async, [&] { return f.acquire(7); });
    f.state->release();
    const auto a = stale.get();
    const auto b = fresh.get();
    EXPECT_NE(a, b);
    EXPECT_EQ(f.state->opens.load(), 2);
    ASSERT_NE(f.caches.cache.find(7), nullptr);
    // The two openings may finish in either order; the stale decoder must not replace the fresh
    // one.
    EXPECT_EQ(*f.page(7).value, b);
    EXPECT_EQ(f.acquire(7), b);
    EXPECT_EQ(f.state->opens.load(), 2);
    EXPECT_TRUE(f.caches.pendingOpens.empty());
    EXPECT_TRUE(invariantsHold(f.caches.cache));
}

// Keys 0 to 127 fill the resident pages, all of them cold and without users. Key 128 needs room,
// and the cold hand takes the oldest page, key 0. That page keeps its decoder, suspended, but no
// longer counts as resident.
TEST(SampleLoaderCache, AFullCacheTurnsTheColdHandsPageIntoATestPage)
{
    Fixture f;
    for (std::uint64_t key = 0; key < 128; ++key)
        f.acquire(key);
    f.acquire(128);
    EXPECT_EQ(f.page(0).type, PageType::Test);
    EXPECT_EQ(f.decoder(0)->closes.load(), 1) << "an evicted decoder's stream is closed";
    EXPECT_TRUE((*f.page(0).value)->suspended.load());
    EXPECT_EQ(f.resident(), 128u);
    EXPECT_EQ(f.state->opens.load(), 129);
    EXPECT_TRUE(invariantsHold(f.caches.cache));
}

// A user count above zero makes the eviction refuse, so the hand passes page 0 and page 1 becomes
// the test page instead.
TEST(SampleLoaderCache, ABusyColdPageIsPassedOver)
{
    Fixture f;
    for (std::uint64_t key = 0; key < 128; ++key)
        f.acquire(key);
    const auto busy = f.acquire(0); // referenced
    busy->userCount = 1;
    f.acquire(128);
    EXPECT_EQ(f.page(0).type, PageType::Cold);
    EXPECT_EQ(f.page(0).referenced.load(), 1) << "the hand left its flag alone";
    EXPECT_FALSE(busy->suspended.load());
    EXPECT_EQ(f.page(1).type, PageType::Test);
    busy->userCount = 0;
    EXPECT_TRUE(invariantsHold(f.caches.cache));
}

// 641 keys for 128 resident pages give 513 evictions, one more than the 512 test pages allowed, so
// key 0 is dropped and coldTarget falls from 128 to 127. Acquiring key 1 while it is a test page
// makes it hot and raises the target to 128 again; key 2 would raise it further, but the capacity
// caps it.
TEST(SampleLoaderCache, TestPagesAreRevivedRemovedAndCapped)
{
    Fixture f;
    for (std::uint64_t key = 0; key <= 640; ++key)
        f.acquire(key);
    // 513 evictions: the test hand removed the oldest test page again.
    EXPECT_EQ(f.caches.cache.testCount(), 512u);
    EXPECT_EQ(f.caches.cache.find(0), nullptr);
    EXPECT_EQ(f.caches.cache.coldTarget(), 127u);
    EXPECT_TRUE(invariantsHold(f.caches.cache));

    const int opens = f.state->opens.load();
    ASSERT_EQ(f.page(1).type, PageType::Test);
    const auto revived = f.acquire(1);
    EXPECT_EQ(f.state->opens.load(), opens) << "a test page is revived without opening";
    EXPECT_EQ(f.page(1).type, PageType::Hot);
    EXPECT_FALSE(revived->suspended.load());
    EXPECT_EQ(f.caches.cache.coldTarget(), 128u);
    EXPECT_TRUE(invariantsHold(f.caches.cache));

    ASSERT_EQ(f.page(2).type, PageType::Test);
    f.acquire(2);
    EXPECT_EQ(f.caches.cache.coldTarget(), 128u) << "never beyond the resident capacity";
}

// With two resident pages and one test page, ten keys mean at least seven removed test pages, each
// of which would lower the target. It starts at its minimum of 1 and must stay there.
TEST(SampleLoaderCache, TheTestHandNeverTakesColdTargetBelowOne)
{
    Fixture f(2, 1, 1);
    for (std::uint64_t key = 0; key < 10; ++key)
    {
        f.acquire(key);
        ASSERT_TRUE(invariantsHold(f.caches.cache)) << key;
    }
    EXPECT_EQ(f.caches.cache.coldTarget(), 1u);
    EXPECT_LE(f.caches.cache.testCount(), 1u);
}

// An unknown key changes nothing; a known one leaves the pages, index and clock together and
// lowers the count of its type. Key 0 is first evicted by key 128 and then revived, so here the
// hot count drops.
TEST(SampleLoaderCache, EraseRemovesOnlyWhatItNames)
{
    Fixture f;
    for (std::uint64_t key = 0; key < 129; ++key)
        f.acquire(key);
    f.acquire(0); // revived: hot
    ASSERT_EQ(f.page(0).type, PageType::Hot);
    const auto hot = f.caches.cache.hotCount();
    const auto pages = f.caches.cache.pages().size();
    f.caches.cache.erase(999);
    EXPECT_EQ(f.caches.cache.pages().size(), pages);
    f.caches.cache.erase(0);
    EXPECT_EQ(f.caches.cache.hotCount(), hot - 1);
    EXPECT_EQ(f.caches.cache.find(0), nullptr);
    EXPECT_TRUE(invariantsHold(f.caches.cache));
}

// Queues two loads, suspends the decoder and only then runs the queue. As no load is running, the
// eviction closes the stream at once. The first load reads again and leaves the stream open
// because another waits. The last one closes it after its read but before its callback, so the
// second callback already sees two closings.
TEST(ActiveDecoder, ASuspendedDecodersStreamClosesAfterItsLastQueuedLoad)
{
    Fixture f;
    const auto decoder = f.acquire(3);
    concurrency::ReadySet<concurrency::SerialQueue> readySet; // the test runs the queue
    std::vector<int> closesSeen;
    for (int k = 0; k < 2; ++k)
        decoder->scheduleLoad(readySet, {0, 100}, [&](const SampleBuffer& buffer) {
            EXPECT_EQ(buffer.frames(), 100u);
            closesSeen.push_back(f.decoder(3)->closes.load());
        });
    ASSERT_TRUE(SuspendDecoderOnEvict::evict(decoder));
    EXPECT_EQ(f.decoder(3)->closes.load(), 1) << "closed at once";
    // Both loads sit in one queue, which was pushed once, so a single pop() runs them both.
    readySet.pop()->runAll();
    EXPECT_EQ(closesSeen, (std::vector<int>{1, 2})) << "kept open for the second load, closed after it";
    EXPECT_EQ(f.decoder(3)->reads.load(), 2);
    EXPECT_FALSE(f.decoder(3)->attached.load());
}

// The inner scope drops the test's own pointer to the decoder while its load is still queued. The
// popped queue pointer alone must keep the decoder until runAll() has called back.
TEST(ActiveDecoder, AWaitingQueueKeepsItsDecoderAlive)
{
    Fixture f;
    concurrency::ReadySet<concurrency::SerialQueue> readySet;
    bool called = false;
    std::shared_ptr<concurrency::SerialQueue> queue;
    {
        auto decoder = ActiveDecoder::create(f.loader.openLocation(SampleLocation::fromFilePath(std::string("9"))));
        decoder->scheduleLoad(readySet, {0, 10}, [&](const SampleBuffer&) { called = true; });
        queue = readySet.pop(); // shares the decoder
    }
    queue->runAll();
    EXPECT_TRUE(called) << "the queue's reference keeps the decoder";
}

// Mixes erasures, changing users and acquisitions. 40 keys against 8 resident and 16 test pages
// put the cache under constant pressure to evict pages and drop test pages.
TEST(SampleLoaderCache, InvariantsHoldOverRandomSequences)
{
    // The fixed seed makes a failing round and step repeatable.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round)
    {
        Fixture f(8, 16, 8);
        std::vector<std::shared_ptr<ActiveDecoder>> busy;
        for (int step = 0; step < 400; ++step)
        {
            const std::uint64_t key = random() % 40;
            switch (random() % 6)
            {
            case 0:
                f.caches.cache.erase(key);
                break;
            case 1:
                // May pick a decoder that busy already holds; userCount is set, not added to, so
                // one release frees it.
                if (auto* page = f.caches.cache.find(key); page != nullptr && page->value)
                {
                    (*page->value)->userCount = 1;
                    busy.push_back(*page->value);
                }
                break;
            case 2:
                if (!busy.empty())
                {
                    busy.back()->userCount = 0;
                    busy.pop_back();
                }
                break;
            // Three of the six outcomes acquire, so the cache fills up despite the erasures.
            default:
                f.acquire(key);
                break;
            }
            ASSERT_TRUE(invariantsHold(f.caches.cache)) << "round " << round << " step " << step;
            // Holds in both directions: a suspended decoder on a resident page fails here, and so
            // does an unsuspended one on a test page.
            for (const auto& [k, page] : f.caches.cache.pages())
                ASSERT_EQ(page.type == PageType::Test, (*page.value)->suspended.load()) << k;
        }
        for (const auto& decoder : busy)
            decoder->userCount = 0;
    }
}
} // namespace
} // namespace Vesk::SampleManagement
