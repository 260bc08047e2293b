/*
 * Checks how buffer views turn a frame and a channel into one sample, and which conversions
 * between views compile. The first test lays interleaved and per-channel shapes over one array
 * whose values equal their own indices, so an expected value is also the index it proves. The
 * second builds a read-only view from a writable one and has the compiler confirm that the reverse
 * is refused.
 */
#include "Audio/BufferView.h"

#include <gtest/gtest.h>

#include <array>
#include <type_traits>

namespace
{
using namespace Vesk::Audio;

TEST(BufferView, EachShapeAddressesFrameAndChannelAsItsLayoutSays)
{
    std::array<float, 12> samples{};
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i);

    const InterleavedBufferView<float> dynamic(DynamicChannelsTag{3}, 4, samples.data());
    EXPECT_EQ(dynamic.channels, 3u);
    EXPECT_EQ(dynamic.samples(), 12u);
    EXPECT_EQ(dynamic(2, 1), 7.0f); // 2 * 3 + 1

    const InterleavedStaticBufferView<float, 2> stereo(6, samples.data());
    static_assert(InterleavedStaticBufferView<float, 2>::channels == 2);
    EXPECT_EQ(stereo(5, 1), 11.0f);
    stereo(0, 1) = -1.0f;
    EXPECT_EQ(samples[1], -1.0f);

    // The channel pointers lie six samples apart, so frame 3 of channel 1 is index 6 + 3 = 9.
    float* table[2] = {samples.data(), samples.data() + 6};
    const DiscreteStaticBufferView<float, 2> discrete(6, table);
    EXPECT_EQ(discrete(3, 1), 9.0f);
    EXPECT_EQ(discrete.channel(1), samples.data() + 6);
}

TEST(BufferView, WritableViewsConvertToReadOnlyOnesButNotBack)
{
    std::array<float, 4> samples{1, 2, 3, 4};
    const InterleavedBufferView<float> writable(DynamicChannelsTag{2}, 2, samples.data());
    const InterleavedBufferView<const float> readOnly = writable;
    EXPECT_EQ(readOnly.channels, 2u);
    EXPECT_EQ(readOnly.frames, 2u);
    EXPECT_EQ(readOnly(1, 0), 3.0f);

    static_assert(std::is_convertible_v<InterleavedStaticBufferView<float, 2>, InterleavedStaticBufferView<const float, 2>>);
    static_assert(!std::is_convertible_v<InterleavedBufferView<const float>, InterleavedBufferView<float>>);
    static_assert(std::is_trivially_copyable_v<InterleavedBufferView<float>>);
}
} // namespace
