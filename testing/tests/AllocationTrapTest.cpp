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
    std::vector<double> v(1000);
    before.reset();
    EXPECT_EQ(guard.allocations(), 1u);
    EXPECT_EQ(guard.deallocations(), 1u);
}
} // namespace
