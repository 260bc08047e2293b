/*
 * Checks the trap with known allocations: guards must count only their own lifetime, and nested
 * probes must report the right maximum.
 */
#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
using Morvel::Testing::NoAllocationGuard;

TEST(AllocationTrap, CountsAllocationsOnlyWhileArmed)
{
    ASSERT_TRUE(Morvel::Testing::allocationTrapInstalled());
    // Allocated before any guard, so only its release is counted later.
    auto before = std::make_unique<int>(1);
    {
        NoAllocationGuard guard;
        int sum = 0;
        for (int i = 0; i < 100; ++i)
            sum += i;
        EXPECT_EQ(sum, 4950);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }
    NoAllocationGuard guard;
    // One request for all 1000 elements, hence exactly one allocation.
    std::vector<double> v(1000);
    before.reset();
    EXPECT_EQ(guard.allocations(), 1u);
    EXPECT_EQ(guard.deallocations(), 1u);
}

TEST(AllocationTrap, ProbesTellTheLargestRequestOfTheirOwnLifetime)
{
    // Made before the probes; its 5000 bytes must not show.
    auto const large = std::make_unique<char[]>(5000);
    Morvel::Testing::LargestAllocationProbe outer;
    auto const first = std::make_unique<char[]>(300);
    {
        Morvel::Testing::LargestAllocationProbe inner;
        auto const second = std::make_unique<char[]>(200);
        EXPECT_EQ(inner.largest(), 200u);
        auto const third = std::make_unique<char[]>(700);
        EXPECT_EQ(inner.largest(), 700u);
    }
    // The inner probe's 700 replaces the outer's own 300.
    EXPECT_EQ(outer.largest(), 700u);
}
} // namespace
