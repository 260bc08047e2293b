/*
 * Applies changes to the module graph and keeps the playing engine in step with it. Most edits run
 * through a visitor that prepares a new graph and swaps it in at commit, so a failure before the
 * commit leaves the current graph installed. Afterwards a new engine is either queued directly
 * from the commit or requested through updateGraph. Grid edits and restores turn failures into
 * GraphError entries, while property batches throw to their caller. State held outside the graph,
 * such as host parameter names and the learn target, is brought along separately.
 */
#include "EngineCoreImplementation.h"

#include "Engine/Patching.h"
#include "Logging/Logging.h"

#include <boost/filesystem/fstream.hpp>

#include <set>
#include <sstream>
#include <stdexcept>

namespace Vesk::Engine {

namespace {

// Runs after the new property values are set, so that wires and mappings are laid over the modules
// as those values left them.
void reapplyAll(ModuleGraph::GraphChangeVisitor& visitor)
{
    visitor(GraphEditAPI::ReapplyWires);
    visitor(GraphEditAPI::ReapplyCCMappings);
    visitor(GraphEditAPI::ReapplySignalMappings);
    visitor(GraphEditAPI::ReapplyHostAutomation);
}

/// Why an entry of a property batch cannot be applied (empty when it can),
/// and whether the reason is that the property does not exist.
struct Refusal {
    std::string why;
    bool unknownProperty = false;
};

// Only inspects the graph; the first check that fails decides the answer. A missing instance
// counts as an unknown property too, so onPropertyMessages treats both alike.
Refusal refusal(ModuleGraph const& graph, EngineCore::PropertyChange const& change)
{
    auto const& [instanceId, propertyId, value] = change;
    ModuleSlot const* slot = graph.findInstanceForId(instanceId);
    // A slot can exist without a module, and that is handled like a missing instance.
    if (slot == nullptr || !slot->module) {
        return {"no instance '" + instanceId + "'", true};
    }
    for (auto const& property : slot->module->getProperties()) {
        if (property->id == propertyId) {
            // Only the text is set here, so unknownProperty stays false: a wrong type makes
            // onPropertyMessages throw even for a single message.
            return {property->accepts(value) ? std::string{}
                                             : "a value of the wrong type for property '" + propertyId + "'"};
        }
    }
    return {"no property '" + propertyId + "' in instance '" + instanceId + "'", true};
}

// One module that asks for a fade is enough to fade the whole batch.
bool needsFade(ModuleGraph const& graph, std::vector<EngineCore::PropertyChange> const& changes)
{
    if (changes.empty()) {
        // With no module to ask, the fade is chosen.
        return true;
    }
    for (auto const& change : changes) {
        ModuleSlot const* slot = graph.findInstanceForId(std::get<0>(change));
        if (slot == nullptr || !slot->module || slot->module->processorReplacementNeedsAudioFade()) {
            return true;
        }
    }
    return false;
}

} // namespace

// ---- properties and annotations -------------------------------------------------------

void EngineCore::Implementation::onPropertyMessages(std::vector<PropertyChange> const& changes,
                                                    ChangeCollectionWritable* changeCollection,
                                                    ErrorCollectionWritable* errorCollection, bool ownCollections)
{
    // Property handlers change the live modules, which the running graph
    // shares: so nothing is applied unless every entry can be.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // The check covers the whole batch before the first value is set, so a bad last entry also
        // stops the good ones ahead of it.
        auto const refused = refusal(m_graph, changes[i]);
        if (refused.why.empty()) {
            continue;
        }
        if (ownCollections && refused.unknownProperty) {
            // A single message for a property that does not exist (the UI
            // still shows a module that is gone, say) is reported, not raised:
            // nothing changes, and the caller carries on as after any edit.
            push(*m_errors, UnknownPropertyData{std::get<0>(changes[i]), std::get<1>(changes[i])});
            return;
        }
        // Positions count from one: if the second of three entries fails, the text starts
        // "Property change 2 of 3 refused".
        throw std::invalid_argument("Property change " + std::to_string(i + 1) + " of " +
                                    std::to_string(changes.size()) + " refused: " + refused.why);
    }
    EngineContext context = getContext();
    if (!ownCollections) {
        // A batch reports into the caller's collections and resolves no resources.
        context.changes = changeCollection;
        context.errors = errorCollection;
        context.resolvePath = {};
    }
    // Asked before the edit, so the answer comes from the modules as they are before the new
    // values reach them.
    bool const fade = needsFade(m_graph, changes);
    std::size_t applied = 0;
    try {
        Visitor visitor(m_graph, &createModuleForID, &migrateModuleForUUID, context);
        // Brings the current instances into the visitor's graph for SetProperty to work on. The
        // restore further down skips this step and builds its graph from descriptors alone.
        visitor(GraphEditAPI::CopyGraph);
        for (auto const& [instanceId, propertyId, value] : changes) {
            visitor(GraphEditAPI::SetProperty, PropertyMappingKey(instanceId, propertyId), value);
            // Counted only once SetProperty has returned: if the third of four entries throws,
            // applied is 2 and the message names changes 1 to 2 of 4.
            ++applied;
        }
        reapplyAll(visitor);
        visitor.commitGraph();
    } catch (std::exception const& e) {
        // With no entry applied, the original exception passes on and no engine is rebuilt. A
        // failure in reapplyAll or the commit arrives here with every entry counted.
        if (applied == 0) {
            throw;
        }
        // The applied entries live on in the modules: give the engine their processors.
        updateGraph(true);
        throw std::runtime_error("Property changes 1 to " + std::to_string(applied) + " of " +
                                 std::to_string(changes.size()) + " were applied, then the change failed: " + e.what());
    }
    updateGraph(fade);
}

