/*
 * Tests a set of frame regions that merges on insertion, a reference-counted buffer of interleaved
 * floats with windows into it, and a fragment that holds nothing, a pending mark or a shared
 * buffer. Allocation is checked in two ways: CountingAllocator tallies what a container requests
 * through it, and the allocation trap shows that the default allocators stay off the system heap.
 * Regions are read out with regionsOf and compared as plain pairs.
 */
#include "SampleManagement/CombiningRegions.h"
#include "SampleManagement/SampleBuffer.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

using namespace Vesk::Audio;

namespace
{
struct AllocationCounts
{
    int allocations = 0;
    int deallocations = 0;
};

// Counts the allocations of every allocator rebound from it.
template <class T>
struct CountingAllocator
{
    using value_type = T;
    // Points outside the allocator because containers copy it; the counts must therefore outlive
    // the containers that use them.
    AllocationCounts* counts;

    explicit CountingAllocator(AllocationCounts* c) noexcept : counts(c) {}
    // Containers allocate their own node types through a rebound allocator. Handing on the pointer
    // makes those allocations count in the same place.
    template <class U>
    CountingAllocator(const CountingAllocator<U>& other) noexcept : counts(other.counts)
    {
    }
    T* allocate(std::size_t n)
    {
        ++counts->allocations;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        ++counts->deallocations;
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CountingAllocator<U>& other) const noexcept
    {
        return counts == other.counts;
    }
};

using Regions = std::vector<std::pair<std::uint64_t, std::uint64_t>>; // [start, end)

// The set is keyed by a region's exclusive end and keeps the start in the value, so the two are
// swapped here. Results come in ascending order.
template <class Set>
Regions regionsOf(const Set& set)
{
    Regions out;
    for (const auto& [end, fragment] : set)
        out.emplace_back(fragment.start, end);
    return out;
}

// Starts at 1, so a sample left at zero by a faulty copy can't match.
std::vector<float> ramp(std::size_t n)
{
    std::vector<float> values(n);
    std::iota(values.begin(), values.end(), 1.0f);
    return values;
}
} // namespace

