#pragma once

// Included at the end of ModuleGraph.h.

#include "Engine/EngineContext.h"
#include "Engine/ModuleGraph.h"

#include <string>

namespace Vesk::Engine {

namespace detail {
/// What a load of an instrument is charged (InstrumentLimits): for each
/// module its reserve for the rest of its stored descriptor and its
/// annotations, twice their document (stored, and the module's copy); the
/// values; and the largest copy that passes while one value is loaded.
/// Every change that can grow an instrument is admitted against it.
struct InstrumentCharge {
    std::size_t modules = 0;
    std::size_t values = 0;
    std::size_t passing = 0;

    std::size_t held() const noexcept { return modules + values; }
    std::size_t total() const noexcept { return modules + values + passing; }
};
} // namespace detail

/// Builds one edit's new graph next to the current one, command by command;
/// then `verifyGraph`, `verifySignals` and `swapGraph` install it. Used for one
/// edit only. Commands that meet a missing instance, pin or item log and leave
/// the new graph unchanged.
class ModuleGraph::GraphChangeVisitor {
public:
    GraphChangeVisitor(ModuleGraph& graph, CreateFunction createFunction, MigrateFunction migrateFunction,
                       EngineContext const& context);
    GraphChangeVisitor(GraphChangeVisitor const&) = delete;
    GraphChangeVisitor& operator=(GraphChangeVisitor const&) = delete;
    ~GraphChangeVisitor();

    // Instance, annotation, property and wire commands.
    void operator()(GraphEditAPI::CopyGraph_tag const&);
    /// Throws std::runtime_error when the current graph has no such instance.
    void operator()(GraphEditAPI::Use_tag const&, std::string const& instanceId);
    /// The restored instance's id, or "" when the kind or version cannot be created.
    std::string operator()(GraphEditAPI::Restore_tag const&, ModuleInstanceDescriptor const& descriptor,
                           Annotation const& vertexAnnotation);
    /// The same for a descriptor the caller gives up: its stored values are
    /// released as soon as the migrated copy holds them, so that a load never
    /// holds a large value twice over in descriptors.
    std::string operator()(GraphEditAPI::Restore_tag const&, ModuleInstanceDescriptor&& descriptor,
                           Annotation const& vertexAnnotation);
    std::string operator()(GraphEditAPI::Create_tag const&, std::string const& instanceId, std::string const& moduleId,
                           Annotation const& vertexAnnotation);
    /// Throws std::invalid_argument "Mismatching moduleID" for a preset of another kind.
    std::string operator()(GraphEditAPI::CreateFromPreset_tag const&, std::string const& instanceId,
                           std::string const& moduleId, ModulePresetDescriptor const& preset,
                           Annotation const& vertexAnnotation, Annotation const& instanceAnnotation);
    void operator()(GraphEditAPI::SetVertexAnnotation_tag const&, std::string const& instanceId,
                    Annotation const& annotation);
    void operator()(GraphEditAPI::SetInstanceAnnotation_tag const&, std::string const& instanceId,
                    Annotation const& annotation);
    void operator()(GraphEditAPI::SetProperty_tag const&, PropertyMappingKey const& key, PropertyValue const& value);
    void operator()(GraphEditAPI::Wire_tag const&, std::string const& sourceInstance, std::string const& drainInstance,
                    std::string const& sourcePin, std::string const& drainPin, ModulePinType type);

    // Carry-over and mapping commands.
    void operator()(GraphEditAPI::ReapplyWires_tag const&);
    void operator()(GraphEditAPI::ReapplyCCMappings_tag const&);
    void operator()(GraphEditAPI::ReapplySignalMappings_tag const&);
    void operator()(GraphEditAPI::ReapplyHostAutomation_tag const&);
    void operator()(GraphEditAPI::ConnectSignal_tag const&, ParameterControlSignalMappingKey const& signal,
                    ParameterMappingKey const& parameter);
    void operator()(GraphEditAPI::MapMidiCc_tag const&, ParameterMappingKey const& key, unsigned char cc);
    void operator()(GraphEditAPI::UnmapMidiCc_tag const&, ParameterMappingKey const& key);
    void operator()(GraphEditAPI::MapHostAutomation_tag const&, ParameterMappingKey const& key, unsigned short index);
    void operator()(GraphEditAPI::UnmapHostAutomation_tag const&, ParameterMappingKey const& key);

