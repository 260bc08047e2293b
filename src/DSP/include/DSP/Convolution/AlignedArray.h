/*
 * Owns one raw memory block whose byte size comes from storageBytes(), used by both allocation and
 * clear(). The constructor obtains and zeroes the block, moves hand over pointer and count
 * together, and release() gives it back on destruction or before a move assignment. Element access
 * does no bounds check.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace Vesk::DSP
{
// A fixed-size array of trivially copyable elements in 64-byte-aligned
// storage of at least 64 bytes, zero-filled at creation. Move-only; shared
// between users through shared pointers where several need it.
template <typename T>
class AlignedArray
{
    // Elements come into being by zeroing bytes and go without destructor calls, hence both
    // traits.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    static constexpr std::size_t alignment = 64;

    explicit AlignedArray(std::uint64_t count)
        : count_(count)
        , data_(allocate(count))
    {
    }
    ~AlignedArray() { release(); }

    // The block keeps its address, so pointers into it stay valid; the source is left null with
    // count 0.
    AlignedArray(AlignedArray&& other) noexcept
        : count_(std::exchange(other.count_, 0))
        , data_(std::exchange(other.data_, nullptr))
    {
    }
    AlignedArray& operator=(AlignedArray&& other) noexcept
    {
        // Without this test a self-move would free the block and leave the array empty.
        if (this != &other)
        {
            release();
            count_ = std::exchange(other.count_, 0);
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;

    std::uint64_t size() const noexcept { return count_; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](std::uint64_t i) noexcept { return data_[i]; }
    const T& operator[](std::uint64_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + count_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + count_; }

    // Bytes of storage held: the element bytes rounded up to 64, at least 64.
    static std::size_t storageBytes(std::uint64_t count)
    {
        // The margin of one alignment keeps the rounding below from wrapping as well as the
        // multiplication.
        if (count > (std::numeric_limits<std::size_t>::max() - alignment) / sizeof(T))
            throw std::bad_array_new_length();
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
        // With 4-byte elements, 16 of them fill 64 bytes exactly, while 17 need 68 and get 128.
        return bytes <= alignment ? alignment : (bytes + alignment - 1) / alignment * alignment;
    }

    void clear() noexcept { std::memset(static_cast<void*>(data_), 0, storageBytes(count_)); }

private:
    static T* allocate(std::uint64_t count)
    {
        const std::size_t bytes = storageBytes(count);
        void* storage = ::operator new(bytes, std::align_val_t{alignment});
        std::memset(storage, 0, bytes);
        return static_cast<T*>(storage);
    }
    void release() noexcept
    {
        // Memory from the aligned operator new must go back through the delete with the same
        // alignment.
        if (data_ != nullptr)
            ::operator delete(static_cast<void*>(data_), std::align_val_t{alignment});
        data_ = nullptr;
    }

    std::uint64_t count_;
    T* data_;
};
} // namespace Vesk::DSP
