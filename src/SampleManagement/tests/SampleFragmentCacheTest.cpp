/*
 * Checks how a sample fragment cache merges, reads, copies and survives failed allocations, and
 * how a mutable sample buffer grows. Table-driven tests play short lists of operations into a
 * cache and compare the resulting intervals. Two randomized tests apply the same operations to the
 * cache and to a plain per-frame model, then compare reads after each step. The invariant check
 * walks the cache's map, whose key is an entry's exclusive end frame and whose value holds its
 * start and payload. The allocation failure test steers its allocator through counters that all
 * instances share, so it has to reset them itself.
 */
#include "SampleManagement/SampleFragmentCache.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace Vesk::Audio
{
namespace
{
// An allocator that can be told to fail after a number of allocations.
inline long allocationsLeft = -1; // -1: never fail
// Counts successful allocations only, since a refused one throws before reaching the increment. A
// test sets it to 0 before the call it wants to measure.
inline long allocationsMade = 0;

// Keeps no state of its own: the limit and the count are globals, so copies and rebound instances
// for other types draw on the same budget.
template <class T>
struct FailingAllocator
{
    using value_type = T;
    FailingAllocator() noexcept = default;
    template <class U>
    FailingAllocator(const FailingAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        // The budget stays at 0 once used up, so later allocations fail as well until a test sets
        // it back to -1. With a budget of 2, two allocations succeed and the third and all after
        // it throw.
        if (allocationsLeft == 0)
            throw std::bad_alloc();
        if (allocationsLeft > 0)
            --allocationsLeft;
        ++allocationsMade;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    // Memory obtained through one instance may be released through any other, because both forward
    // to std::allocator and differ in nothing.
    template <class U>
    bool operator==(const FailingAllocator<U>&) const noexcept
    {
        return true;
    }
};

using RtCache = SampleFragmentCache<DynamicChannelsTag, Memory::private_detail::RtAllocator<float>, 128>;
using TestCache = SampleFragmentCache<DynamicChannelsTag, FailingAllocator<float>, 128>;

// A loaded fragment whose frame f, channel c holds seed + f + c / 4.
template <class Cache>
typename Cache::Fragment_t loaded(std::uint64_t frames, std::uint64_t channels, float seed, bool preload = false)
{
    using Buffer = typename Cache::Buffer;
    Buffer buffer(frames, DynamicChannelsTag{channels});
    // With seed 5000, frame 2 of channel 1 holds 5002.25. Such quarter steps are exact in a float
    // at the sizes used here, so tests can compare samples for equality.
    for (std::uint64_t f = 0; f < frames; ++f)
        for (std::uint64_t c = 0; c < channels; ++c)
            buffer.data()[f * channels + c] = seed + static_cast<float>(f) + static_cast<float>(c) / 4.0f;
    return typename Cache::Fragment_t(makeSharedSampleBuffer(std::move(buffer)), preload);
}

// Entries never overlap, have frames, and a loaded entry's buffer holds
// exactly its frames in the cache's channel count.
template <class Cache>
::testing::AssertionResult invariantsHold(const Cache& cache)
{
    // Carries the end of the entry before. An entry may start exactly there, as touching entries
    // are allowed, but not earlier.
    std::uint64_t previousEnd = 0;
    for (const auto& [end, entry] : cache)
    {
        if (entry.start >= end || entry.start < previousEnd)
            return ::testing::AssertionFailure() << "entry [" << entry.start << ", " << end << ") overlaps or is empty";
        previousEnd = end;
        if (const auto* buffer = entry.payload.buffer())
        {
            // A buffer longer or shorter than its interval would put samples at wrong frames or
            // let a read run past them, so the two lengths must match exactly.
            if (buffer->frames() != end - entry.start || buffer->channels() != cache.channels())
                return ::testing::AssertionFailure() << "entry [" << entry.start << ", " << end << ") has "
                                                     << buffer->frames() << " frames";
        }
        else if (!entry.payload.isPending())
        {
            return ::testing::AssertionFailure() << "entry [" << entry.start << ", " << end << ") holds nothing";
        }
    }
    // The bounds kept beside the map.
    const std::uint64_t firstEnd = cache.empty() ? std::numeric_limits<std::uint64_t>::max() : cache.begin()->first;
    // The map is ordered by end frame and entries do not overlap, so the last entry also has the
    // largest start. An empty cache must report the largest 64-bit value as its first end and 0 as
    // its last start.
    const std::uint64_t lastStart = cache.empty() ? 0 : std::prev(cache.end())->second.start;
    if (cache.firstEnd() != firstEnd || cache.lastStart() != lastStart)
        return ::testing::AssertionFailure() << "bounds " << cache.firstEnd() << ", " << cache.lastStart()
                                             << " instead of " << firstEnd << ", " << lastStart;
    return ::testing::AssertionSuccess();
}

// An expected or observed entry as the half-open range [start, end). The flags default to false,
// so a table row for an ordinary loaded entry needs just two numbers.
struct Span
{
    std::uint64_t start;
    std::uint64_t end;
    bool pending = false;
    bool preload = false;
    friend bool operator==(const Span&, const Span&) = default;
};

// Lets GoogleTest print readable intervals when a comparison of span lists fails, instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Span& s)
{
    return out << "[" << s.start << ", " << s.end << ")" << (s.pending ? " pending" : "") << (s.preload ? " preload" : "");
}

// Flattens the cache into a list in frame order. Sample values and buffer identity are left out,
// so tests that depend on them compare buffers separately.
template <class Cache>
std::vector<Span> spans(const Cache& cache)
{
    std::vector<Span> out;
    for (const auto& [end, entry] : cache)
        out.push_back({entry.start, end, entry.payload.isPending(), entry.payload.isPreload});
    return out;
}

// One step of a table row. The preload flag has an effect on deliveries only; a pending mark
// ignores it.
struct Op
{
    enum Kind
    {
        Deliver,
        Pending,
    } kind;
    std::uint64_t start;
    std::uint64_t frames;
    bool preload = false;
};

// A delivery replaces the frames it covers, and what sticks out of an older loaded entry is a
// remnant. A remnant below 128 frames is merged with the delivery into one buffer; from 128 on it
// stays an entry of its own. Delivering [100, 900) over [0, 1000) leaves 100 frames on both sides,
// hence a single entry, while [200, 800) leaves 200 on both sides, hence three. Pending remnants
// have no samples to merge and stay separate even at 10 frames.
TEST(SampleFragmentCache, AddFragmentFollowsTheMergeRule)
{
    struct Row
    {
        const char* name;
        std::vector<Op> ops;
        std::vector<Span> expected;
    };
    // In the last row, marking [150, 250) does nothing because it touches loaded frames, even
    // though half of it is free. The mark at 9950 is cut to the total of 10000, whereas a delivery
    // keeps its full length past that point.
    const std::vector<Row> rows = {
        {"touching fragments stay apart", {{Op::Deliver, 0, 100}, {Op::Deliver, 100, 100}}, {{0, 100}, {100, 200}}},
        {"a long left remnant stays its own entry",
         {{Op::Deliver, 0, 1000}, {Op::Deliver, 900, 300}},
         {{0, 900}, {900, 1200}}},
        {"a short left remnant merges", {{Op::Deliver, 0, 1000}, {Op::Deliver, 50, 950}}, {{0, 1000}}},
        {"a left remnant of 127 frames merges", {{Op::Deliver, 0, 1000}, {Op::Deliver, 127, 873}}, {{0, 1000}}},
        {"a left remnant of 128 frames stays", {{Op::Deliver, 0, 1000}, {Op::Deliver, 128, 872}}, {{0, 128}, {128, 1000}}},
        {"short remnants on both sides merge into one",
         {{Op::Deliver, 0, 1000}, {Op::Deliver, 100, 800}},
         {{0, 1000}}},
        {"long remnants on both sides stay",
         {{Op::Deliver, 0, 1000}, {Op::Deliver, 200, 600}},
         {{0, 200}, {200, 800}, {800, 1000}}},
        {"a delivery covering several entries replaces them",
         {{Op::Deliver, 0, 300}, {Op::Deliver, 300, 300}, {Op::Deliver, 600, 300}, {Op::Deliver, 0, 900}},
         {{0, 900}}},
        {"a delivery inside a pending span keeps both remnants pending",
         {{Op::Pending, 0, 8192}, {Op::Deliver, 0, 4096}},
         {{0, 4096}, {4096, 8192, true}}},
        {"a short pending remnant stays pending", {{Op::Pending, 0, 1000}, {Op::Deliver, 10, 980}},
         {{0, 10, true}, {10, 990}, {990, 1000, true}}},
        {"a preload into free frames keeps its flag", {{Op::Deliver, 0, 100, true}}, {{0, 100, false, true}}},
        {"a preload overlapping a pending span is dropped",
         {{Op::Pending, 0, 1000}, {Op::Deliver, 500, 100, true}},
         {{0, 1000, true}}},
        {"a delivery replaces a pending span", {{Op::Pending, 0, 1000}, {Op::Deliver, 0, 1000}}, {{0, 1000}}},
        {"a preload overlapping loaded frames is dropped",
         {{Op::Deliver, 0, 100}, {Op::Deliver, 50, 100, true}},
         {{0, 100}}},
        {"a delivery at the sample's end is ignored", {{Op::Deliver, 10000, 10}}, {}},
        {"a delivery of 0 frames is ignored", {{Op::Deliver, 0, 0}}, {}},
        {"a delivery may reach past the end", {{Op::Deliver, 9990, 20}}, {{9990, 10010}}},
        {"pending marks only free frames",
         {{Op::Deliver, 100, 100}, {Op::Pending, 150, 100}, {Op::Pending, 200, 100}, {Op::Pending, 9950, 100}},
         {{100, 200}, {200, 300, true}, {9950, 10000, true}}},
    };
    for (const Row& row : rows)
    {
        RtCache cache(DynamicChannelsTag{1}, 10000);
        float seed = 0.0f;
        for (const Op& op : row.ops)
        {
            // The seed rises by more than any delivery's length, so no two deliveries of a row
            // contain the same sample value.
            if (op.kind == Op::Pending)
                cache.markPending(op.start, op.frames);
            else
                cache.addFragment(op.start, loaded<RtCache>(op.frames, 1, seed += 10000.0f, op.preload));
        }
        EXPECT_EQ(spans(cache), row.expected) << row.name;
        EXPECT_TRUE(invariantsHold(cache)) << row.name;
    }
}

TEST(SampleFragmentCache, RemnantsAreCopiesAndDeliveriesAreShared)
{
    RtCache cache(DynamicChannelsTag{2}, 10000);
    const auto old = loaded<RtCache>(1000, 2, 0.0f);
    // Nothing overlaps this delivery, so the cache can keep the given buffer, which the pointer
    // comparison below proves.
    cache.addFragment(0, old);
    EXPECT_EQ(cache.begin()->second.payload.buffer(), old.buffer()) << "an uncombined delivery is shared";
    const auto fresh = loaded<RtCache>(300, 2, 5000.0f);
    cache.addFragment(900, fresh);
    ASSERT_EQ(cache.size(), 2u);
    const auto* remnant = cache.begin()->second.payload.buffer();
    // The local fragment keeps the old buffer alive, so a different address means the 900
    // remaining frames were really copied and not merely viewed. The remnant therefore does not
    // hold on to the full 1000-frame buffer.
    EXPECT_NE(remnant->data().get(), old.buffer()->data().get());
    EXPECT_EQ(std::memcmp(remnant->data().get(), old.buffer()->data().get(), 900 * 2 * sizeof(float)), 0);
    EXPECT_EQ(std::next(cache.begin())->second.payload.buffer(), fresh.buffer());
}

TEST(SampleFragmentCache, ReadsCopyAcrossSeamsAndStopAtGapsAndPendingSpans)
{
    RtCache cache(DynamicChannelsTag{2}, 10000);
    cache.addFragment(0, loaded<RtCache>(100, 2, 0.0f));
    cache.addFragment(100, loaded<RtCache>(100, 2, 1000.0f));
    cache.markPending(300, 100);

    // The value 7 occurs in no expected result, which separates samples the read set to silence
    // from samples it never touched.
    std::vector<float> out(200, 7.0f);
    // Covers frames 50 to 149, across the seam at 100. The last sample is frame 149 of channel 1,
    // which is 1000 + 49 + 0.25.
    EXPECT_EQ(cache.readSamples(50, InterleavedStaticBufferView<float, 2>(100, out.data())), 100u);
    EXPECT_EQ(out[0], 50.0f);
    EXPECT_EQ(out[2 * 50], 1000.0f) << "frame 100 comes from the second entry";
    EXPECT_EQ(out[2 * 99 + 1], 1049.25f);

    std::fill(out.begin(), out.end(), 7.0f);
    EXPECT_EQ(cache.readSamples(150, InterleavedStaticBufferView<float, 2>(100, out.data())), 50u) << "a gap at 200";
    // The 50 frames read take up 100 interleaved samples, so silence has to begin at index 100.
    EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](float v) { return v == 0.0f; }));

    std::fill(out.begin(), out.end(), 7.0f);
    EXPECT_EQ(cache.readSamples(320, InterleavedStaticBufferView<float, 2>(100, out.data())), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) << "pending is silence";

    std::fill(out.begin(), out.end(), 7.0f);
    // A view with the wrong channel count is refused outright: the result is 0 and the output is
    // not even silenced, unlike a read that meets a gap.
    EXPECT_EQ(cache.readSamples(0, InterleavedStaticBufferView<float, 1>(100, out.data())), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; })) << "wrong channel count";
    EXPECT_EQ(cache.readSamples(0, InterleavedStaticBufferView<float, 2>(0, out.data())), 0u);
}