    // Commit steps.
    /// Throws std::invalid_argument for incompatible categories or a cycle,
    /// and BuildTooLarge for modules created past the instrument's limit.
    void verifyGraph() const;
    /// Rebuilds the valid-connections graph and drops signal connections that no longer hold.
    void verifySignals();
    /// Installs the new graph and pushes the change records.
    void swapGraph();
    void commitGraph();

    void addInstanceToIndex(ModuleSlot const& slot);
    /// Restores a module from its migrated descriptor, whose values move into it.
    std::string restoreMigrated(std::unique_ptr<Module> module, ModuleInstanceDescriptor migrated,
                                Annotation const& vertexAnnotation);
    void updateInstanceIndex(ModuleSlot const& slot);
    bool checkWireValidity(ModuleSlot const* source, ModuleSlot const* drain, std::string const& sourcePin,
                           std::string const& drainPin, ModulePinType type) const;
    bool checkSignalValidity(ModuleSlot const* source, ModuleSlot const* drain, std::string const& signalId,
                             std::string const& parameterId) const;

    CreateFunction createFunction;
    MigrateFunction migrateFunction;
    ModuleGraph& graph; ///< the current graph; only read until the swap
    EngineContext const& context;
    bool graphChanged = true;
    bool instancesChanged = true;
    bool hostAutomationChanged = false;
    ModuleGraph newGraph;

private:
    /// What the instrument is charged as this edit finds it (the current
    /// graph, whose modules a property or annotation edit changes in place).
    detail::InstrumentCharge chargeNow(BaseProperty const* except = nullptr) const;
    /// Admits an annotation that replaces `current`; when it would take the
    /// instrument past its limit, logs and reports the refusal and returns false.
    bool admitAnnotation(ModuleSlot const& slot, Annotation const& current, Annotation const& next) const;
    /// Once an edit created modules: throws BuildTooLarge naming the last of
    /// them when the new graph's instrument would pass the limit and cost more
    /// than the current one.
    void admitCreatedModules() const;
    ModuleSlot const* lastCreated = nullptr; ///< the module this edit created last
    /// Inserts the slot, then indexes it and gives it a vertex. A different
    /// slot with the same id already in the new graph is refused.
    void placeSlot(std::shared_ptr<ModuleSlot> const& slot);
    /// The two slots at an old wire's vertex positions in the new graph, or nulls.
    std::pair<ModuleSlot const*, ModuleSlot const*> slotsAtPositions(Adjacency::Edge edge) const;
    /// Re-adds the current graph's audio and MIDI wires, or its signal wires, that still hold.
    void carryOverWires(bool signalWires);
};

namespace detail {
/// Restores the module's properties from a descriptor (silently: no change
/// records), pushing records for missing and unknown ones.
void updateModulePropertiesFromInstanceDescriptor(ModuleInstanceDescriptor const& descriptor,
                                                  Properties const& properties, EngineContext const& context);
/// Restores parameter values, pushing records for missing, unknown and invalid ones.
void updateModuleParametersFromInstanceDescriptor(ModuleInstanceDescriptor const& descriptor,
                                                  Parameters const& parameters, ErrorCollectionWritable* errors);
/// What the values of every module of `graph` hold of the instrument's
/// limits (BaseProperty::held), and the most that passes while one of them
/// changes; `except` left out.
struct ValuesHeld {
    std::size_t held = 0;
    std::size_t passing = 0;
};
ValuesHeld heldByValues(ModuleGraph const& graph, BaseProperty const* except = nullptr);

/// The charge of `graph`'s instrument, `except`'s value left out.
InstrumentCharge instrumentCharge(ModuleGraph const& graph, BaseProperty const* except = nullptr);
/// What an instrument holds of an annotation besides its module: its document
/// (as Json::documentSize counts it) in the stored instrument and in the module.
std::size_t annotationCharge(Annotation const& annotation);
} // namespace detail

template <ModuleGraph::CreateFunction Create, ModuleGraph::MigrateFunction Migrate, typename Edit>
bool ModuleGraph::applyEdit(EngineContext const& context, Edit const& edit)
{
    GraphChangeVisitor visitor(*this, Create, Migrate, context);
    edit(visitor);
    visitor.commitGraph();
    return true;
}

} // namespace Vesk::Engine
