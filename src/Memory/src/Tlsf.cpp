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
constexpr std::size_t flagBits = freeBit | previousFreeBit;
// Offset of the payload from the block header: the previous-block link and
// the size word. The link overlaps the last word of the previous payload.
constexpr std::size_t payloadOffset = 2 * sizeof(void*);
constexpr std::size_t overhead = Tlsf::allocationOverhead;

// Invariants: no two free blocks are neighbours; a block's previous-free bit
// is set exactly when its physical predecessor is free, and only then is its
// previous-block link valid. The operations below touch each header once and
// write the headers of cold blocks without reading them where the bits there
// are already right.

std::size_t sizeOf(Block const* b) noexcept { return b->sizeAndFlags & ~flagBits; }
bool isFree(Block const* b) noexcept { return (b->sizeAndFlags & freeBit) != 0; }

char* payloadOf(Block* b) noexcept { return reinterpret_cast<char*>(b) + payloadOffset; }
Block* blockOf(void* p) noexcept { return reinterpret_cast<Block*>(static_cast<char*>(p) - payloadOffset); }
Block* offsetToBlock(void* p, std::ptrdiff_t offset) noexcept {
    return reinterpret_cast<Block*>(static_cast<char*>(p) + offset);
}
// The block that follows `b` when `b` has `size` payload bytes.
Block* blockAfter(Block* b, std::size_t size) noexcept {
    return offsetToBlock(payloadOf(b), static_cast<std::ptrdiff_t>(size - overhead));
}
bool canSplit(std::size_t blockSize, std::size_t size) noexcept { return blockSize >= sizeof(Block) + size; }

std::size_t alignUp(std::size_t x, std::size_t a) noexcept { return (x + (a - 1)) & ~(a - 1); }
std::size_t alignDown(std::size_t x, std::size_t a) noexcept { return x - (x & (a - 1)); }

// Rounds a request to the block granularity; 0 for 0 and for requests too large.
std::size_t adjustRequest(std::size_t size) noexcept {
    if (size == 0 || size >= Tlsf::maximumBlockSize)
        return 0;
    return std::max(alignUp(size, Tlsf::alignment), Tlsf::minimumBlockSize);
}

int highestBit(std::size_t x) noexcept { return static_cast<int>(std::bit_width(x)) - 1; }

struct Mapping {
    int fl;
    int sl;
};

// The list a block of `size` bytes belongs to.
Mapping mappingInsert(std::size_t size) noexcept {
    if (size < Tlsf::smallBlockSize)
        return {0, static_cast<int>(size / (Tlsf::smallBlockSize / Tlsf::secondLevelCount))};
    int const h = highestBit(size);
    return {h - (Tlsf::firstLevelShift - 1), static_cast<int>(size >> (h - Tlsf::secondLevelLog2)) ^ Tlsf::secondLevelCount};
}

// The first list whose every block is large enough for `size`.
Mapping mappingSearch(std::size_t size) noexcept {
    if (size >= Tlsf::smallBlockSize)
        size += (std::size_t{1} << (highestBit(size) - Tlsf::secondLevelLog2)) - 1;
    return mappingInsert(size);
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
    Block* block = offsetToBlock(pool, -static_cast<std::ptrdiff_t>(overhead));
    block->sizeAndFlags = poolBytes | freeBit;
    heap->insert(block, poolBytes);

    // A zero-sized, used sentinel ends the pool.
    Block* sentinel = blockAfter(block, poolBytes);
    sentinel->previousPhysical = block;
    sentinel->sizeAndFlags = previousFreeBit;
    return heap;
}

inline void Tlsf::insert(Block* block, std::size_t size) noexcept {
    auto const [fl, sl] = mappingInsert(size);
    Block* current = m_Blocks[fl][sl];
    block->nextFree = current;
    block->previousFree = &m_Null;
    current->previousFree = block;
    m_Blocks[fl][sl] = block;
    m_FirstLevelBitmap |= 1u << fl;
    m_SecondLevelBitmaps[fl] |= 1u << sl;
}

