#pragma once

// Kept apart from BlockFixture.h, which also serves code built without the
// test framework and the allocation trap.

#include "Engine/Testing/BlockFixture.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

namespace Vesk::Engine::Testing {

/// Runs one block of `block` as BlockFixture::run does, under the allocation
/// trap, and expects it to allocate and free nothing unless `excused()`,
/// asked after the block, says that this block may have.
template <typename Excused>
void runWithoutAllocation(BlockFixture& block, Processor& processor, std::uint64_t frames, Excused const& excused)
{
    Morvel::Testing::NoAllocationGuard guard;
    block.run(processor, frames);
    if (!excused()) {
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }
}

inline void runWithoutAllocation(BlockFixture& block, Processor& processor, std::uint64_t frames)
{
    runWithoutAllocation(block, processor, frames, [] { return false; });
}

} // namespace Vesk::Engine::Testing
