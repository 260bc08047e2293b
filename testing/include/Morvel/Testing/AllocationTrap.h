#pragma once

#include <cstddef>

// Counts every global operator new and delete made on the calling thread while
// a guard is alive. Link Morvel::AllocationTrap into the test executable (the
// morvel_test option ALLOCATION_TRAP) and wrap the code that must not allocate:
//
//     Morvel::Testing::NoAllocationGuard guard;
//     processor.process(block);
//     EXPECT_EQ(guard.allocations(), 0u);
//     EXPECT_EQ(guard.deallocations(), 0u);
//
// Guards nest; each reports what happened during its own lifetime.
namespace Morvel::Testing
{
class NoAllocationGuard
{
public:
    NoAllocationGuard() noexcept;
    ~NoAllocationGuard();
    NoAllocationGuard(const NoAllocationGuard&) = delete;
    NoAllocationGuard& operator=(const NoAllocationGuard&) = delete;

    std::size_t allocations() const noexcept;
    std::size_t deallocations() const noexcept;

private:
    std::size_t allocationsAtStart_;
    std::size_t deallocationsAtStart_;
};

// The largest single operator new request made on the calling thread while a
// probe is alive (probes nest; each reports the largest of its own lifetime):
// shows that code never holds some large text whole.
class LargestAllocationProbe
{
public:
    LargestAllocationProbe() noexcept;
    ~LargestAllocationProbe();
    LargestAllocationProbe(const LargestAllocationProbe&) = delete;
    LargestAllocationProbe& operator=(const LargestAllocationProbe&) = delete;

    std::size_t largest() const noexcept;

private:
    std::size_t largestBefore_;
};

// True when the trap is linked in (the guard reports nothing otherwise).
bool allocationTrapInstalled() noexcept;
} // namespace Morvel::Testing
