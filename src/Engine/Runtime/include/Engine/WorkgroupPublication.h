#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Vesk::Engine {

/// Hands the host's audio workgroup, reported on the audio thread, to one
/// other thread (the message thread that builds plans, or a plan's worker).
/// Single writer, single reader, neither ever waits: a triple buffer in which
/// the writer fills a slot of its own and swaps it with the shared one, and
/// the reader swaps the shared slot with its own when it holds something
/// newer. The reader copies only its own slot, which the writer never
/// touches, so a copy is never disturbed however often the writer publishes.
/// The writer publishes only a workgroup that differs from the last one.
/// `W` must copy and compare without allocating (a workgroup copies into
/// inline storage).
template <typename W>
class WorkgroupPublication {
public:
    /// Before the reader starts: the value the reader sees until the first
    /// publication (and the writer's last one).
    void seed(W const& workgroup)
    {
        m_slots[m_front] = workgroup;
        m_last = m_front;
    }

    /// Writer.
    void publish(W const& workgroup)
    {
        if (m_slots[m_last] && *m_slots[m_last] == workgroup) {
            return;
        }
        m_slots[m_back] = workgroup;
        m_last = m_back;
        m_back = m_shared.exchange(m_back | newer, std::memory_order_acq_rel) & indexMask;
        m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    /// Reader: the slot holding the newest publication when there was one
    /// since the reader last looked, else null. Valid until the next call.
    std::optional<W> const* takeNewer() const
    {
        if ((m_shared.load(std::memory_order_relaxed) & newer) == 0) {
            return nullptr;
        }
        m_front = m_shared.exchange(m_front, std::memory_order_acq_rel) & indexMask;
        return &m_slots[m_front];
    }

    /// Reader: a copy of the newest publication, empty before the first one.
    std::optional<W> current() const
    {
        takeNewer();
        return m_slots[m_front];
    }

    /// Number of publications (changes) so far.
    std::uint64_t publications() const noexcept { return m_count.load(std::memory_order_acquire); }

private:
    static constexpr std::uint8_t indexMask = 3;
    static constexpr std::uint8_t newer = 4;

    mutable std::array<std::optional<W>, 3> m_slots;
    std::uint8_t m_back = 0;              // writer's
    std::uint8_t m_last = 1;              // writer's: the slot it published last
    mutable std::uint8_t m_front = 1;     // reader's
    mutable std::atomic<std::uint8_t> m_shared{2};
    std::atomic<std::uint64_t> m_count{0};
};

} // namespace Vesk::Engine
