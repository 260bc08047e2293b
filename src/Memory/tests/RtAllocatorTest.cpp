/*
 * Checks alignment, failure by exception and freeing across threads for the real-time allocators.
 * Threads are joined before their results are used, so the shared vector needs no lock.
 */
#include "Memory/RtAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

using Vesk::Memory::RawRtAllocator;
using Vesk::Memory::private_detail::RtAllocator;

namespace {

template <typename Allocator>
void expectAlignedVectors(std::size_t alignment) {
    // Sizes run from 4 to 400000 bytes, and several are no multiple of the alignment, so it cannot
    // come from the size alone.
    for (std::size_t n : {1u, 3u, 17u, 1000u, 100000u}) {
        std::vector<float, Allocator> v(n, 1.0f);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % alignment, 0u) << n << " floats";
    }
}

TEST(RtAllocator, GivesTheRequestedAlignment) {
    expectAlignedVectors<RtAllocator<float>>(16);
    expectAlignedVectors<RtAllocator<float, 64>>(64);
    static_assert(RtAllocator<double>::alignment == 16);
}

TEST(RtAllocator, ThrowsWhenTheRequestCannotBeMet) {
    RtAllocator<std::uint64_t> allocator;
    // With 8-byte elements this count overflows size_t, while SIZE_MAX / 16 gives just under 2^63
    // bytes, which is representable but cannot be mapped.
    EXPECT_THROW((void)allocator.allocate(SIZE_MAX / 4), std::bad_alloc) << "overflowing byte count";
    EXPECT_THROW((void)allocator.allocate(SIZE_MAX / 16), std::bad_alloc) << "beyond the address space";
}

TEST(RawRtAllocator, BlocksMayBeFreedOnAnotherThread) {
    std::vector<void*> blocks;
    std::thread producer([&] {
        for (std::size_t i = 0; i < 1000; ++i) {
            auto* p = static_cast<unsigned char*>(RawRtAllocator::malloc(16 + i * 7));
            p[0] = static_cast<unsigned char>(i);
            blocks.push_back(p);
        }
    });
    // The allocating thread has ended before its blocks are read and freed here.
    producer.join();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[0], static_cast<unsigned char>(i));
        RawRtAllocator::free(blocks[i]);
    }

    void* mine = RawRtAllocator::memalign(64, 4096);
    ASSERT_NE(mine, nullptr);
    // The opposite direction: the owning thread lives on while a short-lived one frees its block.
    std::thread([mine] { RawRtAllocator::free(mine); }).join();
    RawRtAllocator::collect(true);
}

TEST(RawRtAllocator, CollectAndReserveAreHarmless) {
    std::thread([] { RawRtAllocator::collect(true); }).join(); // a thread without a heap
    std::thread([] {
        void* p = RawRtAllocator::malloc(100);
        p = RawRtAllocator::realloc(p, 10000);
        // A fatal assertion returns only from this lambda, not from the test.
        ASSERT_NE(p, nullptr);
        RawRtAllocator::free(p);
        RawRtAllocator::collect(true);
    }).join();
    // Asks for 8 MiB of address space, neither committed nor in large pages; mimalloc returns 0 on
    // success.
    EXPECT_EQ(RawRtAllocator::reserve(std::size_t{8} << 20, false, false), 0);
}

} // namespace