// Both list updates below are branch-free: which list a block is on follows
// the sizes a program asks for, which a branch predictor cannot learn.
inline void Tlsf::unmarkIfEmpty(int fl, int sl) noexcept {
    m_SecondLevelBitmaps[fl] &= ~(std::uint32_t{m_Blocks[fl][sl] == &m_Null} << sl);
    m_FirstLevelBitmap &= ~(std::uint32_t{m_SecondLevelBitmaps[fl] == 0} << fl);
}

inline void Tlsf::remove(Block* block, std::size_t size) noexcept {
    auto const [fl, sl] = mappingInsert(size);
    Block* previous = block->previousFree;
    Block* next = block->nextFree;
    next->previousFree = previous;
    previous->nextFree = next;
    Block*& head = m_Blocks[fl][sl];
    head = head == block ? next : head;
    unmarkIfEmpty(fl, sl);
}

// Unlinks and returns the head of the first non-empty list whose blocks all
// hold `size` bytes (one mapping and two bit scans), or null.
inline Tlsf::Block* Tlsf::takeFree(std::size_t size) noexcept {
    if (size == 0)
        return nullptr;
    auto const [wantedFl, wantedSl] = mappingSearch(size);
    if (wantedFl >= firstLevelCount)
        return nullptr;
    // The wanted first level when it holds a list from the wanted second
    // level up, otherwise the next larger non-empty first level.
    std::uint32_t const here = (m_SecondLevelBitmaps[wantedFl] & (~0u << wantedSl)) != 0;
    std::uint32_t const flMap = (m_FirstLevelBitmap & (~0u << (wantedFl + 1))) | (here << wantedFl);
    if (flMap == 0)
        return nullptr;
    int const fl = std::countr_zero(flMap);
    int const sl = std::countr_zero(m_SecondLevelBitmaps[fl] & (~0u << (here != 0 ? wantedSl : 0)));
    Block* block = m_Blocks[fl][sl];
    Block* next = block->nextFree;
    next->previousFree = &m_Null;
    m_Blocks[fl][sl] = next;
    unmarkIfEmpty(fl, sl);
    return block;
}

// Hands out the first `size` bytes of a free block already off its list; a
// remainder large enough becomes a free block of its own.
inline void* Tlsf::carve(Block* block, std::size_t size) noexcept {
    if (block == nullptr)
        return nullptr;
    std::size_t const word = block->sizeAndFlags;
    std::size_t const blockSize = word & ~flagBits;
    if (canSplit(blockSize, size)) {
        Block* rest = blockAfter(block, size);
        std::size_t const restSize = blockSize - size - overhead;
        rest->sizeAndFlags = restSize | freeBit; // its predecessor is now used
        // The block after the remainder already has its previous-free bit.
        blockAfter(rest, restSize)->previousPhysical = rest;
        insert(rest, restSize);
        block->sizeAndFlags = size | (word & previousFreeBit);
    } else {
        blockAfter(block, blockSize)->sizeAndFlags &= ~previousFreeBit;
        block->sizeAndFlags = word & ~freeBit;
    }
    return payloadOf(block);
}

// Frees a used block: merges it with free neighbours and lists the result.
inline void Tlsf::release(Block* block) noexcept {
    std::size_t const word = block->sizeAndFlags;
    std::size_t size = word & ~flagBits;
    Block* next = blockAfter(block, size);
    std::size_t const nextWord = next->sizeAndFlags;
    if ((word & previousFreeBit) != 0) {
        Block* previous = block->previousPhysical;
        std::size_t const previousSize = sizeOf(previous);
        remove(previous, previousSize);
        size += previousSize + overhead;
        block = previous;
    }
    if ((nextWord & freeBit) != 0) {
        std::size_t const nextSize = nextWord & ~flagBits;
        remove(next, nextSize);
        size += nextSize + overhead;
        next = blockAfter(next, nextSize); // its previous-free bit is already set
    } else {
        next->sizeAndFlags = nextWord | previousFreeBit;
    }
    next->previousPhysical = block;
    // The predecessor of a free block is never free.
    block->sizeAndFlags = size | freeBit;
    insert(block, size);
}

