/*
 * Holds the voice limit behind the MaxVoices property and, when that limit changes, runs the
 * callback given to attach so that the owner can rebuild with the new count.
 */
#include "Engine/Modules/WavetableGenerator.h"

#include <utility>

namespace Vesk::Engine {

WavetableGenerator::WavetableGenerator(int initial, int maximum)
    : m_property(m_properties->addProperty<RangeProperty<int>>("MaxVoices", "MaxVoices", initial, 1, maximum, "")),
      m_maxVoices(static_cast<std::uint64_t>(initial))
{
}

void WavetableGenerator::attach(Rebuild rebuild)
{
    m_rebuild = std::move(rebuild);
    m_property->onChange = [this](int const& value, PropertyChangeContext const& context, auto const&) {
        return onMaxVoicesChanged(value, context);
    };
}

bool WavetableGenerator::onMaxVoicesChanged(int value, PropertyChangeContext const& context)
{
    auto const count = static_cast<std::uint64_t>(value);
    if (count == m_maxVoices) {
        return true;
    }
    // Stored before the callback runs, because the rebuild reads the new count back from this
    // generator.
    m_maxVoices = count;
    if (m_settings && m_rebuild) {
        m_rebuild(*m_settings);
    }
    context.pushPropertyChanged(value);
    return true;
}

} // namespace Vesk::Engine
