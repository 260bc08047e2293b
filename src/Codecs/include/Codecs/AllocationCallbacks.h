#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace Vesk::Codecs
{
// Caller-supplied allocator for a decoder's implementation object (and the
// FLAC adapter's frame buffer), so that open decoders can live in the
// real-time arena.
struct AllocationCallbacks
{
    void* (*onMalloc)(std::size_t size, void* userData) = nullptr;
    void* (*onRealloc)(void* memory, std::size_t size, void* userData) = nullptr;
    void (*onFree)(void* memory, void* userData) = nullptr;
    void* pUserData = nullptr;
};

// Destroys an object made by allocate_unique and hands its memory back to the
// callbacks; without a free function the object came from the global heap.
struct CallbackDeleter
{
    void* pUserData = nullptr;
    void (*onFree)(void* memory, void* userData) = nullptr;

    template <class T>
    void operator()(T* object) const noexcept
    {
        if (object == nullptr)
            return;
        if (onFree == nullptr)
        {
            delete object;
            return;
        }
        object->~T();
        onFree(object, pUserData);
    }
};

template <class T>
using CallbackUniquePtr = std::unique_ptr<T, CallbackDeleter>;

// Constructs a T in memory from the callbacks. Refuses callbacks without a
// free function before allocating; frees the memory again when the
// constructor throws.
template <class T, class... Args>
CallbackUniquePtr<T> allocate_unique(const AllocationCallbacks& callbacks, Args&&... args)
{
    static_assert(alignof(T) <= alignof(std::max_align_t), "callback memory is only malloc-aligned");
    if (callbacks.onFree == nullptr)
        throw std::invalid_argument("Free ptr must not be null!");
    if (callbacks.onMalloc == nullptr)
        throw std::bad_alloc();
    void* memory = callbacks.onMalloc(sizeof(T), callbacks.pUserData);
    if (memory == nullptr)
        throw std::bad_alloc();
    T* object = nullptr;
    try
    {
        object = ::new (memory) T(std::forward<Args>(args)...);
    }
    catch (...)
    {
        callbacks.onFree(memory, callbacks.pUserData);
        throw;
    }
    return CallbackUniquePtr<T>(object, CallbackDeleter{callbacks.pUserData, callbacks.onFree});
}

// The same object on the global heap, with a deleter that uses delete.
template <class T, class... Args>
CallbackUniquePtr<T> make_unique_with_deleter(Args&&... args)
{
    return CallbackUniquePtr<T>(new T(std::forward<Args>(args)...), CallbackDeleter{});
}
} // namespace Vesk::Codecs