// Gives back the tail of a used block beyond `size` bytes, when it is large
// enough to stand alone.
void Tlsf::trimUsed(Block* block, std::size_t size) noexcept {
    std::size_t const word = block->sizeAndFlags;
    std::size_t const blockSize = word & ~flagBits;
    if (canSplit(blockSize, size)) {
        Block* rest = blockAfter(block, size);
        rest->sizeAndFlags = blockSize - size - overhead; // used, predecessor used
        block->sizeAndFlags = size | (word & flagBits);
        release(rest);
    }
}

// Splits a leading gap of `gap` bytes off a free block that is off its list;
// the gap stays free and the rest, returned, is still to be carved.
Tlsf::Block* Tlsf::trimFreeLeading(Block* block, std::size_t gap) noexcept {
    std::size_t const word = block->sizeAndFlags;
    std::size_t const blockSize = word & ~flagBits;
    if (!canSplit(blockSize, gap))
        return block;
    std::size_t const gapSize = gap - overhead;
    Block* rest = blockAfter(block, gapSize);
    std::size_t const restSize = blockSize - gap;
    rest->previousPhysical = block;
    rest->sizeAndFlags = restSize | freeBit | previousFreeBit;
    blockAfter(rest, restSize)->previousPhysical = rest;
    block->sizeAndFlags = gapSize | (word & flagBits);
    insert(block, gapSize);
    return rest;
}

std::size_t Tlsf::usableSize(void const* p) noexcept {
    return sizeOf(blockOf(const_cast<void*>(p)));
}

std::size_t Tlsf::roundRequest(std::size_t size) noexcept { return adjustRequest(size); }

std::size_t Tlsf::listClassOf(std::size_t blockSize) noexcept {
    auto const [fl, sl] = mappingInsert(blockSize);
    return static_cast<std::size_t>(fl) * secondLevelCount + static_cast<std::size_t>(sl);
}

std::size_t Tlsf::searchClassOf(std::size_t rounded) noexcept {
    auto const [fl, sl] = mappingSearch(rounded);
    return static_cast<std::size_t>(fl) * secondLevelCount + static_cast<std::size_t>(sl);
}

void* Tlsf::malloc(std::size_t size) noexcept {
    std::size_t const adjusted = adjustRequest(size);
    return carve(takeFree(adjusted), adjusted);
}

void* Tlsf::memalign(std::size_t align, std::size_t size) noexcept {
    if (align == 0 || !std::has_single_bit(align))
        return nullptr;
    std::size_t const adjusted = adjustRequest(size);
    if (adjusted == 0)
        return nullptr;
    if (align <= alignment)
        return carve(takeFree(adjusted), adjusted);
    if (align >= maximumBlockSize)
        return nullptr;

    // Ask for enough room to move the payload up to the alignment while
    // leaving a leading gap large enough to become a free block of its own.
    constexpr std::size_t gapMinimum = sizeof(Block);
    std::size_t const withGap = adjustRequest(adjusted + align + gapMinimum);
    Block* block = takeFree(withGap);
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
    return carve(block, adjusted);
}

void Tlsf::free(void* p) noexcept {
    if (p != nullptr)
        release(blockOf(p));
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
    std::size_t const current = sizeOf(block);
    Block* next = blockAfter(block, current);

    if (adjusted > current) {
        std::size_t const nextSize = sizeOf(next);
        if (!isFree(next) || adjusted > current + nextSize + overhead) {
            void* moved = malloc(size);
            if (moved != nullptr) {
                std::memcpy(moved, p, std::min(current, size));
                free(p);
            }
            return moved;
        }
        // Grow in place over the free neighbour.
        remove(next, nextSize);
        std::size_t const combined = current + nextSize + overhead;
        blockAfter(next, nextSize)->sizeAndFlags &= ~previousFreeBit;
        block->sizeAndFlags = combined | (block->sizeAndFlags & previousFreeBit);
    }
    trimUsed(block, adjusted);
    return p;
}

} // namespace Vesk::Memory::detail
