#include "Memory/Tlsf.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>

namespace Vesk::Memory::detail {

// The heap's overheads are part of every pool's sizing: a pool of capacity C
// is C + 6536 + 16 + 24 bytes.
static_assert(sizeof(Tlsf) == 6536);
static_assert(sizeof(Tlsf::Block) == 32);

namespace {

using Block = Tlsf::Block;

constexpr std::size_t freeBit = 1;
constexpr std::size_t previousFreeBit = 2;
// Offset of the payload from the block header: the previous-block link and
// the size word. The link overlaps the last word of the previous payload.
constexpr std::size_t payloadOffset = 2 * sizeof(void*);

std::size_t sizeOf(Block const* b) noexcept { return b->sizeAndFlags & ~(freeBit | previousFreeBit); }
void setSize(Block* b, std::size_t size) noexcept { b->sizeAndFlags = size | (b->sizeAndFlags & (freeBit | previousFreeBit)); }
bool isFree(Block const* b) noexcept { return (b->sizeAndFlags & freeBit) != 0; }
bool isPreviousFree(Block const* b) noexcept { return (b->sizeAndFlags & previousFreeBit) != 0; }
void setFree(Block* b, bool f) noexcept { b->sizeAndFlags = f ? (b->sizeAndFlags | freeBit) : (b->sizeAndFlags & ~freeBit); }
void setPreviousFree(Block* b, bool f) noexcept {
    b->sizeAndFlags = f ? (b->sizeAndFlags | previousFreeBit) : (b->sizeAndFlags & ~previousFreeBit);
}

char* payloadOf(Block* b) noexcept { return reinterpret_cast<char*>(b) + payloadOffset; }
Block* blockOf(void* p) noexcept { return reinterpret_cast<Block*>(static_cast<char*>(p) - payloadOffset); }
Block* offsetToBlock(void* p, std::ptrdiff_t offset) noexcept {
    return reinterpret_cast<Block*>(static_cast<char*>(p) + offset);
}
Block* nextPhysical(Block* b) noexcept {
    return offsetToBlock(payloadOf(b), static_cast<std::ptrdiff_t>(sizeOf(b) - Tlsf::allocationOverhead));
}
Block* linkNext(Block* b) noexcept {
    Block* next = nextPhysical(b);
    next->previousPhysical = b;
    return next;
}
void markAsFree(Block* b) noexcept {
    setPreviousFree(linkNext(b), true);
    setFree(b, true);
}
void markAsUsed(Block* b) noexcept {
    setPreviousFree(nextPhysical(b), false);
    setFree(b, false);
}
bool canSplit(Block const* b, std::size_t size) noexcept { return sizeOf(b) >= sizeof(Block) + size; }

// Splits `b` after `size` payload bytes; the remainder is a free block.
Block* split(Block* b, std::size_t size) noexcept {
    Block* rest = offsetToBlock(payloadOf(b), static_cast<std::ptrdiff_t>(size - Tlsf::allocationOverhead));
    std::size_t const restSize = sizeOf(b) - (size + Tlsf::allocationOverhead);
    rest->sizeAndFlags = 0;
    setSize(rest, restSize);
    setSize(b, size);
    markAsFree(rest);
    return rest;
}
Block* absorb(Block* previous, Block* b) noexcept {
    setSize(previous, sizeOf(previous) + sizeOf(b) + Tlsf::allocationOverhead);
    linkNext(previous);
    return previous;
}

std::size_t alignUp(std::size_t x, std::size_t a) noexcept { return (x + (a - 1)) & ~(a - 1); }
std::size_t alignDown(std::size_t x, std::size_t a) noexcept { return x - (x & (a - 1)); }

// Rounds a request to the block granularity; 0 for 0 and for requests too large.
std::size_t adjustRequest(std::size_t size) noexcept {
    if (size == 0 || size >= Tlsf::maximumBlockSize)
        return 0;
    return std::max(alignUp(size, Tlsf::alignment), Tlsf::minimumBlockSize);
}

int highestBit(std::size_t x) noexcept { return static_cast<int>(std::bit_width(x)) - 1; }

void mappingInsert(std::size_t size, int& fl, int& sl) noexcept {
    if (size < Tlsf::smallBlockSize) {
        fl = 0;
        sl = static_cast<int>(size / (Tlsf::smallBlockSize / Tlsf::secondLevelCount));
    } else {
        int const h = highestBit(size);
        sl = static_cast<int>(size >> (h - Tlsf::secondLevelLog2)) ^ Tlsf::secondLevelCount;
        fl = h - (Tlsf::firstLevelShift - 1);
    }
}

// Like mappingInsert, but rounds up to the next list so that any block found
// there is large enough.
void mappingSearch(std::size_t size, int& fl, int& sl) noexcept {
    if (size >= Tlsf::smallBlockSize)
        size += (std::size_t{1} << (highestBit(size) - Tlsf::secondLevelLog2)) - 1;
    mappingInsert(size, fl, sl);
}

} // namespace

Tlsf::Tlsf() noexcept {
    m_Null.previousPhysical = nullptr;
    m_Null.sizeAndFlags = 0;
    m_Null.nextFree = &m_Null;
    m_Null.previousFree = &m_Null;
    for (auto& row : m_Blocks)
        std::fill(std::begin(row), std::end(row), &m_Null);
}

Tlsf* Tlsf::createWithPool(void* memory, std::size_t bytes) noexcept {
    if (memory == nullptr || reinterpret_cast<std::uintptr_t>(memory) % alignment != 0 || bytes < sizeof(Tlsf))
        return nullptr;
    std::size_t const available = bytes - sizeof(Tlsf);
    if (available < poolOverhead + minimumBlockSize)
        return nullptr;
    std::size_t const poolBytes = alignDown(available - poolOverhead, alignment);
    if (poolBytes < minimumBlockSize || poolBytes > maximumBlockSize)
        return nullptr;

    auto* heap = new (memory) Tlsf();
    char* const pool = static_cast<char*>(memory) + sizeof(Tlsf);
    // The first block's previous-block link would lie before the pool; it is
    // never read because the previous-free bit stays clear.
    Block* block = offsetToBlock(pool, -static_cast<std::ptrdiff_t>(allocationOverhead));
    block->sizeAndFlags = 0;
    setSize(block, poolBytes);
    setFree(block, true);
    setPreviousFree(block, false);
    heap->insert(block);

    // A zero-sized, used sentinel ends the pool.
    Block* sentinel = linkNext(block);
    sentinel->sizeAndFlags = 0;
    setFree(sentinel, false);
    setPreviousFree(sentinel, true);
    return heap;
}

void Tlsf::insert(Block* block, int fl, int sl) noexcept {
    Block* current = m_Blocks[fl][sl];
    block->nextFree = current;
    block->previousFree = &m_Null;
    current->previousFree = block;
    m_Blocks[fl][sl] = block;
    m_FirstLevelBitmap |= 1u << fl;
    m_SecondLevelBitmaps[fl] |= 1u << sl;
}

void Tlsf::remove(Block* block, int fl, int sl) noexcept {
    Block* previous = block->previousFree;
    Block* next = block->nextFree;
    next->previousFree = previous;
    previous->nextFree = next;
    if (m_Blocks[fl][sl] == block) {
        m_Blocks[fl][sl] = next;
        if (next == &m_Null) {
            m_SecondLevelBitmaps[fl] &= ~(1u << sl);
            if (m_SecondLevelBitmaps[fl] == 0)
                m_FirstLevelBitmap &= ~(1u << fl);
        }
    }
}

void Tlsf::insert(Block* block) noexcept {
    int fl, sl;
    mappingInsert(sizeOf(block), fl, sl);
    insert(block, fl, sl);
}

void Tlsf::remove(Block* block) noexcept {
    int fl, sl;
    mappingInsert(sizeOf(block), fl, sl);
    remove(block, fl, sl);
}

Tlsf::Block* Tlsf::locateFree(std::size_t size) noexcept {
    if (size == 0)
        return nullptr;
    int fl, sl;
    mappingSearch(size, fl, sl);
    if (fl >= firstLevelCount)
        return nullptr;
    std::uint32_t slMap = m_SecondLevelBitmaps[fl] & (~0u << sl);
    if (slMap == 0) {
        std::uint32_t const flMap = fl + 1 < 32 ? m_FirstLevelBitmap & (~0u << (fl + 1)) : 0;
        if (flMap == 0)
            return nullptr;
        fl = std::countr_zero(flMap);
        slMap = m_SecondLevelBitmaps[fl];
    }
    sl = std::countr_zero(slMap);
    Block* block = m_Blocks[fl][sl];
    remove(block, fl, sl);
    return block;
}

Tlsf::Block* Tlsf::mergePrevious(Block* block) noexcept {
    if (isPreviousFree(block)) {
        Block* previous = block->previousPhysical;
        remove(previous);
        block = absorb(previous, block);
    }
    return block;
}

Tlsf::Block* Tlsf::mergeNext(Block* block) noexcept {
    Block* next = nextPhysical(block);
    if (isFree(next)) {
        remove(next);
        block = absorb(block, next);
    }
    return block;
}

void Tlsf::trimFree(Block* block, std::size_t size) noexcept {
    if (canSplit(block, size)) {
        Block* rest = split(block, size);
        linkNext(block);
        setPreviousFree(rest, true);
        insert(rest);
    }
}

void Tlsf::trimUsed(Block* block, std::size_t size) noexcept {
    if (canSplit(block, size)) {
        Block* rest = split(block, size);
        setPreviousFree(rest, false);
        rest = mergeNext(rest);
        insert(rest);
    }
}

Tlsf::Block* Tlsf::trimFreeLeading(Block* block, std::size_t size) noexcept {
    Block* rest = block;
    if (canSplit(block, size)) {
        rest = split(block, size - allocationOverhead);
        setPreviousFree(rest, true);
        linkNext(block);
        insert(block);
    }
    return rest;
}

void* Tlsf::prepareUsed(Block* block, std::size_t size) noexcept {
    if (block == nullptr)
        return nullptr;
    trimFree(block, size);
    markAsUsed(block);
    return payloadOf(block);
}

void* Tlsf::malloc(std::size_t size) noexcept {
    std::size_t const adjusted = adjustRequest(size);
    return prepareUsed(locateFree(adjusted), adjusted);
}

void* Tlsf::memalign(std::size_t align, std::size_t size) noexcept {
    if (align == 0 || !std::has_single_bit(align))
        return nullptr;
    std::size_t const adjusted = adjustRequest(size);
    if (adjusted == 0)
        return nullptr;
    if (align <= alignment)
        return prepareUsed(locateFree(adjusted), adjusted);
    if (align >= maximumBlockSize)
        return nullptr;

    // Ask for enough room to move the payload up to the alignment while
    // leaving a leading gap large enough to become a free block of its own.
    constexpr std::size_t gapMinimum = sizeof(Block);
    std::size_t const withGap = adjustRequest(adjusted + align + gapMinimum);
    Block* block = locateFree(withGap);
    if (block == nullptr)
        return nullptr;

    auto const ptr = reinterpret_cast<std::uintptr_t>(payloadOf(block));
    std::uintptr_t aligned = alignUp(ptr, align);
    std::size_t gap = aligned - ptr;
    if (gap != 0 && gap < gapMinimum) {
        std::size_t const offset = std::max(gapMinimum - gap, align);
        aligned = alignUp(aligned + offset, align);
        gap = aligned - ptr;
    }
    if (gap != 0)
        block = trimFreeLeading(block, gap);
    return prepareUsed(block, adjusted);
}

void Tlsf::free(void* p) noexcept {
    if (p == nullptr)
        return;
    Block* block = blockOf(p);
    markAsFree(block);
    block = mergePrevious(block);
    block = mergeNext(block);
    insert(block);
}

void* Tlsf::realloc(void* p, std::size_t size) noexcept {
    if (p != nullptr && size == 0) {
        free(p);
        return nullptr;
    }
    if (p == nullptr)
        return malloc(size);

    std::size_t const adjusted = adjustRequest(size);
    if (adjusted == 0)
        return nullptr;
    Block* block = blockOf(p);
    Block* next = nextPhysical(block);
    std::size_t const current = sizeOf(block);
    std::size_t const combined = current + sizeOf(next) + allocationOverhead;

    if (adjusted > current && (!isFree(next) || adjusted > combined)) {
        void* moved = malloc(size);
        if (moved != nullptr) {
            std::memcpy(moved, p, std::min(current, size));
            free(p);
        }
        return moved;
    }
    if (adjusted > current) {
        mergeNext(block);
        markAsUsed(block);
    }
    trimUsed(block, adjusted);
    return p;
}

} // namespace Vesk::Memory::detail
