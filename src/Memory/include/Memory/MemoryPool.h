#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace Vesk::Memory {

// A constant-time heap (two-level segregated fit) inside page-locked memory.
// The block is `overhead` bytes larger than the capacity asked for, then
// rounded up to whole pages; the heap's control structure lives inside it.
// Not thread-safe: a pool belongs to one thread at a time. Creating and
// destroying a pool make system calls; its operations do not.
class MemoryPool {
public:
    // 6536 bytes of control structure, 16 bytes of pool overhead and one
    // minimum block of 24 bytes.
    static constexpr std::size_t overhead = 6576;

    explicit MemoryPool(std::size_t capacity);
    ~MemoryPool();
    MemoryPool(MemoryPool&&) noexcept;
    MemoryPool& operator=(MemoryPool&&) noexcept;
    MemoryPool(MemoryPool const&) = delete;
    MemoryPool& operator=(MemoryPool const&) = delete;

    // Null when the pool cannot satisfy the request (and for size 0).
    void* malloc(std::size_t size) noexcept;
    void* memalign(std::size_t alignment, std::size_t size) noexcept;
    void* realloc(void* p, std::size_t size) noexcept;
    void free(void* p) noexcept;

    // The page-locked block's length in bytes and whether the pages are locked.
    std::size_t blockSize() const noexcept;
    bool isLocked() const noexcept;

private:
    struct Implementation;
    std::unique_ptr<Implementation> m_Impl;
};

// Standard allocator over a pool; throws std::bad_alloc when the pool is full.
template <typename T, typename Pool = MemoryPool>
class PoolAllocator {
public:
    using value_type = T;

    explicit PoolAllocator(Pool& pool) noexcept : m_Pool(&pool) {}
    template <typename U>
    PoolAllocator(PoolAllocator<U, Pool> const& other) noexcept : m_Pool(other.pool()) {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        // Never ask the heap for 0 bytes (it answers null), and honour
        // over-aligned types, which the heap's 8-byte alignment would not.
        std::size_t const bytes = n == 0 ? 1 : n * sizeof(T);
        void* p = alignof(T) > 8 ? m_Pool->memalign(alignof(T), bytes) : m_Pool->malloc(bytes);
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { m_Pool->free(p); }

    Pool* pool() const noexcept { return m_Pool; }

    template <typename U>
    bool operator==(PoolAllocator<U, Pool> const& other) const noexcept {
        return m_Pool == other.pool();
    }

private:
    Pool* m_Pool;
};

} // namespace Vesk::Memory
