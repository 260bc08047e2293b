#pragma once

#include "Engine/Processor.h"
#include "Engine/Properties.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Vesk::Engine {

/// What the synths keep beside the module frame: the "MaxVoices" property,
/// the voice count it holds, and the processing settings of the last
/// configuration (absent until the first). A new count rebuilds the processor
/// once the module has been configured; before that it is only stored.
class WavetableGenerator {
public:
    /// Builds and installs a processor for the stored count and these settings.
    using Rebuild = std::function<void(ProcessingSettings const&)>;

    /// "MaxVoices" with the range 1..`maximum` and the value `initial`.
    WavetableGenerator(int initial, int maximum);

    /// Installs the property's change handler; `rebuild` may reach the module.
    void attach(Rebuild rebuild);

    std::shared_ptr<Properties const> properties() const noexcept { return m_properties; }
    std::uint64_t maxVoices() const noexcept { return m_maxVoices; }
    std::optional<ProcessingSettings> const& processingSettings() const noexcept { return m_settings; }

    /// Remembers the settings of a configuration.
    void configured(ProcessingSettings const& settings) noexcept { m_settings = settings; }

    /// The "MaxVoices" change: the current count is accepted without a record;
    /// a new one is stored, rebuilds the processor when the settings are
    /// known, and is reported through the context.
    bool onMaxVoicesChanged(int value, PropertyChangeContext const& context);

private:
    std::shared_ptr<Properties> m_properties = std::make_shared<Properties>();
    std::shared_ptr<RangeProperty<int>> m_property;
    std::uint64_t m_maxVoices;
    std::optional<ProcessingSettings> m_settings;
    Rebuild m_rebuild;
};

} // namespace Vesk::Engine
