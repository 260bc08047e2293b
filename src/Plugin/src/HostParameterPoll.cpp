#include "Plugin/HostAutomationSource.h"

#include <bit>

namespace Vesk::Plugin {

HostParameterPoll::HostParameterPoll() noexcept
{
    for (auto& value : m_values) {
        value.store(0.0f, std::memory_order_relaxed);
    }
}

void HostParameterPoll::store(std::uint16_t index, float value) noexcept
{
    if (index < m_values.size()) {
        m_values[index].store(value, std::memory_order_relaxed);
    }
}

float HostParameterPoll::value(std::uint16_t index) const noexcept
{
    return index < m_values.size() ? m_values[index].load(std::memory_order_relaxed) : 0.0f;
}

void HostParameterPoll::copyEvents(HostAutomationSink& sink) noexcept
{
    for (std::uint16_t index = 0; index < m_values.size(); ++index) {
        float const value = m_values[index].load(std::memory_order_relaxed);
        // Bitwise, so that a NaN the host sent is passed on once.
        if (std::bit_cast<std::uint32_t>(value) != std::bit_cast<std::uint32_t>(m_passedOn[index])) {
            m_passedOn[index] = value;
            sink.onAutomationEvent(index, 0, value);
        }
    }
}

} // namespace Vesk::Plugin
