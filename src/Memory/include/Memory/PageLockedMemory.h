#pragma once

#include <cstddef>

namespace Vesk::Memory::detail {

// Whole pages kept in physical memory for the object's lifetime, so that code
// on the audio thread never takes a page fault in them. The size is rounded
// up to whole pages. When the operating system refuses to lock them (beyond
// the locked-memory limit), the pages stay unlocked but are touched once up
// front, and one warning per process says so. Failing to get the memory at
// all throws std::bad_alloc. Creating and destroying make system calls: never
// on the audio thread.
class PageLockedMemory {
public:
    explicit PageLockedMemory(std::size_t size);
    ~PageLockedMemory();
    PageLockedMemory(PageLockedMemory const&) = delete;
    PageLockedMemory& operator=(PageLockedMemory const&) = delete;

    void* data() const noexcept { return m_Data; }
    std::size_t size() const noexcept { return m_Size; }
    bool isLocked() const noexcept { return m_Locked; }

    static std::size_t pageSize() noexcept;

private:
    void* m_Data = nullptr;
    std::size_t m_Size = 0;
    bool m_Locked = false;
};

} // namespace Vesk::Memory::detail