// Tries both paths, a delivery overlapping an entry and one into free frames. Neither may leave a
// trace.
TEST(SampleFragmentCache, IgnoresABufferOfAnotherChannelCount)
{
    RtCache cache(DynamicChannelsTag{1}, 10000);
    cache.addFragment(0, loaded<RtCache>(100, 1, 0.0f));
    cache.addFragment(50, loaded<RtCache>(100, 2, 0.0f)); // would be read past its end as mono
    cache.addFragment(500, loaded<RtCache>(100, 2, 0.0f));
    EXPECT_EQ(spans(cache), (std::vector<Span>{{0, 100}}));
}

// The reference: one state per frame, overwritten by each delivery.
struct FrameModel
{
    // Merging and splitting entries never changes these states, so the model can ignore the
    // cache's layout and still predict what a read returns.
    enum State : std::uint8_t
    {
        Absent,
        Pending,
        Loaded,
    };
    FrameModel(std::uint64_t channels, std::uint64_t total)
        : channels(channels), total(total), state(total + 1024, Absent), values((total + 1024) * channels)
    {
    }

    // Expects a loaded fragment, since its buffer is used without a check. An ordinary delivery
    // overwrites whatever is there; a preload is all or nothing.
    void deliver(std::uint64_t a, const RtCache::Fragment_t& f)
    {
        const auto* buffer = f.buffer();
        if (a >= total || buffer->frames() == 0)
            return;
        const std::uint64_t e = a + buffer->frames();
        // The whole range is tested before the first write, so a preload that meets one loaded or
        // pending frame leaves the model unchanged.
        if (f.isPreload)
            for (std::uint64_t k = a; k < e; ++k)
                if (state[k] != Absent)
                    return;
        for (std::uint64_t k = a; k < e; ++k)
        {
            state[k] = Loaded;
            for (std::uint64_t c = 0; c < channels; ++c)
                values[k * channels + c] = buffer->data()[(k - a) * channels + c];
        }
    }
    // Returns true only if the whole range, cut at the total, was free. With a total of 3000,
    // marking 50 frames from 2990 affects 2990 to 2999.
    bool pend(std::uint64_t a, std::uint64_t n)
    {
        if (a >= total || n == 0)
            return false;
        const std::uint64_t e = std::min(a + n, total);
        for (std::uint64_t k = a; k < e; ++k)
            if (state[k] != Absent)
                return false;
        std::fill(state.begin() + static_cast<std::ptrdiff_t>(a), state.begin() + static_cast<std::ptrdiff_t>(e),
                  Pending);
        return true;
    }
    // Copies up to the first frame that is not loaded, silences the rest of the output and returns
    // the number of frames copied. The output must have room for the requested frames.
    std::uint64_t read(std::uint64_t s, std::vector<float>& out, std::uint64_t frames) const
    {
        std::uint64_t k = 0;
        for (; k < frames && s + k < state.size() && state[s + k] == Loaded; ++k)
            for (std::uint64_t c = 0; c < channels; ++c)
                out[k * channels + c] = values[(s + k) * channels + c];
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(k * channels), out.end(), 0.0f);
        return k;
    }

    std::uint64_t channels;
    std::uint64_t total;
    std::vector<State> state;
    // Interleaved samples, meaningful only where the state is Loaded. Values left behind by an
    // erased entry are harmless because reads look at the state first.
    std::vector<float> values;
};

