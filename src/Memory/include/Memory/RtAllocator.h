#pragma once

#include <mimalloc.h>

#include <cstddef>
#include <limits>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define VESK_RT_ALLOCATOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_RT_ALLOCATOR_TSAN 1
#endif
#endif
#ifdef VESK_RT_ALLOCATOR_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace Vesk::Memory {

namespace detail {
// mimalloc hands a block freed on one thread to another through its own
// atomics, which ThreadSanitizer does not see: tell it that a free happens
// before the block's next allocation.
inline void* allocated(void* p) noexcept {
#ifdef VESK_RT_ALLOCATOR_TSAN
    if (p != nullptr)
        __tsan_acquire(p);
#endif
    return p;
}
inline void* freeing(void* p) noexcept {
#ifdef VESK_RT_ALLOCATOR_TSAN
    if (p != nullptr)
        __tsan_release(p);
#endif
    return p;
}
} // namespace detail

// The general real-time allocator: mimalloc's thread-local heaps, whose fast
// paths take no lock. Any thread may free a block another thread allocated.
struct RawRtAllocator {
    static void* malloc(std::size_t size) noexcept { return detail::allocated(mi_malloc(size)); }
    static void* realloc(void* p, std::size_t size) noexcept { return detail::allocated(mi_realloc(detail::freeing(p), size)); }
    static void* memalign(std::size_t alignment, std::size_t size) noexcept {
        return detail::allocated(mi_malloc_aligned(size, alignment));
    }
    static void free(void* p) noexcept { mi_free(detail::freeing(p)); }

    // Releases the calling thread's free pages (off the audio thread).
    static void collect(bool force) noexcept;
    // Reserves an arena of OS memory so that later refills need no new
    // mappings; 0 on success, an error number otherwise.
    static int reserve(std::size_t bytes, bool commit, bool allowLarge) noexcept;
};

namespace private_detail {

// Stateless standard allocator over RawRtAllocator. Alignment 0 means the
// default of 16 bytes; 64 gives cache-line aligned buffers.
template <typename T, std::size_t Alignment = 0>
class RtAllocator {
public:
    using value_type = T;
    static constexpr std::size_t alignment = Alignment == 0 ? 16 : Alignment;
    static_assert((alignment & (alignment - 1)) == 0, "alignment must be a power of two");

    template <typename U>
    struct rebind {
        using other = RtAllocator<U, Alignment>;
    };

    RtAllocator() noexcept = default;
    template <typename U>
    RtAllocator(RtAllocator<U, Alignment> const&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        void* p = RawRtAllocator::memalign(alignment < alignof(T) ? alignof(T) : alignment, n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { RawRtAllocator::free(p); }

    template <typename U>
    bool operator==(RtAllocator<U, Alignment> const&) const noexcept {
        return true;
    }
};

} // namespace private_detail
} // namespace Vesk::Memory
