#include "Memory/CachedTlsf.h"
#include "Memory/Tlsf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using Vesk::Memory::detail::CachedTlsf;
using Vesk::Memory::detail::Tlsf;

namespace {

// A heap over ordinary memory, with the live blocks mirrored in a shadow map
// (address -> size and fill byte) that checks everything the heap hands out.
class ShadowedHeap {
public:
    explicit ShadowedHeap(std::size_t bytes) : m_Memory(bytes / sizeof(std::max_align_t) + 1) {
        m_Heap = Tlsf::createWithPool(m_Memory.data(), bytes);
        m_Begin = reinterpret_cast<std::uintptr_t>(m_Memory.data()) + sizeof(Tlsf);
        m_End = reinterpret_cast<std::uintptr_t>(m_Memory.data()) + bytes;
    }

    Tlsf& heap() { return *m_Heap; }
    bool valid() const { return m_Heap != nullptr; }
    std::size_t liveCount() const { return m_Live.size(); }

    // Records a fresh block; checks it lies in the pool, is aligned and
    // overlaps no live block, then fills it with a pattern.
    void adopt(void* p, std::size_t size, std::size_t align) {
        auto const a = reinterpret_cast<std::uintptr_t>(p);
        ASSERT_EQ(a % align, 0u) << "alignment " << align;
        ASSERT_GE(a, m_Begin);
        ASSERT_LE(a + size, m_End);
        auto next = m_Live.lower_bound(a);
        if (next != m_Live.end()) {
            ASSERT_LE(a + size + Tlsf::allocationOverhead, next->first) << "overlaps the following block";
        }
        if (next != m_Live.begin()) {
            auto const& [pa, prev] = *std::prev(next);
            ASSERT_LE(pa + prev.size + Tlsf::allocationOverhead, a) << "overlaps the preceding block";
        }
        auto const fill = static_cast<unsigned char>(m_Fill++ | 1);
        std::memset(p, fill, size);
        m_Live[a] = {size, fill};
    }

    // Checks the block's content survived, then forgets it.
    void release(void* p, std::size_t keep) {
        auto it = m_Live.find(reinterpret_cast<std::uintptr_t>(p));
        ASSERT_NE(it, m_Live.end());
        auto const* bytes = static_cast<unsigned char const*>(p);
        std::size_t const n = std::min(keep, it->second.size);
        ASSERT_TRUE(std::all_of(bytes, bytes + n, [&](unsigned char c) { return c == it->second.fill; }))
            << "content of a live block changed";
        m_Live.erase(it);
    }

    // A null answer is only allowed when no free gap between live blocks is
    // comfortably larger than the request (the slack covers the heap's
    // rounding to its size classes and unsplit remainders).
    void checkRefusal(std::size_t size, std::size_t align) const {
        // An aligned request looks for room to move its payload up to the alignment.
        std::size_t const request = align > 8 ? std::max<std::size_t>(size, 24) + align + 32 : size;
        std::size_t const classStep = request < 256 ? 8 : std::size_t{1} << (std::bit_width(request) - 6);
        std::size_t const needed = request + classStep + 64;
        std::uintptr_t cursor = m_Begin;
        for (auto const& [a, block] : m_Live) {
            ASSERT_LT(a - cursor, needed) << "refused " << size << " with a free gap of " << a - cursor;
            cursor = a + block.size;
        }
        ASSERT_LT(m_End - cursor, needed) << "refused " << size << " with a free tail of " << m_End - cursor;
    }

    // Follows a block that realloc moved (or kept) from p to q with a new size:
    // the kept prefix must have arrived at q.
    void moved(void* p, void* q, std::size_t size, std::size_t align) {
        auto it = m_Live.find(reinterpret_cast<std::uintptr_t>(p));
        ASSERT_NE(it, m_Live.end());
        auto const [oldSize, fill] = it->second;
        m_Live.erase(it);
        auto const* bytes = static_cast<unsigned char const*>(q);
        std::size_t const n = std::min(oldSize, size);
        ASSERT_TRUE(std::all_of(bytes, bytes + n, [&](unsigned char c) { return c == fill; }))
            << "realloc lost content";
        adopt(q, size, align);
    }

