#pragma once

// The host's events of one kind (MIDI or automation) that the engine has not
// delivered yet: those of a fade block, which the incoming engine plays, and
// those of any later block that did not fit beside them or beside the UI's
// events. Audio thread; `clear` while no block runs.

#include "Engine/Events.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Vesk::Engine {

/// A count that one thread at a time raises on the audio side and the
/// message thread reports.
class AudioThreadCount {
public:
    /// Audio side: `n` more.
    void add(std::size_t n) noexcept
    {
        if (n != 0) {
            m_count.store(m_count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
    }
    /// Message thread: how many were added since the last call.
    std::uint64_t takeNew() noexcept
    {
        auto const count = m_count.load(std::memory_order_relaxed);
        return count - std::exchange(m_reported, count);
    }

private:
    std::atomic<std::uint64_t> m_count{0};
    std::uint64_t m_reported = 0;
};

/// `Buffer` is the engine's buffer the host's callback fills (an
/// `EventBuffer` of N events); up to 2N events are held, which the blocks
/// that follow a fade block deliver first, at their sample 0.
template <typename T, std::size_t N>
class HeldHostEvents {
public:
    using Buffer = EventBuffer<T, N>;

    /// A fade block: reads the host's events and holds them after those
    /// still held.
    template <typename Read>
    void keep(Read const& read) noexcept
    {
        m_own.clear();
        read(m_own);
        for (auto const& event : m_own) {
            m_held.push_back(0, event.value);
        }
        countDropped();
    }

    /// A block, first: moves held events into `into`, at sample 0, while it
    /// has room.
    void deliverHeld(Buffer& into) noexcept
    {
        m_read = true;
        while (!m_held.empty() && !into.full()) {
            into.push_back(0, m_held.front().value);
            m_held.pop_front();
        }
    }

    /// A block, then: reads the host's events of the block into `into` after
    /// what it holds; once events are still held or `into` is full, the rest
    /// are held, in order, for the next block. An empty `into` with nothing
    /// held takes the host's events directly.
    template <typename Read>
    void read(Read const& read, Buffer& into) noexcept
    {
        if (m_held.empty() && into.empty()) {
            read(into);
            m_lost.add(into.takeDropped());
            return;
        }
        m_own.clear();
        read(m_own);
        for (auto const& event : m_own) {
            if (m_held.empty() && !into.full()) {
                into.push_back(event);
            } else {
                m_held.push_back(0, event.value);
            }
        }
        countDropped();
    }

    /// After a block that was no fade block: when no engine read this kind
    /// of event in it (the engine has no input for it), what is held is
    /// dropped. Returns whether an engine read.
    bool blockDone() noexcept
    {
        if (m_read) {
            m_read = false;
            return true;
        }
        m_held.clear();
        return false;
    }

    /// While no block runs: forgets what is held (a prepare or reset starts afresh).
    void clear() noexcept
    {
        m_held.clear();
        m_read = false;
    }

    /// Events lost to full buffers: the host gave more than N in one block,
    /// or more were held than 2N.
    AudioThreadCount& lost() noexcept { return m_lost; }

private:
    void countDropped() noexcept { m_lost.add(m_own.takeDropped() + m_held.takeDropped()); }

    EventBuffer<T, 2 * N> m_held;
    Buffer m_own; ///< the host's events of this block, read before they are placed
    AudioThreadCount m_lost;
    bool m_read = false; ///< an engine read this kind of event in this block
};

} // namespace Vesk::Engine