TEST(SampleFragmentCache, AgreesWithAPerFrameModelOnRandomDeliveries)
{
    // A fixed seed makes each run perform the same operations, so the round and step in a failure
    // message are enough to reproduce it.
    std::mt19937_64 random(20261226);
    // Lengths gather around 128 to produce remnants on both sides of the merge limit.
    const std::vector<std::uint64_t> lengths = {1, 2, 50, 126, 127, 128, 129, 255, 256, 400, 1000};
    for (int round = 0; round < 40; ++round)
    {
        const std::uint64_t channels = round % 2 + 1;
        const std::uint64_t total = 3000;
        RtCache cache(DynamicChannelsTag{channels}, total);
        FrameModel model(channels, total);
        float seed = 0.0f;
        for (int step = 0; step < 60; ++step)
        {
            // Starts reach up to 49 frames beyond the total, so deliveries and marks that must be
            // ignored occur too.
            const std::uint64_t start = random() % (total + 50);
            const std::uint64_t length = lengths[random() % lengths.size()];
            if (random() % 5 == 0)
            {
                EXPECT_EQ(cache.markPending(start, length), model.pend(start, length));
            }
            else
            {
                // Seeds are 4096 apart and fragments at most 1000 frames long, so a sample from an
                // outdated delivery cannot pass for the current one.
                const auto fragment = loaded<RtCache>(length, channels, seed += 4096.0f, random() % 4 == 0);
                cache.addFragment(start, fragment);
                model.deliver(start, fragment);
            }
            ASSERT_TRUE(invariantsHold(cache)) << "round " << round << " step " << step;

            const std::uint64_t from = random() % total;
            const std::uint64_t frames = 1 + random() % 700;
            std::vector<float> got(frames * channels, 7.0f);
            std::vector<float> want(frames * channels);
            // The view takes its channel count as a template argument, so the run-time count has
            // to choose between two calls.
            const std::uint64_t count =
                channels == 1 ? cache.readSamples(from, InterleavedStaticBufferView<float, 1>(frames, got.data()))
                              : cache.readSamples(from, InterleavedStaticBufferView<float, 2>(frames, got.data()));
            ASSERT_EQ(count, model.read(from, want, frames)) << "round " << round << " step " << step;
            ASSERT_EQ(got, want) << "round " << round << " step " << step;

            // The lookup without copying sees the same first frames.
            const auto span = cache.framesAt(from);
            ASSERT_EQ(span.frames > 0, count > 0);
            ASSERT_LE(std::min(span.frames, count), count);
            if (span.frames > 0)
            {
                // The lookup takes no length, so its run may be longer than the read asked for, or
                // shorter than what the read gathered. Only the frames common to both are
                // compared.
                ASSERT_EQ(std::memcmp(span.data, got.data(), std::min(span.frames, count) * channels * sizeof(float)), 0);
            }
        }
    }
}

