#include "Plugin/HostAutomationSource.h"

#include <bit>
#include <utility>

namespace Vesk::Plugin {

HostParameterPoll::HostParameterPoll() noexcept
{
    static_assert(sizeof(m_dirty) <= cacheLine);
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

void HostParameterPoll::copyEvents(HostAutomationSink& sink) noexcept
{
    // The common block has no host edit: one look at every word, no more.
    auto const anyMarked = [this]<std::size_t... word>(std::index_sequence<word...>) {
        return (m_dirty[word].load(std::memory_order_relaxed) | ...) != 0;
    };
    if (anyMarked(std::make_index_sequence<wordCount>{})) {
        passOnMarked(sink);
    }
}

// No store is lost. All changes of a dirty word are read-modify-writes, so
// they have one order. A `store` whose bit-setting comes before the audio
// thread's exchange in that order is read by the exchange, which synchronises
// with it (acquire against release): the value load below sees that value or
// a later one. A bit set after the exchange stays set for the next block,
// which loads the value then. A value written whose bit is not set yet may be
// passed on a block early; the next block finds its bit, the same bits as
// passed on, and sends nothing twice. The plain loads before the exchange only
// skip words that read clear: a bit they miss is there for the next block.
void HostParameterPoll::passOnMarked(HostAutomationSink& sink) noexcept
{
    for (std::size_t word = 0; word < m_dirty.size(); ++word) {
        if (m_dirty[word].load(std::memory_order_relaxed) == 0) {
            continue;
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
