/*
 * Follows messages and requests through the lists of a SampleMapRegistration on a single thread,
 * so every outcome is repeatable. Posting puts an entry in a list that is free to claim, and
 * processStreamUpdates or takeRequests later hands it over; a test imitates a busy thread by
 * claiming a list itself. A drain that had to pass over a held list returns false and leaves its
 * entries for a later call. Further tests cover how an entry spreads fragments over registrations,
 * how handles count, and that posting and draining stay off the system heap.
 */
#include "SampleManagement/SampleDataRegistryInterface.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Vesk::SampleManagement
{
namespace
{
using StreamMessage = SampleMapRegistration::StreamMessage;

// The buffer has one channel and holds a ramp in which frame f has the value f, so 50 frames run
// from 0 to 49.
SampleFragment loadedFragment(std::uint64_t frames, bool preload)
{
    SampleBuffer buffer(frames, Audio::DynamicChannelsTag{1});
    for (std::uint64_t f = 0; f < frames; ++f)
        buffer.data()[f] = static_cast<float>(f);
    return SampleFragment(Audio::makeSharedSampleBuffer(std::move(buffer)), preload);
}

// Each zone's cache is an optional that has to be filled here, because the tests dereference it
// unchecked. Its channel count of 1 matches the buffers of loadedFragment.
std::shared_ptr<SampleMapRegistration> registrationWithCaches(std::size_t zones)
{
    auto registration = std::make_shared<SampleMapRegistration>();
    registration->sampleMap.samples.resize(zones);
    for (auto& sample : registration->sampleMap.samples)
        sample.fragmentCache.emplace(Audio::DynamicChannelsTag{1}, 1000);
    return registration;
}

TEST(SampleEntry, DistributesToEveryZoneOfEveryLiveRegistrationAndUnlinksReleasedOnes)
{
    const auto entry = SampleEntry::create(SampleLocation::fromFilePath(std::string("/a.wav")), 0);
    auto twice = registrationWithCaches(3);
    auto released = registrationWithCaches(1);
    // Zone 1 is left out on purpose, so the test can see that a zone not asked for stays empty.
    entry->addRegistration({0, 2}, twice);
    entry->addRegistration({0}, released);
    // This drops the last owner, so the entry's own link must not keep the registration alive. The
    // count is read after distributeMessage, which is the call that unlinks it.
    released.reset();

    entry->distributeMessage(100, loadedFragment(50, true));
    EXPECT_EQ(entry->registrationCount(), 1u) << "the released registration's pair is unlinked";
    // The callback does nothing: fragments for a zone go into its cache during the drain itself,
    // without passing through the callback.
    twice->processStreamUpdates([](const StreamMessage&) noexcept {});
    for (const std::size_t zone : {0u, 2u})
    {
        const auto& cache = *twice->sampleMap.samples[zone].fragmentCache;
        ASSERT_EQ(cache.size(), 1u) << zone;
        EXPECT_EQ(cache.begin()->second.start, 100u);
        EXPECT_TRUE(cache.begin()->second.payload.isPreload);
    }
    EXPECT_TRUE(twice->sampleMap.samples[1].fragmentCache->empty());
    // Each message carried its own buffer object over the shared storage.
    EXPECT_NE(twice->sampleMap.samples[0].fragmentCache->begin()->second.payload.buffer(),
              twice->sampleMap.samples[2].fragmentCache->begin()->second.payload.buffer());
    EXPECT_EQ(twice->sampleMap.samples[0].fragmentCache->begin()->second.payload.buffer()->data(),
              twice->sampleMap.samples[2].fragmentCache->begin()->second.payload.buffer()->data());
}

// The count goes from 2 with a and b, through an unchanged 2 after the move, to 1 when b lets go
// of its old handle. Moving b into the sample keeps it at 1, and overwriting the sample brings it
// to 0.
TEST(RetainingHandle, CountsWhileItLives)
{
    const auto entry = SampleEntry::create(SampleLocation::fromFilePath(std::string("/a.wav")), 0);
    {
        RetainingHandle<SampleEntry> a(entry);
        RetainingHandle<SampleEntry> b(entry);
        EXPECT_EQ(entry->retainCount.load(), 2u);
        RetainingHandle<SampleEntry> moved(std::move(a));
        EXPECT_EQ(entry->retainCount.load(), 2u) << "moving does not count";
        b = std::move(moved);
        EXPECT_EQ(entry->retainCount.load(), 1u) << "assignment released the handle it held";
        SampleMap::Sample sample{std::move(b), {}, std::nullopt};
        EXPECT_EQ(entry->retainCount.load(), 1u);
        sample = SampleMap::Sample{};
        EXPECT_EQ(entry->retainCount.load(), 0u);
    }
    EXPECT_EQ(entry->retainCount.load(), 0u);
    auto gone = SampleEntry::create(SampleLocation::fromFilePath(std::string("/b.wav")), 1);
    // Locals die in reverse order, so this handle would go before its entry; the explicit reset
    // below turns that order round.
    RetainingHandle<SampleEntry> outlived(gone);
    gone.reset(); // destroying the handle later finds no entry
}

TEST(GuardedLists, AListHeldAcrossADrainIsDrainedByALaterOne)
{
    auto registration = registrationWithCaches(1);
    auto counter = std::make_shared<GenerationCounter>(1);
    for (int k = 0; k < 6; ++k)
        ASSERT_TRUE(registration->postMessage(
            StreamMessage{1, counter, nullptr, nullptr, static_cast<std::uint64_t>(k), loadedFragment(1, false)}));
    // A producer holds the first list: posts go to the others.
    auto& held = registration->messageLists.list(0);
    // The claim stands in for a producer in the middle of a post, without needing a second thread.
    ASSERT_TRUE(held.tryClaim());
    ASSERT_TRUE(registration->postMessage(StreamMessage{1, counter, nullptr, nullptr, 99, loadedFragment(1, false)}));
    std::vector<std::uint64_t> seen;
    const auto collect = [&](const StreamMessage& message) noexcept { seen.push_back(message.offset); };
    EXPECT_FALSE(registration->processStreamUpdates(collect)) << "the held list is left for later";
    const std::size_t first = seen.size();
    // Seven messages are posted by now. How many sit in the held list is left open, so the test
    // only asks that at least one was kept back.
    EXPECT_LT(first, 7u);
    held.release();
    EXPECT_TRUE(registration->processStreamUpdates(collect));
    // Messages come out list by list rather than in posting order, so they are sorted before the
    // comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 99})) << "each message exactly once";
    seen.clear();
    EXPECT_TRUE(registration->processStreamUpdates(collect));
    EXPECT_TRUE(seen.empty());
}

TEST(GuardedLists, RequestsWaitInAHeldListForTheNextTake)
{
    auto registration = std::make_shared<SampleMapRegistration>();
    ASSERT_TRUE(registration->postRequest(StreamDataRequest{{}, {}, {}, 0, nullptr, nullptr, 1, 1}));
    auto& held = registration->requestLists.list(0);
    ASSERT_TRUE(held.tryClaim());
    ASSERT_TRUE(registration->postRequest(StreamDataRequest{{}, {}, {}, 0, nullptr, nullptr, 2, 1}));
    std::vector<std::uint64_t> taken;
    const auto take = [&](const StreamDataRequest& r) noexcept { taken.push_back(r.offset); };
    EXPECT_FALSE(registration->takeRequests(take));
    // Request 1 went to list 0 before the claim and request 2 had to go elsewhere, so only 2 can
    // be taken now.
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{2}));
    // Both lists held: a bounded post gives up and says so.
    auto& other = registration->requestLists.list(1);
    ASSERT_TRUE(other.tryClaim());
    EXPECT_FALSE(registration->postRequest(StreamDataRequest{}));
    other.release();
    held.release();
    EXPECT_TRUE(registration->takeRequests(take));
    // The take appends to the same vector, so request 1 follows 2 although it was posted first.
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{2, 1}));
}