// A reader moving forward as a voice does (its reads continue where the last
// one ended and so go through the read window), with deliveries over the
// frames it reads, pending marks, erased entries, hints, and copies and moves
// of a cache whose window is open, checked against the per-frame model; and
// the gap search against the model's first uncovered frame.
TEST(SampleFragmentCache, SequentialReadsAndGapSearchesAgreeWithTheModelAsTheCacheChanges)
{
    std::mt19937_64 random(20261227);
    const std::vector<std::uint64_t> lengths = {1, 50, 127, 128, 300, 1000, 2500};
    for (int round = 0; round < 30; ++round)
    {
        const std::uint64_t channels = round % 2 + 1;
        const std::uint64_t total = 20000;
        RtCache cache(DynamicChannelsTag{channels}, total);
        FrameModel model(channels, total);
        float seed = 0.0f;
        std::uint64_t position = 0;
        // Gives both sides the same fragment with fresh values, so a read that still uses a
        // replaced buffer shows up as a difference.
        const auto deliver = [&](std::uint64_t start, std::uint64_t length, bool preload) {
            const auto fragment = loaded<RtCache>(length, channels, seed += 4096.0f, preload);
            cache.addFragment(start, fragment);
            model.deliver(start, fragment);
        };
        deliver(0, 3000, false);
        for (int step = 0; step < 300; ++step)
        {
            const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
            const std::uint64_t near = position + random() % 1500;
            // Cases 6 and 7 change nothing, which lets some reads follow one another on an
            // unchanged cache.
            switch (random() % 8)
            {
            case 0: // over the frames being read, or just ahead of them
            // Starts up to 200 frames behind the reader. Taking the smaller of position and 200
            // keeps the unsigned subtraction from wrapping: at position 50 with a random 10, the
            // start is 50 + 10 - 50 = 10.
            case 1: deliver(position + random() % 400 - std::min<std::uint64_t>(position, 200),
                            lengths[random() % lengths.size()], random() % 6 == 0); break;
            case 2:
            {
                const std::uint64_t length = 1 + random() % 600;
                EXPECT_EQ(cache.markPending(near, length), model.pend(near, length)) << where;
                break;
            }
            case 3:
                if (!cache.empty())
                {
                    // Erase a random entry: its frames become absent.
                    auto entry = cache.begin();
                    std::advance(entry, static_cast<std::ptrdiff_t>(random() % cache.size()));
                    // The model is cleared before the erase, while the iterator can still supply
                    // the entry's bounds.
                    std::fill(model.state.begin() + static_cast<std::ptrdiff_t>(entry->second.start),
                              model.state.begin() + static_cast<std::ptrdiff_t>(entry->first), FrameModel::Absent);
                    cache.erase(entry);
                }
                break;
            // The model has no counterpart, because a hint may change how frames are found but not
            // which frames a read returns.
            case 4: cache.prefetch(position + random() % 300, random() % 3000); break;
            case 5:
            {
                RtCache copy = cache;
                // The two branches differ in value category, so the conditional yields a
                // temporary, built by copying or by moving, and the cache is assigned from that.
                // Later reads must not depend on anything that belonged to the replaced cache.
                cache = random() % 2 == 0 ? copy : std::move(copy);
                break;
            }
            default: break;
            }
            ASSERT_TRUE(invariantsHold(cache)) << where;

            const std::uint64_t frames = 1 + random() % 400;
            std::vector<float> got(frames * channels, 7.0f);
            std::vector<float> want(frames * channels);
            const std::uint64_t count =
                channels == 1 ? cache.readSamples(position, InterleavedStaticBufferView<float, 1>(frames, got.data()))
                              : cache.readSamples(position, InterleavedStaticBufferView<float, 2>(frames, got.data()));
            ASSERT_EQ(count, model.read(position, want, frames)) << where;
            ASSERT_EQ(got, want) << where;

            std::uint64_t firstGap = position;
            // Pending frames count as covered here, although a read stops at them. If frames are
            // loaded up to 900 and pending up to 1000, a search from 800 to 1200 gives 1000.
            while (firstGap < near && model.state[firstGap] != FrameModel::Absent)
                ++firstGap;
            ASSERT_EQ(cache.coveredUntil(position, near), std::min(firstGap, near)) << where << " [" << position
                                                                                     << ", " << near << ")";
            // Mostly forward by what was read, sometimes back to a loop start.
            position = random() % 25 == 0 ? random() % 2000 : std::min(total - 1, position + count + random() % 3);
        }
    }
}

