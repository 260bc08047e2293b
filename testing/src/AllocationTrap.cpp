/*
 * Replaces the global operator new and delete so that allocations can be observed. All forms go
 * through allocate() and release(), which update thread-local counters while a guard or probe is
 * alive on that thread. Guards subtract the counts at their start from the current ones; probes
 * reset a shared maximum and merge it back when they end.
 */
#include "Morvel/Testing/AllocationTrap.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace
{
// A depth and not a flag, so that the end of an inner guard leaves the outer one counting.
thread_local int armedDepth = 0;
thread_local std::size_t allocationCount = 0;
thread_local std::size_t deallocationCount = 0;
thread_local int probeDepth = 0;
thread_local std::size_t largestRequest = 0;

void* allocate(std::size_t size, std::size_t alignment)
{
    if (armedDepth > 0)
        ++allocationCount;
    if (probeDepth > 0 && size > largestRequest)
        largestRequest = size;
    // malloc(0) may return null, which would be taken for a failure below.
    if (size == 0)
        size = 1;
    // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 128.
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept
{
    // Deleting null frees nothing and is not counted.
    if (p == nullptr)
        return;
    if (armedDepth > 0)
        ++deallocationCount;
    std::free(p);
}
} // namespace

namespace Morvel::Testing
{
NoAllocationGuard::NoAllocationGuard() noexcept
    : allocationsAtStart_(allocationCount), deallocationsAtStart_(deallocationCount)
{
    ++armedDepth;
}

NoAllocationGuard::~NoAllocationGuard() { --armedDepth; }

std::size_t NoAllocationGuard::allocations() const noexcept { return allocationCount - allocationsAtStart_; }

std::size_t NoAllocationGuard::deallocations() const noexcept { return deallocationCount - deallocationsAtStart_; }

// Saves the enclosing probe's maximum before the body resets it.
LargestAllocationProbe::LargestAllocationProbe() noexcept : largestBefore_(largestRequest)
{
    ++probeDepth;
    largestRequest = 0;
}

// An enclosing probe keeps the larger of its own and this one's.
LargestAllocationProbe::~LargestAllocationProbe()
{
    --probeDepth;
    // With 300 saved and 700 seen here, the outer probe continues at 700.
    largestRequest = std::max(largestRequest, largestBefore_);
}

std::size_t LargestAllocationProbe::largest() const noexcept { return largestRequest; }

bool allocationTrapInstalled() noexcept { return true; }
} // namespace Morvel::Testing

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t al) { return allocate(size, static_cast<std::size_t>(al)); }
void* operator new[](std::size_t size, std::align_val_t al) { return allocate(size, static_cast<std::size_t>(al)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // An exception leaving this noexcept function would end the program, so failure becomes null.
    try { return allocate(size, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate(size, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
