/*
 * Puts a page-locked block, the heap built inside it and the front cache into one Implementation,
 * to which the pool's operations forward. A moved-from pool has no Implementation, so its
 * operations must not be called.
 */
#include "Memory/MemoryPool.h"

#include "Memory/CachedTlsf.h"
#include "Memory/PageLockedMemory.h"
#include "Memory/Tlsf.h"

namespace Vesk::Memory {

namespace {

detail::Tlsf& createHeap(detail::PageLockedMemory& memory) {
    detail::Tlsf* heap = detail::Tlsf::createWithPool(memory.data(), memory.size());
    if (heap == nullptr)
        throw std::bad_alloc();
    return *heap;
}

} // namespace

struct MemoryPool::Implementation {
    explicit Implementation(std::size_t bytes)
        : memory(bytes), heap(createHeap(memory), memory.size() - sizeof(detail::Tlsf)) {}
    // Must stay declared before `heap`, whose initialiser builds the control structure inside this
    // memory.
    detail::PageLockedMemory memory;
    detail::CachedTlsf heap; // over the heap that lives inside `memory`
};

MemoryPool::MemoryPool(std::size_t capacity) {
    // The heap's largest block bounds the pool; refuse before taking memory.
    if (capacity > detail::Tlsf::maximumBlockSize - detail::Tlsf::minimumBlockSize)
        throw std::bad_alloc();
    m_Impl = std::make_unique<Implementation>(capacity + overhead);
}

MemoryPool::~MemoryPool() = default;
MemoryPool::MemoryPool(MemoryPool&&) noexcept = default;
MemoryPool& MemoryPool::operator=(MemoryPool&&) noexcept = default;

void* MemoryPool::malloc(std::size_t size) noexcept { return m_Impl->heap.malloc(size); }
void* MemoryPool::memalign(std::size_t alignment, std::size_t size) noexcept {
    return m_Impl->heap.memalign(alignment, size);
}
void* MemoryPool::realloc(void* p, std::size_t size) noexcept { return m_Impl->heap.realloc(p, size); }
void MemoryPool::free(void* p) noexcept { m_Impl->heap.free(p); }

std::size_t MemoryPool::blockSize() const noexcept { return m_Impl->memory.size(); }
bool MemoryPool::isLocked() const noexcept { return m_Impl->memory.isLocked(); }

} // namespace Vesk::Memory