TEST(CombiningRegions, mergesOverlappingAndTouchingRegions)
{
    struct Case
    {
        const char* name;
        Regions before;
        // Unlike the [start, end) pairs around it: {5, 20} means the frames [5, 25), which overlap
        // both [0, 10) and [20, 30) and join them into [0, 30). In the last case the end would
        // wrap past 2^64 and is clamped to 2^64 - 1.
        std::pair<std::uint64_t, std::uint64_t> added; // offset, length
        Regions after;
    };
    const Case cases[] = {
        {"touching at the end", {{0, 10}}, {10, 10}, {{0, 20}}},
        {"bridging two", {{0, 10}, {20, 30}}, {5, 20}, {{0, 30}}},
        {"in a gap", {{0, 10}, {20, 30}}, {12, 3}, {{0, 10}, {12, 15}, {20, 30}}},
        {"inside", {{0, 30}}, {5, 5}, {{0, 30}}},
        {"equal", {{0, 30}}, {0, 30}, {{0, 30}}},
        {"length 0", {{0, 10}}, {5, 0}, {{0, 10}}},
        {"length 0 in a gap", {{0, 10}}, {20, 0}, {{0, 10}}},
        {"touching at the start", {{10, 20}}, {0, 10}, {{0, 20}}},
        {"touching both", {{0, 10}, {20, 30}}, {10, 10}, {{0, 30}}},
        {"one-frame gaps", {{0, 10}, {21, 30}}, {11, 9}, {{0, 10}, {11, 20}, {21, 30}}},
        {"spanning many", {{5, 6}, {8, 9}, {12, 20}, {40, 50}}, {0, 30}, {{0, 30}, {40, 50}}},
        {"before all", {{20, 30}}, {0, 10}, {{0, 10}, {20, 30}}},
        {"after all", {{0, 10}}, {20, 10}, {{0, 10}, {20, 30}}},
        {"extending an end", {{0, 10}, {20, 30}}, {25, 10}, {{0, 10}, {20, 35}}},
        {"into the empty set", {}, {7, 3}, {{7, 10}}},
        {"past the last frame number", {}, {~0ull - 5, 100}, {{~0ull - 5, ~0ull}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CombiningRegions<std::allocator<float>> set;
        for (const auto& [start, end] : c.before)
            set.addRegion(start, end - start);
        // Checks the case itself: starting regions that touched would already have merged here.
        ASSERT_EQ(regionsOf(set), c.before);
        set.addRegion(c.added.first, c.added.second);
        EXPECT_EQ(regionsOf(set), c.after);
    }
}

// Random additions agree with a brute-force set of covered frames: the
// regions are exactly its maximal runs.
TEST(CombiningRegions, equalsTheRunsOfTheCoveredFrames)
{
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round)
    {
        CombiningRegions<std::allocator<float>> set;
        // Offsets reach 279 and lengths 19, so no region ends beyond 298. A length of 0 marks
        // nothing and must leave the set as it was.
        std::vector<bool> covered(300, false);
        for (int k = 0; k < 12; ++k)
        {
            const std::uint64_t offset = random() % 280;
            const std::uint64_t length = random() % 20;
            set.addRegion(offset, length);
            for (std::uint64_t f = offset; f < offset + length; ++f)
                covered[f] = true;

            Regions runs;
            // A run begins at a covered frame whose predecessor is not covered; the loop after
            // this one moves each end to the first uncovered frame. [0, 10) and [10, 20) form one
            // run, so touching regions have to merge.
            for (std::uint64_t f = 0; f < covered.size(); ++f)
                if (covered[f] && (f == 0 || !covered[f - 1]))
                    runs.emplace_back(f, f);
            for (auto& [start, end] : runs)
                for (end = start; end < covered.size() && covered[end]; ++end)
                {
                }
            ASSERT_EQ(regionsOf(set), runs);
        }
    }
}

TEST(CombiningRegions, allocatesItsNodesThroughTheAllocator)
{
    AllocationCounts counts;
    {
        CombiningRegions<CountingAllocator<float>> set{CountingAllocator<float>(&counts)};
        set.addRegion(0, 10);
        set.addRegion(20, 10);
        set.addRegion(5, 20);
        EXPECT_EQ(set.size(), 1u);
        // One node for each addition, even the third, whose [5, 25) then joins its neighbours into
        // [0, 30).
        EXPECT_EQ(counts.allocations, 3);
    }
    EXPECT_EQ(counts.deallocations, counts.allocations);
}

TEST(SampleBuffer, allocatesAlignedStorageAndCopiesViews)
{
    // With three channels the small counts give sizes that are no multiple of 16 bytes, such as 12
    // for one frame.
    for (const std::uint64_t frames : {1u, 3u, 7u, 100u})
    {
        const SampleBuffer<> buffer(frames, DynamicChannelsTag{3});
        EXPECT_EQ(buffer.frames(), frames);
        EXPECT_EQ(buffer.channels(), 3u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data().get()) % 16, 0u);
    }

    const std::vector<float> samples = ramp(10);
    const auto copy = SampleBuffer<>::copyFromView({DynamicChannelsTag{2}, 5, samples.data()});
    EXPECT_EQ(copy.frames(), 5u);
    EXPECT_EQ(copy.channels(), 2u);
    EXPECT_EQ(std::vector<float>(copy.data().get(), copy.data().get() + 10), samples);

    // A null pointer is allowed with 0 frames, and the channel count survives.
    const auto none = SampleBuffer<>::copyFromView({DynamicChannelsTag{2}, 0, nullptr});
    EXPECT_EQ(none.frames(), 0u);
    EXPECT_EQ(none.channels(), 2u);
}

