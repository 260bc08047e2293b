#pragma once

// The host's events of one kind (MIDI or automation) that the engine has not
// delivered yet: those of a fade block, which the incoming engine plays, and
// those of any later block that did not fit beside them or beside the UI's
// events. Audio thread; `clear` while no block runs.

#include "Engine/Events.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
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
///
/// For MIDI, the full buffers choose what they drop by the keys down as of
/// the events ahead of them: what the engine delivered so far (its note-ons
/// not yet ended), then what the block's buffer and the held events hold.
template <typename T, std::size_t N>
class HeldHostEvents {
    static constexpr bool midi = std::is_same_v<T, UniversalMidiPacket>;

public:
    using Buffer = EventBuffer<T, N>;

    HeldHostEvents() noexcept
    {
        if constexpr (midi) {
            // Only a fade block's events overflow the held list (a block's own
            // are at most N beside the at most N still held once its buffer
            // took N), and a fade block delivers nothing.
            m_held.setKeysBefore(&m_delivered);
        }
    }
    HeldHostEvents(HeldHostEvents const&) = delete;
    HeldHostEvents& operator=(HeldHostEvents const&) = delete;

    /// A fade block: reads the host's events and holds them after those
    /// still held.
    template <typename Read>
    void keep(Read const& read) noexcept
    {
        readOwn(read, nullptr);
        for (auto const& event : m_own) {
            m_held.push_back(0, event.value);
        }
        countDropped();
        followHeld();
    }

    /// A block, first: moves held events into `into`, at sample 0, while it
    /// has room.
    void deliverHeld(Buffer& into) noexcept
    {
        m_read = true;
        if constexpr (midi) {
            into.setKeysBefore(&m_delivered);
        }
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
        readOwn(read, &into);
        auto event = m_own.begin();
        for (; event != m_own.end() && m_held.empty() && !into.full(); ++event) {
            into.push_back(*event);
        }
        for (; event != m_own.end(); ++event) {
            m_held.push_back(0, event->value);
        }
        m_lost.add(into.takeDropped());
        countDropped();
    }

    /// MIDI, once the block's buffer is final (in its order of time): what
    /// the engine delivered now includes it.
    void delivered(Buffer& buffer) noexcept
        requires midi
    {
        m_delivered.followAll(buffer);
        buffer.setKeysBefore(nullptr);
    }

    /// After a block that was no fade block: when no engine read this kind
    /// of event in it (the engine has no input for it), what is held is
    /// dropped. Returns whether an engine read.
    bool blockDone() noexcept
    {
        bool const read = std::exchange(m_read, false);
        if (!read) {
            m_held.clear();
        }
        followHeld();
        return read;
    }

    /// While no block runs: forgets what is held (a prepare or reset starts
    /// afresh). The keys delivered stay, as voices may outlast a reset.
    void clear() noexcept
    {
        m_held.clear();
        m_read = false;
        followHeld();
    }

    /// MIDI, between blocks: the keys down as of every host event the
    /// engine took, delivered or held; what the host's next events follow.
    MidiKeyState const& keysAhead() const noexcept
        requires midi
    {
        return m_ahead;
    }

    /// Events lost to full buffers: the host gave more than N in one block,
    /// or more were held than 2N.
    AudioThreadCount& lost() noexcept { return m_lost; }

private:
    /// Reads the host's events into `m_own`; for MIDI, after the keys of
    /// what `into` (the block's buffer, if any) and the held events hold.
    template <typename Read>
    void readOwn(Read const& read, Buffer const* into) noexcept
    {
        if constexpr (midi) {
            m_ahead = m_delivered;
            if (into != nullptr) {
                m_ahead.followAll(*into);
            }
            m_ahead.followAll(m_held);
            m_own.setKeysBefore(&m_ahead);
        }
        m_own.clear();
        read(m_own);
    }

    /// MIDI: the keys ahead of the host's next events.
    void followHeld() noexcept
    {
        if constexpr (midi) {
            m_ahead = m_delivered;
            m_ahead.followAll(m_held);
        }
    }

    void countDropped() noexcept { m_lost.add(m_own.takeDropped() + m_held.takeDropped()); }

    struct NoKeys {};
    using Keys = std::conditional_t<midi, MidiKeyState, NoKeys>;

    EventBuffer<T, 2 * N> m_held;
    Buffer m_own; ///< the host's events of this block, read before they are placed
    [[no_unique_address]] Keys m_delivered; ///< the keys as of what the engine delivered
    [[no_unique_address]] Keys m_ahead;     ///< the keys as of what it delivered and holds
    AudioThreadCount m_lost;
    bool m_read = false; ///< an engine read this kind of event in this block
};

} // namespace Vesk::Engine
