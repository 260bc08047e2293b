#include "Memory/RtAllocator.h"

namespace Vesk::Memory {

void RawRtAllocator::collect(bool force) noexcept {
    // mimalloc ignores a thread whose heap was never initialised.
    mi_heap_collect(mi_heap_get_default(), force);
}

int RawRtAllocator::reserve(std::size_t bytes, bool commit, bool allowLarge) noexcept {
    // This mimalloc has a single (main) arena set; the reservation is shared,
    // not exclusive, and its arena id is not needed.
    mi_arena_id_t arena = 0;
    return mi_reserve_os_memory_ex(bytes, commit, allowLarge, false, &arena);
}

} // namespace Vesk::Memory