TEST(SampleBuffer, copiesWithFramesAlignedToTheEnd)
{
    const std::vector<float> samples = ramp(8); // 4 stereo frames: 1 2 | 3 4 | 5 6 | 7 8
    const auto buffer = SampleBuffer<>::copyFromView({DynamicChannelsTag{2}, 4, samples.data()});

    const auto full = buffer.raw_copy_extend_or_truncate_front();
    EXPECT_EQ(std::vector<float>(full.get(), full.get() + 8), samples);
    EXPECT_NE(full.get(), buffer.data().get());

    // No frames means a null pointer, not an empty allocation.
    EXPECT_EQ(buffer.raw_copy_extend_or_truncate_front(0), nullptr);

    // Six frames from four: the two extra frames, 4 floats, come first, so the samples start at
    // float 4. The content of the extra frames is not checked.
    const auto longer = buffer.raw_copy_extend_or_truncate_front(6);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(longer.get()) % 16, 0u);
    EXPECT_EQ(std::vector<float>(longer.get() + 4, longer.get() + 12), samples);

    const auto shorter = buffer.raw_copy_extend_or_truncate_front(1);
    EXPECT_EQ(std::vector<float>(shorter.get(), shorter.get() + 2), (std::vector<float>{7, 8}));
    EXPECT_EQ(std::vector<float>(buffer.data().get(), buffer.data().get() + 8), samples); // unchanged
}

TEST(SampleBuffer, windowKeepsTheWholeStorageAlive)
{
    AllocationCounts counts;
    const CountingAllocator<float> allocator(&counts);
    SampleBuffer<CountingAllocator<float>> window;
    {
        SampleBuffer<CountingAllocator<float>> buffer(100, DynamicChannelsTag{2}, allocator);
        for (std::uint64_t i = 0; i < 200; ++i)
            buffer.data()[i] = static_cast<float>(i);
        window = buffer.window(10, 5);
        // The window took a reference to the storage, not a copy.
        EXPECT_EQ(counts.allocations, 1);
    }
    EXPECT_EQ(counts.deallocations, 0);
    EXPECT_EQ(window.frames(), 5u);
    EXPECT_EQ(window.channels(), 2u);
    // Frame 10 of two channels starts at float 20; the window's frame 4, channel 1, is (10 + 4) *
    // 2 + 1 = 29.
    EXPECT_EQ(window.view()(0, 0), 20.0f);
    EXPECT_EQ(window.view()(4, 1), 29.0f);
    EXPECT_EQ(window.window(3, 100).frames(), 2u); // clamped to what exists
    window = {};
    EXPECT_EQ(counts.deallocations, 1);
}

TEST(SampleFragment, holdsNothingPendingOrSharedBuffer)
{
    const SampleFragment<> none;
    EXPECT_FALSE(none.isPending());
    EXPECT_EQ(none.buffer(), nullptr);

    // Neither an empty nor a pending fragment has a buffer, so only isPending() tells them apart.
    const SampleFragment<> pending(SampleFragment<>::PendingLoad);
    EXPECT_TRUE(pending.isPending());
    EXPECT_EQ(pending.buffer(), nullptr);

    auto buffer = makeSharedSampleBuffer(SampleBuffer<>(4, DynamicChannelsTag{1}));
    const SampleFragment<> loaded(buffer, /*preload=*/true);
    const SampleFragment<> copy = loaded;
    EXPECT_TRUE(copy.isPreload);
    EXPECT_EQ(copy.buffer(), buffer.get());
    // Held by the local pointer, the fragment and its copy.
    EXPECT_EQ(buffer.use_count(), 3);
}

// The audio thread may release the last reference to any of these: it goes
// to the real-time allocator, never the system heap.
TEST(SampleFragment, releasingTheLastReferenceAvoidsTheSystemHeap)
{
    // Without the trap the counts below would stay 0 whatever the code did.
    ASSERT_TRUE(Morvel::Testing::allocationTrapInstalled());
    std::optional<SampleFragment<>> fragment;
    std::optional<SampleBuffer<>> window;
    std::optional<CombiningRegions<>> regions;
    {
        Morvel::Testing::NoAllocationGuard guard;
        auto buffer = makeSharedSampleBuffer(SampleBuffer<>(4096, DynamicChannelsTag{2}));
        window = buffer->window(100, 200);
        // Gives up the local reference, so the fragment and the window are the last holders when
        // they are reset under the second guard.
        fragment.emplace(std::move(buffer));
        regions.emplace();
        regions->addRegion(0, 10);
        regions->addRegion(20, 10);
        EXPECT_EQ(guard.allocations(), 0u);
    }
    Morvel::Testing::NoAllocationGuard guard;
    fragment.reset();
    window.reset();
    regions.reset();
    EXPECT_EQ(guard.deallocations(), 0u);
}
