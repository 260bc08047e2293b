#pragma once

// A voice stream reader for tests: its own copy of a fragment cache, read as
// the streamed reader reads it, with the predictor's fields and no requests.

#include "SampleManagement/SampleDataRegistryInterface.h"

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace Vesk::Engine::Testing {

using SampleManagement::SampleFragmentCache;

struct CacheReader {
    explicit CacheReader(SampleFragmentCache const& source) : cache(source) {}

    template <std::size_t N>
    std::uint64_t readSamples(std::uint64_t start, Audio::InterleavedStaticBufferView<float, N> out) const noexcept
    {
        return cache.readSamples(start, out);
    }
    [[nodiscard]] auto framesAt(std::uint64_t frame) const noexcept { return cache.framesAt(frame); }
    [[nodiscard]] std::uint64_t channels() const noexcept { return cache.channels(); }
    void addFragment(std::uint64_t offset, SampleManagement::SampleFragment const& fragment) noexcept
    {
        cache.addFragment(offset, fragment);
    }

    SampleFragmentCache cache;
    std::uint64_t position = 0;
    float rate = 1.0F;
    std::uint64_t requestSpread = 0;
};

inline std::vector<float> noise(std::size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0F, 1.0F);
    std::vector<float> result(count);
    for (auto& s : result)
        s = sample(random);
    return result;
}

/// A loaded fragment of frames [first, first + count) of interleaved `samples`.
inline SampleManagement::SampleFragment fragmentOf(std::vector<float> const& samples, std::uint64_t channels,
                                                   std::uint64_t first, std::uint64_t count, bool pinned = false)
{
    Audio::InterleavedBufferView<float const> view{Audio::DynamicChannelsTag{channels}, count,
                                                   samples.data() + first * channels};
    return SampleManagement::SampleFragment(
        Audio::makeSharedSampleBuffer(SampleManagement::SampleBuffer::copyFromView(view)), pinned);
}

/// A cache of the sample `samples` holding the given [first, first + count) ranges.
inline SampleFragmentCache cacheOf(std::vector<float> const& samples, std::uint64_t channels,
                                   std::vector<std::pair<std::uint64_t, std::uint64_t>> const& ranges)
{
    SampleFragmentCache cache(Audio::DynamicChannelsTag{channels}, samples.size() / channels);
    for (auto [first, count] : ranges)
        cache.addFragment(first, fragmentOf(samples, channels, first, count, true));
    return cache;
}

} // namespace Vesk::Engine::Testing
