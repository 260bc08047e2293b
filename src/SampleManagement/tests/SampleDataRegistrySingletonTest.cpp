/*
 * Checks that concurrent first calls of SampleDataRegistrySingleton::get() yield one shared
 * registry and reserve memory once. countingReserve is installed as the reservation call before
 * the threads start, and it records its arguments in atomics because any of them may be the one
 * that calls it.
 */
#include "SampleManagement/SampleDataRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Vesk::SampleManagement
{
namespace
{
std::atomic<int> reservations{0};
std::atomic<std::size_t> reservedBytes{0};

int countingReserve(std::size_t bytes, bool commit, bool allowLarge)
{
    ++reservations;
    reservedBytes = bytes;
    EXPECT_FALSE(commit);
    EXPECT_FALSE(allowLarge);
    return 12; // a failed reservation is no error
}

// Its own process: the first get() of the process creates the registry.
TEST(SampleDataRegistrySingleton, EveryCallerSharesOneRegistryAndOneReservation)
{
    SampleDataRegistrySingleton::setReserveCall(&countingReserve);
    std::vector<std::shared_ptr<SampleDataRegistry>> got(4);
    std::vector<std::thread> callers;
    // The vector already has its final size, so these references stay valid while the threads
    // write to them.
    for (auto& registry : got)
        callers.emplace_back([&registry] { registry = SampleDataRegistrySingleton::get(); });
    for (auto& caller : callers)
        caller.join();
    ASSERT_NE(got[0], nullptr);
    for (const auto& registry : got)
        EXPECT_EQ(registry, got[0]);
    EXPECT_EQ(SampleDataRegistrySingleton::get(), got[0]);
    EXPECT_EQ(reservations.load(), 1);
    // 2^30 bytes, or 1 GiB.
    EXPECT_EQ(reservedBytes.load(), 1073741824u);
    SampleDataRegistrySingleton::setReserveCall(nullptr);
}
} // namespace
} // namespace Vesk::SampleManagement
