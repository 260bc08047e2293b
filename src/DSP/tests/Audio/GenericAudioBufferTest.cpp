#include "Audio/GenericAudioBuffer.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace
{
using Vesk::Audio::GenericAudioBuffer;

bool isAligned64(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p) % 64 == 0;
}

TEST(GenericAudioBuffer, GrowsWithZerosAndShrinksWithoutReleasingStorage)
{
    GenericAudioBuffer<float> buffer;
    EXPECT_TRUE(buffer.empty());

    buffer.resize(100);
    ASSERT_EQ(buffer.size(), 100u);
    EXPECT_TRUE(isAligned64(buffer.data()));
    for (float v : buffer)
        EXPECT_EQ(v, 0.0f);

    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = 1.0f + static_cast<float>(i);
    const float* storage = buffer.data();

    {
        // Within the storage it already holds, resizing never allocates (the audio thread may do it).
        Morvel::Testing::NoAllocationGuard guard;
        buffer.resize(10);
        buffer.resize(64);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.deallocations(), 0u);
    }
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(buffer[9], 10.0f);  // kept
    EXPECT_EQ(buffer[10], 0.0f);  // cut, then grown again: zero, not the old value
    EXPECT_EQ(buffer[63], 0.0f);

    buffer.resize(100000);
    EXPECT_TRUE(isAligned64(buffer.data()));
    EXPECT_EQ(buffer[9], 10.0f);
    EXPECT_EQ(buffer[99999], 0.0f);

    buffer.setToZero();
    EXPECT_EQ(buffer[9], 0.0f);
}
} // namespace
