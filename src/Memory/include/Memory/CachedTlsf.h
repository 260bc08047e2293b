#pragma once

#include "Memory/Tlsf.h"

#include <cstddef>
#include <cstdint>

namespace Vesk::Memory::detail {

// A TLSF heap behind a front cache of freed small blocks. Freeing a block
// below `cachedSizeLimit` bytes pushes it, still used as far as the heap
// knows, on a last-in first-out list of its size class; a request whose
// class has a cached block takes the head of that list. Neither touches a
// neighbour's header or a free list, which is where the heap spends its
// time. The cache is bounded twice: at most `depth` blocks per class and at
// most an eighth of the pool in bytes; beyond either, blocks go straight
// back to the heap. When the heap cannot serve a request, every cached block
// goes back to it (and merges with its neighbours) and the request is tried
// once more, so that what fits in the pool without the cache fits with it.
// That flush is the longest operation: at most `classCount * depth` frees.
// Not thread-safe, like the heap.
class CachedTlsf {
public:
    static constexpr std::size_t cachedSizeLimit = 4096;
    static constexpr std::size_t depth = 8;

    CachedTlsf(Tlsf& heap, std::size_t poolBytes) noexcept;

    void* malloc(std::size_t size) noexcept;
    void* memalign(std::size_t align, std::size_t size) noexcept;
    void* realloc(void* p, std::size_t size) noexcept;
    void free(void* p) noexcept;

    // Gives every cached block back to the heap; true when there was one.
    bool flush() noexcept;
    std::size_t cachedBytes() const noexcept { return m_CachedBytes; }
    std::size_t cachedBlocks() const noexcept;

    CachedTlsf(CachedTlsf const&) = delete;
    CachedTlsf& operator=(CachedTlsf const&) = delete;

private:
    // Every class below the limit: blocks of 4096 bytes and more are not cached.
    static constexpr std::size_t classCount = 160;

    struct Cached {
        Cached* next;
    };

    Tlsf& m_Heap;
    std::size_t m_ByteBudget;
    std::size_t m_CachedBytes = 0;
    Cached* m_Heads[classCount] = {};
    std::uint8_t m_Counts[classCount] = {};
};

} // namespace Vesk::Memory::detail
