/*
 * Checks pool sizing, capacity limits, use through containers and the fallback to unlocked pages.
 * Locking is judged from outside, by comparing the kernel's count for the process before, during
 * and after a pool's life, so other code must not lock memory in between. The refusal case needs
 * lowered privileges and limits that cannot be taken back, so it runs in a forked child that
 * reports through its exit code and stderr.
 */
#include "Memory/MemoryPool.h"
#include "Memory/PageLockedMemory.h"

#include "Logging/Logging.h"
#include "Morvel/Testing/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <string>

using Vesk::Memory::MemoryPool;
using Vesk::Memory::PoolAllocator;

namespace {

// The process's locked memory in bytes, as the kernel counts it.
std::size_t lockedBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel reports this line in kB: parsing skips the padding after the six-character label
    // and stops at the unit, so "VmLck: 108 kB" gives 110592.
    while (std::getline(status, line))
        if (line.rfind("VmLck:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST(MemoryPool, LocksCapacityPlusOverheadInWholePages) {
    ASSERT_EQ(Vesk::Memory::detail::PageLockedMemory::pageSize(), 4096u) << "the table assumes 4 KiB pages";
    struct Case {
        std::size_t capacity, locked;
    };
    // The overhead is 6536 + 16 + 24 = 6576 bytes. 100000 + 6576 = 106576 needs 27 pages, or
    // 110592 bytes; the last two cases fill three pages exactly and then exceed them by one byte.
    for (auto [capacity, locked] : {Case{0, 8192}, Case{100000, 110592}, Case{4096 * 3 - 6576, 4096 * 3},
                                    Case{4096 * 3 - 6575, 4096 * 4}}) {
        SCOPED_TRACE(capacity);
        std::size_t const before = lockedBytes();
        {
            MemoryPool pool(capacity);
            EXPECT_EQ(pool.blockSize(), locked);
            // A machine whose locked-memory limit is below this falls back to
            // unlocked pages (tested below); the kernel's count only applies when locked.
            if (pool.isLocked()) {
                EXPECT_EQ(lockedBytes() - before, locked);
            } else {
                EXPECT_EQ(lockedBytes(), before);
            }
        }
        EXPECT_EQ(lockedBytes(), before) << "unlocked again on destruction";
    }
}

TEST(MemoryPool, CapacityIsUsableAndRequestsBeyondItFail) {
    // The empty pool still holds the control structure and a small free block.
    MemoryPool empty(0);
    void* small = empty.malloc(1000);
    EXPECT_NE(small, nullptr);
    // Of the 8192 bytes, 6536 hold the control structure, so at most 1656 remain: 1000 fits, 4096
    // cannot.
    EXPECT_EQ(empty.malloc(4096), nullptr);
    empty.free(small);

    MemoryPool pool(100000);
    void* all = pool.malloc(100000);
    ASSERT_NE(all, nullptr);
    std::memset(all, 0x5a, 100000);
    // Rounding to whole pages leaves some slack, but under 4056 bytes here, so this request must
    // fail.
    EXPECT_EQ(pool.malloc(16384), nullptr);
    pool.free(all);
    EXPECT_EQ(pool.malloc(200000), nullptr);

    PoolAllocator<int> allocator(pool);
    EXPECT_THROW((void)allocator.allocate(200000 / sizeof(int)), std::bad_alloc);
    // The byte count of this request does not fit in size_t; it must throw rather than wrap to a
    // small size.
    EXPECT_THROW((void)allocator.allocate(SIZE_MAX / 2), std::bad_alloc);
}

TEST(MemoryPool, TooLargeForTheHeapThrowsBeforeTakingMemory) {
    EXPECT_THROW(MemoryPool(SIZE_MAX), std::bad_alloc);
    // Unlike SIZE_MAX, 8 GiB plus the overhead does not wrap, so it has to be refused for its size
    // alone.
    EXPECT_THROW(MemoryPool(std::size_t{1} << 33), std::bad_alloc);
}

TEST(PoolAllocator, ServesContainersAndGivesEverythingBack) {
    MemoryPool pool(64 * 1024);
    // Proves that a fresh pool can serve this size, so the later refusal and success both depend
    // on the list's nodes.
    void* probe = pool.malloc(64 * 1024);
    ASSERT_NE(probe, nullptr);
    pool.free(probe);
    {
        std::list<std::uint64_t, PoolAllocator<std::uint64_t>> values{PoolAllocator<std::uint64_t>(pool)};
        for (std::uint64_t i = 0; i < 1000; ++i)
            values.push_back(i * i);
        EXPECT_EQ(values.back(), 999u * 999u);
        EXPECT_EQ(pool.malloc(64 * 1024), nullptr) << "the list lives in the pool";

        struct alignas(64) Line {
            float v[16];
        };
        // The 64-byte alignment exceeds the heap's own granularity, and equality across value
        // types shows that a converted allocator still refers to the same pool.
        PoolAllocator<Line> lines(pool);
        EXPECT_EQ(lines, PoolAllocator<Line>(values.get_allocator()));
        Line* l = lines.allocate(3);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(l) % 64, 0u);
        lines.deallocate(l, 3);
    }
    probe = pool.malloc(64 * 1024);
    EXPECT_NE(probe, nullptr) << "every node went back and merged";
    pool.free(probe);
}

// Runs `body` in a forked child as an unprivileged user with a locked-memory
// limit of one page, and returns the child's exit code and its stderr.
std::pair<int, std::string> inChildWithoutLockPrivilege(int (*body)()) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {-1, "pipe"};
    // Output still buffered at the fork would be duplicated in the child and could be printed
    // twice.
    std::fflush(nullptr);
    pid_t const pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        // Root is exempt from the locked-memory limit. The group goes first, because after setuid
        // the process may no longer change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(90);
        rlimit const limit{4096, 4096};
        if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0)
            _exit(91);
        // Skips exit handlers and static destructors inherited from the test process.
        _exit(body());
    }
    // While the parent holds a write end, read would never report end of file.
    close(pipeFds[1]);
    std::string err;
    char buffer[512];
    // Draining before waitpid keeps a child with much output from blocking on a full pipe.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal maps above 100, so a segmentation fault (11) gives 111, apart from the setup codes
    // 90 and 91.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status), err};
}

TEST(MemoryPool, FallsBackToTouchedUnlockedPagesWhenLockingIsRefused) {
    auto const [code, err] = inChildWithoutLockPrivilege([] {
        Morvel::Testing::LogCapture<Vesk::Logging::SeverityLevel> log;
        std::size_t const before = lockedBytes();
        MemoryPool first(100000);
        // A second refused pool shows whether the warning repeats.
        MemoryPool second(100000);
        std::cerr << log.text(); // for the parent to check
        if (first.isLocked() || second.isLocked() || lockedBytes() != before)
            return 1;
        void* p = first.malloc(100000);
        if (p == nullptr)
            return 2;
        std::memset(p, 1, 100000);
        first.free(p);
        return 0;
    });
    EXPECT_EQ(code, 0) << err;
    std::string const warning = "WARN: Can't lock memory pages";
    auto const first = err.find(warning);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "one warning per process: " << err;
}

} // namespace
