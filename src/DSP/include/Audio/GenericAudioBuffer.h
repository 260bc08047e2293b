#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

// One channel of audio samples in a growable, 64-byte aligned array. Growing
// fills the new samples with zeros; shrinking only cuts the count and keeps
// the storage, so a buffer sized once off the audio thread never allocates
// again for sizes up to that one.
//
// The allocator is a parameter so that the engine can place sample storage in
// its real-time allocator; the default takes aligned storage from the heap.
namespace Vesk::Audio
{
inline constexpr std::size_t kAudioBufferAlignment = 64;

template <class T, std::size_t Alignment = kAudioBufferAlignment>
struct AlignedAllocator
{
    using value_type = T;

    template <class U>
    struct rebind
    {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <class U>
    AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{Alignment}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{Alignment}); }

    template <class U>
    bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept
    {
        return true;
    }
};

template <class T, class Allocator = AlignedAllocator<T>>
class GenericAudioBuffer
{
public:
    using value_type = T;
    using allocator_type = Allocator;

    GenericAudioBuffer() = default;
    explicit GenericAudioBuffer(std::size_t samples, const Allocator& allocator = Allocator())
        : m_samples(samples, T{}, allocator)
    {
    }

    // New samples are zero; surplus samples are dropped, their storage kept.
    void resize(std::size_t samples) { m_samples.resize(samples, T{}); }
    // Makes room for `samples` without changing the count.
    void reserve(std::size_t samples) { m_samples.reserve(samples); }
    void setToZero() noexcept { std::fill(m_samples.begin(), m_samples.end(), T{}); }

    std::size_t size() const noexcept { return m_samples.size(); }
    bool empty() const noexcept { return m_samples.empty(); }
    std::size_t capacity() const noexcept { return m_samples.capacity(); }

    T* data() noexcept { return m_samples.data(); }
    const T* data() const noexcept { return m_samples.data(); }
    T& operator[](std::size_t i) noexcept { return m_samples[i]; }
    const T& operator[](std::size_t i) const noexcept { return m_samples[i]; }
    T* begin() noexcept { return m_samples.data(); }
    T* end() noexcept { return m_samples.data() + m_samples.size(); }
    const T* begin() const noexcept { return m_samples.data(); }
    const T* end() const noexcept { return m_samples.data() + m_samples.size(); }

private:
    std::vector<T, Allocator> m_samples;
};
} // namespace Vesk::Audio
