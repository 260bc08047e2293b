#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vesk::Engine::detail {

/// A ring of N values whose storage is allocated once, at construction. An
/// append to a full ring overwrites the oldest value; the ring counts the
/// values it lost that way (and those its owner drops, `drop` and
/// `countDropped`) until `takeDropped`. Not thread-safe.
template <typename T, std::size_t N, typename Allocator = std::allocator<T>>
class FixedRing {
    static_assert(N > 0);

public:
    template <bool Const>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, T const*, T*>;
        using reference = std::conditional_t<Const, T const&, T&>;

        Iterator() = default;
        Iterator(std::conditional_t<Const, FixedRing const*, FixedRing*> ring, std::size_t offset)
            : m_ring(ring), m_offset(offset)
        {
        }
        reference operator*() const { return m_ring->m_storage[(m_ring->m_head + m_offset) % N]; }
        pointer operator->() const { return &**this; }
        Iterator& operator++()
        {
            ++m_offset;
            return *this;
        }
        Iterator operator++(int)
        {
            auto copy = *this;
            ++m_offset;
            return copy;
        }
        friend bool operator==(Iterator const& a, Iterator const& b) { return a.m_offset == b.m_offset; }

    private:
        std::conditional_t<Const, FixedRing const*, FixedRing*> m_ring = nullptr;
        std::size_t m_offset = 0;
    };

    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    FixedRing() : m_storage(N) {}

    static constexpr std::size_t capacity() noexcept { return N; }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    bool full() const noexcept { return m_size == N; }

    void push_back(T value) noexcept(std::is_nothrow_move_assignable_v<T>)
    {
        m_storage[(m_head + m_size) % N] = std::move(value);
        if (m_size == N) {
            m_head = (m_head + 1) % N;
            ++m_dropped;
        } else {
            ++m_size;
        }
    }

    /// Removes the value at `position` (0 is the oldest; `size()` stands for
    /// a value the caller did not append) and counts it as dropped; the
    /// others keep their order.
    void drop(std::size_t position) noexcept(std::is_nothrow_move_assignable_v<T>)
    {
        ++m_dropped;
        if (position >= m_size) {
            return;
        }
        for (std::size_t i = position; i + 1 < m_size; ++i) {
            m_storage[(m_head + i) % N] = std::move(m_storage[(m_head + i + 1) % N]);
        }
        --m_size;
    }

    /// Counts `n` values lost elsewhere as dropped (a ring they passed through).
    void countDropped(std::size_t n) noexcept { m_dropped += n; }

    /// The values dropped since the last call. Reads only, while none was.
    std::size_t takeDropped() noexcept { return m_dropped == 0 ? 0 : std::exchange(m_dropped, 0); }

    void pop_front() noexcept
    {
        if (m_size != 0) {
            m_head = (m_head + 1) % N;
            --m_size;
        }
    }

    /// The value at `offset` from the oldest (below `size()`).
    T& operator[](std::size_t offset) noexcept { return m_storage[(m_head + offset) % N]; }
    T const& operator[](std::size_t offset) const noexcept { return m_storage[(m_head + offset) % N]; }

    T& front() noexcept { return m_storage[m_head]; }
    T const& front() const noexcept { return m_storage[m_head]; }
    T& back() noexcept { return m_storage[(m_head + m_size - 1) % N]; }
    T const& back() const noexcept { return m_storage[(m_head + m_size - 1) % N]; }

    void clear() noexcept
    {
        m_head = 0;
        m_size = 0;
    }

    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, m_size}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, m_size}; }

    T const* data() const noexcept { return m_storage.data(); }

private:
    std::vector<T, Allocator> m_storage;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
    std::size_t m_dropped = 0;
};

} // namespace Vesk::Engine::detail
