#pragma once

#include "Memory/RtAllocator.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>

namespace Vesk::SampleManagement
{
// A doubly linked list claimed by a one-byte flag: compare-and-swap 0 → 1
// claims it, storing 0 releases it. Only the holder touches the nodes and
// the count. Nodes come from the real-time allocator, so a consumer on the
// audio thread frees what producers on other threads allocated.
template <class T>
class GuardedList
{
public:
    struct Node
    {
        Node* previous = nullptr;
        Node* next = nullptr;
        T value;
    };

    GuardedList() noexcept = default;
    GuardedList(const GuardedList&) = delete;
    GuardedList& operator=(const GuardedList&) = delete;
    ~GuardedList() { clear(); }

    bool tryClaim() noexcept
    {
        std::uint8_t expected = 0;
        return busy_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release() noexcept { busy_.store(0, std::memory_order_release); }

    // The holder's operations.
    void append(Node* node) noexcept
    {
        node->previous = tail_;
        node->next = nullptr;
        (tail_ != nullptr ? tail_->next : head_) = node;
        tail_ = node;
        ++count_;
    }
    Node* head() const noexcept { return head_; }
    std::uint64_t count() const noexcept { return count_; }
    // Unlinks every node, destroys its value and frees it.
    void clear() noexcept
    {
        for (Node* node = head_; node != nullptr;)
        {
            Node* next = node->next;
            destroyNode(node);
            node = next;
        }
        head_ = tail_ = nullptr;
        count_ = 0;
    }

    template <class... Args>
    static Node* makeNode(Args&&... args) noexcept
    {
        void* memory = Memory::RawRtAllocator::memalign(alignof(Node) < 16 ? 16 : alignof(Node), sizeof(Node));
        if (memory == nullptr)
            return nullptr;
        static_assert(std::is_nothrow_constructible_v<T, Args&&...>, "list values are built without throwing");
        return ::new (memory) Node{nullptr, nullptr, T(std::forward<Args>(args)...)};
    }
    static void destroyNode(Node* node) noexcept
    {
        node->~Node();
        Memory::RawRtAllocator::free(node);
    }

private:
    std::atomic<std::uint8_t> busy_{0};
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::uint64_t count_ = 0;
};

// A group of guarded lists that several producers post into and one consumer
// drains. Neither side waits without end on the other: a producer allocates
// and fills its node before it claims a list and holds the flag only while it
// links the node; a drain handles the free lists first, comes back to a held
// one a bounded number of times and otherwise leaves it to the next drain.
template <class T, std::size_t Lists>
class GuardedListGroup
{
public:
    using List = GuardedList<T>;
    using Node = typename List::Node;
    static constexpr std::size_t listCount = Lists;
    // Full turns over the group before a post gives up or a drain leaves a
    // held list for later.
    static constexpr unsigned boundedTurns = 64;

    // Posts one value. With `bounded` the post gives up after boundedTurns
    // turns over the group (the audio thread's way); otherwise it keeps
    // trying, yielding between turns. False when no node could be allocated
    // or the bounded post found every list held.
    template <class... Args>
    bool post(bool bounded, Args&&... args) noexcept
    {
        Node* node = List::makeNode(std::forward<Args>(args)...);
        if (node == nullptr)
            return false;
        for (unsigned turn = 0;; ++turn)
        {
            for (List& list : lists_)
            {
                if (list.tryClaim())
                {
                    list.append(node);
                    list.release();
                    return true;
                }
            }
            if (bounded && turn + 1 >= boundedTurns)
            {
                List::destroyNode(node);
                return false;
            }
            if (!bounded)
                std::this_thread::yield();
        }
    }

    // Hands each list that it can claim to `handle(List&)` (which walks the
    // values), then clears and releases it. Returns true when every list was
    // handled; a list still held after the bounded retries keeps its values
    // for the next drain.
    template <class Handle>
    bool drain(Handle&& handle) noexcept
    {
        std::array<bool, Lists> done{};
        std::size_t remaining = Lists;
        for (unsigned turn = 0; remaining > 0 && turn < boundedTurns; ++turn)
        {
            for (std::size_t k = 0; k < Lists; ++k)
            {
                if (done[k] || !lists_[k].tryClaim())
                    continue;
                handle(lists_[k]);
                lists_[k].clear();
                lists_[k].release();
                done[k] = true;
                --remaining;
            }
        }
        return remaining == 0;
    }

    // For tests: the list itself, to hold its flag.
    List& list(std::size_t k) noexcept { return lists_[k]; }

private:
    std::array<List, Lists> lists_;
};
} // namespace Vesk::SampleManagement