    std::vector<void*> livePointers() const {
        std::vector<void*> out;
        for (auto const& [a, _] : m_Live)
            out.push_back(reinterpret_cast<void*>(a));
        return out;
    }
    std::size_t sizeOf(void* p) const { return m_Live.at(reinterpret_cast<std::uintptr_t>(p)).size; }

private:
    struct Live {
        std::size_t size;
        unsigned char fill;
    };
    std::vector<std::max_align_t> m_Memory;
    Tlsf* m_Heap = nullptr;
    std::uintptr_t m_Begin = 0, m_End = 0;
    std::map<std::uintptr_t, Live> m_Live;
    unsigned m_Fill = 0;
};

// The largest single request the heap grants right now (it must not change
// the heap: every probe is freed again).
template <typename Heap>
std::size_t largestAllocatable(Heap& heap, std::size_t upper) {
    std::size_t lo = 0, hi = upper;
    while (lo < hi) {
        std::size_t const mid = lo + (hi - lo + 1) / 2;
        if (void* p = heap.malloc(mid)) {
            heap.free(p);
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// How the soak reaches the heap: directly, or through a front cache over it.
template <typename Heap>
struct Front;
template <>
struct Front<Tlsf&> {
    static Tlsf& over(Tlsf& heap, std::size_t) { return heap; }
};
template <>
struct Front<CachedTlsf> {
    static CachedTlsf over(Tlsf& heap, std::size_t poolBytes) { return CachedTlsf(heap, poolBytes); }
};

// The same soak runs on the bare heap and through the front cache: with the
// cache in front, a refusal must still mean the pool has no room, and freeing
// everything must give back the one block of the start.
template <typename Heap>
void soakAgainstShadowModel() {
    constexpr std::size_t poolBytes = 1 << 20;
    ShadowedHeap shadow(poolBytes);
    ASSERT_TRUE(shadow.valid());
    Heap heap = Front<Heap>::over(shadow.heap(), poolBytes);
    std::size_t const largestAtStart = largestAllocatable(heap, poolBytes);
    // Requests round up to the next size class (1/32 of the power of two).
    ASSERT_GT(largestAtStart, (poolBytes - sizeof(Tlsf)) / 32 * 31);

    std::mt19937_64 rng(20261221);
    auto randomSize = [&] {
        // Log-uniform from 1 byte to 16 KiB, with the occasional huge one.
        if (rng() % 200 == 0)
            return std::size_t{200000} + rng() % 600000;
        return static_cast<std::size_t>(std::exp2(std::uniform_real_distribution<double>(0, 14)(rng)));
    };
    std::size_t refusals = 0;

    for (int step = 0; step < 60000; ++step) {
        auto const live = shadow.livePointers();
        unsigned const op = rng() % 10;
        // Lean towards allocating while the heap is empty-ish, freeing later.
        bool const grow = live.empty() || (step / 10000) % 2 == 0 ? op < 6 : op < 3;
        if (grow) {
            std::size_t const size = randomSize();
            std::size_t align = 8;
            void* p;
            if (rng() % 3 == 0) {
                align = std::size_t{1} << (rng() % 13);
                p = heap.memalign(align, size);
            } else {
                p = heap.malloc(size);
            }
            if (p == nullptr) {
                ++refusals;
                shadow.checkRefusal(size, std::max<std::size_t>(align, 8));
            } else {
                shadow.adopt(p, size, std::max<std::size_t>(align, 8));
            }
        } else if (op < 8 || live.empty()) {
            if (!live.empty()) {
                void* p = live[rng() % live.size()];
                shadow.release(p, SIZE_MAX);
                heap.free(p);
            }
        } else {
            void* p = live[rng() % live.size()];
            std::size_t const oldSize = shadow.sizeOf(p);
            std::size_t const size = rng() % 2 ? oldSize / 2 + 1 : randomSize();
            void* q = heap.realloc(p, size);
            if (q == nullptr) {
                shadow.checkRefusal(size, 8);
                ++refusals; // the old block is untouched and still live
            } else {
                shadow.moved(p, q, size, 8);
            }
        }
        if (::testing::Test::HasFatalFailure())
            return;
    }
    EXPECT_GT(refusals, 0u) << "the soak never filled the heap";

    for (void* p : shadow.livePointers()) {
        shadow.release(p, SIZE_MAX);
        heap.free(p);
    }
    // Everything merged back into one block of the original size.
    EXPECT_EQ(largestAllocatable(heap, poolBytes), largestAtStart);
}

TEST(Tlsf, RandomisedSoakAgainstShadowModel) { soakAgainstShadowModel<Tlsf&>(); }
TEST(CachedTlsf, RandomisedSoakAgainstShadowModel) { soakAgainstShadowModel<CachedTlsf>(); }

TEST(Tlsf, ReallocKeepsContentInPlaceAndWhenMoving) {
    ShadowedHeap shadow(64 * 1024);
    Tlsf& heap = shadow.heap();
    char* a = static_cast<char*>(heap.malloc(100));
    char* b = static_cast<char*>(heap.malloc(100));
    char* c = static_cast<char*>(heap.malloc(100));
    ASSERT_TRUE(a && b && c);
    std::memset(a, 'a', 100);
    heap.free(b);

    // Grows into the freed neighbour without moving.
    char* grown = static_cast<char*>(heap.realloc(a, 180));
    EXPECT_EQ(grown, a);
    EXPECT_EQ(std::count(grown, grown + 100, 'a'), 100);

    // Cannot grow past the used block c: moves and copies.
    char* moved = static_cast<char*>(heap.realloc(grown, 1000));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, a);
    EXPECT_EQ(std::count(moved, moved + 100, 'a'), 100);

    // A request the heap cannot meet leaves the block as it was.
    EXPECT_EQ(heap.realloc(moved, 1 << 20), nullptr);
    EXPECT_EQ(std::count(moved, moved + 100, 'a'), 100);
    heap.free(moved);
    heap.free(c);
}

TEST(Tlsf, EdgeRequests) {
    ShadowedHeap shadow(64 * 1024);
    Tlsf& heap = shadow.heap();
    EXPECT_EQ(heap.malloc(0), nullptr);
    heap.free(nullptr);
    EXPECT_EQ(heap.malloc(Tlsf::maximumBlockSize), nullptr);
    EXPECT_EQ(heap.malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(heap.memalign(24, 16), nullptr) << "alignment not a power of two";
    EXPECT_EQ(heap.memalign(0, 16), nullptr);
    EXPECT_EQ(heap.memalign(SIZE_MAX / 2 + 1, 16), nullptr);
    EXPECT_EQ(heap.realloc(nullptr, 0), nullptr);

    void* p = heap.realloc(nullptr, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.realloc(p, 0), nullptr); // frees
    void* q = heap.malloc(40);
    EXPECT_EQ(q, p) << "the freed block is handed out again";
    heap.free(q);
}

TEST(Tlsf, PoolLimits) {
    alignas(16) static unsigned char memory[sizeof(Tlsf) + 64];
    EXPECT_EQ(Tlsf::createWithPool(memory, sizeof(Tlsf) + Tlsf::poolOverhead + Tlsf::minimumBlockSize - 1), nullptr);
    EXPECT_EQ(Tlsf::createWithPool(memory + 4, sizeof(memory) - 4), nullptr) << "misaligned";
    Tlsf* smallest = Tlsf::createWithPool(memory, sizeof(Tlsf) + Tlsf::poolOverhead + Tlsf::minimumBlockSize);
    ASSERT_NE(smallest, nullptr);
    void* p = smallest->malloc(Tlsf::minimumBlockSize);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(smallest->malloc(1), nullptr);
    smallest->free(p);
    EXPECT_NE(smallest->malloc(1), nullptr);
}

TEST(CachedTlsf, HandsAFreedBlockBackForTheSameSizeAndCachesOnlySmallOnes) {
    ShadowedHeap shadow(1 << 20);
    CachedTlsf cache(shadow.heap(), 1 << 20);
    struct Case {
        std::size_t size;
        bool cached;
    };
    for (auto [size, cached] : {Case{1, true}, Case{24, true}, Case{100, true}, Case{300, true}, Case{1000, true},
                                Case{2500, true}, Case{4088, true}, Case{4096, false}, Case{20000, false}}) {
        SCOPED_TRACE(size);
        void* keep = cache.malloc(8); // keeps the block from merging with the rest of the pool
        void* p = cache.malloc(size);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x33, size);
        cache.free(p);
        EXPECT_EQ(cache.cachedBytes() != 0, cached);
        EXPECT_EQ(cache.malloc(size), p) << "the same request finds the block it freed";
        EXPECT_EQ(cache.cachedBytes(), 0u);
        cache.free(p);
        cache.free(keep);
        cache.flush();
    }
}

TEST(CachedTlsf, StaysWithinItsBoundsAndGivesEverythingBackWhenTheHeapRunsShort) {
    constexpr std::size_t poolBytes = 256 * 1024;
    ShadowedHeap shadow(poolBytes);
    CachedTlsf cache(shadow.heap(), poolBytes);
    std::size_t const largestAtStart = largestAllocatable(shadow.heap(), poolBytes);

    // Fill the pool with small blocks of many sizes, then free them all.
    std::vector<void*> blocks;
    for (std::size_t i = 0; void* p = cache.malloc(24 + (i * 40) % 400); ++i)
        blocks.push_back(p);
    ASSERT_GT(blocks.size(), 100u);
    std::size_t const perClass = std::count_if(blocks.begin(), blocks.end(), [&](void* p) {
        return Tlsf::listClassOf(Tlsf::usableSize(p)) == Tlsf::listClassOf(Tlsf::usableSize(blocks[0]));
    });
    ASSERT_GT(perClass, CachedTlsf::depth) << "the fill must overrun one class";
    for (void* p : blocks)
        cache.free(p);
    EXPECT_GT(cache.cachedBlocks(), 0u);
    EXPECT_LE(cache.cachedBytes(), poolBytes / 8);
    EXPECT_LE(cache.cachedBlocks(), 160 * CachedTlsf::depth);

    // Nothing the bare heap could give is refused: the cached blocks go back
    // and merge on the first refusal, for malloc, memalign and realloc alike.
    void* whole = cache.malloc(largestAtStart);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(cache.cachedBlocks(), 0u);
    cache.free(whole);

    for (auto const request : {0, 1, 2}) {
        SCOPED_TRACE(request);
        for (std::size_t i = 0; i < 200; ++i)
            cache.free(cache.malloc(24 + i * 8));
        ASSERT_GT(cache.cachedBytes(), largestAtStart / 10) << "the request below must need the cached blocks";
        void* small = cache.malloc(16);
        void* p = request == 0   ? cache.memalign(4096, largestAtStart / 10 * 9)
                  : request == 1 ? cache.realloc(small, largestAtStart / 10 * 9)
                                 : cache.malloc(largestAtStart / 10 * 9);
        ASSERT_NE(p, nullptr);
        if (request != 1)
            cache.free(small);
        cache.free(p);
        cache.flush();
        EXPECT_EQ(largestAllocatable(shadow.heap(), poolBytes), largestAtStart);
    }
}

} // namespace
