#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Non-owning views of audio frames. A view never allocates or frees; it is a
// pointer plus the shape of the frames behind it. Three shapes exist:
//
//   BufferView<T, InterleavedLayoutTag, DynamicChannelsTag>    data[f * channels + c]
//   BufferView<T, InterleavedLayoutTag, StaticChannelsTag<N>>  data[f * N + c]
//   BufferView<T, DiscreteChannelsLayoutTag, StaticChannelsTag<N>>  data[c][f]
//
// T is float for writable views and const float for read-only ones; a writable
// view converts to the matching read-only view.
namespace Vesk::Audio
{
struct InterleavedLayoutTag
{
};

struct DiscreteChannelsLayoutTag
{
};

// The channel count of a view whose count is known only at run time.
struct DynamicChannelsTag
{
    std::uint64_t channels = 0;
};

// A channel count fixed at compile time.
template <std::size_t N>
struct StaticChannelsTag
{
    static constexpr std::uint64_t channels = N;
};

template <class T, class Layout, class Channels>
struct BufferView;

template <class T>
struct BufferView<T, InterleavedLayoutTag, DynamicChannelsTag>
{
    std::uint64_t channels = 0;
    std::uint64_t frames = 0;
    T* data = nullptr;

    constexpr BufferView() noexcept = default;
    constexpr BufferView(DynamicChannelsTag tag, std::uint64_t frameCount, T* first) noexcept
        : channels(tag.channels), frames(frameCount), data(first)
    {
    }
    template <class U, std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>, int> = 0>
    constexpr BufferView(const BufferView<U, InterleavedLayoutTag, DynamicChannelsTag>& other) noexcept
        : channels(other.channels), frames(other.frames), data(other.data)
    {
    }

    constexpr std::uint64_t samples() const noexcept { return channels * frames; }
    constexpr T& operator()(std::uint64_t frame, std::uint64_t channel) const noexcept
    {
        assert(frame < frames && channel < channels);
        return data[frame * channels + channel];
    }
};

template <class T, std::size_t N>
struct BufferView<T, InterleavedLayoutTag, StaticChannelsTag<N>>
{
    static constexpr std::uint64_t channels = N;
    std::uint64_t frames = 0;
    T* data = nullptr;

    constexpr BufferView() noexcept = default;
    constexpr BufferView(std::uint64_t frameCount, T* first) noexcept : frames(frameCount), data(first) {}
    template <class U, std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>, int> = 0>
    constexpr BufferView(const BufferView<U, InterleavedLayoutTag, StaticChannelsTag<N>>& other) noexcept
        : frames(other.frames), data(other.data)
    {
    }

    constexpr std::uint64_t samples() const noexcept { return channels * frames; }
    constexpr T& operator()(std::uint64_t frame, std::uint64_t channel) const noexcept
    {
        assert(frame < frames && channel < channels);
        return data[frame * N + channel];
    }
};

template <class T, std::size_t N>
struct BufferView<T, DiscreteChannelsLayoutTag, StaticChannelsTag<N>>
{
    static constexpr std::uint64_t channels = N;
    std::uint64_t frames = 0;
    T* const* data = nullptr; // table of N channel pointers

    constexpr BufferView() noexcept = default;
    constexpr BufferView(std::uint64_t frameCount, T* const* channelTable) noexcept
        : frames(frameCount), data(channelTable)
    {
    }

    constexpr T* channel(std::uint64_t c) const noexcept
    {
        assert(c < channels);
        return data[c];
    }
    constexpr T& operator()(std::uint64_t frame, std::uint64_t c) const noexcept
    {
        assert(frame < frames && c < channels);
        return data[c][frame];
    }
};

template <class T>
using InterleavedBufferView = BufferView<T, InterleavedLayoutTag, DynamicChannelsTag>;
template <class T, std::size_t N>
using InterleavedStaticBufferView = BufferView<T, InterleavedLayoutTag, StaticChannelsTag<N>>;
template <class T, std::size_t N>
using DiscreteStaticBufferView = BufferView<T, DiscreteChannelsLayoutTag, StaticChannelsTag<N>>;
} // namespace Vesk::Audio