// Runs each delivery once to count its allocations, then repeats it from the same starting state
// with a failure at each of those points in turn.
TEST(SampleFragmentCache, AFailedAllocationLeavesTheCacheAsItWas)
{
    struct Row
    {
        const char* name;
        std::vector<Op> before;
        Op delivery;
    };
    const std::vector<Row> rows = {
        {"into free frames", {}, {Op::Deliver, 0, 100}},
        {"merging short remnants on both sides", {{Op::Deliver, 0, 1000}}, {Op::Deliver, 100, 800}},
        {"keeping long remnants on both sides", {{Op::Deliver, 0, 1000}}, {Op::Deliver, 200, 600}},
        {"into a pending span", {{Op::Pending, 0, 1000}}, {Op::Deliver, 300, 300}},
        {"over several entries", {{Op::Deliver, 0, 300}, {Op::Pending, 300, 300}, {Op::Deliver, 600, 300}},
         {Op::Deliver, 150, 500}},
    };
    for (const Row& row : rows)
    {
        TestCache original(DynamicChannelsTag{2}, 10000);
        for (const Op& op : row.before)
            op.kind == Op::Pending ? void(original.markPending(op.start, op.frames))
                                   : original.addFragment(op.start, loaded<TestCache>(op.frames, 2, 1.0f));
        // Built before the count starts, so its own allocations are not among the failure points.
        const auto fragment = loaded<TestCache>(row.delivery.frames, 2, 9000.0f);

        TestCache counting = original;
        allocationsMade = 0;
        counting.addFragment(row.delivery.start, fragment);
        const long points = allocationsMade;
        // With no allocations the loop below would not run and the row would pass without testing
        // anything.
        ASSERT_GT(points, 0) << row.name;
        for (long failAt = 0; failAt < points; ++failAt)
        {
            TestCache cache = original;
            // Set after the copy is made, so the failure hits the delivery. With three points, the
            // values 0, 1 and 2 fail the first, second and third allocation.
            allocationsLeft = failAt;
            cache.addFragment(row.delivery.start, fragment);
            // Lifted right after the call, as the shared budget would otherwise make later cache
            // work fail.
            allocationsLeft = -1;
            ASSERT_EQ(spans(cache), spans(original)) << row.name << ", allocation " << failAt;
            // The equal span lists asserted above guarantee equal entry counts, so both iterators
            // end together. Comparing pointers shows that the old buffers are still in place, not
            // rebuilt with equal contents.
            auto a = cache.begin();
            for (auto b = original.begin(); b != original.end(); ++a, ++b)
                EXPECT_EQ(a->second.payload.buffer(), b->second.payload.buffer()) << row.name;
        }
    }
}

