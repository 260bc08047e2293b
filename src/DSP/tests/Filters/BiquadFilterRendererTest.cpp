#include "DSP/Filter/BiquadFilterRenderer.h"

#include "Morvel/Testing/AllocationTrap.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace Vesk::DSP::Filter;
using Vesk::Audio::InterleavedStaticBufferView;

// A kernel whose output is its input times the gain it was computed for, so
// that the renderer's output shows which sets it mixes, with what weights.
struct SpyKernel
{
    static constexpr bool kUsesQ = true;
    void compute(float, float gainDb, float cutoff, float q) noexcept
    {
        gain = gainDb;
        lastCutoff = cutoff;
        lastQ = q;
        ++computations;
    }
    float process(std::size_t, float x) noexcept { return x * gain; }
    float gain = 0, lastCutoff = 0, lastQ = 0;
    int computations = 0;
};

using SpyRenderer = BiquadFilterRenderer<SpyKernel>;

// Renders `frames` frames of constant input 1 (left) and 2 (right) and returns the left outputs.
std::vector<float> render(SpyRenderer& r, std::size_t frames)
{
    std::vector<float> buffer(2 * frames);
    for (std::size_t f = 0; f < frames; ++f)
    {
        buffer[2 * f] = 1.0f;
        buffer[2 * f + 1] = 2.0f;
    }
    r.render(InterleavedStaticBufferView<float, 2>(frames, buffer.data()));
    std::vector<float> left(frames);
    for (std::size_t f = 0; f < frames; ++f)
    {
        left[f] = buffer[2 * f];
        EXPECT_EQ(buffer[2 * f + 1], 2.0f * left[f]) << "right channel, frame " << f;
    }
    return left;
}

TEST(BiquadFilterRenderer, WarmsUp512FramesThenCrossFades1024AndReplaysAPendingChange)
{
    SpyRenderer r(48000.0f);
    r.setGain(2.0f, true);
    EXPECT_EQ(render(r, 10), std::vector<float>(10, 2.0f));

    r.setGain(4.0f, false);
    r.setGain(4.0f, false); // same value: nothing more
    r.setGain(6.0f, false); // during the transition: stored, pending
    EXPECT_TRUE(r.isPending());

    const auto y = render(r, 512 + 1024 + 512 + 1024 + 10);
    std::size_t n = 0;
    for (; n < 512; ++n)
        ASSERT_EQ(y[n], 2.0f) << n; // warm-up: the old set is heard
    for (std::size_t k = 1; k <= 1024; ++k, ++n)
    {
        const float in = static_cast<float>(k) / 1024.0f; // first cross-fade frame already 1/1024
        ASSERT_EQ(y[n], (1.0f - in) * 2.0f + in * 4.0f) << n;
    }
    // The pending change (gain 6) warms up and fades next, from the set of gain 4.
    for (std::size_t k = 0; k < 512; ++k, ++n)
        ASSERT_EQ(y[n], 4.0f) << n;
    for (std::size_t k = 1; k <= 1024; ++k, ++n)
    {
        const float in = static_cast<float>(k) / 1024.0f;
        ASSERT_EQ(y[n], (1.0f - in) * 4.0f + in * 6.0f) << n;
    }
    for (; n < y.size(); ++n)
        ASSERT_EQ(y[n], 6.0f) << n;
    EXPECT_TRUE(r.isDone());
    EXPECT_FALSE(r.inTransition());
    EXPECT_FALSE(r.isPending());
}

TEST(BiquadFilterRenderer, DoneIsSetOnTheSwitchFrameAndClearedByTheNextTransition)
{
    SpyRenderer r(48000.0f);
    r.setCutoff(500.0f, false);
    render(r, 1535);
    EXPECT_FALSE(r.isDone());
    render(r, 1);
    EXPECT_TRUE(r.isDone());
    render(r, 100); // idle frames keep it
    EXPECT_TRUE(r.isDone());
    r.setQ(3.0f, false);
    render(r, 1);
    EXPECT_FALSE(r.isDone());
    EXPECT_EQ(r.kernel(1 - r.activeSet()).lastQ, 3.0f);
    EXPECT_EQ(r.kernel(1 - r.activeSet()).lastCutoff, 500.0f);
}

// An immediate change during a transition ends it: the filter keeps the
// immediate values instead of switching to the set of the earlier change.
TEST(BiquadFilterRenderer, AnImmediateChangeDuringATransitionWins)
{
    SpyRenderer r(48000.0f);
    r.setGain(3.0f, false);
    render(r, 700); // inside the cross-fade
    r.setGain(5.0f, false); // pending
    r.setGain(-1.0f, true);
    EXPECT_FALSE(r.isPending());
    EXPECT_FALSE(r.inTransition());
    const auto y = render(r, 5000);
    for (std::size_t n = 0; n < y.size(); ++n)
        ASSERT_EQ(y[n], -1.0f) << n;
    EXPECT_EQ(r.kernel(r.activeSet()).gain, r.gain());
}

TEST(BiquadFilterRenderer, PeakAtZeroDecibelsIsTheIdentityAndRenderingNeverAllocates)
{
    PeakRenderer peak(48000.0f);
    HighShelfRenderer shelf(48000.0f);
    std::vector<float> buffer(2 * 4096);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
    std::vector<float> original = buffer;

    Morvel::Testing::NoAllocationGuard guard;
    peak.setCutoff(3000.0f, false);
    peak.setQ(0.3f, false);
    peak.render(InterleavedStaticBufferView<float, 2>(4096, buffer.data()));
    peak.render(InterleavedStaticBufferView<float, 2>(0, buffer.data()));
    EXPECT_EQ(guard.allocations(), 0u);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        ASSERT_NEAR(buffer[i], original[i], 1e-6f) << i;

    shelf.setGain(6.0f, false);
    shelf.render(InterleavedStaticBufferView<float, 2>(4096, buffer.data()));
    EXPECT_EQ(guard.allocations(), 0u);
}
} // namespace
