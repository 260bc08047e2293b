#include "Memory/PageLockedMemory.h"

#include "Logging/Logging.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <new>

namespace Vesk::Memory::detail {

namespace {

// A desktop session's default soft limit is small; the hard limit is what
// the user may really lock.
void raiseLockLimitOnce() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_MEMLOCK, &limit);
        }
    });
}

void warnUnlockedOnce() noexcept {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true))
        return;
    try {
        VESK_LOG_WARN << "Can't lock memory pages; real-time memory stays unlocked (raise the locked-memory limit)";
    } catch (...) {
        // A failed log record must not turn into a failed allocation.
    }
}

// Straight to the kernel: sanitizer runtimes turn the libc entry points into
// no-ops that report success, which would hide both the lock and its refusal.
bool lockPages(void* p, std::size_t n) noexcept { return syscall(SYS_mlock, p, n) == 0; }
void unlockPages(void* p, std::size_t n) noexcept { syscall(SYS_munlock, p, n); }

} // namespace

std::size_t PageLockedMemory::pageSize() noexcept {
    static std::size_t const size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

PageLockedMemory::PageLockedMemory(std::size_t size) {
    std::size_t const page = pageSize();
    if (size > std::numeric_limits<std::size_t>::max() - (page - 1))
        throw std::bad_alloc();
    m_Size = (size + page - 1) / page * page;
    if (m_Size == 0)
        return;

    void* p = mmap(nullptr, m_Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    m_Data = p;

    raiseLockLimitOnce();
    m_Locked = lockPages(m_Data, m_Size);
    if (!m_Locked) {
        // Fault every page in now rather than on the audio thread.
        auto* bytes = static_cast<volatile char*>(m_Data);
        for (std::size_t offset = 0; offset < m_Size; offset += page)
            bytes[offset] = 0;
        warnUnlockedOnce();
    }
}

PageLockedMemory::~PageLockedMemory() {
    if (m_Data == nullptr)
        return;
    if (m_Locked)
        unlockPages(m_Data, m_Size);
    munmap(m_Data, m_Size);
}

} // namespace Vesk::Memory::detail