TEST(SampleFragmentCache, CopiesShareTheirBuffers)
{
    RtCache cache(DynamicChannelsTag{1}, 1000);
    cache.addFragment(0, loaded<RtCache>(100, 1, 0.0f));
    const RtCache copy = cache;
    EXPECT_EQ(copy.begin()->second.payload.buffer(), cache.begin()->second.payload.buffer());
    EXPECT_EQ(copy.channels(), 1u);
    EXPECT_EQ(copy.totalFrames(), 1000u);
}

TEST(SampleFragmentCache, AudioThreadOperationsTakeNoSystemHeap)
{
    RtCache cache(DynamicChannelsTag{2}, 100000);
    const auto first = loaded<RtCache>(1000, 2, 0.0f);
    const auto second = loaded<RtCache>(1000, 2, 5000.0f);
    std::vector<float> out(512 * 2);
    // The fragments and the output vector use the heap, so they are created before counting
    // starts.
    Morvel::Testing::NoAllocationGuard guard;
    cache.addFragment(0, first);
    cache.addFragment(950, second);   // short remnant: merged buffer
    cache.addFragment(100, second);   // long remnants: copies
    cache.markPending(5000, 1000);
    cache.readSamples(10, InterleavedStaticBufferView<float, 2>(512, out.data()));
    cache.prefetch(522, 512);
    // Starts at 522, where the read of 512 frames from 10 ended, which is what makes it a
    // continuing read.
    cache.readSamples(522, InterleavedStaticBufferView<float, 2>(512, out.data())); // through the window
    // Taken before the erase below, which removes the entry at frame 0. The pending span at 5000
    // does not extend the result because the gap at 1950 comes first.
    const std::uint64_t covered = cache.coveredUntil(0, 8000);
    // Dropping an entry inside the guarded section checks that giving up its storage does not
    // reach the system heap either.
    cache.erase(cache.begin());
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.deallocations(), 0u);
    EXPECT_EQ(covered, 1950u); // [0, 1000) and the delivery [950, 1950)
}

// The two frames of the first array are appended and the frame (5, 6) goes in front, giving 5, 6,
// 1, 2, 3, 4. The mono and the zero-frame append must change nothing, so the count stays at 3.
TEST(MutableSampleBuffer, PrependAndAppendGrowAtEitherEnd)
{
    MutableSampleBuffer<> buffer(DynamicChannelsTag{2});
    const float a[] = {1, 2, 3, 4};
    const float b[] = {5, 6};
    buffer.append({DynamicChannelsTag{2}, 2, a});
    buffer.prepend({DynamicChannelsTag{2}, 1, b});
    buffer.append({DynamicChannelsTag{1}, 2, a}); // another channel count: nothing
    buffer.append({DynamicChannelsTag{2}, 0, a});
    // Stops the test on a wrong length, since the next check reads six samples through a raw
    // pointer.
    ASSERT_EQ(buffer.frames(), 3u);
    EXPECT_EQ(std::vector<float>(buffer.buffer().data().get(), buffer.buffer().data().get() + 6),
              (std::vector<float>{5, 6, 1, 2, 3, 4}));
}
} // namespace
} // namespace Vesk::Audio