void EngineCore::Implementation::onUpdateInstanceAnnotation(std::string const& instanceId, Annotation const& annotation)
{
    // Swaps the graph without requesting a new engine; exceptions pass to the caller.
    editGraph(makeOnUpdateInstanceAnnotationEdit(instanceId, annotation));
}

// ---- grid change from the UI ----------------------------------------------------------

void EngineCore::Implementation::onChangeModuleGraph(Commands::GridChange const& change,
                                                     PresetLoader const& presetLoader) noexcept
{
    try {
        // The edit is built inside the try block because the method is noexcept; a failure here
        // ends in the error collection before a visitor exists.
        auto const edit = buildModuleGraphEditFromCommunication(change, presetLoader);
        EngineContext const context = getContext();
        Visitor visitor(m_graph, &createModuleForID, &migrateModuleForUUID, context);
        edit(visitor);
        visitor(GraphEditAPI::ReapplyCCMappings);
        visitor(GraphEditAPI::ReapplyHostAutomation);
        // The graph is swapped in only after its engine could be built, and that same engine is
        // then queued, so it need not be built twice.
        auto engine = commitWithEngine(visitor);
        if (engine) {
            m_executor.pushNextEngine(std::move(engine), true);
        } else {
            updateGraph(true); // an empty grid: back to the null graph
        }
    } catch (std::exception const& e) {
        push(*m_errors, GraphError{e.what()});
    } catch (...) {
        push(*m_errors, GraphError{"Unknown failure while changing the module graph"});
    }
}

// ---- restore from saved state ---------------------------------------------------------

