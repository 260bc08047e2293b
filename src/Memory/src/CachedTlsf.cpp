/*
 * Keeps freed small blocks on per-class lists threaded through their own payloads: free pushes,
 * malloc pops, and what the lists cannot serve goes to the heap. The heads, counts and byte total
 * must change together, since free checks its bounds against them. When the heap fails, flush
 * empties the lists before one retry.
 */
#include "Memory/CachedTlsf.h"

namespace Vesk::Memory::detail {

static_assert(Tlsf::alignment >= alignof(void*), "a cached block holds its list link");
static_assert(CachedTlsf::depth <= 255, "the per-class counts are bytes");

CachedTlsf::CachedTlsf(Tlsf& heap, std::size_t poolBytes) noexcept : m_Heap(heap), m_ByteBudget(poolBytes / 8) {
    static_assert(Tlsf::smallBlockSize < cachedSizeLimit);
}

void* CachedTlsf::malloc(std::size_t size) noexcept {
    std::size_t const rounded = Tlsf::roundRequest(size);
    if (rounded != 0 && rounded < cachedSizeLimit) {
        // The class whose every block fits; failing that, the request's own
        // class, whose head fits when it is at least as large (a program
        // asking for one size again finds the block it freed).
        std::size_t c = Tlsf::searchClassOf(rounded);
        // The search class can lie past the last list: 4088 falls in the step 4032 to 4095, so it
        // needs the class starting at 4096. In the request's own class only the head is checked,
        // which keeps the time constant; classCount then marks a miss.
        if (c >= classCount || m_Heads[c] == nullptr) {
            c = Tlsf::listClassOf(rounded);
            if (m_Heads[c] != nullptr && Tlsf::usableSize(m_Heads[c]) < rounded)
                c = classCount;
        }
        if (c < classCount && m_Heads[c] != nullptr) {
            Cached* block = m_Heads[c];
            m_Heads[c] = block->next;
            --m_Counts[c];
            m_CachedBytes -= Tlsf::usableSize(block);
            return block;
        }
    }
    void* p = m_Heap.malloc(size);
    // A rounded size of 0 can never succeed, so the cache is not emptied for it.
    if (p == nullptr && rounded != 0 && flush())
        p = m_Heap.malloc(size);
    return p;
}

void* CachedTlsf::memalign(std::size_t align, std::size_t size) noexcept {
    void* p = m_Heap.memalign(align, size);
    if (p == nullptr && flush())
        p = m_Heap.memalign(align, size);
    return p;
}

void* CachedTlsf::realloc(void* p, std::size_t size) noexcept {
    if (p == nullptr)
        return malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    void* q = m_Heap.realloc(p, size);
    // A failed heap realloc leaves p valid, so the same call can be repeated after the flush.
    if (q == nullptr && Tlsf::roundRequest(size) != 0 && flush())
        q = m_Heap.realloc(p, size);
    return q;
}

void CachedTlsf::free(void* p) noexcept {
    if (p == nullptr)
        return;
    std::size_t const size = Tlsf::usableSize(p);
    if (size < cachedSizeLimit) {
        std::size_t const c = Tlsf::listClassOf(size);
        if (c < classCount && m_Counts[c] < depth && m_CachedBytes + size <= m_ByteBudget) {
            auto* block = static_cast<Cached*>(p);
            block->next = m_Heads[c];
            m_Heads[c] = block;
            ++m_Counts[c];
            m_CachedBytes += size;
            return;
        }
    }
    m_Heap.free(p);
}

bool CachedTlsf::flush() noexcept {
    if (m_CachedBytes == 0)
        return false;
    for (std::size_t c = 0; c < classCount; ++c) {
        for (Cached* block = m_Heads[c]; block != nullptr;) {
            // The link must be read first, because the heap reuses a freed block's payload for its
            // own list pointers.
            Cached* next = block->next;
            m_Heap.free(block);
            block = next;
        }
        m_Heads[c] = nullptr;
        m_Counts[c] = 0;
    }
    m_CachedBytes = 0;
    return true;
}

std::size_t CachedTlsf::cachedBlocks() const noexcept {
    std::size_t n = 0;
    for (auto count : m_Counts)
        n += count;
    return n;
}

} // namespace Vesk::Memory::detail