TEST(GuardedLists, PostingAndDrainingTakeNoSystemHeap)
{
    auto registration = registrationWithCaches(2);
    auto counter = std::make_shared<GenerationCounter>(3);
    const auto fragment = loadedFragment(64, false);
    const auto entry = SampleEntry::create(SampleLocation::fromFilePath(std::string("/a.wav")), 0);
    std::uint64_t accepted = 0;
    // The guard counts from here on, so the registration, counter, fragment and entry are all
    // built before it.
    Morvel::Testing::NoAllocationGuard guard;
    for (std::uint64_t k = 0; k < 16; ++k)
    {
        registration->postRequest(StreamDataRequest{registration, entry, counter, 3, nullptr, nullptr, k * 64, 64});
        registration->postMessage(StreamMessage{3, counter, nullptr, nullptr, k * 64, fragment});
        // k % 2 alternates between the two zones, which is why the registration was made with two
        // caches.
        registration->postMessage(SampleMessage{k % 2, k * 64, fragment});
    }
    // Only stream messages reach this callback. Their generation 3 equals the counter's value, so
    // all 16 are current; the 16 fragments for the zones do not add to the count.
    registration->processStreamUpdates([&](const StreamMessage& m) noexcept { accepted += m.isCurrent() ? 1 : 0; });
    registration->takeRequests([](const StreamDataRequest&) noexcept {});
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
    EXPECT_EQ(accepted, 16u);
}
} // namespace
} // namespace Vesk::SampleManagement
