/*
 * Tests the storage and transform pieces that convolution is built on: aligned arrays, a ring
 * buffer and wrappers around the FFTs. The ring tests pass one position through a series of
 * operations, each of which moves it, so later expectations depend on the earlier steps. The
 * transform tests check which sizes and arrays the constructors accept, then run a forward and an
 * inverse transform through an array that both wrappers hold.
 */
#include "DSP/Convolution/AlignedArray.h"
#include "DSP/Convolution/CyclicBuffer.h"
#include "DSP/Convolution/Transforms.h"

#include <gtest/gtest.h>

#include <numeric>

namespace Vesk::DSP
{
namespace
{
TEST(AlignedArray, StorageIsAlignedZeroedAndAtLeast64Bytes)
{
    // Sizes round up to a multiple of 64 bytes, with 64 as the minimum even for no elements. 17
    // floats take 68 bytes and so become 128, while 8 complex values fill 64 exactly.
    EXPECT_EQ(AlignedArray<float>::storageBytes(0), 64u);
    EXPECT_EQ(AlignedArray<float>::storageBytes(3), 64u);
    EXPECT_EQ(AlignedArray<float>::storageBytes(17), 128u);
    EXPECT_EQ(AlignedArray<std::complex<float>>::storageBytes(8), 64u);
    for (const std::uint64_t count : {0u, 3u, 17u, 1000u})
    {
        AlignedArray<float> a(count);
        EXPECT_EQ(a.size(), count);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
        const auto* bytes = reinterpret_cast<const unsigned char*>(a.data());
        for (std::size_t i = 0; i < AlignedArray<float>::storageBytes(count); ++i) // the padding too
            ASSERT_EQ(bytes[i], 0u);
    }
    AlignedArray<float> moved(AlignedArray<float>(5));
    EXPECT_EQ(moved.size(), 5u);
    // About 2^63 floats of 4 bytes each cannot be expressed in 64 bits. The constructor has to
    // notice this before the product wraps to a small size.
    EXPECT_THROW(AlignedArray<float>(~std::uint64_t{0} / 2), std::bad_array_new_length);
}

using Ring = Convolution::detail::CyclicBuffer<float>;

TEST(CyclicBuffer, OperationsWrapAroundTheEnd)
{
    Ring ring(8);
    Ring::BufferPosition position = ring.start();
    // From index 6 of 8, the first two values land in 6 and 7 and the other three wrap to 0, 1 and
    // 2. The position then stands at (6 + 5) % 8 = 3.
    ring.advance(position, 6);
    const float source[5] = {1, 2, 3, 4, 5};
    ring.write(position, source, 5);
    EXPECT_EQ(position, ring.begin() + 3);
    const std::vector<float> afterWrite(ring.begin(), ring.end());
    EXPECT_EQ(afterWrite, (std::vector<float>{3, 4, 5, 0, 0, 0, 1, 2}));

    ring.moveBack(position, 5);
    EXPECT_EQ(position, ring.begin() + 6);
    // Adding the same source at the same place doubles each written value, so a slip at the wrap
    // would show as an undoubled one.
    ring.add(position, source, 5);
    EXPECT_EQ(std::vector<float>(ring.begin(), ring.end()), (std::vector<float>{6, 8, 10, 0, 0, 0, 2, 4}));

    ring.moveBack(position, 5);
    float read[5];
    ring.readAndClear(position, read, 5);
    EXPECT_EQ(std::vector<float>(read, read + 5), (std::vector<float>{2, 4, 6, 8, 10}));
    EXPECT_EQ(std::vector<float>(ring.begin(), ring.end()), std::vector<float>(8, 0.0f));

    ring.moveBack(position, 3); // from begin + 3 back to begin exactly
    EXPECT_EQ(position, ring.begin());
    ring.moveBack(position, 1); // from begin it jumps to the end
    EXPECT_EQ(position, ring.begin() + 7);
    // 17 steps are two full turns of 8 and one more, which takes index 7 to 0.
    ring.advance(position, 17);
    EXPECT_EQ(position, ring.begin());
}

TEST(CyclicBuffer, VectorisedAddMatchesScalarSumAcrossTheEnd)
{
    // 37 is odd, so vector-sized steps cannot fit the ring evenly. The passes start at 0, 30 and
    // 23, and the last two cross the end. The sums are small whole numbers, which float holds
    // exactly, so strict equality is fair.
    Ring ring(37);
    std::vector<float> expected(37, 0.0f);
    std::vector<float> source(30);
    std::iota(source.begin(), source.end(), 1.0f);
    Ring::BufferPosition position = ring.start();
    std::uint64_t index = 0;
    for (int pass = 0; pass < 3; ++pass)
    {
        ring.add(position, source.data(), source.size());
        for (float v : source)
            expected[index++ % 37] += v;
    }
    EXPECT_EQ(std::vector<float>(ring.begin(), ring.end()), expected);
    EXPECT_EQ(position, ring.begin() + (90 % 37));
}

TEST(TransformWrappers, SizesAndArraysAreValidated)
{
    EXPECT_NO_THROW(RealForwardTransform(4));
    EXPECT_NO_THROW(RealInverseTransform(8));
    // 0, 1 and 2 are below the smallest accepted size, 4; 6 and 12 are not powers of two.
    for (const std::uint64_t bad : {0u, 1u, 2u, 6u, 12u})
    {
        EXPECT_THROW(RealForwardTransform{bad}, FFTException) << bad;
        EXPECT_THROW(RealInverseTransform{bad}, FFTException) << bad;
    }
    auto reals = [](std::uint64_t n) { return std::make_shared<FloatArray>(n); };
    auto bins = [](std::uint64_t n) { return std::make_shared<ComplexArray>(n); };
    // A real transform of 16 points has 16 / 2 + 1 = 9 bins, so 8 is one too few. The inverse has
    // the same rule with the arrays swapped.
    EXPECT_THROW(RealForwardTransform(16, reals(16), bins(8)), FFTException);
    EXPECT_NO_THROW(RealForwardTransform(16, reals(16), bins(9)));
    EXPECT_THROW(RealForwardTransform(16, reals(15), bins(9)), FFTException);
    EXPECT_THROW(RealForwardTransform(16, nullptr, bins(9)), FFTException);
    EXPECT_THROW(RealInverseTransform(16, bins(8), reals(16)), FFTException);
    EXPECT_THROW(RealInverseTransform(16, bins(9), reals(15)), FFTException);
    EXPECT_NO_THROW(RealInverseTransform(16, bins(9), reals(16)));

    EXPECT_EQ(ComplexTransform::validated(1, bins(1), bins(1)), 0u);
    // The result is the base-2 logarithm of the size, 6 for 64. Arrays may be longer than needed,
    // as the 100 bins show.
    EXPECT_EQ(ComplexTransform::validated(64, bins(64), bins(100)), 6u);
    EXPECT_THROW(ComplexTransform(0, bins(1), bins(1), false), FFTException);
    EXPECT_THROW(ComplexTransform(6, bins(8), bins(8), ComplexTransform::forward), FFTException);
    EXPECT_THROW(ComplexTransform(8, bins(8), bins(7), ComplexTransform::inverse), FFTException);
    EXPECT_THROW(ComplexTransform(8, bins(8), nullptr, false), FFTException);
    EXPECT_TRUE(ComplexTransform(8, bins(8), bins(8), ComplexTransform::inverse).isInverse());
    EXPECT_FALSE(ComplexTransform(8, bins(8), bins(8), ComplexTransform::forward).isInverse());
}

TEST(TransformWrappers, ArraysAreSharedAndTheInnerTransformRunsOnThem)
{
    RealForwardTransform forward(8);
    // The inverse reads the very array the forward transform writes, so no copy is needed between
    // the two calls below.
    RealInverseTransform inverse(8, forward.output(), std::make_shared<FloatArray>(8));
    for (int i = 0; i < 8; ++i)
        (*forward.input())[i] = static_cast<float>(i + 1);
    forward.fft().forward(forward.output()->data(), forward.input()->data());
    inverse.fft().inverse(inverse.output()->data(), inverse.input()->data());
    // Neither direction scales, so a round trip multiplies by the size: an input of 3 comes back
    // as 24.
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR((*inverse.output())[i], 8.0f * static_cast<float>(i + 1), 1e-4f);
}
} // namespace
} // namespace Vesk::DSP
