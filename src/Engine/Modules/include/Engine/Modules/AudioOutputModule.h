#pragma once

#include "Engine/ModuleFrame.h"
#include "Engine/Modules/AudioOutputSettings.h"

#include <memory>
#include <string_view>

namespace Vesk::Engine {

/// "Io/AudioOut": the instrument's audio end. Builds a new processor on every
/// configuration, so that each engine gets its own write callback.
class AudioOutputModule final : public ModuleFrame {
public:
    static constexpr std::string_view kindId = "Io/AudioOut";
    static std::unique_ptr<Module> withVersion(ModuleVersionTag const& tag)
    {
        return createWithVersion<AudioOutputModule>(tag);
    }

    AudioOutputModule();

    std::shared_ptr<AudioOutputParameters const> const& settings() const noexcept { return m_settings; }

private:
    AudioOutputModule(std::shared_ptr<AudioOutputParameters const> settings,
                      std::shared_ptr<AudioOutputObservables const> observables);

    std::shared_ptr<Processor> buildProcessor(ProcessingSettings const& settings) override;

    std::shared_ptr<AudioOutputParameters const> m_settings;
    std::shared_ptr<AudioOutputObservables const> m_observables;
};

} // namespace Vesk::Engine
