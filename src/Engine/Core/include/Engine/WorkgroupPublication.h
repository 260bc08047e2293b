#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Vesk::Engine {

/// Hands the host's audio workgroup, reported on the audio thread, to the
/// message thread that builds plans. Single writer (audio thread), single
/// reader (message thread): the writer fills the slot after the current one
/// and then advances the counter, so a reader copying the current slot is
/// undisturbed unless three more publications happen during one copy.
/// `W` must copy without allocating (a workgroup copies into inline storage).
template <typename W>
class WorkgroupPublication {
public:
    static constexpr std::size_t slotCount = 4;

    /// Audio thread.
    void publish(W const& workgroup)
    {
        auto const n = m_counter.load(std::memory_order_relaxed);
        m_slots[(n + 1) % slotCount] = workgroup;
        m_counter.store(n + 1, std::memory_order_release);
    }

    /// Message thread: a copy of the current slot, empty before the first publication.
    std::optional<W> current() const
    {
        auto const n = m_counter.load(std::memory_order_acquire);
        return m_slots[n % slotCount];
    }

    std::uint64_t publications() const noexcept { return m_counter.load(std::memory_order_acquire); }
    std::optional<W> const& slot(std::size_t i) const noexcept { return m_slots[i % slotCount]; }

private:
    std::array<std::optional<W>, slotCount> m_slots;
    std::atomic<std::uint64_t> m_counter{0};
};

} // namespace Vesk::Engine