bool EngineCore::Implementation::onRestoreModuleGraph(Commands::GridState const& gridState,
                                                      std::vector<ModuleInstanceDescriptor> instances,
                                                      std::vector<ModuleInstanceDescriptor> patchInstances,
                                                      CCMap const& ccMap,
                                                      ParameterControlConnectionsDescriptor const& signalMap,
                                                      HostAutomationMappingDescriptor const& hostAutomation,
                                                      std::size_t buildBudget,
                                                      std::size_t storedDocument) noexcept
{
    try {
        // The descriptors are moved from step to step, and each module's
        // stored values into the module, so that the load holds them once.
        auto edit = buildModuleGraphEditFromPersistency(
            gridState, applyPatch(std::move(instances), std::move(patchInstances), s_MigrateModule));
        BuildBudget budget(buildBudget, storedDocument);
        EngineContext context = getContext();
        // The context holds a pointer to the local budget, which is declared first so that it
        // outlives both context and visitor.
        context.buildBudget = &budget;
        Visitor visitor(m_graph, &createModuleForID, &migrateModuleForUUID, context);

        // Holds the ids that Restore returned; the wires below are checked against them.
        std::set<std::string> restored;
        for (auto& module : edit.modules) {
            auto id = visitor(GraphEditAPI::Restore, std::move(module.descriptor), module.vertexAnnotation);
            // One module that cannot be created abandons the whole load before the commit.
            if (id.empty()) {
                throw std::runtime_error("Can not create module instance!");
            }
            restored.insert(std::move(id));
        }
        for (auto const& wire : edit.wires) {
            if (!restored.contains(wire.sourceInstance) || !restored.contains(wire.drainInstance)) {
                throw std::runtime_error("Can't resolve source or drain to instanceIds");
            }
            boost::variant2::visit(
                [&]<typename Pins>(Pins const& pins) {
                    // The type of the pin pair picks the wire type: AudioPins gives an audio wire,
                    // the other alternative a MIDI wire.
                    constexpr auto type =
                        std::is_same_v<Pins, detail::AudioPins> ? ModulePinType::Audio : ModulePinType::Midi;
                    visitor(GraphEditAPI::Wire, wire.sourceInstance, wire.drainInstance, pins.sourcePin,
                            pins.drainPin, type);
                },
                wire.connection);
        }
        for (auto const& [key, cc] : ccMap) {
            visitor(GraphEditAPI::MapMidiCc, key, cc);
        }
        for (auto const& [signal, parameters] : signalMap) {
            for (auto const& parameter : parameters) {
                visitor(GraphEditAPI::ConnectSignal, signal, parameter);
            }
        }
        for (auto const& [index, entry] : hostAutomation) {
            // An entry may carry a name but no parameter. It is skipped here, yet its name is
            // still restored below.
            if (entry.first) {
                visitor(GraphEditAPI::MapHostAutomation, *entry.first, index);
            }
        }
        // Built here only to prove it can be; the caller rebuilds.
        (void)commitWithEngine(visitor);
        // Reached only after a successful commit, so a failed load keeps the previous figure.
        m_lastLoadCharge = budget.peak();
    } catch (ModuleMigrationException const& e) {
        std::string const text = std::string("Can't migrate module ") + e.what() + " from version " +
                                 std::to_string(e.fromVersion) + " to " + std::to_string(e.toVersion);
        VESK_LOG_ERROR << text;
        push(*m_errors, GraphError{text});
        return false;
    } catch (BuildTooLarge const& e) {
        VESK_LOG_ERROR << e.what();
        push(*m_errors, GraphError{e.what()});
        return false;
    } catch (std::exception const& e) {
        push(*m_errors, GraphError{e.what()});
        return false;
    } catch (...) {
        push(*m_errors, GraphError{"Unknown failure while restoring the module graph"});
        return false;
    }

    // The instrument is in place; its host parameter names follow it.
    try {
        // The graph is already swapped in at this point, so a failure in this block is logged and
        // the restore still returns true.
        std::map<std::uint16_t, std::string> names;
        for (auto const& [index, entry] : hostAutomation) {
            if (entry.second) {
                names.emplace(index, *entry.second);
            }
        }
        m_hostParameterNames.restore(names);
        reindexHostAutomation();
        push(*m_changes, HostAutomationNamingChanged{m_hostParameterNames.names()});
    } catch (std::exception const& e) {
        VESK_LOG_ERROR << "Restored host parameters could not be announced: " << e.what();
    }
    return true;
}

// ---- reset, renaming, printing --------------------------------------------------------

void EngineCore::Implementation::resetModuleGraph()
{
    // The names live outside the graph and are cleared separately. The notifications come last so
    // that they describe the null graph.
    installNullGraph();
    m_hostParameterNames.clear();
    updateGraph(true);
    push(*m_changes, ModuleGraphChanged{ModuleGraphAccess::getGridChangeNotification(m_graph)});
    push(*m_changes, ModuleInstancesChanged{ModuleGraphAccess::getInstantiatedModuleDescriptors(m_graph)});
    push(*m_changes, MidiCCMappingChanged{m_graph.ccMappings});
}

void EngineCore::Implementation::remapInstanceIds(std::map<std::string, std::string> const& idMap)
{
    m_graph.reindexInstances(idMap, *m_changes);
    // What refers to instances by id outside the graph follows the renaming.
    if (m_midiLearnTarget) {
        // Only the instance part of the learn target changes; an id absent from the map leaves the
        // target as it was.
        if (auto const it = idMap.find(m_midiLearnTarget->instanceId); it != idMap.end()) {
            m_midiLearnTarget = ParameterMappingKey(it->second, m_midiLearnTarget->itemId);
        }
    }
    m_wireActivity.renameInstances(idMap);
    reindexHostAutomation();
}

void EngineCore::Implementation::onPrintModuleGraph(boost::filesystem::path const& path) const
{
    boost::filesystem::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file) {
        return;
    }
    printModuleGraph(file, m_graph);
}

} // namespace Vesk::Engine
