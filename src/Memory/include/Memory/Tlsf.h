#pragma once

#include <cstddef>
#include <cstdint>

namespace Vesk::Memory::detail {

// A two-level segregated-fit heap inside one caller-supplied block of memory.
// The heap's control structure lives at the start of that block and the rest
// is its only pool. Every operation takes constant time: free lists are
// segregated by a power of two (first level) and 32 linear steps within it
// (second level), found through two bitmaps. Freed blocks merge with free
// neighbours at once. Payloads are 8-byte aligned and carry an 8-byte header.
// Not thread-safe: one heap belongs to one thread at a time.
class Tlsf {
public:
    static constexpr std::size_t alignment = 8;
    static constexpr std::size_t allocationOverhead = 8;
    static constexpr std::size_t poolOverhead = 2 * allocationOverhead;
    static constexpr std::size_t minimumBlockSize = 24;
    static constexpr std::size_t maximumBlockSize = std::size_t{1} << 32;

    // Builds the heap at the start of `memory` (8-byte aligned). Returns null
    // when the block cannot hold the control structure and a minimum block, or
    // when its pool would exceed the largest block size.
    static Tlsf* createWithPool(void* memory, std::size_t bytes) noexcept;

    void* malloc(std::size_t size) noexcept;
    // `align` must be a power of two; anything else gives null.
    void* memalign(std::size_t align, std::size_t size) noexcept;
    // Null `p` allocates; size 0 frees and gives null; on failure the old
    // block stays valid and null is returned.
    void* realloc(void* p, std::size_t size) noexcept;
    void free(void* p) noexcept;

    // The payload bytes of the used block `p` (at least what was asked for).
    static std::size_t usableSize(void const* p) noexcept;
    // A request rounded to the block granularity; 0 for 0 and for requests
    // no block can hold.
    static std::size_t roundRequest(std::size_t size) noexcept;
    // Size classes in one linear order (first level times 32 plus second
    // level): the class a block of `blockSize` payload bytes is listed in,
    // and the lowest class whose every block holds `rounded` bytes (a
    // request already rounded).
    static std::size_t listClassOf(std::size_t blockSize) noexcept;
    static std::size_t searchClassOf(std::size_t rounded) noexcept;

    Tlsf(Tlsf const&) = delete;
    Tlsf& operator=(Tlsf const&) = delete;

    struct Block;

    static constexpr int secondLevelLog2 = 5;
    static constexpr int secondLevelCount = 1 << secondLevelLog2;
    static constexpr int alignmentLog2 = 3;
    static constexpr int firstLevelShift = secondLevelLog2 + alignmentLog2;
    static constexpr int firstLevelMax = 32;
    static constexpr int firstLevelCount = firstLevelMax - firstLevelShift + 1;
    static constexpr std::size_t smallBlockSize = std::size_t{1} << firstLevelShift;

    struct Block {
        Block* previousPhysical; // valid only while the previous block is free
        std::size_t sizeAndFlags; // payload size; bit 0: this block free, bit 1: previous free
        Block* nextFree;          // valid only while this block is free
        Block* previousFree;
    };

private:
    Tlsf() noexcept;

    void insert(Block* block, std::size_t size) noexcept;
    void remove(Block* block, std::size_t size) noexcept;
    void unmarkIfEmpty(int fl, int sl) noexcept;
    Block* takeFree(std::size_t size) noexcept;
    void* carve(Block* block, std::size_t size) noexcept;
    void release(Block* block) noexcept;
    void trimUsed(Block* block, std::size_t size) noexcept;
    Block* trimFreeLeading(Block* block, std::size_t gap) noexcept;

    // The bitmaps every operation reads come first, so that the first-level
    // map and the second-level maps of blocks below 4 MiB share one cache
    // line at the start of the (page-aligned) pool.
    std::uint32_t m_FirstLevelBitmap = 0;
    std::uint32_t m_SecondLevelBitmaps[firstLevelCount] = {};
    Block m_Null;
    Block* m_Blocks[firstLevelCount][secondLevelCount];
};

} // namespace Vesk::Memory::detail
