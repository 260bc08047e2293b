#include "Plugin/HostAutomationSource.h"

#include <bit>

namespace Vesk::Plugin {

HostParameterPoll::HostParameterPoll() noexcept
{
    for (auto& value : m_values) {
        value.store(0.0f, std::memory_order_relaxed);
    }
    for (auto& word : m_dirty) {
        word.store(0, std::memory_order_relaxed);
    }
}

void HostParameterPoll::store(std::uint16_t index, float value) noexcept
{
    if (index < m_values.size()) {
        m_values[index].store(value, std::memory_order_relaxed);
        m_dirty[index / slotsPerWord].fetch_or(std::uint64_t{1} << (index % slotsPerWord), std::memory_order_release);
    }
}

float HostParameterPoll::value(std::uint16_t index) const noexcept
{
    return index < m_values.size() ? m_values[index].load(std::memory_order_relaxed) : 0.0f;
}

// No store is lost. All changes of a dirty word are read-modify-writes, so
// they have one order. A `store` whose bit-setting comes before the audio
// thread's exchange in that order is read by the exchange, which synchronises
// with it (acquire against release): the value load below sees that value or
// a later one. A bit set after the exchange stays set for the next block,
// which loads the value then. A value written whose bit is not set yet may be
// passed on a block early; the next block finds its bit, the same bits as
// passed on, and sends nothing twice. The plain load before the exchange only
// skips words that read clear: a bit it misses is there for the next block.
void HostParameterPoll::copyEvents(HostAutomationSink& sink) noexcept
{
    for (std::size_t word = 0; word < m_dirty.size(); ++word) {
        if (m_dirty[word].load(std::memory_order_relaxed) == 0) {
            continue; // the common block: no host edit in these 64 slots
        }
        std::uint64_t marked = m_dirty[word].exchange(0, std::memory_order_acquire);
        while (marked != 0) {
            auto const index = static_cast<std::uint16_t>(word * slotsPerWord + std::countr_zero(marked));
            marked &= marked - 1;
            float const value = m_values[index].load(std::memory_order_relaxed);
            // Bitwise, so that a NaN the host sent is passed on once.
            if (std::bit_cast<std::uint32_t>(value) != std::bit_cast<std::uint32_t>(m_passedOn[index])) {
                m_passedOn[index] = value;
                sink.onAutomationEvent(index, 0, value);
            }
        }
    }
}

} // namespace Vesk::Plugin
