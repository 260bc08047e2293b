/*
 * Holds what module kinds share: the entry from the kinds table, the pins derived from it, the
 * parameters, properties and observables, and the current processor. A configuration update asks
 * `buildProcessor` for a processor and stores it together with its settings, which the next update
 * compares to decide whether to build again.
 */
#include "Engine/ModuleFrame.h"

#include <stdexcept>

namespace Vesk::Engine {
namespace {

ModuleKindInfo const& kindOf(std::string_view kindId)
{
    auto const* kind = findModuleKind(kindId);
    if (kind == nullptr) {
        // Thrown while the frame is being constructed, so a module of an unlisted kind cannot come
        // into being.
        throw std::logic_error("Module kind missing from the kinds table: " + std::string(kindId));
    }
    return *kind;
}

} // namespace

ModuleFrame::ModuleFrame(std::string_view kindId, std::shared_ptr<Parameters const> parameters,
                         std::shared_ptr<Observables const> observables, Rebuild rebuild)
    : ModuleFrame(kindId, std::move(parameters), std::make_shared<Properties const>(), std::move(observables), rebuild)
{
}

ModuleFrame::ModuleFrame(std::string_view kindId, std::shared_ptr<Parameters const> parameters,
                         std::shared_ptr<Properties const> properties, std::shared_ptr<Observables const> observables,
                         Rebuild rebuild)
    : m_kind(kindOf(kindId)),
      m_version(m_kind.currentVersion),
      m_parameters(std::move(parameters)),
      m_properties(std::move(properties)),
      m_observables(std::move(observables)),
      m_inputs(kindPins(m_kind.input)),
      m_outputs(kindPins(m_kind.output)),
      m_rebuild(rebuild)
{
}

void ModuleFrame::updateProcessorConfiguration(ProcessingSettings settings)
{
    // In any other mode even equal settings give a new processor.
    if (m_rebuild == Rebuild::WhenSettingsChange && m_processor && m_processorSettings == settings) {
        return;
    }
    setProcessor(buildProcessor(settings), settings);
}

// Without settings the next configuration update builds anew, since an empty optional equals no
// settings.
void ModuleFrame::setProcessor(std::shared_ptr<Processor> processor, std::optional<ProcessingSettings> settings)
{
    m_processor = std::move(processor);
    m_processorSettings = settings;
}

} // namespace Vesk::Engine
